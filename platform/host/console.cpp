// The terminal side of the host backend: one reader of standard input that
// feeds both the key channel and the line channel, the buffered screen
// output, and the cursor on a 25-row screen anchored to the terminal's bottom.
#include "platform/host/host.h"
#include "platform/machine.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/keys.h"
#include "platform/pc.h"

enum {
    IN_BUF_SIZE = 4096,
    LINE_BUF_SIZE = 1024,
    OUT_BUF_SIZE = 4096,
    PRINTF_BUF_SIZE = 1024,
    CURSOR_SEQ_SIZE = 32,
    // A key's sequence arrives at once; an ESC with nothing behind it for
    // this long was the Escape key.
    ESC_WAIT_MS = 50,
    WAIT_FOREVER = -1,
    SCREEN_ROWS = 25,
    TAB_WIDTH = 8,
    FIRST_COLUMN = 1,
    NO_SCAN = -1,
};

enum term_mode {
    MODE_USER,  // the settings the user had
    MODE_KEYS,  // one key at a time, no echo, Ctrl-C still a signal
    MODE_LINE,  // a line with echo and editing
};

static bool console_ready_p;
static bool in_tty_p;
static bool out_tty_p;
static bool user_saved_p;
static struct termios user_settings;
static term_mode current_mode = MODE_USER;
static struct termios current_settings;  // what set_mode last applied
static bool keyboard_taken_p;

// Bytes read from standard input that no channel has taken yet.
static uint8_t in_buf[IN_BUF_SIZE];
static size_t in_len;
static bool in_ended_p;
static int64_t last_input_ms;

// The line the line channel is handing out, byte by byte.
static uint8_t line_buf[LINE_BUF_SIZE];
static size_t line_len;
static size_t line_pos;

// A key that key_waiting found and nobody has read yet.
static bool key_held_p;
static uint16_t waiting_key;
// The scan code key_read still owes after returning 0 for a key without a character.
static int owed_scan = NO_SCAN;

static uint8_t out_buf[OUT_BUF_SIZE];
static size_t out_len;
static int out_column = FIRST_COLUMN;

// Ctrl-Z: the shell gets the user's settings while the program is stopped,
// and the program takes its own again when it is continued.
static void on_terminal_stop(int)
{
    int saved_errno = errno;
    bool changed_p = current_mode != MODE_USER;
    if (changed_p)
        tcsetattr(STDIN_FILENO, TCSANOW, &user_settings);
    kill(getpid(), SIGSTOP);
    if (changed_p)
        tcsetattr(STDIN_FILENO, TCSANOW, &current_settings);
    errno = saved_errno;
}

void host_console_init(void)
{
    if (console_ready_p)
        return;
    console_ready_p = true;
    in_tty_p = isatty(STDIN_FILENO);
    out_tty_p = isatty(STDOUT_FILENO);
    user_saved_p = in_tty_p && tcgetattr(STDIN_FILENO, &user_settings) == 0;
    if (user_saved_p) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = on_terminal_stop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTSTP, &action, nullptr);
    }
}

// --- Terminal modes: the one place that knows termios ----------------------

static void set_mode(term_mode mode)
{
    if (!user_saved_p || mode == current_mode)
        return;
    struct termios t = user_settings;
    if (mode == MODE_KEYS) {
        t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        t.c_lflag |= ISIG;
        t.c_iflag &= ~(tcflag_t)IXON;  // Ctrl-S and Ctrl-Q are keys too
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    } else if (mode == MODE_LINE) {
        t.c_lflag |= ICANON | ECHO | ISIG;
    }
    // TCSANOW: switching must never throw away what the user has typed.
    while (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0 && errno == EINTR) {
    }
    current_settings = t;
    current_mode = mode;
}

static term_mode program_mode(void)
{
    return keyboard_taken_p ? MODE_KEYS : MODE_USER;
}

// After a read the terminal stays in that read's mode until the next read
// of the other kind (or the exit), so keys typed ahead between two key reads
// are neither echoed nor held back for an Enter; a program that has taken
// the keyboard gets its key mode back.
static void read_done(void)
{
    if (keyboard_taken_p)
        set_mode(MODE_KEYS);
}

void host_console_restore(void)
{
    host_console_init();
    console_flush();
    set_mode(MODE_USER);
}

void host_console_resume(void)
{
    host_console_init();
    set_mode(program_mode());
}

static void read_ready_input(void);

int host_console_poll_fd(void)
{
    host_console_init();
    if (!keyboard_taken_p)
        return -1;
    // Keys the program has not taken yet are read in here, so a wait does not
    // wake for them again and again; it watches for more once they are taken.
    read_ready_input();
    if (in_ended_p || in_len > 0 || key_held_p)
        return -1;
    return STDIN_FILENO;
}

void keyboard_open(void)
{
    platform_enter();
    host_console_init();
    keyboard_taken_p = true;
    set_mode(MODE_KEYS);
}

// --- Reading standard input ---------------------------------------------------

static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits until standard input is readable (true) or timeout_ms has passed
// (false).  Break signals are blocked outside the wait itself, so one that
// comes just before it still interrupts it and the break runs.
static bool wait_input(int timeout_ms)
{
    sigset_t breaks, old;
    sigemptyset(&breaks);
    sigaddset(&breaks, SIGINT);
    sigaddset(&breaks, SIGTERM);
    sigaddset(&breaks, SIGHUP);
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        sigprocmask(SIG_BLOCK, &breaks, &old);
        host_break_check();
        struct timespec left, *limit = NULL;
        if (deadline >= 0) {
            int64_t ms = deadline - now_ms();
            if (ms < 0)
                ms = 0;
            left.tv_sec = (time_t)(ms / 1000);
            left.tv_nsec = (long)(ms % 1000) * 1000000;
            limit = &left;
        }
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        int ready = ppoll(&p, 1, limit, &old);
        int why = errno;
        sigprocmask(SIG_SETMASK, &old, NULL);
        host_break_check();
        host_deliver();
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (why != EINTR)
            return true;  // let the read report what is wrong
    }
}

// Reads what standard input has into in_buf; marks its end (or a terminal
// that has gone) in in_ended.
static void read_input(void)
{
    if (in_ended_p || in_len == IN_BUF_SIZE)
        return;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, in_buf + in_len, IN_BUF_SIZE - in_len);
        if (got > 0) {
            in_len += (size_t)got;
            last_input_ms = now_ms();
            return;
        }
        if (got < 0 && errno == EINTR) {
            host_break_check();
            continue;
        }
        if (got < 0 && errno == EAGAIN)
            return;
        in_ended_p = true;
        return;
    }
}

// Reads what has already come, without waiting.
static void read_ready_input(void)
{
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (!in_ended_p && poll(&p, 1, 0) > 0)
        read_input();
}

static void in_consume(size_t count)
{
    memmove(in_buf, in_buf + count, in_len - count);
    in_len -= count;
}

// --- The key channel ----------------------------------------------------------

// Takes the next whole key from in_buf, dropping sequences no key stands for.
static bool take_key(bool more_may_follow_p, uint16_t *word)
{
    while (in_len > 0) {
        key_match m = key_translate(in_buf, in_len, more_may_follow_p);
        if (m.used == 0)
            return false;
        in_consume(m.used);
        if (m.key_p) {
            *word = m.word;
            return true;
        }
    }
    return false;
}

bool key_waiting(void)
{
    platform_enter();
    host_console_init();
    console_flush();
    if (key_held_p || owed_scan != NO_SCAN)
        return true;
    read_ready_input();
    bool more_may_follow_p = !in_ended_p && now_ms() - last_input_ms < ESC_WAIT_MS;
    key_held_p = take_key(more_may_follow_p, &waiting_key);
    return key_held_p;
}

uint16_t bios_key_read(void)
{
    platform_enter();
    host_console_init();
    console_flush();
    if (key_held_p) {
        key_held_p = false;
        return waiting_key;
    }
    set_mode(MODE_KEYS);
    uint16_t word = KEY_END_OF_INPUT;
    for (;;) {
        if (take_key(!in_ended_p, &word))
            break;
        if (in_ended_p) {
            word = KEY_END_OF_INPUT;
            break;
        }
        // Part of a sequence: its rest comes at once, or the bytes stand alone.
        int timeout = in_len > 0 ? ESC_WAIT_MS : WAIT_FOREVER;
        if (wait_input(timeout))
            read_input();
        else if (take_key(false, &word))
            break;
    }
    read_done();
    return word;
}

int key_read(void)
{
    platform_enter();
    if (owed_scan != NO_SCAN) {
        int scan = owed_scan;
        owed_scan = NO_SCAN;
        return scan;
    }
    uint16_t word = bios_key_read();
    if (word == KEY_END_OF_INPUT)
        return -1;
    int character = word & 0xff;
    if (character == 0)
        owed_scan = word >> 8;
    return character;
}

// --- The line channel ---------------------------------------------------------

// Moves the first count bytes of in_buf into line_buf as the current line.
static void take_line(size_t count)
{
    if (count > LINE_BUF_SIZE)
        count = LINE_BUF_SIZE;  // a longer line comes in pieces
    memcpy(line_buf, in_buf, count);
    line_len = count;
    line_pos = 0;
    in_consume(count);
}

int line_getc(void)
{
    platform_enter();
    host_console_init();
    if (line_pos < line_len)
        return line_buf[line_pos++];
    console_flush();
    set_mode(MODE_LINE);
    for (;;) {
        const uint8_t *end = (const uint8_t *)memchr(in_buf, '\n', in_len);
        if (end != NULL) {
            take_line((size_t)(end - in_buf) + 1);
            break;
        }
        if (in_len >= LINE_BUF_SIZE || in_ended_p) {
            take_line(in_len);
            break;
        }
        if (wait_input(WAIT_FOREVER))
            read_input();
    }
    read_done();
    if (line_len == 0)
        return -1;
    return line_buf[line_pos++];
}

// --- The screen ------------------------------------------------------------------

void console_flush(void)
{
    size_t done = 0;
    while (done < out_len) {
        ssize_t wrote = write(STDOUT_FILENO, out_buf + done, out_len - done);
        if (wrote > 0)
            done += (size_t)wrote;
        else if (wrote < 0 && errno == EINTR)
            continue;
        else
            break;  // the output has gone (closed pipe, hung-up terminal)
    }
    out_len = 0;
}

static void out_put(uint8_t byte)
{
    if (out_len == OUT_BUF_SIZE)
        console_flush();
    out_buf[out_len++] = byte;
}

// The program's own texts go out as the PC's screen shows them: a tab
// becomes blanks up to the next stop, where a terminal would only move over
// old text.  A byte the program passes on (what a line received) goes out
// unchanged.
static void out_byte(uint8_t byte, bool expand_tab_p)
{
    host_console_init();
    if (!out_tty_p) {
        out_put(byte);
        return;
    }
    switch (byte) {
    case '\t':
        if (expand_tab_p) {
            do {
                out_put(' ');
                out_column++;
            } while ((out_column - FIRST_COLUMN) % TAB_WIDTH != 0);
            return;
        }
        out_column += TAB_WIDTH - (out_column - FIRST_COLUMN) % TAB_WIDTH;
        break;
    case '\n':
    case '\r':
        out_column = FIRST_COLUMN;
        break;
    case '\b':
        if (out_column > FIRST_COLUMN)
            out_column--;
        break;
    default:
        if (byte >= ' ')
            out_column++;
        break;
    }
    out_put(byte);
}

void console_byte(uint8_t byte)
{
    out_byte(byte, false);
}

void console_write(const void *bytes, size_t count)
{
    const uint8_t *b = (const uint8_t *)bytes;
    for (size_t i = 0; i < count; i++)
        out_byte(b[i], true);
}

void console_text(const char *text)
{
    console_write(text, strlen(text));
}

void console_printf(const char *format, ...)
{
    char text[PRINTF_BUF_SIZE];
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length >= (int)sizeof text) {
        char *longer = (char *)malloc((size_t)length + 1);
        if (longer != NULL) {
            vsnprintf(longer, (size_t)length + 1, format, again);
            console_write(longer, (size_t)length);
            free(longer);
            length = 0;
        } else {
            length = (int)sizeof text - 1;
        }
    }
    va_end(again);
    if (length > 0)
        console_write(text, (size_t)length);
}

static int terminal_rows(void)
{
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
        return size.ws_row;
    return SCREEN_ROWS;
}

void cursor_to(int row, int col)
{
    host_console_init();
    if (out_tty_p) {
        // The 25 rows are the terminal's bottom 25; a shorter terminal loses the top ones.
        int terminal_row = terminal_rows() - SCREEN_ROWS + row;
        if (terminal_row < 1)
            terminal_row = 1;
        char seq[CURSOR_SEQ_SIZE];
        int length = snprintf(seq, sizeof seq, "\033[%d;%dH", terminal_row, col);
        for (int i = 0; i < length; i++)
            out_put((uint8_t)seq[i]);
        out_column = col;
    }
    console_flush();
}
