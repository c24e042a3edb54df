// A System statement hands the receiver's start request to its command:
// plover and the transfer programs over ptys, and against lrzsz's rx on a
// shell, as the trace tells it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/common/files.h"
#include "tests/common/line_io.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/common/terminal.h"
#include "tests/common/transfer_data.h"

namespace {

const int RUN_MS = 60000;
const int START_MS = 10000;

// One line of a trace: "SECONDS NAME[PID] PORT WHAT".
struct trace_line {
    double seconds = 0;
    std::string program;  // NAME[PID]
    std::string port;
    std::string what;
};

std::vector<trace_line> trace_lines(const std::string &path)
{
    std::vector<trace_line> lines;
    std::istringstream in(read_file(path));
    std::string text;
    while (std::getline(in, text)) {
        trace_line l;
        std::istringstream fields(text);
        fields >> l.seconds >> l.program >> l.port;
        std::getline(fields, l.what);
        if (!l.what.empty())
            l.what.erase(0, 1);
        lines.push_back(l);
    }
    return lines;
}

std::string name_of(const trace_line &l) { return l.program.substr(0, l.program.find('[')); }

// The lines whose event starts with text, as "NAME PORT WHAT".
std::vector<std::string> events(const std::vector<trace_line> &lines, const std::string &text)
{
    std::vector<std::string> found;
    for (const trace_line &l : lines)
        if (l.what.rfind(text, 0) == 0)
            found.push_back(name_of(l) + " " + l.port + " " + l.what);
    return found;
}

std::string path_with_programs() { return std::string("PATH=") + BIN_DIR + ":" + getenv("PATH"); }

// Waits until the trace holds text (plover writes it out as it waits).
bool trace_shows(const std::string &path, const std::string &text, int limit_ms)
{
    for (long long end = now_ms() + limit_ms; now_ms() < end; usleep(POLL_MS * 1000))
        if (read_file(path).find(text) != std::string::npos)
            return true;
    return false;
}

// plover runs `script` in dir with COM1 and COM2 on two ptys; the far end of
// COM1 says a ready line and C once plover has opened the port.
std::vector<trace_line> run_with_start_request(const work_dir &dir, const std::string &script)
{
    std::string trace = dir.file("line.trace");
    EXPECT_TRUE(write_file(dir.file("outer.scr"), script));
    EXPECT_TRUE(write_file(dir.file("f.bin"), make_data(2000, 3)));
    pty_pair one = make_pty(), two = make_pty();
    int out = open(dir.file("plover.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    pid_t plover = spawn({bin("plover"), "outer"},
                         {dir.path, {"COM1=" + one.path, "COM2=" + two.path, "SERIAL_TRACE=" + trace,
                                     path_with_programs()}, -1, out, out});
    close(out);
    EXPECT_TRUE(trace_shows(trace, "COM1 discarded", START_MS));
    EXPECT_TRUE(write_all(one.master, "rx: ready to receive f.bin\r\nC"));
    EXPECT_EQ(wait_exit(plover, RUN_MS), 0) << read_file(dir.file("plover.out"));
    close_pty(one);
    close_pty(two);
    return trace_lines(trace);
}

// Waits for the C, then hands the port to the command.
std::string outer_script(const std::string &command)
{
    return "1 57600 8N1\n> 1 C\nP 10\nQ 128\n: 1\ns 2 " + command + "\nQ 0\n: 2\nQ 129\n";
}

// A sender that gets no answer is ended after a second (exit 99).
std::string briefly(const std::string &program, int port)
{
    return "timeout -s TERM 1 " + program + " " + std::to_string(port) + " 57600 1 f.bin";
}

TEST(HandOver, TheFirstProgramThatClaimsTheSameDeviceTakesTheOfferOnce)
{
    work_dir dir;
    // Longer than a statement may be: the command line goes in a file.
    ASSERT_TRUE(write_file(dir.file("three.sh"),
                           briefly("xsend1k", 2) + "\n" + briefly("xsend1k", 1) + "\n" + briefly("xsend1k", 1) + "\n"));
    std::vector<trace_line> lines = run_with_start_request(dir, outer_script("sh three.sh"));
    EXPECT_EQ(events(lines, "offered"), std::vector<std::string>{"plover COM1 offered 43 C"});
    EXPECT_EQ(events(lines, "took"), std::vector<std::string>{"xsend1k COM1 took offered 43 C"})
        << "not by the sender on another device, and only once";
    // Block 1 goes out once: from the sender that took the C, with no C of its own.
    std::vector<std::string> blocks = events(lines, "sent     02 01 fe");
    ASSERT_EQ(blocks.size(), 1u);
    std::string taker;
    for (const trace_line &l : lines)
        if (l.what.rfind("took offered", 0) == 0)
            taker = l.program;
    for (const trace_line &l : lines) {
        if (l.program == taker && l.what.rfind("sent     02 01 fe", 0) == 0)
            break;
        EXPECT_FALSE(l.program == taker && l.what.rfind("received", 0) == 0) << "before block 1: " << l.what;
    }
}

TEST(HandOver, APloverRunByTheCommandPassesNoOfferOn)
{
    const struct {
        const char *behaviour;
        int port;  // the inner plover's
        std::vector<std::string> took;
    } cases[] = {
        {"on the same device it takes the offer itself", 1, {"plover COM1 took offered 43 C"}},
        {"on another device it leaves it, and its own command gets none", 2, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        work_dir dir;
        ASSERT_TRUE(write_file(dir.file("inner.scr"), std::to_string(c.port) + " 57600 8N1\ns 1 " +
                                                          briefly("xsend1k", 1) + "\nQ 0\n: 1\nQ 129\n"));
        std::vector<trace_line> lines = run_with_start_request(dir, outer_script("plover inner"));
        EXPECT_EQ(events(lines, "offered").size(), 1u);
        EXPECT_EQ(events(lines, "took"), c.took);
        EXPECT_TRUE(events(lines, "sent     02 01 fe").empty()) << "the inner sender waited for a C";
    }
}

// A listening socket on loopback for tcp:// ports, and its port number.
int listen_on_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &size) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// The connection the next program opens, non-blocking; -1 after limit_ms.
int accept_within(int listener, int limit_ms)
{
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

// Plover's ring, its RBR and its host buffer take about 8 KiB; a network
// port keeps the rest, and the start request after it, until the release.
TEST(HandOver, ANetworkPortIsReadBeforeItIsLetGo)
{
    work_dir dir;
    int port = 0;
    int listener = listen_on_loopback(&port);
    ASSERT_GE(listener, 0);
    std::string trace = dir.file("line.trace");
    ASSERT_TRUE(write_file(dir.file("f.bin"), make_data(2000, 5)));
    ASSERT_TRUE(write_file(dir.file("net.scr"), "1 57600 8N1\n< ~~\ns 2 " + briefly("xsend1k", 1) +
                                                     "\nQ 0\n: 2\nQ 129\n"));
    int out = open(dir.file("plover.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    pid_t plover = spawn({bin("plover"), "net"},
                         {dir.path, {"COM1=tcp://127.0.0.1:" + std::to_string(port), "SERIAL_TRACE=" + trace,
                                     path_with_programs()}, -1, out, out});
    close(out);
    int to_plover = accept_within(listener, START_MS);
    ASSERT_GE(to_plover, 0);
    EXPECT_TRUE(write_all(to_plover, std::string(20000, 'a') + "C"));
    int to_sender = accept_within(listener, START_MS);
    ASSERT_GE(to_sender, 0);
    std::string seen;
    EXPECT_TRUE(read_until(to_sender, &seen, "\x02\x01\xfe", START_MS)) << "block 1 without a C of its own";
    int again = accept_within(listener, START_MS);
    EXPECT_EQ(wait_exit(plover, RUN_MS), 0) << read_file(dir.file("plover.out"));
    for (int fd : {to_plover, to_sender, again, listener})
        close(fd);
    std::vector<trace_line> lines = trace_lines(trace);
    EXPECT_EQ(events(lines, "offered"), std::vector<std::string>{"plover COM1 offered 43 C"});
    EXPECT_EQ(events(lines, "took"), std::vector<std::string>{"xsend1k COM1 took offered 43 C"});
}

// A shell on a pty, lrzsz on the far end: `rx -c` writes its ready line and
// its first C together and asks again only after about 14 s.
TEST(HandOver, AnUploadToLrzszStartsOnItsFirstC)
{
    if (!lrzsz_p() || system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "lrzsz (rx) or socat is not installed";
    work_dir dir;
    std::string device = dir.file("shell"), remote = dir.file("remote"), trace = dir.file("line.trace");
    ASSERT_EQ(mkdir(remote.c_str(), 0700), 0);
    std::string data = make_data(5000, 8);
    ASSERT_TRUE(write_file(dir.file("up.bin"), data));
    pid_t shell = spawn({"socat", "PTY,link=" + device + ",raw,echo=0",
                         "EXEC:bash --norc -i,pty,setsid,ctty,stderr"},
                        {remote, {"PS1=$ "}});
    for (long long end = now_ms() + START_MS; access(device.c_str(), F_OK) != 0 && now_ms() < end;)
        usleep(POLL_MS * 1000);
    // The whole ready line, then half a second for the C to land in
    // plover's buffer, as it does on a line slower than a pty.
    ASSERT_TRUE(write_file(dir.file("up.scr"), "1 57600 8N1\n< rx -c got.bin|\n> 1 ready to receive got.bin|\n"
                                               "P 10\nQ 128\n: 1\n< ~\ns 2 xsend1k 1 57600 1 up.bin\nQ 0\n"
                                               ": 2\nQ 129\n"));
    int out = open(dir.file("plover.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    pid_t plover = spawn({bin("plover"), "up"},
                         {dir.path, {"COM1=" + device, "SERIAL_TRACE=" + trace, path_with_programs()}, -1, out});
    close(out);
    EXPECT_EQ(wait_exit(plover, RUN_MS), 0) << read_file(dir.file("plover.out"));
    stop(shell);

    // rx may lose its own final ACK to its tty flush (then the sender ends
    // 13 after the file arrived): the start is what is judged here.
    std::vector<trace_line> lines = trace_lines(trace);
    EXPECT_EQ(events(lines, "took"), std::vector<std::string>{"xsend1k COM1 took offered 43 C"});
    double claimed = -1, block_one = -1;
    bool second_c = false;
    for (const trace_line &l : lines) {
        if (name_of(l) != "xsend1k")
            continue;
        if (l.what.rfind("claim", 0) == 0)
            claimed = l.seconds;
        if (block_one < 0 && l.what.rfind("sent     02 01 fe", 0) == 0)
            block_one = l.seconds;
        if (block_one < 0 && l.what.rfind("received", 0) == 0 && l.what.find(" 43 ") != std::string::npos)
            second_c = true;
    }
    EXPECT_GE(block_one, claimed) << "block 1 was sent";
    EXPECT_FALSE(second_c) << "block 1 went before any second C";
    std::string got = read_file(remote + "/got.bin");
    EXPECT_EQ(got.substr(0, data.size()), data) << got.size() << " bytes arrived";
}

}  // namespace
