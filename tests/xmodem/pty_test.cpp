// The built transfer programs end to end over pseudo-terminals: against
// lrzsz in both directions, against each other, and ended by a signal.
#include <gtest/gtest.h>

#include "tests/xmodem/pty_rig.h"

using namespace pty_rig;

namespace {

std::string bin(const char *program) { return std::string(BIN_DIR) + "/" + program; }


bool have_lrzsz() { return system("command -v sx >/dev/null 2>&1 && command -v rx >/dev/null 2>&1") == 0; }

// One transfer between one of ours on a pty and lrzsz on a socketpair.
struct lrzsz_case {
    const char *ours;
    std::vector<std::string> theirs;  // the lrzsz command, file name last
    bool ours_sends_p;
    size_t size;
};

TEST(XmodemPty, InteroperatesWithLrzsz)
{
    if (!have_lrzsz())
        GTEST_SKIP() << "lrzsz is not installed";
    const lrzsz_case cases[] = {
        {"xsend1k", {"rx", "-q", "-c"}, true, 5000},
        {"xsend1k", {"rx", "-q", "-c"}, true, 896},
        {"xsendcrc", {"rx", "-q", "-c"}, true, 1000},
        {"xsendsum", {"rx", "-q"}, true, 130},
        {"xrecv1k", {"sx", "-q", "-k"}, false, 5000},
        {"xrecv1k", {"sx", "-q"}, false, 300},
        {"xrecvsum", {"sx", "-q"}, false, 130},
    };
    for (const lrzsz_case &c : cases) {
        SCOPED_TRACE(std::string(c.ours) + " with " + c.theirs[0] + " " + std::to_string(c.size));
        work_dir dir;
        std::string data = make_data(c.size, (unsigned)c.size);
        std::ofstream(dir.path + "/source.bin", std::ios::binary) << data;
        pty_pair line = make_pty();
        ASSERT_GE(line.master, 0);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        relay r;
        r.start(line.master, sv[1]);

        std::vector<std::string> theirs = c.theirs;
        theirs.push_back(c.ours_sends_p ? "received.bin" : "source.bin");
        std::string our_file = dir.path + (c.ours_sends_p ? "/source.bin" : "/received.bin");
        pid_t ours = spawn({bin(c.ours), "1", "57600", "1", our_file}, dir.path, line.path);
        pid_t peer = spawn(theirs, dir.path, line.path, sv[0]);
        close(sv[0]);
        int our_code = wait_exit(ours);
        int peer_code = wait_exit(peer);
        r.finish();
        close(sv[1]);
        close_pty(line);
        EXPECT_EQ(0, our_code) << read_file(dir.path + "/" + c.ours + ".out");
        EXPECT_EQ(0, peer_code) << read_file(dir.path + "/" + c.theirs[0] + ".out.err");
        std::string got = read_file(dir.path + "/received.bin");
        EXPECT_EQ(padded(data), got);
    }
}

TEST(XmodemPty, OurSenderToOurReceiver)
{
    const struct {
        const char *sender;
        const char *receiver;
        size_t size;
    } cases[] = {
        {"xsend1k", "xrecv1k", 3000},
        {"xsendcrc", "xrecv1k", 700},
        {"xsendsum", "xrecvsum", 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " to " + c.receiver);
        work_dir dir;
        std::string data = make_data(c.size, 3);
        std::ofstream(dir.path + "/source.bin", std::ios::binary) << data;
        pty_pair a = make_pty(), b = make_pty();
        ASSERT_GE(a.master, 0);
        ASSERT_GE(b.master, 0);
        relay r;
        r.start(a.master, b.master);
        pid_t receiver = spawn({bin(c.receiver), "1", "57600", "2", dir.path + "/received.bin"},
                               dir.path, b.path);
        pid_t sender = spawn({bin(c.sender), "1", "57600", "2", dir.path + "/source.bin"}, dir.path,
                             a.path);
        int sender_code = wait_exit(sender);
        int receiver_code = wait_exit(receiver);
        r.finish();
        close_pty(a);
        close_pty(b);
        EXPECT_EQ(0, sender_code) << read_file(dir.path + "/" + c.sender + ".out");
        EXPECT_EQ(0, receiver_code) << read_file(dir.path + "/" + c.receiver + ".out");
        EXPECT_EQ(padded(data), read_file(dir.path + "/received.bin"));
    }
}

TEST(XmodemPty, AReceiverWhosePortWillNotOpenKeepsItsFile)
{
    work_dir dir;
    std::ofstream(dir.path + "/keep.bin") << "old contents";
    pid_t pid = spawn({bin("xrecv1k"), "1", "9600", "1", "keep.bin"}, dir.path, dir.path + "/no-such-tty");
    EXPECT_EQ(3, wait_exit(pid)) << read_file(dir.path + "/xrecv1k.out");
    EXPECT_EQ("old contents", read_file(dir.path + "/keep.bin"));
}

bool same_termios(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(XmodemPty, SigtermWhileWaitingForTheStartEndsWith99AndPutsTheLineBack)
{
    for (const char *program : {"xrecv1k", "xsend1k"}) {
        SCOPED_TRACE(program);
        work_dir dir;
        std::ofstream(dir.path + "/f.bin") << "data";
        pty_pair line = make_pty();
        ASSERT_GE(line.master, 0);
        termios before;
        tcgetattr(line.slave, &before);
        // A cooked line: the program's raw settings must not stay behind.
        before.c_lflag |= ICANON | ECHO | ISIG;
        before.c_oflag |= OPOST;
        // The programs leave the speed and format they set (57600, 8N1), as
        // on the PC, and put everything else back.
        cfsetspeed(&before, B57600);
        tcsetattr(line.slave, TCSANOW, &before);
        tcgetattr(line.slave, &before);

        pid_t pid = spawn({bin(program), "1", "57600", "1", dir.path + "/f.bin"}, dir.path, line.path);
        // Until the program has sent something it may not have the line yet.
        pollfd p = {line.master, POLLIN, 0};
        if (std::string(program) == "xrecv1k")
            ASSERT_EQ(1, poll(&p, 1, 10000));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kill(pid, SIGTERM);
        EXPECT_EQ(99, wait_exit(pid, 10)) << read_file(dir.path + "/" + program + ".out");
        termios after;
        tcgetattr(line.slave, &after);
        EXPECT_TRUE(same_termios(before, after))
            << std::hex << before.c_iflag << " " << after.c_iflag << " " << before.c_oflag << " " << after.c_oflag
            << " " << before.c_cflag << " " << after.c_cflag << " " << before.c_lflag << " " << after.c_lflag;
        close_pty(line);
    }
}

}  // namespace
