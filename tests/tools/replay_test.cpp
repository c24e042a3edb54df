// linesim --replay: a recorded trace plays the far end.  A small trace
// written here shows how the replay reads and plays it, with the test as
// the program; the demo recorded against modemsim shows a whole session
// replayed to the same result, and a changed script caught.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/files.h"
#include "tests/common/line_io.h"
#include "tests/common/linesim.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/common/transfer_data.h"

namespace {

// How long a replay gets to exit once its program is done with the port.
const int REPLAY_MS = 5000;
// The limit for one whole run of the demo program, recorded or replayed.
const int DEMO_MS = 90000;
// Must match the layout the programs use, since the test traces are built with it and compared
// against their reports.
const size_t BYTES_PER_LINE = 16;
// Padded to the width of RECEIVED, so the hex columns line up in both kinds of data line.
const char SENT[] = "sent    ";
const char RECEIVED[] = "received";
// The program and port field of every record that the small traces make for the recorded program.
const char P[] = "plover[10] COM1";

// A trace line as the programs write it.
std::string event(const char *at, const char *who, const std::string &what)
{
    // at, who and what are joined with single spaces, one record to a line.
    return std::string(at) + " " + who + " " + what + "\n";
}

// Data lines: sixteen bytes a line, in hex padded to a full line, then as text.
std::string data(const char *at, const char *who, const char *direction, const std::string &bytes)
{
    // Each chunk of up to 16 bytes becomes one line. The hex pairs each end in a space and are
    // padded to 49 characters, so a full line has two spaces before the text. In the text, any
    // byte outside 0x20 to 0x7e shows as '.'. For "AT\r" that is three pairs, padded, then "AT.".
    std::string lines;
    for (size_t i = 0; i < bytes.size(); i += BYTES_PER_LINE) {
        std::string hex, text;
        for (size_t j = i; j < bytes.size() && j < i + BYTES_PER_LINE; j++) {
            unsigned char b = (unsigned char)bytes[j];
            char pair[4];
            snprintf(pair, sizeof pair, "%02x ", b);
            hex += pair;
            text += b >= 0x20 && b <= 0x7e ? (char)b : '.';
        }
        hex.resize(3 * BYTES_PER_LINE + 1, ' ');
        lines += event(at, who, std::string(direction) + " " + hex + text);
    }
    return lines;
}

// A modem's two answers, among records the replay has no use for.
std::string modem_trace()
{
    return event("1.000", P, "claim /dev/ttyS0 at 2026-01-01 00:00:00 +0000") +  // line 1
           event("1.000", P, "settings 9600 8N1") +
           event("1.000", P, "discarded 0 bytes") +
           event("1.001", "plover[10] -", "script line 4: < AT|") +  // 4: a kind of record it does not know
           data("1.010", P, SENT, "AT\r") +
           data("1.020", P, RECEIVED, "\r\nOK\r\n") +
           "1.021 plover[10] COM1 received 0d 0a 45 52\n" +  // 7: cut short by a full disk
           event("1.030", P, "lookfor 1 seen") +
           data("1.040", P, SENT, "ATI\r") +                    // 9
           data("1.050", P, RECEIVED, "Serial suite 1.0\r\n") +  // 10 and 11
           event("1.060", P, "release /dev/ttyS0") +
           event("1.060", "plover[10] -", "exit code 0");  // 13
}

// How a report shows bytes: as the trace does, after a label.
std::string shown(const std::string &label, const std::string &bytes)
{
    // With an empty direction the line reads "0 -  " and then the hex, so the first double space
    // marks where the hex begins. Labels must be at most nine characters, and the bytes at most
    // sixteen, for the result to be one line.
    std::string line = data("0", "-", "", bytes);
    return "  " + label + std::string(9 - label.size(), ' ') + line.substr(line.find("  ") + 2);
}

// A started replay: link is where its side of the line appears, and err is the file that takes its
// standard error. report rereads err on each call, so it holds what was written up to that moment.
struct replay {
    pid_t pid = -1;
    std::string link;
    std::string err;
    std::string report() const { return read_file(err); }
};

// Starts linesim --replay with its side at dir/com1, once the link is there.
replay start_replay(const work_dir &dir, const std::string &trace, std::vector<std::string> options = {},
                    const std::string &name = "com1")
{
    // Each name gets its own link and .err file, so two replays in one directory do not collide.
    // Standard output goes to /dev/null.
    replay r;
    r.link = dir.file(name);
    r.err = dir.file(name + ".err");
    std::vector<std::string> args = {bin("linesim"), "--replay", trace, "-A", r.link};
    args.insert(args.end(), options.begin(), options.end());
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    r.pid = spawn(args, {"", {}, -1, quiet, err});
    close(quiet);
    close(err);
    struct stat st;
    // Polls with lstat, which sees the link even when its target cannot be followed yet, until the
    // link appears or LINESIM_START_MS pass. It returns either way, and callers find a missing
    // link when open_raw fails.
    for (long long end = now_ms() + LINESIM_START_MS; lstat(r.link.c_str(), &st) != 0 && now_ms() < end;)
        usleep(POLL_MS * 1000);
    return r;
}

// Puts the suite's programs first on PATH, so commands that modemsim and the demo script run by
// name find them.
std::string path_with_programs() { return std::string("PATH=") + BIN_DIR + ":" + getenv("PATH"); }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Replay, PlaysTheDeviceAfterWhatTheProgramSentWhateverItsWritesAndSkipsCutRecords)
{
    work_dir dir;
    ASSERT_TRUE(write_file(dir.file("modem.trace"), modem_trace()));
    // The port is opened only after start_replay has seen the link appear.
    replay r = start_replay(dir, dir.file("modem.trace"), {"--pace", "0", "-q"});
    int fd = open_raw(r.link);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_until_quiet(fd, 300, 1000), "") << "the device spoke before the program sent AT";
    // AT is written in two parts 50 ms apart, so the match must not depend on how the program's
    // writes are split.
    ASSERT_TRUE(write_all(fd, "A"));
    usleep(50000);
    ASSERT_TRUE(write_all(fd, "T\r"));
    EXPECT_EQ(read_until_quiet(fd, 300, 3000), "\r\nOK\r\n") << "the cut record is not played";
    ASSERT_TRUE(write_all(fd, "ATI\r"));
    EXPECT_EQ(read_bytes(fd, 18, 3000), "Serial suite 1.0\r\n") << "a record of two lines";
    close(fd);
    EXPECT_EQ(wait_exit(r.pid, REPLAY_MS), 0) << r.report();
    std::string report = r.report();
    EXPECT_TRUE(contains(report, "modem.trace:7: a cut or malformed record, skipped")) << report;
    EXPECT_FALSE(contains(report, "trace:4:") || contains(report, "trace:8:")) << "unknown records are no fault: "
                                                                                << report;
}

TEST(Replay, ADifferenceIsReportedWithTheRecordAndBothBytesOrSkippedWhenLenient)
{
    work_dir dir;
    ASSERT_TRUE(write_file(dir.file("modem.trace"), modem_trace()));
    replay strict = start_replay(dir, dir.file("modem.trace"), {"--pace", "0"});
    int fd = open_raw(strict.link);
    ASSERT_GE(fd, 0);
    // The first exchange matches; then ATX differs from the recorded ATI\r at its third byte,
    // counting from 1.
    ASSERT_TRUE(write_all(fd, "AT\r"));
    read_until(fd, "OK\r\n", 3000);
    ASSERT_TRUE(write_all(fd, "ATX\r"));
    // Exit code 3 marks a difference from the recording.
    EXPECT_EQ(wait_exit(strict.pid, REPLAY_MS), 3);
    close(fd);
    std::string report = strict.report();
    // The report quotes the record with its line number in front of the timestamp, then shows the
    // rest of the expected bytes and what came, from the differing byte on.
    for (std::string part : {std::string("sent something else than the recording, at line 9 of "),
                             std::string(", byte 3:\n"), "\n" + data("  9: 1.040", P, SENT, "ATI\r"),
                             shown("expected", "I\r"), shown("came", "X\r")})
        EXPECT_TRUE(contains(report, part)) << "no \"" << part << "\" in:\n" << report;

    // Lenient: the bytes after the difference are dropped until the
    // recorded ones come, and the replay goes on from there.
    replay lenient = start_replay(dir, dir.file("modem.trace"), {"--pace", "0", "--lenient"}, "com1-lenient");
    // A separate link name, so this replay does not meet the strict one's link or report.
    fd = open_raw(lenient.link);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, "AT\r"));
    read_until(fd, "OK\r\n", 3000);
    // The X\r after the difference must be dropped until the recorded ATI\r comes, after which the
    // reply is played.
    ASSERT_TRUE(write_all(fd, "ATX\rATI\r"));
    EXPECT_EQ(read_bytes(fd, 18, 3000), "Serial suite 1.0\r\n");
    close(fd);
    EXPECT_EQ(wait_exit(lenient.pid, REPLAY_MS), 3) << "a difference, even skipped, is a difference";
    report = lenient.report();
    EXPECT_TRUE(contains(report, "at line 9 of ") && contains(report, "1 difference")) << report;
}

TEST(Replay, AProgramThatStopsOrASignalIsReportedWhereTheReplayWaits)
{
    // One way for a session to stop short: sends follows the first exchange, code is the expected
    // exit code and report a part of the expected report.
    struct stop_case {
        const char *behaviour;
        const char *sends;  // after the first exchange
        bool signal_p;      // the replay is stopped with SIGTERM
        int code;
        std::string report;
    } cases[] = {
        {"nothing more is sent", "", false, 4,
         "nothing came from the program for 0.5 s; the replay waits at line 9 of "},
        {"part of a record is sent", "AT", false, 4, shown("expected", "I\r") + shown("came", "AT")},
        {"the program holds the port after the end", "ATI\r", false, 4,
         "the recording is played to its end (line 12 of "},
        {"the replay is stopped halfway", "", true, 99, "stopped before the end of the recording"},
    };
    work_dir dir;
    ASSERT_TRUE(write_file(dir.file("modem.trace"), modem_trace()));
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Each case starts a fresh replay on the same link name after the last one has exited; the
        // .err file is truncated at each start. With --idle 0.5, half a second of silence from the
        // program counts as a stop.
        replay r = start_replay(dir, dir.file("modem.trace"), {"--pace", "0", "--idle", "0.5"});
        int fd = open_raw(r.link);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, "AT\r"));
        read_until(fd, "OK\r\n", 3000);
        // Writing an empty string sends nothing, which gives the silent case.
        ASSERT_TRUE(write_all(fd, c.sends));
        if (c.signal_p)
            kill(r.pid, SIGTERM);
        // Code 4 marks a stop while the replay waits, including a program that still holds the
        // port after the last record; a SIGTERM gives 99.
        EXPECT_EQ(wait_exit(r.pid, REPLAY_MS), c.code);
        close(fd);
        EXPECT_TRUE(contains(r.report(), c.report)) << r.report();
    }
}

TEST(Replay, WhatCannotBeReplayedIsRefusedWithTheReason)
{
    work_dir dir;
    std::string one_port = modem_trace();
    // Both claims are COM1 but on different devices, so COM1 alone cannot choose between them.
    std::string two_ports = one_port + event("2.000", "xrecv1k[11] COM1", "claim /dev/ttyUSB0 at 2026-01-01 00:00:01 +0000") +
                            data("2.010", "xrecv1k[11] COM1", SENT, "C");
    ASSERT_TRUE(write_file(dir.file("one.trace"), one_port));
    ASSERT_TRUE(write_file(dir.file("two.trace"), two_ports));
    // Not in the trace format, so it must be refused as no line trace.
    ASSERT_TRUE(write_file(dir.file("script.trace"), "1 9600 8N1\n< ATZ|\nQ 0\n"));
    ASSERT_TRUE(write_file(dir.file("events.trace"), event("1.000", "plover[10] -", "command ls")));
    ASSERT_TRUE(write_file(dir.file("quiet.trace"), event("1.000", P, "claim /dev/ttyS0 at 2026-01-01 00:00:00 +0000") +
                                                        event("1.000", P, "release /dev/ttyS0")));
    // Problems with the trace exit with code 2, problems with the options alone with code 1.
    struct refusal {
        std::vector<std::string> args;
        int code;
        const char *message;
    } cases[] = {
        {{"--replay", dir.file("none.trace")}, 2, "cannot read "},
        {{"--replay", dir.file("script.trace")}, 2, "script.trace is not a line trace"},
        {{"--replay", dir.file("events.trace")}, 2, "events.trace claims no port"},
        {{"--replay", dir.file("quiet.trace")}, 2, "quiet.trace holds no data records for /dev/ttyS0"},
        {{"--replay", dir.file("one.trace"), "--port", "COM2"}, 2, "one.trace has no claim of COM2; it claims:\n  /dev/ttyS0 "},
        {{"--replay", dir.file("two.trace")}, 2, "holds several ports; choose one with --port:\n  /dev/ttyS0 (first "
                                                 "claimed by plover[10] at line 1)\n  /dev/ttyUSB0 "},
        {{"--replay", dir.file("two.trace"), "--port", "COM1"}, 2, "claimed as COM1; choose one with --port DEVICE"},
        {{"--replay", dir.file("one.trace"), "-b", "9600"}, 1, "-b has no meaning with --replay"},
        {{"--pace", "0"}, 1, "--pace needs --replay"},
        {{"--replay", dir.file("one.trace"), "--pace", "-1"}, 1, "bad pace -1"},
    };
    // The last argument names each case in failure messages; the one err file is truncated for
    // every case.
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {bin("linesim")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string err = dir.file("err");
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t pid = spawn(args, {"", {}, -1, -1, fd});
        close(fd);
        EXPECT_EQ(wait_exit(pid, REPLAY_MS), c.code);
        EXPECT_TRUE(contains(read_file(err), c.message)) << read_file(err);
    }
    // --port picks one of several.
    replay r = start_replay(dir, dir.file("two.trace"), {"--port", "/dev/ttyUSB0", "--pace", "0", "-q"});
    // On /dev/ttyUSB0 the only data record is the program's C, so sending it plays the whole
    // recording and the replay exits with 0.
    int fd = open_raw(r.link);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, "C"));
    close(fd);
    EXPECT_EQ(wait_exit(r.pid, REPLAY_MS), 0) << r.report();
}

// At --pace 0 a long silence of the device is cut, but the time from a
// release to the next claim and on to the device's next words is kept: a
// System command's program must be there to hear them.  The bytes cross
// at the recorded speed.
TEST(Replay, APaceOfZeroKeepsTheGapAtAHandOffAndTheLineSpeed)
{
    // The gap from release at 6.010 to the first received byte at 7.200 must stay, while the five
    // seconds between 1.010 and 6.000 must not.
    const char X[] = "xsend1k[12] COM1";
    std::string text = event("1.000", P, "claim /dev/ttyS0 at 2026-01-01 00:00:00 +0000") +
                       event("1.000", P, "settings 2400 8N1") +  // 240 characters a second
                       data("1.010", P, SENT, "go\r") +
                       data("6.000", P, RECEIVED, std::string(48, 'A')) +  // 0.2 s at 2400 bps
                       event("6.010", P, "release /dev/ttyS0") +
                       event("6.020", X, "claim /dev/ttyS0 at 2026-01-01 00:00:06 +0000") +
                       data("7.200", X, RECEIVED, "C") +
                       data("7.300", X, SENT, "B") +
                       event("7.400", X, "release /dev/ttyS0");
    work_dir dir;
    ASSERT_TRUE(write_file(dir.file("handoff.trace"), text));
    replay r = start_replay(dir, dir.file("handoff.trace"), {"--pace", "0", "-q"});
    int fd = open_raw(r.link);
    ASSERT_GE(fd, 0);
    long long start = now_ms();
    ASSERT_TRUE(write_all(fd, "go\r"));
    // 48 bytes at 240 characters a second take 0.2 s even with the silence cut.
    EXPECT_EQ(read_bytes(fd, 48, 3000), std::string(48, 'A'));
    long long silence_cut = now_ms() - start;
    EXPECT_EQ(read_bytes(fd, 1, 3000), "C");
    long long hand_off = now_ms() - start;
    ASSERT_TRUE(write_all(fd, "B"));
    close(fd);
    EXPECT_EQ(wait_exit(r.pid, REPLAY_MS), 0) << r.report();
    // Gross bounds only: 0.2 s of line, and 1.19 s from the release to the C.
    EXPECT_GE(silence_cut, 150) << "the bytes crossed faster than 2400 bps";
    // The bound sits well under the 5 s silence that should have been cut.
    EXPECT_LT(silence_cut, 1500) << "the five seconds of silence were played";
    // hand_off counts from the write of go, so it holds the 0.2 s of line as well as the kept gap.
    EXPECT_GE(hand_off, 1150) << "the hand-off's gap was cut";
}

// The demo's session with both ends traced into one file, then plover
// alone against the replay of its port: the same output, exit code and
// file.  Logging in as another user is caught at the first byte.
TEST(Replay, TheDemoSessionReplaysToTheSameResultAndAChangedScriptIsCaught)
{
    // recorded, remote, replayed and changed are separate directories, so the received files and
    // outputs of each run can be compared.
    work_dir dir;
    std::string trace = dir.file("demo.trace"), recorded = dir.file("recorded"), remote = dir.file("remote");
    ASSERT_EQ(mkdir(recorded.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(remote.c_str(), 0700), 0);
    std::string script = read_file(std::string(SOURCE_DIR) + "/examples/demo.scr");
    ASSERT_FALSE(script.empty());
    ASSERT_TRUE(write_file(recorded + "/demo.scr", script));
    ASSERT_TRUE(write_file(remote + "/hello.bin", make_data(5000, 19)));

    line l = start_linesim(dir, {"-b", "19200"});
    ASSERT_FALSE(l.b.empty());
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The modem and every command it starts trace into the same file as the recorded program, so
    // the recording holds both ends of the session.
    pid_t modem = spawn({bin("modemsim"), "-q", "-t", "120", "-w", "0.5", "-a", "555-1234", "-b", "555-0000", "-u",
                         "demo", "-p", "plover", "--banner", "Welcome to the demo host.", "--prompt", "remote> ", "-C",
                         remote, "-c", "download=xsend1k 1 19200 1 hello.bin", "-c",
                         "upload=xrecv1k 1 19200 1 back.bin", l.b},
                        {"", {path_with_programs(), "SERIAL_TRACE=" + trace}, -1, quiet, quiet});
    close(quiet);
    // traced is empty for replayed runs, so they do not write into the trace being replayed. The
    // program runs in where, with COM1 and PATH in its environment, and its output goes to
    // where/plover.out.
    auto run_plover = [&](const std::string &where, const std::string &com1, const std::string &traced) {
        std::vector<std::string> env = {"COM1=" + com1, path_with_programs()};
        if (!traced.empty())
            env.push_back("SERIAL_TRACE=" + traced);
        int out = open((where + "/plover.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t plover = spawn({bin("plover"), "demo"}, {where, env, -1, out, out});
        close(out);
        return wait_exit(plover, DEMO_MS);
    };
    // The modem and linesim are stopped before the assertions, so a failure does not leave them
    // running.
    int recorded_code = run_plover(recorded, l.a, trace);
    stop(modem);
    stop(l.pid);
    ASSERT_EQ(recorded_code, 0) << read_file(recorded + "/plover.out");
    // The upload must bring back the same bytes that the download left in recorded/received.bin.
    ASSERT_EQ(read_file(remote + "/back.bin"), read_file(recorded + "/received.bin"));

    std::string replayed = dir.file("replayed");
    ASSERT_EQ(mkdir(replayed.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(replayed + "/demo.scr", script));
    // The trace names the port by the path the program opened, which is side a's path.
    replay r = start_replay(dir, trace, {"--port", l.a, "--pace", "0"});
    EXPECT_EQ(run_plover(replayed, r.link, ""), recorded_code) << read_file(replayed + "/plover.out");
    EXPECT_EQ(wait_exit(r.pid, REPLAY_MS), 0) << r.report();
    EXPECT_EQ(read_file(replayed + "/plover.out"), read_file(recorded + "/plover.out"));
    EXPECT_TRUE(read_file(replayed + "/received.bin") == read_file(recorded + "/received.bin"));

    std::string changed = dir.file("changed");
    ASSERT_EQ(mkdir(changed.c_str(), 0700), 0);
    size_t login = script.find("< demo|");
    ASSERT_NE(login, std::string::npos);
    // replace changes script in place; this is its last use.
    ASSERT_TRUE(write_file(changed + "/demo.scr", script.replace(login, 7, "< guest|")));
    r = start_replay(dir, trace, {"--port", l.a, "--pace", "0"}, "com1-changed");
    run_plover(changed, r.link, "");
    // Exit code 3: the changed login differs from the recording.
    EXPECT_EQ(wait_exit(r.pid, REPLAY_MS), 3);
    std::string text = read_file(trace), report = r.report();
    // The record where demo\r was sent; its line number is one more than the newlines before it.
    size_t record = text.find(" sent     64 65 6d 6f 0d ");
    ASSERT_NE(record, std::string::npos);
    size_t line = 1 + (size_t)std::count(text.begin(), text.begin() + (long)record, '\n');
    for (std::string part : {"at line " + std::to_string(line) + " of " + trace + ":\n", shown("expected", "demo\r"),
                             shown("came", "guest\r")})
        EXPECT_TRUE(contains(report, part)) << "no \"" << part << "\" in:\n" << report;
}
