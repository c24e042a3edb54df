// Helpers shared by the line and modem simulators: clock, signals, ttys.
#pragma once

#include <stddef.h>
#include <poll.h>
#include <stdint.h>

#define NS_PER_SECOND 1000000000LL

// Monotonic time in nanoseconds.
int64_t now_ns(void);

// poll() until a wake-up time (-1: none, wait for ever), to the nanosecond:
// a paced line's bytes go out at their bit times, not at the next
// millisecond.
int poll_until(struct pollfd *fds, nfds_t count, int64_t wake_ns, int64_t now_ns);

// Route SIGINT, SIGTERM and SIGHUP (and SIGCHLD when asked) to a pipe so a
// poll() loop wakes on them; returns the pipe's read end.  stop_requested()
// tells whether one of the ending signals has come; drain the pipe with
// signal_pipe_drain() after poll() reports it readable.
int signal_pipe_install(bool watch_children_p);
bool stop_requested_p(void);
void signal_pipe_drain(void);

// Raw 8-bit line discipline: no echo, no line editing, no signals, no
// translation, so every byte crosses as it is.  No-op on a non-tty.
void tty_make_raw(int fd);
void set_nonblocking(int fd);

// Seconds as a decimal number (e.g. "0.5"); false when it does not parse or
// is negative.
bool parse_seconds(const char *text, int64_t *ns);
// A probability 0..1.
bool parse_probability(const char *text, double *p);

// Write everything, waiting with poll() while the descriptor is full; false
// on an error or when an ending signal arrives.
bool write_all(int fd, const void *bytes, size_t count);
