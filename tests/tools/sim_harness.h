// Running the line and modem simulators from a test: start them, open their
// sides, talk to them with time limits, stop them.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>
#include "tests/common/exec_args.h"

#ifndef BIN_DIR
#error "BIN_DIR must name the directory of the built programs"
#endif

namespace harness {

inline long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

inline std::string bin(const char *name)
{
    return std::string(BIN_DIR) + "/" + name;
}

// A scratch directory removed with everything in it when the test ends.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        char tmpl[] = "/tmp/toolstest.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~scratch_dir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const char *name) const { return path + "/" + name; }
};

// Start a program with these arguments (and extra environment entries);
// its standard input is /dev/null.
inline pid_t spawn(const std::vector<std::string> &args,
                   const std::vector<std::string> &env = {}, const char *dir = nullptr)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        if (dir && chdir(dir) != 0)
            _exit(127);
        exec_args(args, env);
    }
    return pid;
}

// Wait for a child to end within the limit; its exit code, 128 + signal, or
// -1 when it was still running (then it is killed).
inline int wait_exit(pid_t pid, int limit_ms)
{
    long long end = now_ms() + limit_ms;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_ms() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int stop(pid_t pid)
{
    kill(pid, SIGTERM);
    return wait_exit(pid, 5000);
}

inline bool read_file(const std::string &path, std::string *text)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    text->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text->append(buf, n);
    fclose(f);
    return true;
}

// The raw side of a line, as a program would set it up.
inline int open_raw(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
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
    long long end = now_ms() + 10000;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || now_ms() > end)
            return false;
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 50);
    }
    return true;
}

// Read until `count` bytes have come or the limit passes; what came.
inline std::string read_bytes(int fd, size_t count, int limit_ms)
{
    std::string got;
    long long end = now_ms() + limit_ms;
    while (got.size() < count) {
        long long left = end - now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0)
            continue;
        char buf[4096];
        size_t want = count - got.size() < sizeof buf ? count - got.size() : sizeof buf;
        ssize_t n = read(fd, buf, want);
        if (n > 0)
            got.append(buf, (size_t)n);
    }
    return got;
}

// Read until the line has been quiet for quiet_ms; everything read.
inline std::string read_until_quiet(int fd, int quiet_ms, int limit_ms)
{
    std::string got;
    long long end = now_ms() + limit_ms;
    while (now_ms() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, (size_t)n);
    }
    return got;
}

// Read until the text has been seen or the limit passes; everything read.
inline std::string read_until(int fd, const std::string &text, int limit_ms)
{
    std::string got;
    long long end = now_ms() + limit_ms;
    while (got.find(text) == std::string::npos) {
        long long left = end - now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, (size_t)n);
    }
    return got;
}

// A running linesim and the paths of its two sides.
struct line {
    pid_t pid = -1;
    std::string a, b;
};

inline line start_linesim(const scratch_dir &dir, std::vector<std::string> options = {})
{
    line l;
    std::string paths = dir.file("paths");
    unlink(paths.c_str());
    std::vector<std::string> args = {bin("linesim"), "-q", "-t", "60", "-o", paths};
    args.insert(args.end(), options.begin(), options.end());
    l.pid = spawn(args);
    long long end = now_ms() + 5000;
    std::string text;
    while (now_ms() < end) {
        if (read_file(paths, &text)) {
            size_t nl = text.find('\n');
            l.a = text.substr(0, nl);
            l.b = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
            return l;
        }
        usleep(10000);
    }
    return l;
}

}  // namespace harness
