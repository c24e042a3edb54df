// The receiver's dialogue: ask for the start, take and check blocks, write
// each new one, answer it, and end on EOT.
#include "platform/pc.h"
#include "serial/serial.h"
#include "xmodem/xmodem.h"

enum {
    // Result of next_header for a stray EOT that was answered with NAK.
    NO_HEADER = 0,
};

// The block size a header byte opens, or 0 when it opens none here.
static uint16_t header_size(int byte)
{
    if (byte == SOH)
        return SHORT_BLOCK;
    if (byte == STX && xmodem_now->long_blocks_p)
        return LONG_BLOCK;
    return 0;
}

// Drops bytes until the line has been silent for the in-block limit.
static void purge_line(void)
{
    while (recv_byte_timed(BYTE_WAIT) >= 0) {
    }
}

int recv_block(uint16_t size)
{
    int number = recv_byte_timed(BYTE_WAIT);
    if (number < 0)
        return -1;
    console_printf("Block %d: ", number);
    int complement = recv_byte_timed(BYTE_WAIT);
    if (complement < 0)
        return -1;
    uint8_t sum = 0;
    for (uint16_t i = 0; i < size; i++) {
        int byte = recv_byte_timed(BYTE_WAIT);
        if (byte < 0)
            return -1;
        block_buf[i] = (uint8_t)byte;
        sum = (uint8_t)(sum + byte);
    }
    int there = recv_byte_timed(BYTE_WAIT);
    if (there < 0)
        return -1;
    if (xmodem_now->crc_p) {
        int low = recv_byte_timed(BYTE_WAIT);
        if (low < 0)
            return -1;
        there = (there << BITS_PER_BYTE) | low;
    }
    if (complement != (number ^ NUMBER_MASK)) {
        console_text("Bad complement block number.\n");
        return -1;
    }
    if (xmodem_now->crc_p) {
        uint16_t here = crc16(block_buf, (int16_t)size);
        if (here != there) {
            console_printf("CRC mismatch. Here=%04x There=%04x\n", here, (unsigned)there);
            return -1;
        }
    } else if (sum != there) {
        console_printf("Checksum mismatch. Here=%02x There=%02x.\n", sum, (unsigned)there);
        return -1;
    }
    return number;
}

// The sender cancelled between blocks: the file keeps what was accepted.
[[noreturn]] static void end_cancelled(void)
{
    console_printf("Spurrious character hex %02x; SOH or EOT expected.\n", CAN);
    xmodem_close_exit(EXIT_CANCELLED);
}

// Waits for the next block's header and gives its block size; ends the
// program on EOT, CAN or silence.  An EOT is believed only as the first byte
// after our answer and when the line then stays quiet: a byte 0x04 inside a
// block whose header was damaged or lost reads as EOT, after the bytes of
// that block dropped before it, or with the rest of the block behind it.
// Such an EOT is answered as a damaged block and gives NO_HEADER.
static uint16_t next_header(void)
{
    bool dropped_p = false;
    for (;;) {
        int byte = recv_byte_timed(HEADER_WAIT);
        if (byte < 0) {
            console_text("Timeout waiting for SOH or EOT.\n");
            xmodem_close_exit(EXIT_CANCELLED);
        }
        uint16_t size = header_size(byte);
        if (size != 0)
            return size;
        if (byte == CAN)
            end_cancelled();
        if (byte != EOT) {
            dropped_p = true;
            continue;
        }
        int16_t quiet = uart_network_p(port_config.base) ? EOT_QUIET_NETWORK : EOT_QUIET_LOCAL;
        if (!dropped_p) {
            int after = recv_byte_timed(quiet);
            if (after < 0) {
                send_byte(ACK);
                console_text("\nTransfer successful.\n");
                file_close(xmodem_file);
                xmodem_close_exit(EXIT_DONE);
            }
            // A sender broken off after its EOT sends its cancel into this
            // check; one CAN may be noise, two in a row are the cancel.
            if (after == CAN && recv_byte_timed(BYTE_WAIT) == CAN)
                end_cancelled();
        }
        purge_line();
        send_byte(NAK);
        return NO_HEADER;
    }
}

// Asks for the start until a block header comes; gives its block size.
static uint16_t first_header(void)
{
    for (int attempt = 0; attempt < START_ATTEMPTS; attempt++) {
        send_byte(xmodem_now->start_char);
        uint16_t size = header_size(recv_byte_timed(HEADER_WAIT));
        if (size != 0)
            return size;
    }
    console_text(xmodem_now->start_failure);
    xmodem_close_exit(EXIT_NO_START);
}

void xmodem_receive(void)
{
    uint16_t size = first_header();
    uint8_t expected = 1;
    int32_t bytes_so_far = 0;
    int passes = 0;
    while (passes < PASS_LIMIT) {
        if (size != NO_HEADER) {
            console_printf("\nSeeking block %d: ", expected);
            int number = recv_block(size);
            if (number == expected) {
                passes = 0;
                if (!file_write(xmodem_file, block_buf, size)) {
                    console_text("Write error.\n");
                    xmodem_close_exit(EXIT_WRITE_ERROR);
                }
                count_block(&bytes_so_far, size);
                expected++;
                send_byte(ACK);
            } else if (number < 0) {
                purge_line();
                send_byte(NAK);
            } else if (number < expected || (number == NUMBER_MASK && expected == 0)) {
                send_byte(ACK);
            } else {
                console_text("\nSender skipped a block; cancelling transfer.\n");
                for (int i = 0; i < SKIP_CANS; i++)
                    send_byte(CAN);
                xmodem_close_exit(EXIT_SKIPPED);
            }
        }
        size = next_header();
        passes++;
    }
    console_text("Retry limit exceeded.\n");
    xmodem_close_exit(EXIT_RETRY_LIMIT);
}
