// Running a program on the simulated PC and reading what it showed and sent.
#pragma once

#include <string>
#include <vector>

#include "platform/sim.h"

typedef int (*program_fn)(int, char **);

// The program with these arguments (the first is its name); its exit code.
inline int run_program(program_fn program, std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return sim_run(program, (int)args.size(), argv.data());
}

// Everything on the console so far.
inline std::string console_text_now()
{
    size_t length = 0;
    const char *text = sim_console(&length);
    return std::string(text, length);
}

// Everything the program has sent on the line so far.
inline std::string line_sent()
{
    size_t count = 0;
    const uint8_t *bytes = sim_line_sent(&count);
    return std::string((const char *)bytes, count);
}
