// The script language's rules, shared by the runner and the checker.
#include "script/lang.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/pc.h"

statement statement_table[STATEMENT_LIMIT];
int16_t label_table[LABEL_COUNT];
int statement_count;

enum {
    CHAR_LF = 0x0A,
    CHAR_CR = 0x0D,
    CHAR_BELL = 0x07,
    // DOS text mode reads Ctrl-Z as the end of the file.
    CHAR_CTRL_Z = 0x1A,
    // The bar stands for a line end, the tilde for a bell or a pause.
    CHAR_BAR = '|',
    CHAR_TILDE = '~',
    // Labels and branch targets keep their low 8 bits.
    LABEL_MASK = 0xFF,
    LABEL_LAST = LABEL_COUNT - 1,
    // Statement operands live in signed 16-bit fields.
    NUMBER_MIN = INT16_MIN,
    NUMBER_MAX = INT16_MAX,
    // Quit codes 1..127 belong to the runner itself.
    QUIT_RESERVED_BELOW = 128,
    // The text of a statement starts at the line's third character.
    TEXT_START = 2,
    MAX_NUMBERS = 2,
};
static const int32_t DECIMAL_LIMIT = INT32_MAX;

// The last read stopped at SCRIPT_LINE_MAX characters, before its line's
// end: the next read goes on in the same line of the file.
static bool read_cut_p;

// How a statement takes its text from the line.
enum text_rule {
    TEXT_NONE,
    TEXT_WHOLE,          // from the third character
    TEXT_AFTER_SPACE,    // after the first space at or after the third character
};

struct command_row {
    char command;        // first character of the line
    char kind;           // as stored; 0 for lines that take no statement number
    int numbers;         // numbers the scan must read
    text_rule text;
    char bar;            // what a bar in the text becomes
    char tilde;          // what a tilde in the text becomes
    parse_error (*take)(const int32_t *numbers, statement *record, int number);
    const char *name;    // in the runner's "Bad scan of" messages
    bool branch_p;       // its first number is a label the check must find
};

static int16_t clamp_number(int32_t value)
{
    if (value < NUMBER_MIN)
        return NUMBER_MIN;
    if (value > NUMBER_MAX)
        return NUMBER_MAX;
    return (int16_t)value;
}

static parse_error take_nothing(const int32_t *, statement *, int)
{
    return PARSE_OK;
}

static parse_error take_label_definition(const int32_t *numbers, statement *, int number)
{
    if (numbers[0] < 0 || numbers[0] > LABEL_LAST)
        return PARSE_LABEL_RANGE;
    if (label_table[numbers[0]] != LABEL_UNDEFINED)
        return PARSE_LABEL_DUPLICATED;
    label_table[numbers[0]] = (int16_t)number;
    return PARSE_OK;
}

static parse_error take_label(const int32_t *numbers, statement *record, int)
{
    record->label = (uint8_t)(numbers[0] & LABEL_MASK);
    return PARSE_OK;
}

static parse_error take_number(const int32_t *numbers, statement *record, int)
{
    record->number = clamp_number(numbers[0]);
    return PARSE_OK;
}

static parse_error take_quit(const int32_t *numbers, statement *record, int)
{
    if (numbers[0] != 0 && numbers[0] < QUIT_RESERVED_BELOW)
        return PARSE_QUIT_RESERVED;
    record->number = clamp_number(numbers[0]);
    return PARSE_OK;
}

static parse_error take_retry(const int32_t *numbers, statement *record, int)
{
    record->label = (uint8_t)(numbers[0] & LABEL_MASK);
    record->number = clamp_number(numbers[1]);
    record->counter = 0;
    return PARSE_OK;
}

// Every character that may begin a line, and what the line then is.
static const command_row command_table[] = {
    {';', 0, 0, TEXT_NONE, 0, 0, take_nothing, "comment", false},
    {':', 0, 1, TEXT_NONE, 0, 0, take_label_definition, "label (:)", false},
    {'!', '!', 0, TEXT_WHOLE, CHAR_LF, CHAR_BELL, take_nothing, "!", false},
    {'<', '<', 0, TEXT_WHOLE, CHAR_CR, CHAR_TILDE, take_nothing, "<", false},
    {'>', '>', 1, TEXT_AFTER_SPACE, CHAR_CR, CHAR_TILDE, take_label, ">", true},
    {'?', '?', 1, TEXT_NONE, 0, 0, take_label, "?", true},
    {'G', 'g', 1, TEXT_NONE, 0, 0, take_label, "Goto", true},
    {'g', 'g', 1, TEXT_NONE, 0, 0, take_label, "Goto", true},
    {'P', 'p', 1, TEXT_NONE, 0, 0, take_number, "Process", false},
    {'p', 'p', 1, TEXT_NONE, 0, 0, take_number, "Process", false},
    {'Q', 'q', 1, TEXT_NONE, 0, 0, take_quit, "Quit", false},
    {'q', 'q', 1, TEXT_NONE, 0, 0, take_quit, "Quit", false},
    {'R', 'r', 2, TEXT_NONE, 0, 0, take_retry, "Retry", true},
    {'r', 'r', 2, TEXT_NONE, 0, 0, take_retry, "Retry", true},
    {'s', 's', 1, TEXT_AFTER_SPACE, CHAR_CR, CHAR_TILDE, take_label, "System", true},
    // This suite's own: go to the label when the last System command failed.
    {'F', 'f', 1, TEXT_NONE, 0, 0, take_label, "f", true},
    {'f', 'f', 1, TEXT_NONE, 0, 0, take_label, "f", true},
};
static const size_t COMMAND_ROWS = sizeof command_table / sizeof command_table[0];

static const command_row *command_find(char command)
{
    for (size_t i = 0; i < COMMAND_ROWS; i++)
        if (command_table[i].command == command)
            return &command_table[i];
    return nullptr;
}

int parse_exit_code(parse_error error)
{
    return error == PARSE_BAD_COMMAND ? EXIT_BAD_COMMAND : EXIT_PARSE;
}

bool script_read_line(FILE *file, char line[SCRIPT_TEXT_SIZE])
{
    int length = 0;
    bool any_p = false;
    while (length < SCRIPT_LINE_MAX) {
        int c = getc(file);
        if (c == CHAR_CTRL_Z) {
            // Put back, so every later read ends here too.
            ungetc(c, file);
            break;
        }
        if (c == EOF)
            break;
        any_p = true;
        if (c == CHAR_CR) {
            // Text mode: CR LF is one line end; a lone CR is an ordinary byte.
            int next = getc(file);
            if (next == CHAR_LF)
                c = CHAR_LF;
            else if (next != EOF)
                ungetc(next, file);
        }
        if (c == CHAR_LF)
            break;
        line[length++] = (char)c;
    }
    line[length] = 0;
    read_cut_p = length == SCRIPT_LINE_MAX;
    return any_p;
}

FILE *script_open(const char *base)
{
    char path[SCRIPT_PATH_MAX + 1];
    const char *dir = getenv("TERMPATH");
    int length = dir ? snprintf(path, sizeof path, "%s/%s.scr", dir, base)
                     : snprintf(path, sizeof path, "%s.scr", base);
    if (length < 0 || length > SCRIPT_PATH_MAX)
        return nullptr;
    FILE *file = fopen(path, "rb");
    // A directory opens on Linux but is no script.
    struct stat status;
    if (file && (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode))) {
        fclose(file);
        return nullptr;
    }
    return file;
}

void script_open_failed(const char *base)
{
    // Built from its parts, so a path too long for the buffer shows whole.
    const char *dir = getenv("TERMPATH");
    console_text("Error opening script file ");
    if (dir) {
        console_text(dir);
        console_text("/");
    }
    console_text(base);
    console_text(".scr.\n");
}

const char *scan_decimal(const char *text, int32_t *value)
{
    bool negative_p = false;
    if (*text == '+' || *text == '-')
        negative_p = *text++ == '-';
    if (*text < '0' || *text > '9')
        return nullptr;
    // 64 bits hold one digit past the limit on every host.
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        if (magnitude <= DECIMAL_LIMIT)
            magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > DECIMAL_LIMIT)
        magnitude = DECIMAL_LIMIT;
    *value = (int32_t)(negative_p ? -magnitude : magnitude);
    return text;
}

static bool scan_space_p(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The numbers after the command character, as "%*c %d %d" reads them.
static bool scan_numbers(const char *line, int count, int32_t *numbers)
{
    const char *p = line + 1;
    for (int i = 0; i < count; i++) {
        while (scan_space_p(*p))
            p++;
        p = scan_decimal(p, &numbers[i]);
        if (!p)
            return false;
    }
    return true;
}

static void take_text(const command_row *row, const char *line, char *text)
{
    const char *p = line + TEXT_START;
    if (row->text == TEXT_AFTER_SPACE) {
        // The text begins after the first space found from the third character.
        while (*p && *p != ' ')
            p++;
        if (*p)
            p++;
    }
    int length = 0;
    for (; *p && length < SCRIPT_LINE_MAX; p++) {
        char c = *p;
        if (c == CHAR_BAR)
            c = row->bar;
        else if (c == CHAR_TILDE)
            c = row->tilde;
        text[length++] = c;
    }
    text[length] = 0;
}

[[noreturn]] static void refuse(const script_reporter *reporter, parse_error error, const command_row *row,
                   int number, int32_t value, const char *line)
{
    parse_failure failure = {error, line[0], row ? row->name : "", number, value, line};
    reporter->fail(&failure);
    abort();  // a reporter's fail never returns
}

void parse_script(FILE *file, const script_reporter *reporter)
{
    char line[SCRIPT_TEXT_SIZE];
    bool at_end_p = false;
    int number = 0;
    // The file's line that the next read starts in: the init line was line 1.
    int32_t file_line = read_cut_p ? 1 : 2;
    console_text("Parsing...\n");
    memset(statement_table, 0, sizeof statement_table);
    while (number < STATEMENT_LIMIT) {
        if (!script_read_line(file, line)) {
            at_end_p = true;
            break;
        }
        int32_t this_line = file_line;
        if (!read_cut_p && file_line < INT32_MAX)
            file_line++;
        if (reporter->line)
            reporter->line(line, number);
        if (line[0] == 0)
            continue;
        if (line[0] != ';' && line[1] != ' ')
            refuse(reporter, PARSE_MISSING_SPACE, nullptr, number, 0, line);
        const command_row *row = command_find(line[0]);
        if (!row)
            refuse(reporter, PARSE_BAD_COMMAND, nullptr, number, 0, line);
        int32_t numbers[MAX_NUMBERS] = {0, 0};
        if (!scan_numbers(line, row->numbers, numbers))
            refuse(reporter, PARSE_BAD_SCAN, row, number, 0, line);
        statement *record = &statement_table[number];
        parse_error error = row->take(numbers, record, number);
        if (error != PARSE_OK)
            refuse(reporter, error, row, number, numbers[0], line);
        if (row->kind == 0)
            continue;
        record->kind = row->kind;
        record->line = this_line;
        if (row->text != TEXT_NONE)
            take_text(row, line, record->text);
        number++;
    }
    statement_count = number;
    if (!at_end_p)
        refuse(reporter, PARSE_TOO_LONG, nullptr, number, 0, line);
}

void label_table_clear(void)
{
    for (int i = 0; i < LABEL_COUNT; i++)
        label_table[i] = LABEL_UNDEFINED;
}

// Every stored kind is also the command character of its own row.
bool branch_kind_p(char kind)
{
    const command_row *row = kind != 0 ? command_find(kind) : nullptr;
    return row && row->branch_p;
}

int next_unlisted(int from)
{
    for (int i = from; i < statement_count; i++)
        if (branch_kind_p(statement_table[i].kind) &&
            label_table[statement_table[i].label] == LABEL_UNDEFINED)
            return i;
    return -1;
}
