// The network links: a raw TCP stream (tcp://HOST:PORT), and Telnet with
// the COM-PORT-OPTION of RFC 2217 (rfc2217://HOST:PORT), which carries the
// line settings, DTR and RTS one way and the modem lines the other.
//
// A server may refuse or reset a connection for a moment (ser2net resets
// one accepted right after the previous client closed), so opening retries
// until the opening is done or OPEN_LIMIT_MS has passed.  Every wait has a
// limit and ends when a signal comes (host_wait); nothing waits for the
// server inside the parser of what it sends.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/link.h"
#include "platform/machine.h"

enum {
    OPEN_LIMIT_MS = 5000,
    RETRY_PAUSE_MS = 20,
    PURGE_LIMIT_MS = 1000,    // for the server's answer to PURGE-DATA
    CLOSE_LIMIT_MS = 1000,    // for the server to close after we did, and for its last answer
    LINGER_MIN_MS = 20,       // after the last answer, for the device's reader
    BITS_PER_BYTE = 10,       // with a start and a stop bit
    NET_SHOWN_BPS = 9600,     // a raw stream has no speed: the registers show this
    HOST_PART_MAX = 256,
    PORT_DIGITS_MAX = 5,
    PORT_LOWEST = 1,
    PORT_HIGHEST = 65535,
    DATASIZE_LOWEST = 5,
};

// Settings answers wanted while opening, a bit each.
enum {
    ANSWER_BAUDRATE = 1 << 0,
    ANSWER_DATASIZE = 1 << 1,
    ANSWER_PARITY = 1 << 2,
    ANSWER_STOPSIZE = 1 << 3,
    ANSWERS_ALL = 0x0F,
};

// Wait for the socket until the deadline: 1 ready, 0 time is up, -1 a signal came.
static int net_wait(int fd, short events, int64_t deadline)
{
    return host_wait(fd, events, link_ms_left(deadline));
}

// --- Connecting --------------------------------------------------------------

// HOST:PORT, the host maybe in brackets (an IPv6 address), the port a
// number from 1 to 65535: the resolver would take a larger one modulo 65536.
static bool split_address(const char *address, char *host, char *port)
{
    if (strlen(address) >= HOST_PART_MAX)
        return false;
    const char *start = address;
    const char *end;
    if (*address == '[') {
        start++;
        end = strchr(start, ']');
        if (!end || end[1] != ':')
            return false;
    } else {
        end = strrchr(address, ':');
        if (!end)
            return false;
    }
    const char *digits = end + (*end == ']' ? 2 : 1);
    size_t length = (size_t)(end - start);
    if (length == 0 || memchr(start, '/', length) || !*digits || strlen(digits) > PORT_DIGITS_MAX ||
        strspn(digits, "0123456789") != strlen(digits))
        return false;
    unsigned long number = strtoul(digits, nullptr, 10);
    if (number < PORT_LOWEST || number > PORT_HIGHEST)
        return false;
    memcpy(host, start, length);
    host[length] = 0;
    snprintf(port, HOST_PART_MAX, "%lu", number);
    return true;
}

static bool retry_p(int error) { return error == ECONNREFUSED || error == ECONNRESET; }

// One connection attempt to each address in turn; the socket, or -1 with
// the error in *error.
static int connect_once(const struct addrinfo *list, int64_t deadline, int *error)
{
    *error = ETIMEDOUT;
    for (const struct addrinfo *a = list; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            *error = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) < 0 && errno != EINPROGRESS) {
            *error = errno;
            close(fd);
            continue;
        }
        int soft = 0;
        socklen_t size = sizeof soft;
        int ready = net_wait(fd, POLLOUT, deadline);
        if (ready <= 0) {
            *error = ready < 0 ? EINTR : ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soft, &size) == 0 && soft == 0) {
            int on = 1;
            // Each XMODEM answer is one byte and a block is waited for: no batching.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        } else {
            *error = soft ? soft : errno;
        }
        close(fd);
    }
    return -1;
}

// Connect, retrying a refusal or a reset until the deadline.
static const char *net_connect(host_port *p, const struct addrinfo *list, int64_t deadline)
{
    for (;;) {
        int error;
        p->fd = connect_once(list, deadline, &error);
        if (p->fd >= 0)
            return nullptr;
        if (!retry_p(error) || link_ms_left(deadline) <= RETRY_PAUSE_MS)
            return strerror(error);
        if (host_wait(-1, 0, RETRY_PAUSE_MS) < 0)
            return strerror(EINTR);
    }
}

static const char *net_resolve(host_port *p, struct addrinfo **list)
{
    char host[HOST_PART_MAX], port[HOST_PART_MAX];
    if (!split_address(p->address, host, port))
        return "invalid address";
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int status = getaddrinfo(host, port, &hints, list);
    return status == 0 ? nullptr : gai_strerror(status);
}

static void net_reset(host_port *p)
{
    p->fd = -1;
    p->wire_length = 0;
    p->early_length = 0;
    p->msr = 0;
    p->mcr_sent = MCR_DTR | MCR_RTS;
    p->purge_pending_p = false;
    p->answers = 0;
    p->line_free_ms = 0;
    telnet_reset(&p->telnet);
}

// --- Sending -----------------------------------------------------------------

// Send what of the wire queue the socket takes now.  False when the
// connection is gone.
static bool net_flush(host_port *p)
{
    size_t done = 0;
    bool alive_p = true;
    while (done < p->wire_length) {
        ssize_t n = send(p->fd, p->wire + done, p->wire_length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            p->gone_reason = strerror(errno);
            alive_p = false;
            done = p->wire_length;
        }
        break;
    }
    memmove(p->wire, p->wire + done, p->wire_length - done);
    p->wire_length -= done;
    return alive_p;
}

// Queue bytes for the server, leaving `kept` bytes of the queue free, and
// never wait: what a server that takes nothing leaves no room for is
// dropped, so the queue stays bounded and the caller goes on.
static void net_queue(host_port *p, const uint8_t *bytes, size_t count, size_t kept)
{
    if (p->wire_length + count + kept > sizeof p->wire)
        net_flush(p);
    if (p->wire_length + count + kept > sizeof p->wire)
        return;
    memcpy(p->wire + p->wire_length, bytes, count);
    p->wire_length += count;
}

// A negotiation, ours or an answer to a server's request, never takes the
// room kept for the port's commands: a server's storm of requests cannot
// crowd them out.
static void telnet_send(host_port *p, uint8_t verb, uint8_t option)
{
    const uint8_t bytes[] = {TELNET_IAC, verb, option};
    net_queue(p, bytes, sizeof bytes, NET_COMMAND_ROOM);
}

static void com_port_send(host_port *p, uint8_t code, const uint8_t *value, size_t length)
{
    uint8_t bytes[COM_PORT_COMMAND_MAX];
    net_queue(p, bytes, com_port_command(bytes, code, value, length), 0);
}

static void com_port_send_byte(host_port *p, uint8_t code, uint8_t value) { com_port_send(p, code, &value, 1); }

static void baudrate_send(host_port *p, uint32_t bps)
{
    const uint8_t value[] = {(uint8_t)(bps >> 24), (uint8_t)(bps >> 16), (uint8_t)(bps >> 8), (uint8_t)bps};
    com_port_send(p, COM_PORT_SET_BAUDRATE, value, sizeof value);
}

// --- Receiving ---------------------------------------------------------------

static uint8_t parity_code(uint8_t format)
{
    if (!(format & LCR_PARITY_ENABLE))
        return PARITY_NONE;
    if (format & LCR_STICK_PARITY)
        return (format & LCR_EVEN_PARITY) ? PARITY_SPACE : PARITY_MARK;
    return (format & LCR_EVEN_PARITY) ? PARITY_EVEN : PARITY_ODD;
}

static uint8_t parity_format(uint8_t code)
{
    switch (code) {
    case PARITY_ODD:
        return LCR_PARITY_ENABLE;
    case PARITY_EVEN:
        return LCR_PARITY_ENABLE | LCR_EVEN_PARITY;
    case PARITY_MARK:
        return LCR_PARITY_ENABLE | LCR_STICK_PARITY;
    case PARITY_SPACE:
        return LCR_PARITY_ENABLE | LCR_STICK_PARITY | LCR_EVEN_PARITY;
    }
    return 0;
}

// A server's COM-PORT-OPTION message: its settings (taken while opening),
// the modem lines, the end of a purge.  True for the answer to our purge.
static bool com_port_answer(host_port *p, const uint8_t *sub, size_t length)
{
    if (length < 3 || sub[0] != TELNET_COM_PORT)
        return false;
    uint8_t value = sub[2];
    switch (sub[1]) {
    case COM_PORT_ANSWER + COM_PORT_SET_BAUDRATE:
        // Four value bytes; sredird sends eight, the speed in the first four.
        if (length >= 6) {
            p->bps_found = (uint32_t)sub[2] << 24 | (uint32_t)sub[3] << 16 | (uint32_t)sub[4] << 8 | sub[5];
            p->answers |= ANSWER_BAUDRATE;
        }
        break;
    case COM_PORT_ANSWER + COM_PORT_SET_DATASIZE:
        if (value >= DATASIZE_LOWEST)
            p->format_found = (uint8_t)((p->format_found & ~LCR_WORD_LENGTH) | ((value - DATASIZE_LOWEST) & LCR_WORD_LENGTH));
        p->answers |= ANSWER_DATASIZE;
        break;
    case COM_PORT_ANSWER + COM_PORT_SET_PARITY:
        p->format_found = (uint8_t)((p->format_found & ~(LCR_PARITY_ENABLE | LCR_EVEN_PARITY | LCR_STICK_PARITY)) |
                                    parity_format(value));
        p->answers |= ANSWER_PARITY;
        break;
    case COM_PORT_ANSWER + COM_PORT_SET_STOPSIZE:
        p->format_found = (uint8_t)(value == STOPSIZE_ONE ? p->format_found & ~LCR_STOP_BITS
                                                          : p->format_found | LCR_STOP_BITS);
        p->answers |= ANSWER_STOPSIZE;
        break;
    case COM_PORT_ANSWER + COM_PORT_NOTIFY_MODEMSTATE:
        if ((uint8_t)(value & MSR_LINES) != p->msr)
            machine_input_changed();
        p->msr = (uint8_t)(value & MSR_LINES);
        break;
    case COM_PORT_ANSWER + COM_PORT_PURGE_DATA:
        if (p->purge_pending_p) {
            p->purge_pending_p = false;
            return true;
        }
        break;
    }
    return false;
}

static bool option_spoken_p(uint8_t option)
{
    return option == TELNET_BINARY || option == TELNET_SGA || option == TELNET_COM_PORT;
}

// Take the commands out of what came over the wire; the data stays, moved
// to the front.  Its length.
static size_t telnet_parse(host_port *p, uint8_t *bytes, size_t count)
{
    size_t data = 0;
    for (size_t i = 0; i < count; i++) {
        uint8_t byte = bytes[i];
        switch (telnet_take(&p->telnet, &byte)) {
        case TELNET_DATA:
            bytes[data++] = byte;
            break;
        case TELNET_NEGOTIATION:
            // Options we asked for need no answer; others are refused.
            if (!option_spoken_p(p->telnet.option)) {
                if (p->telnet.verb == TELNET_WILL)
                    telnet_send(p, TELNET_DONT, p->telnet.option);
                else if (p->telnet.verb == TELNET_DO)
                    telnet_send(p, TELNET_WONT, p->telnet.option);
            }
            break;
        case TELNET_SUBNEGOTIATION:
            // The data before the purge's answer was received before the purge.
            if (com_port_answer(p, p->telnet.sub, p->telnet.sub_length)) {
                p->dropped += data;
                data = 0;
            }
            break;
        case TELNET_NOTHING:
            break;
        }
    }
    return data;
}

// What the server sent, read and parsed: the data bytes, 0, or LINK_GONE.
static ssize_t wire_read(host_port *p, uint8_t *bytes, size_t size)
{
    ssize_t n = link_fd_read(p, bytes, size);
    if (n <= 0)
        return n;
    return (ssize_t)telnet_parse(p, bytes, (size_t)n);
}

// Wait for the server until done says so, sending what is queued and
// keeping the data that comes meanwhile, except what comes while a purge
// waits for its answer; false when the connection went, a signal came or
// time ran out.
static bool wait_for(host_port *p, bool (*done)(host_port *), int64_t deadline)
{
    while (!done(p)) {
        if (!net_flush(p))
            return false;
        // A read brings at most as many data bytes as it reads.
        size_t room = sizeof p->early - p->early_length;
        short events = (short)(POLLIN | (p->wire_length > 0 ? POLLOUT : 0));
        if (room == 0 || net_wait(p->fd, events, deadline) <= 0)
            return false;
        uint8_t bytes[NET_EARLY_MAX];
        ssize_t n = wire_read(p, bytes, room);
        if (n == LINK_GONE)
            return false;
        if (p->purge_pending_p) {
            p->dropped += (size_t)n;
        } else {
            memcpy(p->early + p->early_length, bytes, (size_t)n);
            p->early_length += (size_t)n;
        }
    }
    return true;
}

static bool settings_answered_p(host_port *p) { return p->answers == ANSWERS_ALL; }
static bool stopsize_answered_p(host_port *p) { return p->answers & ANSWER_STOPSIZE; }
static bool purge_answered_p(host_port *p) { return !p->purge_pending_p; }

// --- The links' operations -----------------------------------------------------

// Nothing of the server's settings to present: a speed the option forces or
// a neutral one, 8 data bits, no parity, one stop bit.
static const char *tcp_open(host_port *p)
{
    struct addrinfo *list;
    const char *reason = net_resolve(p, &list);
    if (reason)
        return reason;
    net_reset(p);
    reason = net_connect(p, list, link_ms_now() + OPEN_LIMIT_MS);
    freeaddrinfo(list);
    p->bps_found = p->forced_bps ? p->forced_bps : (uint32_t)NET_SHOWN_BPS;
    p->format_found = LCR_WORD_LENGTH;
    p->mcr_found = MCR_DTR | MCR_RTS;
    return reason;
}

// The opening negotiation: the options both ways, the server's current
// settings asked for (or the forced speed set).  A server tells every modem
// line from the start (its mask starts at 255): sending that mask again
// would only cost sredird 2.2.1, which mis-parses its doubled IAC and
// writes the SE to the device.
static bool rfc2217_negotiate(host_port *p, int64_t deadline)
{
    telnet_send(p, TELNET_WILL, TELNET_BINARY);
    telnet_send(p, TELNET_DO, TELNET_BINARY);
    telnet_send(p, TELNET_WILL, TELNET_SGA);
    telnet_send(p, TELNET_DO, TELNET_SGA);
    telnet_send(p, TELNET_WILL, TELNET_COM_PORT);
    baudrate_send(p, p->forced_bps);
    com_port_send_byte(p, COM_PORT_SET_DATASIZE, COM_PORT_ASK);
    com_port_send_byte(p, COM_PORT_SET_PARITY, COM_PORT_ASK);
    com_port_send_byte(p, COM_PORT_SET_STOPSIZE, COM_PORT_ASK);
    return wait_for(p, settings_answered_p, deadline);
}

static const char *rfc2217_open(host_port *p)
{
    struct addrinfo *list;
    const char *reason = net_resolve(p, &list);
    if (reason)
        return reason;
    int64_t deadline = link_ms_now() + OPEN_LIMIT_MS;
    for (;;) {
        net_reset(p);
        p->format_found = LCR_WORD_LENGTH;
        p->mcr_found = MCR_DTR | MCR_RTS;
        p->gone_reason = nullptr;
        reason = net_connect(p, list, deadline);
        if (reason)
            break;
        if (rfc2217_negotiate(p, deadline))
            break;
        close(p->fd);
        p->fd = -1;
        reason = p->gone_reason ? p->gone_reason : "no answer to the port settings";
        if (link_ms_left(deadline) <= RETRY_PAUSE_MS || host_wait(-1, 0, RETRY_PAUSE_MS) < 0)
            break;
    }
    freeaddrinfo(list);
    p->gone_reason = nullptr;
    return p->fd >= 0 ? nullptr : reason;
}

static ssize_t rfc2217_read(host_port *p, uint8_t *bytes, size_t size)
{
    if (p->early_length > 0) {
        size_t n = p->early_length < size ? p->early_length : size;
        memcpy(bytes, p->early, n);
        memmove(p->early, p->early + n, p->early_length - n);
        p->early_length -= n;
        return (ssize_t)n;
    }
    return wire_read(p, bytes, size);
}

static ssize_t rfc2217_write(host_port *p, const uint8_t *bytes, size_t count)
{
    if (!net_flush(p))
        return LINK_GONE;
    size_t taken = 0;
    size_t room = sizeof p->wire - NET_COMMAND_ROOM;
    if (p->wire_length < room)
        p->wire_length += telnet_escape(bytes, count, p->wire + p->wire_length, room - p->wire_length, &taken);
    if (taken > 0 && p->bps_applied > 0) {
        int64_t now = link_ms_now();
        p->line_free_ms = (p->line_free_ms > now ? p->line_free_ms : now) +
                          (int64_t)(taken * BITS_PER_BYTE * 1000 / p->bps_applied);
    }
    if (!net_flush(p))
        return LINK_GONE;
    return (ssize_t)taken;
}

static bool rfc2217_output_pending_p(host_port *p) { return p->wire_length > 0; }

// Only what changed is sent; the forced speed went at the opening.  The
// commands follow the data sent at the old settings in the same stream,
// so nothing waits for that data to leave.
static void rfc2217_line_settings(host_port *p, uint32_t bps, uint8_t format, bool wait_p)
{
    (void)wait_p;
    if (bps != p->bps_applied)
        baudrate_send(p, bps);
    uint8_t changed = (uint8_t)(format ^ p->format_applied);
    if (changed & LCR_WORD_LENGTH)
        com_port_send_byte(p, COM_PORT_SET_DATASIZE, (uint8_t)(DATASIZE_LOWEST + (format & LCR_WORD_LENGTH)));
    if (changed & (LCR_PARITY_ENABLE | LCR_EVEN_PARITY | LCR_STICK_PARITY))
        com_port_send_byte(p, COM_PORT_SET_PARITY, parity_code(format));
    if (changed & LCR_STOP_BITS)
        com_port_send_byte(p, COM_PORT_SET_STOPSIZE, (format & LCR_STOP_BITS) ? STOPSIZE_TWO : STOPSIZE_ONE);
    net_flush(p);
}

static void rfc2217_modem_control(host_port *p, uint8_t mcr)
{
    uint8_t changed = (uint8_t)(mcr ^ p->mcr_sent);
    if (changed & MCR_DTR)
        com_port_send_byte(p, COM_PORT_SET_CONTROL, (mcr & MCR_DTR) ? CONTROL_DTR_ON : CONTROL_DTR_OFF);
    if (changed & MCR_RTS)
        com_port_send_byte(p, COM_PORT_SET_CONTROL, (mcr & MCR_RTS) ? CONTROL_RTS_ON : CONTROL_RTS_OFF);
    p->mcr_sent = mcr;
    net_flush(p);
}

static uint8_t net_modem_lines(host_port *p)
{
    if (p->local_p || p->link == &tcp_link)
        return MSR_CTS | MSR_DSR | MSR_DCD;
    return p->msr;
}

// The server drops what the device has received; what reaches us before
// its answer was received before the purge and is dropped here.  What
// follows the answer is kept for the next read.
static size_t rfc2217_discard(host_port *p)
{
    p->dropped = p->early_length;
    p->early_length = 0;
    p->purge_pending_p = true;
    com_port_send_byte(p, COM_PORT_PURGE_DATA, PURGE_RECEIVE);
    if (!wait_for(p, purge_answered_p, link_ms_now() + PURGE_LIMIT_MS) && p->gone_reason)
        p->gone_p = true;
    // An answer that comes later drops nothing.
    p->purge_pending_p = false;
    return p->dropped;
}

// A raw stream cannot ask the far end to drop anything.
static size_t tcp_discard(host_port *p)
{
    (void)p;
    return 0;
}


// Our side closes first and we wait for the server's close, so nothing
// unread is left behind to turn our close into a reset that could cost the
// server what we sent last.  The release has already waited for what we
// send; a server that keeps sending is read until the limit.
static void net_close(host_port *p, bool wait_p)
{
    if (!p->gone_p) {
        net_flush(p);
        shutdown(p->fd, SHUT_WR);
        int64_t deadline = link_ms_now() + (wait_p ? CLOSE_LIMIT_MS : 0);
        uint8_t bytes[HOST_RX_BUFFER];
        for (;;) {
            ssize_t n = read(p->fd, bytes, sizeof bytes);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || link_ms_left(deadline) == 0)
                break;
            if (n < 0 && net_wait(p->fd, POLLIN, deadline) <= 0)
                break;
        }
    }
    close(p->fd);
}

// A server may end by flushing its device (sredird 2.2.1 drops what it has
// not sent yet): before closing, a question whose answer shows that the
// server has handled all we sent, then the time its device needs to send
// it.  Not for a server that has stopped reading.
static void rfc2217_close(host_port *p, bool wait_p)
{
    if (wait_p && !p->gone_p && net_flush(p) && p->wire_length == 0) {
        int64_t deadline = link_ms_now() + CLOSE_LIMIT_MS;
        p->answers &= (uint8_t)~ANSWER_STOPSIZE;
        com_port_send_byte(p, COM_PORT_SET_STOPSIZE, COM_PORT_ASK);
        if (wait_for(p, stopsize_answered_p, deadline)) {
            int64_t free_ms = p->line_free_ms > link_ms_now() + LINGER_MIN_MS ? p->line_free_ms
                                                                               : link_ms_now() + LINGER_MIN_MS;
            host_wait(-1, 0, link_ms_left(free_ms < deadline ? free_ms : deadline));
        }
    }
    net_close(p, wait_p);
}

// A raw stream carries no settings and no lines.
static void tcp_line_settings(host_port *p, uint32_t bps, uint8_t format, bool wait_p)
{
    (void)p;
    (void)bps;
    (void)format;
    (void)wait_p;
}

static void tcp_modem_control(host_port *p, uint8_t mcr)
{
    (void)p;
    (void)mcr;
}

const host_link tcp_link = {tcp_open,          link_fd_read,    link_fd_write, link_nothing_pending_p, tcp_line_settings,
                            tcp_modem_control, net_modem_lines, tcp_discard,   net_close,              true};

const host_link rfc2217_link = {rfc2217_open,          rfc2217_read,    rfc2217_write,
                                rfc2217_output_pending_p, rfc2217_line_settings, rfc2217_modem_control,
                                net_modem_lines,       rfc2217_discard, rfc2217_close, true};
