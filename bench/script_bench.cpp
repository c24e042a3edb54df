// plover's figures over a pseudo-terminal (not part of the test suite):
//   1. waiting in "P <seconds>" on a silent line: CPU time against wall time;
//   2. a Process statement shown 1 MiB written as fast as the pty takes it:
//      every byte must reach standard output, in order; bytes per second.
// Usage: script_bench [idle seconds, default 30]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

static const size_t STREAM_BYTES = 1 << 20;
static const char END_MARK[] = "ZQXJ";  // never two neighbours in the ramp

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static std::string dir;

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

static void remove_scripts(void)
{
    for (const char *name : {"idle", "stream"})
        unlink((dir + "/" + name + ".scr").c_str());
    rmdir(dir.c_str());
}

struct run {
    pid_t pid;
    int out;
};

static run start_plover(const char *script, const std::string &device)
{
    int out[2];
    if (pipe(out) != 0)
        exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TERMPATH", dir.c_str(), 1);
        setenv("COM1", device.c_str(), 1);
        unsetenv("REMOTE");
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        execl(BIN_DIR "/plover", "plover", script, (char *)nullptr);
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

static void stream_figure(int master, const std::string &device)
{
    std::string stream;
    for (size_t i = 0; i < STREAM_BYTES; i++)
        stream += (char)(uint8_t)i;
    stream += END_MARK;
    write_script("stream", std::string("1 57600 8N1\n> 1 ") + END_MARK + "\n< go|\nP 600\nQ 128\n: 1\nQ 130\n");
    run r = start_plover("stream", device);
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
    printf("stream: %zu bytes shown in %.3f s: %.0f bytes/s; every byte in order: %s; exit %d\n",
           stream.size(), seconds, (double)stream.size() / seconds, whole_p ? "yes" : "NO",
           WEXITSTATUS(status));
}

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 30;
    char templ[] = "/tmp/script_bench_XXXXXX";
    if (!mkdtemp(templ))
        return 1;
    dir = templ;
    atexit(remove_scripts);
    int master, slave;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return 1;
    struct termios raw;
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    stream_figure(master, name);
    idle_figure(master, name, seconds);
    close(master);
    close(slave);
    return 0;
}
