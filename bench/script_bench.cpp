// plover's figures over a pseudo-terminal (not part of the test suite):
//   1. waiting in "P <seconds>" on a silent line: CPU time against wall time;
//   2. a Process statement shown 1 MiB written as fast as the pty takes it:
//      every byte must reach standard output, in order; bytes per second;
//   3. an upload from a System statement to lrzsz's rx -c on a shell (socat
//      and lrzsz needed): the time from xsend1k's claim to its block 1, with
//      the hand-over of rx's first C and without it.
//   4. instructions (valgrind's callgrind): per byte of a Process statement
//      shown 256 KiB, and per pass of a loop of statements (? R G).
// Usage: script_bench [-c] [-b BIN_DIR] [idle seconds, default 30]
//   -c  leave out the instruction counts
//   -b  the folder of the plover to measure (default: this build's)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

static const size_t STREAM_BYTES = 1 << 20;
static const size_t COUNTED_BYTES = 1 << 18;
static const int COUNTED_PASSES = 100000;
static const char COLLECTED[] = "Collected : ";
static const char END_MARK[] = "ZQXJ";  // never two neighbours in the ramp

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static std::string dir;
static std::string plover_path = BIN_DIR "/plover";

static void write_script(const char *name, const std::string &text)
{
    std::string path = dir + "/" + name + ".scr";
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) {
        perror(path.c_str());
        exit(1);
    }
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

static void remove_dir(void)
{
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

struct run {
    pid_t pid;
    int out;
};

// In dir, with the programs of this build first along PATH; trace: SERIAL_TRACE, or
// empty; under callgrind (its messages in dir/callgrind.log) when counted.
static run start_plover(const char *script, const std::string &device, const std::string &trace = "",
                        bool counted_p = false)
{
    int out[2];
    if (pipe(out) != 0)
        exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TERMPATH", dir.c_str(), 1);
        setenv("COM1", device.c_str(), 1);
        unsetenv("REMOTE");
        if (!trace.empty())
            setenv("SERIAL_TRACE", trace.c_str(), 1);
        setenv("PATH", (std::string(BIN_DIR) + ":" + getenv("PATH")).c_str(), 1);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (counted_p) {
            std::string log = "--log-file=" + dir + "/callgrind.log";
            execlp("valgrind", "valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", log.c_str(),
                   plover_path.c_str(), script, (char *)nullptr);
        } else {
            execl(plover_path.c_str(), "plover", script, (char *)nullptr);
        }
        _exit(127);
    }
    close(out[1]);
    return {pid, out[0]};
}

// Reads the master until `text` arrives.
static void await(int master, const char *text)
{
    std::string seen;
    char buffer[256];
    while (seen.find(text) == std::string::npos) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            fprintf(stderr, "line closed before \"%s\"\n", text);
            exit(1);
        }
        seen.append(buffer, (size_t)n);
    }
}

static void drain(int fd, std::string *out, double *last_byte_s)
{
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        out->append(buffer, (size_t)n);
        *last_byte_s = now_s();
    }
}

static void idle_figure(int master, const std::string &device, int seconds)
{
    write_script("idle", "1 57600 8N1\n< go|\nP " + std::to_string(seconds) + "\nQ 130\n");
    double began = now_s();
    run r = start_plover("idle", device);
    await(master, "go\r");
    std::string out;
    double last = 0;
    drain(r.out, &out, &last);
    int status;
    struct rusage usage;
    wait4(r.pid, &status, 0, &usage);
    double wall = now_s() - began;
    double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
                 (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    printf("idle: P %d on a silent line: wall %.2f s, CPU %.3f s (%.2f %%), exit %d\n", seconds,
           wall, cpu, 100.0 * cpu / wall, WEXITSTATUS(status));
}

// The instructions callgrind counted in the last counted run; 0 when none.
static double collected(void)
{
    FILE *file = fopen((dir + "/callgrind.log").c_str(), "r");
    if (!file)
        return 0;
    char line[512];
    double count = 0;
    while (fgets(line, sizeof line, file)) {
        const char *at = strstr(line, COLLECTED);
        if (at)
            count = atof(at + strlen(COLLECTED));
    }
    fclose(file);
    return count;
}

// What a Process statement shows of `bytes` written as fast as the pty takes them.
static void stream_figure(int master, const std::string &device, size_t bytes, bool counted_p)
{
    std::string stream;
    for (size_t i = 0; i < bytes; i++)
        stream += (char)(uint8_t)i;
    stream += END_MARK;
    write_script("stream", std::string("1 57600 8N1\n> 1 ") + END_MARK + "\n< go|\nP 600\nQ 128\n: 1\nQ 130\n");
    run r = start_plover("stream", device, "", counted_p);
    await(master, "go\r");
    double first = now_s();
    std::thread writer([&] {
        size_t done = 0;
        while (done < stream.size()) {
            ssize_t n = write(master, stream.data() + done, stream.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
    });
    std::string out;
    double last = first;
    drain(r.out, &out, &last);
    writer.join();
    int status;
    waitpid(r.pid, &status, 0);
    const char *executing = "Executing...\n";
    size_t at = out.find(executing);
    std::string shown = at == std::string::npos ? "" : out.substr(at + strlen(executing));
    bool whole_p = shown == stream;
    double seconds = last - first;
    if (counted_p)
        printf("instructions: P shown %zu bytes: %.0f in all, %.2f per byte; every byte in order: %s; exit %d\n",
               stream.size(), collected(), collected() / (double)stream.size(), whole_p ? "yes" : "NO",
               WEXITSTATUS(status));
    else
        printf("stream: %zu bytes shown in %.3f s: %.0f bytes/s; every byte in order: %s; exit %d\n",
               stream.size(), seconds, (double)stream.size() / seconds, whole_p ? "yes" : "NO",
               WEXITSTATUS(status));
}

// A loop of a test, a Retry and a Goto, COUNTED_PASSES times, then Quit.
static void loop_figure(int master, const std::string &device)
{
    write_script("loop", "1 57600 8N1\n< go|\n: 1\n? 9\nR 2 " + std::to_string(COUNTED_PASSES) +
                             "\nG 1\n: 2\nQ 130\n: 9\nQ 131\n");
    run r = start_plover("loop", device, "", true);
    await(master, "go\r");
    std::string out;
    double last = 0;
    drain(r.out, &out, &last);
    int status;
    waitpid(r.pid, &status, 0);
    printf("instructions: %d passes of ? R G: %.0f in all, %.2f per pass; exit %d\n", COUNTED_PASSES, collected(),
           collected() / COUNTED_PASSES, WEXITSTATUS(status));
}

// The seconds from xsend1k's claim to its block 1 in a trace, or -1.
static double claim_to_block_one(const std::string &trace)
{
    std::ifstream in(trace);
    std::string line;
    double claimed = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double seconds;
        std::string program, port, what;
        fields >> seconds >> program >> port;
        std::getline(fields, what);
        if (program.rfind("xsend1k[", 0) != 0)
            continue;
        if (what.rfind(" claim ", 0) == 0)
            claimed = seconds;
        if (claimed >= 0 && what.rfind(" sent     02 01 fe", 0) == 0)
            return seconds - claimed;
    }
    return -1;
}

// A shell with lrzsz on a pty; a script starts rx -c, waits for its ready
// line and half a second more (its first C lands in plover's buffer, as on
// a line slower than a pty), then uploads from a System statement.  Without
// the hand-over (the sender does not see SERIAL_OFFER) the sender waits for
// rx's next C.
static double upload_start(bool hand_over_p)
{
    std::string device = dir + "/shell", trace = dir + "/upload.trace";
    unlink(trace.c_str());
    unlink((dir + "/got.bin").c_str());
    std::ofstream(dir + "/up.bin") << std::string(5000, 'u');
    pid_t shell = fork();
    if (shell == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("socat", "socat", ("PTY,link=" + device + ",raw,echo=0").c_str(),
               "EXEC:bash --norc -i,pty,setsid,ctty,stderr", (char *)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 500 && access(device.c_str(), F_OK) != 0; i++)
        usleep(10000);
    std::string command = std::string(hand_over_p ? "" : "env -u SERIAL_OFFER ") + "xsend1k 1 57600 1 up.bin";
    write_script("upload", "1 57600 8N1\n< rx -c got.bin|\n> 1 ready to receive got.bin|\nP 10\nQ 128\n"
                           ": 1\n< ~\ns 2 " + command + "\nQ 0\n: 2\nQ 129\n");
    run r = start_plover("upload", device, trace);
    std::string out;
    double last = 0;
    drain(r.out, &out, &last);
    int status;
    waitpid(r.pid, &status, 0);
    kill(shell, SIGTERM);
    waitpid(shell, &status, 0);
    return claim_to_block_one(trace);
}

static void upload_figure(void)
{
    if (system("command -v socat >/dev/null 2>&1 && command -v rx >/dev/null 2>&1") != 0) {
        printf("upload: skipped (needs socat and lrzsz's rx)\n");
        return;
    }
    double before = upload_start(false);
    double after = upload_start(true);
    printf("upload to rx -c from a System statement, xsend1k's claim to block 1: "
           "without the hand-over %.3f s, with it %.3f s\n", before, after);
}

int main(int argc, char **argv)
{
    bool count_p = true;
    int option;
    while ((option = getopt(argc, argv, "cb:")) != -1) {
        if (option == 'c') {
            count_p = false;
        } else if (option == 'b') {
            plover_path = std::string(optarg) + "/plover";
        } else {
            fprintf(stderr, "usage: script_bench [-c] [-b BIN_DIR] [idle seconds]\n");
            return 2;
        }
    }
    int seconds = optind < argc ? atoi(argv[optind]) : 30;
    char templ[] = "/tmp/script_bench_XXXXXX";
    if (!mkdtemp(templ))
        return 1;
    dir = templ;
    atexit(remove_dir);
    int master, slave;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return 1;
    struct termios raw;
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    stream_figure(master, name, STREAM_BYTES, false);
    idle_figure(master, name, seconds);
    if (count_p && system("command -v valgrind >/dev/null 2>&1") == 0) {
        stream_figure(master, name, COUNTED_BYTES, true);
        loop_figure(master, name);
    } else if (count_p) {
        printf("instructions: skipped: valgrind is not installed\n");
    }
    upload_figure();
    close(master);
    close(slave);
    return 0;
}
