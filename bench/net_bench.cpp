// A port on the network at speed: xsend1k sends 1 MiB with 1024-byte blocks
// through ser2net's RFC 2217 accepter on loopback to xrecv1k, over a line
// that linesim paces at 115200 bps behind ser2net.  Prints the payload
// efficiency over the whole run; sets no pass mark.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "tests/common/files.h"
#include "tests/common/linesim.h"
#include "tests/common/process.h"
#include "tests/common/ser2net.h"
#include "tests/common/temp_dir.h"
#include "tests/common/transfer_data.h"

namespace {

const size_t FILE_SIZE = 1u << 20;
const long LINE_BPS = 115200;
const double LINE_BYTES_PER_SECOND = LINE_BPS / 10.0;  // 8N1: ten bits a byte
const int TRANSFER_MS = 300000;
// The receiver starts after the sender so its first start request is not
// sent before the sender holds the line.
const int RECEIVER_DELAY_MS = 100;
// ser2net holds what the device sends for two character times (at least
// 1 ms) before passing it on, and takes 64 bytes at a time from the
// network: an XMODEM sender waits for every ACK, so both cost a little on
// every block.
const char *const SER2NET_OPTIONS = "  options:\n    chardelay: false\n    net-to-dev-bufsize: 4096\n";

}  // namespace

int main()
{
    if (!ser2net_p()) {
        fprintf(stderr, "net_bench: ser2net is not installed\n");
        return 1;
    }
    work_dir dir;
    line l = start_linesim(dir, {"-b", std::to_string(LINE_BPS), "-t", "600"});
    if (l.a.empty()) {
        fprintf(stderr, "net_bench: linesim did not start\n");
        return 1;
    }
    // ser2net serves the line's A side; a test pty pair of its own is not used.
    ser2net_server s;
    {
        s.port = free_tcp_port();
        std::string config = dir.file("ser2net.yaml");
        write_file(config, "%YAML 1.1\n---\nconnection: &c1\n  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                               std::to_string(s.port) + "\n  connector: serialdev," + l.a + ",115200n81,local\n" + SER2NET_OPTIONS);
        s.pid = spawn({ser2net_path(), "-n", "-d", "-c", config});
        long long end = now_ms() + SER2NET_START_MS;
        while (!listening_p(s.port) && now_ms() < end)
            usleep(POLL_MS * 1000);
    }
    std::string data = make_data(FILE_SIZE, 11);
    write_file(dir.file("data.bin"), data);

    long long start = now_ms();
    pid_t sender = spawn_on_line({bin("xsend1k"), "1", "57600", "1", "data.bin"}, dir.path,
                                 s.url("rfc2217") + ",115200,local");
    usleep(RECEIVER_DELAY_MS * 1000);
    pid_t receiver = spawn_on_line({bin("xrecv1k"), "1", "57600", "1", "got.bin"}, dir.path, l.b);
    int sent = wait_exit(sender, TRANSFER_MS);
    int received = wait_exit(receiver, TRANSFER_MS);
    double seconds = (now_ms() - start) / 1000.0;
    stop(s.pid);
    stop(l.pid);

    bool whole_p = read_file(dir.file("got.bin")).substr(0, data.size()) == data;
    printf("XMODEM-1K, %zu bytes through ser2net (RFC 2217, loopback), line paced at %ld bps\n", FILE_SIZE,
           LINE_BPS);
    printf("  exit codes: sender %d, receiver %d; file arrived whole: %s\n", sent, received, whole_p ? "yes" : "NO");
    printf("  seconds: %.2f; payload efficiency, whole run: %.3f (payload / (seconds x %.0f))\n", seconds,
           FILE_SIZE / (seconds * LINE_BYTES_PER_SECOND), LINE_BYTES_PER_SECOND);
    return sent == 0 && received == 0 && whole_p ? 0 : 1;
}
