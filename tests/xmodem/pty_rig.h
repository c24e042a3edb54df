// A test bed for the transfer programs on pseudo-terminals: pty pairs,
// a relay between two line ends, starting a program on a line, waiting
// for it with its CPU time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "tests/common/exec_args.h"

namespace pty_rig {

const char SUB = 0x1A;
const int BLOCK = 128;
const int TRANSFER_SECONDS = 30;

struct pty_pair {
    int master = -1;
    int slave = -1;  // held open so the line survives the program closing it
    std::string path;
};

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

// Copies bytes both ways between two descriptors until stopped.
struct relay {
    std::atomic<bool> stop{false};
    std::thread thread;

    void start(int a, int b)
    {
        thread = std::thread([this, a, b] {
            char buf[4096];
            while (!stop) {
                pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
                if (poll(fds, 2, 20) <= 0)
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
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

// Starts a program in dir with COM1 naming the line; stdin/stdout given
// (-1: /dev/null and a log file in dir).
inline pid_t spawn(const std::vector<std::string> &args, const std::string &dir, const std::string &com1,
            int line_fd = -1)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (chdir(dir.c_str()) != 0)
        _exit(127);
    setenv("COM1", com1.c_str(), 1);
    int in = line_fd >= 0 ? line_fd : open("/dev/null", O_RDONLY);
    std::string log = dir + "/" + std::filesystem::path(args[0]).filename().string() + ".out";
    int out = line_fd >= 0 ? line_fd : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    int err = open((log + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    exec_args(args);
}

// The exit code, or -1 after killing a program that took too long.
inline int wait_exit(pid_t pid, int seconds = TRANSFER_SECONDS, struct rusage *usage = nullptr)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status;
    struct rusage ignored;
    if (!usage)
        usage = &ignored;
    while (wait4(pid, &status, WNOHANG, usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, usage);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string make_data(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

inline std::string padded(std::string data)
{
    while (data.size() % BLOCK)
        data += SUB;
    return data;
}

// A scratch directory, removed with everything in it.
struct work_dir {
    std::string path;
    work_dir()
    {
        char name[] = "/tmp/xmodem_pty_XXXXXX";
        path = mkdtemp(name);
    }
    ~work_dir() { std::filesystem::remove_all(path); }
};

}  // namespace pty_rig
