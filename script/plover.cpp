// plover's frame: the remote-login guard, finding the script, its init line
// (port, speed, line format), opening the port, then parsing, checking the
// branch labels and running the script.
#include "script/plover.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/pc.h"
#include "script/lang.h"
#include "serial/serial.h"

// Enough for what a script receives between two Process statements.
enum { PLOVER_RING_SIZE = 4096 };
SERIAL_PROGRAM(PLOVER_RING_SIZE, true);

// EXIT_NO_INIT has the same value, 10, as the parse check's EXIT_BAD_COMMAND.
enum {
    EXIT_USAGE = 1,
    EXIT_NO_SCRIPT = 2,
    EXIT_BAD_PARITY = 7,
    EXIT_BAD_DATA_BITS = 8,
    EXIT_NO_INIT = 10,
    EXIT_NOT_CONFIRMED = 99,
};

// Each init word holds up to INIT_WORD_MAX characters plus its terminating zero.
enum {
    INIT_WORDS = 3,
    INIT_WORD_MAX = 15,
    // The line format word: data bits, parity letter, stop bits.
    FORMAT_DATA = 0,
    FORMAT_PARITY = 1,
    FORMAT_STOP = 2,
};

// Open until the program ends; a run in the same process (tests) closes the
// previous run's file first.
static FILE *script_file;

// Asks only when REMOTE is exactly "YES"; any answer but a lower-case y ends the program with code
// 99 before the script is opened.
static void remote_guard(void)
{
    const char *remote = getenv("REMOTE");
    if (!remote || strcmp(remote, "YES") != 0)
        return;
    console_text("You appear to be logged in remotely, judging by the environment\n");
    console_text("variable REMOTE, so it strikes me as somewhat peculiar that you\n");
    console_text("want to run PLOVER. Are you sure you want to do it? (y or n) --> ");
    console_flush();
    if (line_getc() == 'y') {
        console_text("OK, you're the boss!");
        return;
    }
    console_text("I didn't think so!\n");
    program_exit(EXIT_NOT_CONFIRMED);
}

// Space, tab, line feed, vertical tab, form feed and carriage return, the same set lang.cpp's
// number scans skip.
static bool init_space_p(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The first three white-space separated words; false when there are fewer
// or one is longer than INIT_WORD_MAX.
static bool init_words(const char *line, char words[INIT_WORDS][INIT_WORD_MAX + 1])
{
    const char *p = line;
    for (int i = 0; i < INIT_WORDS; i++) {
        while (init_space_p(*p))
            p++;
        // A line that ends before the third word is refused; words after the third are ignored.
        if (*p == 0)
            return false;
        int length = 0;
        for (; *p && !init_space_p(*p); p++) {
            // Stops on a sixteenth character before storing it, so each word and its zero fit in
            // INIT_WORD_MAX + 1 bytes.
            if (length == INIT_WORD_MAX)
                return false;
            words[i][length++] = *p;
        }
        words[i][length] = 0;
    }
    return true;
}

// An init-line number: no digits read as 0.
static int32_t init_value(const char *word)
{
    // Starts at 0 because scan_decimal writes nothing when the word has no leading digits: "COM1"
    // gives 0, "9600bps" gives 9600.
    int32_t value = 0;
    scan_decimal(word, &value);
    return value;
}

// Only reached before port_open, so there is no port to close first.
[[noreturn]] static void refuse_init(const char *message, int code)
{
    console_text(message);
    program_exit(code);
}

// Must be the script file's first read: parse_script counts statement lines on from it, using
// whether this read was cut at SCRIPT_LINE_MAX characters.
static void read_init_line(void)
{
    char line[SCRIPT_TEXT_SIZE];
    // Zero-filled so a format word shorter than three characters reads zeros at the missing
    // positions and fails its check, e.g. "8" fails as bad parity.
    char words[INIT_WORDS][INIT_WORD_MAX + 1] = {};
    if (!script_read_line(script_file, line) || !init_words(line, words))
        refuse_init("Can't read init params.\n", EXIT_NO_INIT);
    // A port outside 1..8, or a word with no digits (read as 0), is refused.
    if (!port_choose(init_value(words[0])))
        refuse_init("Bad port choice.\n", EXIT_BAD_PORT);
    // The speed must equal one of speed_table's rates exactly, e.g. 9600; 9601 is refused.
    if (!speed_choose(init_value(words[1])))
        refuse_init("Bad speed.\n", EXIT_BAD_SPEED);

    const char *format = words[2];
    uint8_t lcr = 0;
    // Checked in the order parity, data bits, stop bits, so "9X1" reports bad parity; characters
    // after the third are not looked at.
    switch (format[FORMAT_PARITY]) {
    case 'E': case 'e': lcr |= LCR_PARITY_EVEN; break;
    case 'O': case 'o': lcr |= LCR_PARITY_ODD; break;
    case 'N': case 'n': break;
    default: refuse_init("Bad parity.\n", EXIT_BAD_PARITY);
    }
    switch (format[FORMAT_DATA]) {
    case '7': lcr |= LCR_DATA7; break;
    case '8': lcr |= LCR_DATA8; break;
    default: refuse_init("Bad data bits.\n", EXIT_BAD_DATA_BITS);
    }
    switch (format[FORMAT_STOP]) {
    case '1': break;
    case '2': lcr |= LCR_STOP2; break;
    default: refuse_init("Bad stop bits.\n", EXIT_BAD_STOP_BITS);
    }
    // Stored only once all three fields pass; port_open later writes it to the UART.
    port_config.lcr = lcr;
}

// Runs after port_open, so it closes the port before exiting; exits 10 for a bad command character
// and 11 for every other refusal.
static void plover_fail(const parse_failure *failure)
{
    bool show_line_p = true;
    int number = failure->number;
    switch (failure->error) {
    case PARSE_MISSING_SPACE:
        console_printf("Missing first delimiting space at statement %d.\n", number);
        break;
    case PARSE_BAD_SCAN:
        // A label definition takes no statement number, so its message names the statement that
        // follows it.
        if (failure->command == ':') {
            console_printf("Bad scan of label (:) before statement %d.\n", number);
            show_line_p = false;
        } else {
            console_printf("Bad scan of %s at statement %d.\n", failure->name, number);
        }
        break;
    case PARSE_LABEL_RANGE:
        console_printf("Label %" PRId32 " out of range.\n", failure->value);
        show_line_p = false;
        break;
    case PARSE_LABEL_DUPLICATED:
        console_printf("Label %" PRId32 " duplicated at statement %d.\n", failure->value, number);
        show_line_p = false;
        break;
    case PARSE_QUIT_RESERVED:
        console_printf("Quit with reserved exit code (!=0&&<128) at statement %d.\n", number);
        show_line_p = false;
        break;
    case PARSE_BAD_COMMAND:
        console_printf("Bad command character %c at statement %d.\n", failure->command, number);
        break;
    case PARSE_TOO_LONG:
    // parse_script never reports PARSE_OK; it shares the too-long message so every enumerator is
    // handled.
    case PARSE_OK:
        console_text("Program too long.\n");
        show_line_p = false;
        break;
    }
    if (show_line_p)
        console_printf("Statement reads:\n%s\n", failure->line);
    port_close();
    program_exit(parse_exit_code(failure->error));
}

// With no line callback, plover prints nothing per line as it parses.
static const script_reporter plover_reporter = {nullptr, plover_fail};

// Reports only the first branch to an undefined label, with the stored kind, e.g. "Unlisted label
// 5 at statement 3 (g)." for a Goto written with G.
static void check_labels(void)
{
    console_text("Checking branch label validity...\n");
    int at = next_unlisted(0);
    if (at < 0)
        return;
    console_printf("Unlisted label %d at statement %d (%c).\n", statement_table[at].label, at,
                   statement_table[at].kind);
    port_close();
    program_exit(EXIT_UNLISTED_LABEL);
}

int plover_main(int argc, char **argv)
{
    serial_init();
    // A run in the same process closes the previous run's script, after serial_init has reset the
    // driver state.
    if (script_file) {
        fclose(script_file);
        script_file = nullptr;
    }
    console_text("PLOVER script runner\n");
    remote_guard();
    if (argc != 2) {
        console_text("USAGE: plover <script file basename>\n");
        console_text("The environment variable TERMPATH is used for the script file if set.\n");
        program_exit(EXIT_USAGE);
    }
    script_file = script_open(argv[1]);
    if (!script_file) {
        script_open_failed(argv[1]);
        program_exit(EXIT_NO_SCRIPT);
    }
    read_init_line();
    // Label definitions in parse_script count on every label starting undefined, so this must come
    // before parsing.
    label_table_clear();

    // Saves the vector and mask before the break handler is set, so a break before port_open
    // already has them to put back.
    port_save_vector();
    on_break(break_exit);
    keyboard_open();
    port_open();

    // Parsed only after the port is open, so plover_fail and check_labels close it on a refusal.
    parse_script(script_file, &plover_reporter);
    check_labels();
    // Never returns, so plover_main needs no return of its own.
    execute_script();
}
