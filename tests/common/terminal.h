// Pseudo-terminals for tests: a line end for a program, a terminal to run
// a program on; comparing terminal settings; checking a device's lock.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "tests/common/process.h"

const int LOCK_POLL_MS = 20;

// A line end: the test talks on the master; a program opens `path`.
struct pty_pair {
    int master = -1;
    int slave = -1;  // held open so the line survives the program closing it
    std::string path;
};

// A raw pty pair (master -1 when none could be had).
inline pty_pair make_pty()
{
    pty_pair p;
    char name[256];
    if (openpty(&p.master, &p.slave, name, nullptr, nullptr) != 0)
        return p;
    p.path = name;
    termios t;
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);  // no echo before the program takes the line
    tcsetattr(p.slave, TCSANOW, &t);
    return p;
}

inline void close_pty(pty_pair &p)
{
    close(p.master);
    close(p.slave);
}

// A terminal for a program to run on (child_setup.terminal = slave), with
// its settings as found.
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

inline bool same_termios_p(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The same but for the speed: a transfer program leaves the line at the
// speed and format it set, as its UART's divisor stays on a PC.
inline bool same_but_speed_p(termios a, const termios &b)
{
    cfsetispeed(&a, cfgetispeed(&b));
    cfsetospeed(&a, cfgetospeed(&b));
    return same_termios_p(a, b);
}

// What differs, for a failure message.
inline std::string termios_differences(const termios &a, const termios &b)
{
    char text[256];
    snprintf(text, sizeof text, "iflag %x/%x oflag %x/%x cflag %x/%x lflag %x/%x speed %u/%u cc %s",
             a.c_iflag, b.c_iflag, a.c_oflag, b.c_oflag, a.c_cflag, b.c_cflag, a.c_lflag, b.c_lflag,
             (unsigned)cfgetospeed(&a), (unsigned)cfgetospeed(&b),
             memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 ? "same" : "differ");
    return text;
}

// Whether the device is free: another open can take its lock.
inline bool lock_free_p(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool free_p = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free_p;
}

// Waits until a program holds the device's lock; false when none did in time.
inline bool wait_locked(const std::string &path, int limit_ms)
{
    long long end = now_ms() + limit_ms;
    while (now_ms() < end) {
        if (!lock_free_p(path))
            return true;
        usleep(LOCK_POLL_MS * 1000);
    }
    return false;
}
