// The host backend: the shared machine model over Linux devices, the real
// clock, signals and the system's command interpreter.  The terminal side
// (keyboard, screen) is host_console.cpp.
//
// Each claimed UART is an open tty (a serial port, a USB adapter or a pty)
// with a receive buffer filled by bulk reads and a transmit queue written
// when the program idles, releases the port or fills the queue.  Bytes are
// read from the kernel only while the program takes them, so a program
// that falls behind leaves them in the kernel, which pushes back on the
// sender.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/host.h"
#include "platform/machine.h"

enum {
    HOST_RX_BUFFER = 4096,
    HOST_TX_QUEUE = 4096,
    DEVICE_PATH_MAX = 256,
    // After a read, status reads that do not ask the device again.
    RX_POLLS_PER_READ = 1024,
    // Interpreter exec failed in the child.
    EXEC_FAILED = 127,
};

struct host_device {
    int fd;
    char path[DEVICE_PATH_MAX];
    struct termios found;
    bool modem_lines_p;  // TIOCMGET works (not on a pty)
    bool hung_up_p;
    uint16_t divisor_found;
    uint8_t format_found;
    uint16_t divisor_applied;
    uint8_t format_applied;
    uint8_t lines;  // MSR's line bits as last read
    uint8_t rx[HOST_RX_BUFFER];
    size_t rx_length;
    size_t rx_position;
    uint32_t rx_polls_to_skip;  // left before a status read may read again
    uint8_t tx[HOST_TX_QUEUE];
    size_t tx_length;
};

static host_device host_device_table[UART_COUNT];

static volatile sig_atomic_t break_signal;
static int signal_pipe[2] = {-1, -1};
static void (*break_handler)(void);
static bool in_break_handler_p;

static const char *const device_variable_table[UART_COUNT] = {"COM1", "COM2", "COM3", "COM4"};
static const char *const device_default_table[UART_COUNT] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2",
                                                             "/dev/ttyS3"};

// --- Signals ---------------------------------------------------------------

static void on_signal(int signal_number)
{
    int saved_errno = errno;
    break_signal = signal_number;
    char byte = 0;
    if (write(signal_pipe[1], &byte, 1) < 0) {
        // The pipe is full: a wake-up is already pending.
    }
    errno = saved_errno;
}

// Signal handlers go in before main, so a signal never kills a program
// with its terminal or port left changed.  No SA_RESTART: a blocking read must
// return to act on the signal.
__attribute__((constructor)) static void host_start(void)
{
    for (host_device &h : host_device_table)
        h.fd = -1;
    // rx_fill and modem_lines_read report every arrival and line change,
    // tx_flush every drain.
    machine_inputs_reported_p = true;
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        signal_pipe[0] = signal_pipe[1] = -1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

static void signal_pipe_drain(void)
{
    char bytes[64];
    while (signal_pipe[0] >= 0 && read(signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

void host_break_check(void)
{
    if (!break_signal)
        return;
    break_signal = 0;
    signal_pipe_drain();
    // The handler's own platform calls must not start it again.
    if (in_break_handler_p)
        return;
    if (!break_handler)
        program_exit(EXIT_BREAK);
    in_break_handler_p = true;
    break_handler();
    in_break_handler_p = false;
}

void backend_break_check(void) { host_break_check(); }

void on_break(void (*handler)(void))
{
    platform_enter();
    break_handler = handler;
}

void program_exit(int code)
{
    console_flush();
    host_console_restore();
    exit(code);
}

// --- Line settings: the one place that knows termios ------------------------

struct termios_speed {
    speed_t code;
    uint32_t bps;
};
static const termios_speed termios_speed_table[] = {
    {B50, 50},       {B75, 75},       {B110, 110},     {B134, 134},     {B150, 150},   {B200, 200},
    {B300, 300},     {B600, 600},     {B1200, 1200},   {B1800, 1800},   {B2400, 2400}, {B4800, 4800},
    {B9600, 9600},   {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200},
};

static const tcflag_t CFLAG_FORMAT = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
static const tcflag_t size_table[] = {CS5, CS6, CS7, CS8};

static void termios_to_registers(const struct termios *t, uint16_t *divisor, uint8_t *lcr)
{
    speed_t code = cfgetospeed(t);
    *divisor = 0;  // B0: no speed the divisor can show
    for (const termios_speed &row : termios_speed_table)
        if (row.code == code)
            *divisor = (uint16_t)((UART_CLOCK_DIVIDEND + row.bps / 2) / row.bps);
    if (code != B0 && *divisor == 0)
        *divisor = 1;  // faster than the 8250 can go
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
    *lcr = format;
}

static void registers_to_termios(uint16_t divisor, uint8_t lcr, bool speed_p, bool format_p, struct termios *t)
{
    if (speed_p && divisor != 0) {
        uint32_t bps = UART_CLOCK_DIVIDEND / divisor;
        const termios_speed *nearest = &termios_speed_table[0];
        for (const termios_speed &row : termios_speed_table)
            if ((row.bps > bps ? row.bps - bps : bps - row.bps) <
                (nearest->bps > bps ? nearest->bps - bps : bps - nearest->bps))
                nearest = &row;
        cfsetispeed(t, nearest->code);
        cfsetospeed(t, nearest->code);
    }
    if (format_p) {
        t->c_cflag &= ~CFLAG_FORMAT;
        t->c_cflag |= size_table[lcr & LCR_WORD_LENGTH];
        if (lcr & LCR_STOP_BITS)
            t->c_cflag |= CSTOPB;
        if (lcr & LCR_PARITY_ENABLE) {
            t->c_cflag |= PARENB;
            if (!(lcr & LCR_EVEN_PARITY))
                t->c_cflag |= PARODD;
            if (lcr & LCR_STICK_PARITY)
                t->c_cflag |= CMSPAR;
        }
    }
}

// --- Modem lines -------------------------------------------------------------

static void modem_lines_read(host_device *h)
{
    int bits;
    uint8_t lines = MSR_CTS | MSR_DSR | MSR_DCD;
    if (h->modem_lines_p && ioctl(h->fd, TIOCMGET, &bits) == 0)
        lines = (uint8_t)(((bits & TIOCM_CTS) ? MSR_CTS : 0) | ((bits & TIOCM_DSR) ? MSR_DSR : 0) |
                          ((bits & TIOCM_RI) ? MSR_RI : 0) | ((bits & TIOCM_CD) ? MSR_DCD : 0));
    if (lines != h->lines)
        machine_input_changed();
    h->lines = lines;
}

static void modem_lines_write(host_device *h, uint8_t mcr)
{
    if (!h->modem_lines_p)
        return;
    int up = ((mcr & MCR_DTR) ? TIOCM_DTR : 0) | ((mcr & MCR_RTS) ? TIOCM_RTS : 0);
    int down = (TIOCM_DTR | TIOCM_RTS) & ~up;
    if (up)
        ioctl(h->fd, TIOCMBIS, &up);
    if (down)
        ioctl(h->fd, TIOCMBIC, &down);
}

// --- Moving bytes --------------------------------------------------------------

static void rx_fill(host_device *h)
{
    if (h->fd < 0 || h->hung_up_p || h->rx_position < h->rx_length)
        return;
    ssize_t n = read(h->fd, h->rx, sizeof h->rx);
    h->rx_position = 0;
    h->rx_length = n > 0 ? (size_t)n : 0;
    if (n > 0)
        machine_input_changed();
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        h->hung_up_p = true;  // the far side of a pty closed, or the device went away
    h->rx_polls_to_skip = RX_POLLS_PER_READ;
}

// Send what is queued.  With wait, until all is written, a signal comes or
// the device fails; without, what the kernel takes now.
static void tx_flush(host_device *h, bool wait_p)
{
    size_t done = 0;
    while (h->fd >= 0 && done < h->tx_length) {
        ssize_t n = write(h->fd, h->tx + done, h->tx_length - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            done = h->tx_length;  // the device is gone: nothing will take these
            break;
        }
        if (!wait_p || break_signal)
            break;
        struct pollfd fds[2] = {{h->fd, POLLOUT, 0}, {signal_pipe[0], POLLIN, 0}};
        poll(fds, 2, -1);
    }
    memmove(h->tx, h->tx + done, h->tx_length - done);
    h->tx_length -= done;
    if (done > 0)
        machine_tx_moved((int)(h - host_device_table));
}

static void tx_flush_all(bool wait_p)
{
    for (host_device &h : host_device_table)
        if (h.fd >= 0 && h.tx_length > 0)
            tx_flush(&h, wait_p);
}

// --- The machine's backend ----------------------------------------------------

bool backend_rx_next(int u, bool fetch_p, uint8_t *byte)
{
    host_device *h = &host_device_table[u];
    if (h->rx_position >= h->rx_length && fetch_p) {
        // A program polling for data without idling (or sending, which
        // reads the status before every byte) asks the system only now and
        // then, not once per status read.
        if (h->rx_polls_to_skip > 0)
            h->rx_polls_to_skip--;
        else
            rx_fill(h);
    }
    if (h->rx_position >= h->rx_length)
        return false;
    *byte = h->rx[h->rx_position++];
    return true;
}

bool backend_tx_room_p(int u)
{
    host_device *h = &host_device_table[u];
    if (h->tx_length >= HOST_TX_QUEUE)
        tx_flush(h, false);
    return h->tx_length < HOST_TX_QUEUE;
}

bool backend_tx_empty_p(int u) { return host_device_table[u].tx_length == 0; }

void backend_tx(int u, uint8_t byte)
{
    host_device *h = &host_device_table[u];
    if (h->fd < 0)
        return;  // a UART with no device behind it sends into the void
    h->tx[h->tx_length++] = byte;
    if (h->tx_length == HOST_TX_QUEUE)
        tx_flush(h, false);
}

void backend_line_settings(int u)
{
    host_device *h = &host_device_table[u];
    const uart8250 *uart = &uart_table[u];
    uint16_t divisor = uart_divisor(uart);
    uint8_t format = uart->LCR & LCR_FORMAT;
    if (h->fd < 0 || (divisor == h->divisor_applied && format == h->format_applied))
        return;
    // What was queued at the old settings goes out at them.
    tx_flush(h, !in_break_handler_p);
    struct termios t;
    if (tcgetattr(h->fd, &t) == 0) {
        registers_to_termios(divisor, format, divisor != h->divisor_applied, format != h->format_applied, &t);
        tcsetattr(h->fd, in_break_handler_p ? TCSANOW : TCSADRAIN, &t);
    }
    h->divisor_applied = divisor;
    h->format_applied = format;
}

void backend_modem_control(int u)
{
    host_device *h = &host_device_table[u];
    if (h->fd >= 0)
        modem_lines_write(h, uart_table[u].MCR);
}

uint8_t backend_modem_lines(int u)
{
    host_device *h = &host_device_table[u];
    return h->fd >= 0 ? h->lines : (uint8_t)0;
}

void host_deliver(void) { machine_deliver(true); }

// --- Claiming and releasing ------------------------------------------------------

static void device_path(int u, char *path)
{
    const char *name = getenv(device_variable_table[u]);
    if (!name || !*name)
        name = device_default_table[u];
    snprintf(path, DEVICE_PATH_MAX, "%s", name);
}

// Open in the order that leaves nothing behind on failure: open without
// becoming the controlling terminal, check it is a tty, lock, save, set.
bool uart_claim(uint16_t base)
{
    platform_enter();
    int u = uart_index(base);
    if (u < 0)
        return false;
    host_device *h = &host_device_table[u];
    if (h->fd >= 0)
        return true;
    device_path(u, h->path);
    const char *reason = nullptr;
    struct termios raw;
    int fd = open(h->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = strerror(errno);
        goto failed;
    }
    if (!isatty(fd)) {
        reason = "not a terminal";
        goto failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        reason = errno == EWOULDBLOCK ? "locked by another program" : strerror(errno);
        goto failed;
    }
    if (tcgetattr(fd, &h->found) < 0) {
        reason = strerror(errno);
        goto failed;
    }
    raw = h->found;
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) < 0) {
        reason = strerror(errno);
        goto failed;
    }
    {
        h->fd = fd;
        h->hung_up_p = false;
        h->rx_length = h->rx_position = 0;
        h->rx_polls_to_skip = 0;
        h->tx_length = 0;
        termios_to_registers(&h->found, &h->divisor_found, &h->format_found);
        h->divisor_applied = h->divisor_found;
        h->format_applied = h->format_found;
        int bits;
        h->modem_lines_p = ioctl(fd, TIOCMGET, &bits) == 0;
        // Opening raises DTR and RTS; a device without the lines shows them up.
        uint8_t mcr = MCR_DTR | MCR_RTS;
        if (h->modem_lines_p)
            mcr = (uint8_t)(((bits & TIOCM_DTR) ? MCR_DTR : 0) | ((bits & TIOCM_RTS) ? MCR_RTS : 0));
        modem_lines_read(h);
        uart_table[u].claimed_p = true;
        uart_present(u, h->divisor_found, h->format_found, mcr);
        return true;
    }
failed:
    // One way back: the lock and the descriptor go together.
    if (fd >= 0)
        close(fd);
    console_printf("Cannot open serial port %s: %s.\n", h->path, reason);
    return false;
}

static void rx_drop(int u)
{
    host_device *h = &host_device_table[u];
    h->rx_length = h->rx_position = 0;
    tcflush(h->fd, TCIFLUSH);
    uart_rx_drop(u);
}

void uart_discard(uint16_t base)
{
    platform_enter();
    int u = uart_index(base);
    if (u >= 0 && host_device_table[u].fd >= 0)
        rx_drop(u);
}

// Deliver what has arrived, drop the rest, send what is queued, put the settings found back
// except the speed and format the program set, and close without hanging up.
void uart_release(uint16_t base)
{
    platform_enter();
    int u = uart_index(base);
    if (u < 0 || host_device_table[u].fd < 0)
        return;
    host_device *h = &host_device_table[u];
    machine_deliver(true);
    rx_drop(u);
    // Ending on a break, the program does not wait for a peer that is not
    // reading: what the kernel will not take now is dropped, and the
    // settings go back without waiting for the output to drain.
    bool waiting_p = !in_break_handler_p;
    tx_flush(h, waiting_p);
    struct termios t = h->found;
    registers_to_termios(h->divisor_applied, h->format_applied, h->divisor_applied != h->divisor_found,
                         h->format_applied != h->format_found, &t);
    // Without modem lines there is nothing to hang up: the settings go
    // back exactly as found.
    if (h->modem_lines_p)
        t.c_cflag &= ~HUPCL;
    tcsetattr(h->fd, waiting_p ? TCSADRAIN : TCSANOW, &t);
    close(h->fd);
    h->fd = -1;
    h->tx_length = 0;
    uart_table[u].claimed_p = false;
    // Without the device the lines read as down.
    machine_input_changed();
}

void cpu_idle(void)
{
    platform_enter();
    tx_flush_all(false);
    console_flush();
    struct pollfd fds[2 + UART_COUNT];
    int uart_slot[2 + UART_COUNT];
    nfds_t count = 0;
    fds[count++] = {signal_pipe[0], POLLIN, 0};
    uart_slot[0] = -1;
    int console_fd = host_console_poll_fd();
    if (console_fd >= 0) {
        uart_slot[count] = -1;
        fds[count++] = {console_fd, POLLIN, 0};
    }
    for (int u = 0; u < UART_COUNT; u++) {
        host_device *h = &host_device_table[u];
        if (h->fd < 0 || h->hung_up_p)
            continue;
        short events = 0;
        // Ask for bytes only when the buffer is used up, RBR is free and a
        // handler takes them: a program that is not taking them leaves them
        // in the kernel and does not wake up for them over and over.
        if (h->rx_position >= h->rx_length && !(uart_table[u].LSR & LSR_DATA_READY) && uart_taking_p(u))
            events |= POLLIN;
        if (h->tx_length > 0)
            events |= POLLOUT;
        uart_slot[count] = u;
        fds[count++] = {h->fd, events, 0};
    }
    int ready = poll(fds, count, host_ms_to_next_tick());
    for (nfds_t i = 0; ready > 0 && i < count; i++) {
        if (uart_slot[i] < 0 || !fds[i].revents)
            continue;
        host_device *h = &host_device_table[uart_slot[i]];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
            rx_fill(h);
        if (fds[i].revents & POLLOUT)
            tx_flush(h, false);
        // A hung-up device reports it on every poll: stop watching it.
        if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
            h->hung_up_p = true;
    }
    for (host_device &h : host_device_table)
        if (h.fd >= 0)
            modem_lines_read(&h);
    platform_enter();
}

// --- The command interpreter ------------------------------------------------------

static bool executable_file_p(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// COMSPEC when it names an executable file, else sh along PATH.
static bool find_interpreter(char *path, size_t size)
{
    const char *comspec = getenv("COMSPEC");
    if (comspec && executable_file_p(comspec)) {
        snprintf(path, size, "%s", comspec);
        return true;
    }
    const char *search = getenv("PATH");
    if (!search)
        search = "/bin:/usr/bin";
    while (*search) {
        size_t length = strcspn(search, ":");
        snprintf(path, size, "%.*s/sh", (int)(length ? length : 1), length ? search : ".");
        if (executable_file_p(path))
            return true;
        search += length + (search[length] == ':');
    }
    return false;
}

// Like system(3): while the command runs, Ctrl-C and Ctrl-\ belong to it
// and the program ignores them; SIGTERM and SIGHUP are kept and end the
// program (through its break handler) once the command has returned.
bool run_command(const char *text)
{
    platform_enter();
    char interpreter[DEVICE_PATH_MAX * 4];
    if (!find_interpreter(interpreter, sizeof interpreter))
        return false;
    console_flush();
    host_console_restore();
    int exec_pipe[2];
    bool started_p = false;
    if (pipe2(exec_pipe, O_CLOEXEC) == 0) {
        struct sigaction ignore, old_int, old_quit;
        memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &old_int);
        sigaction(SIGQUIT, &ignore, &old_quit);
        pid_t child = fork();
        if (child == 0) {
            signal(SIGINT, SIG_DFL);
            signal(SIGQUIT, SIG_DFL);
            signal(SIGPIPE, SIG_DFL);
            close(exec_pipe[0]);
            execl(interpreter, interpreter, "-c", text, (char *)nullptr);
            int error = errno;
            if (write(exec_pipe[1], &error, sizeof error) < 0) {
                // The parent sees a short read either way.
            }
            _exit(EXEC_FAILED);
        }
        close(exec_pipe[1]);
        if (child > 0) {
            int error;
            ssize_t n;
            do
                n = read(exec_pipe[0], &error, sizeof error);
            while (n < 0 && errno == EINTR);
            started_p = n == 0;
            int status;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        close(exec_pipe[0]);
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
    }
    host_console_resume();
    return started_p;
}
