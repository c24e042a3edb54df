// A temporary directory for a test program's scripts, removed at exit.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

inline std::string &scratch_path(void)
{
    static std::string path;
    return path;
}

inline void scratch_remove(void)
{
    const std::string &dir = scratch_path();
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *entry = readdir(d))
        if (entry->d_name[0] != '.')
            unlink((dir + "/" + entry->d_name).c_str());
    closedir(d);
    rmdir(dir.c_str());
}

// Made on first use; the same directory for the whole test program.
inline const char *scratch_dir(void)
{
    std::string &path = scratch_path();
    if (path.empty()) {
        char name[] = "/tmp/script_test_XXXXXX";
        if (!mkdtemp(name))
            abort();
        path = name;
        atexit(scratch_remove);
    }
    return path.c_str();
}
