// The line trace (SERIAL_TRACE): plover through a simulated modem, with a
// System statement that runs a transfer into the same file; two programs
// tracing one line into one file at once; a file that will not open, and
// one that is already there.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/common/files.h"
#include "tests/common/linesim.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/common/transfer_data.h"

namespace {

const int RUN_MS = 60000;
const size_t BYTES_PER_LINE = 16;
const int HEX_COLUMN = 3 * BYTES_PER_LINE;
const mode_t TRACE_FILE_MODE = 0600;

// One line of a trace; data lines carry their bytes.
struct record {
    std::string program;
    std::string port;
    std::string what;  // the event, or the direction
    std::string bytes;
    bool data_p = false;
};

int hex_value(char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; }

// The bytes of a data line's hex and text columns; false unless both are
// well formed and agree.
bool data_parse(const std::string &rest, std::string *bytes)
{
    static const std::regex pair("[0-9a-f]{2} ");
    if (rest.size() < (size_t)HEX_COLUMN + 1)
        return false;
    size_t at = 0;
    bytes->clear();
    while (at < (size_t)HEX_COLUMN && std::regex_match(rest.substr(at, 3), pair)) {
        *bytes += (char)(hex_value(rest[at]) * 16 + hex_value(rest[at + 1]));
        at += 3;
    }
    // The text may start with blanks of its own: the padding is counted.
    if (bytes->empty() || rest.substr(at, HEX_COLUMN + 1 - at) != std::string(HEX_COLUMN + 1 - at, ' '))
        return false;
    std::string text = rest.substr(HEX_COLUMN + 1);
    if (text.size() != bytes->size())
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char b = (unsigned char)(*bytes)[i];
        if (text[i] != (b >= 0x20 && b <= 0x7e ? (char)b : '.'))
            return false;
    }
    return true;
}

// Every line of the file as a record; a line that is not a whole record
// fails the test.
std::vector<record> trace_read(const std::string &path)
{
    static const std::regex line_form(R"(([0-9]+)\.[0-9]{3} ([a-z0-9]+)\[[0-9]+\] (COM[1-4]|-) (.*))");
    static const std::regex data_form(R"((sent    |received) (.*))");
    std::vector<record> records;
    std::string text = read_file(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the file ends in a whole line";
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string one = text.substr(start, end - start);
        std::smatch m, d;
        if (!std::regex_match(one, m, line_form)) {
            ADD_FAILURE() << "not a record: " << one;
            continue;
        }
        record r;
        r.program = m[2];
        r.port = m[3];
        r.what = m[4];
        std::string what = r.what;
        if (std::regex_match(what, d, data_form)) {
            r.data_p = true;
            r.what = d[1];
            EXPECT_TRUE(data_parse(d[2], &r.bytes)) << "a data line's columns: " << one;
        }
        records.push_back(r);
    }
    return records;
}

// What a program sent or received, all its data lines joined.
std::string stream(const std::vector<record> &records, const std::string &program, bool sent_p)
{
    std::string bytes;
    for (const record &r : records)
        if (r.program == program && r.data_p && (r.what[0] == 's') == sent_p)
            bytes += r.bytes;
    return bytes;
}

// The index of the first event of the program that starts with text, or -1.
long event_at(const std::vector<record> &records, const std::string &program, const std::string &text)
{
    for (size_t i = 0; i < records.size(); i++)
        if (records[i].program == program && !records[i].data_p && records[i].what.rfind(text, 0) == 0)
            return (long)i;
    return -1;
}

mode_t file_mode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::string path_with_programs() { return std::string("PATH=") + BIN_DIR + ":" + getenv("PATH"); }

// Dial, log in, start the host's sender, fetch its file with xrecv1k from a
// System statement, run a command that fails, and quit.
const char fetch_script[] =
    "1 57600 8N1\n"
    "< ATDT1|\n"
    "> 1 login:\n"
    "P 10\n"
    "Q 128\n"
    ": 1\n"
    "< demo|\n"
    "> 2 Password:\n"
    "P 10\n"
    "Q 128\n"
    ": 2\n"
    "< secret|\n"
    "> 3 remote>\n"
    "P 10\n"
    "Q 128\n"
    ": 3\n"
    "< download|\n"
    "> 4 Starting download.\n"
    "P 10\n"
    "Q 128\n"
    ": 4\n"
    "s 9 xrecv1k 1 57600 1 got.bin\n"
    "s 9 exit 7\n"
    "Q 0\n"
    ": 9\n"
    "Q 129\n";

}  // namespace

TEST(Trace, PloverAndTheTransferItsSystemStatementRunsShareOneTrace)
{
    work_dir dir;
    std::string remote = dir.file("remote"), local = dir.file("local"), trace = dir.file("line.trace");
    ASSERT_EQ(mkdir(remote.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(local.c_str(), 0700), 0);
    std::string data = make_data(3000, 14);
    ASSERT_TRUE(write_file(remote + "/hello.bin", data));
    ASSERT_TRUE(write_file(local + "/fetch.scr", fetch_script));
    line l = start_linesim(dir);
    ASSERT_FALSE(l.b.empty());
    // The host's sender says how it went on the modem's output: not wanted here.
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t modem = spawn({bin("modemsim"), "-q", "-t", "60", "-a", "1", "-w", "0.1", "-W", "0.1", "-u", "demo",
                         "-p", "secret", "--prompt", "remote> ", "-C", remote, "-c",
                         "download=xsend1k 1 57600 1 hello.bin", l.b},
                        {"", {path_with_programs()}, -1, quiet, quiet});
    close(quiet);

    int out = open(dir.file("plover.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    pid_t plover = spawn({bin("plover"), "fetch"},
                         {local, {"COM1=" + l.a, "SERIAL_TRACE=" + trace, path_with_programs()}, -1, out});
    close(out);
    EXPECT_EQ(wait_exit(plover, RUN_MS), 0) << read_file(dir.file("plover.out"));
    stop(modem);
    stop(l.pid);
    EXPECT_TRUE(read_file(local + "/got.bin").substr(0, data.size()) == data);

    EXPECT_EQ(file_mode(trace), TRACE_FILE_MODE) << "a new trace is the user's alone";
    std::vector<record> records = trace_read(trace);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().what.rfind("claim " + l.a + " at ", 0), 0u) << records.front().what;
    EXPECT_GE(event_at(records, "plover", "settings 57600 8N1"), 0) << "the script's settings";
    EXPECT_NE(stream(records, "plover", true).find("ATDT1\r"), std::string::npos) << "what plover sent";
    EXPECT_NE(stream(records, "plover", false).find("CONNECT"), std::string::npos) << "what plover received";
    EXPECT_NE(stream(records, "xrecv1k", false).find(data.substr(0, 1024)), std::string::npos)
        << "the block the transfer program received";
    EXPECT_EQ(stream(records, "xrecv1k", true).substr(0, 1), "C") << "its start request";

    // The System statement's lines frame the transfer program's own.
    long command = event_at(records, "plover", "command xrecv1k 1 57600 1 got.bin");
    long transfer = event_at(records, "xrecv1k", "claim");
    long returned = event_at(records, "plover", "command returned exit status 0");
    long transfer_end = event_at(records, "xrecv1k", "exit code 0");
    EXPECT_TRUE(command >= 0 && command < transfer && transfer_end < returned)
        << command << " " << transfer << " " << transfer_end << " " << returned;
    EXPECT_GT(event_at(records, "plover", "command returned exit status 7"), returned);
    EXPECT_EQ(records.back().program, "plover");
    EXPECT_EQ(records.back().what, "exit code 0");
}

// Both ends of one line trace into one file as fast as the line goes: every
// line is whole, and what one end sent is what the other received.
TEST(Trace, TwoProgramsWritingOneFileNeverTearALine)
{
    work_dir dir;
    std::string trace = dir.file("line.trace");
    std::string data = make_data(200000, 7);
    ASSERT_TRUE(write_file(dir.file("send.bin"), data));
    line l = start_linesim(dir);
    ASSERT_FALSE(l.b.empty());
    std::string traced = "SERIAL_TRACE=" + trace;
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t receiver = spawn({bin("xrecv1k"), "1", "57600", "1", "got.bin"}, {dir.path, {"COM1=" + l.b, traced}, -1, quiet});
    pid_t sender = spawn({bin("xsend1k"), "1", "57600", "1", "send.bin"}, {dir.path, {"COM1=" + l.a, traced}, -1, quiet});
    close(quiet);
    EXPECT_EQ(wait_exit(sender, RUN_MS), 0);
    EXPECT_EQ(wait_exit(receiver, RUN_MS), 0);
    stop(l.pid);

    std::vector<record> records = trace_read(trace);
    size_t turns = 0;
    for (size_t i = 1; i < records.size(); i++)
        turns += records[i].program != records[i - 1].program;
    EXPECT_GT(turns, 100u) << "the two programs' writes interleave";
    std::string sent = stream(records, "xsend1k", true);
    EXPECT_GT(sent.size(), data.size());
    EXPECT_TRUE(sent == stream(records, "xrecv1k", false)) << "the sender's bytes, as the receiver traced them";
    EXPECT_TRUE(stream(records, "xrecv1k", true) == stream(records, "xsend1k", false)) << "and the answers";
    EXPECT_GE(event_at(records, "xsend1k", "exit code 0"), 0);
    EXPECT_GE(event_at(records, "xrecv1k", "exit code 0"), 0);
}

// The trace never stops a program: a file that will not open is reported
// and the program runs untraced; a file already there keeps its mode.
TEST(Trace, AFileThatWillNotOpenIsReportedAndAnExistingFileKeepsItsMode)
{
    work_dir dir;
    ASSERT_TRUE(write_file(dir.file("quit.scr"), "1 57600 8N1\nQ 0\n"));
    std::string existing = dir.file("shared.trace");
    ASSERT_TRUE(write_file(existing, "", 0644));
    line l = start_linesim(dir);
    ASSERT_FALSE(l.b.empty());
    struct trace_case {
        std::string path;
        bool opens_p;
        mode_t mode;  // of the file after the run
    } cases[] = {
        {dir.file("no/such/folder/line.trace"), false, 0},
        {existing, true, 0644},
    };
    for (const trace_case &c : cases) {
        std::string err = dir.file("plover.err");
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t plover =
            spawn({bin("plover"), "quit"}, {dir.path, {"COM1=" + l.a, "SERIAL_TRACE=" + c.path}, -1, quiet, fd});
        close(fd);
        close(quiet);
        EXPECT_EQ(wait_exit(plover, RUN_MS), 0) << c.path;
        std::string said = read_file(err);
        if (!c.opens_p) {
            EXPECT_EQ(said, "Cannot open trace file " + c.path + ": No such file or directory.\n");
        } else {
            EXPECT_EQ(said, "");
            EXPECT_EQ(file_mode(c.path), c.mode);
            EXPECT_NE(read_file(c.path).find("exit code 0\n"), std::string::npos);
        }
    }
    stop(l.pid);
}
