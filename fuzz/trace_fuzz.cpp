// The line trace's record formatter on arbitrary fields: every record fits
// the buffer sized for its kind (each buffer here is exactly that size, so
// AddressSanitizer sees a byte past it) and is one line.
//
// Input: [name length][port length][direction][seconds, 8][ms, 8][pid, 8],
// the name, the port, then the data bytes (up to 16 to a line) and, for an
// event, the same bytes as its text.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/trace_format.h"

namespace {

enum { HEADER = 3 + 3 * 8 };

long long number_at(const uint8_t *data)
{
    uint64_t value;
    memcpy(&value, data, sizeof value);
    return (long long)value;
}

__attribute__((format(printf, 3, 4))) size_t event_format(char *out, size_t prefix_length, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    size_t length = trace_event_format(out, prefix_length, format, arguments);
    va_end(arguments);
    return length;
}

// Exactly one line end, at the end.
void check_line(const char *line, size_t length, size_t size)
{
    if (length == 0 || length > size || line[length - 1] != '\n' || memchr(line, '\n', length - 1))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < HEADER)
        return 0;
    size_t name_length = data[0], port_length = data[1];
    trace_direction direction = data[2] & 1 ? TRACE_RECEIVED : TRACE_SENT;
    if (size < HEADER + name_length + port_length)
        return 0;
    std::string name((const char *)data + HEADER, name_length);
    std::string port((const char *)data + HEADER + name_length, port_length);
    // A name or port with a zero byte in it ends there, as the C strings they come from do.
    trace_stamp stamp = {number_at(data + 3), (long)number_at(data + 11), name.c_str(), (long)number_at(data + 19)};
    const uint8_t *rest = data + HEADER + name_length + port_length;
    size_t rest_length = size - HEADER - name_length - port_length;

    char *prefix = (char *)malloc(TRACE_PREFIX_MAX);
    size_t prefix_length = trace_prefix_format(prefix, &stamp, port.c_str());
    if (prefix_length >= TRACE_PREFIX_MAX || memchr(prefix, '\n', prefix_length))
        __builtin_trap();

    for (size_t at = 0; at < rest_length || at == 0; at += TRACE_BYTES_PER_LINE) {
        size_t n = rest_length - at < (size_t)TRACE_BYTES_PER_LINE ? rest_length - at : TRACE_BYTES_PER_LINE;
        char *line = (char *)malloc(TRACE_DATA_MAX);
        size_t length = trace_data_format(line, prefix, prefix_length, direction, rest + at, n);
        check_line(line, length, TRACE_DATA_MAX);
        free(line);
        if (rest_length == 0)
            break;
    }

    std::string text((const char *)rest, rest_length);
    for (char &c : text)
        if (c == '\n')
            c = ' ';  // an event's text is the program's own, one line
    char *event = (char *)malloc(TRACE_EVENT_MAX);
    memcpy(event, prefix, prefix_length);
    size_t length = event_format(event, prefix_length, "command %s", text.c_str());
    check_line(event, length, TRACE_EVENT_MAX);
    free(event);
    free(prefix);
    return 0;
}
