// Ports on the network, end to end: the transfer programs through Debian's
// ser2net (RFC 2217 and raw TCP) over a pty, with lrzsz behind it; ports
// that will not open; a server killed mid-transfer; a forced speed on a pty.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>

#include <atomic>
#include <functional>
#include <thread>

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

// A scripted RFC 2217 server on loopback, written for a test: it accepts
// one connection and runs `serve` on it in a thread.
struct scripted_server {
    int listener = -1;
    int port = 0;
    std::thread thread;
    // receive_buffer: a small one makes a server that does not read fill up at once.
    void start(std::function<void(int)> serve, int receive_buffer = 0)
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer)
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        bind(listener, (struct sockaddr *)&a, sizeof a);
        listen(listener, 1);
        getsockname(listener, (struct sockaddr *)&a, &size);
        port = ntohs(a.sin_port);
        thread = std::thread([this, serve] {
            struct pollfd w = {listener, POLLIN, 0};
            if (poll(&w, 1, TRANSFER_MS) <= 0)
                return;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            serve(fd);
            close(fd);
        });
    }
    std::string url(const char *scheme) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    }
    ~scripted_server()
    {
        if (thread.joinable())
            thread.join();
        close(listener);
    }
};

const std::string IAC_SE = "\xff\xf0";
// The last question of the client's opening: the stop bits.
const std::string ASK_STOPSIZE = std::string("\xff\xfa\x2c\x04\x00", 5) + IAC_SE;
const std::string PURGE_RECEIVE = std::string("\xff\xfa\x2c\x0c\x01") + IAC_SE;
const std::string PURGED = std::string("\xff\xfa\x2c\x70\x01") + IAC_SE;
// Answers to the opening's questions: 9600 bps, 8 bits, no parity, one stop bit.
const std::string SETTINGS = std::string("\xff\xfa\x2c\x65\x00\x00\x25\x80", 8) + IAC_SE +
                             "\xff\xfa\x2c\x66\x08" + IAC_SE + "\xff\xfa\x2c\x67\x01" + IAC_SE +
                             "\xff\xfa\x2c\x68\x01" + IAC_SE;

// A script that runs `first` and then says by its exit code whether `text`
// arrived within the seconds: 130 it did, 131 it did not.
std::string expecting_script(const char *text, int seconds, const std::string &first = "")
{
    return "1 57600 8N1\n" + first + "> 1 " + std::string(text) + "\nP " + std::to_string(seconds) +
           "\nQ 131\n: 1\nQ 130\n";
}

// One file across a running server with lrzsz on the device: ours sends
// (rx receives) or receives (sx sends), at 57600, which the device shows
// meanwhile when the scheme carries settings.
void transfer_through(const work_dir &dir, const ser2net_server &s, const char *scheme, bool send_p)
{
    std::string data = data_with_iac(FILE_SIZE, send_p ? 7 : 8);
    ASSERT_TRUE(write_file(dir.file("data.bin"), data));
    lrzsz_peer peer;
    pid_t ours;
    std::string com1 = s.url(scheme) + ",local";
    if (send_p) {
        peer.start({"rx", "-c", "-q", "got.bin"}, dir.path, s.master);
        ours = spawn_on_line({bin("xsend1k"), "1", "57600", "1", "data.bin"}, dir.path, com1);
    } else {
        peer.start({"sx", "-k", "-q", "data.bin"}, dir.path, s.master);
        ours = spawn_on_line({bin("xrecv1k"), "1", "57600", "1", "got.bin"}, dir.path, com1);
    }
    bool speed_seen_p = false;
    EXPECT_EQ(wait_watching_speed(ours, s.slave, B57600, &speed_seen_p), 0)
        << read_file(dir.file(send_p ? "xsend1k.out" : "xrecv1k.out"));
    EXPECT_EQ(peer.finish(TRANSFER_MS), 0);
    std::string got = read_file(dir.file("got.bin"));
    EXPECT_TRUE(got.substr(0, data.size()) == data) << got.size() << " bytes";
    // Raw TCP carries no settings: the device keeps the server's 9600.
    EXPECT_EQ(speed_seen_p, std::string(scheme) == "rfc2217");
}

// plover says hello and waits for the answer; the device must see exactly
// what plover sent, nothing before it, at plover's speed.
void exchange_through(const work_dir &dir, const ser2net_server &s)
{
    ASSERT_TRUE(write_file(dir.file("s.scr"), expecting_script("world", 10, "< hello|\n")));
    pid_t ours = spawn_on_line({bin("plover"), "s"}, dir.path, s.url("rfc2217") + ",local");
    std::string seen;
    EXPECT_TRUE(read_until(s.master, &seen, "hello\r", TRANSFER_MS));
    EXPECT_EQ(seen, "hello\r");
    EXPECT_EQ(slave_speed(s.slave), B57600);
    write_all(s.master, "world\r\n");
    EXPECT_EQ(wait_exit(ours, TRANSFER_MS), 130) << read_file(dir.file("plover.out"));
}

// The other RFC 2217 servers Debian has: a transfer each way with runs of
// 0xFF, and a plover exchange.
void other_server_cases(const std::function<ser2net_server(const work_dir &)> &start)
{
    for (int step = 0; step < 3; step++) {
        SCOPED_TRACE(step == 0 ? "xsend1k" : step == 1 ? "xrecv1k" : "a plover exchange");
        work_dir dir;
        ser2net_server s = start(dir);
        ASSERT_GT(s.pid, 0);
        if (step < 2)
            transfer_through(dir, s, "rfc2217", step == 0);
        else
            exchange_through(dir, s);
        stop_ser2net(s);
    }
}

}  // namespace

TEST(NetTransfer, FilesCrossThroughSer2netAtTheSendersSpeed)
{
    if (!ser2net_p() || !lrzsz_p())
        GTEST_SKIP() << "ser2net or lrzsz is not installed";
    const struct {
        const char *behaviour;
        const char *accepter;
        const char *scheme;
        bool send_p;  // ours sends, lrzsz receives
    } cases[] = {
        {"xsend1k over RFC 2217 sets the speed and escapes 0xFF", "telnet(rfc2217),tcp", "rfc2217", true},
        {"xrecv1k over RFC 2217 takes 0xFF back unescaped", "telnet(rfc2217),tcp", "rfc2217", false},
        {"xsend1k over a raw TCP stream", "tcp", "tcp", true},
        {"xrecv1k over a raw TCP stream", "tcp", "tcp", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        work_dir dir;
        ser2net_server s = start_ser2net(dir, c.accepter);
        ASSERT_GT(s.pid, 0);
        transfer_through(dir, s, c.scheme, c.send_p);
        stop_ser2net(s);
    }
}

TEST(NetOtherServers, Sredird)
{
    if (!lrzsz_p() || !sredird_p())
        GTEST_SKIP() << "lrzsz, sredird or socat is not installed";
    other_server_cases([](const work_dir &dir) { return start_sredird(dir); });
}

TEST(NetOtherServers, Pyserial)
{
    if (!lrzsz_p() || !pyserial_p())
        GTEST_SKIP() << "lrzsz or python3-serial is not installed";
    other_server_cases([](const work_dir &dir) { return start_pyserial(dir, NET_TEST_DIR "/rfc2217_server.py"); });
}

TEST(NetOpen, AMalformedAddressEndsAtOnceWithNothingConnected)
{
    // A listener on a real port: a malformed address that wraps or falls
    // back to it shows as a connection waiting here.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(listener, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, (struct sockaddr *)&a, &size);
    std::string port = std::to_string(ntohs(a.sin_port));
    const struct {
        const char *behaviour;
        std::string com1;
    } cases[] = {
        {"a port past 65535 does not wrap", "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port) + 65536)},
        {"port 0 is no port", "tcp://127.0.0.1:0"},
        {"a port is a number", "tcp://127.0.0.1:+" + port},
        {"an IPv6 address without a port", "rfc2217://[::1]"},
        {"a host without a port", "tcp://127.0.0.1:"},
        {"a port without a host", "tcp://:" + port},
        {"a scheme given twice", "rfc2217://tcp://127.0.0.1:" + port},
        {"a path after the port", "tcp://127.0.0.1:" + port + "/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        work_dir dir;
        ASSERT_TRUE(write_file(dir.file("data.bin"), "x"));
        pid_t ours = spawn_on_line({bin("xsend1k"), "1", "9600", "1", "data.bin"}, dir.path, c.com1);
        EXPECT_EQ(wait_exit(ours, GONE_MS), 3);
        EXPECT_NE(read_file(dir.file("xsend1k.out")).find("Cannot open serial port " + c.com1 + ": invalid address."),
                  std::string::npos)
            << read_file(dir.file("xsend1k.out"));
        struct pollfd r = {listener, POLLIN, 0};
        if (poll(&r, 1, 0) > 0) {
            ADD_FAILURE() << "a connection came";
            close(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
    }
    close(listener);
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

TEST(NetScripted, DataThatCameWithTheLastSettingsAnswerIsDeliveredAtOnce)
{
    work_dir dir;
    std::string block(1024, 'a');
    ASSERT_TRUE(write_file(dir.file("data.bin"), block));
    scripted_server server;
    server.start([&](int fd) {
        std::string seen;
        if (!read_until(fd, &seen, ASK_STOPSIZE, TRANSFER_MS))
            return;
        // The receiver's start request in the segment of the answers, and never again.
        write_all(fd, SETTINGS + "C");
        if (!read_until(fd, &seen, block, TRANSFER_MS))
            return;
        read_until_quiet(fd, 200, 1000);
        write_all(fd, "\x06");
        std::string after;
        if (read_until(fd, &after, "\x04", TRANSFER_MS))
            write_all(fd, "\x06");
        read_until(fd, &after, "", TRANSFER_MS);
    });
    pid_t ours =
        spawn_on_line({bin("xsend1k"), "1", "57600", "1", "data.bin"}, dir.path, server.url("rfc2217") + ",local");
    EXPECT_EQ(wait_exit(ours, 10000), 0) << read_file(dir.file("xsend1k.out"));
}

// A scripted server's part of plover's opening, up to its request to
// purge, which it leaves unanswered; false when it does not come.
static bool answer_opening_until_purge(int fd, std::string *seen)
{
    if (!read_until(fd, seen, ASK_STOPSIZE, TRANSFER_MS))
        return false;
    write_all(fd, SETTINGS);
    return read_until(fd, seen, PURGE_RECEIVE, TRANSFER_MS);
}

TEST(NetScripted, DataAfterThePurgeAnswerInItsSegmentIsKept)
{
    work_dir dir;
    ASSERT_TRUE(write_file(dir.file("s.scr"), expecting_script("hello", 3)));
    scripted_server server;
    server.start([&](int fd) {
        std::string seen;
        if (!answer_opening_until_purge(fd, &seen))
            return;
        // What came before the answer was received before the purge; what follows it after.
        write_all(fd, "stale" + PURGED + "hello");
        read_until(fd, &seen, "", TRANSFER_MS);
    });
    pid_t ours = spawn_on_line({bin("plover"), "s"}, dir.path, server.url("rfc2217") + ",local");
    EXPECT_EQ(wait_exit(ours, 10000), 130);
    std::string out = read_file(dir.file("plover.out"));
    EXPECT_NE(out.find("hello"), std::string::npos) << out;
    EXPECT_EQ(out.find("stale"), std::string::npos) << out;
}

// A server that answers the opening, then sends option requests without
// end and reads nothing.
static void storm(int fd, const std::atomic<bool> &done)
{
    std::string seen;
    if (!answer_opening_until_purge(fd, &seen))
        return;
    write_all(fd, PURGED);
    std::string requests;
    for (int option = 1; option < 40; option++)
        if (option != 3)
            requests += std::string("\xff\xfd") + (char)option + std::string("\xff\xfb") + (char)option;
    long long end = now_ms() + TRANSFER_MS;
    while (!done && now_ms() < end) {
        struct pollfd w = {fd, POLLOUT, 0};
        if (poll(&w, 1, POLL_MS) > 0 && send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) < 0 &&
            errno != EAGAIN)
            break;
    }
}

TEST(NetScripted, AServerThatStormsAndReadsNothingLeavesProcessAndSigtermOnTime)
{
    const int STORM_BUFFER = 4096;
    const int WAIT_SECONDS = 3;
    // The release waits for a server that takes nothing about 5 s, its close 1 s.
    const int RELEASE_MS = 8000;
    for (bool signal_p : {false, true}) {
        SCOPED_TRACE(signal_p ? "SIGTERM in the storm ends plover at once" : "P 3 ends on time in the storm");
        work_dir dir;
        ASSERT_TRUE(write_file(dir.file("s.scr"), expecting_script("hello", WAIT_SECONDS)));
        std::atomic<bool> done{false};
        scripted_server server;
        server.start([&](int fd) { storm(fd, done); }, STORM_BUFFER);
        long long start = now_ms();
        pid_t ours = spawn_on_line({bin("plover"), "s"}, dir.path, server.url("rfc2217") + ",local");
        if (signal_p) {
            usleep(1500 * 1000);
            kill(ours, SIGTERM);
            EXPECT_EQ(wait_exit(ours, GONE_MS), 99);
        } else {
            EXPECT_EQ(wait_exit(ours, WAIT_SECONDS * 1000 + RELEASE_MS), 131);
            EXPECT_GE(now_ms() - start, WAIT_SECONDS * 1000);
        }
        done = true;
    }
}
