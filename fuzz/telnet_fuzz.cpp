// The RFC 2217 link's input path fed what a server may send: any mix of
// data, doubled IAC, negotiations, subnegotiations of any length, requests
// without end, split at any read boundary, with a purge asked for on the way.
// A server is outside input.
//
// Input: byte 0 the size of each read (1 to 256), byte 1 after how many
// reads the link is asked to purge (none at 255); then the server's bytes.
// They wait in a socket whose far end never reads, so the answers to the
// server fill our side and meet the bounded queue.
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/link.h"
#include "platform/machine.h"

// What the link uses from the rest of the host backend.
void machine_input_changed(void) {}

int host_wait(int fd, short events, int limit_ms)
{
    struct pollfd f = {fd, events, 0};
    return poll(&f, 1, limit_ms) > 0 ? 1 : 0;
}

int64_t link_ms_now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int link_ms_left(int64_t deadline)
{
    int64_t left = deadline - link_ms_now();
    return left > 0 ? (int)left : 0;
}

enum { NO_PURGE = 255, SEND_BUFFER = 4096 };

static host_port port;

static void check(host_port *p)
{
    if (p->wire_length > sizeof p->wire || p->early_length > sizeof p->early ||
        p->telnet.sub_length > TELNET_SUBNEGOTIATION_MAX)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t read_size = (size_t)data[0] + 1;
    int purge_at = data[1];
    data += 2;
    size -= 2;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int small = SEND_BUFFER;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (write(sv[1], data, size) != (ssize_t)size)
        __builtin_trap();
    // The end of the input is the server's close: no wait lasts past it.
    shutdown(sv[1], SHUT_WR);

    host_port *p = &port;
    memset(p, 0, sizeof *p);
    p->link = &rfc2217_link;
    p->fd = sv[0];
    p->bps_applied = 9600;
    p->format_applied = LCR_WORD_LENGTH;
    size_t delivered = 0;
    const uint8_t iac_runs[] = {0xFF, 0xFF, 'x', 0xFF};
    for (int reads = 0;; reads++) {
        if (reads == purge_at && purge_at != NO_PURGE) {
            p->link->discard(p);
            check(p);
        }
        uint8_t bytes[256];
        ssize_t n = p->link->read(p, bytes, read_size);
        check(p);
        if (n == LINK_GONE || (n == 0 && delivered >= size))
            break;
        if (n < 0 || (size_t)n > read_size)
            __builtin_trap();
        delivered += (size_t)n;
        // Data never grows: each data byte came as one byte or two (0xFF doubled).
        if (delivered > size)
            __builtin_trap();
        if (p->link->write(p, iac_runs, sizeof iac_runs) == LINK_GONE)
            break;
        check(p);
        if (reads > (int)size + 2)
            break;
    }
    p->link->close(p, false);
    close(sv[1]);
    return 0;
}
