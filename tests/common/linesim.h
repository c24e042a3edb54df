// A running linesim (the serial line between two pseudo-terminals).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

const int LINESIM_START_MS = 5000;

// A running linesim and the paths of its two sides (empty when it did not start).
struct line {
    pid_t pid = -1;
    std::string a, b;
};

inline line start_linesim(const work_dir &dir, std::vector<std::string> options = {})
{
    line l;
    std::string paths = dir.file("paths");
    unlink(paths.c_str());
    std::vector<std::string> args = {bin("linesim"), "-q", "-t", "60", "-o", paths};
    args.insert(args.end(), options.begin(), options.end());
    // The paths come from the file; linesim's own copy on standard output is noise.
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    l.pid = spawn(args, {"", {}, -1, quiet, -1});
    close(quiet);
    long long end = now_ms() + LINESIM_START_MS;
    std::string text;
    while (now_ms() < end) {
        if (read_file(paths, &text)) {
            size_t nl = text.find('\n');
            l.a = text.substr(0, nl);
            l.b = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
            return l;
        }
        usleep(POLL_MS * 1000);
    }
    return l;
}
