// The register-level model of the PC's serial hardware, shared by both
// backends: four 8250/16450 UARTs, the 8259 pair and the vector table.
//
// Interrupt routing.  On a PC the card's jumper wires a UART's INTR (gated
// by OUT2) to one bus line; the model cannot know the jumper, and the
// programs choose the line per port choice.  So a UART's interrupt is
// wired to every bus line a serial card can use (2, 3, 4, 5, 7) and is
// taken on the first of them, in the controllers' priority order, that is
// unmasked, not blocked by an interrupt in service and has a handler other
// than the power-on one on its vector.  The one program that owns the port
// unmasks exactly the line it hooked, so every port choice receives.
// Bus line 2 reaches the slave as its line 1 and is taken on vector 0x0A,
// through the cascade, so it needs an end of interrupt on both controllers.
//
// The CPU takes interrupts at platform calls (a host has none to give): the
// entry of io_in, io_out, the clock, keyboard and idle operations, and
// after an io_out (an enable or an end of interrupt takes effect at once).
// A byte let into RBR by a read raises its interrupt at the next call, as
// the real UART needs a character time to shift it in.  While a
// handler runs, interrupts are off, as the CPU clears IF on the way in.
#include "platform/machine.h"

#include <stddef.h>

#include <array>
#include <utility>

uart8250 uart_table[UART_COUNT];
pic8259 pic_master;
pic8259 pic_slave;

static const uint16_t uart_base_table[UART_COUNT] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// The bus lines a serial card can be set to, highest priority first (line 2
// arrives through the cascade, whose priority is the master's line 2).
static const uint8_t serial_irq_table[] = {2, 3, 4, 5, 7};

// Which UART answers at an I/O port, by the port's 8-byte block (the
// UARTs' bases are 8-aligned); -1 for none.
enum { PORT_BLOCK_SHIFT = 3, PORT_BLOCKS = 0x400 >> PORT_BLOCK_SHIFT, NO_UART_HERE = -1 };
static int8_t port_uart_table[PORT_BLOCKS];

static isr_fn vector_table[VECTOR_COUNT];

// The bus lines a UART's interrupt can be taken on now, but for what is in
// service: unmasked, with a handler hooked on the vector.  Masks and
// vectors change only when a program opens or closes its port, so this is
// worked out again only then.
struct open_line {
    uint8_t irq;
    uint8_t vector;
    // In service on these bits of each controller, the line waits (fully
    // nested mode: itself or a line of higher priority).
    uint8_t master_blocking;
    uint8_t slave_blocking;
};
static open_line open_line_table[sizeof serial_irq_table];
static int open_line_count;
static bool open_lines_stale_p = true;
void (*machine_io_log)(uint16_t port, uint8_t value);
bool cpu_interrupts_on_p = true;

// Could an interrupt be taken that the last full look at the UARTs did not
// take?  Raised by whatever can latch a request, unmask, end an interrupt
// or hook a vector, and by the backend's arrivals.
bool machine_deliver_due_p = true;

// Have a UART's modem lines maybe changed since MSR last took them?
static bool lines_moved_p[UART_COUNT];

// Has the backend reported bytes for a UART since it last had none
// to give?  Until it does, a status read asks the device itself only once
// in RX_POLLS_PER_FETCH reads: a program that polls without idling (or
// sends, reading the status before every byte) costs a system call now
// and then, not on every read.
static bool rx_reported_p[UART_COUNT];
static uint16_t rx_polls_to_skip[UART_COUNT];
enum { RX_POLLS_PER_FETCH = 1024 };

void machine_input_changed(void)
{
    machine_deliver_due_p = true;
    for (int u = 0; u < UART_COUNT; u++)
        lines_moved_p[u] = rx_reported_p[u] = true;
}

// Has a UART's transmit queue moved since LSR's THRE and TEMT were last
// taken from the backend?  A THR write that found no room, or the
// backend's drain.
static bool tx_moved_p[UART_COUNT];

void machine_tx_moved(int u)
{
    tx_moved_p[u] = true;
}

// --- The power-on vector table -------------------------------------------
// Each entry is its own function so a saved vector can be told apart from
// the others and put back; taking one only notes which vector it was.
static volatile int unhandled_vector = -1;

template <int N>
static void power_on_handler(void)
{
    unhandled_vector = N;
}

template <size_t... N>
static constexpr std::array<isr_fn, sizeof...(N)> power_on_vectors(std::index_sequence<N...>)
{
    return {{&power_on_handler<(int)N>...}};
}

static constexpr std::array<isr_fn, VECTOR_COUNT> power_on_table =
    power_on_vectors(std::make_index_sequence<VECTOR_COUNT>());

isr_fn get_vector(uint8_t vector)
{
    machine_deliver(false);
    return vector_table[vector];
}

void set_vector(uint8_t vector, isr_fn handler)
{
    machine_deliver(false);
    vector_table[vector] = handler;
    open_lines_stale_p = true;
    machine_deliver_due_p = true;
    machine_deliver(false);
}

// --- UART ------------------------------------------------------------------

int uart_index(uint16_t base)
{
    int u = base < PORT_BLOCKS << PORT_BLOCK_SHIFT ? (int)port_uart_table[base >> PORT_BLOCK_SHIFT] : (int)NO_UART_HERE;
    return u >= 0 && uart_base_table[u] == base ? u : NO_UART_HERE;
}

uint16_t uart_divisor(const uart8250 *uart)
{
    return (uint16_t)(uart->DLL | uart->DLM << 8);
}

// UARTs whose interrupt request is latched and not yet taken, a bit each.
static uint8_t requests_latched;

// The one place that decides the INTR pin and IIR, in the datasheet's
// priority order.  Called whenever one of its inputs (IER, LSR's data ready
// and error bits, the THR-empty condition, MSR's deltas, OUT2) may have
// changed, and only then.
static void uart_update_interrupt(uart8250 *uart)
{
    uint8_t id = IIR_NONE;
    if ((uart->IER & IER_ELSI) && (uart->LSR & LSR_ERRORS))
        id = IIR_LINE_STATUS;
    else if ((uart->IER & IER_ERBFI) && (uart->LSR & LSR_DATA_READY))
        id = IIR_DATA;
    else if ((uart->IER & IER_ETBEI) && uart->thre_pending_p)
        id = IIR_THRE;
    else if ((uart->IER & IER_EDSSI) && (uart->MSR & MSR_DELTAS))
        id = IIR_MODEM_STATUS;
    uart->IIR = id;
    uart->intr_p = id != IIR_NONE;
    // The PC's 8259 is edge-triggered: a request is latched when the
    // gated line rises and dropped if it falls before it is taken.
    bool level_p = uart->intr_p && (uart->MCR & MCR_OUT2);
    uint8_t bit = uart->bit;
    if (level_p && !uart->irq_level_p) {
        uart->irq_request_p = true;
        requests_latched |= bit;
        machine_deliver_due_p = true;
    }
    if (!level_p) {
        uart->irq_request_p = false;
        requests_latched = (uint8_t)(requests_latched & ~bit);
    }
    uart->irq_level_p = level_p;
}

// Modem status lines from the backend, with their deltas.  True when MSR
// changed.
static bool uart_modem_refresh_now(int u)
{
    lines_moved_p[u] = false;
    uart8250 *uart = &uart_table[u];
    uint8_t lines = (uint8_t)(backend_modem_lines(u) & MSR_LINES);
    uint8_t changed = (uint8_t)((lines ^ uart->MSR) & MSR_LINES);
    uint8_t deltas = 0;
    if (changed & MSR_CTS)
        deltas |= MSR_DCTS;
    if (changed & MSR_DSR)
        deltas |= MSR_DDSR;
    if ((changed & MSR_RI) && !(lines & MSR_RI))
        deltas |= MSR_TERI;
    if (changed & MSR_DCD)
        deltas |= MSR_DDCD;
    uint8_t before = uart->MSR;
    uart->MSR = (uint8_t)(lines | ((uart->MSR | deltas) & MSR_DELTAS));
    return uart->MSR != before;
}

// The backend's lines stand until it reports a change.
static inline bool uart_modem_refresh(int u)
{
    if (!lines_moved_p[u])
        return false;
    return uart_modem_refresh_now(u);
}

// The transmitter's status from the backend's queue.
static void uart_tx_refresh_now(int u)
{
    uart8250 *uart = &uart_table[u];
    tx_moved_p[u] = false;
    bool room_p = backend_tx_room_p(u);
    if (room_p && !(uart->LSR & LSR_THRE))
        uart->thre_pending_p = true;
    uart->LSR = (uint8_t)(uart->LSR & ~(LSR_THRE | LSR_TEMT));
    if (room_p)
        uart->LSR |= LSR_THRE;
    if (room_p && backend_tx_empty_p(u))
        uart->LSR |= LSR_TEMT;
}

// With room shown and nothing moved, the backend's answer would be
// the same.
static inline void uart_tx_refresh(int u)
{
    if (!tx_moved_p[u] && (uart_table[u].LSR & LSR_THRE))
        return;
    uart_tx_refresh_now(u);
}

// An empty RBR takes the next byte that has arrived; true if one did.
static inline bool uart_rx_refill(int u, bool fetch_p)
{
    uart8250 *uart = &uart_table[u];
    uint8_t byte;
    if (uart->LSR & LSR_DATA_READY)
        return false;
    if (!backend_rx_next(u, fetch_p, &byte)) {
        rx_reported_p[u] = false;
        return false;
    }
    uart->RBR = byte;
    uart->LSR |= LSR_DATA_READY;
    return true;
}

// What a status read does for an empty RBR.
// True when this status read leaves the device alone: nothing reported,
// and not yet the read that asks it.
static inline bool uart_rx_poll_skipped_p(int u)
{
    if (rx_reported_p[u] || rx_polls_to_skip[u] == 0)
        return false;
    rx_polls_to_skip[u]--;
    return true;
}

static inline bool uart_rx_poll(int u)
{
    if (uart_rx_poll_skipped_p(u))
        return false;
    if (!rx_reported_p[u])
        rx_polls_to_skip[u] = RX_POLLS_PER_FETCH;
    return uart_rx_refill(u, true);
}

void uart_rx_drop(int u)
{
    uart8250 *uart = &uart_table[u];
    uart->LSR = (uint8_t)(uart->LSR & ~LSR_DATA_READY);
    uart_update_interrupt(uart);
}

// INTR on the bus from every cause but received data.
static bool uart_level_without_data_p(const uart8250 *uart)
{
    bool intr_p = ((uart->IER & IER_ELSI) && (uart->LSR & LSR_ERRORS)) ||
                  ((uart->IER & IER_ETBEI) && uart->thre_pending_p) ||
                  ((uart->IER & IER_EDSSI) && (uart->MSR & MSR_DELTAS));
    return intr_p && (uart->MCR & MCR_OUT2);
}

// A byte written to THR goes to the backend when it has room (a full
// transmitter drops it, as the 8250 overwrites THR); the backend says how
// the transmitter stands after it.
__attribute__((always_inline)) static inline void uart_thr_write(int u, uint8_t value)
{
    uart8250 *uart = &uart_table[u];
    bool room_p = (uart->LSR & LSR_THRE) && !tx_moved_p[u];
    if (!room_p && !backend_tx_room_p(u)) {
        tx_moved_p[u] = true;
        uart_tx_refresh(u);
        return;
    }
    uint8_t status = backend_tx(u, value);
    if ((status & LSR_THRE) && !(uart->LSR & LSR_THRE))
        uart->thre_pending_p = true;
    uart->LSR = (uint8_t)((uart->LSR & ~(LSR_THRE | LSR_TEMT)) | status);
    tx_moved_p[u] = false;
}

// A read of RBR: the byte, and the next one let in behind it.
__attribute__((noinline)) static uint8_t uart_rbr_read(int u)
{
    uart8250 *uart = &uart_table[u];
    uint8_t value = uart->RBR;
    uart->LSR = (uint8_t)(uart->LSR & ~LSR_DATA_READY);
    // INTR drops, unless another cause holds it up, and rises again if the
    // next byte is already in: one recomputation covers both steps.
    if (uart_rx_refill(u, false))
        uart->irq_level_p = uart_level_without_data_p(uart);
    uart_update_interrupt(uart);
    return value;
}

__attribute__((noinline)) static uint8_t uart_read(int u, int offset)
{
    uart8250 *uart = &uart_table[u];
    uint8_t value = 0xFF;
    bool changed_p = false;  // an input of the interrupt logic
    switch (offset) {
    case UART_RBR_THR_DLL:
        if (uart->LCR & LCR_DLAB_BIT)
            value = uart->DLL;
        else
            return uart_rbr_read(u);
        break;
    case UART_IER_DLM:
        value = (uart->LCR & LCR_DLAB_BIT) ? uart->DLM : uart->IER;
        break;
    case UART_IIR:
        value = uart->IIR;
        if (value == IIR_THRE) {
            uart->thre_pending_p = false;
            changed_p = true;
        }
        break;
    case UART_LCR:
        value = uart->LCR;
        break;
    case UART_MCR:
        value = uart->MCR;
        break;
    case UART_LSR: {
        changed_p = !(uart->LSR & LSR_DATA_READY) && uart_rx_poll(u);
        bool pending_p = uart->thre_pending_p;
        uart_tx_refresh(u);
        value = uart->LSR;
        uart->LSR = (uint8_t)(uart->LSR & ~LSR_ERRORS);
        changed_p = changed_p || pending_p != uart->thre_pending_p || (value & LSR_ERRORS);
        break;
    }
    case UART_MSR:
        changed_p = uart_modem_refresh(u);
        value = uart->MSR;
        uart->MSR = (uint8_t)(uart->MSR & ~MSR_DELTAS);
        changed_p = changed_p || (value & MSR_DELTAS);
        break;
    case UART_SCR:
        value = uart->SCR;
        break;
    }
    if (changed_p)
        uart_update_interrupt(uart);
    return value;
}

__attribute__((noinline)) static void uart_write(int u, int offset, uint8_t value)
{
    uart8250 *uart = &uart_table[u];
    switch (offset) {
    case UART_RBR_THR_DLL:
        if (uart->LCR & LCR_DLAB_BIT) {
            uart->DLL = value;
        } else {
            uart->THR = value;
            bool pending_p = uart->thre_pending_p;
            uart->thre_pending_p = false;
            uart_thr_write(u, value);
            // The THR-empty condition reaches INTR only while enabled.
            if (!pending_p && !(uart->IER & IER_ETBEI))
                return;
        }
        break;
    case UART_IER_DLM:
        if (uart->LCR & LCR_DLAB_BIT) {
            uart->DLM = value;
        } else {
            if ((value & IER_ETBEI) && !(uart->IER & IER_ETBEI) && (uart->LSR & LSR_THRE))
                uart->thre_pending_p = true;
            uart->IER = (uint8_t)(value & IER_MASK);
        }
        break;
    case UART_IIR:
        break;
    case UART_LCR:
        uart->LCR = value;
        if (!(value & LCR_DLAB_BIT))
            backend_line_settings(u);
        break;
    case UART_MCR: {
        uint8_t lines_changed = (uint8_t)((value ^ uart->MCR) & (MCR_DTR | MCR_RTS));
        uart->MCR = (uint8_t)(value & MCR_MASK);
        if (lines_changed)
            backend_modem_control(u);
        break;
    }
    case UART_LSR:
    case UART_MSR:
        // Factory test registers: writing them is not done.
        break;
    case UART_SCR:
        uart->SCR = value;
        break;
    }
    uart_update_interrupt(uart);
}

void uart_present(int u, uint16_t divisor, uint8_t lcr, uint8_t mcr)
{
    uart8250 *uart = &uart_table[u];
    uart->DLL = (uint8_t)(divisor & 0xFF);
    uart->DLM = (uint8_t)(divisor >> 8);
    uart->LCR = (uint8_t)(lcr & ~LCR_DLAB_BIT);
    uart->MCR = (uint8_t)(mcr & MCR_MASK);
    uart->LSR = 0;
    uart->thre_pending_p = false;
    uart->MSR = 0;
    lines_moved_p[u] = true;
    uart_modem_refresh(u);
    uart->MSR = (uint8_t)(uart->MSR & ~MSR_DELTAS);
    tx_moved_p[u] = true;
    uart_tx_refresh(u);
    uart_update_interrupt(uart);
    machine_deliver_due_p = true;
}

// --- 8259 pair -------------------------------------------------------------

static void pic_end_of_interrupt(pic8259 *pic, uint8_t command)
{
    // Ending an interrupt lets a request that waited behind it be taken;
    // with none latched there is nothing new to look at.
    if (requests_latched)
        machine_deliver_due_p = true;
    if (command == PIC_EOI) {
        // Non-specific: the highest priority line in service, which is
        // the lowest set bit.
        pic->in_service = (uint8_t)(pic->in_service & (pic->in_service - 1));
        pic->eoi_count++;
    } else if ((command & PIC_OCW_MASK) == PIC_SPECIFIC_EOI) {
        pic->in_service = (uint8_t)(pic->in_service & ~(1u << (command & 7)));
        pic->eoi_count++;
    }
}


// The vector a bus line's interrupt is taken on, if it is unmasked and has
// a handler; -1 if not.
static int irq_open_vector(int irq)
{
    int vector;
    if (irq == PIC_CASCADE_LINE) {
        if ((pic_master.mask & (1u << PIC_CASCADE_LINE)) || (pic_slave.mask & (1u << IRQ2_SLAVE_LINE)))
            return -1;
        vector = IRQ2_VECTOR;
    } else {
        if (pic_master.mask & (1u << irq))
            return -1;
        vector = PIC_MASTER_VECTOR + irq;
    }
    if (vector_table[vector] == power_on_table[vector])
        return -1;
    return vector;
}

// The lines in service on a controller that hold a line back: itself and
// those of higher priority.
static uint8_t blocking_bits(int line) { return (uint8_t)((2u << line) - 1); }

static void open_lines_update(void)
{
    open_line_count = 0;
    for (uint8_t line : serial_irq_table) {
        int vector = irq_open_vector(line);
        if (vector < 0)
            continue;
        open_line *open = &open_line_table[open_line_count++];
        open->irq = line;
        open->vector = (uint8_t)vector;
        open->master_blocking = blocking_bits(line);
        open->slave_blocking = line == PIC_CASCADE_LINE ? blocking_bits(IRQ2_SLAVE_LINE) : 0;
    }
    open_lines_stale_p = false;
}

// The line and vector a UART's interrupt is taken on now, if any.
__attribute__((always_inline)) static inline int uart_route(int *irq)
{
    if (open_lines_stale_p)
        open_lines_update();
    for (int i = 0; i < open_line_count; i++) {
        const open_line *open = &open_line_table[i];
        if (!(pic_master.in_service & open->master_blocking) && !(pic_slave.in_service & open->slave_blocking)) {
            *irq = open->irq;
            return open->vector;
        }
    }
    return -1;
}

bool uart_taking_p(int u)
{
    const uart8250 *uart = &uart_table[u];
    int irq;
    return (uart->IER & IER_ERBFI) && (uart->MCR & MCR_OUT2) && uart_route(&irq) >= 0;
}

// Take one interrupt: mark it in service and run the handler with
// interrupts off.
static void cpu_interrupt(int irq, int vector)
{
    if (irq == PIC_CASCADE_LINE) {
        pic_master.in_service |= 1u << PIC_CASCADE_LINE;
        pic_slave.in_service |= 1u << IRQ2_SLAVE_LINE;
    } else {
        pic_master.in_service = (uint8_t)(pic_master.in_service | 1u << irq);
    }
    cpu_interrupts_on_p = false;
    vector_table[vector]();
    cpu_interrupts_on_p = true;
}

// Take the interrupts the UARTs have requested, until none is left.  A
// handler that leaves its cause alone (or none installed, or the line
// masked) raises no new edge: the bytes wait behind the UART, nothing is
// lost, and the next byte taken from RBR starts the flow again.
// machine_deliver (machine.h) calls this when something may be taken.
void machine_deliver_scan(bool fetch_p)
{
    bool taken_p = true;
    while (taken_p) {
        taken_p = false;
        for (int u = 0; u < UART_COUNT; u++) {
            uart8250 *uart = &uart_table[u];
            if (!uart->claimed_p)
                continue;
            // A handler that takes a byte lets the next one in, and its
            // request with it: take this UART's until none is left.
            for (;;) {
                bool changed_p = !(uart->LSR & LSR_DATA_READY) && uart_rx_refill(u, fetch_p && uart_taking_p(u));
                if (uart_modem_refresh(u) || changed_p)
                    uart_update_interrupt(uart);
                if (!uart->irq_request_p)
                    break;
                int irq;
                int vector = uart_route(&irq);
                if (vector < 0)
                    break;
                uart->irq_request_p = false;
                requests_latched = (uint8_t)(requests_latched & ~uart->bit);
                cpu_interrupt(irq, vector);
                taken_p = true;
            }
        }
    }
    // The last pass took nothing: until something changes, neither will the next.
    machine_deliver_due_p = false;
}

void machine_reset(void)
{
    for (int u = 0; u < UART_COUNT; u++) {
        uart8250 *uart = &uart_table[u];
        *uart = uart8250{};
        tx_moved_p[u] = true;
        lines_moved_p[u] = true;
        rx_reported_p[u] = true;
        rx_polls_to_skip[u] = 0;
        uart->base = uart_base_table[u];
        uart->bit = (uint8_t)(1u << u);
        uart->LSR = LSR_THRE | LSR_TEMT;
        uart->IIR = IIR_NONE;
    }
    pic_master = pic8259{PIC_MASTER_POWER_ON_MASK, 0, 0};
    pic_slave = pic8259{PIC_SLAVE_POWER_ON_MASK, 0, 0};
    for (int v = 0; v < VECTOR_COUNT; v++)
        vector_table[v] = power_on_table[v];
    open_lines_stale_p = true;
    for (int8_t &owner : port_uart_table)
        owner = NO_UART_HERE;
    for (int u = 0; u < UART_COUNT; u++)
        port_uart_table[uart_base_table[u] >> PORT_BLOCK_SHIFT] = (int8_t)u;
    cpu_interrupts_on_p = true;
    unhandled_vector = -1;
    requests_latched = 0;
    machine_deliver_due_p = true;
}

// A process starts as a PC does after the BIOS.
__attribute__((constructor)) static void machine_power_on(void)
{
    machine_reset();
}

// --- Handing the line to a command ------------------------------------------

enum { CHAR_CR = 0x0D, CHAR_LF = 0x0A };

// A line end after a receiver's start request (a ready line's own CR LF)
// leaves the request the last thing it said.
void line_last_note(line_last_byte *last, const uint8_t *bytes, size_t count, uint64_t at_us)
{
    for (size_t i = count; i-- > 0;) {
        if (bytes[i] != CHAR_CR && bytes[i] != CHAR_LF) {
            last->byte = bytes[i];
            last->at_us = at_us;
            return;
        }
    }
}

int line_last_offer(const line_last_byte *last, uint64_t now_us)
{
    if (last->byte < 0 || now_us - last->at_us > HANDOVER_WINDOW_US)
        return -1;
    return last->byte;
}

// --- I/O ports -------------------------------------------------------------

static int uart_at_port(uint16_t port, int *offset)
{
    if (port >= PORT_BLOCKS << PORT_BLOCK_SHIFT)
        return NO_UART_HERE;
    *offset = port & (UART_REGISTERS - 1);
    return port_uart_table[port >> PORT_BLOCK_SHIFT];
}

// Port I/O and the vector table take no break: a break comes at the
// program's next DOS or BIOS call, so a register sequence such as opening
// or closing the port is never cut in half.
uint8_t io_in(uint16_t port)
{
    machine_deliver(false);
    int offset;
    int u = uart_at_port(port, &offset);
    if (u >= 0) {
        // The status reads every send and every received byte make, when
        // nothing has moved since the last look: the registers as they are.
        const uart8250 *uart = &uart_table[u];
        if (offset == UART_LSR && (uart->LSR & (LSR_THRE | LSR_ERRORS)) == LSR_THRE &&
            !tx_moved_p[u]) {
            if ((uart->LSR & LSR_DATA_READY) || uart_rx_poll_skipped_p(u))
                return uart->LSR;
        }
        if (offset == UART_MSR && !(uart->MSR & MSR_DELTAS) && !lines_moved_p[u])
            return uart->MSR;
        if (offset == UART_RBR_THR_DLL && !(uart->LCR & LCR_DLAB_BIT))
            return uart_rbr_read(u);
        return uart_read(u, offset);
    }
    switch (port) {
    case PIC_MASTER_MASK:
        return pic_master.mask;
    case PIC_SLAVE_MASK:
        return pic_slave.mask;
    case PIC_MASTER_COMMAND:
        return pic_master.in_service;
    case PIC_SLAVE_COMMAND:
        return pic_slave.in_service;
    }
    return 0xFF;  // nothing on the bus
}

// Does this write (to UART u's register at offset, or u < 0) stop a UART's
// interrupts from being taken?
static bool io_write_may_stop_receiving_p(uint16_t port, int u, int offset)
{
    if (port == PIC_MASTER_MASK || port == PIC_SLAVE_MASK)
        return true;
    return u >= 0 && (offset == UART_IER_DLM || offset == UART_MCR);
}

// Every other write: masks, UART registers, nothing on the bus.
__attribute__((noinline)) static void io_out_general(uint16_t port, uint8_t value)
{
    machine_deliver(false);
    if (machine_io_log)
        machine_io_log(port, value);
    int offset = 0;
    int u = uart_at_port(port, &offset);
    // What has already arrived would have been taken on a PC the moment
    // it came, before this write could mask it.
    if (io_write_may_stop_receiving_p(port, u, offset))
        machine_deliver(true);
    if (u >= 0) {
        uart_write(u, offset, value);
    } else {
        switch (port) {
        case PIC_MASTER_MASK:
            pic_master.mask = value;
            open_lines_stale_p = true;
            machine_deliver_due_p = true;
            break;
        case PIC_SLAVE_MASK:
            pic_slave.mask = value;
            open_lines_stale_p = true;
            machine_deliver_due_p = true;
            break;
        }
    }
    machine_deliver(false);
}

// Apart from io_out, so the end of interrupt there needs no registers saved.
__attribute__((noinline)) static void io_out_thr(int u, uint16_t port, uint8_t value)
{
    machine_deliver(false);
    if (machine_io_log)
        machine_io_log(port, value);
    uart_table[u].THR = value;
    uart_thr_write(u, value);
    machine_deliver(false);
}

void io_out(uint16_t port, uint8_t value)
{
    // The end of interrupt every handler writes twice a byte: nothing to
    // decode, nothing that stops a UART's interrupts.
    if (port == PIC_MASTER_COMMAND || port == PIC_SLAVE_COMMAND) {
        machine_deliver(false);
        if (machine_io_log)
            machine_io_log(port, value);
        pic_end_of_interrupt(port == PIC_MASTER_COMMAND ? &pic_master : &pic_slave, value);
        machine_deliver(false);
        return;
    }
    // A byte to send, with the THR-empty interrupt neither enabled nor
    // pending: nothing but the transmitter to look at.
    int offset = 0;
    int u = uart_at_port(port, &offset);
    if (u >= 0 && offset == UART_RBR_THR_DLL) {
        const uart8250 *uart = &uart_table[u];
        if (!(uart->LCR & LCR_DLAB_BIT) && !(uart->IER & IER_ETBEI) && !uart->thre_pending_p) {
            io_out_thr(u, port, value);
            return;
        }
    }
    io_out_general(port, value);
}
