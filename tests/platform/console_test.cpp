// The host console on a real terminal, as a program that takes the keyboard
// uses it: keys without echo, a wait that wakes on a key, the terminal put back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/pc.h"
#include "tests/common/line_io.h"

namespace {

enum { KEYS_READ = 6 };
const int SHOW_MS = 10000;

// Waits for keys as a program that watches the line does, and shows their codes.
[[noreturn]] void key_reader(void)
{
    keyboard_open();
    console_text("ready\n");
    for (int i = 0; i < KEYS_READ; i++) {
        while (!key_waiting())
            cpu_idle();
        console_printf("<%d>", key_read());
    }
    console_text("\n");
    // A line between keys: typed with echo, and the key behind it kept.
    std::string line;
    for (int c; (c = line_getc()) >= 0 && c != '\n';)
        line += (char)c;
    console_printf("[%s]", line.c_str());
    while (!key_waiting())
        cpu_idle();
    console_printf("<%d>\n", key_read());
    program_exit(0);
}

// Runs body in a child whose standard input and output are the pty's slave.
pid_t run_on_terminal(void (*body)(void), int master, int slave)
{
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        close(slave);
        body();
    }
    return pid;
}

TEST(EmuConsole, TakenKeyboardReadsKeysWithoutEchoAndIsPutBack)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = run_on_terminal(key_reader, master, slave);
    std::string out = read_until(master, "ready\r\n", SHOW_MS);
    ASSERT_NE(out.find("ready"), std::string::npos) << out;
    struct termios taken;
    ASSERT_EQ(tcgetattr(slave, &taken), 0);
    EXPECT_FALSE(taken.c_lflag & ICANON);
    EXPECT_FALSE(taken.c_lflag & ECHO);
    EXPECT_TRUE(taken.c_lflag & ISIG);
    // a; F5 as DOS gives it, 0 then its scan code; Alt-x the same; then a lone Escape.
    static const char typed[] = "a\033[15~\033x";
    ASSERT_EQ(write(master, typed, sizeof typed - 1), (ssize_t)sizeof typed - 1);
    usleep(100000);
    ASSERT_EQ(write(master, "\033", 1), 1);
    out = read_until(master, "\n", SHOW_MS);
    EXPECT_EQ(out, "<97><0><63><0><45><27>\r\n");
    // Typed once the line read has the terminal in line mode.
    struct termios line_mode;
    for (int tries = 0; tries < 200 && tcgetattr(slave, &line_mode) == 0 && !(line_mode.c_lflag & ICANON); tries++)
        usleep(10000);
    ASSERT_EQ(write(master, "12\nq", 4), 4);
    out = read_until(master, ">\r\n", SHOW_MS);
    // The line is echoed; the key typed behind it arrives (echoed too, as it
    // came while the line was being typed).
    EXPECT_EQ(out.rfind("12\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("[12]<113>\r\n"), std::string::npos) << out;
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(after.c_lflag & ECHO);
    close(master);
    close(slave);
}

// Waits for one key with the keyboard taken.
[[noreturn]] void one_key_reader(void)
{
    keyboard_open();
    console_text("ready\n");
    while (!key_waiting())
        cpu_idle();
    console_printf("<%d>\n", key_read());
    program_exit(0);
}

bool line_mode_p(int fd)
{
    struct termios t;
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

TEST(EmuConsole, CtrlZHandsTheUserSettingsBackWhileStopped)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = run_on_terminal(one_key_reader, master, slave);
    ASSERT_NE(read_until(master, "ready\r\n", SHOW_MS).find("ready"), std::string::npos);
    EXPECT_FALSE(line_mode_p(slave));
    kill(pid, SIGTSTP);
    int status;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_TRUE(line_mode_p(slave)) << "the shell gets the user's settings";
    kill(pid, SIGCONT);
    bool taken_again = false;
    for (int tries = 0; tries < 200 && !taken_again; tries++) {
        taken_again = !line_mode_p(slave);
        if (!taken_again)
            usleep(10000);
    }
    EXPECT_TRUE(taken_again) << "continued, the program takes its settings again";
    ASSERT_EQ(write(master, "k", 1), 1);
    EXPECT_NE(read_until(master, ">\r\n", SHOW_MS).find("<107>"), std::string::npos);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(line_mode_p(slave));
    close(master);
    close(slave);
}

}  // namespace
