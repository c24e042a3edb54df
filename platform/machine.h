// The PC's serial hardware as both backends see it: four 8250/16450 UARTs,
// the 8259 interrupt controller pair and the interrupt vector table.
//
// The model is the same for the host and the simulated backend; what lies
// behind each UART (a Linux device, or a line to a test's peer) is the
// backend's, reached through the backend_* functions below.
#pragma once

#include <stdint.h>

#include "platform/pc.h"

// UART register offsets from the base address.
enum {
    UART_RBR_THR_DLL = 0,
    UART_IER_DLM = 1,
    UART_IIR = 2,
    UART_LCR = 3,
    UART_MCR = 4,
    UART_LSR = 5,
    UART_MSR = 6,
    UART_SCR = 7,
    UART_REGISTERS = 8,
};

// Interrupt enable register.
enum {
    IER_ERBFI = 0x01,  // received data available
    IER_ETBEI = 0x02,  // transmit holding register empty
    IER_ELSI = 0x04,   // receiver line status
    IER_EDSSI = 0x08,  // modem status
    IER_MASK = 0x0F,
};

// Interrupt identification register: the pending source of highest priority.
enum {
    IIR_NONE = 0x01,
    IIR_LINE_STATUS = 0x06,
    IIR_DATA = 0x04,
    IIR_THRE = 0x02,
    IIR_MODEM_STATUS = 0x00,
};

// Line control register.
enum {
    LCR_WORD_LENGTH = 0x03,
    LCR_STOP_BITS = 0x04,
    LCR_PARITY_ENABLE = 0x08,
    LCR_EVEN_PARITY = 0x10,
    LCR_STICK_PARITY = 0x20,
    LCR_SET_BREAK = 0x40,
    LCR_DLAB_BIT = 0x80,
    // The bits that make the line's format on the wire.
    LCR_FORMAT = 0x3F,
};

// Modem control register.
enum {
    MCR_DTR = 0x01,
    MCR_RTS = 0x02,
    MCR_OUT1 = 0x04,
    MCR_OUT2 = 0x08,  // gates the UART's interrupt onto the bus
    MCR_LOOP = 0x10,
    MCR_MASK = 0x1F,
};

// Line status register.
enum {
    LSR_DATA_READY = 0x01,
    LSR_OVERRUN = 0x02,
    LSR_PARITY = 0x04,
    LSR_FRAMING = 0x08,
    LSR_BREAK = 0x10,
    LSR_THRE = 0x20,
    LSR_TEMT = 0x40,
    LSR_ERRORS = 0x1E,
};

// Modem status register: deltas in the low nibble, lines in the high one.
enum {
    MSR_DCTS = 0x01,
    MSR_DDSR = 0x02,
    MSR_TERI = 0x04,
    MSR_DDCD = 0x08,
    MSR_CTS = 0x10,
    MSR_DSR = 0x20,
    MSR_RI = 0x40,
    MSR_DCD = 0x80,
    MSR_LINES = 0xF0,
    MSR_DELTAS = 0x0F,
};

// The 8259 pair.
enum {
    PIC_MASTER_COMMAND = 0x20,
    PIC_MASTER_MASK = 0x21,
    PIC_SLAVE_COMMAND = 0xA0,
    PIC_SLAVE_MASK = 0xA1,
    PIC_EOI = 0x20,           // non-specific end of interrupt
    PIC_SPECIFIC_EOI = 0x60,  // ORed with the line number
    PIC_OCW_MASK = 0xF8,
    PIC_CASCADE_LINE = 2,     // the master's line the slave is wired to
    PIC_MASTER_VECTOR = 0x08,
    PIC_SLAVE_VECTOR = 0x70,
    // Masks as the BIOS leaves them: timer, keyboard and cascade enabled on
    // the master, the disk on the slave; the serial lines masked.
    PIC_MASTER_POWER_ON_MASK = 0xB8,
    PIC_SLAVE_POWER_ON_MASK = 0xBF,
};

// Bus line 2 reaches the slave as its line 1 (IRQ 9), which the BIOS passes
// on to vector 0x0A.
enum {
    IRQ2_SLAVE_LINE = 1,
    IRQ2_VECTOR = 0x0A,
};

enum {
    UART_COUNT = 4,
    VECTOR_COUNT = 256,
    UART_CLOCK_DIVIDEND = 115200,  // 1.8432 MHz / 16
    // A break with no handler installed ends the program with this code.
    UNHANDLED_BREAK_EXIT = 99,
};

// One UART, its registers by their datasheet names.
struct uart_t {
    uint16_t base;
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
    bool thre_pending;  // the THR-empty interrupt, until IIR is read or THR written
    bool intr;          // the INTR pin, before OUT2 gates it
    bool claimed;
    bool irq_level;     // INTR as gated by OUT2 onto the bus
    bool irq_request;   // a rising edge the 8259 has latched and not yet taken
};

struct pic_t {
    uint8_t mask;        // IMR
    uint8_t in_service;  // ISR
    uint32_t eoi_count;
};

extern uart_t uart_table[UART_COUNT];
extern pic_t pic_master;
extern pic_t pic_slave;
// IF: off while a handler runs.
extern bool cpu_interrupts_on;

// Index of the UART at a base address, or -1.
int uart_index(uint16_t base);
// The divisor latch as one number.
uint16_t uart_divisor(const uart_t *uart);

// Power-on: registers, masks, the vector table, nothing in service.
void machine_reset(void);
// Show a device's current state as the UART's registers (at claiming).
void uart_present(int u, uint16_t divisor, uint8_t lcr, uint8_t mcr);
// Move arrived bytes into the receive buffers and take the interrupts they
// raise.  With fetch, the backend may ask the host system for more.
void machine_deliver(bool fetch);
// Would a byte in this UART's RBR reach a handler now?
bool uart_taking(int u);

// What every platform call does first: act on a break, take interrupts.
void platform_enter(void);

// --- Provided by each backend -------------------------------------------
// A break (signal, or a scheduled one in the simulation) is acted on here.
void backend_break_check(void);
// The next byte that has arrived for UART u; with fetch the backend may
// make a system call to look for one.
bool backend_rx_next(int u, bool fetch, uint8_t *byte);
// Can the transmitter take another byte?  (THRE)  Is nothing left to send?  (TEMT)
bool backend_tx_room(int u);
bool backend_tx_empty(int u);
void backend_tx(int u, uint8_t byte);
// LCR was written with DLAB off: the line's speed or format may have changed.
void backend_line_settings(int u);
// MCR's DTR or RTS changed.
void backend_modem_control(int u);
// The modem status lines (MSR_CTS, MSR_DSR, MSR_RI, MSR_DCD).
uint8_t backend_modem_lines(int u);
// Every io_out, for the simulation's log.
void backend_io_written(uint16_t port, uint8_t value);
