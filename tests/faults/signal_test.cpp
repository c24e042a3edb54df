// Ctrl-C, SIGTERM and SIGHUP at the moments a serial program waits: each
// ends with 99, the line's settings as before, its lock free, and the
// terminal the program ran on as the user had it.  kestrel broken off
// before its save leaves the old file as it was.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/common/files.h"
#include "tests/common/line_io.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/common/terminal.h"
#include "tests/common/transfer_data.h"

namespace {

const int START_MS = 10000;
const int EXIT_MS = 10000;
const char CTRL_C = 0x03;

enum moment { WAITING_FOR_START, MID_BLOCK, IN_PROCESS };

struct signal_case {
    const char *program;
    moment when;
};

const signal_case cases[] = {
    {"xrecv1k", WAITING_FOR_START}, {"xrecvsum", WAITING_FOR_START}, {"xsend1k", WAITING_FOR_START},
    {"xsendcrc", WAITING_FOR_START}, {"xsendsum", WAITING_FOR_START}, {"xrecv1k", MID_BLOCK},
    {"xrecvsum", MID_BLOCK},         {"xsend1k", MID_BLOCK},          {"xsendsum", MID_BLOCK},
    {"plover", IN_PROCESS},
};
const int signals[] = {SIGINT, SIGTERM, SIGHUP};

// Bring the program to its moment on the line; false when it never got there.
bool reach(const signal_case &c, int line)
{
    std::string p = c.program;
    bool receiver_p = p.rfind("xrecv", 0) == 0;
    if (c.when == IN_PROCESS || (c.when == WAITING_FOR_START && !receiver_p))
        return true;  // the caller waits for the lock or the screen
    if (receiver_p) {
        // Its start character first; then, mid-block, a header and part of a block.
        if (read_bytes(line, 1, START_MS).size() != 1)
            return false;
        if (c.when == MID_BLOCK)
            return write_all(line, std::string("\x01\x01\xfe") + std::string(40, 'x'));
        return true;
    }
    // A sender: the start it waits for, then let part of block 1 come and answer nothing.
    if (!write_all(line, p == "xsendsum" ? "\x15" : "C"))
        return false;
    return read_bytes(line, 20, START_MS).size() == 20;
}

TEST(FaultsSignals, EverySignalAtEveryWaitEndsWith99AndPutsLineAndTerminalBack)
{
    for (const signal_case &c : cases) {
        for (int sig : signals) {
            SCOPED_TRACE(std::string(c.program) + " at moment " + std::to_string(c.when) + ", signal " +
                         std::to_string(sig));
            work_dir dir;
            std::ofstream(dir.path + "/f.bin") << std::string(3000, 'd');
            std::ofstream(dir.path + "/wait.scr") << "1 9600 8N1\n! waiting|\nP 30\nQ 0\n";
            pty_pair line = make_pty();
            ASSERT_GE(line.master, 0);
            termios line_before;
            tcgetattr(line.slave, &line_before);
            cfsetspeed(&line_before, B2400);
            tcsetattr(line.slave, TCSANOW, &line_before);
            tcgetattr(line.slave, &line_before);
            terminal t;
            ASSERT_TRUE(open_terminal(&t));

            std::vector<std::string> args = {bin(c.program)};
            if (c.when == IN_PROCESS)
                args.push_back("wait");
            else
                args.insert(args.end(), {"1", "57600", "1", dir.path + "/f.bin"});
            child_setup setup = {dir.path, {"COM1=" + line.path, "TERMPATH=" + dir.path}};
            setup.terminal = t.slave;
            pid_t pid = spawn(args, setup);
            ASSERT_TRUE(reach(c, line.master));
            if (c.when == IN_PROCESS) {
                ASSERT_NE(std::string::npos, read_until(t.master, "waiting", START_MS).find("waiting"));
            }
            ASSERT_TRUE(wait_locked(line.path, START_MS));
            usleep(200000);
            if (sig == SIGINT) {
                ASSERT_EQ(1, write(t.master, &CTRL_C, 1));  // typed: the terminal makes it SIGINT
            } else {
                kill(pid, sig);
            }
            std::string shown = read_until_quiet(t.master, 300, 3000);
            EXPECT_EQ(99, wait_exit(pid, EXIT_MS)) << shown;

            termios line_after, terminal_after;
            tcgetattr(line.slave, &line_after);
            tcgetattr(t.slave, &terminal_after);
            bool same_p = c.when == IN_PROCESS ? same_termios_p(line_before, line_after)
                                               : same_but_speed_p(line_before, line_after);
            EXPECT_TRUE(same_p)
                << "line settings changed: " << termios_differences(line_before, line_after);
            EXPECT_TRUE(lock_free_p(line.path)) << "line still locked";
            EXPECT_TRUE(same_termios_p(t.before, terminal_after)) << "terminal settings changed";
            close_terminal(&t);
            close_pty(line);
        }
    }
}

TEST(FaultsSignals, KestrelBrokenOffBeforeTheSaveLeavesTheOldFile)
{
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        work_dir dir;
        std::string old_file = make_data(6472, 9);
        std::ofstream(dir.path + "/term.emu", std::ios::binary) << old_file;
        terminal t;
        ASSERT_TRUE(open_terminal(&t));
        child_setup setup = {dir.path, {"TERMPATH=" + dir.path}};
        setup.terminal = t.slave;
        pid_t pid = spawn({bin("kestrel"), "term"}, setup);
        ASSERT_NE(std::string::npos, read_until(t.master, "Modify?", START_MS).find("Modify?"));
        // Change the screen settings, then break off at the next question.
        ASSERT_TRUE(write_all(t.master, "y"));
        ASSERT_NE(std::string::npos, read_until(t.master, "tophi_p (0 or 1)", START_MS).find("tophi_p"));
        ASSERT_TRUE(write_all(t.master, "1\n"));
        read_until(t.master, "row offset", START_MS);
        if (sig == SIGINT)
            ASSERT_EQ(1, write(t.master, &CTRL_C, 1));
        else
            kill(pid, sig);
        std::string shown = read_until_quiet(t.master, 300, 3000);
        EXPECT_EQ(99, wait_exit(pid, EXIT_MS)) << shown;
        EXPECT_EQ(old_file, read_file(dir.path + "/term.emu"));
        termios after;
        tcgetattr(t.slave, &after);
        EXPECT_TRUE(same_termios_p(t.before, after)) << "terminal settings changed";
        close_terminal(&t);
    }
}

}  // namespace
