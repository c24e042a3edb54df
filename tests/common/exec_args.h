// For a test's forked child: set extra environment entries and run a program.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

// Never returns: the program runs, or the child ends with 127.
[[noreturn]] inline void exec_args(const std::vector<std::string> &args,
                                   const std::vector<std::string> &env = {})
{
    for (const std::string &e : env)
        putenv(strdup(e.c_str()));
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}
