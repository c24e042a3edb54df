// The line trace's records as text, in pure functions: what goes into a
// line and how long it can be.  The host backend writes them (host/trace.cpp),
// plover's script records use their bytes' rule, and linesim's replay reads
// the data lines back and shows bytes as they do.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

enum trace_direction { TRACE_SENT, TRACE_RECEIVED };

// "SECONDS.MS NAME[PID] PORT " starts every record.  The fields are cut to
// these lengths, so every record fits the buffer sized for its kind.
enum {
    TRACE_NAME_MAX = 32,
    TRACE_PORT_MAX = 8,
    TRACE_NUMBER_MAX = 20,  // the digits and sign of a 64-bit number
    TRACE_BYTES_PER_LINE = 16,
    TRACE_DIRECTION_WIDTH = 8,  // "sent    ", "received"
    // "xx " for each byte, the same width on every line so the text lines up.
    TRACE_HEX_WIDTH = 3 * TRACE_BYTES_PER_LINE,
    // The hex column, a blank and the bytes as text.
    TRACE_BYTES_WIDTH = TRACE_HEX_WIDTH + 1 + TRACE_BYTES_PER_LINE,
    // With its terminating zero.
    TRACE_PREFIX_MAX = 3 * TRACE_NUMBER_MAX + TRACE_NAME_MAX + TRACE_PORT_MAX + sizeof ". [] " + 1,
    // The prefix, the direction and a blank, the bytes, the line end.
    TRACE_DATA_MAX = TRACE_PREFIX_MAX + TRACE_DIRECTION_WIDTH + 1 + TRACE_BYTES_WIDTH + 1,
    // An event's line; a longer text (a command, a port's name) is cut.
    TRACE_EVENT_MAX = 1024,
};
struct trace_stamp {
    long long seconds;
    long ms;
    const char *name;
    long pid;
};
// The prefix into out (TRACE_PREFIX_MAX bytes): its length, without the zero.
size_t trace_prefix_format(char *out, const trace_stamp *stamp, const char *port);
// Does the text column show the byte as itself (else as a dot)?
bool trace_printable_p(uint8_t byte);
// A byte as the data lines show it in their text column: itself or a dot.
char trace_byte_text(uint8_t byte);
// "sent    " or "received", TRACE_DIRECTION_WIDTH characters.
const char *trace_direction_name(trace_direction direction);
// Up to TRACE_BYTES_PER_LINE bytes as a data line shows them, the hex
// column padded, then the text, into out (TRACE_BYTES_WIDTH bytes): its length.
size_t trace_bytes_format(char *out, const uint8_t *bytes, size_t count);
// One data line of up to TRACE_BYTES_PER_LINE bytes after a prefix, into out
// (TRACE_DATA_MAX bytes): its length.
size_t trace_data_format(char *out, const char *prefix, size_t prefix_length, trace_direction direction,
                         const uint8_t *bytes, size_t count);
// An event's text after the prefix already in out (TRACE_EVENT_MAX bytes),
// and the line end: the line's length.
size_t trace_event_format(char *out, size_t prefix_length, const char *format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
