// XMODEM transfers through linesim with flipped bits and lost bytes: ours at
// both ends, and ours against lrzsz both ways.  Counts how many complete,
// how many end with a failure code, and how many receivers exit 0 with a
// file that differs from the one sent (padded with SUB): none may in the
// CRC modes.
//
// FAULTS_SEEDS=n runs n seeds per pair and noise profile and prints the
// table (tests/faults/noisy_table.sh); the default is a short run.
#include <gtest/gtest.h>

#include <stdio.h>

#include <sys/socket.h>

#include <fstream>

#include "tests/common/files.h"
#include "tests/common/line_io.h"
#include "tests/common/linesim.h"
#include "tests/common/process.h"
#include "tests/common/transfer_data.h"

namespace {

const int PROGRAM_MS = 90000;
const size_t FILE_SIZE = 2000;
const char *const LINE_SPEED = "57600";

struct pair_case {
    const char *name;
    std::vector<std::string> sender;    // file name appended
    std::vector<std::string> receiver;  // file name appended
    bool sender_ours_p;
    bool receiver_ours_p;
    bool crc_p;
};

struct noise_profile {
    const char *name;
    const char *flips;  // chance per byte of one flipped bit
    const char *drops;  // chance per byte of losing it
};

// The second profile loses many more bytes, so block headers are lost and
// the receiver hunts through data full of control bytes.
const noise_profile profiles[] = {
    {"flips 5e-4, drops 1e-4", "5e-4", "1e-4"},
    {"flips 2e-3, drops 2e-3", "2e-3", "2e-3"},
};

std::string ours(const char *program) { return bin(program); }

const pair_case pairs[] = {
    {"xsend1k -> xrecv1k", {ours("xsend1k"), "1", LINE_SPEED, "1"}, {ours("xrecv1k"), "1", LINE_SPEED, "1"}, true, true, true},
    {"xsendcrc -> xrecv1k", {ours("xsendcrc"), "1", LINE_SPEED, "1"}, {ours("xrecv1k"), "1", LINE_SPEED, "1"}, true, true, true},
    {"xsendsum -> xrecvsum", {ours("xsendsum"), "1", LINE_SPEED, "1"}, {ours("xrecvsum"), "1", LINE_SPEED, "1"}, true, true, false},
    {"xsend1k -> rx -c", {ours("xsend1k"), "1", LINE_SPEED, "1"}, {"rx", "-q", "-c"}, true, false, true},
    {"xsendsum -> rx", {ours("xsendsum"), "1", LINE_SPEED, "1"}, {"rx", "-q"}, true, false, false},
    {"sx -k -> xrecv1k", {"sx", "-q", "-k"}, {ours("xrecv1k"), "1", LINE_SPEED, "1"}, false, true, true},
    {"sx -> xrecvsum", {"sx", "-q"}, {ours("xrecvsum"), "1", LINE_SPEED, "1"}, false, true, false},
};

// Data rich in the bytes that mean something between blocks.
std::string control_rich_data(size_t size, unsigned seed)
{
    std::string d = make_data(size, seed);
    const char control[] = {0x01, 0x02, 0x04, 0x06, 0x15, 0x18, 0x43};
    for (size_t i = 0; i < size; i += 11)
        d[i] = control[(i / 11 + seed) % sizeof control];
    return d;
}

enum outcome { COMPLETE, FAILURE_CODE, FALSE_SUCCESS };

struct result {
    outcome what;
    int sender_code, receiver_code;
    double seconds;
};

result transfer(const pair_case &p, const noise_profile &n, unsigned seed)
{
    work_dir dir;
    std::string data = control_rich_data(FILE_SIZE, seed);
    std::ofstream(dir.path + "/source.bin", std::ios::binary) << data;
    line l = start_linesim(
        dir, {"-n", n.flips, "-d", n.drops, "-s", std::to_string(seed), "-t", "300"});
    result r = {FAILURE_CODE, -1, -1, 0};
    if (l.b.empty())
        return r;
    long long start = now_ms();

    std::vector<std::string> sender = p.sender, receiver = p.receiver;
    sender.push_back(p.sender_ours_p ? dir.path + "/source.bin" : "source.bin");
    receiver.push_back(p.receiver_ours_p ? dir.path + "/received.bin" : "received.bin");
    // lrzsz, if any, sits on side B through a relay: its stdin/stdout on a
    // socketpair (lrzsz flushes its tty input, which loses bytes directly on
    // a pty).  The side blocks, so the relay never drops a byte.
    int side = -1, sv[2] = {-1, -1};
    relay side_relay;
    if (!p.sender_ours_p || !p.receiver_ours_p) {
        side = open_raw(l.b, BLOCKING);
        if (side < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return r;
        side_relay.start(side, sv[1]);
    }
    pid_t s, rc;
    if (p.sender_ours_p && p.receiver_ours_p) {
        s = spawn_on_line(sender, dir.path, l.a);
        rc = spawn_on_line(receiver, dir.path, l.b);
    } else if (p.sender_ours_p) {
        rc = spawn_on_line(receiver, dir.path, l.b, sv[0]);
        s = spawn_on_line(sender, dir.path, l.a);
    } else {
        s = spawn_on_line(sender, dir.path, l.b, sv[0]);
        rc = spawn_on_line(receiver, dir.path, l.a);
    }
    if (sv[0] >= 0)
        close(sv[0]);
    r.sender_code = wait_exit(s, PROGRAM_MS);
    r.receiver_code = wait_exit(rc, PROGRAM_MS);
    r.seconds = (double)(now_ms() - start) / 1000.0;
    side_relay.finish();
    if (side >= 0) {
        close(sv[1]);
        close(side);
    }
    stop(l.pid);

    std::string got = read_file(dir.path + "/received.bin");
    // lrzsz's rx may trim the fill of the last block itself.
    bool same = p.receiver_ours_p ? got == padded(data)
                                  : padded(got) == padded(data);
    if (r.receiver_code == 0 && !same)
        r.what = FALSE_SUCCESS;
    else if (r.receiver_code == 0 && r.sender_code == 0)
        r.what = COMPLETE;
    return r;
}

TEST(FaultsNoisy, NoReceiverInACrcModeReportsSuccessForADamagedFile)
{
    const char *env = getenv("FAULTS_SEEDS");
    int seeds = env ? atoi(env) : 1;
    bool table_p = env != nullptr;
    bool lrzsz_here_p = lrzsz_p();
    // The short run keeps to the lighter noise; the sim tests place header faults exactly.
    size_t profile_count = table_p ? sizeof profiles / sizeof profiles[0] : 1;
    printf("%-22s %-24s %5s %9s %8s %13s %17s %8s\n", "pair", "noise", "runs", "complete",
               "failed", "false success", "sender 0, recv not", "mean s");
    for (const pair_case &p : pairs) {
        if ((!p.sender_ours_p || !p.receiver_ours_p) && !lrzsz_here_p)
            continue;
        for (size_t k = 0; k < profile_count; k++) {
            const noise_profile &n = profiles[k];
            int counts[3] = {0, 0, 0}, sender_only = 0;
            double seconds = 0;
            for (int i = 0; i < seeds; i++) {
                unsigned seed = 1000 + (unsigned)i * 7919;
                result r = transfer(p, n, seed);
                counts[r.what]++;
                seconds += r.seconds;
                if (r.sender_code == 0 && r.receiver_code != 0)
                    sender_only++;
                if (p.crc_p) {
                    EXPECT_NE(FALSE_SUCCESS, r.what)
                        << p.name << ", " << n.name << ", seed " << seed << ": receiver exit 0 with a damaged file";
                }
                // Our programs end on their own, whatever the line does.  (lrzsz's
                // rx may outwait the run: its own timeouts are far longer.)
                if (p.sender_ours_p) {
                    EXPECT_NE(-1, r.sender_code) << p.name << ", seed " << seed;
                }
                if (p.receiver_ours_p) {
                    EXPECT_NE(-1, r.receiver_code) << p.name << ", seed " << seed;
                }
            }
            printf("%-22s %-24s %5d %9d %8d %13d %17d %8.1f\n", p.name, n.name, seeds, counts[COMPLETE],
                       counts[FAILURE_CODE], counts[FALSE_SUCCESS], sender_only, seconds / seeds);
            fflush(stdout);
        }
    }
}

}  // namespace
