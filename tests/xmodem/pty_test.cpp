// The built transfer programs end to end over pseudo-terminals: against
// lrzsz in both directions, against each other, and ended by a signal.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>

#include "tests/common/files.h"
#include "tests/common/line_io.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/common/terminal.h"
#include "tests/common/transfer_data.h"

namespace {

// Time limits in milliseconds: one transfer program must exit within TRANSFER_MS. After SIGTERM it
// has EXIT_MS. xrecv1k's first byte must show on the line within START_MS.
const int TRANSFER_MS = 30000;
const int EXIT_MS = 10000;
const int START_MS = 10000;
// SETTLE_MS is the pause before the signal for a sender, which puts nothing on the line before its
// start character comes, so the test has no byte to wait for.
const int SETTLE_MS = 500;

// One transfer between one of ours on a pty and lrzsz on a socketpair.
struct lrzsz_case {
    // Name of one of our built programs, turned into a path with bin() and used for its log file
    // name.
    const char *ours;
    std::vector<std::string> theirs;  // the lrzsz command, file name last
    // True when our program sends source.bin and lrzsz writes received.bin; false swaps the roles
    // and the file names.
    bool ours_sends_p;
    // Bytes of generated data; also the seed for make_data, so each size gets different bytes.
    size_t size;
};

TEST(XmodemPty, InteroperatesWithLrzsz)
{
    if (!lrzsz_p())
        GTEST_SKIP() << "lrzsz is not installed";
    // Sizes sit around the block edges: 130 needs a second 128-byte block, 896 is exactly seven,
    // 5000 spans several 1024-byte blocks. The lrzsz flags -c (CRC receive) and -k (1K send)
    // choose the block format our program must meet.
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
        // The relay joins our pty master to one end of the socketpair; lrzsz gets the other end,
        // sv[0], as its line.
        r.start(line.master, sv[1]);

        std::vector<std::string> theirs = c.theirs;
        theirs.push_back(c.ours_sends_p ? "received.bin" : "source.bin");
        std::string our_file = dir.path + (c.ours_sends_p ? "/source.bin" : "/received.bin");
        pid_t ours = spawn_on_line({bin(c.ours), "1", "57600", "1", our_file}, dir.path, line.path);
        pid_t peer = spawn_on_line(theirs, dir.path, line.path, sv[0]);
        // The parent's copy of sv[0] goes once the peer holds its own, so that end is open only in
        // the peer.
        close(sv[0]);
        // Our program is waited for first, then the peer, each with the full limit, so a failing
        // case can take up to twice TRANSFER_MS.
        int our_code = wait_exit(ours, TRANSFER_MS);
        int peer_code = wait_exit(peer, TRANSFER_MS);
        // The relay stops only after both programs have exited, so nothing in flight is cut off.
        r.finish();
        close(sv[1]);
        close_pty(line);
        EXPECT_EQ(0, our_code) << read_file(dir.path + "/" + c.ours + ".out");
        // The lrzsz side uses its standard output as the line, so its messages are read from the
        // .err log.
        EXPECT_EQ(0, peer_code) << read_file(dir.path + "/" + c.theirs[0] + ".out.err");
        std::string got = read_file(dir.path + "/received.bin");
        // The receiver keeps the SUB fill up to a multiple of 128 in both directions: 130 bytes
        // arrive as 256.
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
        // Two ptys joined master to master, so each program has a line of its own and the relay
        // carries every byte between them.
        r.start(a.master, b.master);
        // The receiver starts first. The sender only begins once the receiver's start character
        // reaches it through the relay.
        pid_t receiver = spawn_on_line({bin(c.receiver), "1", "57600", "2", dir.path + "/received.bin"},
                               dir.path, b.path);
        pid_t sender = spawn_on_line({bin(c.sender), "1", "57600", "2", dir.path + "/source.bin"}, dir.path,
                             a.path);
        int sender_code = wait_exit(sender, TRANSFER_MS);
        int receiver_code = wait_exit(receiver, TRANSFER_MS);
        r.finish();
        close_pty(a);
        close_pty(b);
        EXPECT_EQ(0, sender_code) << read_file(dir.path + "/" + c.sender + ".out");
        EXPECT_EQ(0, receiver_code) << read_file(dir.path + "/" + c.receiver + ".out");
        // The receiver must hold exactly the sender's data plus SUB fill, e.g. 700 bytes arrive as
        // 768.
        EXPECT_EQ(padded(data), read_file(dir.path + "/received.bin"));
    }
}

TEST(XmodemPty, AReceiverWhosePortWillNotOpenKeepsItsFile)
{
    work_dir dir;
    std::ofstream(dir.path + "/keep.bin") << "old contents";
    // The line path does not exist, so opening the port fails. The test expects exit code 3 and
    // keep.bin untouched.
    pid_t pid = spawn_on_line({bin("xrecv1k"), "1", "9600", "1", "keep.bin"}, dir.path, dir.path + "/no-such-tty");
    EXPECT_EQ(3, wait_exit(pid, TRANSFER_MS)) << read_file(dir.path + "/xrecv1k.out");
    EXPECT_EQ("old contents", read_file(dir.path + "/keep.bin"));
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
        // The settings are read back after being set, so the later comparison uses what the driver
        // kept rather than what was asked for.
        tcgetattr(line.slave, &before);

        pid_t pid = spawn_on_line({bin(program), "1", "57600", "1", dir.path + "/f.bin"}, dir.path, line.path);
        // Until the program has sent something it may not have the line yet.
        pollfd p = {line.master, POLLIN, 0};
        // xrecv1k sends its start request at once, so its first byte proves it has the line. A
        // sender sends nothing first, so it gets only a fixed pause.
        if (std::string(program) == "xrecv1k")
            ASSERT_EQ(1, poll(&p, 1, START_MS));
        else
            usleep(SETTLE_MS * 1000);
        kill(pid, SIGTERM);
        // 99 is the exit code for a signal during the start wait; on failure the program's log is
        // shown.
        EXPECT_EQ(99, wait_exit(pid, EXIT_MS)) << read_file(dir.path + "/" + program + ".out");
        termios after;
        tcgetattr(line.slave, &after);
        // On mismatch all four flag words before and after are printed in hex.
        EXPECT_TRUE(same_termios_p(before, after))
            << std::hex << before.c_iflag << " " << after.c_iflag << " " << before.c_oflag << " " << after.c_oflag
            << " " << before.c_cflag << " " << after.c_cflag << " " << before.c_lflag << " " << after.c_lflag;
        close_pty(line);
    }
}

}  // namespace
