// plover: runs a script against a serial port.
#pragma once

#include <stdint.h>

int plover_main(int argc, char **argv);

// Runs the parsed script from statement 0; ends the program, never returns.
[[noreturn]] void execute_script(void);

// Texts armed by lookfor statements, until a Process statement ends.
#define LOOKFOR_LIMIT 16
struct lookfor {
    uint8_t position;    // characters of the text matched so far
    const char *text;    // the lookfor statement's own text
    uint8_t label;
    int16_t number;      // the lookfor statement, for the trace
};
extern lookfor lookfor_table[LOOKFOR_LIMIT];
extern int lookfor_count;
