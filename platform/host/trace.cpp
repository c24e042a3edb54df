// The line trace: with SERIAL_TRACE=FILE, a program that claims a port
// appends to FILE a line for each thing that happens on it (bytes sent and
// received, settings, modem lines, openings and releases) and for its
// commands, signals and end.
//
// Lines are gathered in a buffer and written whole, one write() per flush,
// to a file opened with O_APPEND: plover and the transfer program its
// System statement runs can share one file without tearing a line.  The
// buffer is written when the program waits, before a command runs, and at
// the exit.  Each line starts with the steady clock's seconds, the program
// and its pid, and the port ("-" for what concerns the program as a whole).
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/machine.h"
#include "platform/script_trace.h"

enum {
    TRACE_BUFFER = 65536,
    // An event's line; a longer text (a command, a port's name) is cut.
    TRACE_EVENT_MAX = 1024,
    TRACE_PREFIX_MAX = 128,
    TRACE_FILE_MODE = 0600,
    NS_PER_MS = 1000000,
    WALL_TEXT_MAX = 64,
    FIRST_PRINTABLE = 0x20,
    LAST_PRINTABLE = 0x7E,
    // Nothing traced yet since the claim: the next value is always new.
    LINES_UNKNOWN = 0xFF,
};

static const size_t TRACE_BYTES_PER_LINE = 16;
// "xx " for each byte, the space before the text, the text, the newline.
static const size_t TRACE_DATA_MAX = TRACE_PREFIX_MAX + 4 * TRACE_BYTES_PER_LINE + 2;
static const char TRACE_VARIABLE[] = "SERIAL_TRACE";
static const char WHOLE_PROGRAM[] = "-";
static const char hex_digits[] = "0123456789abcdef";
static const char *const direction_table[] = {"sent    ", "received"};
// Parity by LCR's enable, even and stick bits: none, odd, even, mark, space.
static const char parity_letters[] = "NONENMNS";
static const int PARITY_SHIFT = 3;

bool host_trace_on_p;

static struct {
    bool started_p;  // SERIAL_TRACE looked at (once, at the first claim)
    int fd;
    pid_t pid;
    size_t length;
    char buffer[TRACE_BUFFER];
} trace;

// What was last traced of each port, so only changes are traced.
struct trace_port {
    uint32_t program_bps;
    uint32_t device_bps;
    uint8_t format;
    uint8_t control;
    uint8_t lines;
};
static trace_port trace_port_table[UART_COUNT];

static void trace_write(const char *bytes, size_t count)
{
    while (count > 0) {
        ssize_t n = write(trace.fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a full disk drops the trace, never the program
        bytes += n;
        count -= (size_t)n;
    }
}

void host_trace_flush(void)
{
    if (trace.length == 0)
        return;
    trace_write(trace.buffer, trace.length);
    trace.length = 0;
}

// Room for a line of up to size bytes at the end of the buffer.
static char *trace_room(size_t size)
{
    script_trace_settle();
    if (trace.length + size > sizeof trace.buffer)
        host_trace_flush();
    return trace.buffer + trace.length;
}

// "SECONDS.MS NAME[PID] PORT ", its length.
static size_t prefix_format(char *out, const char *port)
{
    struct timespec now;
    host_clock_read(CLOCK_MONOTONIC, &now);
    int n = snprintf(out, TRACE_PREFIX_MAX, "%lld.%03ld %s[%ld] %s ", (long long)now.tv_sec,
                     (long)(now.tv_nsec / NS_PER_MS), program_invocation_short_name, (long)trace.pid, port);
    return n < 0 ? 0 : (size_t)n < TRACE_PREFIX_MAX ? (size_t)n : TRACE_PREFIX_MAX - 1;
}

static void trace_event(const char *port, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void trace_event(const char *port, const char *format, ...)
{
    if (!host_trace_on_p)
        return;
    char *line = trace_room(TRACE_EVENT_MAX);
    size_t length = prefix_format(line, port);
    va_list arguments;
    va_start(arguments, format);
    int n = vsnprintf(line + length, TRACE_EVENT_MAX - length - 1, format, arguments);
    va_end(arguments);
    if (n > 0)
        length += (size_t)n < TRACE_EVENT_MAX - length - 1 ? (size_t)n : TRACE_EVENT_MAX - length - 2;
    line[length++] = '\n';
    trace.length += length;
}

static const char *port_label(int u) { return port_variable_table[u]; }

static void trace_start(void)
{
    if (trace.started_p)
        return;
    trace.started_p = true;
    const char *path = getenv(TRACE_VARIABLE);
    if (!path || !*path)
        return;
    trace.fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, TRACE_FILE_MODE);
    if (trace.fd < 0) {
        fprintf(stderr, "Cannot open trace file %s: %s.\n", path, strerror(errno));
        return;
    }
    trace.pid = getpid();
    host_trace_on_p = true;
}

// The wall time once per claim: the lines' clock is the steady one.
void host_trace_claim(int u, const char *name)
{
    trace_start();
    if (!host_trace_on_p)
        return;
    trace_port_table[u] = {0, 0, LINES_UNKNOWN, LINES_UNKNOWN, LINES_UNKNOWN};
    struct timespec wall;
    host_clock_read(CLOCK_REALTIME, &wall);
    struct tm local;
    char text[WALL_TEXT_MAX] = "";
    if (localtime_r(&wall.tv_sec, &local))
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    trace_event(port_label(u), "claim %s at %s", name, text);
}

void host_trace_claim_failed(int u, const char *name, const char *reason)
{
    trace_start();
    trace_event(port_label(u), "cannot open %s: %s", name, reason);
}

void host_trace_release(int u, const char *name) { trace_event(port_label(u), "release %s", name); }

void host_trace_discarded(int u, size_t count, bool opening_p)
{
    trace_event(port_label(u), "discarded %zu bytes%s", count, opening_p ? "" : " at release");
}

void host_trace_data(int u, trace_direction direction, const uint8_t *bytes, size_t count)
{
    char prefix[TRACE_PREFIX_MAX + TRACE_BYTES_PER_LINE];
    size_t prefix_length = prefix_format(prefix, port_label(u));
    memcpy(prefix + prefix_length, direction_table[direction], strlen(direction_table[direction]));
    prefix_length += strlen(direction_table[direction]);
    prefix[prefix_length++] = ' ';
    for (size_t at = 0; at < count; at += TRACE_BYTES_PER_LINE) {
        size_t n = count - at < TRACE_BYTES_PER_LINE ? count - at : TRACE_BYTES_PER_LINE;
        char *line = trace_room(TRACE_DATA_MAX);
        memcpy(line, prefix, prefix_length);
        char *out = line + prefix_length;
        for (size_t i = 0; i < n; i++) {
            uint8_t byte = bytes[at + i];
            out[0] = hex_digits[byte >> 4];
            out[1] = hex_digits[byte & 0xF];
            out[2] = ' ';
            out += 3;
        }
        // The hex column has the same width on every line, so the text lines up.
        size_t padding = 3 * (TRACE_BYTES_PER_LINE - n) + 1;
        memset(out, ' ', padding);
        out += padding;
        for (size_t i = 0; i < n; i++) {
            uint8_t byte = bytes[at + i];
            out[i] = (uint8_t)(byte - FIRST_PRINTABLE) <= LAST_PRINTABLE - FIRST_PRINTABLE ? (char)byte : '.';
        }
        out += n;
        *out++ = '\n';
        trace.length += (size_t)(out - line);
    }
}

// "57600 8N1", and the device's speed when ,SPEED forces another.
void host_trace_settings(int u, uint32_t program_bps, uint32_t device_bps, uint8_t format)
{
    trace_port *t = &trace_port_table[u];
    if (!host_trace_on_p || (program_bps == t->program_bps && device_bps == t->device_bps && format == t->format))
        return;
    t->program_bps = program_bps;
    t->device_bps = device_bps;
    t->format = format;
    int data_bits = 5 + (format & LCR_WORD_LENGTH);
    const char *stop_bits = !(format & LCR_STOP_BITS) ? "1" : data_bits == 5 ? "1.5" : "2";
    char parity = parity_letters[(format >> PARITY_SHIFT) & 7];
    if (program_bps == device_bps)
        trace_event(port_label(u), "settings %lu %d%c%s", (unsigned long)program_bps, data_bits, parity, stop_bits);
    else
        trace_event(port_label(u), "settings %lu %d%c%s, device at %lu", (unsigned long)program_bps, data_bits,
                    parity, stop_bits, (unsigned long)device_bps);
}

static const char *up_down(uint8_t bits, uint8_t bit) { return (bits & bit) ? "up" : "down"; }

void host_trace_control(int u, uint8_t mcr)
{
    uint8_t control = mcr & (MCR_DTR | MCR_RTS);
    trace_port *t = &trace_port_table[u];
    if (!host_trace_on_p || control == t->control)
        return;
    t->control = control;
    trace_event(port_label(u), "DTR %s, RTS %s", up_down(control, MCR_DTR), up_down(control, MCR_RTS));
}

void host_trace_lines(int u, uint8_t msr)
{
    uint8_t lines = msr & MSR_LINES;
    trace_port *t = &trace_port_table[u];
    if (!host_trace_on_p || lines == t->lines)
        return;
    t->lines = lines;
    trace_event(port_label(u), "CTS %s, DSR %s, DCD %s, RI %s", up_down(lines, MSR_CTS), up_down(lines, MSR_DSR),
                up_down(lines, MSR_DCD), up_down(lines, MSR_RI));
}

void host_trace_gone(int u, const char *reason) { trace_event(port_label(u), "went away: %s", reason); }

static const char *signal_name(int signal_number)
{
    const char *name = sigabbrev_np(signal_number);
    return name ? name : "unknown";
}

void host_trace_signal(int signal_number) { trace_event(WHOLE_PROGRAM, "signal SIG%s", signal_name(signal_number)); }

// The command is in the file before anything it writes there.
void host_trace_command(const char *text)
{
    trace_event(WHOLE_PROGRAM, "command %s", text);
    host_trace_flush();
}

void host_trace_command_status(bool started_p, int status)
{
    if (!started_p)
        trace_event(WHOLE_PROGRAM, "command did not start");
    else if (WIFSIGNALED(status))
        trace_event(WHOLE_PROGRAM, "command ended by signal SIG%s", signal_name(WTERMSIG(status)));
    else
        trace_event(WHOLE_PROGRAM, "command returned exit status %d", WEXITSTATUS(status));
}

void host_trace_exit(int code)
{
    trace_event(WHOLE_PROGRAM, "exit code %d", code);
    host_trace_flush();
}

// --- The script's records, as platform/script_trace.cpp words them ----------

bool trace_script_on_p(void) { return host_trace_on_p; }

void backend_trace_record(const char *text, size_t length)
{
    char *line = trace_room(TRACE_PREFIX_MAX + length + 1);
    size_t n = prefix_format(line, WHOLE_PROGRAM);
    memcpy(line + n, text, length);
    n += length;
    line[n++] = '\n';
    trace.length += n;
}
