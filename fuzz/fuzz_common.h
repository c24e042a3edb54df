// Shared pieces of the fuzz targets: a scratch directory for the files a
// program reads and writes, and the scripted peer that replays fuzz input
// on the simulated line.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/sim.h"
#include "tests/common/files.h"

namespace fuzz {

// One directory per fuzzing process, made on first use.
inline const std::string &scratch_dir()
{
    static std::string dir;
    if (dir.empty()) {
        char name[] = "/tmp/fuzz_XXXXXX";
        if (!mkdtemp(name))
            abort();
        dir = name;
    }
    return dir;
}

inline std::string scratch(const char *name) { return scratch_dir() + "/" + name; }

inline void write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

using ::read_file;

// The programs leave files open for the process's end (as DOS would close
// them); in one fuzzing process that would run out of descriptors.  Close
// whatever still points into the scratch directory.
inline void close_scratch_files()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return;
    std::vector<int> open_fds;
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (fd <= 2 || fd == dirfd(d))
            continue;
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        if (strncmp(target, scratch_dir().c_str(), scratch_dir().size()) == 0)
            open_fds.push_back(fd);
    }
    closedir(d);
    for (int fd : open_fds)
        close(fd);
}

// Line time of one byte at 57600 bit/s, 8N1.
const uint64_t BYTE_GAP_US = 174;

// A peer that answers from a list of records cut from the fuzz input:
//   [delay in ticks] [length low] [length high 4 bits | flags] bytes...
// Each call of next() schedules the next record on the line, delay ticks
// from now.  Flags: CHECK appends the integrity code of the bytes after the
// first three (a block header, number and complement), so mutated blocks
// still pass their check; REPEAT keeps the record for every later call.
struct record_peer {
    enum { CHECK = 0x80, REPEAT = 0x40, LENGTH_HIGH = 0x0F, HEAD = 3 };
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t at = 0;
    bool crc_p = true;
    std::vector<uint8_t> repeat;
    uint64_t repeat_delay = 0;
    bool repeating_p = false;

    void start(const uint8_t *d, size_t n, bool crc_mode_p)
    {
        data = d;
        size = n;
        at = 0;
        crc_p = crc_mode_p;
        repeat.clear();
        repeating_p = false;
    }

    void next(uint16_t (*crc16)(const uint8_t *, int16_t), uint8_t (*checksum8)(const uint8_t *, int))
    {
        if (repeating_p) {
            sim_line_at(sim_now_us() + repeat_delay, repeat.data(), repeat.size(), BYTE_GAP_US);
            return;
        }
        if (at + HEAD > size)
            return;
        uint64_t delay = (uint64_t)data[at] * SIM_TICK_US;
        size_t length = data[at + 1] | (size_t)(data[at + 2] & LENGTH_HIGH) << 8;
        uint8_t flags = data[at + 2];
        at += HEAD;
        if (length > size - at)
            length = size - at;
        std::vector<uint8_t> bytes(data + at, data + at + length);
        at += length;
        if ((flags & CHECK) && bytes.size() > HEAD) {
            const uint8_t *body = bytes.data() + HEAD;
            size_t count = bytes.size() - HEAD;
            if (crc_p) {
                uint16_t crc = crc16(body, (int16_t)count);
                bytes.push_back((uint8_t)(crc >> 8));
                bytes.push_back((uint8_t)crc);
            } else {
                bytes.push_back(checksum8(body, (int)count));
            }
        }
        if (flags & REPEAT) {
            repeat = bytes;
            repeat_delay = delay;
            repeating_p = true;
        }
        if (!bytes.empty())
            sim_line_at(sim_now_us() + delay, bytes.data(), bytes.size(), BYTE_GAP_US);
    }
};

}  // namespace fuzz

namespace fuzz {

// With FUZZ_SHOW set in the environment, a run of inputs shows each
// program's exit code and console: for looking at what a seed does.
inline void show(const char *program, int code)
{
    static const bool show_p = getenv("FUZZ_SHOW") != nullptr;
    if (!show_p)
        return;
    size_t length = 0;
    const char *text = sim_console(&length);
    fprintf(stderr, "--- %s exit %d\n%.*s\n", program, code, (int)length, text);
}

}  // namespace fuzz
