// The host backend's signals, ending and idle wait.  The UARTs are
// uart.cpp over the links of link.h, the clock clock.cpp,
// the terminal console.cpp, the command interpreter command.cpp.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/machine.h"

static volatile sig_atomic_t break_signal;
// Break signals so far, so a wait that passes them on sees each one.
static volatile sig_atomic_t break_signal_count;
// A break has been taken: its path runs and waits for nothing.
static bool break_taken_p;
static int signal_pipe[2] = {-1, -1};
static void (*break_handler)(void);
bool host_in_break_handler_p;
// A port went away: the program ends with EXIT_PORT_GONE whatever its
// break handler passes on.
static bool port_gone_exit_p;

// Wakes whatever waits on the signal pipe; safe in a signal handler.
static void signal_pipe_wake(void)
{
    int saved_errno = errno;
    char byte = 0;
    if (write(signal_pipe[1], &byte, 1) < 0) {
        // The pipe is full: a wake-up is already pending.
    }
    errno = saved_errno;
}

static void on_signal(int signal_number)
{
    break_signal = signal_number;
    break_signal_count = break_signal_count + 1;
    signal_pipe_wake();
}

// Signal handlers go in before main, so a signal never kills a program
// with its terminal or port left changed.  No SA_RESTART: a blocking read must
// return to act on the signal.
__attribute__((constructor)) static void host_start(void)
{
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        signal_pipe[0] = signal_pipe[1] = -1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit cuts the trace short; it must not end a transfer.
    signal(SIGXFSZ, SIG_IGN);
}

// SIGCHLD only wakes a wait that watches a child.
static void on_child(int signal_number)
{
    (void)signal_number;
    signal_pipe_wake();
}

static void signal_pipe_drain(void)
{
    char bytes[64];
    while (signal_pipe[0] >= 0 && read(signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

static void run_break_handler(int code)
{
    if (!break_handler)
        program_exit(code);
    host_in_break_handler_p = true;
    break_handler();
    host_in_break_handler_p = false;
}

// A port that went away ends the program as a break does, through the
// handler that closes the port, and then with its own exit code.
void host_break_check(void)
{
    // The handler's own platform calls must not start it again.
    if (host_in_break_handler_p)
        return;
    if (host_port_gone_p) {
        host_port_gone_p = false;
        host_uart_gone_report();
        port_gone_exit_p = true;
        run_break_handler(EXIT_PORT_GONE);
        program_exit(EXIT_PORT_GONE);
    }
    if (!break_signal)
        return;
    break_taken_p = true;
    host_trace_signal(break_signal);
    break_signal = 0;
    signal_pipe_drain();
    run_break_handler(EXIT_BREAK);
}

void backend_break_check(void) { host_break_check(); }

bool host_break_due_p(void) { return break_signal || break_taken_p; }

void host_child_watch(bool watch_p)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = watch_p ? on_child : SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
}

int host_break_signal_new(void)
{
    static sig_atomic_t seen;
    if (break_signal_count == seen)
        return 0;
    seen = break_signal_count;
    return break_signal;
}

void host_signal_wait(void)
{
    struct pollfd fds[] = {{signal_pipe[0], POLLIN, 0}};
    poll(fds, 1, -1);
    // The break itself stays due: the flag, not the pipe, says so.
    signal_pipe_drain();
}

void on_break(void (*handler)(void))
{
    platform_enter();
    break_handler = handler;
}

void program_exit(int code)
{
    console_flush();
    host_console_restore();
    int status = port_gone_exit_p ? EXIT_PORT_GONE : code;
    host_trace_exit(status);
    exit(status);
}

int host_wait(int fd, short events, int limit_ms)
{
    if (break_signal)
        return -1;
    struct pollfd fds[2] = {{fd, events, 0}, {signal_pipe[0], POLLIN, 0}};
    int ready = poll(fds, 2, limit_ms);
    if (break_signal)
        return -1;
    return ready > 0 && fds[0].revents ? 1 : 0;
}

// The idle wait, and with a file the wait for that file: whichever comes
// first, the file, a key, a byte, a signal or the next tick.
static void idle(int file_fd, short file_events)
{
    platform_enter();
    host_uart_flush_all();
    if (host_trace_on_p)
        host_trace_flush();
    console_flush();
    enum { OTHER_FDS = 3 };
    struct pollfd fds[OTHER_FDS + UART_COUNT];
    int uart_slot[UART_COUNT];
    nfds_t count = 0;
    fds[count++] = {signal_pipe[0], POLLIN, 0};
    // poll() passes over a descriptor of -1.
    fds[count++] = {file_fd, file_events, 0};
    fds[count++] = {host_console_poll_fd(), POLLIN, 0};
    nfds_t first_uart = count;
    count += host_uart_poll_add(fds + first_uart, uart_slot);
    int ready = poll(fds, count, host_ms_to_next_tick());
    for (nfds_t i = first_uart; ready > 0 && i < count; i++)
        if (fds[i].revents)
            host_uart_polled(uart_slot[i - first_uart], fds[i].revents);
    host_uart_lines_read();
    platform_enter();
}

void cpu_idle(void) { idle(-1, 0); }

void backend_file_wait(int handle, bool write_p) { idle(handle, write_p ? POLLOUT : POLLIN); }
