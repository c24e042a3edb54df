// Fresh temporary directories for the editor's tests, all removed when the
// test program ends.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

inline std::string &temp_base(void)
{
    static std::string base;
    return base;
}

inline void remove_temp_base(void)
{
    std::string command = "rm -rf '" + temp_base() + "'";
    if (system(command.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", temp_base().c_str());
}

inline std::string temp_dir(void)
{
    std::string &base = temp_base();
    if (base.empty()) {
        char name[] = "/tmp/emu_test.XXXXXX";
        base = mkdtemp(name);
        atexit(remove_temp_base);
    }
    std::string dir = base + "/XXXXXX";
    return mkdtemp(&dir[0]);
}
