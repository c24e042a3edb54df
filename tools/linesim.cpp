// linesim: a serial line between two pseudo-terminals.
//
// Programs open the two slave sides as if they were the two ends of a null
// modem cable.  The relay reads the masters, so whatever termios settings the
// programs put on their side do not change what crosses.  Both slaves stay
// open here the whole time: a program may close its side and open it again
// without the line being hung up.
//
// Optional line faults: pacing at a bit rate (10 bit times a byte, as 8N1),
// a per-byte chance of one flipped bit, a per-byte chance of a lost byte, all
// drawn from a seeded generator per direction so a run can be repeated.
//
// With --replay, side A is the only side and a recorded line trace plays
// the far end (tools/replay.cpp).
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tools/replay.h"
#include "tools/simcommon.h"

// Relays bytes between the masters of two pseudo-terminals, or, with --replay, gives side A's
// master to the replay code instead. In relay mode, main runs setup in order: parse_options, then
// open_end for each side, then setup_direction for A to B and for B to A, each direction with its
// own paced queue, generator, counters and optional log. Then relay loops until a stop or the time
// limit. Each pass, hand_over writes due bytes to the far master, poll waits on the signal pipe,
// the masters and the next arrival, and take_in reads new bytes, applies drop and flip faults and
// queues them. The options struct and the end and direction globals are shared state that every
// step reads or fills.
enum {
    READ_CHUNK = 4096,     // one bulk read from a master
    BITS_PER_BYTE = 10,    // start bit, 8 data bits, stop bit
    LOG_BYTES_PER_LINE = 16,
    PATH_SIZE = 256,
    EXIT_USAGE = 1,
    EXIT_SETUP = 2,
    // Long options without a letter.
    OPTION_REPLAY = 256,
    OPTION_PORT,
    OPTION_PACE,
    OPTION_LENIENT,
    OPTION_IDLE,
};

// Used when --idle is not given, as the usage text says.
static const int64_t DEFAULT_IDLE_NS = 30 * NS_PER_SECOND;

// One side of the line: the relay reads and writes the master, and programs open the slave path.
// Descriptors hold -1 until open_end sets them, so close_end skips any that were never opened.
struct line_end {
    int master;
    int slave;  // held open so the side survives its programs closing it
    char path[PATH_SIZE];
    const char *link;  // optional symlink to path
};

// One way across the line: bytes read from from->master are faulted, queued in line, then written
// to to->master. bytes_read counts every byte read, dropped ones included; bytes_written counts
// only what the far master accepted.
struct direction {
    const char *name;
    line_end *from;
    line_end *to;
    paced_queue line;
    bool blocked_p;          // the far end's buffer was full at the last write
    // Generator state, seeded from --seed mixed with a per-direction constant, and advanced by
    // three draws for each byte read.
    uint64_t rng;
    FILE *log;
    uint64_t bytes_read;
    uint64_t bytes_written;
    uint64_t flips;
    uint64_t drops;
};

// Settings filled by parse_options. seed defaults to 1; a relay_option or replay_option of 0 means
// no option of that kind was given.
static struct {
    int64_t bps;
    double noise;
    double drop;
    uint64_t seed;
    const char *log_prefix;
    int64_t time_limit_ns;
    const char *paths_file;
    bool quiet_p;
    replay_options replay;
    int relay_option;   // the last option given that only a relay takes
    int replay_option;  // the last option given that only a replay takes
} options = {0, 0.0, 0.0, 1, nullptr, 0, nullptr, false, {nullptr, nullptr, 1.0, false, DEFAULT_IDLE_NS, false}, 0,
             0};

static line_end end_a = {-1, -1, "", nullptr};
static line_end end_b = {-1, -1, "", nullptr};
static direction dir_ab;
static direction dir_ba;
// Set in main before relay mode opens anything; log times and the time limit count from it, and
// replay mode never sets it.
static int64_t start_ns;

// splitmix64: small, fast and the same on every host.
static uint64_t rng_next(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits of one draw and scales them into [0, 1), so a byte is hit when its draw
// falls below the probability P.
static double rng_unit(uint64_t *state)
{
    return (double)(rng_next(state) >> 11) * (1.0 / 9007199254740992.0);
}

static double elapsed_seconds(int64_t t)
{
    return (double)(t - start_ns) / (double)NS_PER_SECOND;
}

static void usage(void)
{
    fputs("usage: linesim [options]\n"
          "  -b, --bps N          pace each direction at N bits per second (0: as fast as possible)\n"
          "  -n, --noise P        chance per byte of one flipped bit (0..1)\n"
          "  -d, --drop P         chance per byte of losing it (0..1)\n"
          "  -s, --seed N         seed of the fault generator (default 1)\n"
          "  -l, --log PREFIX     hex log per direction in PREFIX-ab.log and PREFIX-ba.log\n"
          "  -t, --time-limit S   end after S seconds\n"
          "  -o, --paths-file F   write the two slave paths to F, one a line\n"
          "  -A, --link-a PATH    make PATH a symlink to side A (removed at exit)\n"
          "  -B, --link-b PATH    make PATH a symlink to side B (removed at exit)\n"
          "  -q, --quiet          no summary on standard error at exit\n"
          "Prints the paths of side A and side B, one a line, then relays until\n"
          "SIGINT, SIGTERM or SIGHUP, or the time limit.\n"
          "\n"
          "usage: linesim --replay TRACE [-A PATH] [-o F] [-q] [options]\n"
          "  --replay TRACE       side A alone; the line trace TRACE (SERIAL_TRACE) plays the far end\n"
          "  --port PORT          the recorded port: COM1..COM4, or the device its claims name\n"
          "  --pace N             scale the recorded gaps by N (0: none; default 1)\n"
          "  --lenient            go on after a difference, until the recorded bytes come again\n"
          "  --idle S             give up when nothing expected comes for S seconds (default 30; 0: never)\n"
          "Exit codes: 0 played to the end, 2 bad trace, 3 a difference, 4 idle, 99 stopped by a signal.\n",
          stderr);
}

// Fills options and the ends' link paths from argv, and returns false after printing a message or
// the usage, which main turns into EXIT_USAGE. It also records the last option that only one mode
// uses, so that an option of the wrong mode is refused after the loop.
static bool parse_options(int argc, char **argv)
{
    static const struct option long_options[] = {
        {"bps", required_argument, nullptr, 'b'},
        {"noise", required_argument, nullptr, 'n'},
        {"drop", required_argument, nullptr, 'd'},
        {"seed", required_argument, nullptr, 's'},
        {"log", required_argument, nullptr, 'l'},
        {"time-limit", required_argument, nullptr, 't'},
        {"paths-file", required_argument, nullptr, 'o'},
        {"link-a", required_argument, nullptr, 'A'},
        {"link-b", required_argument, nullptr, 'B'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"replay", required_argument, nullptr, OPTION_REPLAY},
        {"port", required_argument, nullptr, OPTION_PORT},
        {"pace", required_argument, nullptr, OPTION_PACE},
        {"lenient", no_argument, nullptr, OPTION_LENIENT},
        {"idle", required_argument, nullptr, OPTION_IDLE},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    char *end;
    while ((c = getopt_long(argc, argv, "b:n:d:s:l:t:o:A:B:qh", long_options, nullptr)) != -1) {
        // -B counts as relay-only because a replay has no side B, while -o, -A and -q serve both
        // modes. The c < OPTION_REPLAY test is needed because strchr would take 256 as char 0 and
        // match at the string's terminator. --replay itself falls in neither group.
        if (c < OPTION_REPLAY && strchr("bndsltB", c))
            options.relay_option = c;
        else if (c >= OPTION_PORT)
            options.replay_option = c;
        switch (c) {
        case 'b':
            errno = 0;
            options.bps = strtoll(optarg, &end, 10);
            // A negative rate is refused; 0 means unpaced, and setup_direction gives it a byte_ns
            // of 0.
            if (*end != '\0' || errno != 0 || options.bps < 0) {
                fprintf(stderr, "linesim: bad bit rate %s\n", optarg);
                return false;
            }
            break;
        case 'n':
            if (!parse_probability(optarg, &options.noise)) {
                fprintf(stderr, "linesim: bad noise probability %s\n", optarg);
                return false;
            }
            break;
        case 'd':
            if (!parse_probability(optarg, &options.drop)) {
                fprintf(stderr, "linesim: bad drop probability %s\n", optarg);
                return false;
            }
            break;
        case 's':
            // Base 0 accepts decimal, 0x hex or leading-zero octal.
            options.seed = strtoull(optarg, &end, 0);
            if (*end != '\0') {
                fprintf(stderr, "linesim: bad seed %s\n", optarg);
                return false;
            }
            break;
        case 'l':
            options.log_prefix = optarg;
            break;
        case 't':
            if (!parse_seconds(optarg, &options.time_limit_ns)) {
                fprintf(stderr, "linesim: bad time limit %s\n", optarg);
                return false;
            }
            break;
        case 'o':
            options.paths_file = optarg;
            break;
        case 'A':
            end_a.link = optarg;
            break;
        case 'B':
            end_b.link = optarg;
            break;
        case 'q':
            // -q silences both the relay summary and the replay code.
            options.quiet_p = true;
            options.replay.quiet_p = true;
            break;
        case OPTION_REPLAY:
            options.replay.trace_path = optarg;
            break;
        case OPTION_PORT:
            options.replay.port = optarg;
            break;
        case OPTION_PACE:
            errno = 0;
            options.replay.pace = strtod(optarg, &end);
            // end == optarg refuses an empty argument, and the negated range test also refuses
            // NaN, which fails every comparison.
            if (*end != '\0' || end == optarg || errno != 0 || !(options.replay.pace >= 0.0 && options.replay.pace <= 1e6)) {
                fprintf(stderr, "linesim: bad pace %s\n", optarg);
                return false;
            }
            break;
        case OPTION_LENIENT:
            options.replay.lenient_p = true;
            break;
        case OPTION_IDLE:
            if (!parse_seconds(optarg, &options.replay.idle_ns)) {
                fprintf(stderr, "linesim: bad idle time %s\n", optarg);
                return false;
            }
            break;
        // Unknown options, missing arguments and -h (which has no case of its own) all print the
        // usage.
        default:
            usage();
            return false;
        }
    }
    // Non-option arguments are refused.
    if (optind != argc) {
        usage();
        return false;
    }
    if (options.replay.trace_path && options.relay_option) {
        fprintf(stderr, "linesim: -%c has no meaning with --replay\n", options.relay_option);
        return false;
    }
    if (!options.replay.trace_path && options.replay_option) {
        // Looks up the stored value to name the option, so OPTION_IDLE prints "--idle needs
        // --replay".
        for (const struct option *o = long_options; o->name; o++)
            if (o->val == options.replay_option)
                fprintf(stderr, "linesim: --%s needs --replay\n", o->name);
        return false;
    }
    return true;
}

// Makes one pseudo-terminal, opens and keeps its slave, and links to it if asked. On failure it
// returns false and leaves any descriptor it opened in e for close_end.
static bool open_end(line_end *e)
{
    e->master = posix_openpt(O_RDWR | O_NOCTTY);
    if (e->master < 0 || grantpt(e->master) != 0 || unlockpt(e->master) != 0 ||
        ptsname_r(e->master, e->path, sizeof e->path) != 0) {
        fprintf(stderr, "linesim: cannot make a pseudo-terminal: %s\n", strerror(errno));
        return false;
    }
    e->slave = open(e->path, O_RDWR | O_NOCTTY);
    if (e->slave < 0) {
        fprintf(stderr, "linesim: cannot open %s: %s\n", e->path, strerror(errno));
        return false;
    }
    // Until a program sets its own modes the side must not echo or translate.
    tty_make_raw(e->slave);
    // take_in and hand_over must never stall the loop; hand_over relies on EAGAIN from this
    // descriptor to know the far side is full.
    set_nonblocking(e->master);
    if (e->link) {
        // symlink refuses an existing path, so a link left from an earlier run is removed first.
        unlink(e->link);
        if (symlink(e->path, e->link) != 0) {
            fprintf(stderr, "linesim: cannot link %s: %s\n", e->link, strerror(errno));
            // Cleared so that close_end does not unlink a path this run never linked.
            e->link = nullptr;
            return false;
        }
    }
    return true;
}

static void close_end(line_end *e)
{
    if (e->link)
        unlink(e->link);
    if (e->slave >= 0)
        close(e->slave);
    if (e->master >= 0)
        close(e->master);
}

// The file appears whole: written aside, then renamed into place.
static bool write_paths_file(void)
{
    char tmp[PATH_SIZE + 16];
    snprintf(tmp, sizeof tmp, "%s.tmp", options.paths_file);
    FILE *f = fopen(tmp, "w");
    if (!f) {
        fprintf(stderr, "linesim: cannot write %s: %s\n", tmp, strerror(errno));
        return false;
    }
    fprintf(f, "%s\n", end_a.path);
    // Only relay mode opens side B, so a replay's paths file has one line.
    if (end_b.master >= 0)
        fprintf(f, "%s\n", end_b.path);
    // The rename happens only after fclose succeeds, so a reader of paths_file never sees half a
    // file.
    if (fclose(f) != 0 || rename(tmp, options.paths_file) != 0) {
        fprintf(stderr, "linesim: cannot write %s: %s\n", options.paths_file, strerror(errno));
        return false;
    }
    return true;
}

static bool setup_direction(direction *d, const char *name, line_end *from, line_end *to,
                            uint64_t seed_mix)
{
    // Zeroes the counters, blocked_p and log, so main's cleanup sees a null log if opening it
    // never happened.
    memset(d, 0, sizeof *d);
    d->name = name;
    d->from = from;
    d->to = to;
    // seed_mix keeps the two directions from drawing the same fault stream under one seed.
    d->rng = options.seed ^ seed_mix;
    // At 9600 bps, byte_ns is 10 * 1e9 / 9600 = 1041666 ns after integer division; the cast keeps
    // the product in 64 bits.
    d->line.byte_ns = options.bps > 0 ? (int64_t)BITS_PER_BYTE * NS_PER_SECOND / options.bps : 0;
    if (options.log_prefix) {
        char path[PATH_SIZE + 16];
        snprintf(path, sizeof path, "%s-%s.log", options.log_prefix, name);
        d->log = fopen(path, "w");
        if (!d->log) {
            fprintf(stderr, "linesim: cannot write %s: %s\n", path, strerror(errno));
            return false;
        }
    }
    return true;
}

// Writes lines of the elapsed time followed by at most 16 hex bytes; 40 bytes give lines of 16, 16
// and 8, all stamped with the same time.
static void log_bytes(direction *d, const uint8_t *bytes, size_t n, int64_t now)
{
    if (!d->log)
        return;
    for (size_t i = 0; i < n; i += LOG_BYTES_PER_LINE) {
        fprintf(d->log, "%10.4f", elapsed_seconds(now));
        for (size_t j = i; j < n && j < i + LOG_BYTES_PER_LINE; j++)
            fprintf(d->log, " %02x", bytes[j]);
        fputc('\n', d->log);
    }
}

// Reads no more than the queue has room for, so a full queue leaves bytes waiting in the
// pseudo-terminal instead of losing them. Each byte read then goes through the drop and flip
// draws, and survivors are compacted at the front of chunk and queued at time now.
static void take_in(direction *d, int64_t now)
{
    uint8_t chunk[READ_CHUNK];
    size_t room = paced_room(&d->line);
    if (room == 0)
        return;
    ssize_t n = read(d->from->master, chunk, room < sizeof chunk ? room : sizeof chunk);
    // On end of file, EAGAIN or an error, nothing is queued this round.
    if (n <= 0)
        return;
    size_t kept = 0;
    for (ssize_t i = 0; i < n; i++) {
        // Counts dropped bytes too, so the log names each byte by its position in the sender's
        // stream.
        uint64_t index = d->bytes_read + (uint64_t)i;
        uint8_t b = chunk[i];
        // One draw for each fault, always, so a seed gives the same faults
        // whatever the probabilities of the other fault.
        double drop_draw = rng_unit(&d->rng);
        double noise_draw = rng_unit(&d->rng);
        uint64_t bit_draw = rng_next(&d->rng);
        if (drop_draw < options.drop) {
            d->drops++;
            if (d->log)
                fprintf(d->log, "# %10.4f byte %llu: %02x dropped\n", elapsed_seconds(now),
                        (unsigned long long)index, b);
            continue;
        }
        if (noise_draw < options.noise) {
            // For example, a bit_draw % 8 of 3 turns 0x41 into 0x49.
            uint8_t flipped = (uint8_t)(b ^ (1u << (bit_draw % 8)));
            d->flips++;
            if (d->log)
                fprintf(d->log, "# %10.4f byte %llu: %02x -> %02x\n", elapsed_seconds(now),
                        (unsigned long long)index, b, flipped);
            b = flipped;
        }
        chunk[kept++] = b;
    }
    d->bytes_read += (uint64_t)n;
    paced_put(&d->line, chunk, kept, now);
}

// Writes each run the queue reports due by now and removes only what write accepted, so a partial
// write leaves the rest at the head for the next call. blocked_p is cleared first and set only
// when write fails with EAGAIN or EINTR; relay then polls the far master for POLLOUT instead of
// timing this queue.
static void hand_over(direction *d, int64_t now)
{
    const uint8_t *bytes;
    size_t run;
    d->blocked_p = false;
    while ((run = paced_ready_run(&d->line, now, &bytes)) > 0) {
        ssize_t n = write(d->to->master, bytes, run);
        if (n <= 0) {
            d->blocked_p = n < 0 && (errno == EAGAIN || errno == EINTR);
            return;
        }
        // Only bytes the far master took are logged, stamped at write time.
        log_bytes(d, bytes, (size_t)n, now);
        d->bytes_written += (uint64_t)n;
        paced_take(&d->line, (size_t)n);
    }
}

static void relay(int signal_fd)
{
    // -1 means no limit.
    int64_t deadline = options.time_limit_ns > 0 ? start_ns + options.time_limit_ns : -1;
    while (!stop_requested_p()) {
        int64_t now = now_ns();
        if (deadline >= 0 && now >= deadline) {
            if (!options.quiet_p)
                fputs("linesim: time limit reached\n", stderr);
            return;
        }
        // Writing comes first, so due bytes leave before any wait and blocked_p is current for the
        // poll set built below.
        hand_over(&dir_ab, now);
        hand_over(&dir_ba, now);

        struct pollfd fds[3];
        fds[0] = {signal_fd, POLLIN, 0};
        fds[1] = {end_a.master, 0, 0};
        fds[2] = {end_b.master, 0, 0};
        // A master is read only while its direction's queue has room.
        if (paced_room(&dir_ab.line) > 0)
            fds[1].events |= POLLIN;
        if (paced_room(&dir_ba.line) > 0)
            fds[2].events |= POLLIN;
        // ab writes to B's master and ba writes to A's, so a blocked ab waits for POLLOUT on
        // fds[2].
        if (dir_ab.blocked_p)
            fds[2].events |= POLLOUT;
        if (dir_ba.blocked_p)
            fds[1].events |= POLLOUT;

        // Wakes at the earliest of the deadline and each unblocked direction's next arrival. wake
        // stays -1 when there is no deadline and nothing is waiting.
        int64_t wake = deadline;
        const direction *dirs[2] = {&dir_ab, &dir_ba};
        for (const direction *d : dirs) {
            int64_t t = d->blocked_p ? -1 : paced_next_arrival(&d->line, now);
            if (t >= 0 && (wake < 0 || t < wake))
                wake = t;
        }
        // EINTR just goes round again to stop_requested_p; any other poll error ends the relay.
        if (poll_until(fds, 3, wake, now) < 0 && errno != EINTR)
            return;
        // Drained so that the same signal bytes do not wake poll again.
        if (fds[0].revents & POLLIN)
            signal_pipe_drain();
        // Read again so that bytes taken in are stamped after the wait, not before it.
        now = now_ns();
        if (fds[1].revents & POLLIN)
            take_in(&dir_ab, now);
        if (fds[2].revents & POLLIN)
            take_in(&dir_ba, now);
    }
}

// "in" counts dropped bytes, and "out" leaves out bytes still queued at exit, so in minus dropped
// can exceed out.
static void summary(const direction *d)
{
    fprintf(stderr, "linesim: %s %llu bytes in, %llu out, %llu flipped, %llu dropped\n", d->name,
            (unsigned long long)d->bytes_read, (unsigned long long)d->bytes_written,
            (unsigned long long)d->flips, (unsigned long long)d->drops);
}

// Side A alone, with a recorded trace on the far end.
static int replay(int signal_fd)
{
    // Whoever waits for the link must not find one left from an earlier run.
    if (end_a.link)
        unlink(end_a.link);
    if (!replay_load(&options.replay))
        return REPLAY_BAD_TRACE;
    int code = EXIT_SETUP;
    if (signal_fd >= 0 && open_end(&end_a) && (!options.paths_file || write_paths_file())) {
        printf("%s\n", end_a.path);
        fflush(stdout);
        // The slave goes by address, so close_end later closes whatever replay_run leaves in
        // end_a.slave.
        code = replay_run(signal_fd, end_a.master, &end_a.slave);
        if (options.paths_file)
            unlink(options.paths_file);
    }
    close_end(&end_a);
    return code;
}

// Returns EXIT_USAGE on bad options, the replay code in replay mode, otherwise 0 after a relay or
// EXIT_SETUP if any setup step fails.
int main(int argc, char **argv)
{
    if (!parse_options(argc, argv))
        return EXIT_USAGE;
    // A negative descriptor means the signal pipe failed, and either mode then ends with
    // EXIT_SETUP.
    int signal_fd = signal_pipe_install(false);
    if (options.replay.trace_path)
        return replay(signal_fd);
    start_ns = now_ns();
    int code = EXIT_SETUP;
    // The chain stops at the first failing step; the cleanup below copes with partial setup
    // because unopened ends hold -1 and unopened logs are null.
    if (signal_fd >= 0 && open_end(&end_a) && open_end(&end_b) &&
        setup_direction(&dir_ab, "ab", &end_a, &end_b, 0) &&
        setup_direction(&dir_ba, "ba", &end_b, &end_a, 0x5A5A5A5A5A5A5A5AULL) &&
        (!options.paths_file || write_paths_file())) {
        // Flushed so that a program reading stdout gets both paths while relay runs.
        printf("%s\n%s\n", end_a.path, end_b.path);
        fflush(stdout);
        relay(signal_fd);
        if (!options.quiet_p) {
            summary(&dir_ab);
            summary(&dir_ba);
        }
        code = 0;
    }
    // Removed only when the relay ran.
    if (options.paths_file && code == 0)
        unlink(options.paths_file);
    if (dir_ab.log)
        fclose(dir_ab.log);
    if (dir_ba.log)
        fclose(dir_ba.log);
    close_end(&end_a);
    close_end(&end_b);
    return code;
}
