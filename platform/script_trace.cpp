// The script's records of the line trace (see README.md, "The line trace").
//
// A record names the statement by its number (as wren lists it) and its
// line in the script file, then what happened.  A loop that does the same
// thing over and over must not flood the file: a record identical to the
// one just written is only counted, and the count is written as
// "script last record repeated N times" when any other record comes or the
// program ends.
#include "platform/script_trace.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "platform/pc.h"
#include "platform/trace_format.h"

enum {
    // A statement's text holds at most 79 bytes; a longer one is cut and marked.
    TEXT_BYTES_MAX = 80,
    // Each byte as \xhh at most, the quotes and the mark of a cut.
    ESCAPED_MAX = 4 * TEXT_BYTES_MAX + 2 + 3 + 1,
    // A long with its sign.
    NUMBER_CHARS_MAX = 20,
    // The longest record, "script N line L process found TEXT (statement
    // N line L), to label N": fewer than 64 characters of words, five numbers.
    WORDS_MAX = 64,
    RECORD_MAX = WORDS_MAX + 5 * NUMBER_CHARS_MAX + ESCAPED_MAX,
};

static const char hex_digits[] = "0123456789abcdef";

// The last record written, while nothing else has come after it.
static struct {
    bool open_p;
    size_t length;
    unsigned long long repeats;
    char text[RECORD_MAX];
} last;

// A text between quotes as the data records show bytes: a printable byte
// as itself (a quote or a backslash after a backslash), any other as \xhh.
static size_t text_escape(const char *text, char *out)
{
    size_t n = 0;
    size_t i = 0;
    out[n++] = '"';
    for (; text[i] && i < TEXT_BYTES_MAX; i++) {
        uint8_t byte = (uint8_t)text[i];
        if (byte == '"' || byte == '\\') {
            out[n++] = '\\';
            out[n++] = (char)byte;
        } else if (trace_printable_p(byte)) {
            out[n++] = (char)byte;
        } else {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex_digits[byte >> 4];
            out[n++] = hex_digits[byte & 0xF];
        }
    }
    out[n++] = '"';
    if (text[i]) {
        memcpy(out + n, "...", 3);
        n += 3;
    }
    out[n] = 0;
    return n;
}

static size_t record_format(script_event event, const script_step *s, const script_step *lookfor,
                            char record[RECORD_MAX])
{
    char text[ESCAPED_MAX];
    if (event == SCRIPT_LOOKFOR_ARMED || event == SCRIPT_LOOKFOR_REFUSED)
        text_escape(s->text, text);
    else if (event == SCRIPT_PROCESS_FOUND)
        text_escape(lookfor->text, text);
    int n = 0;
    switch (event) {
    case SCRIPT_LOOKFOR_ARMED:
        n = snprintf(record, RECORD_MAX, "script %d line %ld lookfor %s armed, label %d", s->number, s->line,
                     text, s->label);
        break;
    case SCRIPT_LOOKFOR_REFUSED:
        n = snprintf(record, RECORD_MAX, "script %d line %ld lookfor %s not armed: too many lookfors, label %d",
                     s->number, s->line, text, s->label);
        break;
    case SCRIPT_PROCESS:
        n = snprintf(record, RECORD_MAX, "script %d line %ld process %ld s", s->number, s->line, s->value);
        break;
    case SCRIPT_PROCESS_FOUND:
        n = snprintf(record, RECORD_MAX, "script %d line %ld process found %s (statement %d line %ld), to label %d",
                     s->number, s->line, text, lookfor->number, lookfor->line, lookfor->label);
        break;
    case SCRIPT_PROCESS_TIME_UP:
        n = snprintf(record, RECORD_MAX, "script %d line %ld process time ran out", s->number, s->line);
        break;
    case SCRIPT_RETRY_BRANCH:
        n = snprintf(record, RECORD_MAX, "script %d line %ld retry count %ld reached, to label %d", s->number,
                     s->line, s->value, s->label);
        break;
    case SCRIPT_TEST:
        n = s->value ? snprintf(record, RECORD_MAX, "script %d line %ld test ready", s->number, s->line)
                     : snprintf(record, RECORD_MAX, "script %d line %ld test not ready, to label %d", s->number,
                                s->line, s->label);
        break;
    case SCRIPT_FAILED:
        n = s->value ? snprintf(record, RECORD_MAX, "script %d line %ld f command failed, to label %d", s->number,
                                s->line, s->label)
                     : snprintf(record, RECORD_MAX, "script %d line %ld f command did not fail", s->number, s->line);
        break;
    case SCRIPT_QUIT:
        n = snprintf(record, RECORD_MAX, "script %d line %ld quit code %ld", s->number, s->line, s->value);
        break;
    case SCRIPT_FELL_THROUGH:
        n = snprintf(record, RECORD_MAX, "script %d fell through the end", s->number);
        break;
    }
    return n < 0 ? 0 : (size_t)n < RECORD_MAX ? (size_t)n : RECORD_MAX - 1;
}

void trace_script(script_event event, const script_step *step, const script_step *lookfor)
{
    if (!trace_script_on_p())
        return;
    char record[RECORD_MAX];
    size_t length = record_format(event, step, lookfor, record);
    if (last.open_p && length == last.length && memcmp(record, last.text, length) == 0) {
        last.repeats++;
        return;
    }
    script_trace_settle();
    backend_trace_record(record, length);
    memcpy(last.text, record, length);
    last.length = length;
    last.open_p = true;
}

void script_trace_settle(void)
{
    if (!last.open_p)
        return;
    // Closed first: the backend's writing of the count comes back here.
    last.open_p = false;
    if (last.repeats == 0)
        return;
    char record[WORDS_MAX + NUMBER_CHARS_MAX];
    int n = snprintf(record, sizeof record, "script last record repeated %llu time%s", last.repeats,
                     last.repeats == 1 ? "" : "s");
    last.repeats = 0;
    if (n > 0)
        backend_trace_record(record, (size_t)n < sizeof record ? (size_t)n : sizeof record - 1);
}

void script_trace_reset(void)
{
    last.open_p = false;
    last.repeats = 0;
}
