// Temporary directories for tests, removed with everything in them.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

// A fresh directory for as long as this lives.
struct work_dir {
    std::string path;
    work_dir()
    {
        std::string name = std::string("/tmp/") + program_invocation_short_name + ".XXXXXX";
        if (!mkdtemp(&name[0]))
            abort();
        path = name;
    }
    ~work_dir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    work_dir(const work_dir &) = delete;
    work_dir &operator=(const work_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// One directory for the whole test program, made on first use.
inline const char *scratch_dir()
{
    static work_dir dir;
    return dir.path.c_str();
}

// A fresh directory inside scratch_dir(), for a test that wants its own.
inline std::string temp_dir()
{
    std::string name = std::string(scratch_dir()) + "/XXXXXX";
    if (!mkdtemp(&name[0]))
        abort();
    return name;
}
