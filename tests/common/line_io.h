// Talking to a line or a child's output with time limits: write it all,
// read a count, read up to a text, read until quiet; and a relay joining
// two line ends.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "tests/common/process.h"

const size_t READ_CHUNK = 4096;
const int WRITE_LIMIT_MS = 10000;
const int RELAY_POLL_MS = 20;

const int BLOCKING = 0;

// The raw side of a line, as a program would set it up (mode O_NONBLOCK or BLOCKING).
inline int open_raw(const std::string &path, int mode = O_NONBLOCK)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | mode);
    if (fd < 0)
        return -1;
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

inline bool write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    long long end = now_ms() + WRITE_LIMIT_MS;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || now_ms() > end)
            return false;
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, RELAY_POLL_MS);
    }
    return true;
}

// One wait of up to wait_ms and one read of at most `most` bytes onto *got:
// how many came, 0 at the end of the input, -1 when nothing came.
inline ssize_t read_some(int fd, std::string *got, int wait_ms, size_t most = READ_CHUNK)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return -1;
    char buf[READ_CHUNK];
    ssize_t n = read(fd, buf, std::min(most, sizeof buf));
    if (n > 0)
        got->append(buf, (size_t)n);
    else if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return -1;
    return n < 0 ? 0 : n;
}

// Reads until `count` bytes have come or the limit passes; what came.
inline std::string read_bytes(int fd, size_t count, int limit_ms)
{
    std::string got;
    long long end = now_ms() + limit_ms;
    for (long long left; got.size() < count && (left = end - now_ms()) > 0;)
        if (read_some(fd, &got, (int)left, count - got.size()) == 0)
            break;
    return got;
}

// Reads onto *seen until it holds the text (true), the input ends or the
// limit passes.  An empty text reads to the end of the input.
inline bool read_until(int fd, std::string *seen, const std::string &text, int limit_ms)
{
    long long end = now_ms() + limit_ms;
    for (long long left; text.empty() || seen->find(text) == std::string::npos;) {
        if ((left = end - now_ms()) <= 0)
            return false;
        if (read_some(fd, seen, (int)left) == 0)
            return text.empty();
    }
    return true;
}

// The same from nothing; everything read.
inline std::string read_until(int fd, const std::string &text, int limit_ms)
{
    std::string got;
    read_until(fd, &got, text, limit_ms);
    return got;
}

// Reads until the line has been quiet for quiet_ms; everything read.
inline std::string read_until_quiet(int fd, int quiet_ms, int limit_ms)
{
    std::string got;
    long long end = now_ms() + limit_ms;
    while (now_ms() < end && read_some(fd, &got, quiet_ms) > 0) {
    }
    return got;
}

// Copies bytes both ways between two descriptors until finished.
struct relay {
    std::atomic<bool> stop_p{false};
    std::thread thread;

    void start(int a, int b)
    {
        thread = std::thread([this, a, b] {
            char buf[READ_CHUNK];
            while (!stop_p) {
                pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
                if (poll(fds, 2, RELAY_POLL_MS) <= 0)
                    continue;
                for (int i = 0; i < 2; i++) {
                    if (!(fds[i].revents & POLLIN))
                        continue;
                    ssize_t n = read(fds[i].fd, buf, sizeof buf);
                    for (ssize_t done = 0; n > 0 && done < n;) {
                        ssize_t w = write(fds[1 - i].fd, buf + done, (size_t)(n - done));
                        if (w <= 0)
                            break;
                        done += w;
                    }
                }
            }
        });
    }
    void finish()
    {
        stop_p = true;
        if (thread.joinable())
            thread.join();
    }
};
