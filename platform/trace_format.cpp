// The line trace's records, as pure functions: what goes into a line and
// how long it can be, apart from when and where it is written (host/trace.cpp).
#include <stdio.h>
#include <string.h>

#include "platform/trace_format.h"

enum {
    FIRST_PRINTABLE = 0x20,
    LAST_PRINTABLE = 0x7E,
};

static const char hex_digits[] = "0123456789abcdef";
// Both names are TRACE_DIRECTION_WIDTH characters long, so the data line copies a fixed 8 bytes
// with no terminator.
static const char *const direction_table[] = {"sent    ", "received"};

// Subtracting first makes bytes below 0x20 wrap to large values, so one compare checks both ends:
// 0x1F gives 0xFF, above 0x5E, while 0x7E gives exactly 0x5E.
bool trace_printable_p(uint8_t byte) { return (uint8_t)(byte - FIRST_PRINTABLE) <= LAST_PRINTABLE - FIRST_PRINTABLE; }

char trace_byte_text(uint8_t byte) { return trace_printable_p(byte) ? (char)byte : '.'; }

const char *trace_direction_name(trace_direction direction) { return direction_table[direction]; }

// A field cut to most bytes; what would break the line (a line end, a
// blank) shows as '?'.
static size_t field_copy(char *out, const char *text, size_t most)
{
    // No terminating zero is written; the caller puts it at the returned length.
    size_t n = 0;
    for (; n < most && text[n]; n++)
        out[n] = trace_printable_p((uint8_t)text[n]) && text[n] != ' ' ? text[n] : '?';
    return n;
}

size_t trace_prefix_format(char *out, const trace_stamp *stamp, const char *port)
{
    char name[TRACE_NAME_MAX + 1];
    char port_field[TRACE_PORT_MAX + 1];
    // Cutting the name and port and turning blanks into '?' keeps each of them one blank-free word
    // of the prefix.
    name[field_copy(name, stamp->name, TRACE_NAME_MAX)] = '\0';
    port_field[field_copy(port_field, port, TRACE_PORT_MAX)] = '\0';
    int n = snprintf(out, TRACE_PREFIX_MAX, "%lld.%03ld %s[%ld] %s ", stamp->seconds, stamp->ms, name, stamp->pid,
                     port_field);
    // snprintf returns the length it would have written; a cut prefix is counted as
    // TRACE_PREFIX_MAX - 1 bytes, and an encoding error as none.
    return n < 0 ? 0 : (size_t)n < TRACE_PREFIX_MAX ? (size_t)n : TRACE_PREFIX_MAX - 1;
}

size_t trace_bytes_format(char *out, const uint8_t *bytes, size_t count)
{
    if (count > TRACE_BYTES_PER_LINE)
        count = TRACE_BYTES_PER_LINE;
    char *at = out;
    for (size_t i = 0; i < count; i++) {
        at[0] = hex_digits[bytes[i] >> 4];
        at[1] = hex_digits[bytes[i] & 0xF];
        at[2] = ' ';
        at += 3;
    }
    // The hex column is padded out to a fixed width: 16 bytes fill it and leave one blank, while 3
    // bytes take 9 columns and leave 40, so the text column always starts at the same place.
    size_t padding = TRACE_HEX_WIDTH - 3 * count + 1;
    memset(at, ' ', padding);
    at += padding;
    for (size_t i = 0; i < count; i++)
        *at++ = trace_byte_text(bytes[i]);
    return (size_t)(at - out);
}

size_t trace_data_format(char *out, const char *prefix, size_t prefix_length, trace_direction direction,
                         const uint8_t *bytes, size_t count)
{
    // Clamping the prefix keeps the whole line within TRACE_DATA_MAX.
    if (prefix_length >= TRACE_PREFIX_MAX)
        prefix_length = TRACE_PREFIX_MAX - 1;
    char *at = out;
    memcpy(at, prefix, prefix_length);
    at += prefix_length;
    memcpy(at, direction_table[direction], TRACE_DIRECTION_WIDTH);
    at += TRACE_DIRECTION_WIDTH;
    *at++ = ' ';
    at += trace_bytes_format(at, bytes, count);
    *at++ = '\n';
    return (size_t)(at - out);
}

size_t trace_event_format(char *out, size_t prefix_length, const char *format, va_list arguments)
{
    if (prefix_length >= TRACE_PREFIX_MAX)
        prefix_length = TRACE_PREFIX_MAX - 1;
    // Room for the text, then the line end.
    size_t room = TRACE_EVENT_MAX - prefix_length - 1;
    int n = vsnprintf(out + prefix_length, room, format, arguments);
    // A text that is cut keeps room - 1 characters. With a 40-byte prefix, room is 983 and the
    // line end lands at 1022, for a length of 1023.
    size_t length = prefix_length + (n < 0 ? 0 : (size_t)n < room ? (size_t)n : room - 1);
    out[length++] = '\n';
    return length;
}
