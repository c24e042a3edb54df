// Runs plover and wren as functions on the simulated PC over a script
// written to a temporary TERMPATH directory.
#pragma once

#include <string>

#include "tests/common/sim_rig.h"  // line_sent(), console_text_now()

struct run_result {
    int code;
    std::string out;  // the console, from "Parsing...\n" on when present
};

// The init line every plover fixture starts with.
#define INIT_LINE "1 2400 8N1\n"

// Writes TERMPATH/<name>.scr with exactly these bytes.
void write_script(const char *name, const std::string &bytes);
// plover on INIT_LINE + body; sim_reset() first.
run_result run_plover(const std::string &body);
// The same on a simulated PC the test has already reset and set up.
run_result run_plover_now(const std::string &body);
// plover on a whole script, init line included; sim_reset() first.
run_result run_plover_script(const std::string &script);
// wren on a script of the same shape.
run_result run_wren(const std::string &body);
