// The PC's serial hardware by its datasheet names: the 8250/16450 UART's
// registers and bits and the 8259 interrupt controller pair.  Shared by the
// machine model and the programs that drive the hardware.
#pragma once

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
