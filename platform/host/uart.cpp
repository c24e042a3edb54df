// The UART glue of the host backend: the machine model's backend_*
// operations over the link behind each claimed UART (link.h), the
// receive buffer and transmit queue, claiming and releasing, and a port
// that goes away.
//
// Each claimed UART has a receive buffer filled by bulk reads and a
// transmit queue written when the program idles, releases the port or fills
// the queue.  Bytes are read from the link only while the program takes
// them, so a program that falls behind leaves them in the kernel, which
// pushes back on the sender.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include "platform/host/host.h"
#include "platform/host/link.h"
#include "platform/machine.h"

enum {
    SPEED_DIGITS_MAX = 9,
    // A hand-over reads what the link holds, up to this many buffers.
    REST_READS_MAX = 16,
    // A wait for the link to take what is queued lasts as long as the line
    // needs for twice a full queue (ours and as much in the kernel), and this.
    DRAIN_MARGIN_MS = 2000,
    BITS_PER_BYTE = 10,  // with a start and a stop bit
    MS_PER_SECOND = 1000,
};

struct host_uart {
    host_port port;
    uint8_t lines;  // MSR's line bits as last read
    uint8_t rx[HOST_RX_BUFFER];
    size_t rx_length;
    size_t rx_position;
    uint8_t tx[HOST_TX_QUEUE];
    size_t tx_length;
    // For a hand-over: what the line said last, and the device as another
    // program's claim names it.
    line_last_byte last;
    char identity[HOST_IDENTITY_MAX];
    int offered;  // the byte this claim took, until the program asks
    // A drain wait ran out with the link taking nothing: later ones do not
    // wait again until it takes bytes.
    bool stalled_p;
};

static host_uart host_uart_table[UART_COUNT];

bool host_port_gone_p;

const char *const port_variable_table[UART_COUNT] = {"COM1", "COM2", "COM3", "COM4"};
static const char *const port_default_table[UART_COUNT] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};

struct link_scheme {
    const char *prefix;
    const host_link *link;
};
static const link_scheme link_scheme_table[] = {
    {"rfc2217://", &rfc2217_link},
    {"tcp://", &tcp_link},
};

__attribute__((constructor)) static void host_uart_start(void)
{
    for (host_uart &h : host_uart_table) {
        h.port.fd = -1;
        h.last.byte = -1;
        h.offered = -1;
    }
}

int64_t link_ms_now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * MS_PER_SECOND + t.tv_nsec / 1000000;
}

int link_ms_left(int64_t deadline)
{
    int64_t left = deadline - link_ms_now();
    return left > 0 ? (int)left : 0;
}

uint32_t divisor_bps(uint16_t divisor) { return divisor ? UART_CLOCK_DIVIDEND / divisor : 0; }

// A rate no divisor makes (250000, 74880, 230400) shows as divisor 0, which
// no program writes: written back, as plover does, it means the rate found.
uint16_t bps_divisor(uint32_t bps)
{
    uint32_t divisor = bps ? (UART_CLOCK_DIVIDEND + bps / 2) / bps : 0;
    if (divisor == 0 || divisor > 0xFFFF || divisor_bps((uint16_t)divisor) != bps)
        return 0;
    return (uint16_t)divisor;
}

// --- What COM1..COM4 name ---------------------------------------------------------

static bool speed_option_p(const char *option, size_t length, uint32_t *bps)
{
    if (length == 0 || length > SPEED_DIGITS_MAX || strspn(option, "0123456789") < length)
        return false;
    *bps = (uint32_t)strtoul(option, nullptr, 10);
    return *bps != 0;
}

// The link, its address and its options: "PATH" or "SCHEME://HOST:PORT",
// then ",SPEED" and ",local" in any order.  nullptr, or the reason.
static const char *port_parse(int u, host_port *p)
{
    const char *value = getenv(port_variable_table[u]);
    if (!value || !*value)
        value = port_default_table[u];
    snprintf(p->name, sizeof p->name, "%s", value);
    p->link = &tty_link;
    // One scheme: what follows it is the address ("rfc2217://tcp://..." is no address).
    for (const link_scheme &scheme : link_scheme_table) {
        if (strncmp(value, scheme.prefix, strlen(scheme.prefix)) == 0) {
            p->link = scheme.link;
            value += strlen(scheme.prefix);
            break;
        }
    }
    size_t length = strcspn(value, ",");
    snprintf(p->address, sizeof p->address, "%.*s", (int)length, value);
    p->forced_bps = 0;
    p->local_p = false;
    const char *option = value + length;
    while (*option == ',') {
        option++;
        size_t size = strcspn(option, ",");
        if (size == strlen("local") && strncmp(option, "local", size) == 0)
            p->local_p = true;
        else if (!speed_option_p(option, size, &p->forced_bps))
            return "invalid option";
        option += size;
    }
    if (length == 0)
        return "invalid address";
    return nullptr;
}

// --- A port that goes away -----------------------------------------------------

static void port_gone(host_uart *h)
{
    host_port *p = &h->port;
    if (p->gone_p && host_port_gone_p)
        return;
    p->gone_p = true;
    if (!p->gone_reason)
        p->gone_reason = "hung up";
    host_port_gone_p = true;
    machine_input_changed();
}

void host_uart_gone_report(void)
{
    for (int u = 0; u < UART_COUNT; u++) {
        host_port *p = &host_uart_table[u].port;
        if (p->fd >= 0 && p->gone_p) {
            console_printf("Serial port %s went away: %s.\n", p->name, p->gone_reason);
            host_trace_gone(u, p->gone_reason);
        }
    }
}

// --- Modem lines -----------------------------------------------------------------

static void modem_lines_read(host_uart *h)
{
    uint8_t lines = h->port.gone_p ? (uint8_t)0 : h->port.link->modem_lines(&h->port);
    if (lines != h->lines) {
        machine_input_changed();
        host_trace_lines((int)(h - host_uart_table), lines);
    }
    h->lines = lines;
}

// --- Moving bytes --------------------------------------------------------------

// Bytes that came from the link: the trace shows them, and the last of
// them may be a hand-over's offer.
static void rx_arrived(host_uart *h, const uint8_t *bytes, size_t count)
{
    line_last_note(&h->last, bytes, count, host_steady_us());
    if (host_trace_on_p)
        host_trace_data((int)(h - host_uart_table), TRACE_RECEIVED, bytes, count);
}

static void rx_fill(host_uart *h)
{
    host_port *p = &h->port;
    if (p->fd < 0 || p->gone_p || h->rx_position < h->rx_length)
        return;
    ssize_t n = p->link->read(p, h->rx, sizeof h->rx);
    h->rx_position = 0;
    h->rx_length = n > 0 ? (size_t)n : 0;
    if (n > 0) {
        machine_input_changed();
        rx_arrived(h, h->rx, (size_t)n);
    }
    if (n == LINK_GONE)
        port_gone(h);
}

// How long a wait for the link to drain may last: a peer that takes
// nothing (a server that reads nothing) is given up then.
static int drain_limit_ms(const host_port *p)
{
    uint32_t bps = p->bps_applied ? p->bps_applied : 1;
    return DRAIN_MARGIN_MS + (int)((uint64_t)2 * HOST_TX_QUEUE * BITS_PER_BYTE * MS_PER_SECOND / bps);
}

// Send what is queued.  With wait, until all is written, a signal comes,
// the drain limit passes or the link fails; without, what the link takes now.
static void tx_flush(host_uart *h, bool wait_p)
{
    host_port *p = &h->port;
    int64_t deadline = wait_p ? link_ms_now() + drain_limit_ms(p) : 0;
    size_t done = 0;
    while (p->fd >= 0 && !p->gone_p && (done < h->tx_length || p->link->output_pending_p(p))) {
        ssize_t n = p->link->write(p, h->tx + done, h->tx_length - done);
        if (n == LINK_GONE) {
            port_gone(h);
            done = h->tx_length;  // nothing will take these
            break;
        }
        if (host_trace_on_p && n > 0)
            host_trace_data((int)(h - host_uart_table), TRACE_SENT, h->tx + done, (size_t)n);
        done += (size_t)n;
        if (n > 0)
            h->stalled_p = false;
        if (n > 0 && done < h->tx_length)
            continue;
        if (!wait_p || h->stalled_p)
            break;
        int ready = host_wait(p->fd, POLLOUT, link_ms_left(deadline));
        if (ready == 0)
            h->stalled_p = true;
        if (ready <= 0)
            break;
    }
    memmove(h->tx, h->tx + done, h->tx_length - done);
    h->tx_length -= done;
    if (done > 0)
        machine_tx_moved((int)(h - host_uart_table));
}

void host_uart_flush_all(void)
{
    for (host_uart &h : host_uart_table)
        if (h.port.fd >= 0 && (h.tx_length > 0 || h.port.link->output_pending_p(&h.port)))
            tx_flush(&h, false);
}

// --- The machine's backend ----------------------------------------------------

bool backend_rx_next(int u, bool fetch_p, uint8_t *byte)
{
    host_uart *h = &host_uart_table[u];
    if (h->rx_position >= h->rx_length && fetch_p)
        rx_fill(h);
    if (h->rx_position >= h->rx_length)
        return false;
    *byte = h->rx[h->rx_position++];
    return true;
}

bool backend_tx_room_p(int u)
{
    host_uart *h = &host_uart_table[u];
    if (h->tx_length >= HOST_TX_QUEUE)
        tx_flush(h, false);
    return h->tx_length < HOST_TX_QUEUE;
}

bool backend_tx_empty_p(int u) { return host_uart_table[u].tx_length == 0; }

uint8_t backend_tx(int u, uint8_t byte)
{
    host_uart *h = &host_uart_table[u];
    if (h->port.fd >= 0 && !h->port.gone_p) {
        h->tx[h->tx_length++] = byte;
        if (h->tx_length == HOST_TX_QUEUE)
            tx_flush(h, false);
    }
    // A UART with no device behind it sends into the void.
    return (uint8_t)((h->tx_length < HOST_TX_QUEUE ? LSR_THRE : 0) | (h->tx_length == 0 ? LSR_TEMT : 0));
}

// A forced speed stands whatever the divisor says; divisor 0 is the rate found.
static uint32_t line_bps(const host_port *p, uint16_t divisor)
{
    if (p->forced_bps)
        return p->forced_bps;
    return divisor ? divisor_bps(divisor) : p->bps_found;
}

void backend_line_settings(int u)
{
    host_uart *h = &host_uart_table[u];
    host_port *p = &h->port;
    const uart8250 *uart = &uart_table[u];
    uint32_t bps = line_bps(p, uart_divisor(uart));
    if (bps == 0)
        bps = p->bps_applied;
    uint8_t format = uart->LCR & LCR_FORMAT;
    if (p->fd < 0 || p->gone_p)
        return;
    // A forced speed hides the program's own changes from the device, not from the trace.
    uint32_t program_bps = divisor_bps(uart_divisor(uart));
    host_trace_settings(u, program_bps ? program_bps : bps, bps, format);
    if (bps == p->bps_applied && format == p->format_applied)
        return;
    // What was queued at the old settings goes out at them.
    tx_flush(h, !host_in_break_handler_p);
    p->link->line_settings(p, bps, format, !host_in_break_handler_p);
    p->bps_applied = bps;
    p->format_applied = format;
}

void backend_modem_control(int u)
{
    host_port *p = &host_uart_table[u].port;
    if (p->fd >= 0 && !p->gone_p) {
        p->link->modem_control(p, uart_table[u].MCR);
        host_trace_control(u, uart_table[u].MCR);
    }
}

uint8_t backend_modem_lines(int u)
{
    host_uart *h = &host_uart_table[u];
    return h->port.fd >= 0 ? h->lines : (uint8_t)0;
}

void host_deliver(void) { machine_deliver(true); }

// --- Claiming and releasing ------------------------------------------------------

// A tty by its device number, whatever path led to it; a network port by
// its address.
static void port_identify(host_uart *h)
{
    host_port *p = &h->port;
    struct stat status;
    if (!p->link->network_p && fstat(p->fd, &status) == 0 && S_ISCHR(status.st_mode)) {
        snprintf(h->identity, sizeof h->identity, "tty %u:%u", major(status.st_rdev), minor(status.st_rdev));
        return;
    }
    const char *scheme = "";
    for (const link_scheme &s : link_scheme_table)
        if (s.link == p->link)
            scheme = s.prefix;
    snprintf(h->identity, sizeof h->identity, "%s%s", scheme, p->address);
}

bool uart_claim(uint16_t base)
{
    platform_enter();
    int u = uart_index(base);
    if (u < 0)
        return false;
    host_uart *h = &host_uart_table[u];
    host_port *p = &h->port;
    if (p->fd >= 0)
        return true;
    host_trace_start();
    p->gone_p = false;
    p->gone_reason = nullptr;
    const char *reason = port_parse(u, p);
    if (!reason)
        reason = p->link->open(p);
    if (reason) {
        p->fd = -1;
        // An opening cut short by a signal ends through the break.
        host_break_check();
        console_printf("Cannot open serial port %s: %s.\n", p->name, reason);
        host_trace_claim_failed(u, p->name, reason);
        return false;
    }
    host_trace_claim(u, p->name);
    h->rx_length = h->rx_position = 0;
    h->tx_length = 0;
    h->stalled_p = false;
    p->bps_applied = p->bps_found;
    p->format_applied = p->format_found;
    if (p->forced_bps && p->forced_bps != p->bps_found) {
        p->link->line_settings(p, p->forced_bps, p->format_found, true);
        p->bps_applied = p->forced_bps;
    }
    host_trace_settings(u, p->bps_found, p->bps_applied, p->format_found);
    host_trace_control(u, p->mcr_found);
    modem_lines_read(h);
    host_trace_lines(u, h->lines);
    uart_table[u].claimed_p = true;
    uart_present(u, bps_divisor(p->bps_found), p->format_found, p->mcr_found);
    h->last.byte = -1;
    port_identify(h);
    h->offered = host_offer_claim(h->identity);
    if (h->offered >= 0)
        host_trace_offer_taken(u, (uint8_t)h->offered);
    // What the link already holds (data that came with a server's answers)
    // is delivered without waiting for more to come.
    rx_fill(h);
    return true;
}

int uart_offered_byte(uint16_t base)
{
    platform_enter();
    int u = uart_index(base);
    if (u < 0 || host_uart_table[u].port.fd < 0)
        return -1;
    int byte = host_uart_table[u].offered;
    host_uart_table[u].offered = -1;
    return byte;
}

// Drop what has arrived and not been delivered (asking the link to drop
// what it holds too, when told to); how many bytes went.
static size_t rx_drop(int u, bool link_p)
{
    host_uart *h = &host_uart_table[u];
    size_t count = h->rx_length - h->rx_position + ((uart_table[u].LSR & LSR_DATA_READY) ? 1 : 0);
    h->rx_length = h->rx_position = 0;
    if (link_p && !h->port.gone_p) {
        count += h->port.link->discard(&h->port);
        if (h->port.gone_p)
            port_gone(h);
    }
    uart_rx_drop(u);
    return count;
}

void uart_discard(uint16_t base)
{
    platform_enter();
    int u = uart_index(base);
    if (u >= 0 && host_uart_table[u].port.fd >= 0) {
        size_t count = rx_drop(u, true);
        host_trace_discarded(u, count, true);
        host_uart_table[u].last.byte = -1;
        rx_fill(&host_uart_table[u]);
    }
}

bool uart_network_p(uint16_t base)
{
    int u = uart_index(base);
    return u >= 0 && host_uart_table[u].port.fd >= 0 && host_uart_table[u].port.link->network_p;
}

// Standard error, so that standard output stays the program's own.
void uart_explain_cts_wait(uint16_t base)
{
    platform_enter();
    int u = uart_index(base);
    if (u < 0 || host_uart_table[u].port.fd < 0)
        return;
    const char *variable = port_variable_table[u];
    const char *device = host_uart_table[u].port.name;
    console_flush();
    fprintf(stderr, "%s: waiting for CTS from %s; on a line without modem signals set %s=%s,local.\n", variable,
            device, variable, device);
}

// What the link holds now, read only to be looked at and dropped: the byte
// a hand-over offers may be among it.  A link found gone here is let go as
// any other; the next claim tells.
static size_t rx_read_rest(host_uart *h)
{
    uint8_t bytes[HOST_RX_BUFFER];
    size_t count = 0;
    for (int i = 0; i < REST_READS_MAX && !h->port.gone_p; i++) {
        ssize_t n = h->port.link->read(&h->port, bytes, sizeof bytes);
        if (n <= 0)
            break;
        rx_arrived(h, bytes, (size_t)n);
        count += (size_t)n;
    }
    return count;
}

// Deliver what has arrived, drop the rest, send what is queued, and let
// the link put back what it changed; a hand-over offers the last byte.
static void port_release(uint16_t base, bool hand_over_p)
{
    platform_enter();
    int u = uart_index(base);
    if (u < 0 || host_uart_table[u].port.fd < 0)
        return;
    host_uart *h = &host_uart_table[u];
    machine_deliver(true);
    size_t count = hand_over_p ? rx_read_rest(h) : 0;
    // A network server is not asked to purge: closing the connection ends
    // what it would have sent us.
    count += rx_drop(u, !h->port.link->network_p);
    if (count > 0)
        host_trace_discarded(u, count, false);
    int byte = hand_over_p ? line_last_offer(&h->last, host_steady_us()) : -1;
    // Ending on a break, the program does not wait for a peer that is not
    // reading: what the link will not take now is dropped, and the
    // settings go back without waiting for the output to drain.
    bool waiting_p = !host_in_break_handler_p;
    tx_flush(h, waiting_p);
    h->port.link->close(&h->port, waiting_p);
    h->port.fd = -1;
    h->tx_length = 0;
    uart_table[u].claimed_p = false;
    host_trace_release(u, h->port.name);
    if (byte >= 0) {
        host_offer_make(byte, h->identity);
        host_trace_offered(u, (uint8_t)byte);
    }
    // Without the device the lines read as down.
    machine_input_changed();
}

void uart_release(uint16_t base) { port_release(base, false); }
void uart_hand_over(uint16_t base) { port_release(base, true); }

// --- Idle --------------------------------------------------------------------------

nfds_t host_uart_poll_add(struct pollfd *fds, int *slots)
{
    nfds_t count = 0;
    for (int u = 0; u < UART_COUNT; u++) {
        host_uart *h = &host_uart_table[u];
        host_port *p = &h->port;
        if (p->fd < 0 || p->gone_p)
            continue;
        short events = 0;
        // Ask for bytes only when the buffer is used up, RBR is free and a
        // handler takes them: a program that is not taking them leaves them
        // in the kernel and does not wake up for them over and over.
        if (h->rx_position >= h->rx_length && !(uart_table[u].LSR & LSR_DATA_READY) && uart_taking_p(u))
            events |= POLLIN;
        // A server's close shows at once, also while nothing is taken.
        if (p->link->network_p)
            events |= POLLRDHUP;
        if (h->tx_length > 0 || p->link->output_pending_p(p))
            events |= POLLOUT;
        slots[count] = u;
        fds[count++] = {p->fd, events, 0};
    }
    return count;
}

void host_uart_polled(int u, short revents)
{
    host_uart *h = &host_uart_table[u];
    bool taking_p = h->rx_position >= h->rx_length && uart_taking_p(u);
    if (revents & POLLIN)
        rx_fill(h);
    if (revents & POLLOUT)
        tx_flush(h, false);
    // A hung-up link reports it on every poll.  What it still holds is read
    // while the program takes bytes; otherwise it is gone now.
    if (revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) {
        if (taking_p && !(revents & POLLIN))
            rx_fill(h);
        else if (!taking_p) {
            int error = 0;
            socklen_t size = sizeof error;
            if (getsockopt(h->port.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0)
                h->port.gone_reason = strerror(error);
            else if (revents & POLLRDHUP)
                h->port.gone_reason = "the other side closed";
            port_gone(h);
        }
    }
}

void host_uart_lines_read(void)
{
    for (host_uart &h : host_uart_table)
        if (h.port.fd >= 0)
            modem_lines_read(&h);
}
