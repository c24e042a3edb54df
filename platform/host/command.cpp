// The host backend's command interpreter: a script's System statements.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Like system(3): while the command runs, Ctrl-C and Ctrl-\ belong to it
// and the program ignores them; SIGTERM and SIGHUP are kept and end the
// program (through its break handler) once the command has returned.
bool run_command(const char *text)
{
    platform_enter();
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
        pid_t child = fork();
        if (child == 0) {
            signal(SIGINT, SIG_DFL);
            signal(SIGQUIT, SIG_DFL);
            signal(SIGPIPE, SIG_DFL);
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
            int error;
            ssize_t n;
            do
                n = read(exec_pipe[0], &error, sizeof error);
            while (n < 0 && errno == EINTR);
            started_p = n == 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        close(exec_pipe[0]);
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
    }
    host_offer_end(offer_fd);
    host_trace_command_status(started_p, status);
    host_console_resume();
    return started_p;
}
