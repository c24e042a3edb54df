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
// and its pid, and the port ("-" for what concerns the program as a whole);
// platform/trace_format.cpp makes the lines.
//
// The file holds whatever crosses the line, passwords included, and the
// programs often run as root: it is opened only when it is the caller's
// (a link to it too), no other user may write it, and it opens at once.
// Writing never blocks a break, and a full disk or a size limit never
// ends the program.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/machine.h"
#include "platform/script_trace.h"

enum {
    TRACE_BUFFER = 65536,
    TRACE_FILE_MODE = 0600,
    NS_PER_MS = 1000000,
    WALL_TEXT_MAX = 64,
    DECIMAL = 10,
    // Nothing traced yet since the claim: the next value is always new.
    LINES_UNKNOWN = 0xFF,
};

static const char TRACE_VARIABLE[] = "SERIAL_TRACE";
static const char WHOLE_PROGRAM[] = "-";
// Parity by LCR's enable, even and stick bits: none, odd, even, mark, space.
static const char parity_letters[] = "NONENMNS";
static const int PARITY_SHIFT = 3;
static const int FILE_FLAGS = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

bool host_trace_on_p;

static struct {
    bool started_p;  // SERIAL_TRACE looked at (once, before the first claim)
    int fd;
    // The same regular file opened read-only, to read its last byte: -1
    // for a FIFO or a device, or when it cannot be read.
    int check_fd;
    bool regular_p;
    // A write was cut: the next one starts a new line.
    bool cut_p;
    pid_t pid;
    size_t length;
    char buffer[TRACE_BUFFER];
} trace = {false, -1, -1, false, false, 0, 0, {}};

// What was last traced of each port, so only changes are traced.
struct trace_port {
    uint32_t program_bps;
    uint32_t device_bps;
    uint8_t format;
    uint8_t control;
    uint8_t lines;
};
static trace_port trace_port_table[UART_COUNT];

// Does the file end inside a line, cut by a full disk or a size limit,
// ours or another program's?  Another program of the suite may be writing
// it this moment, its file's size growing a page at a time: the lock it
// holds for its write says so, and then its write ends in a line end.
static bool line_open_p(void)
{
    if (trace.check_fd < 0)
        return trace.cut_p;
    struct stat status;
    char last;
    return flock(trace.check_fd, LOCK_EX | LOCK_NB) == 0 && fstat(trace.check_fd, &status) == 0 &&
           status.st_size > 0 && pread(trace.check_fd, &last, 1, status.st_size - 1) == 1 && last != '\n';
}

// Waits for a file that does not take more only while no break has come:
// the break path writes what fits and drops the rest.
static void trace_write(const char *bytes, size_t count)
{
    bool newline_p = line_open_p();
    bool some_p = false;
    while (count > 0) {
        struct iovec parts[] = {{(void *)"\n", 1}, {(void *)bytes, count}};
        ssize_t n = newline_p ? writev(trace.fd, parts, 2) : writev(trace.fd, parts + 1, 1);
        if (n > 0) {
            if (newline_p) {
                newline_p = false;
                trace.cut_p = false;
                n--;
            }
            bytes += n;
            count -= (size_t)n;
            some_p = some_p || n > 0;
            // A regular file's short write is a full disk or a size limit.
            if (count > 0 && trace.regular_p)
                break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && !host_break_due_p() && host_wait(trace.fd, POLLOUT, -1) > 0)
            continue;
        break;  // a full disk drops the trace, never the program
    }
    if (count > 0 && some_p)
        trace.cut_p = true;
    if (trace.check_fd >= 0)
        flock(trace.check_fd, LOCK_UN);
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

static size_t prefix_format(char *out, const char *port)
{
    struct timespec now;
    host_clock_read(CLOCK_MONOTONIC, &now);
    trace_stamp stamp = {(long long)now.tv_sec, (long)(now.tv_nsec / NS_PER_MS), program_invocation_short_name,
                         (long)trace.pid};
    return trace_prefix_format(out, &stamp, port);
}

static void trace_event(const char *port, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void trace_event(const char *port, const char *format, ...)
{
    if (!host_trace_on_p)
        return;
    char *line = trace_room(TRACE_EVENT_MAX);
    size_t prefix_length = prefix_format(line, port);
    va_list arguments;
    va_start(arguments, format);
    trace.length += trace_event_format(line, prefix_length, format, arguments);
    va_end(arguments);
}

static const char *port_label(int u) { return port_variable_table[u]; }

// The caller: the real and effective user, and under sudo the user who ran it.
static bool caller_p(uid_t owner)
{
    if (owner == getuid() || owner == geteuid())
        return true;
    const char *sudo_uid = getenv("SUDO_UID");
    if (geteuid() != 0 || !sudo_uid || !*sudo_uid || strspn(sudo_uid, "0123456789") != strlen(sudo_uid))
        return false;
    return strtoul(sudo_uid, nullptr, DECIMAL) == owner;
}

// nullptr when the open file may take the trace, or why not.  Another
// user's file, or one that others may write, could be a planted one that
// collects what this user types at a login.
static const char *file_refusal(const struct stat *file)
{
    if (S_ISCHR(file->st_mode) || S_ISFIFO(file->st_mode))
        return nullptr;
    if (!S_ISREG(file->st_mode))
        return "not a file, terminal or FIFO";
    if (!caller_p(file->st_uid))
        return "another user owns it";
    if (file->st_mode & (S_IWGRP | S_IWOTH))
        return "others may write it";
    return nullptr;
}

// The trace open for appending, without blocking: a FIFO without a reader
// fails at once (ENXIO).  -1 and *reason when it cannot or may not be used.
static int trace_open(const char *path, const char **reason)
{
    struct stat named;
    if (lstat(path, &named) != 0) {
        if (errno != ENOENT) {
            *reason = strerror(errno);
            return -1;
        }
        // A new file is the user's alone, and nothing can stand in its place.
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | FILE_FLAGS, TRACE_FILE_MODE);
        if (fd < 0)
            *reason = strerror(errno);
        return fd;
    }
    // A link is followed only when the caller or root made it: /dev/stderr is one.
    bool link_p = S_ISLNK(named.st_mode);
    if (link_p && named.st_uid != 0 && !caller_p(named.st_uid)) {
        *reason = "another user owns the link";
        return -1;
    }
    int fd = open(path, O_WRONLY | O_APPEND | FILE_FLAGS | (link_p ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        *reason = strerror(errno);
        return -1;
    }
    struct stat file;
    if (fstat(fd, &file) != 0)
        *reason = strerror(errno);
    else if (!link_p && (file.st_dev != named.st_dev || file.st_ino != named.st_ino))
        *reason = "the file was replaced as it was opened";
    else
        *reason = file_refusal(&file);
    if (*reason) {
        close(fd);
        return -1;
    }
    return fd;
}

// A second, read-only descriptor of the same regular file, or -1.
static int check_open(const char *path)
{
    struct stat file, checked;
    if (fstat(trace.fd, &file) != 0 || !S_ISREG(file.st_mode))
        return -1;
    int fd = open(path, O_RDONLY | FILE_FLAGS);
    if (fd >= 0 && (fstat(fd, &checked) != 0 || checked.st_dev != file.st_dev || checked.st_ino != file.st_ino)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Before the first port is claimed: a trace that cannot be opened at once
// never holds a program with the port locked.
void host_trace_start(void)
{
    if (trace.started_p)
        return;
    trace.started_p = true;
    const char *path = getenv(TRACE_VARIABLE);
    if (!path || !*path)
        return;
    const char *reason = nullptr;
    trace.fd = trace_open(path, &reason);
    if (trace.fd < 0) {
        fprintf(stderr, "Cannot open trace file %s: %s.\n", path, reason);
        return;
    }
    struct stat file;
    trace.regular_p = fstat(trace.fd, &file) == 0 && S_ISREG(file.st_mode);
    trace.check_fd = trace.regular_p ? check_open(path) : -1;
    trace.pid = getpid();
    host_trace_on_p = true;
}

// The wall time once per claim: the lines' clock is the steady one.
void host_trace_claim(int u, const char *name)
{
    host_trace_start();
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
    host_trace_start();
    trace_event(port_label(u), "cannot open %s: %s", name, reason);
}

void host_trace_release(int u, const char *name) { trace_event(port_label(u), "release %s", name); }

void host_trace_discarded(int u, size_t count, bool opening_p)
{
    trace_event(port_label(u), "discarded %zu bytes%s", count, opening_p ? "" : " at release");
}

void host_trace_offered(int u, uint8_t byte) { trace_event(port_label(u), "offered %02x %c", byte, trace_byte_text(byte)); }

void host_trace_offer_taken(int u, uint8_t byte)
{
    trace_event(port_label(u), "took offered %02x %c", byte, trace_byte_text(byte));
}

void host_trace_data(int u, trace_direction direction, const uint8_t *bytes, size_t count)
{
    char prefix[TRACE_PREFIX_MAX];
    size_t prefix_length = prefix_format(prefix, port_label(u));
    for (size_t at = 0; at < count; at += TRACE_BYTES_PER_LINE) {
        size_t n = count - at < (size_t)TRACE_BYTES_PER_LINE ? count - at : (size_t)TRACE_BYTES_PER_LINE;
        char *line = trace_room(TRACE_DATA_MAX);
        trace.length += trace_data_format(line, prefix, prefix_length, direction, bytes + at, n);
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
