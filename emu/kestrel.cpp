// kestrel: the interactive editor of one emulation file.  A question-and-
// answer dialogue on the console; the image reaches the file only at e(xit).
#include "emu/kestrel.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emu/emu_file.h"
#include "platform/pc.h"

enum {
    EXIT_SAVED = 0,
    EXIT_USAGE = 1,
    EXIT_OPEN_FOR_WRITE = 2,
    EXIT_NOT_SURE = 99,
};

enum {
    PATH_MAX_CHARS = 255,
    // The screen: everything is written on the bottom row and scrolls up, so
    // during a sequence entry its line is row 23 and a hex entry's row 24.
    LAST_ROW = 25,
    SEQ_ROW = 23,
    HEX_ROW = 24,
    FIRST_COLUMN = 1,
    AFTER_ARROW_COLUMN = 4,  // behind the "-->" of the entry prompt
    // Both kinds of entry have 16 places: 16 bytes, or 15 codes and SEQ_END.
    SEQ_SLOTS = 16,
    NO_BYTE = -2,
    // Numbers beyond 16 bits are held here while their digits are read.
    NUMBER_CAP = 0x10000,
    INT16_LOWEST = -32768,
    INT16_HIGHEST = 32767,
    UINT16_HIGHEST = 0xFFFF,
    DECIMAL = 10,
    HEX = 16,
};
static_assert((int)EMU_KEY_CHARS == (int)SEQ_SLOTS && (int)EMU_FUNC_CODES == (int)SEQ_SLOTS, "entry places");

// The two keys that steer a sequence entry, as exact BIOS key words.
static const uint16_t KEY_INSERT = 0x5200;
static const uint16_t KEY_END = 0x4f00;
static const uint16_t CHARACTER_MASK = 0x00ff;
static const int SCAN_SHIFT = 8;

// What differs between entering a key's bytes and a function's codes.
struct seq_variant {
    int most_kept;           // as the prompt tells it
    const char *end_words;   // the prompt's "END to end" or "END at end"
    const char *blanking;    // overwrites the hex entry line, back to its column 1
    const char *excess;      // the value past the last place
    int item_digits;         // hex digits of one item of the redrawn line
    bool whole_codes_p;        // all 16 bits stored, before the tests
};

static const seq_variant key_variant = {
    EMU_KEY_CHARS, "to end", "\t\t\t\t\t\t\t\t\t\r", "\nExcess char ignored.\n", 2, false,
};
static const seq_variant func_variant = {
    EMU_FUNC_CODES - 1, "at end", "\t\t\t\t\t\t\t\r", "\nExcess code ignored.\n", 3, true,
};

static char emu_path[PATH_MAX_CHARS + 1];
// The file, held open from the start-up check to the save.
static int emu_fd = -1;
// A file this run created, by its real name (a link may lead to it); it is
// removed again when the run ends without the save.  Empty: none.
static char created_path[PATH_MAX];
// The byte that ended the last number; it belongs to the next read.
static int left_over = NO_BYTE;

static int16_t as_signed(uint16_t value)
{
    return (int16_t)value;
}

// Every end without the save: a file this run created goes again.
[[noreturn]] static void unsaved_exit(void)
{
    if (created_path[0] != '\0')
        unlink(created_path);
    program_exit(EXIT_BREAK);
}

static void kestrel_break(void)
{
    unsaved_exit();
}

// A read that needs input and finds its end: stop before the save, so the
// file stays as it was.
[[noreturn]] static void input_ended(void)
{
    console_text("\nEnd of input: the emulation file is left as it was.\n");
    unsaved_exit();
}

static int read_key(void)
{
    int key = key_read();
    if (key < 0)
        input_ended();
    return key;
}

static uint16_t read_key_word(void)
{
    uint16_t word = bios_key_read();
    if (word == KEY_END_OF_INPUT)
        input_ended();
    return word;
}

// Only a lower-case y is yes; the answer is shown as y or n.
static bool ask_yes(void)
{
    bool yes_p = read_key() == 'y';
    console_text(yes_p ? "y\n" : "n\n");
    return yes_p;
}

static int input_byte(void)
{
    int c = left_over;
    left_over = NO_BYTE;
    return c != NO_BYTE ? c : line_getc();
}

static int digit_value(int c, int base)
{
    int d = -1;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    return d < base ? d : -1;
}

static bool blank_p(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A number as a formatted read takes it: blanks and line ends skipped, a sign,
// digits up to the first other byte, which is left for the next read.
// Without digits nothing is stored and the rest of that line is dropped, so
// it cannot stand in the way of every later number.
static bool read_number(int base, int32_t *value)
{
    int c;
    do {
        c = input_byte();
        if (c < 0)
            input_ended();
    } while (blank_p(c));
    bool negative_p = false;
    if (c == '-' || c == '+') {
        negative_p = c == '-';
        c = input_byte();
    }
    bool digits_p = false;
    if (base == HEX && c == '0') {
        digits_p = true;
        c = input_byte();
        if (c == 'x' || c == 'X')
            c = input_byte();
    }
    int32_t n = 0;
    for (int d; (d = digit_value(c, base)) >= 0; c = input_byte()) {
        digits_p = true;
        if (n < NUMBER_CAP)
            n = n * base + d;
    }
    if (!digits_p) {
        while (c >= 0 && c != '\n')
            c = input_byte();
        return false;
    }
    left_over = c < 0 ? NO_BYTE : c;
    *value = negative_p ? -n : n;
    return true;
}

// A decimal number into a signed 16-bit field; beyond its range the nearest end.
static bool read_decimal(int16_t *value)
{
    int32_t n;
    if (!read_number(DECIMAL, &n))
        return false;
    if (n < INT16_LOWEST)
        n = INT16_LOWEST;
    if (n > INT16_HIGHEST)
        n = INT16_HIGHEST;
    *value = (int16_t)n;
    return true;
}

static bool read_hex(uint16_t *value)
{
    int32_t n;
    if (!read_number(HEX, &n))
        return false;
    // A sign works in 16 bits, as an unsigned formatted read's: -1 is ffff.
    int32_t magnitude = n < 0 ? -n : n;
    if (magnitude > UINT16_HIGHEST)
        magnitude = UINT16_HIGHEST;
    *value = (uint16_t)(n < 0 ? -magnitude : magnitude);
    return true;
}

static void read_decimal_field(le16 *field)
{
    int16_t value;
    if (read_decimal(&value))
        le16_set(field, (uint16_t)value);
}

static void read_hex_field(le16 *field)
{
    uint16_t value;
    if (read_hex(&value))
        le16_set(field, value);
}

// --- Start-up -------------------------------------------------------------------

static void remote_guard(void)
{
    const char *remote = getenv("REMOTE");
    if (remote == NULL || strcmp(remote, "YES") != 0)
        return;
    console_text("You appear to be logged in remotely, judging by the environment\n");
    console_text("variable REMOTE, so this is probably a very bad idea.\n");
    console_text("Are you sure you want to run KESTREL? (y or n) --> ");
    if (line_getc() != 'y') {
        console_text("I didn't think so!\n");
        program_exit(EXIT_NOT_SURE);
    }
    console_text("OK, you're the boss!\n");
}

static bool build_path(const char *base_name)
{
    const char *dir = getenv("TERMPATH");
    int length = dir == NULL ? snprintf(emu_path, sizeof emu_path, "%s.emu", base_name)
                             : snprintf(emu_path, sizeof emu_path, "%s/%s.emu", dir, base_name);
    return length >= 0 && length <= PATH_MAX_CHARS;
}

// Before any question: can the file be written?  An existing file is not
// emptied here, so a run that ends before the save leaves it as it was; a
// missing one is created now and removed again by such a run.
static bool open_for_write(void)
{
    struct stat status;
    bool missing_p = stat(emu_path, &status) != 0 && errno == ENOENT;
    emu_fd = file_open_write(emu_path);
    if (emu_fd < 0 || !missing_p)
        return emu_fd >= 0;
    if (realpath(emu_path, created_path) == NULL)
        snprintf(created_path, sizeof created_path, "%s", emu_path);
    return true;
}

[[noreturn]] static void cannot_write(void)
{
    console_text("Error opening emu file for write.\n");
    program_exit(EXIT_OPEN_FOR_WRITE);
}

[[noreturn]] static void save_and_exit(void)
{
    // From here on the file is the user's, whatever breaks off the save.
    created_path[0] = '\0';
    emu_save(emu_fd);
    file_close(emu_fd);
    emu_fd = -1;
    program_exit(EXIT_SAVED);
}

static void screen_settings(void)
{
    console_printf("tophi_p = %d {1 => top row is 24; 0 => top is 1}\n", as_signed(le16_get(&emu_image.tophi_p)));
    console_printf("Binary row offset = %02x\n", le16_get(&emu_image.binary_row_offset));
    console_printf("Binary column offset = %02x\n", le16_get(&emu_image.binary_column_offset));
    console_printf("default_wrap_p = %d\n", as_signed(le16_get(&emu_image.default_wrap_p)));
    console_text("Modify? --> ");
    if (!ask_yes())
        return;
    console_text("Enter tophi_p (0 or 1): --> ");
    read_decimal_field(&emu_image.tophi_p);
    console_text("Enter binary row offset (hex): --> ");
    read_hex_field(&emu_image.binary_row_offset);
    console_text("Enter binary column offset (hex): --> ");
    read_hex_field(&emu_image.binary_column_offset);
    console_text("Enter default_wrap_p (0 or 1): --> ");
    read_decimal_field(&emu_image.default_wrap_p);
}

// --- Sequence entry ---------------------------------------------------------------

static void redraw_sequence(const seq_variant *v, const uint16_t *values, int count)
{
    cursor_to(SEQ_ROW, FIRST_COLUMN);
    for (int i = 0; i < count; i++)
        console_printf(" %0*x", v->item_digits, values[i]);
    console_text(" -->");
}

// Reads a new sequence from the first place on; returns how many places it
// filled (a function's SEQ_END included).
static int seq_entry(const seq_variant *v, uint16_t values[SEQ_SLOTS])
{
    console_printf("Enter chars (up to %d). INSERT to enter in hex. END %s:\n-->\n\n", v->most_kept, v->end_words);
    cursor_to(SEQ_ROW, AFTER_ARROW_COLUMN);
    int count = 0;
    for (;;) {
        uint16_t value;
        uint16_t word = read_key_word();
        if (word == KEY_INSERT) {
            console_text("\nEnter hex code: --> ");
            bool typed_p = read_hex(&value);
            cursor_to(HEX_ROW, FIRST_COLUMN);
            console_text(v->blanking);
            if (!typed_p) {
                redraw_sequence(v, values, count);
                continue;
            }
        } else if (word == KEY_END) {
            value = SEQ_END;
        } else {
            value = word & CHARACTER_MASK;
        }
        if (v->whole_codes_p)
            values[count++] = value;
        if (value == SEQ_END) {
            console_text("\n");
            return count;
        }
        if (count == SEQ_SLOTS) {
            console_text(v->excess);
            if (v->whole_codes_p)
                values[SEQ_SLOTS - 1] = SEQ_END;
            return SEQ_SLOTS;
        }
        if (!v->whole_codes_p)
            values[count++] = value & CHARACTER_MASK;
        redraw_sequence(v, values, count);
    }
}

// --- The dialogues ----------------------------------------------------------------

static void key_dialogue(void)
{
    console_text("Operate the key --> ");
    uint16_t word = read_key_word();
    if ((word & CHARACTER_MASK) != 0) {
        console_text("\n\aNot a programmable key!\n");
        return;
    }
    int scan = word >> SCAN_SHIFT;
    emu_key_seq *k = &emu_image.key_seqs[scan];
    console_printf("\nScancode 0x%02x selected.", scan);
    console_text(k->special_p ? "  Zero presently means pause 1.1 seconds and ff means break.\n"
                              : "  No special translations are in effect.\n");
    console_text("Present contents (blank line means empty):\n");
    int len = as_signed(le16_get(&k->len));
    for (int i = 0; i < len && i < EMU_KEY_CHARS; i++)
        console_printf(" %02x", k->chars[i]);
    console_text("\nModify? (y or n): --> ");
    if (!ask_yes())
        return;
    console_text("Zero means 1.1 sec pause and ff means break? (y or n): --> ");
    k->special_p = ask_yes() ? 1 : 0;
    uint16_t values[SEQ_SLOTS];
    int count = seq_entry(&key_variant, values);
    for (int i = 0; i < count; i++)
        k->chars[i] = (uint8_t)values[i];
    le16_set(&k->len, (uint16_t)count);
}

static void func_dialogue(void)
{
    console_text("Sequence number (decimal): --> ");
    int16_t n = -1;
    read_decimal(&n);
    if (n < 0 || n >= EMU_FUNC_SEQS) {
        console_text("Bad sequence number.\n");
        return;
    }
    emu_func_seq *f = &emu_image.func_seqs[n];
    console_printf("Function is presently #%d decimal.\n", as_signed(le16_get(&f->func)));
    for (int i = 0; i < EMU_FUNC_CODES && le16_get(&f->codes[i]) != SEQ_END; i++)
        console_printf(" %03x", le16_get(&f->codes[i]));
    console_text("\nModify? (y or n): --> ");
    if (!ask_yes())
        return;
    console_text("Enter function number in decimal. --> ");
    int16_t func = -1;
    read_decimal(&func);
    if (func < 0 || func > EMU_FUNC_MAX) {
        console_text("Bad function number.\n");
        return;
    }
    le16_set(&f->func, (uint16_t)func);
    uint16_t values[SEQ_SLOTS];
    int count = seq_entry(&func_variant, values);
    for (int i = 0; i < count; i++)
        le16_set(&f->codes[i], values[i]);
}

static void gchar_dialogue(void)
{
    console_text("Enter char or INSERT to enter in hex: --> ");
    uint16_t word = read_key_word();
    uint16_t c;
    if (word == KEY_INSERT) {
        console_text("Enter hex: --> ");
        if (!read_hex(&c))
            return;
    } else {
        c = word & CHARACTER_MASK;
        console_printf("%c\n", c);
    }
    // The table has one entry per character code: a larger code names the
    // entry of its low byte, which the next line shows.
    c &= CHARACTER_MASK;
    uint8_t *entry = &emu_image.gchar[c];
    if (*entry != 0)
        console_printf("Hex code %02x  Current char: -->%c<--  Modify? (y or n) --> ", c, *entry);
    else
        console_printf("Hex code %02x  Current char is zero (unspecified).  Modify? (y or n) --> ", c);
    if (!ask_yes())
        return;
    console_text("Enter hex code of new graphics character: --> ");
    uint16_t g;
    if (read_hex(&g))
        *entry = (uint8_t)(g & CHARACTER_MASK);
    if (*entry != 0)
        console_printf("gchar %02x hex is now: -->%c<--\n", c, *entry);
    else
        console_printf("gchar %02x hex is now zero (unspecified).\n", c);
}

int kestrel_main(int argc, char **argv)
{
    emu_fd = -1;
    created_path[0] = '\0';
    left_over = NO_BYTE;
    on_break(kestrel_break);
    cursor_to(LAST_ROW, FIRST_COLUMN);
    console_text("KESTREL emulation file editor\n");
    console_text("You may set the environment variable TERMPATH.\n");
    console_text("If not set we use the current directory.\n\n");
    remote_guard();
    if (argc != 2) {
        console_text("USAGE: kestrel <emu file basename>\n");
        program_exit(EXIT_USAGE);
    }
    if (!build_path(argv[1]))
        cannot_write();  // a path that long cannot name the file
    emu_load(emu_path);
    if (!open_for_write())
        cannot_write();
    console_text("You should have a copy of emu to consult to program display functions.\n\n");
    console_text("Making a variable length substitution token last in a\n");
    console_text("function sequence is highly questionable.\n\n");
    screen_settings();
    for (;;) {
        console_text("\n\nk(ey), f(unc), g(raphics char) or e(xit)? --> ");
        int choice = read_key();
        console_printf("%c\n", choice);
        switch (choice) {
        case 'k':
            key_dialogue();
            break;
        case 'f':
            func_dialogue();
            break;
        case 'g':
            gchar_dialogue();
            break;
        case 'e':
            save_and_exit();
        }
    }
}
