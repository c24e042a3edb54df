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

// Bytes crossing a paced line: each one takes byte_ns on the line after the
// one before it, and can be handed over once it has crossed.
enum { PACED_QUEUE_SIZE = 16384 };
struct paced_queue {
    uint8_t bytes[PACED_QUEUE_SIZE];
    size_t head;
    size_t count;
    int64_t byte_ns;       // one byte's time on the line; 0: unpaced
    int64_t line_free_ns;  // when the last queued byte has crossed
};

// Queue count bytes (no more than the room left) entering the line at now.
void paced_put(paced_queue *q, const uint8_t *bytes, size_t count, int64_t now);
size_t paced_room(const paced_queue *q);
// The crossed bytes at the front that lie together in the queue, and how many.
size_t paced_ready_run(const paced_queue *q, int64_t now, const uint8_t **bytes);
// Drop count handed-over bytes from the front.
void paced_take(paced_queue *q, size_t count);
// When the next byte still on the line will have crossed, or -1.
int64_t paced_next_arrival(const paced_queue *q, int64_t now);
