// The front end shared by the five transfer programs: arguments, title,
// file, port, and the one closing path.
#include "platform/about.h"
#include "platform/pc.h"
#include "serial/serial.h"
#include "xmodem/xmodem.h"

enum {
    ARGS_WANTED = 4,
    ARG_PORT = 1,
    ARG_SPEED = 2,
    ARG_STOP_BITS = 3,
    ARG_PATH = 4,
    // Larger numbers are refused anyway; stop before 32 bits overflow.
    NUMBER_CAP = 100000000,
    DECIMAL = 10,
};

const xmodem_mode *xmodem_now;
int xmodem_file = -1;
const char *xmodem_path;

// Leading blanks and tabs, an optional sign, digits up to any other
// character; no digits read as 0.
static int32_t arg_number(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    bool negative_p = false;
    if (*text == '+' || *text == '-')
        negative_p = (*text++ == '-');
    int32_t value = 0;
    while (*text >= '0' && *text <= '9') {
        if (value < NUMBER_CAP)
            value = value * DECIMAL + (*text - '0');
        text++;
    }
    return negative_p ? -value : value;
}

// A receiver's file is not emptied here: a bad argument or a port that will
// not open must leave an existing file as it was.
static int open_file(const xmodem_mode *mode, const char *path)
{
    return mode->sender_p ? file_open_read(path) : file_open_write(path);
}

// The receiver's file is emptied once the port stands, just before the
// dialogue.
static void empty_file(const char *path)
{
    if (!file_empty(xmodem_file)) {
        console_printf("Error opening file %s.\n", path);
        xmodem_close_exit(EXIT_FILE);
    }
}

// Ctrl-C, SIGTERM or SIGHUP: the peer is told, with the cancel lrzsz sends,
// so that it stops at once instead of waiting out its limits.
static void xmodem_break(void)
{
    uint8_t cancel[2 * BREAK_CANS];
    for (int i = 0; i < BREAK_CANS; i++) {
        cancel[i] = CAN;
        cancel[BREAK_CANS + i] = BS;
    }
    send_within_tick(cancel, 2 * BREAK_CANS);
    break_exit();
}

void xmodem_close_exit(int code)
{
    port_close();
    program_exit(code);
}

int xmodem_main(const xmodem_mode *mode, int argc, char **argv)
{
    xmodem_now = mode;
    xmodem_file = -1;
    serial_init();

    const char *path = argc > ARG_PATH ? argv[ARG_PATH] : "";
    xmodem_path = path;
    console_printf("%s %s, XMODEM file transfer over a PC serial port.\n", mode->name, SUITE_VERSION);
    console_printf("%s of %s.\n", mode->title, path);
    if (argc != ARGS_WANTED + 1) {
        console_text("USAGE: osprey <comnum> <bps> <stopbits> <file pathname>\n");
        program_exit(EXIT_USAGE);
    }

    xmodem_file = open_file(mode, path);
    if (xmodem_file < 0) {
        console_printf("Error opening file %s.\n", path);
        program_exit(EXIT_FILE);
    }
    if (!port_choose(arg_number(argv[ARG_PORT]))) {
        console_text("Bad port choice.\n");
        program_exit(EXIT_BAD_PORT);
    }
    if (!speed_choose(arg_number(argv[ARG_SPEED]))) {
        console_text("Bad speed.\n");
        program_exit(EXIT_BAD_SPEED);
    }
    port_config.lcr = LCR_DATA8;
    if (argv[ARG_STOP_BITS][0] == '2')
        port_config.lcr |= LCR_STOP2;
    else if (argv[ARG_STOP_BITS][0] != '1') {
        console_text("Bad stop bits.\n");
        program_exit(EXIT_BAD_STOP_BITS);
    }

    on_break(xmodem_break);
    port_open();
    if (mode->sender_p)
        xmodem_send();
    empty_file(path);
    xmodem_receive();
}
