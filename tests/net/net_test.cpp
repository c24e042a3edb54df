// Ports on the network, end to end: the transfer programs through Debian's
// ser2net (RFC 2217 and raw TCP) over a pty, with lrzsz behind it; ports
// that will not open; a server killed mid-transfer; a forced speed on a pty.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>

#include "tests/common/files.h"
#include "tests/common/line_io.h"
#include "tests/common/process.h"
#include "tests/common/ser2net.h"
#include "tests/common/temp_dir.h"
#include "tests/common/transfer_data.h"

namespace {

const int TRANSFER_MS = 60000;
const int GONE_MS = 1000;         // a port that went away ends the program within this
const int REFUSED_MS = 8000;      // a refused connection is retried for 5 s
const size_t FILE_SIZE = 20000;

// Data with runs of 0xFF, which Telnet doubles on the wire.
std::string data_with_iac(size_t size, unsigned seed)
{
    std::string data = make_data(size, seed);
    for (size_t i = 0; i + 8 < size; i += 997)
        data.replace(i, 8, 8, '\xff');
    return data;
}

// lrzsz on a socketpair relayed to the pty master (its flushes lose bytes
// directly on a pty).
struct lrzsz_peer {
    int sv[2] = {-1, -1};
    relay r;
    pid_t pid = -1;
    void start(const std::vector<std::string> &args, const std::string &dir, int master)
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        int log = open((dir + "/lrzsz.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid = spawn(args, {dir, {}, sv[1], sv[1], log});
        close(log);
        close(sv[1]);
        r.start(sv[0], master);
    }
    int finish(int limit_ms)
    {
        int code = wait_exit(pid, limit_ms);
        r.finish();
        close(sv[0]);
        return code;
    }
};

speed_t slave_speed(int slave)
{
    struct termios t;
    tcgetattr(slave, &t);
    return cfgetospeed(&t);
}

// The program's exit code, noting whether the device showed `speed` meanwhile.
int wait_watching_speed(pid_t pid, int slave, speed_t speed, bool *seen_p)
{
    long long end = now_ms() + TRANSFER_MS;
    siginfo_t info = {};
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0 &&
           now_ms() < end) {
        if (slave_speed(slave) == speed)
            *seen_p = true;
        usleep(POLL_MS * 1000);
    }
    return wait_exit(pid, STOP_MS);
}

}  // namespace

struct net_case {
    const char *behaviour;
    const char *accepter;
    const char *scheme;
    bool send_p;  // ours sends, lrzsz receives
};

TEST(NetTransfer, FilesCrossThroughSer2netAtTheSendersSpeed)
{
    if (!ser2net_p() || !lrzsz_p())
        GTEST_SKIP() << "ser2net or lrzsz is not installed";
    const net_case cases[] = {
        {"xsend1k over RFC 2217 sets the speed and escapes 0xFF", "telnet(rfc2217),tcp", "rfc2217", true},
        {"xrecv1k over RFC 2217 takes 0xFF back unescaped", "telnet(rfc2217),tcp", "rfc2217", false},
        {"xsend1k over a raw TCP stream", "tcp", "tcp", true},
        {"xrecv1k over a raw TCP stream", "tcp", "tcp", false},
    };
    for (const net_case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        work_dir dir;
        ser2net_server s = start_ser2net(dir, c.accepter);
        ASSERT_GT(s.pid, 0);
        std::string data = data_with_iac(FILE_SIZE, 7);
        ASSERT_TRUE(write_file(dir.file("data.bin"), data));
        lrzsz_peer peer;
        pid_t ours;
        std::string com1 = s.url(c.scheme) + ",local";
        if (c.send_p) {
            peer.start({"rx", "-c", "-q", "got.bin"}, dir.path, s.master);
            ours = spawn_on_line({bin("xsend1k"), "1", "57600", "1", "data.bin"}, dir.path, com1);
        } else {
            peer.start({"sx", "-k", "-q", "data.bin"}, dir.path, s.master);
            ours = spawn_on_line({bin("xrecv1k"), "1", "57600", "1", "got.bin"}, dir.path, com1);
        }
        bool speed_seen_p = false;
        EXPECT_EQ(wait_watching_speed(ours, s.slave, B57600, &speed_seen_p), 0)
            << read_file(dir.file(c.send_p ? "xsend1k.out" : "xrecv1k.out"));
        EXPECT_EQ(peer.finish(TRANSFER_MS), 0);
        std::string got = read_file(dir.file("got.bin"));
        EXPECT_TRUE(got.substr(0, data.size()) == data) << got.size() << " bytes";
        // Raw TCP carries no settings: the device keeps ser2net's 9600.
        EXPECT_EQ(speed_seen_p, std::string(c.scheme) == "rfc2217");
        stop_ser2net(s);
    }
}

TEST(NetTransfer, AFileComesFromSocatServingLrzszOverTcp)
{
    if (!lrzsz_p() || system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat or lrzsz is not installed";
    work_dir dir;
    std::string data = data_with_iac(FILE_SIZE, 9);
    ASSERT_TRUE(write_file(dir.file("data.bin"), data));
    int port = free_tcp_port();
    pid_t server = spawn({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                          "EXEC:sx -k -q data.bin"},
                         {dir.path, {}, -1, -1, -1});
    long long end = now_ms() + SER2NET_START_MS;
    while (!listening_p(port) && now_ms() < end)
        usleep(POLL_MS * 1000);
    pid_t ours = spawn_on_line({bin("xrecv1k"), "1", "57600", "1", "got.bin"}, dir.path,
                               "tcp://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(wait_exit(ours, TRANSFER_MS), 0) << read_file(dir.file("xrecv1k.out"));
    std::string got = read_file(dir.file("got.bin"));
    EXPECT_TRUE(got.substr(0, data.size()) == data) << got.size() << " bytes";
    EXPECT_EQ(wait_exit(server, STOP_MS), 0);
}

TEST(NetOpen, PortsThatWillNotOpenEndWithCode3AndTheReason)
{
    int closed_port = free_tcp_port();
    std::string refused = "rfc2217://127.0.0.1:" + std::to_string(closed_port);
    struct {
        std::string com1;
        const char *reason;
    } cases[] = {
        {refused, "Connection refused"},
        {"tcp://127.0.0.1", "invalid address"},
        {"rfc2217://:7000", "invalid address"},
        {"tcp://127.0.0.1:7000,fast", "invalid option"},
        {"/dev/null,115200,", "invalid option"},
        {"rfc2217://no-such-host.invalid:7000", "Name or service not known"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.com1);
        work_dir dir;
        ASSERT_TRUE(write_file(dir.file("data.bin"), "x"));
        long long start = now_ms();
        pid_t ours = spawn_on_line({bin("xsend1k"), "1", "9600", "1", "data.bin"}, dir.path, c.com1);
        EXPECT_EQ(wait_exit(ours, REFUSED_MS), 3);
        EXPECT_NE(read_file(dir.file("xsend1k.out")).find("Cannot open serial port " + c.com1 + ": " + c.reason + "."),
                  std::string::npos)
            << read_file(dir.file("xsend1k.out"));
        if (c.com1 == refused) {
            EXPECT_GE(now_ms() - start, 4000) << "a refusal is retried for 5 s";
        }
    }
}

TEST(NetGone, Ser2netKilledMidTransferEndsTheReceiverAtOnceKeepingItsBlocks)
{
    if (!ser2net_p() || !lrzsz_p())
        GTEST_SKIP() << "ser2net or lrzsz is not installed";
    const size_t big = 4 << 20;
    work_dir dir;
    ser2net_server s = start_ser2net(dir, "telnet(rfc2217),tcp");
    ASSERT_GT(s.pid, 0);
    std::string data = make_data(big, 3);
    ASSERT_TRUE(write_file(dir.file("data.bin"), data));
    lrzsz_peer peer;
    peer.start({"sx", "-k", "-q", "data.bin"}, dir.path, s.master);
    pid_t ours = spawn_on_line({bin("xrecv1k"), "1", "57600", "1", "got.bin"}, dir.path, s.url("rfc2217") + ",local");
    long long end = now_ms() + TRANSFER_MS;
    while (read_file(dir.file("got.bin")).size() < 64 * 1024 && now_ms() < end)
        usleep(POLL_MS * 1000);
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
    EXPECT_EQ(wait_exit(ours, GONE_MS), 3);
    std::string out = read_file(dir.file("xrecv1k.out"));
    EXPECT_NE(out.find("Serial port " + s.url("rfc2217") + ",local went away: "), std::string::npos) << out;
    std::string got = read_file(dir.file("got.bin"));
    EXPECT_GE(got.size(), 64u * 1024);
    EXPECT_EQ(got.size() % 1024, 0u);
    EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
    kill(peer.pid, SIGKILL);
    peer.finish(TRANSFER_MS);
    stop_ser2net(s);
}

TEST(NetGone, APtyWhoseOtherSideClosesEndsTheSender)
{
    work_dir dir;
    int master, slave;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    ASSERT_TRUE(write_file(dir.file("data.bin"), make_data(FILE_SIZE, 1)));
    pid_t ours = spawn_on_line({bin("xsend1k"), "1", "9600", "1", "data.bin"}, dir.path, name);
    // Wait for the start of the dialogue, then take the line away.
    usleep(300 * 1000);
    close(master);
    EXPECT_EQ(wait_exit(ours, GONE_MS + 500), 3);
    EXPECT_NE(read_file(dir.file("xsend1k.out")).find(std::string("Serial port ") + name + " went away: "),
              std::string::npos)
        << read_file(dir.file("xsend1k.out"));
}

// ser2net over a pty reports every modem line down: without ,local a send
// waits for CTS for ever, and after 2 s the program says why, once, on
// standard error alone.
TEST(NetModemLines, ASendHeldByCtsSaysWhyOnStandardErrorOnce)
{
    if (!ser2net_p())
        GTEST_SKIP() << "ser2net is not installed";
    const int HINT_MS = 8000;
    const struct {
        const char *program;
        std::vector<std::string> args;
    } cases[] = {
        {"plover", {bin("plover"), "hello"}},
        {"xsend1k", {bin("xsend1k"), "1", "9600", "1", "data.bin"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        work_dir dir;
        ASSERT_TRUE(write_file(dir.file("hello.scr"), "1 9600 8N1\n< hello|\nQ 130\n"));
        ASSERT_TRUE(write_file(dir.file("data.bin"), make_data(FILE_SIZE, 3)));
        ser2net_server s = start_ser2net(dir, "telnet(rfc2217),tcp");
        ASSERT_GT(s.pid, 0);
        std::string com1 = s.url("rfc2217");
        std::string out = dir.file("out"), err = dir.file("err");
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t ours = spawn(c.args, {dir.path, {"COM1=" + com1, "TERMPATH", "REMOTE"}, -1, out_fd, err_fd});
        close(out_fd);
        close(err_fd);
        // The sender's receiver asks for the file until the sender is stuck.
        std::string hint = "COM1: waiting for CTS from " + com1 + "; on a line without modem signals set COM1=" +
                           com1 + ",local.\n";
        long long end = now_ms() + HINT_MS;
        while (read_file(err).find(hint) == std::string::npos && now_ms() < end) {
            write_all(s.master, "C");
            usleep(100 * 1000);
        }
        usleep(1000 * 1000);  // a second more of waiting adds nothing
        EXPECT_EQ(stop(ours), 99);
        EXPECT_EQ(read_file(err), hint);
        std::string shown = read_file(out);
        EXPECT_EQ(shown.find("CTS"), std::string::npos) << shown;
        std::string heard = read_until_quiet(s.master, 100, 500);
        EXPECT_EQ(heard.find("hello"), std::string::npos) << "the send waited";
        EXPECT_EQ(heard.find('\x02'), std::string::npos) << "no block went out";
        stop_ser2net(s);
    }
}

TEST(NetOptions, AForcedSpeedRunsThePtyAtItWhileTheProgramAsksFor9600)
{
    if (!lrzsz_p())
        GTEST_SKIP() << "lrzsz is not installed";
    work_dir dir;
    int master, slave;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::string data = make_data(FILE_SIZE, 5);
    ASSERT_TRUE(write_file(dir.file("data.bin"), data));
    lrzsz_peer peer;
    peer.start({"rx", "-c", "-q", "got.bin"}, dir.path, master);
    pid_t ours = spawn_on_line({bin("xsend1k"), "1", "9600", "1", "data.bin"}, dir.path, std::string(name) + ",115200,local");
    bool seen_p = false;
    EXPECT_EQ(wait_watching_speed(ours, slave, B115200, &seen_p), 0);
    EXPECT_TRUE(seen_p);
    EXPECT_EQ(peer.finish(TRANSFER_MS), 0);
    std::string got = read_file(dir.file("got.bin"));
    EXPECT_TRUE(got.substr(0, data.size()) == data);
    close(master);
    close(slave);
}
