// The built plover as a process: its init-line table, and whole runs over a
// pseudo-terminal pair with a small far end on the master side.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/host/termios2.h"
#include "tests/common/files.h"
#include "tests/common/line_io.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/common/terminal.h"

namespace {

// Path of the built program, joined to BIN_DIR by string-literal concatenation, so BIN_DIR must
// expand to a string literal.
const char *PLOVER = BIN_DIR "/plover";
// Milliseconds allowed for one expected piece of text from the far end, and for the exit once
// output has ended.
const int WAIT_MS = 10000;
// Milliseconds allowed for reading all of one run's output to its end.
const int RUN_MS = 60000;

// Every test in this program shares this one directory for scripts and trace files; it is handed
// to plover as TERMPATH.
std::string script_dir(void)
{
    return scratch_dir();
}

// Replaces any earlier script of the same name, so each frame row overwrites t.scr before it runs.
void write_script(const char *name, const std::string &bytes)
{
    ASSERT_TRUE(write_file(script_dir() + "/" + name + ".scr", bytes));
}

// Parent-side pipe ends for one running plover; finish() closes them and reaps pid.
struct child {
    pid_t pid;
    int out;  // the child's standard output
    int in;   // the child's standard input, or -1
};

// Starts plover with these arguments; `env` entries NAME=value override the
// test's environment ("NAME" alone removes it).
child start(const std::vector<std::string> &args, const std::vector<std::string> &env,
            bool with_stdin = false)
{
    // argv[0] is the program path, and the test's arguments follow unchanged.
    std::vector<std::string> argv = {PLOVER};
    argv.insert(argv.end(), args.begin(), args.end());
    // in stays {-1, -1} when no input pipe is wanted, so the child is given -1 for its standard
    // input. Both pipes are close-on-exec, so these original descriptors do not stay open in
    // plover across its exec.
    int out[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (with_stdin && pipe2(in, O_CLOEXEC) != 0))
        abort();
    pid_t pid = spawn(argv, {"", env, in[0], out[1]});
    // The parent must drop its write end, or reading out[0] would never see end of file while this
    // process still holds it.
    close(out[1]);
    // Likewise the child's read end: once the parent closes in[1], plover reads end of input.
    if (with_stdin)
        close(in[0]);
    return {pid, out[0], with_stdin ? in[1] : -1};
}

// Reads the child's output until it ends and gives its exit code.
int finish(child c, std::string *out)
{
    // Reads to end of file before waiting, so a plover that has filled the pipe is never left
    // blocked while this process waits for it.
    read_until(c.out, out, "", RUN_MS);
    close(c.out);
    if (c.in >= 0)
        close(c.in);
    return wait_exit(c.pid, WAIT_MS);
}

// The output after the banner line.
std::string after_banner(const std::string &out)
{
    // Example: "banner\nBad speed.\n" gives "Bad speed.\n".
    size_t end = out.find('\n');
    return end == std::string::npos ? out : out.substr(end + 1);
}

// One row of the init-line table: how plover is started and fed, and the output and exit status it
// must produce.
struct frame_case {
    const char *behaviour;
    std::string script;                 // written as t.scr; empty pointer means none
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string answer;                 // standard input for the remote guard
    std::string out;                    // after the banner; "@" stands for the script dir
    // The exit status that wait_exit must report.
    int code;
};

// Sixteen characters, one more than the 15 a word may have: "8N1" plus 13 'x'.
const std::string long_word = "8N1" + std::string(13, 'x');

// Rows run in order through one test. The expected codes give one number per refusal: 1 usage, 2
// script not opened, 3 device not opened, 4 port, 5 speed, 7 parity, 8 data bits, 9 stop bits, 10
// init line unreadable, and 99 for the REMOTE prompt declined.
const frame_case frame_cases[] = {
    {"no argument prints the usage", "1 2400 8N1\n", {}, {}, "",
     "USAGE: plover <script file basename>\n"
     "The environment variable TERMPATH is used for the script file if set.\n",
     1},
    {"two arguments print the usage", "1 2400 8N1\n", {"t", "u"}, {}, "",
     "USAGE: plover <script file basename>\n"
     "The environment variable TERMPATH is used for the script file if set.\n",
     1},
    {"a missing script names its path", "", {"nosuch"}, {}, "",
     "Error opening script file @/nosuch.scr.\n", 2},
    {"an argument ending in .scr looks for .scr.scr", "", {"t.scr"}, {}, "",
     "Error opening script file @/t.scr.scr.\n", 2},
    {"a path over 255 characters is refused whole", "", {std::string(260, 'p')}, {}, "",
     "Error opening script file @/" + std::string(260, 'p') + ".scr.\n", 2},
    {"port 9", "9 2400 8N1\n", {"t"}, {}, "", "Bad port choice.\n", 4},
    {"port 0 from a word without digits", "x 2400 8N1\n", {"t"}, {}, "", "Bad port choice.\n", 4},
    {"speed 4800", "1 4800 8N1\n", {"t"}, {}, "", "Bad speed.\n", 5},
    {"parity is tested before data bits", "1 2400 9X1\n", {"t"}, {}, "", "Bad parity.\n", 7},
    {"data bits 9", "1 2400 9N1\n", {"t"}, {}, "", "Bad data bits.\n", 8},
    {"a format word without stop bits", "1 2400 8N\n", {"t"}, {}, "", "Bad stop bits.\n", 9},
    {"stop bits 3", "2 57600 7e3\n", {"t"}, {}, "", "Bad stop bits.\n", 9},
    {"two words", "1 2400\n", {"t"}, {}, "", "Can't read init params.\n", 10},
    {"an empty script", "", {"t"}, {}, "", "Can't read init params.\n", 10},
    {"a word over 15 characters", "1 2400 " + long_word + "\n", {"t"}, {}, "",
     "Can't read init params.\n", 10},
    {"REMOTE=YES answered Y", "1 2400 8N1\n", {"t"}, {"REMOTE=YES"}, "Y\n",
     "You appear to be logged in remotely, judging by the environment\n"
     "variable REMOTE, so it strikes me as somewhat peculiar that you\n"
     "want to run PLOVER. Are you sure you want to do it? (y or n) --> "
     "I didn't think so!\n",
     99},
    {"REMOTE=YES at end of input", "1 2400 8N1\n", {"t"}, {"REMOTE=YES"}, "",
     "You appear to be logged in remotely, judging by the environment\n"
     "variable REMOTE, so it strikes me as somewhat peculiar that you\n"
     "want to run PLOVER. Are you sure you want to do it? (y or n) --> "
     "I didn't think so!\n",
     99},
    {"REMOTE=YES answered y goes on", "9 2400 8N1\n", {"t"}, {"REMOTE=YES"}, "y\n",
     "You appear to be logged in remotely, judging by the environment\n"
     "variable REMOTE, so it strikes me as somewhat peculiar that you\n"
     "want to run PLOVER. Are you sure you want to do it? (y or n) --> "
     "OK, you're the boss!Bad port choice.\n",
     4},
    {"REMOTE=yes asks nothing", "9 2400 8N1\n", {"t"}, {"REMOTE=yes"}, "",
     "Bad port choice.\n", 4},
    {"a missing device after a good init line", "1 2400 8N1 dial-up\n! never\n", {"t"},
     {"COM1=/nonexistent/tty"}, "",
     "Cannot open serial port /nonexistent/tty: No such file or directory.\n", 3},
    {"a forced speed below 50", "1 2400 8N1\n! never\n", {"t"}, {"COM1=/nonexistent/tty,49"}, "",
     "Cannot open serial port /nonexistent/tty,49: invalid option.\n", 3},
    {"a forced speed above 4000000", "1 2400 8N1\n! never\n", {"t"}, {"COM1=/nonexistent/tty,4000001"}, "",
     "Cannot open serial port /nonexistent/tty,4000001: invalid option.\n", 3},
};

TEST(plover_frame, init_lines_and_exit_codes)
{
    for (const frame_case &c : frame_cases) {
        SCOPED_TRACE(c.behaviour);
        // Replaces the previous row's t.scr, even for rows whose argument names another file.
        write_script("t", c.script);
        std::vector<std::string> env = c.env;
        // TERMPATH goes after the row's own entries and points plover at the scratch directory.
        env.push_back("TERMPATH=" + script_dir());
        // REMOTE is removed unless the row sets it, so a REMOTE in the runner's own environment
        // cannot bring up the prompt. rfind(..., 0) == 0 tests for the prefix.
        bool remote = false;
        for (const std::string &e : c.env)
            remote = remote || e.rfind("REMOTE=", 0) == 0;
        if (!remote)
            env.push_back("REMOTE");
        // Every row gets an input pipe, so rows with no answer give plover an empty input rather
        // than the test's own.
        child p = start(c.args, env, true);
        if (!c.answer.empty()) {
            EXPECT_EQ(write(p.in, c.answer.data(), c.answer.size()), (ssize_t)c.answer.size());
        }
        // Closing gives plover end of input right after the answer, which the "at end of input"
        // row relies on. Setting p.in to -1 keeps finish from closing it a second time.
        close(p.in);
        p.in = -1;
        std::string out;
        int code = finish(p, &out);
        std::string expected = c.out;
        // Each '@' becomes the scratch directory. The search restarts from the front on every
        // pass, so the replacement text must hold no '@'.
        for (size_t at; (at = expected.find('@')) != std::string::npos;)
            expected.replace(at, 1, script_dir());
        // The banner line is dropped unchecked; everything after it must match exactly, prompts
        // and all.
        EXPECT_EQ(after_banner(out), expected);
        EXPECT_EQ(code, c.code);
    }
}

// Reads from the master until `text` has been seen (true) or WAIT_MS pass.
bool expect_text(int fd, std::string *seen, const std::string &text)
{
    // Tests pass the same string to every call and print it when an expectation fails.
    return read_until(fd, seen, text, WAIT_MS);
}

void say(int fd, const std::string &text)
{
    // On failure, ASSERT_EQ returns only from say(), so the caller goes on after a short write.
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
}

TEST(plover_pty, dials_logs_in_runs_a_command_on_the_port_and_quits)
{
    // The slave is the serial device plover opens through COM1; the master side plays the far end.
    pty_pair pty = make_pty();
    ASSERT_GE(pty.master, 0);
    // Read before the run, so the end of the test can check that plover put the slave back.
    struct termios before;
    tcgetattr(pty.slave, &before);
    // A | in a script arrives as a carriage return, so "guest|" is heard as "guest\r". Quit 130 is
    // reached only along the whole path: OK seen, then login:, then the command and bye. Code 200
    // or 201 means a 5-second Process ended without OK or without login:, 202 means a jump to the
    // System statement's label 3, and 203 means NO CARRIER was seen.
    write_script("dial", "1 9600 8N1\n"
                         "> 9 NO CARRIER\n"
                         "> 1 OK|\n"
                         "< ATDT5551212|\n"
                         "P 5\n"
                         "Q 200\n"
                         ": 1\n"
                         "> 2 login:\n"
                         "P 5\n"
                         "Q 201\n"
                         ": 2\n"
                         "< guest|\n"
                         "s 3 printf 'hello from the command' > \"$COM1\"\n"
                         "< bye|\n"
                         "Q 130\n"
                         ": 3\n"
                         "Q 202\n"
                         ": 9\n"
                         "Q 203\n");
    // The far end: a modem that answers the dial, then a host asking for a name.
    std::string heard;
    bool far_end_ok = false;
    // Runs beside plover. Each step waits for plover's text before answering and returns early on
    // a timeout, which leaves far_end_ok false.
    std::thread far_end([&] {
        if (!expect_text(pty.master, &heard, "ATDT5551212\r"))
            return;
        // One write carries the modem's OK, the connect line and the host's login prompt.
        say(pty.master, "\r\nOK\r\nCONNECT 9600\r\n\r\nlogin: ");
        if (!expect_text(pty.master, &heard, "guest\r"))
            return;
        // The System command's printf writes to the device named by COM1, which the shell takes
        // from plover's environment.
        if (!expect_text(pty.master, &heard, "hello from the command"))
            return;
        far_end_ok = expect_text(pty.master, &heard, "bye\r");
    });
    // COM1 names the slave; the bare names REMOTE and COMSPEC remove those variables for plover.
    child p = start({"dial"}, {"TERMPATH=" + script_dir(), "COM1=" + pty.path, "REMOTE",
                               "COMSPEC"});
    std::string out;
    int code = finish(p, &out);
    // If plover ended early, join also waits out the far end's remaining expect_text timeouts.
    far_end.join();
    EXPECT_TRUE(far_end_ok) << heard;
    EXPECT_EQ(code, 130) << out;
    // plover shows what it receives on its standard output, so the far end's reply appears there
    // byte for byte.
    EXPECT_NE(out.find("CONNECT 9600\r\n\r\nlogin:"), std::string::npos) << out;
    // Printed once the System command has returned.
    EXPECT_NE(out.find("\n\nBack to script.\n"), std::string::npos) << out;
    struct termios after;
    tcgetattr(pty.slave, &after);
    // The slave must be back at the settings it had before the run.
    EXPECT_TRUE(same_termios_p(before, after));
    close_pty(pty);
}

// Each opening starts with nothing pending: neither what the far end sent
// before plover started nor what it sent while a System command held the
// port reaches a lookfor.
TEST(plover_pty, bytes_sent_while_the_port_is_closed_are_not_received)
{
    pty_pair pty = make_pty();
    ASSERT_GE(pty.master, 0);
    // Written to the master before plover starts, so it waits in the slave's input while no one
    // has the port open.
    say(pty.master, "EARLY\r\n");
    // After go and the 2-second command, both lookfors are armed and Process waits 2 s. Code 130
    // means neither word arrived, 131 means one did, and 132 means a jump to the System
    // statement's label.
    write_script("closed", "1 9600 8N1\n"
                           "< go|\n"
                           "s 9 sleep 2\n"
                           "> 1 EARLY\n"
                           "> 1 LATE\n"
                           "P 2\n"
                           "Q 130\n"
                           ": 1\n"
                           "Q 131\n"
                           ": 9\n"
                           "Q 132\n");
    std::string heard;
    std::thread far_end([&] {
        if (!expect_text(pty.master, &heard, "go\r"))
            return;
        usleep(500 * 1000);  // plover has let go of the port and runs the command
        say(pty.master, "LATE\r\n");
    });
    child p = start({"closed"}, {"TERMPATH=" + script_dir(), "COM1=" + pty.path, "REMOTE", "COMSPEC"});
    std::string out;
    int code = finish(p, &out);
    far_end.join();
    EXPECT_EQ(code, 130) << out;
    // Neither word may appear, not even in plover's echo of what it received.
    EXPECT_EQ(out.find("EARLY"), std::string::npos) << out;
    EXPECT_EQ(out.find("LATE"), std::string::npos) << out;
    close_pty(pty);
}

// More than the ring holds is waiting when a System statement runs: what the
// ring holds survives the hand-off, the rest is dropped, so what plover shows
// afterwards is the start of what was sent, with no hole.
TEST(plover_pty, a_system_statement_leaves_no_hole_in_what_was_received)
{
    pty_pair pty = make_pty();
    ASSERT_GE(pty.master, 0);
    // After go, the System command true runs, and then Process shows what was received during its
    // 1 s before Quit 130.
    write_script("hole", "1 9600 8N1\n"
                         "< go|~~~~\n"
                         "s 9 true\n"
                         "P 1\n"
                         "Q 130\n"
                         ": 9\n"
                         "Q 132\n");
    std::string sent;
    // The letters a..z repeated (index 27 is 'b'), so the prefix comparison below can tell where
    // the shown run stops matching.
    for (int i = 0; i < 12004; i++)
        sent.push_back((char)('a' + i % 26));
    std::string heard;
    std::thread far_end([&] {
        // The whole burst is sent in one write as soon as go arrives.
        if (expect_text(pty.master, &heard, "go\r"))
            say(pty.master, sent);
    });
    child p = start({"hole"}, {"TERMPATH=" + script_dir(), "COM1=" + pty.path, "REMOTE", "COMSPEC"});
    std::string out;
    int code = finish(p, &out);
    far_end.join();
    EXPECT_EQ(code, 130) << out;
    // shown is the run of letters straight after "Back to script.", cut at the first byte that is
    // not a lower-case letter.
    size_t back = out.find("\nBack to script.\n");
    ASSERT_NE(back, std::string::npos) << out;
    std::string shown = out.substr(back + strlen("\nBack to script.\n"));
    shown = shown.substr(0, shown.find_first_not_of("abcdefghijklmnopqrstuvwxyz"));
    EXPECT_GT(shown.size(), 0u);
    // More than zero, so what was held survived the hand-off; under 4096, so not everything sent
    // was shown.
    EXPECT_LT(shown.size(), 4096u) << "no more than the ring holds";
    // It must equal the first shown.size() bytes of sent, with nothing missing from the middle.
    EXPECT_EQ(shown, sent.substr(0, shown.size())) << "the start of what was sent, whole";
    close_pty(pty);
}

// f sees how each System command ended: killed by a signal, exit 0, exit 7.
TEST(plover_pty, f_branches_when_the_last_system_command_failed)
{
    pty_pair pty = make_pty();
    ASSERT_GE(pty.master, 0);
    // Only the expected path gives 134: F branches after the kill, f stays after exit 0, and f
    // branches after exit 7. Code 130 means F did not branch, 131 means f 3 did not branch, 132
    // means f 2 branched, and 133 means a jump to the System statements' label 8.
    write_script("failed", "1 9600 8N1\n"
                           "s 8 kill -KILL $$\n"
                           "F 1\n"
                           "Q 130\n"
                           ": 1\n"
                           "< signal|\n"
                           "s 8 exit 0\n"
                           "f 2\n"
                           "< ok|\n"
                           "s 8 exit 7\n"
                           "f 3\n"
                           "Q 131\n"
                           ": 3\n"
                           "< failed|\n"
                           "Q 134\n"
                           ": 2\n"
                           "Q 132\n"
                           ": 8\n"
                           "Q 133\n");
    std::string heard;
    bool far_end_ok = false;
    // The three sends arrive one after another, so a single expectation checks their order too.
    std::thread far_end([&] { far_end_ok = expect_text(pty.master, &heard, "signal\rok\rfailed\r"); });
    child p = start({"failed"}, {"TERMPATH=" + script_dir(), "COM1=" + pty.path, "REMOTE", "COMSPEC"});
    std::string out;
    int code = finish(p, &out);
    far_end.join();
    EXPECT_TRUE(far_end_ok) << heard;
    EXPECT_EQ(code, 134) << out;
}

// A device found at a rate termios has no name for runs at the script's
// speed while plover holds it and is back at its own rate afterwards.
TEST(plover_pty, a_device_found_at_250000_is_put_back_at_250000)
{
    pty_pair pty = make_pty();
    ASSERT_GE(pty.master, 0);
    // Puts the slave at a rate the plain termios speed constants cannot express, and checks that
    // the call took.
    ASSERT_EQ(termios2_set_speed(pty.slave, 250000), 250000u);
    struct termios before;
    tcgetattr(pty.slave, &before);
    // plover sends ready and waits up to 30 s. "go" takes it to label 1 and Quit 0; with no go it
    // would quit with 130.
    write_script("rate", "1 9600 8N1\n> 1 go\n< ready|\nP 30\nQ 130\n: 1\nQ 0\n");
    // No thread is needed: start() returns at once, so this thread plays the far end until
    // finish().
    child p = start({"rate"}, {"TERMPATH=" + script_dir(), "COM1=" + pty.path, "REMOTE"});
    std::string heard;
    EXPECT_TRUE(expect_text(pty.master, &heard, "ready\r"));
    // While plover holds the device, it runs at the script's 9600.
    EXPECT_EQ(termios2_speed(pty.slave), 9600u);
    say(pty.master, "go");
    std::string out;
    EXPECT_EQ(finish(p, &out), 0) << out;
    // After the exit, the rate is back at 250000 and, per same_termios_p, nothing else has
    // changed.
    EXPECT_EQ(termios2_speed(pty.slave), 250000u);
    struct termios after;
    tcgetattr(pty.slave, &after);
    EXPECT_TRUE(same_termios_p(before, after)) << termios_differences(before, after);
    close_pty(pty);
}

// With SERIAL_TRACE the script's events are records of the trace, between
// the line's own: a lookfor found, a loop's repeated test counted, a Retry
// that gives up, f after a failed command, the Quit before the release.
TEST(plover_pty, the_trace_tells_what_the_script_did)
{
    pty_pair pty = make_pty();
    ASSERT_GE(pty.master, 0);
    // Removing the file first means only this run's records are read.
    std::string trace = script_dir() + "/story.trace";
    unlink(trace.c_str());
    // login: arrives within the 5-second Process, so the script goes to label 1. The loop then
    // passes its test each time until the Retry reaches 3 and leaves for label 3. That command
    // exits 7, so f goes to label 4 and Quit 131.
    write_script("story", "1 9600 8N1\n"
                          "> 1 login:\n"
                          "> 4 NO CARRIER|\n"
                          "< hi|\n"
                          "P 5\n"
                          "Q 200\n"
                          ": 1\n"
                          ": 2\n"
                          "? 3\n"
                          "R 3 3\n"
                          "G 2\n"
                          ": 3\n"
                          "s 4 exit 7\n"
                          "f 4\n"
                          "Q 130\n"
                          ": 4\n"
                          "Q 131\n");
    std::string heard;
    std::thread far_end([&] {
        if (expect_text(pty.master, &heard, "hi\r"))
            say(pty.master, "\r\nlogin: ");
    });
    // SERIAL_TRACE names the file plover writes its trace to.
    child p = start({"story"}, {"TERMPATH=" + script_dir(), "COM1=" + pty.path, "SERIAL_TRACE=" + trace, "REMOTE",
                                "COMSPEC"});
    std::string out;
    int code = finish(p, &out);
    far_end.join();
    EXPECT_EQ(code, 131) << out;

    // plover's records for the program as a whole, without time and pid.
    std::vector<std::string> records;
    std::string text = read_file(trace);
    // Splits the text at newlines; a last line without a newline is not read.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        // Lines lacking " plover[" or "] - " are skipped, and a record is whatever follows the
        // first "] - ".
        size_t at = line.find("] - ");
        if (line.find(" plover[") != std::string::npos && at != std::string::npos)
            records.push_back(line.substr(at + 4));
    }
    const std::vector<std::string> expected = {
        "script 0 line 2 lookfor \"login:\" armed, label 1",
        "script 1 line 3 lookfor \"NO CARRIER\\x0d\" armed, label 4",
        "script 3 line 5 process 5 s",
        "script 3 line 5 process found \"login:\" (statement 0 line 2), to label 1",
        "script 5 line 9 test ready",
        "script last record repeated 2 times",
        "script 6 line 10 retry count 3 reached, to label 3",
        "command exit 7",
        "command returned exit status 7",
        "script 9 line 14 f command failed, to label 4",
        "script 11 line 17 quit code 131",
        "exit code 131",
    };
    EXPECT_EQ(records, expected) << text;
    close_pty(pty);
}

TEST(plover_pty, sigterm_while_waiting_ends_with_99_and_frees_the_port)
{
    pty_pair pty = make_pty();
    ASSERT_GE(pty.master, 0);
    struct termios before;
    tcgetattr(pty.slave, &before);
    // Without the signal, plover would wait up to 30 s and then quit with 130.
    write_script("wait", "1 2400 8N1\n< ready|\nP 30\nQ 130\n");
    child p = start({"wait"}, {"TERMPATH=" + script_dir(), "COM1=" + pty.path, "REMOTE"});
    std::string heard;
    EXPECT_TRUE(expect_text(pty.master, &heard, "ready\r"));
    // Sent only after ready is seen, so plover is inside the Process wait with the port open.
    kill(p.pid, SIGTERM);
    std::string out;
    EXPECT_EQ(finish(p, &out), 99) << out;
    // lock_free_p must find pty.path unlocked once plover has gone.
    EXPECT_TRUE(lock_free_p(pty.path));
    struct termios after;
    tcgetattr(pty.slave, &after);
    EXPECT_TRUE(same_termios_p(before, after));
    close_pty(pty);
}

} // namespace
