// The serial line driver: one PC serial port on an 8250/16450 UART.
//
// Compiled into plover and the five transfer programs.  Each program chooses
// its ring size and its form (plover saves and restores the UART registers,
// keeps a keyboard-draining send and a short pause) with SERIAL_PROGRAM.
#pragma once

#include <stdint.h>

#include "platform/pc.h"

// Exit codes every serial program shares.
enum {
    EXIT_BAD_PORT = 4,
    EXIT_BAD_SPEED = 5,
    EXIT_BAD_STOP_BITS = 9,
    // The port's device could not be opened on the host.
    EXIT_NO_PORT = 3,
};

// Line control byte parts.
enum {
    LCR_DATA7 = 0x02,
    LCR_DATA8 = 0x03,
    LCR_STOP2 = 0x04,
    LCR_PARITY_ODD = 0x08,
    LCR_PARITY_EVEN = 0x18,
};

struct port_row {
    uint16_t base;
    uint8_t irq;
    uint8_t mask;  // ANDed into the controller's mask to enable the line
};
struct speed_row {
    uint16_t speed;
    uint16_t divisor;
};
extern const port_row port_table[8];  // port choices 1..8
extern const speed_row speed_table[7];

struct port_config {
    uint16_t base;
    uint8_t irq;
    uint8_t vector;
    uint8_t mask;
    uint16_t divisor;
    uint8_t lcr;
};
extern struct port_config port_config;

// Fill port_config from a port choice 1..8; false for any other number.
bool port_choose(int32_t choice);
// Fill port_config's divisor from a speed; false when speed_table lacks it.
bool speed_choose(int32_t speed);

// The receive ring.  Each program defines it with SERIAL_PROGRAM.
extern uint8_t rx_ring[];
extern const uint16_t rx_ring_size;
extern volatile uint16_t rx_head;
extern volatile uint16_t rx_tail;
// True in plover: port_open saves the UART registers and port_close puts
// them back; false in the transfer programs.
extern bool serial_runner_p;

#define SERIAL_PROGRAM(ring_size, runner)          \
    uint8_t rx_ring[ring_size];                     \
    const uint16_t rx_ring_size = (ring_size);      \
    bool serial_runner_p = (runner)

// Every serial program calls this first, before anything else of the
// driver: the ring empty, nothing saved, the port closed.  (A program run
// twice in one process, as the tests do, starts afresh.)
void serial_init(void);

// plover saves the old vector and mask before its first opening (step 14 of
// its start); the transfer programs let port_open do it.
void port_save_vector(void);
void port_open(void);
void port_close(void);
// port_close for a command that may take the port (a System statement):
// the command is offered the receiver's start request the script left
// unanswered (uart_hand_over).
void port_hand_over(void);
[[noreturn]] void break_exit(void);
// As many of these bytes as the line takes within one tick, in order, for a
// break handler: stops at once when CTS is down, and sends nothing unless
// the port is open.
void send_within_tick(const uint8_t *bytes, int count);
void rx_isr(void);
int rx_take(void);
void send_byte(uint8_t byte);
void send_byte_drain(uint8_t byte);
int recv_byte_timed(int16_t limit);
void tick_wait(void);
