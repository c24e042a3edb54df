// What lies behind a claimed UART on the host: a link, driven through a
// small table of operations, so the same UART glue (uart.cpp) drives a
// local tty (tty.cpp) or a port reached over the network
// (net.cpp: raw TCP, or Telnet with the COM-PORT-OPTION).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <termios.h>

#include "platform/host/telnet.h"

enum {
    PORT_NAME_MAX = 256,
    HOST_RX_BUFFER = 4096,
    HOST_TX_QUEUE = 4096,
    // Telnet doubles 0xFF: the wire queue holds a full escaped transmit
    // queue and room kept for our own commands, which data and answers to
    // the server's requests never take.
    NET_COMMAND_ROOM = 256,
    NET_WIRE_QUEUE = 2 * HOST_TX_QUEUE + NET_COMMAND_ROOM,
    // One read of the receive buffer takes all of it.
    NET_EARLY_MAX = HOST_RX_BUFFER,
};

// A read or write that finds the link gone (the reason is in gone_reason).
enum { LINK_GONE = -1 };

struct host_port;

struct host_link {
    // Open what address names; nullptr, or the reason it would not open
    // (with nothing left open).
    const char *(*open)(host_port *p);
    // Data bytes available now: their count, 0 for none, or LINK_GONE.
    ssize_t (*read)(host_port *p, uint8_t *bytes, size_t size);
    // Data bytes taken (0 when the link is full), or LINK_GONE.
    ssize_t (*write)(host_port *p, const uint8_t *bytes, size_t count);
    // Has the link bytes of its own still to send?  (Wait for POLLOUT.)
    bool (*output_pending_p)(host_port *p);
    // The line's speed and format (LCR's format bits); wait for what was
    // sent at the old settings to go first.
    void (*line_settings)(host_port *p, uint32_t bps, uint8_t format, bool wait_p);
    // MCR's DTR and RTS.
    void (*modem_control)(host_port *p, uint8_t mcr);
    // The modem status lines as MSR bits.
    uint8_t (*modem_lines)(host_port *p);
    // Drop what the device has received and not delivered; how many bytes
    // went, as far as this side can tell.
    size_t (*discard)(host_port *p);
    // Put back what the link changed and close it.
    void (*close)(host_port *p, bool wait_p);
    bool network_p;
};

extern const host_link tty_link;
extern const host_link tcp_link;
extern const host_link rfc2217_link;

struct host_port {
    const host_link *link;
    int fd;
    char name[PORT_NAME_MAX];     // the variable's value, for messages
    char address[PORT_NAME_MAX];  // the path, or HOST:PORT
    uint32_t forced_bps;          // ,SPEED: the line runs at this; 0 for none
    bool local_p;                 // ,local: the modem lines read as up
    // What the link found at opening, as the registers show it.
    uint32_t bps_found;
    uint8_t format_found;
    uint8_t mcr_found;
    // What was last applied.
    uint32_t bps_applied;
    uint8_t format_applied;
    bool gone_p;
    const char *gone_reason;

    // The tty link.
    struct termios found;
    bool modem_lines_p;  // TIOCMGET works (not on a pty)

    // The network links.
    telnet_parser telnet;
    uint8_t wire[NET_WIRE_QUEUE];  // to send, already escaped
    size_t wire_length;
    uint8_t early[NET_EARLY_MAX];  // data that came while opening
    size_t early_length;
    uint8_t msr;                   // from NOTIFY-MODEMSTATE
    uint8_t mcr_sent;
    bool purge_pending_p;          // PURGE-DATA sent, its answer not yet come
    size_t dropped;                // data dropped while waiting for it
    int64_t line_free_ms;          // when the server's device has sent what we wrote
    uint8_t answers;               // settings answered while opening (bit per command)
};

// Plain descriptor reads and writes (the tty and the raw TCP link).
ssize_t link_fd_read(host_port *p, uint8_t *bytes, size_t size);
ssize_t link_fd_write(host_port *p, const uint8_t *bytes, size_t count);
bool link_nothing_pending_p(host_port *p);

// The monotonic clock in milliseconds, and what is left of a wait.
int64_t link_ms_now(void);
int link_ms_left(int64_t deadline);

// The speed a divisor gives on the 8250's clock, and the divisor that
// gives a speed exactly (0 for none).
uint32_t divisor_bps(uint16_t divisor);
uint16_t bps_divisor(uint32_t bps);
