// The script language: reading a script's lines, the rules that decide what
// each line means, and the two tables a parsed script fills.
//
// One set of rules serves the runner (plover) and the checker (wren); they
// differ only in what they print, which each supplies as a script_reporter.
// Nothing here touches the serial line.
#pragma once

#include <stdint.h>
#include <stdio.h>

// A read takes at most this many characters of a line (an 80-byte buffer).
#define SCRIPT_LINE_MAX 79
#define SCRIPT_TEXT_SIZE (SCRIPT_LINE_MAX + 1)
// The statement table's size; the last record is never a valid statement.
#define STATEMENT_LIMIT 256
#define LABEL_COUNT 256
#define LABEL_UNDEFINED (-1)
// Longest script path, not counting its terminating zero.
#define SCRIPT_PATH_MAX 255

// Exit codes of the parse and label checks.
enum {
    EXIT_BAD_COMMAND = 10,
    EXIT_PARSE = 11,
    EXIT_UNLISTED_LABEL = 13,
};

struct statement {
    char kind;           // the command character; F, G, P, Q, R stored in lower case
    uint8_t label;       // branch target of >, ?, g, r, s, f
    int16_t number;      // Process seconds, Quit code, Retry count
    int16_t counter;     // Retry passes so far
    int32_t line;        // its line in the script file (the init line is 1), for the trace
    char text[SCRIPT_TEXT_SIZE];
};

extern statement statement_table[STATEMENT_LIMIT];
extern int16_t label_table[LABEL_COUNT];
extern int statement_count;

// Why a line was refused.
enum parse_error {
    PARSE_OK,
    PARSE_MISSING_SPACE,
    PARSE_BAD_SCAN,          // too few numbers for the line's command
    PARSE_LABEL_RANGE,
    PARSE_LABEL_DUPLICATED,
    PARSE_QUIT_RESERVED,
    PARSE_BAD_COMMAND,
    PARSE_TOO_LONG,
};

struct parse_failure {
    parse_error error;
    char command;         // the line's first character
    const char *name;     // how the runner's messages name the statement
    int number;           // statement number of the line at fault
    int32_t value;        // the label of a label definition
    const char *line;     // the line as read, line end removed
};

// What a program prints while the shared rules run.
struct script_reporter {
    // Every line read after the first, before it is checked; number is the
    // statement number the line would take.  May be null.
    void (*line)(const char *line, int number);
    // The first refused line (or a script too long); must not return.
    void (*fail)(const parse_failure *failure);
};

// Exit code for a refused line: 10 for a bad command character, else 11.
int parse_exit_code(parse_error error);

// Read one line of at most SCRIPT_LINE_MAX characters, as a DOS text-mode
// read gives it (CR LF is one line end), with its line feed removed.  A
// longer line is split after SCRIPT_LINE_MAX characters; the rest comes with
// the next read.  False at the end of the file.
bool script_read_line(FILE *file, char line[SCRIPT_TEXT_SIZE]);

// Open a script by its base name: TERMPATH/base.scr, or base.scr in the
// current directory without TERMPATH.  Null when the path would be longer
// than SCRIPT_PATH_MAX, or names no readable file.
FILE *script_open(const char *base);
// Print "Error opening script file %s.\n" with the path, also one too long
// to build.
void script_open_failed(const char *base);

// A decimal number as the scans read it: an optional sign, then digits, up
// to the first other character.  Gives the character after the digits, or
// null when there are none.  Values beyond 32 bits saturate.
const char *scan_decimal(const char *text, int32_t *value);

// Mark every label undefined.
void label_table_clear(void);

// Parse every line after the first into statement_table, label_table and
// statement_count.  The init line must be the file's last read: each
// statement's line counts on from it.  Prints "Parsing...\n" first.  Stops the program through
// the reporter at the first refused line.
void parse_script(FILE *file, const script_reporter *reporter);

// Does a statement of this kind (as stored) name a label to branch to?
bool branch_kind_p(char kind);

// The statement number at or after from whose branch names an undefined
// label, or -1 when there is none.
int next_unlisted(int from);
