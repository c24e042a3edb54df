// Starting a test's child programs and waiting for them with a time limit.
#pragma once

#include <stdio.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

// What wait_exit gives for a child ended by a signal: past any exit code.
const int EXIT_SIGNALLED = 1000;
const int POLL_MS = 10;
const int STOP_MS = 5000;

inline long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

#ifdef BIN_DIR
// A program of this build.
inline std::string bin(const char *name)
{
    return std::string(BIN_DIR) + "/" + name;
}
#endif

// Whether lrzsz's sx and rx are on PATH.
inline bool lrzsz_p()
{
    return system("command -v sx >/dev/null 2>&1 && command -v rx >/dev/null 2>&1") == 0;
}

// For a forked child: change the environment (NAME=value sets, NAME alone
// removes) and run the program.  Never returns: on failure the child ends with 127.
[[noreturn]] inline void exec_args(const std::vector<std::string> &args,
                                   const std::vector<std::string> &env = {})
{
    for (const std::string &e : env) {
        if (e.find('=') == std::string::npos)
            unsetenv(e.c_str());
        else
            putenv(strdup(e.c_str()));
    }
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// How a child starts.  The child keeps no other descriptor of the test's.
struct child_setup {
    std::string dir;               // where it runs; empty: here
    std::vector<std::string> env;  // as for exec_args
    int in = -1;                   // standard input; -1: /dev/null
    int out = -1;                  // standard output; -1: the test's
    int err = -1;                  // standard error; -1: the test's
    int terminal = -1;             // a pty slave: its controlling terminal and all three
};

inline pid_t spawn(const std::vector<std::string> &args, const child_setup &setup = {})
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int in = setup.in, out = setup.out, err = setup.err;
    if (setup.terminal >= 0) {
        setsid();
        ioctl(setup.terminal, TIOCSCTTY, 0);
        in = out = err = setup.terminal;
    }
    if (in < 0)
        in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    if (out >= 0)
        dup2(out, STDOUT_FILENO);
    if (err >= 0)
        dup2(err, STDERR_FILENO);
    // The system call itself: glibc wraps it only from 2.34.
    syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
    if (!setup.dir.empty() && chdir(setup.dir.c_str()) != 0)
        _exit(127);
    exec_args(args, setup.env);
}

// Starts a transfer program (or a peer) in dir with COM1 naming the line.  Its
// standard input and output are line_fd, or /dev/null and dir/<program>.out;
// its standard error goes to dir/<program>.out.err.
inline pid_t spawn_on_line(const std::vector<std::string> &args, const std::string &dir,
                           const std::string &com1, int line_fd = -1)
{
    std::string log = dir + "/" + basename(args[0].c_str()) + ".out";
    int out = line_fd >= 0 ? line_fd : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open((log + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = spawn(args, {dir, {"COM1=" + com1}, line_fd, out, err});
    if (out != line_fd)
        close(out);
    close(err);
    return pid;
}

// Waits for a child to end within the limit: its exit code, EXIT_SIGNALLED
// + the signal, or -1 when it was still running (then it is killed).
inline int wait_exit(pid_t pid, int limit_ms, struct rusage *usage = nullptr)
{
    long long end = now_ms() + limit_ms;
    int status = 0;
    struct rusage ignored;
    if (!usage)
        usage = &ignored;
    while (wait4(pid, &status, WNOHANG, usage) == 0) {
        if (now_ms() > end) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, usage);
            return -1;
        }
        usleep(POLL_MS * 1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_SIGNALLED + WTERMSIG(status);
}

// Asks a child to end (SIGTERM) and waits for it.
inline int stop(pid_t pid)
{
    kill(pid, SIGTERM);
    return wait_exit(pid, STOP_MS);
}

// Runs a shell command line and gives its exit code (-1 when it did not
// end normally), with its standard output in *out.
inline int shell_output(const std::string &command, std::string *out)
{
    out->clear();
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out->append(chunk, got);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
