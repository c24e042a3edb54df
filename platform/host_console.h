// The terminal side of the host backend, used by the rest of the host backend.
#pragma once

// Save the user's terminal settings (once) and set up the console.
void host_console_init(void);
// Put the user's terminal settings back (at exit, before running a command).
void host_console_restore(void);
// Take the program's settings again after a command has run.
void host_console_resume(void);
// The descriptor cpu_idle() watches for keys, or -1 when there is none to
// watch (no keyboard taken, or standard input at its end).
int host_console_poll_fd(void);

// Provided by the rest of the host backend: run the break handler now if a
// signal (SIGINT, SIGTERM, SIGHUP) has come.  Blocking console reads call it
// when a read is interrupted.
void host_break_check(void);
// Provided by the rest of the host backend: deliver anything the UARTs have
// received.  Blocking console waits call it on every wake-up.
void host_deliver(void);
