// XMODEM figures: ours against lrzsz with 1024-byte blocks over an unpaced
// line, and the payload efficiency of ours on a line paced at 57600 bps.
// Prints figures; sets no pass mark.
//
// xmodem_bench [-n RUNS] [-u]: the unpaced comparison RUNS times (default
// once) with the means; -u leaves out the paced run.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/common/files.h"
#include "tests/common/line_io.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/common/terminal.h"
#include "tests/common/transfer_data.h"

namespace {

const int TRANSFER_MS = 30000;
const int LINESIM_STOP_MS = 10000;

const size_t BIG_FILE = 4u << 20;
const size_t PACED_FILE = 64u << 10;
const long PACED_BPS = 57600;
const double PACED_BYTES_PER_SECOND = PACED_BPS / 10.0;  // 8N1: ten bits a byte
// The receiver starts after the sender so its first start request is not
// sent before the sender holds the line.
const int RECEIVER_DELAY_MS = 100;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds(const struct rusage &u)
{
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

struct run_figures {
    bool ok_p = false;
    double wall = 0;
    double blocks = 0;  // paced run: from the first start request to the EOT
    double sender_cpu = 0;
    double receiver_cpu = 0;
};

std::string bin(const char *program) { return std::string(BIN_DIR) + "/" + program; }

// Sender and receiver started on the two line ends given; both waited for.
run_figures transfer(const std::vector<std::string> &sender, int sender_fd, const std::string &sender_com,
                     const std::vector<std::string> &receiver, int receiver_fd,
                     const std::string &receiver_com, const std::string &dir)
{
    run_figures f;
    auto start = std::chrono::steady_clock::now();
    pid_t s = spawn_on_line(sender, dir, sender_com, sender_fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(RECEIVER_DELAY_MS));
    pid_t r = spawn_on_line(receiver, dir, receiver_com, receiver_fd);
    struct rusage su, ru;
    int sc = wait_exit(s, TRANSFER_MS, &su);
    int rc = wait_exit(r, TRANSFER_MS, &ru);
    f.wall = seconds_since(start);
    f.sender_cpu = cpu_seconds(su);
    f.receiver_cpu = cpu_seconds(ru);
    f.ok_p = sc == 0 && rc == 0;
    return f;
}

run_figures ours_unpaced(const std::string &dir)
{
    pty_pair a = make_pty(), b = make_pty();
    relay line;
    line.start(a.master, b.master);
    run_figures f = transfer({bin("xsend1k"), "1", "57600", "1", dir + "/source.bin"}, -1, a.path,
                             {bin("xrecv1k"), "1", "57600", "1", dir + "/ours.bin"}, -1, b.path, dir);
    line.finish();
    close_pty(a);
    close_pty(b);
    return f;
}

// lrzsz loses bytes when it sits directly on a pty (it flushes its input
// after each ACK), so each end has a socketpair and the relay joins them.
run_figures lrzsz_unpaced(const std::string &dir)
{
    int s[2], r[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, r) != 0)
        return run_figures();
    relay line;
    line.start(s[1], r[1]);
    run_figures f = transfer({"sx", "-q", "-k", "source.bin"}, s[0], "",
                             {"rx", "-q", "-c", "theirs.bin"}, r[0], "", dir);
    close(s[0]);
    close(r[0]);
    line.finish();
    close(s[1]);
    close(r[1]);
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
    auto start = std::chrono::steady_clock::now();
    char block[FLOOR_BLOCK] = {};
    char answer;
    for (size_t i = 0; i < FLOOR_ROUNDS; i++)
        if (write(sender_end, block, sizeof block) != (ssize_t)sizeof block || !read_exactly(sender_end, &answer, 1))
            break;
    double wall = seconds_since(start);
    receiver.join();
    return wall;
}

// Ours sit on pty pairs joined by the relay; lrzsz on socketpairs joined
// by the same relay.
void print_line_floors(void)
{
    pty_pair a = make_pty(), b = make_pty();
    relay ptys;
    ptys.start(a.master, b.master);
    double pty_wall = line_floor(a.slave, b.slave);
    ptys.finish();
    close_pty(a);
    close_pty(b);
    int s[2], r[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, r) != 0)
        return;
    relay sockets;
    sockets.start(s[1], r[1]);
    double socket_wall = line_floor(s[0], r[0]);
    sockets.finish();
    for (int fd : {s[0], s[1], r[0], r[1]})
        close(fd);
    printf("  the line alone, %zu rounds of %zu bytes and an answer: ptys %.3f s, socketpairs %.3f s\n",
           FLOOR_ROUNDS, FLOOR_BLOCK, pty_wall, socket_wall);
}

// The time stamp that starts a line of a line simulator log, or -1.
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

// Ours through the project's line simulator paced at 57600 bps.
run_figures ours_paced(const std::string &dir, const char *linesim)
{
    std::string paths_file = dir + "/paths";
    std::string log = dir + "/line";
    pid_t sim = spawn_on_line({linesim, "-q", "-b", std::to_string(PACED_BPS), "-o", paths_file, "-l", log}, dir, "");
    std::string paths;
    for (int i = 0; i < 500 && paths.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        paths = read_file(paths_file);
    }
    run_figures f;
    size_t nl = paths.find('\n');
    if (nl != std::string::npos) {
        std::string a = paths.substr(0, nl);
        std::string b = paths.substr(nl + 1, paths.find('\n', nl + 1) - nl - 1);
        f = transfer({bin("xsend1k"), "1", "57600", "1", dir + "/paced_source.bin"}, -1, a,
                     {bin("xrecv1k"), "1", "57600", "1", dir + "/paced.bin"}, -1, b, dir);
        f.wall -= RECEIVER_DELAY_MS / 1000.0;
    }
    kill(sim, SIGTERM);
    wait_exit(sim, LINESIM_STOP_MS);
    // The line's logs stamp each byte as it enters the line.
    double first_request = first_stamp(read_file(log + "-ba.log"));
    double eot = last_stamp(read_file(log + "-ab.log"));
    if (first_request >= 0 && eot > first_request)
        f.blocks = eot - first_request;
    return f;
}

void print_run(const char *name, const run_figures &f)
{
    printf("  %-22s wall %7.3f s   cpu sender %6.3f s   cpu receiver %6.3f s%s\n", name, f.wall,
           f.sender_cpu, f.receiver_cpu, f.ok_p ? "" : "   (FAILED)");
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

}  // namespace

int main(int argc, char **argv)
{
    int runs = 1;
    bool with_paced_p = true;
    for (int opt; (opt = getopt(argc, argv, "n:u")) != -1;) {
        if (opt == 'n' && atoi(optarg) > 0) {
            runs = atoi(optarg);
        } else if (opt == 'u') {
            with_paced_p = false;
        } else {
            fprintf(stderr, "usage: xmodem_bench [-n RUNS] [-u]\n");
            return 2;
        }
    }
    work_dir dir;
    std::string data = make_data(BIG_FILE, 7);
    std::ofstream(dir.path + "/source.bin", std::ios::binary) << data;

    printf("XMODEM-1K, %zu bytes, unpaced line\n", BIG_FILE);
    run_figures ours_sum, theirs_sum;
    ours_sum.ok_p = theirs_sum.ok_p = true;
    bool same_p = true;
    for (int run = 0; run < runs; run++) {
        run_figures ours = ours_unpaced(dir.path);
        run_figures theirs = lrzsz_unpaced(dir.path);
        print_run("xsend1k -> xrecv1k", ours);
        print_run("sx -k -> rx -c", theirs);
        same_p = same_p && read_file(dir.path + "/ours.bin") == data && read_file(dir.path + "/theirs.bin") == data;
        add_run(&ours_sum, ours);
        add_run(&theirs_sum, theirs);
    }
    run_figures ours = mean_of(ours_sum, runs);
    run_figures theirs = mean_of(theirs_sum, runs);
    if (runs > 1) {
        printf("  mean of %d runs:\n", runs);
        print_run("xsend1k -> xrecv1k", ours);
        print_run("sx -k -> rx -c", theirs);
    }
    printf("  files arrived whole: %s\n", same_p ? "yes" : "NO");
    print_line_floors();
    if (theirs.wall > 0 && theirs.sender_cpu > 0 && theirs.receiver_cpu > 0)
        printf("  ours / lrzsz: wall %.2f   cpu sender %.2f   cpu receiver %.2f   cpu both %.2f\n",
               ours.wall / theirs.wall, ours.sender_cpu / theirs.sender_cpu,
               ours.receiver_cpu / theirs.receiver_cpu,
               (ours.sender_cpu + ours.receiver_cpu) / (theirs.sender_cpu + theirs.receiver_cpu));

    if (!with_paced_p)
        return 0;
#ifdef LINESIM
    std::string paced = make_data(PACED_FILE, 9);
    std::ofstream(dir.path + "/paced_source.bin", std::ios::binary) << paced;
    printf("\nXMODEM-1K, %zu bytes, line paced at %ld bps\n", PACED_FILE, PACED_BPS);
    run_figures p = ours_paced(dir.path, LINESIM);
    print_run("xsend1k -> xrecv1k", p);
    printf("  file arrived whole: %s\n", read_file(dir.path + "/paced.bin") == paced ? "yes" : "NO");
    if (p.wall > 0)
        printf("  payload efficiency, whole run:                %.3f (payload / (seconds x %.0f))\n",
               PACED_FILE / (p.wall * PACED_BYTES_PER_SECOND), PACED_BYTES_PER_SECOND);
    if (p.blocks > 0)
        printf("  payload efficiency, first request to EOT:     %.3f (%.3f s)\n",
               PACED_FILE / (p.blocks * PACED_BYTES_PER_SECOND), p.blocks);
#endif
    return 0;
}
