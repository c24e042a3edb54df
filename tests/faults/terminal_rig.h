// Running a built program with a pseudo-terminal as its controlling
// terminal and standard input and output, so a test can type at it, read
// what it shows, and compare the terminal's settings before and after.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tools/sim_harness.h"
#include "tests/common/exec_args.h"

namespace terminal_rig {

struct terminal {
    int master = -1;
    int slave = -1;  // kept open here to read its settings after the program ends
    termios before;
};

inline bool open_terminal(terminal *t)
{
    if (openpty(&t->master, &t->slave, nullptr, nullptr, nullptr) != 0)
        return false;
    return tcgetattr(t->slave, &t->before) == 0;
}

inline void close_terminal(terminal *t)
{
    close(t->master);
    close(t->slave);
}

// Start args in dir with the terminal as controlling terminal and stdio,
// and these environment entries (NAME=value).
inline pid_t spawn_on(const terminal &t, const std::vector<std::string> &args, const std::string &dir,
                      const std::vector<std::string> &env)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    setsid();
    ioctl(t.slave, TIOCSCTTY, 0);
    dup2(t.slave, 0);
    dup2(t.slave, 1);
    dup2(t.slave, 2);
    close(t.master);
    if (chdir(dir.c_str()) != 0)
        _exit(127);
    exec_args(args, env);
}

inline bool same_termios(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The same but for the speed: a transfer program leaves the line at the
// speed and format it set, as its UART's divisor stays on a PC.
inline bool same_but_speed(termios a, const termios &b)
{
    cfsetispeed(&a, cfgetispeed(&b));
    cfsetospeed(&a, cfgetospeed(&b));
    return same_termios(a, b);
}

// What differs, for a failure message.
inline std::string differences(const termios &a, const termios &b)
{
    char text[256];
    snprintf(text, sizeof text, "iflag %x/%x oflag %x/%x cflag %x/%x lflag %x/%x speed %u/%u cc %s",
             a.c_iflag, b.c_iflag, a.c_oflag, b.c_oflag, a.c_cflag, b.c_cflag, a.c_lflag, b.c_lflag,
             (unsigned)cfgetospeed(&a), (unsigned)cfgetospeed(&b),
             memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 ? "same" : "differ");
    return text;
}

// Whether the device is free: another open can take its lock.
inline bool lock_free(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool free_p = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free_p;
}

// Wait until a program holds the device's lock.
inline bool wait_locked(const std::string &path, int limit_ms)
{
    long long end = harness::now_ms() + limit_ms;
    while (harness::now_ms() < end) {
        if (!lock_free(path))
            return true;
        usleep(20000);
    }
    return false;
}

}  // namespace terminal_rig
