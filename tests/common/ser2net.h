// A running RFC 2217 or raw TCP server (ser2net, sredird, pyserial's)
// serving one end of a pty pair on 127.0.0.1, for ports on the network.
// The test's peer sits on the pty's master side.
#pragma once

#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

const int SER2NET_START_MS = 5000;

struct ser2net_server {
    pid_t pid = -1;
    int port = 0;
    int master = -1;  // the test's side of the device
    int slave = -1;   // held open so the device survives ser2net closing it
    std::string device;
    std::string url(const char *scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }
};

// Debian installs it in /usr/sbin, which a user's PATH may lack.
inline std::string ser2net_path()
{
    return access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : "ser2net";
}

inline bool ser2net_p()
{
    return system(("command -v " + ser2net_path() + " >/dev/null 2>&1").c_str()) == 0;
}

// A TCP port on loopback that nobody listens on now.
inline int free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (bind(fd, (struct sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr *)&a, &size) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Is something listening on the loopback port?  (Read from /proc, so that
// asking opens no connection ser2net would answer.)
inline bool listening_p(int port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char wanted[32];
    snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port);
    while (std::getline(in, line))
        if (line.find(wanted) != std::string::npos)
            return true;
    return false;
}

// A server of the pty's slave side, started by command(port, device)
// with its output in dir/log_name, listening on a free loopback port; pid
// -1 when it would not start.  A port taken meanwhile by another is tried again.
inline ser2net_server start_pty_server(const work_dir &dir, const std::string &log_name,
                                       const std::function<std::vector<std::string>(int, const std::string &)> &command)
{
    ser2net_server s;
    char name[256];
    if (openpty(&s.master, &s.slave, name, nullptr, nullptr) != 0)
        return s;
    s.device = name;
    struct termios t;
    tcgetattr(s.slave, &t);
    cfmakeraw(&t);
    tcsetattr(s.slave, TCSANOW, &t);
    for (int attempt = 0; attempt < 3 && s.pid < 0; attempt++) {
        s.port = free_tcp_port();
        int log = open(dir.file(log_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        s.pid = spawn(command(s.port, s.device), {dir.path, {}, -1, log, log});
        close(log);
        long long end = now_ms() + SER2NET_START_MS;
        while (!listening_p(s.port) && now_ms() < end && waitpid(s.pid, nullptr, WNOHANG) == 0)
            usleep(POLL_MS * 1000);
        if (!listening_p(s.port)) {
            stop(s.pid);
            s.pid = -1;
        }
    }
    return s;
}

// accepter: "telnet(rfc2217),tcp" or "tcp"; settings: the connector's line
// settings and options.
inline ser2net_server start_ser2net(const work_dir &dir, const std::string &accepter,
                                    const std::string &settings = "9600n81,local")
{
    return start_pty_server(dir, "ser2net.log", [&](int port, const std::string &device) {
        std::string config = dir.file("ser2net.yaml");
        write_file(config, "%YAML 1.1\n---\nconnection: &c1\n  accepter: " + accepter + ",127.0.0.1," +
                               std::to_string(port) + "\n  connector: serialdev," + device + "," + settings + "\n");
        return std::vector<std::string>{ser2net_path(), "-n", "-d", "-c", config};
    });
}

// Debian's sredird serves one connection on its standard input and output:
// socat accepts and starts one for each.
const char *const SREDIRD_PATH = "/usr/sbin/sredird";

inline bool sredird_p() { return access(SREDIRD_PATH, X_OK) == 0 && system("command -v socat >/dev/null 2>&1") == 0; }

inline ser2net_server start_sredird(const work_dir &dir)
{
    return start_pty_server(dir, "sredird.log", [&](int port, const std::string &device) {
        return std::vector<std::string>{"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                         std::string("EXEC:") + SREDIRD_PATH + " 5 " + device + " " + dir.file("lock")};
    });
}

// pyserial's server side (Debian's python3-serial), through a script of
// ours beside the tests: the system's python3, where Debian's package is.
const char *const SYSTEM_PYTHON = "/usr/bin/python3";

inline bool pyserial_p()
{
    return system((std::string(SYSTEM_PYTHON) + " -c 'import serial.rfc2217' >/dev/null 2>&1").c_str()) == 0;
}

inline ser2net_server start_pyserial(const work_dir &dir, const std::string &script)
{
    return start_pty_server(dir, "pyserial.log", [&](int port, const std::string &device) {
        return std::vector<std::string>{SYSTEM_PYTHON, script, device, std::to_string(port)};
    });
}

inline void stop_ser2net(ser2net_server &s)
{
    if (s.pid > 0)
        stop(s.pid);
    s.pid = -1;
    close(s.master);
    close(s.slave);
}
