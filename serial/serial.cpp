// The serial line driver: one PC serial port on an 8250/16450 UART, its
// interrupt line at the 8259 pair, the receive ring, and waits in BIOS ticks.
#include "serial/serial.h"

#include "platform/pc.h"
#include "platform/pc_ports.h"

// Values the driver writes.
enum {
    IER_NONE = 0x00,
    MCR_OPEN = MCR_DTR | MCR_RTS | MCR_OUT2,
    MCR_TRANSFER_CLOSED = MCR_DTR | MCR_RTS,  // OUT2 drops, the line stays up
    IRQ_VECTOR_BASE = PIC_MASTER_VECTOR,
};

// tick_wait returns once more than this many ticks have passed.
static const int32_t PAUSE_TICKS = 8;
// send_within_tick gives up once this many ticks have passed.
static const int32_t HASTY_SEND_TICKS = 1;
// A send held back by CTS for more than this many ticks (so at least 2 s)
// says why.
static const int32_t CTS_EXPLAIN_TICKS = 37;

const port_row port_table[8] = {
    {0x3F8, 4, 0xEF}, {0x2F8, 3, 0xF7}, {0x3E8, 4, 0xEF}, {0x2E8, 3, 0xF7},
    {0x3E8, 2, 0xFD}, {0x2E8, 2, 0xFD}, {0x3E8, 5, 0xDF}, {0x2E8, 5, 0xDF},
};

const speed_row speed_table[7] = {
    {300, 384}, {1200, 96}, {2400, 48}, {9600, 12}, {19200, 6}, {38400, 3}, {57600, 2},
};

struct port_config port_config;
volatile uint16_t rx_head;
volatile uint16_t rx_tail;

// Saved at or before the first opening and used by every closing.
static isr_fn old_vector;
static bool old_vector_p;
static uint8_t old_mask;
static bool old_mask_p;
// plover only: the UART's registers as found at the last opening.
static uint8_t saved_dll, saved_dlm, saved_lcr, saved_ier, saved_mcr;
static bool saved_uart_p;
// The host device is held between port_open and port_close.
static bool claimed_p;
// The UART is set up for the line: from the end of port_open to the start
// of port_close.
static bool line_open_p;
// A received byte left in the UART because the ring was full.
static volatile bool rx_held_p;
// A send's wait for CTS has been explained in this run.
static bool cts_wait_explained_p;

void serial_init(void)
{
    rx_head = 0;
    rx_tail = 0;
    old_vector = nullptr;
    old_vector_p = false;
    old_mask = 0;
    old_mask_p = false;
    saved_dll = saved_dlm = saved_lcr = saved_ier = saved_mcr = 0;
    saved_uart_p = false;
    claimed_p = false;
    line_open_p = false;
    rx_held_p = false;
    cts_wait_explained_p = false;
    port_config = {};
}

static uint16_t reg(int offset) { return (uint16_t)(port_config.base + offset); }

static uint16_t mask_port(void)
{
    return port_config.vector == IRQ2_VECTOR ? PIC_SLAVE_MASK : PIC_MASTER_MASK;
}

static void end_of_interrupt(void)
{
    io_out(PIC_MASTER_COMMAND, PIC_EOI);
    io_out(PIC_SLAVE_COMMAND, PIC_EOI);
}

bool port_choose(int32_t choice)
{
    if (choice < 1 || choice > 8)
        return false;
    const port_row *row = &port_table[choice - 1];
    port_config.base = row->base;
    port_config.irq = row->irq;
    port_config.vector = (uint8_t)(row->irq + IRQ_VECTOR_BASE);
    port_config.mask = row->mask;
    return true;
}

bool speed_choose(int32_t speed)
{
    for (const speed_row &row : speed_table) {
        if (row.speed == speed) {
            port_config.divisor = row.divisor;
            return true;
        }
    }
    return false;
}

void port_save_vector(void)
{
    if (!old_mask_p) {
        old_mask = io_in(mask_port());
        old_mask_p = true;
    }
    old_vector = get_vector(port_config.vector);
    old_vector_p = true;
}

void port_open(void)
{
    if (!uart_claim(port_config.base))
        program_exit(EXIT_NO_PORT);
    claimed_p = true;
    // plover starts each opening with nothing pending, as a UART switched on
    // anew; a transfer program keeps a start request or an answer that came
    // just before it took the port.
    if (serial_runner_p)
        uart_discard(port_config.base);

    if (serial_runner_p)
        saved_lcr = io_in(reg(UART_LCR));
    io_out(reg(UART_LCR), LCR_DLAB_BIT);
    if (serial_runner_p) {
        saved_dll = io_in(reg(UART_RBR_THR_DLL));
        saved_dlm = io_in(reg(UART_IER_DLM));
    }
    io_out(reg(UART_RBR_THR_DLL), (uint8_t)(port_config.divisor & 0xFF));
    io_out(reg(UART_IER_DLM), (uint8_t)(port_config.divisor >> 8));
    io_out(reg(UART_LCR), port_config.lcr);

    if (!serial_runner_p || !old_vector_p) {
        old_vector = get_vector(port_config.vector);
        old_vector_p = true;
    }
    set_vector(port_config.vector, rx_isr);

    if (serial_runner_p)
        saved_ier = io_in(reg(UART_IER_DLM));
    io_out(reg(UART_IER_DLM), IER_NONE);
    if (serial_runner_p) {
        saved_mcr = io_in(reg(UART_MCR));
        saved_uart_p = true;
    }
    io_out(reg(UART_MCR), MCR_OPEN);

    if (!old_mask_p) {
        old_mask = io_in(mask_port());
        old_mask_p = true;
    }
    io_out(mask_port(), (uint8_t)(old_mask & port_config.mask));
    end_of_interrupt();
    io_out(reg(UART_IER_DLM), IER_ERBFI);
    end_of_interrupt();
    line_open_p = true;
}

// A hand-over lets go of the device for a command and offers it the last
// byte the line said.
static void port_shut(bool hand_over_p)
{
    line_open_p = false;
    // A break before the first opening has nothing to put back.
    if (!old_vector_p)
        return;
    if (old_mask_p)
        io_out(mask_port(), old_mask);
    if (serial_runner_p) {
        if (saved_uart_p) {
            io_out(reg(UART_LCR), LCR_DLAB_BIT);
            io_out(reg(UART_RBR_THR_DLL), saved_dll);
            io_out(reg(UART_IER_DLM), saved_dlm);
            io_out(reg(UART_LCR), saved_lcr);
            io_out(reg(UART_IER_DLM), saved_ier);
            io_out(reg(UART_MCR), saved_mcr);
        }
    } else {
        io_out(reg(UART_IER_DLM), IER_NONE);
        io_out(reg(UART_MCR), MCR_TRANSFER_CLOSED);
    }
    set_vector(port_config.vector, old_vector);
    if (claimed_p) {
        claimed_p = false;
        rx_held_p = false;
        if (hand_over_p)
            uart_hand_over(port_config.base);
        else
            uart_release(port_config.base);
    }
}

void port_close(void) { port_shut(false); }
void port_hand_over(void) { port_shut(true); }

void break_exit(void)
{
    port_close();
    program_exit(EXIT_BREAK);
}

// When the ring is full the byte stays in the UART's receive buffer, so the
// line pushes back instead of overwriting unread bytes; rx_take fetches it
// once there is room.
static void rx_store(void)
{
    uint8_t lsr = io_in(reg(UART_LSR));
    if (!(lsr & LSR_DATA_READY))
        return;
    uint16_t next = (uint16_t)((rx_head + 1) % rx_ring_size);
    if (next == rx_tail) {
        rx_held_p = true;
        return;
    }
    rx_ring[rx_head] = io_in(reg(UART_RBR_THR_DLL));
    rx_head = next;
}

void rx_isr(void)
{
    rx_store();
    end_of_interrupt();
}

int rx_take(void)
{
    uint16_t head = rx_head;
    if (head == rx_tail)
        return -1;
    int byte = rx_ring[rx_tail];
    rx_tail = (uint16_t)((rx_tail + 1) % rx_ring_size);
    if (rx_held_p) {
        rx_held_p = false;
        rx_store();
    }
    return byte;
}

// Ticks since a start reading, corrected by one day for each midnight.
struct tick_clock {
    uint32_t start;
    int32_t correction;
};

// Inline in every wait, so the receive loop's cost does not hang on how
// many waits there are.
__attribute__((always_inline)) static inline tick_clock clock_start(void)
{
    bool midnight_p;
    tick_clock clock = {bios_ticks(&midnight_p), 0};
    return clock;
}

__attribute__((always_inline)) static inline int32_t clock_elapsed(tick_clock *clock)
{
    bool midnight_p = false;
    uint32_t now = bios_ticks(&midnight_p);
    if (midnight_p)
        clock->correction += TICKS_PER_DAY;
    return (int32_t)(now + (uint32_t)clock->correction - clock->start);
}

static bool can_send_p(void)
{
    return (io_in(reg(UART_LSR)) & LSR_THRE) && (io_in(reg(UART_MSR)) & MSR_CTS);
}

// The byte waits; meanwhile plover's form throws keys away.  A line
// without modem signals holds CTS down for ever and the user sees nothing:
// after a while, once a run, the platform says why.  Kept out of line, so
// that a byte that need not wait costs what it did before.
__attribute__((noinline)) static void send_wait(bool drain_p)
{
    tick_clock cts_clock = {0, 0};
    bool cts_timed_p = false;
    for (;;) {
        if (drain_p && key_waiting())
            key_read();
        cpu_idle();
        if (!(io_in(reg(UART_LSR)) & LSR_THRE))
            continue;
        if (io_in(reg(UART_MSR)) & MSR_CTS)
            return;
        if (cts_wait_explained_p)
            continue;
        if (!cts_timed_p) {
            cts_clock = clock_start();
            cts_timed_p = true;
        } else if (clock_elapsed(&cts_clock) > CTS_EXPLAIN_TICKS) {
            uart_explain_cts_wait(port_config.base);
            cts_wait_explained_p = true;
        }
    }
}

void send_byte(uint8_t byte)
{
    if (!can_send_p())
        send_wait(false);
    io_out(reg(UART_RBR_THR_DLL), byte);
}

void send_byte_drain(uint8_t byte)
{
    if (!can_send_p())
        send_wait(true);
    io_out(reg(UART_RBR_THR_DLL), byte);
}

int recv_byte_timed(int16_t limit)
{
    // The first pass counts no time since the start reading, so a byte
    // already in the ring is given without reading the clock at all.
    if (limit >= 0) {
        int byte = rx_take();
        if (byte >= 0)
            return byte;
    }
    tick_clock clock = clock_start();
    for (;;) {
        if (clock_elapsed(&clock) > (int32_t)limit)
            return -1;
        int byte = rx_take();
        if (byte >= 0)
            return byte;
        cpu_idle();
    }
}

void tick_wait(void)
{
    tick_clock clock = clock_start();
    while (clock_elapsed(&clock) <= PAUSE_TICKS)
        cpu_idle();
}

void send_within_tick(const uint8_t *bytes, int count)
{
    if (!line_open_p)
        return;
    tick_clock clock = clock_start();
    for (int i = 0; i < count; i++) {
        for (;;) {
            if (!(io_in(reg(UART_MSR)) & MSR_CTS))
                return;
            if (io_in(reg(UART_LSR)) & LSR_THRE)
                break;
            if (clock_elapsed(&clock) >= HASTY_SEND_TICKS)
                return;
            cpu_idle();
        }
        io_out(reg(UART_RBR_THR_DLL), bytes[i]);
    }
}
