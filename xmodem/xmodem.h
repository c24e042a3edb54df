// XMODEM file transfer: the five transfer programs' shared pieces.
//
// One front end, one sender and one receiver; each program is a mode from
// the tables in programs.cpp and differs from the others only by that row.
#pragma once

#include <stdint.h>

// Control bytes on the line.
enum {
    SOH = 0x01,     // opens a block of 128 data bytes
    STX = 0x02,     // opens a block of 1024 data bytes
    EOT = 0x04,     // end of the file
    ACK = 0x06,
    NAK = 0x15,     // refusal; from the checksum receiver also "start"
    CAN = 0x18,
    BS = 0x08,      // backspace: erases the CANs of a cancel on a terminal
    CRC_REQUEST = 0x43,  // the letter C: start in CRC mode
    SUB = 0x1A,     // fill of the last block's data
};

// Block sizes and layout.
enum {
    SHORT_BLOCK = 128,
    LONG_BLOCK = 1024,
    NUMBER_MASK = 0xFF,  // complement byte = number XOR this
    BITS_PER_BYTE = 8,
    // xsend1k: a read of more than this goes out as one 1024-byte block.
    LONG_BLOCK_THRESHOLD = 896,
};

// Time limits in BIOS ticks and retry limits.
enum {
    START_WAIT = 2000,    // sender: the one read that must bring the start
    ANSWER_WAIT = 200,    // sender: each read for the answer to a block
    EOT_WAIT = 300,       // sender: each read for the answer to EOT
    RESEND_LIMIT = 10,    // a block goes out at most 11 times
    BYTE_WAIT = 20,       // receiver: each byte inside a block; the purge
    // Receiver: the quiet after an EOT that makes it the end.  On a local
    // device 2 ticks (110 to 165 ms) are more than three character times
    // at 300 bps and far more than a USB adapter's latency; over the
    // network a stall of a tenth of a second is ordinary.
    EOT_QUIET_LOCAL = 2,
    EOT_QUIET_NETWORK = 20,
    HEADER_WAIT = 200,    // receiver: each start attempt and header wait
    START_ATTEMPTS = 10,
    PASS_LIMIT = 10,      // block loop passes without an accepted block
    SKIP_CANS = 10,       // CANs sent when the sender skipped a block
    BREAK_CANS = 10,      // CANs, then as many BSs, sent on a break
};

// Exit codes of the transfer programs (4, 5, 9 and 99 are the driver's).
enum {
    EXIT_DONE = 0,
    EXIT_USAGE = 1,
    EXIT_FILE = 2,
    EXIT_READ_ERROR = 6,       // sender: the file could not be read
    EXIT_NO_START = 10,
    EXIT_CANCELLED = 11,       // CAN, or no answer / no header in time
    EXIT_RETRY_LIMIT = 12,     // receiver
    EXIT_NO_EOT_ACK = 13,      // sender
    EXIT_WRITE_ERROR = 13,     // receiver
    EXIT_TOO_MANY_NAKS = 14,   // sender
    EXIT_SKIPPED = 14,         // receiver
};

// What one program is.
struct xmodem_mode {
    const char *name;           // for the banner
    const char *title;          // "xmodem ... send": the title line names the file after it
    bool sender_p;
    bool crc_p;                 // CRC-16, else the 8-bit checksum
    bool long_blocks_p;         // 1024-byte blocks (xsend1k, xrecv1k)
    uint8_t start_char;         // C or NAK: sent by a receiver, awaited by a sender
    const char *start_failure;
    // Senders only.
    const char *end_of_file;
    const char *success;
    const char *no_ack;
    bool can_ends_eot_wait_p;
};
extern const xmodem_mode xsend1k_mode, xsendcrc_mode, xsendsum_mode,
    xrecv1k_mode, xrecvsum_mode;

// Integrity codes over the data bytes of a block.
uint16_t crc16(const uint8_t *data, int16_t count);
uint8_t checksum8(const uint8_t *data, int count);

// Block data: the senders' read unit of xsend1k and the block being sent or
// received (sized for the largest block, which the receivers need).
extern uint8_t file_buf[LONG_BLOCK];
extern uint8_t block_buf[LONG_BLOCK];

// One whole block on the line through send_byte.
void send_block_1k(uint8_t number);   // STX, file_buf, CRC
void send_block_crc(uint8_t number);  // SOH, block_buf (128), CRC
void send_block_sum(uint8_t number);  // SOH, block_buf (128), checksum

// A block went across: add its size to the transfer's byte count and print
// "Successful. Bytes so far: %d".  The count is a signed 32-bit number on
// every host, and wraps as one past 2 GiB.
void count_block(int32_t *bytes_so_far, int size);

// The run: the program's mode and its open file.
extern const xmodem_mode *xmodem_now;
extern int xmodem_file;
extern const char *xmodem_path;

// The front end: arguments, title, file, port, then the dialogue.
int xmodem_main(const xmodem_mode *mode, int argc, char **argv);
// Every end after the port was opened: the message is already out.
[[noreturn]] void xmodem_close_exit(int code);

[[noreturn]] void xmodem_send(void);
[[noreturn]] void xmodem_receive(void);
// The rest of a block whose header byte was read: its number, or -1.
int recv_block(uint16_t size);

int xsend1k_main(int argc, char **argv);
int xsendcrc_main(int argc, char **argv);
int xsendsum_main(int argc, char **argv);
int xrecv1k_main(int argc, char **argv);
int xrecvsum_main(int argc, char **argv);
