// The simulated backend: the shared machine model with a line to a peer
// written in a test, scheduled keys and modem lines, and a virtual clock
// that moves only when the program idles.
//
// The line is attached to the UART claimed last; bytes scheduled for it
// while no UART is claimed wait, as they would in a host's kernel buffer.
#include "platform/sim.h"

#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/script_trace.h"

static const uint64_t US_PER_SECOND = 1000000;
static const uint64_t DEFAULT_TIME_LIMIT_US = 10ull * 3600 * US_PER_SECOND;
// Platform calls without an idle before the program is taken to spin: a
// wait that never idles would stop virtual time for ever.
static const uint64_t SPIN_LIMIT = 50000000;
static const int NO_SCAN_CODE = -1;
static const int NO_UART = -1;

template <typename T>
struct timed {
    uint64_t at;
    T value;
};

static struct {
    uint64_t now;
    uint32_t tick_base;
    uint64_t midnights_reported;
    uint32_t calendar_base;
    uint64_t time_limit;
    uint64_t calls_since_idle;

    int line_uart;
    sim_peer_fn peer;
    void *peer_context;
    std::deque<timed<uint8_t>> line_in;
    uint64_t last_taken_at;  // when the byte last handed to RBR arrived
    std::vector<uint8_t> line_out;
    std::vector<timed<uint8_t>> msr_changes;

    std::deque<timed<uint16_t>> keys;
    int pending_scan_code;
    std::string stdin_text;
    size_t stdin_pos;

    std::string console;
    std::vector<sim_io_write> io_log;
    sim_command_fn command;
    void *command_context;
    bool command_fails_p;
    bool command_failed_p;
    std::vector<uint64_t> cts_waits_explained;
    bool trace_p;
    std::string trace;

    std::vector<uint64_t> breaks;
    void (*break_handler)(void);
    bool in_break_handler_p;

    // Hand-overs: what the line said last, the offer a claim takes next,
    // what the last hand-over offered and what the claim took.
    line_last_byte last;
    int offer;
    int offered;
    int taken;

    bool running_p;
    bool network_p;  // the line stands for a port reached over the network
    int exit_code;
    jmp_buf exit_jump;
} sim;

static void io_written(uint16_t port, uint8_t value);

// Insert keeping the queue in time order, after anything due at the same time.
template <typename Q, typename E>
static void schedule(Q &queue, const E &event)
{
    auto at = std::upper_bound(queue.begin(), queue.end(), event.at,
                               [](uint64_t t, const E &e) { return t < e.at; });
    queue.insert(at, event);
}

void sim_reset(void)
{
    machine_reset();
    // Arrivals and line changes happen only as virtual time moves or a test
    // schedules them, and each of those reports it, as the host's reads do.
    machine_io_log = io_written;
    sim.now = 0;
    sim.tick_base = 0;
    sim.midnights_reported = 0;
    sim.calendar_base = 0;
    sim.time_limit = DEFAULT_TIME_LIMIT_US;
    sim.calls_since_idle = 0;
    sim.line_uart = NO_UART;
    sim.peer = nullptr;
    sim.peer_context = nullptr;
    sim.line_in.clear();
    sim.last_taken_at = 0;
    sim.line_out.clear();
    sim.msr_changes.clear();
    sim.msr_changes.push_back({0, MSR_CTS | MSR_DSR | MSR_DCD});
    sim.keys.clear();
    sim.pending_scan_code = NO_SCAN_CODE;
    sim.stdin_text.clear();
    sim.stdin_pos = 0;
    sim.console.clear();
    sim.io_log.clear();
    sim.command = nullptr;
    sim.command_context = nullptr;
    sim.command_fails_p = false;
    sim.command_failed_p = false;
    sim.cts_waits_explained.clear();
    sim.trace_p = false;
    sim.trace.clear();
    script_trace_reset();
    sim.breaks.clear();
    sim.break_handler = nullptr;
    sim.in_break_handler_p = false;
    sim.network_p = false;
    sim.last.byte = -1;
    sim.offer = -1;
    sim.offered = -1;
    sim.taken = -1;
}

int sim_handed_over(void) { return sim.offered; }
void sim_offer(int byte) { sim.offer = byte; }

void sim_set_network(bool network_p) { sim.network_p = network_p; }

uint64_t sim_now_us(void) { return sim.now; }

void sim_set_tick_base(uint32_t ticks)
{
    sim.tick_base = ticks;
    sim.midnights_reported = ticks / TICKS_PER_DAY;
}

void sim_set_calendar_base(uint32_t seconds) { sim.calendar_base = seconds; }
void sim_set_time_limit(uint64_t us) { sim.time_limit = us; }

void sim_set_peer(sim_peer_fn peer, void *context)
{
    sim.peer = peer;
    sim.peer_context = context;
}

void sim_line_at(uint64_t at_us, const void *bytes, size_t count, uint64_t gap_us)
{
    const uint8_t *p = (const uint8_t *)bytes;
    for (size_t i = 0; i < count; i++)
        schedule(sim.line_in, timed<uint8_t>{at_us + i * gap_us, p[i]});
    machine_input_changed();
}

const uint8_t *sim_line_sent(size_t *count)
{
    *count = sim.line_out.size();
    return sim.line_out.data();
}

void sim_msr_at(uint64_t at_us, uint8_t msr_bits)
{
    schedule(sim.msr_changes, timed<uint8_t>{at_us, (uint8_t)(msr_bits & MSR_LINES)});
    machine_input_changed();
}

void sim_key_at(uint64_t at_us, uint16_t key_word) { schedule(sim.keys, timed<uint16_t>{at_us, key_word}); }

void sim_set_stdin(const char *text)
{
    sim.stdin_text = text;
    sim.stdin_pos = 0;
}

const char *sim_console(size_t *length)
{
    if (length)
        *length = sim.console.size();
    return sim.console.c_str();
}

void sim_console_clear(void) { sim.console.clear(); }

const sim_io_write *sim_io_log(size_t *count)
{
    *count = sim.io_log.size();
    return sim.io_log.data();
}

void sim_io_log_clear(void) { sim.io_log.clear(); }

void sim_set_command(sim_command_fn command, void *context)
{
    sim.command = command;
    sim.command_context = context;
}

void sim_set_command_fails(bool fails_p) { sim.command_fails_p = fails_p; }

const uint64_t *sim_cts_waits_explained(size_t *count)
{
    *count = sim.cts_waits_explained.size();
    return sim.cts_waits_explained.data();
}

void sim_set_trace(bool on_p) { sim.trace_p = on_p; }

const char *sim_trace(size_t *length)
{
    if (length)
        *length = sim.trace.size();
    return sim.trace.c_str();
}

void sim_break_at(uint64_t at_us)
{
    sim.breaks.insert(std::upper_bound(sim.breaks.begin(), sim.breaks.end(), at_us), at_us);
}

int sim_run(int (*program_main)(int argc, char **argv), int argc, char **argv)
{
    sim.running_p = true;
    int code;
    if (setjmp(sim.exit_jump) == 0)
        code = program_main(argc, argv);
    else
        code = sim.exit_code;
    sim.running_p = false;
    cpu_interrupts_on_p = true;
    sim.in_break_handler_p = false;
    return code;
}

// --- The machine's backend ----------------------------------------------

void backend_break_check(void)
{
    if (++sim.calls_since_idle > SPIN_LIMIT) {
        fprintf(stderr, "simulated PC: the program waits without idling\n");
        program_exit(SIM_TIME_UP);
    }
    if (sim.in_break_handler_p || sim.breaks.empty() || sim.breaks.front() > sim.now)
        return;
    sim.breaks.erase(sim.breaks.begin());
    if (!sim.break_handler)
        program_exit(EXIT_BREAK);
    sim.in_break_handler_p = true;
    sim.break_handler();
    sim.in_break_handler_p = false;
}

bool backend_rx_next(int u, bool fetch_p, uint8_t *byte)
{
    (void)fetch_p;
    if (u != sim.line_uart || sim.line_in.empty() || sim.line_in.front().at > sim.now)
        return false;
    *byte = sim.line_in.front().value;
    sim.last_taken_at = sim.line_in.front().at;
    line_last_note(&sim.last, byte, 1, sim.last_taken_at);
    sim.line_in.pop_front();
    return true;
}

bool backend_tx_room_p(int u)
{
    (void)u;
    return true;
}

bool backend_tx_empty_p(int u)
{
    (void)u;
    return true;
}

uint8_t backend_tx(int u, uint8_t byte)
{
    (void)u;
    sim.line_out.push_back(byte);
    if (sim.peer)
        sim.peer(byte, sim.peer_context);
    return LSR_THRE | LSR_TEMT;  // the line takes each byte at once
}

// The simulation's files are the test's own, which never wait; a wait here
// is a wait like any other, in virtual time.
void backend_file_wait(int handle, bool write_p)
{
    (void)handle;
    (void)write_p;
    cpu_idle();
}

void backend_line_settings(int u) { (void)u; }
void backend_modem_control(int u) { (void)u; }

uint8_t backend_modem_lines(int u)
{
    (void)u;
    uint8_t lines = 0;
    for (const auto &change : sim.msr_changes) {
        if (change.at > sim.now)
            break;
        lines = change.value;
    }
    return lines;
}

static void io_written(uint16_t port, uint8_t value) { sim.io_log.push_back({port, value}); }

// --- pc.h ----------------------------------------------------------------

bool uart_claim(uint16_t base)
{
    platform_enter();
    int u = uart_index(base);
    if (u < 0)
        return false;
    uart_table[u].claimed_p = true;
    sim.line_uart = u;
    sim.last.byte = -1;
    sim.taken = sim.offer;
    sim.offer = -1;
    machine_input_changed();
    machine_tx_moved(u);
    return true;
}

int uart_offered_byte(uint16_t base)
{
    (void)base;
    platform_enter();
    int byte = sim.taken;
    sim.taken = -1;
    return byte;
}

// What has arrived before `until` and is not in RBR yet.
static void line_drop(int u, uint64_t until)
{
    if (u != sim.line_uart)
        return;
    while (!sim.line_in.empty() && sim.line_in.front().at < until) {
        line_last_note(&sim.last, &sim.line_in.front().value, 1, sim.line_in.front().at);
        sim.line_in.pop_front();
    }
    if (sim.last_taken_at < until)
        uart_rx_drop(u);
}

// A byte due at this very moment counts as arriving just after the
// opening, as every event due now follows what the program does now.
void uart_discard(uint16_t base)
{
    platform_enter();
    int u = uart_index(base);
    if (u >= 0) {
        line_drop(u, sim.now);
        sim.last.byte = -1;
    }
}

bool uart_network_p(uint16_t base)
{
    (void)base;
    return sim.network_p;
}

void uart_explain_cts_wait(uint16_t base)
{
    platform_enter();
    if (uart_index(base) >= 0)
        sim.cts_waits_explained.push_back(sim.now);
}

static void port_release(uint16_t base, bool hand_over_p)
{
    platform_enter();
    int u = uart_index(base);
    if (u < 0)
        return;
    machine_deliver(true);
    line_drop(u, sim.now + 1);
    if (hand_over_p)
        sim.offer = sim.offered = line_last_offer(&sim.last, sim.now);
    uart_table[u].claimed_p = false;
    if (sim.line_uart == u)
        sim.line_uart = NO_UART;
    machine_input_changed();
}

void uart_release(uint16_t base) { port_release(base, false); }
void uart_hand_over(uint16_t base) { port_release(base, true); }

uint32_t bios_ticks(bool *midnight_p)
{
    platform_enter();
    uint64_t count = sim.tick_base + sim.now / SIM_TICK_US;
    uint64_t days = count / TICKS_PER_DAY;
    bool passed_p = days > sim.midnights_reported;
    sim.midnights_reported = days;
    if (midnight_p)
        *midnight_p = passed_p;
    return (uint32_t)(count % TICKS_PER_DAY);
}

uint32_t calendar_seconds(void)
{
    platform_enter();
    return (uint32_t)(sim.calendar_base + sim.now / US_PER_SECOND);
}

// The earliest of a time-ordered queue's events that is still to come.
template <typename Q>
static void next_event(const Q &queue, uint64_t *next)
{
    for (const auto &event : queue) {
        if (event.at > sim.now) {
            *next = std::min(*next, event.at);
            return;
        }
    }
}

void cpu_idle(void)
{
    platform_enter();
    uint64_t next = (sim.now / SIM_TICK_US + 1) * SIM_TICK_US;
    // A byte due but not taken holds the later ones behind it.
    if (sim.line_uart != NO_UART && !sim.line_in.empty() && sim.line_in.front().at > sim.now)
        next = std::min(next, sim.line_in.front().at);
    next_event(sim.keys, &next);
    next_event(sim.msr_changes, &next);
    for (uint64_t at : sim.breaks) {
        if (at > sim.now) {
            next = std::min(next, at);
            break;
        }
    }
    if (next > sim.time_limit) {
        sim.now = std::max(sim.now, sim.time_limit);
        program_exit(SIM_TIME_UP);
    }
    sim.now = next;
    sim.calls_since_idle = 0;
    machine_input_changed();
    platform_enter();
}

static bool key_due_p(void)
{
    return sim.pending_scan_code != NO_SCAN_CODE || (!sim.keys.empty() && sim.keys.front().at <= sim.now);
}

void keyboard_open(void) { platform_enter(); }

bool key_waiting(void)
{
    platform_enter();
    return key_due_p();
}

int key_read(void)
{
    platform_enter();
    while (!key_due_p())
        cpu_idle();
    if (sim.pending_scan_code != NO_SCAN_CODE) {
        int scan = sim.pending_scan_code;
        sim.pending_scan_code = NO_SCAN_CODE;
        return scan;
    }
    uint16_t word = sim.keys.front().value;
    sim.keys.pop_front();
    int code = word & 0xFF;
    if (code == 0)
        sim.pending_scan_code = word >> 8;
    return code;
}

uint16_t bios_key_read(void)
{
    platform_enter();
    if (sim.pending_scan_code != NO_SCAN_CODE) {
        // The second half of a key that key_read began.
        uint16_t word = (uint16_t)(sim.pending_scan_code << 8);
        sim.pending_scan_code = NO_SCAN_CODE;
        return word;
    }
    while (sim.keys.empty() || sim.keys.front().at > sim.now)
        cpu_idle();
    uint16_t word = sim.keys.front().value;
    sim.keys.pop_front();
    return word;
}

int line_getc(void)
{
    platform_enter();
    if (sim.stdin_pos >= sim.stdin_text.size())
        return -1;
    return (uint8_t)sim.stdin_text[sim.stdin_pos++];
}

void console_byte(uint8_t byte) { sim.console.push_back((char)byte); }
void console_text(const char *text) { sim.console.append(text); }
void console_write(const void *bytes, size_t count) { sim.console.append((const char *)bytes, count); }

void console_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        size_t start = sim.console.size();
        sim.console.resize(start + (size_t)length + 1);
        vsnprintf(&sim.console[start], (size_t)length + 1, format, again);
        sim.console.resize(start + (size_t)length);
    }
    va_end(again);
}

void console_flush(void) {}

void cursor_to(int row, int col) { console_printf("\033[%d;%dH", row, col); }

// An offer lives while the command runs: the program's own next claim
// never takes it.
bool run_command(const char *text)
{
    platform_enter();
    bool started_p = sim.command && sim.command(text, sim.command_context);
    sim.command_failed_p = !started_p || sim.command_fails_p;
    sim.offer = -1;
    return started_p;
}

bool command_failed_p(void) { return sim.command_failed_p; }

bool trace_script_on_p(void) { return sim.trace_p; }

void backend_trace_record(const char *text, size_t length)
{
    sim.trace.append(text, length);
    sim.trace.push_back('\n');
}

void on_break(void (*handler)(void))
{
    platform_enter();
    sim.break_handler = handler;
}

void program_exit(int code)
{
    if (!sim.running_p) {
        fprintf(stderr, "simulated PC: program_exit(%d) outside sim_run\n", code);
        exit(code);
    }
    // As the host's exit record does, the end writes a count held back.
    script_trace_settle();
    sim.exit_code = code;
    longjmp(sim.exit_jump, 1);
}
