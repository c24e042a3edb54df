// The sender's dialogue: wait for the start character, send the file block
// by block, resend on NAK, end with EOT.
#include <string.h>

#include "platform/pc.h"
#include "serial/serial.h"
#include "xmodem/xmodem.h"

// Reads until one of the answers that end the wait, or none comes in time
// (-1); every other byte is dropped and the wait starts over.
static int await_answer(int16_t limit, bool can_ends_p)
{
    for (;;) {
        int answer = recv_byte_timed(limit);
        if (answer < 0 || answer == ACK || answer == NAK || (can_ends_p && answer == CAN))
            return answer;
    }
}

// Sends one block until it is acknowledged; any other end ends the program.
static void send_until_acked(void (*send_block)(uint8_t), uint8_t number)
{
    int resends = 0;
    for (;;) {
        console_printf("\nSending block %d. ", number);
        send_block(number);
        int answer = await_answer(ANSWER_WAIT, true);
        if (answer == ACK)
            return;
        if (answer == NAK && resends < RESEND_LIMIT) {
            resends++;
            continue;
        }
        if (answer == NAK) {
            console_text("\nRetry limit exceeded.\n");
            xmodem_close_exit(EXIT_TOO_MANY_NAKS);
        }
        console_printf("\nSpurrious character hex %02x; ACK or NAK expected.\n",
                       (unsigned)(uint16_t)answer);
        xmodem_close_exit(EXIT_CANCELLED);
    }
}

[[noreturn]] static void end_of_file(void)
{
    const xmodem_mode *mode = xmodem_now;
    console_text(mode->end_of_file);
    send_byte(EOT);
    if (await_answer(EOT_WAIT, mode->can_ends_eot_wait_p) == ACK) {
        console_text(mode->success);
        xmodem_close_exit(EXIT_DONE);
    }
    console_text(mode->no_ack);
    xmodem_close_exit(EXIT_NO_EOT_ACK);
}

// Tells the receiver the transfer is abandoned, the way it takes a cancel.
[[noreturn]] static void read_failed(void)
{
    console_printf("\nError reading file %s.\n", xmodem_path);
    send_byte(CAN);
    send_byte(CAN);
    xmodem_close_exit(EXIT_READ_ERROR);
}

void xmodem_send(void)
{
    const xmodem_mode *mode = xmodem_now;
    // A receiver that asked before a script handed us the port is answered
    // at once; any other byte offered is no answer, and the line decides.
    bool asked_p = uart_offered_byte(port_config.base) == mode->start_char;
    if (!asked_p && recv_byte_timed(START_WAIT) != mode->start_char) {
        console_text(mode->start_failure);
        xmodem_close_exit(EXIT_NO_START);
    }

    void (*send_short)(uint8_t) = mode->crc_p ? send_block_crc : send_block_sum;
    uint8_t *unit_buf = mode->long_blocks_p ? file_buf : block_buf;
    int unit = mode->long_blocks_p ? LONG_BLOCK : SHORT_BLOCK;
    uint8_t number = 1;
    int32_t bytes_sent = 0;
    for (;;) {
        // Whole units unless the file ends, so a pipe's short read never
        // puts fill bytes into the middle of the data.
        int n = file_read(xmodem_file, unit_buf, (uint16_t)unit);
        if (n < 0)
            read_failed();
        if (n == 0)
            end_of_file();
        memset(unit_buf + n, SUB, (size_t)(unit - n));

        if (mode->long_blocks_p && n > LONG_BLOCK_THRESHOLD) {
            send_until_acked(send_block_1k, number);
            number++;
            count_block(&bytes_sent, LONG_BLOCK);
            continue;
        }
        for (int k = 0; k * SHORT_BLOCK < n; k++) {
            if (unit_buf != block_buf)
                memcpy(block_buf, unit_buf + k * SHORT_BLOCK, SHORT_BLOCK);
            send_until_acked(send_short, number);
            number++;
            count_block(&bytes_sent, SHORT_BLOCK);
        }
    }
}
