// The script's records of the line trace, shared by both backends: plover's
// events as text, and identical records in a row written once and counted.
#pragma once

#include <stddef.h>

// Provided by each backend: append one record, its text without the time,
// program and port in front or the line end.
void backend_trace_record(const char *text, size_t length);
// A run of repeats held back is written as its count: the host calls this
// before every other record (so the run is in a row), both at the end.
void script_trace_settle(void);
// Nothing held back, nothing to repeat (a new run in the same process).
void script_trace_reset(void);
