// The parts of the host backend, as they use one another.  Nothing outside
// platform/ includes this; the programs see only pc.h.
#pragma once

#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "platform/trace_format.h"

// --- The terminal (console.cpp) ---------------------------------------
// Save the user's terminal settings (once) and set up the console.
void host_console_init(void);
// Put the user's terminal settings back (at exit, before running a command).
void host_console_restore(void);
// Take the program's settings again after a command has run.
void host_console_resume(void);
// The descriptor cpu_idle() watches for keys, or -1 when there is none to
// watch (no keyboard taken, or standard input at its end).
int host_console_poll_fd(void);

// --- Signals, ending and idle (host.cpp) ------------------------------------
// Run the break handler now if a signal (SIGINT, SIGTERM, SIGHUP) has come,
// or a port has gone away.  Blocking console reads call it when a read is
// interrupted.
void host_break_check(void);
// True while the break handler runs: nothing waits for a peer then.
extern bool host_in_break_handler_p;
// For a wait that passes break signals on to a child: while watch is on,
// SIGCHLD wakes host_signal_wait as a break signal does; the break signal
// come since the last call (0: none), which host_break_check still acts on
// later; sleep until a signal comes.
void host_child_watch(bool watch_p);
int host_break_signal_new(void);
void host_signal_wait(void);
// A break signal has come, acted on or not: a wait for a file gives up.
bool host_break_due_p(void);
// Wait until fd is ready for events (1), limit_ms has passed (0) or a
// signal has come (-1): every wait of a link yields to the break.
int host_wait(int fd, short events, int limit_ms);

// --- The UARTs (uart.cpp; the links behind them in link.h) ------
// Deliver anything the UARTs have received.  Blocking console waits call it
// on every wake-up.
void host_deliver(void);
// A claimed port's link went away: the next platform call ends the program.
extern bool host_port_gone_p;
// "Serial port %s went away: %s.\n" for each port that went.
void host_uart_gone_report(void);
// The idle wait: send what is queued; add the claimed ports' descriptors
// to a poll (slots[i] is the UART of fds[i]); act on what the poll saw;
// read the modem lines after it.
void host_uart_flush_all(void);
nfds_t host_uart_poll_add(struct pollfd *fds, int *slots);
void host_uart_polled(int u, short revents);
void host_uart_lines_read(void);

// --- The clock (clock.cpp) ---------------------------------------------
// Milliseconds until the BIOS count moves on (the idle wait's timeout).
int host_ms_to_next_tick(void);
// Where the clocks are read: clock_gettime, or a test's stand-in.
extern int (*host_clock_read)(clockid_t clock, struct timespec *t);
// Take the start reading again at the next reading (for tests).
void host_clock_restart(void);
// Microseconds of the steady clock since the start.
uint64_t host_steady_us(void);

// --- Handing a byte to a command (offer.cpp) ---------------------------
// A device as a hand-over names it (uart.cpp makes the name), with its zero.
enum { HOST_IDENTITY_MAX = 300 };
// A hand-over's byte for the next command, on the device that identity
// names (what the claim of another program finds the same).
void host_offer_make(int byte, const char *identity);
// run_command, before it starts the command: the descriptor the command
// inherits (its number in the environment), or -1 with nothing offered.
int host_offer_start(void);
// In the command's child, before the exec: the descriptor stays open.
void host_offer_child(int fd);
// In the program, once the command has started: its copy goes.
void host_offer_end(int fd);
// At a claim: the byte offered for this device, taken, or -1.  Whatever
// was offered is never passed on to this program's own commands, and an
// offer of its own that no command took is forgotten.
int host_offer_claim(const char *identity);

// --- The line trace (trace.cpp) ----------------------------------------
// With SERIAL_TRACE=FILE, each claimed port's traffic and events go to FILE.
// The calls where bytes move test host_trace_on_p first; the others look
// at it themselves.
extern bool host_trace_on_p;
// COM1..COM4: the variables that name the ports, and the trace's port names.
extern const char *const port_variable_table[];
// The first claim opens the file before it opens the port (or says why it
// cannot and runs untraced).
void host_trace_start(void);
void host_trace_claim(int u, const char *name);
void host_trace_claim_failed(int u, const char *name, const char *reason);
void host_trace_release(int u, const char *name);
void host_trace_discarded(int u, size_t count, bool opening_p);
// A hand-over's byte offered to the command; the byte a claim took.
void host_trace_offered(int u, uint8_t byte);
void host_trace_offer_taken(int u, uint8_t byte);
void host_trace_data(int u, trace_direction direction, const uint8_t *bytes, size_t count);
// The speed the program set, the speed the device runs at, LCR's format bits.
void host_trace_settings(int u, uint32_t program_bps, uint32_t device_bps, uint8_t format);
void host_trace_control(int u, uint8_t mcr);
void host_trace_lines(int u, uint8_t msr);
void host_trace_gone(int u, const char *reason);
void host_trace_signal(int signal_number);
// A System statement's command line (written out at once), and how it ended.
void host_trace_command(const char *text);
void host_trace_command_status(bool started_p, int status);
// The program's end; everything buffered is written.
void host_trace_exit(int code);
void host_trace_flush(void);
