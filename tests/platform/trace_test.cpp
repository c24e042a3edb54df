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

bool regular_p(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

// xsend1k sends data to xrecv1k over linesim, both tracing into trace;
// with a limit, the sender's files may not grow past it.  Both end with 0
// and the file arrives whole.
void traced_transfer(const work_dir &dir, const std::string &data, const std::string &trace,
                     rlim_t sender_file_limit = RLIM_INFINITY)
{
    ASSERT_TRUE(write_file(dir.file("send.bin"), data));
    line l = start_linesim(dir);
    ASSERT_FALSE(l.b.empty());
    std::string traced = "SERIAL_TRACE=" + trace;
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t receiver = spawn({bin("xrecv1k"), "1", "57600", "1", "got.bin"}, {dir.path, {"COM1=" + l.b, traced}, -1, quiet});
    // The child takes the limit with it; the test keeps its own.
    struct rlimit unlimited, limited;
    getrlimit(RLIMIT_FSIZE, &unlimited);
    limited = unlimited;
    limited.rlim_cur = sender_file_limit;
    setrlimit(RLIMIT_FSIZE, &limited);
    pid_t sender = spawn({bin("xsend1k"), "1", "57600", "1", "send.bin"}, {dir.path, {"COM1=" + l.a, traced}, -1, quiet});
    setrlimit(RLIMIT_FSIZE, &unlimited);
    close(quiet);
    EXPECT_EQ(wait_exit(sender, RUN_MS), 0);
    EXPECT_EQ(wait_exit(receiver, RUN_MS), 0);
    stop(l.pid);
    EXPECT_TRUE(read_file(dir.file("got.bin")).substr(0, data.size()) == data);
}

// Both ends of one line trace into one file as fast as the line goes: every
// line is whole, and what one end sent is what the other received.
TEST(Trace, TwoProgramsWritingOneFileNeverTearALine)
{
    work_dir dir;
    std::string trace = dir.file("line.trace");
    std::string data = make_data(200000, 7);
    traced_transfer(dir, data, trace);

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

// Runs plover's script base in dir on port with the given environment;
// its exit code, and what it said on standard error in *said.
int plover_run(const work_dir &dir, const char *base, std::vector<std::string> env, std::string *said,
               const char *name = "plover")
{
    std::string err = dir.file("plover.err");
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t plover = spawn({name == std::string("plover") ? bin("plover") : name, base}, {dir.path, env, -1, quiet, fd});
    close(fd);
    close(quiet);
    int code = wait_exit(plover, RUN_MS);
    *said = read_file(err);
    return code;
}

const uid_t OTHER_USER = 65534;

// The trace never stops a program, and goes only where the caller means it
// to: a file that will not open at once, or one another user could have
// planted (a link of theirs, a file of theirs, a file others may write),
// is reported and the program runs untraced.
TEST(Trace, AFileIsTakenOnlyWhenItIsTheCallersAndOpensAtOnce)
{
    work_dir dir;
    ASSERT_TRUE(write_file(dir.file("quit.scr"), "1 57600 8N1\nQ 0\n"));
    bool root_p = geteuid() == 0;
    line l = start_linesim(dir);
    ASSERT_FALSE(l.b.empty());
    struct trace_case {
        const char *what;
        std::string path;
        const char *refusal;     // the reason given, or nullptr when the trace is written
        std::string env = "";    // more of the environment
        bool needs_root_p = false;
    } cases[] = {
        {"a folder that is not there", dir.file("no/such/folder/line.trace"), "No such file or directory"},
        {"a FIFO nobody reads", dir.file("unread.fifo"), "No such device or address"},
        {"a file already there, the caller's", dir.file("mine.trace"), nullptr},
        {"a file that does not end its last line", dir.file("half.trace"), nullptr},
        {"a file group and others may write", dir.file("open.trace"), "others may write it"},
        {"a terminal or other device", "/dev/null", nullptr},
        {"a link the caller made", dir.file("my.link"), nullptr},
        {"a file another user owns", dir.file("theirs.trace"), "another user owns it", "", true},
        {"the file of the user who ran sudo", dir.file("theirs.trace"), nullptr,
         "SUDO_UID=" + std::to_string(OTHER_USER), true},
        {"a link another user planted", dir.file("planted.link"), "another user owns the link", "", true},
    };
    ASSERT_EQ(0, mkfifo(dir.file("unread.fifo").c_str(), 0600));
    ASSERT_TRUE(write_file(dir.file("mine.trace"), "", 0600));
    ASSERT_TRUE(write_file(dir.file("half.trace"), "half a line", 0600));
    ASSERT_TRUE(write_file(dir.file("open.trace"), "", 0600));
    chmod(dir.file("open.trace").c_str(), 0666);
    ASSERT_TRUE(write_file(dir.file("theirs.trace"), "", 0600));
    ASSERT_EQ(0, symlink(dir.file("mine.trace").c_str(), dir.file("my.link").c_str()));
    ASSERT_EQ(0, symlink(dir.file("mine.trace").c_str(), dir.file("planted.link").c_str()));
    if (root_p) {
        ASSERT_EQ(0, chown(dir.file("theirs.trace").c_str(), OTHER_USER, OTHER_USER));
        ASSERT_EQ(0, lchown(dir.file("planted.link").c_str(), OTHER_USER, OTHER_USER));
    }
    for (const trace_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root_p && !root_p)
            continue;  // only root can give a file to another user
        std::string before = regular_p(c.path) ? read_file(c.path) : "";
        std::vector<std::string> env = {"COM1=" + l.a, "SERIAL_TRACE=" + c.path, "SUDO_UID"};
        if (!c.env.empty())
            env.push_back(c.env);
        std::string said;
        EXPECT_EQ(plover_run(dir, "quit", env, &said), 0);
        if (c.refusal) {
            EXPECT_EQ(said, "Cannot open trace file " + c.path + ": " + c.refusal + ".\n");
            if (regular_p(c.path)) {
                EXPECT_EQ(read_file(c.path), before) << "nothing written";
            }
            continue;
        }
        EXPECT_EQ(said, "");
        if (c.path == "/dev/null")
            continue;
        std::string after = read_file(c.path);
        EXPECT_EQ(after.substr(0, before.size()), before);
        std::string added = after.substr(before.size());
        if (!before.empty()) {
            EXPECT_EQ(added.substr(0, 1), "\n") << "the first record starts a line of its own";
        }
        EXPECT_NE(added.find("exit code 0\n"), std::string::npos);
        EXPECT_EQ(file_mode(c.path), TRACE_FILE_MODE) << "the file keeps its mode";
        truncate(c.path.c_str(), 0);
    }
    stop(l.pid);
}

// A program name of 120 characters and more (a link, or exec -a) is cut to
// its field: every record still fits its buffer and stays one whole line.
TEST(Trace, ALongProgramNameIsCutToItsField)
{
    work_dir dir;
    std::string trace = dir.file("line.trace");
    ASSERT_TRUE(write_file(dir.file("hello.scr"), "1 57600 8N1\n< hello there, a line of data|\nQ 0\n"));
    std::string name = std::string(130, 'p');
    ASSERT_EQ(0, symlink(bin("plover").c_str(), dir.file(name).c_str()));
    line l = start_linesim(dir);
    ASSERT_FALSE(l.b.empty());
    std::string said;
    EXPECT_EQ(plover_run(dir, "hello", {"COM1=" + l.a, "SERIAL_TRACE=" + trace}, &said, dir.file(name).c_str()), 0)
        << said;
    stop(l.pid);
    std::vector<record> records = trace_read(trace);
    ASSERT_FALSE(records.empty());
    for (const record &r : records) {
        EXPECT_LT(r.program.size(), name.size());
        EXPECT_EQ(name.rfind(r.program, 0), 0u) << r.program;
    }
    EXPECT_NE(stream(records, records[0].program, true).find("hello there"), std::string::npos);
    EXPECT_EQ(records.back().what, "exit code 0");
}

// A file-size limit cuts the sender's trace: the transfer goes on as if
// untraced, and the receiver's next record starts a line of its own.
TEST(Trace, AFileSizeLimitCutsTheTraceNeverTheTransfer)
{
    work_dir dir;
    std::string trace = dir.file("line.trace");
    // The sender only reads its file: the limit can only cut its trace.
    traced_transfer(dir, make_data(6000, 5), trace, 5000);
    // A cut record may be left; no record starts in the middle of a line.
    std::string text = read_file(trace);
    EXPECT_GT(text.size(), 5000u);
    static const std::regex record_start(R"([^0-9.][0-9]+\.[0-9]{3} [a-z0-9]+\[[0-9]+\] (COM1|-) )");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string one = text.substr(start, end - start);
        std::smatch m;
        EXPECT_FALSE(std::regex_search(one, m, record_start))
            << "glued: " << one;
    }
    EXPECT_NE(text.find("xrecv1k["), std::string::npos);
}
