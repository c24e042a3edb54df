// The host backend's command interpreter: a script's System statements.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/machine.h"

enum {
    INTERPRETER_PATH_MAX = 1024,
    // Interpreter exec failed in the child.
    EXEC_FAILED = 127,
};

static bool executable_file_p(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// COMSPEC when it names an executable file, else sh along PATH.
static bool find_interpreter(char *path, size_t size)
{
    const char *comspec = getenv("COMSPEC");
    if (comspec && executable_file_p(comspec)) {
        snprintf(path, size, "%s", comspec);
        return true;
    }
    const char *search = getenv("PATH");
    if (!search)
        search = "/bin:/usr/bin";
    while (*search) {
        size_t length = strcspn(search, ":");
        snprintf(path, size, "%.*s/sh", (int)(length ? length : 1), length ? search : ".");
        if (executable_file_p(path))
            return true;
        search += length + (search[length] == ':');
    }
    return false;
}

// How the last command ended, for command_failed_p.
static bool last_command_failed_p;

bool command_failed_p(void) { return last_command_failed_p; }

// What the program ignores or catches for itself, the command gets as usual.
static const int command_default_table[] = {SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ, SIGCHLD};

// The terminal whose foreground the program holds, or -1: the command
// gets the foreground for its own process group while it runs.
static int foreground_terminal(void)
{
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 && tcgetpgrp(fd) != getpgrp()) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Give the terminal's foreground to a process group, from the background too.
static void foreground_give(int terminal, pid_t group)
{
    if (terminal < 0)
        return;
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old);
    tcsetpgrp(terminal, group);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Waits for the command to end.  A SIGTERM or SIGHUP meanwhile goes on to
// every process of the command (its process group: the interpreter may
// have started others, one of which may hold the port), and the break it
// is acted on once the command has ended.  Stopped at the terminal (Ctrl-Z
// reaches the command's group), the command stops the program with it.
static int command_wait(pid_t child, int terminal)
{
    int status = 0;
    for (;;) {
        int signal_number = host_break_signal_new();
        if (signal_number && kill(-child, signal_number) != 0)
            kill(child, signal_number);
        pid_t ended = waitpid(child, &status, WNOHANG | (terminal >= 0 ? WUNTRACED : 0));
        if (ended == child && WIFSTOPPED(status)) {
            foreground_give(terminal, getpgrp());
            raise(SIGSTOP);
            foreground_give(terminal, child);
            kill(-child, SIGCONT);
            continue;
        }
        if (ended == child || (ended < 0 && errno != EINTR))
            return status;
        host_signal_wait();
    }
}

// Like system(3): while the command runs, Ctrl-C and Ctrl-\ belong to it
// (its process group has the terminal) and the program ignores them;
// SIGTERM and SIGHUP are passed on to it and end the program (through its
// break handler) once the command has returned.
bool run_command(const char *text)
{
    platform_enter();
    last_command_failed_p = true;
    host_trace_command(text);
    char interpreter[INTERPRETER_PATH_MAX];
    if (!find_interpreter(interpreter, sizeof interpreter)) {
        host_trace_command_status(false, 0);
        return false;
    }
    console_flush();
    host_console_restore();
    int exec_pipe[2];
    bool started_p = false;
    int status = 0;
    int offer_fd = host_offer_start();
    if (pipe2(exec_pipe, O_CLOEXEC) == 0) {
        struct sigaction ignore, old_int, old_quit;
        memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &old_int);
        sigaction(SIGQUIT, &ignore, &old_quit);
        host_child_watch(true);
        int terminal = foreground_terminal();
        pid_t child = fork();
        if (child == 0) {
            // Both sides set the group and the foreground, so neither waits for the other.
            setpgid(0, 0);
            foreground_give(terminal, getpid());
            for (int signal_number : command_default_table)
                signal(signal_number, SIG_DFL);
            close(exec_pipe[0]);
            host_offer_child(offer_fd);
            execl(interpreter, interpreter, "-c", text, (char *)nullptr);
            int error = errno;
            if (write(exec_pipe[1], &error, sizeof error) < 0) {
                // The parent sees a short read either way.
            }
            _exit(EXEC_FAILED);
        }
        close(exec_pipe[1]);
        host_offer_end(offer_fd);
        offer_fd = -1;
        if (child > 0) {
            setpgid(child, child);
            foreground_give(terminal, child);
            int error;
            ssize_t n;
            do
                n = read(exec_pipe[0], &error, sizeof error);
            while (n < 0 && errno == EINTR);
            started_p = n == 0;
            status = command_wait(child, terminal);
            foreground_give(terminal, getpgrp());
        }
        if (terminal >= 0)
            close(terminal);
        close(exec_pipe[0]);
        host_child_watch(false);
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
    }
    host_offer_end(offer_fd);
    host_trace_command_status(started_p, status);
    last_command_failed_p = !started_p || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    host_console_resume();
    return started_p;
}
