// The help texts of the eight programs, one row each, and the shared
// paragraphs they are built from.
#include "platform/about.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Which shared paragraphs a program's help ends with.
enum {
    // Both rows of environment_table that carry this bit print under it, so a program with
    // USES_PORTS gets the COM1..COM4 paragraph and the SERIAL_TRACE one together.
    USES_PORTS = 0x01,     // COM1..COM4
    USES_TERMPATH = 0x02,
    USES_REMOTE = 0x04,
    USES_COMSPEC = 0x08,
};

// One row per program; answer_standard_options finds a row by its exact name and print_help prints
// its fields in a fixed order: usage, description, the transfer arguments, the environment
// paragraphs its bits pick, the exit codes, then the cancel note.
struct help_row {
    const char *name;
    const char *usage;        // the arguments after the name
    const char *description;  // what it does and what its arguments mean
    // Printed as it stands, so each row's text must carry BREAK_CODE itself, as every row here
    // does.
    const char *exit_codes;   // its own codes; 99 is common to all
    int environment;          // USES_ bits
    bool transfer_p;          // one of the five transfer programs
};

// Printed only for rows with transfer_p set, after the description and a blank line.
static const char transfer_arguments[] =
    "  COMNUM    the port choice, 1 to 8\n"
    "  BPS       300, 1200, 2400, 9600, 19200, 38400 or 57600\n"
    "  STOPBITS  1 or 2; the line has 8 data bits and no parity\n";

// Every program ends so on a break (wren and kestrel too).
#define BREAK_CODE "  99   Ctrl-C, SIGTERM or SIGHUP\n"

// Shared by the three sender rows, as receiver_codes is by the two receiver rows.
static const char sender_codes[] =
    "  0    the file was sent and its end acknowledged\n"
    "  1    not four arguments\n"
    "  2    the file does not open, or is a directory\n"
    "  3    the port's device cannot be opened, or went away\n"
    "  4    bad port choice\n"
    "  5    bad speed\n"
    "  6    reading the file failed\n"
    "  9    bad stop bits\n"
    "  10   no start request, or another byte came first\n"
    "  11   a block was answered with CAN or not at all\n"
    "  13   the EOT was not acknowledged\n"
    "  14   a block was refused more than ten times\n"
    BREAK_CODE;

static const char receiver_codes[] =
    "  0    the file was received and its end acknowledged\n"
    "  1    not four arguments\n"
    "  2    the file cannot be created\n"
    "  3    the port's device cannot be opened, or went away\n"
    "  4    bad port choice\n"
    "  5    bad speed\n"
    "  9    bad stop bits\n"
    "  10   no block came after ten start requests\n"
    "  11   no next block or EOT in 11 seconds, or a CAN from the sender\n"
    "  12   ten passes without an accepted block\n"
    "  13   writing the file failed\n"
    "  14   the sender skipped a block; the transfer was cancelled\n"
    BREAK_CODE;

// Printed after the exit codes, for transfer rows only.
static const char cancel_note[] =
    "Ctrl-C, SIGTERM or SIGHUP once the port is open first sends the other end\n"
    "a cancel (ten CAN bytes, then ten backspaces).\n";

// A name with no row here gets nothing from --help: answer_standard_options returns and the
// program treats the argument as its own.
static const help_row help_table[] = {
    {"plover", "BASENAME",
     "Runs the script BASENAME.scr against the serial port its first line chooses:\n"
     "sends text, watches for texts, branches, retries, runs commands and ends\n"
     "with an exit code of the script's choosing.\n",
     "  0    a Quit statement's code 0\n"
     "  1    not exactly one argument\n"
     "  2    the script file does not open\n"
     "  3    the port's device cannot be opened, or went away\n"
     "  4    bad port choice\n"
     "  5    bad speed\n"
     "  7    bad parity\n"
     "  8    bad data bits\n"
     "  9    bad stop bits\n"
     "  10   no init line, or a statement without a command character\n"
     "  11   any other error in a statement or label, or too many statements\n"
     "  13   a branch to a label that is not defined\n"
     BREAK_CODE
     "  100  execution ran past the last statement\n"
     "  128 to 255  a Quit statement's code\n",
     USES_PORTS | USES_TERMPATH | USES_REMOTE | USES_COMSPEC, false},
    {"wren", "BASENAME",
     "Checks the script BASENAME.scr without running it: a numbered listing,\n"
     "a diagnostic at the first line that breaks a rule, and every branch to\n"
     "a label the script does not define.\n",
     "  0    the check ran to the end\n"
     "  1    not exactly one argument\n"
     "  2    the script file does not open\n"
     "  10   a statement without a command character\n"
     "  11   any other error in a statement or label, or too many statements\n"
     BREAK_CODE,
     USES_TERMPATH, false},
    {"xsend1k", "COMNUM BPS STOPBITS FILE",
     "Sends FILE with XMODEM, CRC-16, 1024-byte blocks (a last piece of 896\n"
     "bytes or less as 128-byte blocks).\n",
     sender_codes, USES_PORTS, true},
    {"xsendcrc", "COMNUM BPS STOPBITS FILE", "Sends FILE with XMODEM, CRC-16, 128-byte blocks.\n",
     sender_codes, USES_PORTS, true},
    {"xsendsum", "COMNUM BPS STOPBITS FILE", "Sends FILE with XMODEM, 8-bit checksum, 128-byte blocks.\n",
     sender_codes, USES_PORTS, true},
    {"xrecv1k", "COMNUM BPS STOPBITS FILE",
     "Receives FILE with XMODEM, CRC-16, 128- and 1024-byte blocks.\n", receiver_codes, USES_PORTS, true},
    {"xrecvsum", "COMNUM BPS STOPBITS FILE",
     "Receives FILE with XMODEM, 8-bit checksum, 128-byte blocks.\n", receiver_codes, USES_PORTS, true},
    {"kestrel", "BASENAME",
     "Edits the terminal-emulation file BASENAME.emu interactively; the file is\n"
     "written only when the dialogue ends with e(xit).\n",
     "  0    the dialogue ended with e (the file written, or a failed write reported)\n"
     "  1    not exactly one argument\n"
     "  2    the file cannot be opened for writing\n"
     BREAK_CODE,
     USES_TERMPATH | USES_REMOTE, false},
};

// Rows print in this order, each one whose bit is in the program's environment mask. For example,
// wren's mask is USES_TERMPATH, so only the TERMPATH line appears; plover's has all four bits, so
// all five rows print.
static const struct {
    int bit;
    const char *text;
} environment_table[] = {
    {USES_PORTS, "  COM1..COM4  the device behind each serial port (default /dev/ttyS0..3);\n"
                 "              ports 5 and 7 use COM3's, 6 and 8 COM4's; a path, or\n"
                 "              rfc2217://HOST:PORT or tcp://HOST:PORT, then ,SPEED to run\n"
                 "              the line at SPEED and ,local when it has no modem lines\n"},
    {USES_PORTS, "  SERIAL_TRACE  a file to append a trace of the line to, created with mode\n"
                 "              0600: it holds what is sent and received, passwords too\n"},
    {USES_TERMPATH, "  TERMPATH    the directory of the named file (default: the current one)\n"},
    {USES_REMOTE, "  REMOTE      YES: ask before starting; only y goes on, else exit 99\n"},
    {USES_COMSPEC, "  COMSPEC     the command interpreter for System statements (default sh)\n"},
};

// For xsendsum the first two lines are "Usage: xsendsum COMNUM BPS STOPBITS FILE" and the same
// name followed by "--help | --version".
static void print_help(const help_row *row)
{
    // The seven spaces match the width of "Usage: ", so the second form's name lines up under the
    // first.
    printf("Usage: %s %s\n       %s --help | --version\n\n", row->name, row->usage, row->name);
    fputs(row->description, stdout);
    if (row->transfer_p) {
        fputs("\n", stdout);
        fputs(transfer_arguments, stdout);
    }
    fputs("\nEnvironment:\n", stdout);
    for (const auto &e : environment_table)
        if (row->environment & e.bit)
            fputs(e.text, stdout);
    fputs("\nExit codes:\n", stdout);
    fputs(row->exit_codes, stdout);
    if (row->transfer_p) {
        fputs("\n", stdout);
        fputs(cancel_note, stdout);
    }
    // Points to the program's manual page, named after the row.
    printf("\nSee %s(1).\n", row->name);
}

// Only a single argument is looked at (argc of 2). Anything else, including --help with further
// arguments, returns without printing.
void answer_standard_options(const char *name, int argc, char **argv)
{
    if (argc != 2)
        return;
    // Checked before the table lookup, so --version answers for any name, even one that has no
    // help row.
    if (strcmp(argv[1], "--version") == 0) {
        printf("%s %s\n", name, SUITE_VERSION);
        exit(0);
    }
    // Any other single argument is left to the program's own argument checks.
    if (strcmp(argv[1], "--help") != 0)
        return;
    for (const help_row &row : help_table) {
        if (strcmp(row.name, name) == 0) {
            print_help(&row);
            exit(0);
        }
    }
}
