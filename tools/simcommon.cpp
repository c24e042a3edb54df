// Helpers shared by the line and modem simulators.
#include "tools/simcommon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// Self-pipe that turns signals into readable bytes for a poll() loop; both ends stay -1 until
// signal_pipe_install succeeds.
static int signal_pipe[2] = {-1, -1};
static volatile sig_atomic_t stop_flag = 0;

int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * NS_PER_SECOND + ts.tv_nsec;
}

// The handler saves and restores errno because its write() can change it under the code it
// interrupted. SIGCHLD only wakes the loop, while the ending signals also set stop_flag. The write
// end is non-blocking, so a full pipe drops the byte instead of hanging the handler.
static void on_signal(int sig)
{
    int saved = errno;
    if (sig != SIGCHLD)
        stop_flag = 1;
    char b = (char)sig;
    ssize_t ignored = write(signal_pipe[1], &b, 1);
    (void)ignored;
    errno = saved;
}

int signal_pipe_install(bool watch_children_p)
{
    if (pipe(signal_pipe) != 0)
        return -1;
    set_nonblocking(signal_pipe[0]);
    set_nonblocking(signal_pipe[1]);
    // Close-on-exec keeps the pipe out of any program the simulator starts.
    fcntl(signal_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(signal_pipe[1], F_SETFD, FD_CLOEXEC);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets the calls the signal interrupts restart instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    if (watch_children_p)
        sigaction(SIGCHLD, &sa, nullptr);
    // A far end that vanishes must not kill the simulator on a write.
    signal(SIGPIPE, SIG_IGN);
    return signal_pipe[0];
}

bool stop_requested_p(void)
{
    return stop_flag != 0;
}

void signal_pipe_drain(void)
{
    char buf[64];
    // The read end is non-blocking, so this loop stops as soon as the pipe is empty.
    while (read(signal_pipe[0], buf, sizeof buf) > 0) {
    }
}

void tty_make_raw(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return;
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines. VMIN 1 with VTIME 0 makes a read return as soon as
    // one byte is there.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool parse_seconds(const char *text, int64_t *ns)
{
    char *end = nullptr;
    errno = 0;
    double s = strtod(text, &end);
    // The 1e6-second cap keeps the product within int64_t, at 1e15 ns at most; for example, "0.5"
    // gives 500000000.
    if (errno != 0 || end == text || *end != '\0' || s < 0 || s > 1e6)
        return false;
    *ns = (int64_t)(s * (double)NS_PER_SECOND);
    return true;
}

bool parse_probability(const char *text, double *p)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0.0 && v <= 1.0))
        return false;
    *p = v;
    return true;
}

bool write_all(int fd, const void *bytes, size_t count)
{
    const uint8_t *p = (const uint8_t *)bytes;
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n > 0) {
            p += n;
            count -= (size_t)n;
            continue;
        }
        // A zero-byte write, EAGAIN or EINTR waits up to 100 ms for room, then checks the stop
        // flag again, so a full descriptor cannot hold the program past an ending signal.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (stop_requested_p())
            return false;
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, 100);
    }
    return true;
}

int poll_until(struct pollfd *fds, nfds_t count, int64_t wake_ns, int64_t now)
{
    if (wake_ns < 0)
        return ppoll(fds, count, nullptr, nullptr);
    // A wake time already past gives a zero timeout, so ppoll returns at once.
    int64_t left = wake_ns > now ? wake_ns - now : 0;
    struct timespec timeout = {(time_t)(left / NS_PER_SECOND), (long)(left % NS_PER_SECOND)};
    return ppoll(fds, count, &timeout, nullptr);
}

size_t paced_room(const paced_queue *q)
{
    return PACED_QUEUE_SIZE - q->count;
}

void paced_put(paced_queue *q, const uint8_t *bytes, size_t count, int64_t now)
{
    // The queue is a ring indexed from head. Nothing here checks the room, so the caller must keep
    // count within paced_room.
    for (size_t i = 0; i < count; i++)
        q->bytes[(q->head + q->count + i) % PACED_QUEUE_SIZE] = bytes[i];
    q->count += count;
    if (q->byte_ns > 0)
        q->line_free_ns = (q->line_free_ns > now ? q->line_free_ns : now) + (int64_t)count * q->byte_ns;
}

// Bytes at the front of the queue that have finished crossing the line.
static size_t paced_crossed(const paced_queue *q, int64_t now)
{
    if (q->byte_ns == 0 || q->line_free_ns <= now)
        return q->count;
    // This counts the bytes still on the line, rounded up. With line_free_ns 3000, now 1500 and
    // byte_ns 1000, pending is 2, so 1 of 3 bytes has crossed.
    size_t pending = (size_t)((q->line_free_ns - now + q->byte_ns - 1) / q->byte_ns);
    return pending >= q->count ? 0 : q->count - pending;
}

size_t paced_ready_run(const paced_queue *q, int64_t now, const uint8_t **bytes)
{
    size_t ready = paced_crossed(q, now);
    // The run stops at the array's end so the caller gets one contiguous slice; the bytes after
    // the wrap come on the next call.
    size_t run = PACED_QUEUE_SIZE - q->head;
    *bytes = q->bytes + q->head;
    return run < ready ? run : ready;
}

void paced_take(paced_queue *q, size_t count)
{
    q->head = (q->head + count) % PACED_QUEUE_SIZE;
    q->count -= count;
}

int64_t paced_next_arrival(const paced_queue *q, int64_t now)
{
    size_t ready = paced_crossed(q, now);
    // Nothing is still crossing, which covers an empty queue and an unpaced line.
    if (ready == q->count)
        return -1;
    size_t behind = q->count - ready - 1;  // bytes queued after the next one
    // The last byte finishes at line_free_ns and each byte ahead of it one byte_ns earlier. In the
    // example above, behind is 1, giving 2000.
    return q->line_free_ns - (int64_t)behind * q->byte_ns;
}
