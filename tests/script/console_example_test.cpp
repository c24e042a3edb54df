// The shipped examples: both pass wren's check, and examples/console.scr runs
// against a console it can log in to: a login prompt in front of bash on a
// pty (socat), with lrzsz for the transfers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace {

const int LINK_MS = 10000;
// The upload may wait for rx's second start request, ten seconds in.
const int CONSOLE_RUN_MS = 150000;
const size_t LOG_SIZE = 5000;
const size_t UPDATE_SIZE = 3333;
const char SUB = 0x1A;

// A console login without the login: one name and password, "Login
// incorrect" and the prompt again otherwise, as login(1) does.
const char front_sh[] =
    "PATH=$PWD/../bin:$PATH; export PATH\n"
    "while :; do\n"
    "    printf 'console login: '\n"
    "    IFS= read -r user || exit 1\n"
    "    [ -n \"$user\" ] || continue\n"
    "    stty -echo; printf 'Password: '\n"
    "    IFS= read -r password; stty echo; echo\n"
    "    [ \"$user\" = operator ] && [ \"$password\" = \"$CONSOLE_PASSWORD\" ] && break\n"
    "    sleep 1; echo 'Login incorrect'\n"
    "done\n"
    "exec bash --norc --noprofile -i\n";

// lrzsz flushes its tty after each answer and at its end, which on a pty
// loses bytes (a final ACK, a block).  On the far end's PATH, sx and rx run
// the real ones with their standard input and output on a socketpair that
// socat relays to the terminal; their messages still go to the terminal.
std::string lrzsz_relay(const std::string &real)
{
    return "#!/bin/sh\n"
           "saved=$(stty -g)\n"
           "socat -t 0.1 -lf /dev/null STDIO,cfmakeraw EXEC:\"" +
           real +
           " $*\"\n"
           "status=$?\n"
           "stty \"$saved\"\n"
           "exit $status\n";
}

// Every byte value, in an order that is not a run.
std::string pattern(size_t size, int seed)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = (char)(i * 131 + i / 256 + seed);
    return data;
}

// XMODEM moves whole blocks: the file, then 0x1A fill short of a 1K block.
void expect_transferred(const std::string &got, const std::string &sent)
{
    ASSERT_GE(got.size(), sent.size());
    EXPECT_LT(got.size() - sent.size(), 1024u);
    EXPECT_EQ(got.size() % 128, 0u);
    EXPECT_TRUE(got.compare(0, sent.size(), sent) == 0) << "the data differs";
    EXPECT_EQ(got.find_first_not_of(SUB, sent.size()), std::string::npos) << "fill other than 0x1A";
}

std::string real_program(const char *name)
{
    std::string path;
    shell_output(std::string("command -v ") + name, &path);
    return path.substr(0, path.find('\n'));
}

bool write_program(const std::string &path, const std::string &text)
{
    return write_file(path, text, 0755);
}

struct console_case {
    const char *behaviour;
    const char *password;    // the one the console takes; the script sends "plover"
    const char *extra_name;  // a program put first on the far end's PATH
    const char *extra_text;
    int code;
    const char *says;
};

const console_case console_cases[] = {
    {"the log comes down and the update goes up", "plover", nullptr, nullptr, 0,
     "All done. Logging out."},
    {"a refused login", "secret", nullptr, nullptr, 129, "The console refused the login."},
    {"another system answers", "plover", "uname", "#!/bin/sh\necho Plan9\n", 130,
     "This is not the machine we expect."},
    // It asks like rx and then cancels: the sender ends with its code 10, and f
    // tells the script.
    {"the console's receiver gives up", "plover", "rx",
     "#!/bin/sh\nprintf '\\nrx: ready to receive %s\\r\\n' \"$2\" >&2\n"
     "for i in 1 2 3 4 5 6 7 8 9 10; do sleep 1; printf '\\030\\030'; done\n",
     134, "The upload failed."},
};

TEST(console_example, examples_pass_wrens_check)
{
    for (const char *name : {"demo", "console"}) {
        SCOPED_TRACE(name);
        std::string out;
        std::string command = "TERMPATH=" SOURCE_DIR "/examples " BIN_DIR "/wren " + std::string(name);
        EXPECT_EQ(shell_output(command, &out), 0) << out;
        EXPECT_EQ(out.find("Unlisted"), std::string::npos) << out;
        EXPECT_EQ(out.find("***"), std::string::npos) << out;
        EXPECT_NE(out.find("\nDone.\n"), std::string::npos) << out;
    }
}

TEST(console_example, logs_in_checks_and_moves_files_or_says_what_failed)
{
    if (!lrzsz_p() || system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat or lrzsz is not installed";
    std::string real_sx = real_program("sx"), real_rx = real_program("rx");
    for (const console_case &c : console_cases) {
        SCOPED_TRACE(c.behaviour);
        work_dir dir;
        std::string remote = dir.file("remote"), local = dir.file("local"), far_bin = dir.file("bin");
        for (const std::string &d : {remote, local, far_bin})
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        ASSERT_TRUE(write_file(dir.file("front.sh"), front_sh));
        ASSERT_TRUE(write_program(far_bin + "/sx", lrzsz_relay(real_sx)));
        ASSERT_TRUE(write_program(far_bin + "/rx", lrzsz_relay(real_rx)));
        if (c.extra_name) {
            ASSERT_TRUE(write_program(far_bin + "/" + c.extra_name, c.extra_text));
        }
        std::string log = pattern(LOG_SIZE, 1), update = pattern(UPDATE_SIZE, 7);
        ASSERT_TRUE(write_file(remote + "/status.log", log));
        ASSERT_TRUE(write_file(local + "/update.bin", update));

        std::string device = dir.file("console");
        pid_t console = spawn({"socat", "-lf", dir.file("socat.log"), "PTY,link=" + device + ",raw,echo=0",
                               "EXEC:sh " + dir.file("front.sh") + ",pty,setsid,ctty,stderr"},
                              {remote, {std::string("CONSOLE_PASSWORD=") + c.password}});
        long long end = now_ms() + LINK_MS;
        while (access(device.c_str(), F_OK) != 0 && now_ms() < end)
            usleep(POLL_MS * 1000);
        ASSERT_EQ(access(device.c_str(), F_OK), 0) << "socat made no pty";

        std::string out_path = dir.file("plover.out");
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t plover = spawn({bin("plover"), "console"},
                             {local,
                              {"TERMPATH=" SOURCE_DIR "/examples", "COM1=" + device,
                               std::string("PATH=" BIN_DIR ":") + getenv("PATH"),
                               "SERIAL_TRACE=" + dir.file("line.trace")},
                              -1, out, out});
        close(out);
        int code = wait_exit(plover, CONSOLE_RUN_MS);
        stop(console);
        std::string said = read_file(out_path);
        EXPECT_EQ(code, c.code) << said << read_file(dir.file("line.trace"));
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        if (c.code == 0) {
            expect_transferred(read_file(local + "/status.log"), log);
            expect_transferred(read_file(remote + "/update.bin"), update);
        }
    }
}

} // namespace
