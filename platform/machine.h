// The PC's serial hardware as both backends see it: four 8250/16450 UARTs,
// the 8259 interrupt controller pair and the interrupt vector table.
//
// The model is the same for the host and the simulated backend; what lies
// behind each UART (a Linux device, or a line to a test's peer) is the
// backend's, reached through the backend_* functions below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/pc.h"

#include "platform/pc_ports.h"

enum {
    UART_COUNT = 4,
    VECTOR_COUNT = 256,
    UART_CLOCK_DIVIDEND = 115200,  // 1.8432 MHz / 16
};

// One UART, its registers by their datasheet names.
struct uart8250 {
    uint16_t base;
    uint8_t bit;  // this UART's bit in the model's masks
    uint8_t RBR;
    uint8_t THR;
    uint8_t IER;
    uint8_t IIR;
    uint8_t LCR;
    uint8_t MCR;
    uint8_t LSR;
    uint8_t MSR;
    uint8_t DLL;
    uint8_t DLM;
    uint8_t SCR;
    bool thre_pending_p;  // the THR-empty interrupt, until IIR is read or THR written
    bool intr_p;          // the INTR pin, before OUT2 gates it
    bool claimed_p;
    bool irq_level_p;     // INTR as gated by OUT2 onto the bus
    bool irq_request_p;   // a rising edge the 8259 has latched and not yet taken
};

struct pic8259 {
    uint8_t mask;        // IMR
    uint8_t in_service;  // ISR
    uint32_t eoi_count;
};

extern uart8250 uart_table[UART_COUNT];
extern pic8259 pic_master;
extern pic8259 pic_slave;
// IF: off while a handler runs.
extern bool cpu_interrupts_on_p;

// Index of the UART at a base address, or -1.
int uart_index(uint16_t base);
// The divisor latch as one number.
uint16_t uart_divisor(const uart8250 *uart);

// Power-on: registers, masks, the vector table, nothing in service.
void machine_reset(void);
// Show a device's current state as the UART's registers (at claiming).
void uart_present(int u, uint16_t divisor, uint8_t lcr, uint8_t mcr);
// The byte waiting in RBR, if any, is gone (the device's input was dropped).
void uart_rx_drop(int u);
// Move arrived bytes into the receive buffers and take the interrupts they
// raise.  With fetch, the backend may ask the host system for more.
void machine_deliver_scan(bool fetch_p);
// Would a byte in this UART's RBR reach a handler now?
bool uart_taking_p(int u);

// Every backend calls machine_input_changed whenever bytes arrive for a
// UART or its modem lines change, and machine_tx_moved whenever it sends
// bytes from a UART's transmit queue.  So machine_deliver skips its scan
// when nothing has happened since the last one, and the status registers
// keep the lines and the transmitter's status until they move.
void machine_input_changed(void);
void machine_tx_moved(int u);
// Set by whatever may let an interrupt be taken: a request latched, a mask
// or vector changed, an interrupt ended, a reported arrival.
extern bool machine_deliver_due_p;

// --- Provided by each backend -------------------------------------------
// A break (signal, or a scheduled one in the simulation) is acted on here.
void backend_break_check(void);
// The next byte that has arrived for UART u; with fetch the backend may
// make a system call to look for one.
bool backend_rx_next(int u, bool fetch_p, uint8_t *byte);
// Can the transmitter take another byte?  (THRE)  Is nothing left to send?  (TEMT)
bool backend_tx_room_p(int u);
bool backend_tx_empty_p(int u);
// Takes a byte for the line; gives LSR_THRE and LSR_TEMT as they stand
// after it (room for another, nothing left to send).
uint8_t backend_tx(int u, uint8_t byte);
// A file is not ready to be read (write_p false) or written: wait as
// cpu_idle() does, and until it is.  Handle -1: a FIFO has no reader yet,
// wait a tick.
void backend_file_wait(int handle, bool write_p);
// LCR was written with DLAB off: the line's speed or format may have changed.
void backend_line_settings(int u);
// MCR's DTR or RTS changed.
void backend_modem_control(int u);
// The modem status lines (MSR_CTS, MSR_DSR, MSR_RI, MSR_DCD).
uint8_t backend_modem_lines(int u);

// --- Handing the line to a command --------------------------------------
// What a hand-over offers: the last byte other than CR and LF that the
// line delivered, when it came no more than this long before the release.
enum { HANDOVER_WINDOW_US = 1000000 };
// The last such byte and its arrival on the backend's clock; byte -1: none.
struct line_last_byte {
    int byte;
    uint64_t at_us;
};
// Bytes that arrived at at_us.
void line_last_note(line_last_byte *last, const uint8_t *bytes, size_t count, uint64_t at_us);
// The byte a hand-over at now_us offers, or -1.
int line_last_offer(const line_last_byte *last, uint64_t now_us);

// Told every io_out when set (the simulation's log).
extern void (*machine_io_log)(uint16_t port, uint8_t value);

// Every platform call and register access makes this check, so it is
// inline: with nothing new since the last scan there is nothing to take.
inline void machine_deliver(bool fetch_p)
{
    if (!cpu_interrupts_on_p)
        return;
    if (!fetch_p && !machine_deliver_due_p)
        return;
    machine_deliver_scan(fetch_p);
}

// What every platform call does first: act on a break, take interrupts.
inline void platform_enter(void)
{
    // A hardware handler makes no DOS calls, so a break waits for the main flow.
    if (cpu_interrupts_on_p)
        backend_break_check();
    machine_deliver(false);
}
