// What each program says about itself on request: --help and --version.
#pragma once

// The suite's version, the same for every program and its package (the
// build reads it from this line).
#define SUITE_VERSION "1.0"

// Called first by each program's main: with the single argument --help or
// --version, prints the answer on standard output and ends the program with
// exit code 0; with any other arguments, returns.
void answer_standard_options(const char *name, int argc, char **argv);
