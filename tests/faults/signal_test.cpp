// Ctrl-C, SIGTERM and SIGHUP at the moments a serial program waits: each
// ends with 99, the line's settings as before, its lock free, and the
// terminal the program ran on as the user had it.  kestrel broken off
// before its save leaves the old file as it was.  A transfer whose file or
// trace blocks, and kestrel whose file blocks, still hear the signal;
// plover passes SIGTERM on to its System statement's command and ends
// after it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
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

// A break as the user gives it: Ctrl-C typed on the program's terminal,
// which the terminal makes SIGINT, or the signal sent.
bool send_break(pid_t pid, const terminal &t, int sig)
{
    if (sig == SIGINT)
        return write(t.master, &CTRL_C, 1) == 1;
    return kill(pid, sig) == 0;
}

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
            ASSERT_TRUE(send_break(pid, t, sig));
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
        ASSERT_TRUE(send_break(pid, t, sig));
        std::string shown = read_until_quiet(t.master, 300, 3000);
        EXPECT_EQ(99, wait_exit(pid, EXIT_MS)) << shown;
        EXPECT_EQ(old_file, read_file(dir.path + "/term.emu"));
        termios after;
        tcgetattr(t.slave, &after);
        EXPECT_TRUE(same_termios_p(t.before, after)) << "terminal settings changed";
        close_terminal(&t);
    }
}

// The CRC-16 of an XMODEM block.
uint16_t crc16(const std::string &data)
{
    uint16_t crc = 0;
    for (unsigned char byte : data) {
        crc ^= (uint16_t)(byte << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

std::string block_1k(uint8_t number, const std::string &data)
{
    uint16_t crc = crc16(data);
    return std::string{'\x02', (char)number, (char)(0xFF - number)} + data + (char)(crc >> 8) + (char)(crc & 0xFF);
}

enum blocked_file { SENT_FILE, RECEIVED_FILE, TRACE_FILE };

struct blocked_case {
    const char *program;
    blocked_file fifo;  // which of its files is a FIFO that stops moving
    const char *what;
};

// Bring the program to the moment its FIFO blocks; false when it never got there.
bool block_on_fifo(const blocked_case &c, int line)
{
    if (c.fifo == RECEIVED_FILE) {
        // Blocks until one is not acknowledged: its write waits for a reader that never reads.
        if (read_bytes(line, 1, START_MS) != "C")
            return false;
        for (int number = 1; number <= 20; number++) {
            if (!write_all(line, block_1k((uint8_t)number, make_data(1024, (unsigned)number))))
                return false;
            if (read_bytes(line, 1, 1000) != "\x06")
                return true;
        }
        return false;
    }
    if (!write_all(line, "C"))
        return false;
    // A sent file that stalls sends nothing; a stalled trace stops the sender after its first block.
    return c.fifo == SENT_FILE || read_bytes(line, 1029, START_MS).size() == 1029;
}

TEST(FaultsSignals, ABreakWhileAFileBlocksSendsTheCancelAndEndsWith99)
{
    const blocked_case blocked_cases[] = {
        {"xsend1k", SENT_FILE, "the file to send is a FIFO whose writer stalls"},
        {"xrecv1k", RECEIVED_FILE, "the file to receive into is a FIFO nobody reads"},
        {"xsend1k", TRACE_FILE, "the trace is a FIFO whose reader stalls"},
    };
    const std::string cancel = std::string(10, '\x18') + std::string(10, '\x08');
    for (const blocked_case &c : blocked_cases) {
        for (int sig : signals) {
            SCOPED_TRACE(std::string(c.program) + ", " + c.what + ", signal " + std::to_string(sig));
            work_dir dir;
            std::string fifo = dir.file("stalled.fifo");
            ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
            // The test holds both ends and moves nothing; a pipe of one page fills at once.
            int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(held, 0);
            fcntl(held, F_SETPIPE_SZ, 4096);
            std::ofstream(dir.file("f.bin")) << std::string(3000, 'd');
            pty_pair line = make_pty();
            ASSERT_GE(line.master, 0);
            terminal t;
            ASSERT_TRUE(open_terminal(&t));
            std::vector<std::string> env = {"COM1=" + line.path};
            if (c.fifo == TRACE_FILE)
                env.push_back("SERIAL_TRACE=" + fifo);
            child_setup setup = {dir.path, env};
            setup.terminal = t.slave;
            pid_t pid = spawn({bin(c.program), "1", "57600", "1", c.fifo == TRACE_FILE ? "f.bin" : fifo}, setup);
            ASSERT_TRUE(wait_locked(line.path, START_MS));
            ASSERT_TRUE(block_on_fifo(c, line.master));
            usleep(300000);
            ASSERT_TRUE(send_break(pid, t, sig));
            std::string sent = read_until_quiet(line.master, 300, 3000);
            std::string shown = read_until_quiet(t.master, 300, 3000);
            EXPECT_EQ(99, wait_exit(pid, EXIT_MS)) << shown;
            EXPECT_NE(std::string::npos, sent.find(cancel)) << "the cancel on the line";
            EXPECT_TRUE(lock_free_p(line.path)) << "line still locked";
            termios terminal_after;
            tcgetattr(t.slave, &terminal_after);
            EXPECT_TRUE(same_termios_p(t.before, terminal_after)) << "terminal settings changed";
            close(held);
            close_terminal(&t);
            close_pty(line);
        }
    }
}

// A writer on a FIFO, as soon as a reader has it open; -1 when none came.
int open_fifo_writer(const std::string &fifo)
{
    long long end = now_ms() + START_MS;
    int fd;
    while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO && now_ms() < end)
        usleep(POLL_MS * 1000);
    return fd;
}

// Wait until the process has the file open (holding_p) or has it no more.
bool wait_holding(pid_t pid, const std::string &path, bool holding_p)
{
    long long end = now_ms() + START_MS;
    do {
        std::error_code ignored;
        bool found_p = false;
        for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
            found_p = found_p || std::filesystem::read_symlink(fd.path(), ignored) == path;
        if (found_p == holding_p)
            return true;
        usleep(POLL_MS * 1000);
    } while (now_ms() < end);
    return false;
}

enum kestrel_stall { STALLED_LOAD, NO_READER_AT_START, STALLED_SAVE };

TEST(FaultsSignals, ABreakWhileKestrelsFileBlocksEndsWith99)
{
    const struct {
        kestrel_stall when;
        const char *what;
    } stall_cases[] = {
        {STALLED_LOAD, "the file is a FIFO whose writer stalls"},
        {NO_READER_AT_START, "the file to write is a FIFO nobody reads"},
        {STALLED_SAVE, "the save fills a FIFO nobody reads"},
    };
    for (const auto &c : stall_cases) {
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(sig));
            work_dir dir;
            std::string fifo = dir.file("term.emu");
            ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
            // Loading, the test holds a writer that never writes.
            int held = c.when == STALLED_LOAD ? open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
            terminal t;
            ASSERT_TRUE(open_terminal(&t));
            child_setup setup = {dir.path, {"TERMPATH=" + dir.path}};
            setup.terminal = t.slave;
            pid_t pid = spawn({bin("kestrel"), "term"}, setup);
            if (c.when != STALLED_LOAD) {
                // An empty load: it starts from scratch and goes on to open the FIFO to write.
                int writer = open_fifo_writer(fifo);
                ASSERT_GE(writer, 0);
                close(writer);
            }
            ASSERT_TRUE(wait_holding(pid, fifo, c.when == STALLED_LOAD)) << "loading";
            if (c.when == STALLED_SAVE) {
                // A reader that reads nothing, in a pipe of one page: the image does not fit.
                held = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(held, 0);
                fcntl(held, F_SETPIPE_SZ, 4096);
                ASSERT_NE(std::string::npos, read_until(t.master, "Modify?", START_MS).find("Modify?"));
                ASSERT_TRUE(write_all(t.master, "n"));
                ASSERT_NE(std::string::npos, read_until(t.master, "e(xit)?", START_MS).find("e(xit)?"));
                ASSERT_TRUE(write_all(t.master, "e"));
            }
            usleep(300000);
            ASSERT_TRUE(send_break(pid, t, sig));
            std::string shown = read_until_quiet(t.master, 300, 3000);
            EXPECT_EQ(99, wait_exit(pid, EXIT_MS)) << shown;
            struct stat status;
            EXPECT_TRUE(lstat(fifo.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) << "the user's FIFO is gone";
            termios after;
            tcgetattr(t.slave, &after);
            EXPECT_TRUE(same_termios_p(t.before, after)) << "terminal settings changed";
            if (held >= 0)
                close(held);
            close_terminal(&t);
        }
    }
}

bool process_alive_p(pid_t pid, int limit_ms)
{
    long long end = now_ms() + limit_ms;
    while (now_ms() < end) {
        if (kill(pid, 0) != 0)
            return false;
        usleep(POLL_MS * 1000);
    }
    return true;
}

// The command holds the port while it runs: plover must not leave it
// running, nor leave before it.  Its shell starts a process of its own,
// which the signal must reach too.
TEST(FaultsSignals, SigtermDuringASystemCommandReachesTheCommandAndPloverEndsAfterIt)
{
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        work_dir dir;
        std::ofstream(dir.file("cmd.scr")) << "1 9600 8N1\n"
                                              "s 9 trap 'sleep 1; echo T >got; exit 5' TERM HUP; sleep 60 & echo $! >pid; wait\n"
                                              "Q 0\n: 9\nQ 129\n";
        pty_pair line = make_pty();
        ASSERT_GE(line.master, 0);
        terminal t;
        ASSERT_TRUE(open_terminal(&t));
        child_setup setup = {dir.path, {"COM1=" + line.path, "TERMPATH=" + dir.path}};
        setup.terminal = t.slave;
        pid_t pid = spawn({bin("plover"), "cmd"}, setup);
        long long end = now_ms() + START_MS;
        while (access(dir.file("pid").c_str(), F_OK) != 0 && now_ms() < end)
            usleep(POLL_MS * 1000);
        usleep(200000);
        pid_t grandchild = (pid_t)atol(read_file(dir.file("pid")).c_str());
        ASSERT_GT(grandchild, 0);
        kill(pid, sig);
        std::string shown = read_until_quiet(t.master, 300, 3000);
        EXPECT_EQ(99, wait_exit(pid, EXIT_MS)) << shown;
        EXPECT_EQ("T\n", read_file(dir.file("got"))) << "the command's own ending ran before plover ended";
        EXPECT_FALSE(process_alive_p(grandchild, 2000)) << "a process the command started is left running";
        termios terminal_after;
        tcgetattr(t.slave, &terminal_after);
        EXPECT_TRUE(same_termios_p(t.before, terminal_after)) << "terminal settings changed";
        close_terminal(&t);
        close_pty(line);
    }
}

}  // namespace
