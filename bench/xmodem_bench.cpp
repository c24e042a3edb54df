// XMODEM-1K figures, ours (xsend1k -> xrecv1k) against lrzsz (sx -k -> rx -c).
// Prints figures; sets no pass mark.
//   1. 4 MiB over an unpaced line: wall and CPU time, ours on a pty pair
//      joined by a relay, lrzsz on a bare socketpair (its best) and on
//      socketpairs joined by the same relay; the repetitions interleaved;
//   2. instructions per byte of the file for each side, counted by
//      valgrind's callgrind on 256 KiB;
//   3. payload efficiency on linesim paced at 57600 and 115200 bps, 64 KiB.
// Every wall time runs from the receiver's start to the receiver's exit.
//
// xmodem_bench [-n RUNS] [-u] [-c]
//   -n RUNS  repeat the unpaced comparison RUNS times (default once)
//   -u       leave out the paced runs
//   -c       leave out the instruction counts
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/common/files.h"
#include "tests/common/line_io.h"
#include "tests/common/linesim.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/common/terminal.h"
#include "tests/common/transfer_data.h"

namespace {

typedef std::chrono::steady_clock::time_point clock_point;

const int TRANSFER_MS = 60000;

const size_t BIG_FILE = 4u << 20;
const size_t COUNTED_FILE = 256u << 10;
const size_t PACED_FILE = 64u << 10;
const long PACED_BPS[] = {57600, 115200};
const int BITS_PER_BYTE = 10;  // 8N1
// The programs' top speed; linesim paces at its own rate whatever they set.
const char PROGRAM_SPEED[] = "57600";
// The receiver starts after the sender so its first start request is not
// sent before the sender holds the line; under valgrind a program takes
// about a second to start.
const int RECEIVER_DELAY_MS = 100;
const int COUNTED_RECEIVER_DELAY_MS = 1000;
const char COLLECTED[] = "Collected : ";

struct run_figures {
    bool ok_p = false;  // both ended with 0 and the file arrived whole
    double wall = 0;
    double blocks = 0;  // linesim runs: from the first start request to the EOT
    double sender_cpu = 0;
    double receiver_cpu = 0;
};

// The two programs of a transfer, run in the work folder.
struct programs {
    std::vector<std::string> sender, receiver;
    std::string received;  // the receiver's file
};

programs ours(const std::string &source, const std::string &received)
{
    return {{bin("xsend1k"), "1", PROGRAM_SPEED, "1", source},
            {bin("xrecv1k"), "1", PROGRAM_SPEED, "1", received},
            received};
}

// lrzsz refuses absolute paths: the names are relative to the work folder.
programs lrzsz(const std::string &source, const std::string &received)
{
    return {{"sx", "-q", "-k", source}, {"rx", "-q", "-c", received}, received};
}

// The same under callgrind, whose messages go to dir/send.cg and dir/receive.cg.
std::vector<std::string> under_callgrind(const std::vector<std::string> &args, const std::string &log)
{
    std::vector<std::string> wrapped = {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                        "--log-file=" + log};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}

programs counted(const programs &p, const std::string &dir)
{
    return {under_callgrind(p.sender, dir + "/send.cg"), under_callgrind(p.receiver, dir + "/receive.cg"),
            p.received};
}

// Where the programs sit: ours open a path as COM1, lrzsz has a descriptor
// as standard input and output.
struct line_ends {
    std::string sender_com, receiver_com;
    int sender_fd = -1, receiver_fd = -1;
};

double seconds_between(clock_point start, clock_point end)
{
    return std::chrono::duration<double>(end - start).count();
}

double cpu_seconds(const struct rusage &u)
{
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// wait_exit, noting when the child ended: wait_exit itself looks only
// every POLL_MS, too coarse for a wall time.  The pidfd comes from the
// system call itself: C libraries before glibc 2.36 have no wrapper, and
// Debian 12's first 2.36 headers declare it without C linkage for C++.
int wait_exit_noted(pid_t pid, int limit_ms, struct rusage *usage, clock_point *ended)
{
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, limit_ms);
        close(fd);
    }
    *ended = std::chrono::steady_clock::now();
    return wait_exit(pid, fd >= 0 ? 0 : limit_ms, usage);
}

// One transfer of data on the line ends given; both programs waited for.
run_figures transfer(const programs &p, const line_ends &ends, const std::string &dir, const std::string &data,
                     int receiver_delay_ms = RECEIVER_DELAY_MS)
{
    std::string received = dir + "/" + p.received;
    unlink(received.c_str());
    pid_t s = spawn_on_line(p.sender, dir, ends.sender_com, ends.sender_fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(receiver_delay_ms));
    clock_point start = std::chrono::steady_clock::now(), end;
    pid_t r = spawn_on_line(p.receiver, dir, ends.receiver_com, ends.receiver_fd);
    struct rusage su, ru;
    int rc = wait_exit_noted(r, TRANSFER_MS, &ru, &end);
    int sc = wait_exit(s, TRANSFER_MS, &su);
    run_figures f;
    f.wall = seconds_between(start, end);
    f.sender_cpu = cpu_seconds(su);
    f.receiver_cpu = cpu_seconds(ru);
    f.ok_p = sc == 0 && rc == 0 && read_file(received) == data;
    return f;
}

run_figures over_ptys(const programs &p, const std::string &dir, const std::string &data)
{
    pty_pair a = make_pty(), b = make_pty();
    relay joined;
    joined.start(a.master, b.master);
    run_figures f = transfer(p, {a.path, b.path}, dir, data);
    joined.finish();
    close_pty(a);
    close_pty(b);
    return f;
}

bool make_socketpair(int ends[2])
{
    return socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0;
}

run_figures over_socketpair(const programs &p, const std::string &dir, const std::string &data,
                            int receiver_delay_ms = RECEIVER_DELAY_MS)
{
    int ends[2];
    if (!make_socketpair(ends))
        return run_figures();
    run_figures f = transfer(p, {"", "", ends[0], ends[1]}, dir, data, receiver_delay_ms);
    close(ends[0]);
    close(ends[1]);
    return f;
}

// lrzsz loses bytes when it sits directly on a pty (it flushes its input
// after each ACK), so each end has a socketpair and relays join them to
// the line: the far end of one socketpair to the other's, or to a side of
// linesim.
run_figures over_relayed_sockets(const programs &p, int sender_side, int receiver_side, const std::string &dir,
                                 const std::string &data)
{
    int s[2], r[2];
    if (!make_socketpair(s))
        return run_figures();
    if (!make_socketpair(r)) {
        close(s[0]);
        close(s[1]);
        return run_figures();
    }
    relay sender_line, receiver_line;
    if (sender_side < 0) {
        sender_line.start(s[1], r[1]);
    } else {
        sender_line.start(s[1], sender_side);
        receiver_line.start(r[1], receiver_side);
    }
    run_figures f = transfer(p, {"", "", s[0], r[0]}, dir, data);
    sender_line.finish();
    receiver_line.finish();
    for (int fd : {s[0], s[1], r[0], r[1]})
        close(fd);
    return f;
}

// The time stamp that starts the first or the last line of a linesim log, or -1.
double first_stamp(const std::string &log)
{
    return log.empty() ? -1 : atof(log.c_str());
}

double last_stamp(const std::string &log)
{
    size_t end = log.find_last_not_of('\n');
    if (end == std::string::npos)
        return -1;
    size_t start = log.rfind('\n', end);
    return atof(log.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// Through linesim at bps (0: unpaced): ours open its sides, lrzsz sits on
// socketpairs relayed to them (sockets_p).
run_figures over_linesim(const programs &p, bool sockets_p, long bps, const work_dir &dir, const std::string &data,
                         int receiver_delay_ms = RECEIVER_DELAY_MS)
{
    std::string log = dir.file("line");
    line sim = start_linesim(dir, {"-b", std::to_string(bps), "-l", log});
    run_figures f;
    if (!sim.a.empty() && !sockets_p) {
        f = transfer(p, {sim.a, sim.b}, dir.path, data, receiver_delay_ms);
    } else if (!sim.a.empty()) {
        int a = open_raw(sim.a, BLOCKING), b = open_raw(sim.b, BLOCKING);
        if (a >= 0 && b >= 0)
            f = over_relayed_sockets(p, a, b, dir.path, data);
        close(a);
        close(b);
    }
    stop(sim.pid);
    // linesim stamps each byte as it enters the line.
    double first_request = first_stamp(read_file(log + "-ba.log"));
    double eot = last_stamp(read_file(log + "-ab.log"));
    if (first_request >= 0 && eot > first_request)
        f.blocks = eot - first_request;
    return f;
}

// The line alone: trivial ends that pass a block's worth of bytes one way
// and a one-byte answer back, as many times as the transfer has blocks.
// What a transfer takes beyond this is the programs' own.
const size_t FLOOR_BLOCK = 1029;  // STX, number, complement, 1024 bytes, CRC
const size_t FLOOR_ROUNDS = BIG_FILE / 1024;

bool read_exactly(int fd, char *buf, size_t size)
{
    for (size_t got = 0; got < size;) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    return true;
}

double line_floor(int sender_end, int receiver_end)
{
    std::thread receiver([receiver_end] {
        char block[FLOOR_BLOCK];
        for (size_t i = 0; i < FLOOR_ROUNDS; i++)
            if (!read_exactly(receiver_end, block, sizeof block) || write(receiver_end, "\6", 1) != 1)
                return;
    });
    clock_point start = std::chrono::steady_clock::now();
    char block[FLOOR_BLOCK] = {};
    char answer;
    for (size_t i = 0; i < FLOOR_ROUNDS; i++)
        if (write(sender_end, block, sizeof block) != (ssize_t)sizeof block || !read_exactly(sender_end, &answer, 1))
            break;
    double wall = seconds_between(start, std::chrono::steady_clock::now());
    receiver.join();
    return wall;
}

// On each of the three lines of the comparison.
void print_line_floors(void)
{
    pty_pair a = make_pty(), b = make_pty();
    relay ptys;
    ptys.start(a.master, b.master);
    double pty_wall = line_floor(a.slave, b.slave);
    ptys.finish();
    close_pty(a);
    close_pty(b);
    int bare[2], s[2], r[2];
    if (!make_socketpair(bare) || !make_socketpair(s) || !make_socketpair(r))
        return;
    double bare_wall = line_floor(bare[0], bare[1]);
    relay sockets;
    sockets.start(s[1], r[1]);
    double socket_wall = line_floor(s[0], r[0]);
    sockets.finish();
    for (int fd : {bare[0], bare[1], s[0], s[1], r[0], r[1]})
        close(fd);
    printf("the line alone, %zu rounds of %zu bytes and an answer: ptys + relay %.3f s, "
           "bare socketpair %.3f s, socketpairs + relay %.3f s\n",
           FLOOR_ROUNDS, FLOOR_BLOCK, pty_wall, bare_wall, socket_wall);
}

const int NAME_WIDTH = 28;

void print_heading(void)
{
    printf("  %-*s %7s   %10s   %12s   %8s\n", NAME_WIDTH, "", "wall", "cpu sender", "cpu receiver", "cpu both");
}

void print_run(const char *name, const run_figures &f)
{
    printf("  %-*s %7.3f s %10.3f s %12.3f s %8.3f s%s\n", NAME_WIDTH, name, f.wall, f.sender_cpu,
           f.receiver_cpu, f.sender_cpu + f.receiver_cpu, f.ok_p ? "" : "   FAILED");
}

void add_run(run_figures *sum, const run_figures &f)
{
    sum->ok_p = sum->ok_p && f.ok_p;
    sum->wall += f.wall;
    sum->sender_cpu += f.sender_cpu;
    sum->receiver_cpu += f.receiver_cpu;
}

run_figures mean_of(run_figures sum, int runs)
{
    sum.wall /= runs;
    sum.sender_cpu /= runs;
    sum.receiver_cpu /= runs;
    return sum;
}

void print_ratios(const char *name, const run_figures &a, const run_figures &b)
{
    if (b.wall > 0 && b.sender_cpu > 0 && b.receiver_cpu > 0)
        printf("ours / %-37s wall %.2f   cpu sender %.2f   cpu receiver %.2f   cpu both %.2f\n", name,
               a.wall / b.wall, a.sender_cpu / b.sender_cpu, a.receiver_cpu / b.receiver_cpu,
               (a.sender_cpu + a.receiver_cpu) / (b.sender_cpu + b.receiver_cpu));
}

void compare_unpaced(const work_dir &dir, int runs, bool lrzsz_p)
{
    std::string data = make_data(BIG_FILE, 7);
    write_file(dir.file("source.bin"), data);
    printf("XMODEM-1K, %zu bytes, unpaced line, %d run%s interleaved\n", BIG_FILE, runs, runs > 1 ? "s" : "");
    print_heading();
    run_figures sums[3];
    for (run_figures &sum : sums)
        sum.ok_p = true;
    const char *names[3] = {"ours, ptys + relay", "lrzsz, bare socketpair", "lrzsz, socketpairs + relay"};
    for (int run = 0; run < runs; run++) {
        run_figures f[3];
        f[0] = over_ptys(ours("source.bin", "ours.bin"), dir.path, data);
        if (lrzsz_p) {
            f[1] = over_socketpair(lrzsz("source.bin", "theirs.bin"), dir.path, data);
            f[2] = over_relayed_sockets(lrzsz("source.bin", "theirs.bin"), -1, -1, dir.path, data);
        }
        for (int i = 0; i < (lrzsz_p ? 3 : 1); i++) {
            print_run(names[i], f[i]);
            add_run(&sums[i], f[i]);
        }
    }
    if (runs > 1) {
        printf("mean of %d runs:\n", runs);
        for (int i = 0; i < (lrzsz_p ? 3 : 1); i++)
            print_run(names[i], mean_of(sums[i], runs));
    }
    print_line_floors();
    if (lrzsz_p) {
        print_ratios("lrzsz at its best (bare socketpair):", mean_of(sums[0], runs), mean_of(sums[1], runs));
        print_ratios("lrzsz over the relay:", mean_of(sums[0], runs), mean_of(sums[2], runs));
    }
}

// The instructions callgrind counted for one program, from its log; 0 when none.
double collected(const std::string &log)
{
    std::string text = read_file(log);
    size_t at = text.find(COLLECTED);
    return at == std::string::npos ? 0 : atof(text.c_str() + at + strlen(COLLECTED));
}

void print_counts(const char *name, const run_figures &f, const work_dir &dir)
{
    printf("  %-*s sender %7.1f   receiver %7.1f%s\n", NAME_WIDTH, name,
           collected(dir.file("send.cg")) / COUNTED_FILE, collected(dir.file("receive.cg")) / COUNTED_FILE,
           f.ok_p ? "" : "   FAILED");
}

void count_instructions(bool lrzsz_p)
{
    printf("\ninstructions per byte of the file (callgrind, %zu bytes; start-up included)\n", COUNTED_FILE);
    if (system("command -v valgrind >/dev/null 2>&1") != 0) {
        printf("  skipped: valgrind is not installed\n");
        return;
    }
    std::string data = make_data(COUNTED_FILE, 11);
    work_dir ours_dir;
    write_file(ours_dir.file("source.bin"), data);
    run_figures f = over_linesim(counted(ours("source.bin", "ours.bin"), ours_dir.path), false, 0, ours_dir, data,
                                 COUNTED_RECEIVER_DELAY_MS);
    print_counts("ours, over linesim", f, ours_dir);
    if (!lrzsz_p)
        return;
    work_dir lrzsz_dir;
    write_file(lrzsz_dir.file("source.bin"), data);
    f = over_socketpair(counted(lrzsz("source.bin", "theirs.bin"), lrzsz_dir.path), lrzsz_dir.path, data,
                        COUNTED_RECEIVER_DELAY_MS);
    print_counts("lrzsz, bare socketpair", f, lrzsz_dir);
}

void print_paced(const char *name, long bps, const run_figures &f)
{
    double bytes_per_second = (double)bps / BITS_PER_BYTE;
    printf("  %-*s %6ld %7.3f s %7.3f", NAME_WIDTH, name, bps, f.wall, PACED_FILE / (f.wall * bytes_per_second));
    if (f.blocks > 0)
        printf(" %9.3f s %7.3f", f.blocks, PACED_FILE / (f.blocks * bytes_per_second));
    printf("%s\n", f.ok_p ? "" : "   FAILED");
}

void measure_paced(bool lrzsz_p)
{
    std::string data = make_data(PACED_FILE, 9);
    printf("\npayload efficiency, %zu bytes on linesim paced: payload / (seconds x bps / %d)\n", PACED_FILE,
           BITS_PER_BYTE);
    printf("  %-*s %6s %17s %19s\n", NAME_WIDTH, "", "", "whole run", "first C to EOT");
    printf("  %-*s %6s %9s %7s %11s %7s\n", NAME_WIDTH, "", "bps", "seconds", "eff.", "seconds", "eff.");
    for (long bps : PACED_BPS) {
        work_dir dir;
        write_file(dir.file("source.bin"), data);
        print_paced("ours, on its ptys", bps, over_linesim(ours("source.bin", "ours.bin"), false, bps, dir, data));
        if (lrzsz_p)
            print_paced("lrzsz, socketpairs + relays", bps,
                        over_linesim(lrzsz("source.bin", "theirs.bin"), true, bps, dir, data));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 1;
    bool paced_p = true, counts_p = true;
    for (int opt; (opt = getopt(argc, argv, "n:uc")) != -1;) {
        if (opt == 'n' && atoi(optarg) > 0) {
            runs = atoi(optarg);
        } else if (opt == 'u') {
            paced_p = false;
        } else if (opt == 'c') {
            counts_p = false;
        } else {
            fprintf(stderr, "usage: xmodem_bench [-n RUNS] [-u] [-c]\n");
            return 2;
        }
    }
    bool lrzsz_here_p = lrzsz_p();
    if (!lrzsz_here_p)
        printf("lrzsz (sx, rx) is not installed: ours alone\n");
    work_dir dir;
    compare_unpaced(dir, runs, lrzsz_here_p);
    if (counts_p)
        count_instructions(lrzsz_here_p);
    if (paced_p)
        measure_paced(lrzsz_here_p);
    return 0;
}
