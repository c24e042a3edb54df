// The parts of the host backend, as they use one another.  Nothing outside
// platform/ includes this; the programs see only pc.h.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <time.h>

// --- The terminal (host_console.cpp) ---------------------------------------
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
// Wait until fd takes output or a signal comes; false when a signal came.
bool host_wait_for_output(int fd);

// --- The UARTs (host_uart.cpp; the links behind them in host_link.h) ------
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

// --- The clock (host_clock.cpp) ---------------------------------------------
// Milliseconds until the BIOS count moves on (the idle wait's timeout).
int host_ms_to_next_tick(void);
// Where the clocks are read: clock_gettime, or a test's stand-in.
extern int (*host_clock_read)(clockid_t clock, struct timespec *t);
// Take the start reading again at the next reading (for tests).
void host_clock_restart(void);
