// linesim: what crosses the line, how fast, with what faults, and that its
// sides survive programs closing and reopening them.
#include <gtest/gtest.h>

#include "tests/common/line_io.h"
#include "tests/common/linesim.h"

namespace {

// Each byte is bits 16 to 23 of the next step of a linear congruential sequence started from seed,
// so the same n and seed always give the same bytes and a test can compare what crossed against
// its own copy.
std::string pattern_bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

// Owns one running linesim and a descriptor on each of its two sides. The destructor closes
// whichever descriptor is not negative and stops the process, so a failed ASSERT that returns
// early still cleans up. A test that reopens a side must store the new descriptor back in fa or fb
// for this to hold.
struct linesim_run {
    work_dir dir;
    line l;
    int fa = -1, fb = -1;
    // The options go to start_linesim unchanged; tests check the descriptors with ASSERT_GE before
    // they use them.
    explicit linesim_run(std::vector<std::string> options = {})
    {
        l = start_linesim(dir, options);
        fa = open_raw(l.a);
        fb = open_raw(l.b);
    }
    ~linesim_run()
    {
        if (fa >= 0)
            close(fa);
        if (fb >= 0)
            close(fb);
        if (l.pid > 0)
            stop(l.pid);
    }
};

}  // namespace

TEST(Linesim, AllByteValuesCrossUnchangedBothWaysAtOnce)
{
    linesim_run r;
    ASSERT_GE(r.fa, 0);
    ASSERT_GE(r.fb, 0);
    // More than the kernel buffers hold, so the relay must push back.
    std::string ab = pattern_bytes(100000, 1), ba = pattern_bytes(100000, 2);
    // A forked child does the writing while the parent reads, since one process writing 100000
    // bytes into a side nobody reads would block once the buffers fill. The child exits 1 if
    // either write fails.
    pid_t writer = fork();
    if (writer == 0) {
        bool ok = write_all(r.fa, ab) && write_all(r.fb, ba);
        _exit(ok ? 0 : 1);
    }
    // Reads b first, in the order the child writes, each with a 10 s limit.
    std::string got_b = read_bytes(r.fb, ab.size(), 10000);
    std::string got_a = read_bytes(r.fa, ba.size(), 10000);
    EXPECT_EQ(wait_exit(writer, 10000), 0);
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints the two sizes instead of 100000
    // bytes of data.
    EXPECT_TRUE(got_b == ab) << "a to b: " << got_b.size() << " bytes of " << ab.size();
    EXPECT_TRUE(got_a == ba) << "b to a: " << got_a.size() << " bytes of " << ba.size();
}

TEST(Linesim, PacedLineTakesTenBitTimesPerByte)
{
    // 1200 bytes at 9600 bps: 1.25 s.  Only a gross error fails.
    linesim_run r({"-b", "9600"});
    ASSERT_GE(r.fa, 0);
    // Ten bit times a byte: 1200 × 10 / 9600 = 1.25 s, so the 1 s and 3 s bounds fail only when
    // pacing is missing or far too slow.
    std::string bytes = pattern_bytes(1200, 3);
    long long start = now_ms();
    ASSERT_TRUE(write_all(r.fa, bytes));
    std::string got = read_bytes(r.fb, bytes.size(), 10000);
    long long took = now_ms() - start;
    EXPECT_TRUE(got == bytes);
    EXPECT_GT(took, 1000);
    EXPECT_LT(took, 3000);
}

TEST(Linesim, NoiseWithASeedIsTheSameEveryRun)
{
    std::string bytes = pattern_bytes(4000, 4);
    std::string runs[3];
    const char *seeds[3] = {"7", "7", "8"};
    for (int i = 0; i < 3; i++) {
        // Only the -s value differs between the three runs, 7, 7 and 8, while the same 4000 bytes
        // are sent each time.
        linesim_run r({"-n", "0.05", "-d", "0.01", "-s", seeds[i]});
        ASSERT_GE(r.fa, 0);
        ASSERT_TRUE(write_all(r.fa, bytes));
        // Drops make the count short: read what comes until the line is quiet.
        runs[i] = read_until_quiet(r.fb, 300, 5000);
    }
    EXPECT_NE(runs[0], bytes) << "noise changed nothing";
    EXPECT_LT(runs[0].size(), bytes.size()) << "nothing was dropped";
    // The losses must stay small: of 4000 bytes, more than 3600 must arrive.
    EXPECT_GT(runs[0].size(), bytes.size() * 9 / 10);
    EXPECT_TRUE(runs[0] == runs[1]) << "the same seed gave different faults";
    EXPECT_FALSE(runs[0] == runs[2]) << "another seed gave the same faults";
}

TEST(Linesim, EitherSideCanBeClosedAndOpenedAgain)
{
    linesim_run r;
    ASSERT_GE(r.fa, 0);
    // Each round closes and reopens a, then b, and sends through the side just reopened toward the
    // one left open.
    for (int round = 0; round < 3; round++) {
        close(r.fa);
        r.fa = open_raw(r.l.a);
        ASSERT_GE(r.fa, 0);
        std::string msg = "round " + std::to_string(round) + " a to b";
        ASSERT_TRUE(write_all(r.fa, msg));
        EXPECT_EQ(read_bytes(r.fb, msg.size(), 2000), msg);

        close(r.fb);
        r.fb = open_raw(r.l.b);
        ASSERT_GE(r.fb, 0);
        msg = "round " + std::to_string(round) + " b to a";
        ASSERT_TRUE(write_all(r.fb, msg));
        EXPECT_EQ(read_bytes(r.fa, msg.size(), 2000), msg);
    }
    // Bytes sent while the far side is closed wait for its next opening.
    close(r.fb);
    ASSERT_TRUE(write_all(r.fa, "queued"));
    // The 100 ms pause lets the write land while b is closed, before it is opened again.
    usleep(100000);
    r.fb = open_raw(r.l.b);
    EXPECT_EQ(read_bytes(r.fb, 6, 2000), "queued");
}

TEST(Linesim, EndsCleanlyOnSignalAndTimeLimit)
{
    work_dir dir;
    // The link at dir/com1 must point at side a, and the -l prefix must give a trace-ab.log file;
    // after stop, the link and the paths file must both be gone.
    line l = start_linesim(dir, {"-l", dir.file("trace"), "-A", dir.file("com1")});
    ASSERT_FALSE(l.a.empty());
    char target[256] = {0};
    // readlink does not end its result with a zero byte, so the buffer starts zeroed and one byte
    // short of it is passed.
    ASSERT_GT(readlink(dir.file("com1").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(l.a, target);
    int fa = open_raw(dir.file("com1")), fb = open_raw(l.b);
    ASSERT_TRUE(write_all(fa, std::string("\x41\x0d\xff", 3)));
    // Reading the three bytes at b makes sure they crossed, and so reached the log, before the
    // process is stopped.
    read_bytes(fb, 3, 2000);
    EXPECT_EQ(stop(l.pid), 0);
    close(fa);
    close(fb);
    EXPECT_NE(access(dir.file("paths").c_str(), F_OK), 0) << "paths file left behind";
    EXPECT_NE(access(dir.file("com1").c_str(), F_OK), 0) << "link left behind";
    std::string log;
    ASSERT_TRUE(read_file(dir.file("trace-ab.log"), &log));
    // The log must hold the bytes as lowercase hex pairs, each after a space, at the end of a
    // line.
    EXPECT_NE(log.find(" 41 0d ff\n"), std::string::npos) << log;

    // With -t 0.3 the process must end on its own with code 0, well within the 3 s limit.
    pid_t timed = spawn({bin("linesim"), "-q", "-t", "0.3"});
    EXPECT_EQ(wait_exit(timed, 3000), 0);
}

TEST(Linesim, BitRatesBeyondRangeOrBelowZeroAreRefused)
{
    // Reading the rate must not silently stop at the largest long.
    for (const char *rate : {"99999999999999999999", "-1", "9600x"}) {
        // Each rate must give exit code 1: one past the range of long, a negative one, and one
        // with a trailing character.
        SCOPED_TRACE(rate);
        pid_t refused = spawn({bin("linesim"), "-q", "-b", rate});
        EXPECT_EQ(wait_exit(refused, 3000), 1);
    }
}
