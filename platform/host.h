// The parts of the host backend, as they use one another.  Nothing outside
// platform/ includes this; the programs see only pc.h.
#pragma once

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

// --- Signals and the UARTs (host.cpp) --------------------------------------
// Run the break handler now if a signal (SIGINT, SIGTERM, SIGHUP) has come.
// Blocking console reads call it when a read is interrupted.
void host_break_check(void);
// Deliver anything the UARTs have received.  Blocking console waits call it
// on every wake-up.
void host_deliver(void);

// --- The clock (host_clock.cpp) ---------------------------------------------
// Milliseconds until the BIOS count moves on (the idle wait's timeout).
int host_ms_to_next_tick(void);
// Where the clocks are read: clock_gettime, or a test's stand-in.
extern int (*host_clock_read)(clockid_t clock, struct timespec *t);
// Take the start reading again at the next reading (for tests).
void host_clock_restart(void);
