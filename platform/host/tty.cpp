// The tty link: a serial port, a USB adapter or a pty.  The one place that
// knows termios, locking and the modem-line ioctls.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/link.h"
#include "platform/host/termios2.h"
#include "platform/machine.h"

static const tcflag_t CFLAG_FORMAT = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
static const tcflag_t size_table[] = {CS5, CS6, CS7, CS8};

static uint8_t termios_format(const struct termios *t)
{
    uint8_t format = 0;
    for (uint8_t size = 0; size < 4; size++)
        if ((t->c_cflag & CSIZE) == size_table[size])
            format = size;
    if (t->c_cflag & CSTOPB)
        format |= LCR_STOP_BITS;
    if (t->c_cflag & PARENB) {
        format |= LCR_PARITY_ENABLE;
        if (!(t->c_cflag & PARODD))
            format |= LCR_EVEN_PARITY;
        if (t->c_cflag & CMSPAR)
            format |= LCR_STICK_PARITY;
    }
    return format;
}

static void termios_set_format(struct termios *t, uint8_t format)
{
    t->c_cflag &= ~CFLAG_FORMAT;
    t->c_cflag |= size_table[format & LCR_WORD_LENGTH];
    if (format & LCR_STOP_BITS)
        t->c_cflag |= CSTOPB;
    if (format & LCR_PARITY_ENABLE) {
        t->c_cflag |= PARENB;
        if (!(format & LCR_EVEN_PARITY))
            t->c_cflag |= PARODD;
        if (format & LCR_STICK_PARITY)
            t->c_cflag |= CMSPAR;
    }
}

// ,SPEED: a driver does not refuse a rate it cannot make, it makes another;
// a line far from the rate asked for would only garble.  nullptr, or the reason.
static const char *forced_speed_set(host_port *p, int fd)
{
    static char refusal[96];
    uint32_t got = termios2_set_speed(fd, p->forced_bps);
    if (got == 0)
        return strerror(errno);
    if (speed_close_p(p->forced_bps, got))
        return nullptr;
    snprintf(refusal, sizeof refusal, "the device runs at %u bps when asked for %u", (unsigned)got,
             (unsigned)p->forced_bps);
    return refusal;
}

// Open in the order that leaves nothing behind on failure: open without
// becoming the controlling terminal, check it is a tty, lock, save, set.
static const char *tty_open(host_port *p)
{
    if (p->forced_bps != 0 && (p->forced_bps < TTY_BPS_MIN || p->forced_bps > TTY_BPS_MAX))
        return "invalid option";
    const char *reason = nullptr;
    struct termios raw;
    int bits;
    int fd = open(p->address, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    if (!isatty(fd)) {
        reason = "not a terminal";
        goto failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        reason = errno == EWOULDBLOCK ? "locked by another program" : strerror(errno);
        goto failed;
    }
    if (tcgetattr(fd, &p->found) < 0) {
        reason = strerror(errno);
        goto failed;
    }
    raw = p->found;
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) < 0) {
        reason = strerror(errno);
        goto failed;
    }
    // By number: the C library's termios has no word for 250000.
    p->bps_found = termios2_speed(fd);
    if (p->forced_bps != 0 && (reason = forced_speed_set(p, fd)) != nullptr) {
        tcsetattr(fd, TCSANOW, &p->found);
        termios2_set_speed(fd, p->bps_found);
        goto failed;
    }
    p->fd = fd;
    p->format_found = termios_format(&p->found);
    p->modem_lines_p = ioctl(fd, TIOCMGET, &bits) == 0;
    // Opening raises DTR and RTS; a device without the lines shows them up.
    p->mcr_found = MCR_DTR | MCR_RTS;
    if (p->modem_lines_p)
        p->mcr_found = (uint8_t)(((bits & TIOCM_DTR) ? MCR_DTR : 0) | ((bits & TIOCM_RTS) ? MCR_RTS : 0));
    return nullptr;
failed:
    // One way back: the lock and the descriptor go together.
    close(fd);
    return reason;
}

// A read of 0, or an error other than "nothing now", is a device gone: the
// far side of a pty closed, a USB adapter pulled.
ssize_t link_fd_read(host_port *p, uint8_t *bytes, size_t size)
{
    ssize_t n = read(p->fd, bytes, size);
    if (n > 0)
        return n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    p->gone_reason = n == 0 ? "the other side closed" : strerror(errno);
    return LINK_GONE;
}

ssize_t link_fd_write(host_port *p, const uint8_t *bytes, size_t count)
{
    ssize_t n = write(p->fd, bytes, count);
    if (n >= 0)
        return n;
    if (errno == EAGAIN || errno == EINTR)
        return 0;
    p->gone_reason = strerror(errno);
    return LINK_GONE;
}

bool link_nothing_pending_p(host_port *p)
{
    (void)p;
    return false;
}

static void tty_line_settings(host_port *p, uint32_t bps, uint8_t format, bool wait_p)
{
    struct termios t;
    if (tcgetattr(p->fd, &t) != 0)
        return;
    if (format != p->format_applied)
        termios_set_format(&t, format);
    // Also when only the speed changes: what was sent at the old one goes first.
    tcsetattr(p->fd, wait_p ? TCSADRAIN : TCSANOW, &t);
    if (bps != 0 && bps != p->bps_applied)
        termios2_set_speed(p->fd, bps);
}

static void tty_modem_control(host_port *p, uint8_t mcr)
{
    if (!p->modem_lines_p)
        return;
    int up = ((mcr & MCR_DTR) ? TIOCM_DTR : 0) | ((mcr & MCR_RTS) ? TIOCM_RTS : 0);
    int down = (TIOCM_DTR | TIOCM_RTS) & ~up;
    if (up)
        ioctl(p->fd, TIOCMBIS, &up);
    if (down)
        ioctl(p->fd, TIOCMBIC, &down);
}

static uint8_t tty_modem_lines(host_port *p)
{
    int bits;
    if (p->local_p || !p->modem_lines_p || ioctl(p->fd, TIOCMGET, &bits) != 0)
        return MSR_CTS | MSR_DSR | MSR_DCD;
    return (uint8_t)(((bits & TIOCM_CTS) ? MSR_CTS : 0) | ((bits & TIOCM_DSR) ? MSR_DSR : 0) |
                     ((bits & TIOCM_RI) ? MSR_RI : 0) | ((bits & TIOCM_CD) ? MSR_DCD : 0));
}

static size_t tty_discard(host_port *p)
{
    int waiting = 0;
    if (ioctl(p->fd, FIONREAD, &waiting) != 0)
        waiting = 0;
    tcflush(p->fd, TCIFLUSH);
    return (size_t)waiting;
}

// The settings found go back, except the speed and format the program set,
// and the close does not hang up: DTR and RTS stay as the registers left them.
static void tty_close(host_port *p, bool wait_p)
{
    struct termios t = p->found;
    if (p->format_applied != p->format_found)
        termios_set_format(&t, p->format_applied);
    // Without modem lines there is nothing to hang up: the settings go
    // back exactly as found.
    if (p->modem_lines_p)
        t.c_cflag &= ~HUPCL;
    // A device that went away takes what it can, without waiting.
    tcsetattr(p->fd, wait_p && !p->gone_p ? TCSADRAIN : TCSANOW, &t);
    // The speed by number too: the found flags name no rate beyond termios's names.
    uint32_t bps = p->bps_applied ? p->bps_applied : p->bps_found;
    if (bps != 0)
        termios2_set_speed(p->fd, bps);
    close(p->fd);
}

const host_link tty_link = {tty_open,          link_fd_read,    link_fd_write, link_nothing_pending_p, tty_line_settings,
                            tty_modem_control, tty_modem_lines, tty_discard,   tty_close,         false};
