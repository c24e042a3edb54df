// kestrel run as a program: driven through a pipe, and in a real terminal.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/emu_file.h"
#include "tests/common/files.h"
#include "tests/common/line_io.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace {

// BIN_DIR is a string macro supplied from outside this file, so the path is joined at compile
// time.
const char *const KESTREL = BIN_DIR "/kestrel";

// Keys as a terminal sends them.
#define INSERT "\033[2~"
// The tests depend on kestrel mapping these sequences, and INSERT, to the scancodes its output
// shows: 0x4f for END, 0x3b for F1, 0x3f for F5 and 0x52 for INSERT.
#define END "\033[F"
#define F1 "\033OP"
#define F5 "\033[15~"

// These strings are matched exactly, including blank lines and the echoed answers, so any change
// to the prompt text fails the sessions.
const char *const MENU = "\n\nk(ey), f(unc), g(raphics char) or e(xit)? --> ";
const char *const KEY_PROMPT = "Enter chars (up to 16). INSERT to enter in hex. END to end:\n-->\n\n";
const char *const FUNC_PROMPT = "Enter chars (up to 15). INSERT to enter in hex. END at end:\n-->\n\n";
// After each hex entry kestrel writes a run of tabs and a carriage return before it shows the
// sequence again; the key form has two more tabs than the function form.
const char *const KEY_BLANKING = "\t\t\t\t\t\t\t\t\t\r";
const char *const FUNC_BLANKING = "\t\t\t\t\t\t\t\r";
// Limit in milliseconds passed to wait_exit for each child.
const int EXIT_MS = 20000;

std::vector<uint8_t> image_bytes()
{
    // The expected file is built by editing the in-memory image and reading it back through this
    // raw view.
    const uint8_t *p = (const uint8_t *)&emu_image;
    return std::vector<uint8_t>(p, p + sizeof emu_image);
}

// start_kestrel turns a NULL field into the bare variable name, the form used in these tests for a
// variable that must be unset.
struct environment {
    const char *remote;    // NULL: unset
    const char *termpath;  // NULL: unset
};

// Holds the parent's ends of the two pipes; closing in gives kestrel end of input.
struct child {
    pid_t pid;
    int in;   // its standard input
    int out;  // its standard output
};

child start_kestrel(const std::string &dir, const std::vector<std::string> &args, environment env)
{
    int in[2], out[2];
    // O_CLOEXEC keeps these descriptors out of the spawned program, apart from the two ends handed
    // to it.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        abort();
    std::vector<std::string> argv = {KESTREL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment = {env.remote ? std::string("REMOTE=") + env.remote : "REMOTE",
                                            env.termpath ? std::string("TERMPATH=") + env.termpath : "TERMPATH"};
    pid_t pid = spawn(argv, {dir, environment, in[0], out[1]});
    // Dropping out[1] here lets reads of out[0] reach end of output once kestrel exits; the
    // parent's own copy would otherwise keep the pipe open.
    close(in[0]);
    close(out[1]);
    return child{pid, in[1], out[0]};
}

// Reads what the child writes until text appears (or its output ends, or
// the deadline passes); everything read so far is kept in *out.
bool read_until(const child &c, std::string *out, const std::string &text, int seconds)
{
    // Converts seconds to the milliseconds that the shared helper takes.
    return ::read_until(c.out, out, text, seconds * 1000);
}

int finish(const child &c)
{
    // Waits up to EXIT_MS for the exit code before closing the output end; the callers close the
    // input end.
    int code = wait_exit(c.pid, EXIT_MS);
    close(c.out);
    return code;
}

struct run_result {
    int code;
    std::string out;
};

run_result run_kestrel(const std::string &dir, const std::vector<std::string> &args, const std::string &input,
                       environment env = {nullptr, nullptr})
{
    child c = start_kestrel(dir, args, env);
    // All input is written and closed before any output is read, so kestrel meets end of input
    // after the last key; a run that needs more input exits 99, as the end-of-input test shows.
    if (write(c.in, input.data(), input.size()) != (ssize_t)input.size())
        ADD_FAILURE() << "input not written";
    close(c.in);
    run_result r;
    // Collects output for up to 20 seconds before reaping the child.
    read_until(c, &r.out, "", 20);
    r.code = finish(c);
    return r;
}

// Each text must appear in the output, in this order.
void expect_in_order(const std::string &out, const std::vector<std::string> &texts)
{
    size_t at = 0;
    for (const std::string &t : texts) {
        // Each search starts after the end of the previous match, so two expected texts can never
        // be met by the same stretch of output.
        size_t found = out.find(t, at);
        // ASSERT returns only from this helper, so the calling test goes on with its other checks
        // after a failure here.
        ASSERT_NE(found, std::string::npos) << "missing, in order: \"" << t << "\"\nin:\n" << out;
        at = found + t.size();
    }
}

struct session {
    const char *what;
    std::string input;
    std::vector<std::string> shown;  // in this order
    // edit is applied to a default image to build the expected file; no_edit keeps the defaults.
    void (*edit)(void);              // what the saved image differs in from the defaults
};

void no_edit(void) {}

TEST(EmuKestrel, SessionsThroughAPipe)
{
    // Single-key answers such as y, n and the menu letters go without a newline, while numbers and
    // hex codes end with one.
    const session sessions[] = {
        {"settings kept, default file written", "n" "e",
         {"KESTREL", "You may set the environment variable TERMPATH.\nIf not set we use the current directory.\n\n"
          "Error opening existing emu file t.emu for read.\nStarting from scratch.\n\n"
          "You should have a copy of emu to consult to program display functions.\n\n"
          "Making a variable length substitution token last in a\nfunction sequence is highly questionable.\n\n"
          "tophi_p = 0 {1 => top row is 24; 0 => top is 1}\nBinary row offset = 00\nBinary column offset = 00\n"
          "default_wrap_p = 1\nModify? --> n\n",
          std::string(MENU) + "e\n"},
         no_edit},
        {"settings modified, numbers on lines with blanks", "y" "1\n" "  1f\n" "\n a0\n" "0\n" "e",
         {"Modify? --> y\nEnter tophi_p (0 or 1): --> Enter binary row offset (hex): --> "
          "Enter binary column offset (hex): --> Enter default_wrap_p (0 or 1): --> ",
          MENU},
         [] {
             // Answers 1, 1f, a0 and 0 in that order; the empty line before " a0" is not taken as
             // an answer, and leading blanks are skipped.
             le16_set(&emu_image.tophi_p, 1);
             le16_set(&emu_image.binary_row_offset, 0x1f);
             le16_set(&emu_image.binary_column_offset, 0xa0);
             le16_set(&emu_image.default_wrap_p, 0);
         }},
        {"text that is not a number leaves the field; a number too large for it is its largest",
         "y" "x1\n" "zz 5\n" "1f\n" "70000\n" "e",
         {"Enter default_wrap_p (0 or 1): --> ", MENU},
         [] {
             // tophi_p and the row offset keep their defaults because "x1" and "zz 5" do not start
             // with a number; 70000 does not fit and becomes 32767.
             le16_set(&emu_image.binary_column_offset, 0x1f);
             le16_set(&emu_image.default_wrap_p, 32767);
         }},
        {"a hex number takes a sign: +1f is 1f, -1 is ffff", "y" "1\n" "+1f\n" "-1\n" "0\n" "e",
         {"Enter default_wrap_p (0 or 1): --> ", MENU},
         [] {
             // Hex +1f reads as 0x1f and -1 as 0xffff.
             le16_set(&emu_image.tophi_p, 1);
             le16_set(&emu_image.binary_row_offset, 0x1f);
             le16_set(&emu_image.binary_column_offset, 0xffff);
             le16_set(&emu_image.default_wrap_p, 0);
         }},
        {"Y is no", "Y" "k" F5 "Y" "e", {"Modify? --> n\n", "Modify? (y or n): --> n\n"}, no_edit},
        {"key sequence with a hex entry, shown again next time",
         "n" "k" F5 "y" "n" "A" INSERT "141\n" "b" END "k" F5 "n" "e",
         {"Operate the key --> \nScancode 0x3f selected.  No special translations are in effect.\n"
          "Present contents (blank line means empty):\n\nModify? (y or n): --> y\n"
          "Zero means 1.1 sec pause and ff means break? (y or n): --> n\n",
          KEY_PROMPT, " 41 -->", std::string("\nEnter hex code: --> ") + KEY_BLANKING + " 41 41 -->",
          " 41 41 62 -->\n", "Present contents (blank line means empty):\n 41 41 62\nModify?"},
         [] {
             // F5 selects scancode 0x3f; the typed A is 0x41, hex 141 keeps only its low byte
             // 0x41, b is 0x62, and END closes the sequence at three.
             emu_key_seq *k = &emu_image.key_seqs[0x3f];
             le16_set(&k->len, 3);
             k->chars[0] = 0x41;
             k->chars[1] = 0x41;
             k->chars[2] = 0x62;
         }},
        {"END first: empty sequence, pauses on; INSERT and END are programmable",
         "n" "k" INSERT "y" "y" END "k" INSERT "n" "k" END "n" "e",
         {"Scancode 0x52 selected.", "? (y or n): --> y\n", KEY_PROMPT,
          "Scancode 0x52 selected.  Zero presently means pause 1.1 seconds and ff means break.\n"
          "Present contents (blank line means empty):\n\nModify?",
          "Scancode 0x4f selected."},
         [] {
             // INSERT is scancode 0x52; the yes to the pause question sets special_p, and END at
             // once leaves len 0. The later visits to INSERT and END are answered n, so key 0x4f
             // keeps its defaults.
             emu_image.key_seqs[0x52].special_p = 1;
             le16_set(&emu_image.key_seqs[0x52].len, 0);
         }},
        {"the 17th key is dropped", "n" "k" F1 "y" "n" "abcdefghijklmnopq" "e",
         {" 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 -->\nExcess char ignored.\n", MENU},
         [] {
             // F1 is scancode 0x3b; after 16 characters the seventeenth, q, is refused and the
             // sequence closes, so the e after it reaches the menu.
             emu_key_seq *k = &emu_image.key_seqs[0x3b];
             le16_set(&k->len, 16);
             for (int i = 0; i < 16; i++)
                 k->chars[i] = (uint8_t)('a' + i);
         }},
        {"a hex 100 ends a key sequence like END", "n" "k" F1 "y" "n" "x" INSERT "100\n" "e",
         {std::string(" 78 -->\nEnter hex code: --> ") + KEY_BLANKING + "\n" + MENU},
         [] {
             // Hex 100 equals SEQ_END's value, so only x (0x78) is stored.
             le16_set(&emu_image.key_seqs[0x3b].len, 1);
             emu_image.key_seqs[0x3b].chars[0] = 0x78;
         }},
        {"a key with a character code is not programmable", "n" "k" "a" "e",
         {"Operate the key --> \n\aNot a programmable key!\n", MENU}, no_edit},
        {"function sequence: 0x141 stored whole, hex 100 ends it",
         "n" "f" "5\n" "y" "12\n" "A" INSERT "141\n" INSERT "100\n" "f" "5\n" "n" "e",
         {"Sequence number (decimal): --> Function is presently #33 decimal.\n\nModify? (y or n): --> y\n"
          "Enter function number in decimal. --> ",
          FUNC_PROMPT, " 041 -->", std::string("\nEnter hex code: --> ") + FUNC_BLANKING + " 041 141 -->",
          std::string("\nEnter hex code: --> ") + FUNC_BLANKING + "\n",
          "Function is presently #12 decimal.\n 041 141\nModify? (y or n): --> n\n"},
         [] {
             // Function codes are 16 bits wide, so 0x141 is kept whole, unlike in key sequences;
             // the hex 100 writes SEQ_END after the two codes.
             emu_func_seq *f = &emu_image.func_seqs[5];
             le16_set(&f->func, 12);
             le16_set(&f->codes[0], 0x41);
             le16_set(&f->codes[1], 0x141);
             le16_set(&f->codes[2], SEQ_END);
         }},
        {"the 16th code is dropped, END first gives an empty sequence",
         "n" "f" "0\n" "y" "1\n" "abcdefghijklmnop" "f" "1\n" "y" "0\n" END "e",
         {" 061 062 063 064 065 066 067 068 069 06a 06b 06c 06d 06e 06f -->\nExcess code ignored.\n", MENU},
         [] {
             // A function record has 16 code words (34 = 16 * 2 + 2), so 15 codes fit and the last
             // word takes SEQ_END; the sixteenth code, p, is dropped.
             emu_func_seq *f = &emu_image.func_seqs[0];
             le16_set(&f->func, 1);
             for (int i = 0; i < 15; i++)
                 le16_set(&f->codes[i], (uint16_t)('a' + i));
             le16_set(&f->codes[15], SEQ_END);
             // Sequence 1 gets function 0; its codes[0] already holds SEQ_END in the defaults, so
             // END at once leaves nothing else to write.
             le16_set(&emu_image.func_seqs[1].func, 0);
         }},
        {"function numbers 34 and -1, sequence numbers 32 and -1 change nothing",
         "n" "f" "3\n" "y" "34\n" "f" "3\n" "y" "-1\n" "f" "32\n" "f" "-1\n" "e",
         {"Enter function number in decimal. --> Bad function number.\n",
          "Enter function number in decimal. --> Bad function number.\n",
          "Sequence number (decimal): --> Bad sequence number.\n",
          "Sequence number (decimal): --> Bad sequence number.\n"},
         no_edit},
        {"graphics characters typed and in hex", "n" "g" "A" "y" "b3\n" "g" INSERT "41\n" "n" "g" INSERT "1c4\n" "y" "0\n" "e",
         {"Enter char or INSERT to enter in hex: --> A\nHex code 41  Current char is zero (unspecified).  "
          "Modify? (y or n) --> y\nEnter hex code of new graphics character: --> gchar 41 hex is now: -->\xb3<--\n",
          "Enter char or INSERT to enter in hex: --> Enter hex: --> Hex code 41  Current char: -->\xb3<--  "
          "Modify? (y or n) --> n\n",
          "Hex code c4  Current char is zero (unspecified).", "gchar c4 hex is now zero (unspecified).\n"},
         [] { emu_image.gchar[0x41] = 0xb3; }},
    };
    for (const session &s : sessions) {
        SCOPED_TRACE(s.what);
        // Each session runs in a new directory, so it starts with no t.emu and takes the defaults.
        std::string dir = temp_dir();
        run_result r = run_kestrel(dir, {"t"}, s.input);
        EXPECT_EQ(r.code, 0) << r.out;
        expect_in_order(r.out, s.shown);
        // The expected file is the default image plus the session's edits, compared byte for byte
        // with t.emu.
        emu_defaults();
        s.edit();
        EXPECT_EQ(read_file<std::vector<uint8_t>>(dir + "/t.emu"), image_bytes());
    }
}

TEST(EmuKestrel, RemoteGuardComesBeforeTheArgumentCount)
{
    std::string dir = temp_dir();
    const char *ask = "You appear to be logged in remotely, judging by the environment\n"
                      "variable REMOTE, so this is probably a very bad idea.\n"
                      "Are you sure you want to run KESTREL? (y or n) --> ";
    // With REMOTE=YES the question comes before the argument check: even with no arguments, a no
    // exits 99 and no usage text is printed.
    run_result refused = run_kestrel(dir, {}, "n\n", {"YES", nullptr});
    EXPECT_EQ(refused.code, 99);
    expect_in_order(refused.out, {ask, "I didn't think so!\n"});
    EXPECT_EQ(refused.out.find("USAGE"), std::string::npos);

    // A capital Y is not taken as yes and exits 99 even with a valid argument.
    run_result capital = run_kestrel(dir, {"t"}, "Y\n", {"YES", nullptr});
    EXPECT_EQ(capital.code, 99);

    // Once the question is accepted, the missing argument is reported with exit code 1.
    run_result accepted = run_kestrel(dir, {}, "y\n", {"YES", nullptr});
    EXPECT_EQ(accepted.code, 1);
    expect_in_order(accepted.out, {ask, "OK, you're the boss!\nUSAGE: kestrel <emu file basename>\n"});

    // The lowercase value "yes" does not trigger the question.
    run_result lower = run_kestrel(dir, {}, "", {"yes", nullptr});
    EXPECT_EQ(lower.code, 1);
    EXPECT_EQ(lower.out.find("remotely"), std::string::npos);

    // The rest of the guard's line stays with the lines; the next key is the next key.
    run_result rest = run_kestrel(dir, {"t"}, "yes\n" "n" "e", {"YES", nullptr});
    // The guard reads the whole line "yes\n", so the n and e that follow answer Modify and the
    // menu, and a full-size file is saved.
    EXPECT_EQ(rest.code, 0);
    expect_in_order(rest.out, {"OK, you're the boss!\n", "Modify? --> n\n", std::string(MENU) + "e\n"});
    EXPECT_EQ(read_file<std::vector<uint8_t>>(dir + "/t.emu").size(), (size_t)EMU_IMAGE_SIZE);
}

TEST(EmuKestrel, TermpathIsJoinedWithASlash)
{
    std::string dir = temp_dir();
    ASSERT_EQ(mkdir((dir + "/term").c_str(), 0755), 0);
    // TERMPATH "term", a slash and "vt100.emu" name the file inside the folder made above.
    run_result r = run_kestrel(dir, {"vt100"}, "n" "e", {nullptr, "term"});
    EXPECT_EQ(r.code, 0);
    expect_in_order(r.out, {"Error opening existing emu file term/vt100.emu for read.\n"});
    EXPECT_EQ(read_file<std::vector<uint8_t>>(dir + "/term/vt100.emu").size(), (size_t)EMU_IMAGE_SIZE);
}

TEST(EmuKestrel, UnwritableFileIsReportedBeforeAnyQuestion)
{
    std::string dir = temp_dir();
    // d.emu is a directory and l.emu a link into a folder that does not exist, so opening either
    // one for writing fails.
    ASSERT_EQ(mkdir((dir + "/d.emu").c_str(), 0755), 0);
    ASSERT_EQ(symlink("missing-dir/l.emu", (dir + "/l.emu").c_str()), 0);
    const struct {
        const char *base;
        environment env;
    } cases[] = {
        {"t", {nullptr, "missing-dir"}},
        {"d", {nullptr, nullptr}},      // a folder by the file's name
        {"l", {nullptr, nullptr}},      // a link into a missing folder
        {"t", {nullptr, "/proc"}},      // a folder nobody can create files in
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base + std::string(" in ") + (c.env.termpath ? c.env.termpath : "."));
        run_result r = run_kestrel(dir, {c.base}, "n" "e", c.env);
        // Exit code 2 comes right after the load message and before any Modify prompt, so the file
        // is opened for writing before any editing.
        EXPECT_EQ(r.code, 2);
        expect_in_order(r.out, {"Starting from scratch.\n\nError opening emu file for write.\n"});
        EXPECT_EQ(r.out.find("Modify?"), std::string::npos);
    }
    // A path longer than 255 characters would name some other file.
    run_result too_long = run_kestrel(dir, {std::string(252, 'x')}, "n" "e");
    EXPECT_EQ(too_long.code, 2);
    expect_in_order(too_long.out, {"Error opening emu file for write.\n"});
    EXPECT_EQ(too_long.out.find("Modify?"), std::string::npos);
}

TEST(EmuKestrel, FailedSaveIsReportedAndExitsZero)
{
    std::string dir = temp_dir();
    // Through this link the save writes to /dev/full and fails.
    ASSERT_EQ(symlink("/dev/full", (dir + "/t.emu").c_str()), 0);
    run_result r = run_kestrel(dir, {"t"}, "n" "e");
    // A failed save still exits 0; only the message reports it.
    EXPECT_EQ(r.code, 0);
    expect_in_order(r.out, {std::string(MENU) + "e\nDamn!  Couldn't write the file!\n"});
}

std::vector<uint8_t> old_file()
{
    // 100 bytes longer than an image; the values i * 7 wrap at 256 and differ from the defaults.
    std::vector<uint8_t> bytes(EMU_IMAGE_SIZE + 100);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 7);
    return bytes;
}

// A run that ends before the save, by Ctrl-C or by the end of its input,
// leaves the old file as it was, and a new one that it created is gone again.
TEST(EmuKestrel, RunEndedBeforeTheSaveLeavesTheFile)
{
    std::string dir = temp_dir();
    ASSERT_TRUE(write_file(dir + "/t.emu", old_file()));
    child c = start_kestrel(dir, {"t"}, {nullptr, nullptr});
    std::string out;
    // Waits for the first prompt, then answers y and gives tophi_p the value 1.
    ASSERT_TRUE(read_until(c, &out, "Modify? --> ", 10)) << out;
    ASSERT_EQ(write(c.in, "y1\n", 3), 3);
    ASSERT_TRUE(read_until(c, &out, "Enter binary row offset (hex): --> ", 10)) << out;
    // SIGINT arrives at the row offset prompt while the edit is only in memory; the exit is 99 and
    // the old bytes stay unchanged.
    kill(c.pid, SIGINT);
    read_until(c, &out, "", 10);
    close(c.in);
    EXPECT_EQ(finish(c), 99);
    EXPECT_EQ(read_file<std::vector<uint8_t>>(dir + "/t.emu"), old_file());

    // The input ends at the column offset prompt; kestrel reports it and exits 99 without saving.
    run_result ended = run_kestrel(dir, {"t"}, "y" "1\n" "1\n");
    EXPECT_EQ(ended.code, 99);
    expect_in_order(ended.out, {"Enter binary column offset (hex): --> \nEnd of input: the emulation file is left as it was.\n"});
    EXPECT_EQ(read_file<std::vector<uint8_t>>(dir + "/t.emu"), old_file());

    // For a new basename the run ends at the menu with no e, and new.emu, created at the start, is
    // removed again.
    run_result nothing = run_kestrel(dir, {"new"}, "n");
    EXPECT_EQ(nothing.code, 99);
    EXPECT_NE(access((dir + "/new.emu").c_str(), F_OK), 0);

    // Through a link: the file it leads to is created at the start and goes again.
    ASSERT_EQ(symlink("target.emu", (dir + "/linked.emu").c_str()), 0);
    child linked = start_kestrel(dir, {"linked"}, {nullptr, nullptr});
    std::string linked_out;
    ASSERT_TRUE(read_until(linked, &linked_out, "Modify? --> ", 10)) << linked_out;
    // The link's target already exists at the first prompt, so the file is created through the
    // link at the start.
    EXPECT_EQ(access((dir + "/target.emu").c_str(), F_OK), 0);
    kill(linked.pid, SIGINT);
    read_until(linked, &linked_out, "", 10);
    close(linked.in);
    EXPECT_EQ(finish(linked), 99);
    // After Ctrl-C the target that was created is removed again.
    EXPECT_NE(access((dir + "/target.emu").c_str(), F_OK), 0);
}

// A longer file is cut to the image when it is saved.
TEST(EmuKestrel, SavedFileIsExactlyTheImage)
{
    std::string dir = temp_dir();
    ASSERT_TRUE(write_file(dir + "/t.emu", old_file()));
    // Nothing is edited, so the save writes the loaded image: the first EMU_IMAGE_SIZE bytes of
    // the old file, with the 100 extra bytes cut off.
    run_result r = run_kestrel(dir, {"t"}, "n" "e");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("Error"), std::string::npos);
    std::vector<uint8_t> old = old_file();
    EXPECT_EQ(read_file<std::vector<uint8_t>>(dir + "/t.emu"), std::vector<uint8_t>(old.begin(), old.begin() + EMU_IMAGE_SIZE));
}

// --- In a real terminal, under tmux -------------------------------------------------

std::string shell_output(const std::string &command)
{
    std::string out;
    ::shell_output(command, &out);
    return out;
}

struct terminal {
    std::string tmux;  // the tmux command on this test's own server
};

std::string screen(const terminal &t)
{
    // capture-pane -p prints the visible pane, one row per line.
    return shell_output(t.tmux + " capture-pane -p");
}

// Polls the screen until text shows, so no fixed sleep guesses the timing.
bool wait_screen(const terminal &t, const std::string &text, std::string *shown)
{
    // 200 tries 50 ms apart give about ten seconds; *shown keeps the last capture for the failure
    // message.
    for (int tries = 0; tries < 200; tries++) {
        *shown = screen(t);
        if (shown->find(text) != std::string::npos)
            return true;
        usleep(50000);
    }
    return false;
}

void keys(const terminal &t, const std::string &names)
{
    // names are tmux key names or literal text, such as IC for Insert, End, Escape or M-x.
    ASSERT_EQ(system((t.tmux + " send-keys " + names).c_str()), 0);
}

std::vector<std::string> screen_rows(const std::string &shown)
{
    std::vector<std::string> rows;
    size_t at = 0, end;
    // Text after the last newline is dropped; capture-pane ends every row with one, so a 25-row
    // pane gives 25 entries.
    while ((end = shown.find('\n', at)) != std::string::npos) {
        rows.push_back(shown.substr(at, end - at));
        at = end + 1;
    }
    return rows;
}

TEST(EmuKestrel, RunsInARealTerminal)
{
    if (system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    std::string dir = temp_dir();
    // -L with the pid gives this test its own tmux server, and -f /dev/null keeps any user
    // configuration out.
    terminal t{"tmux -L kestrel-test-" + std::to_string(getpid()) + " -f /dev/null"};
    // The exit code goes to exit.tmp and is renamed to exit only when complete, so the poll below
    // never reads a half-written file; stty -a runs in the same terminal after kestrel, recording
    // the modes it left behind.
    std::string run = "cd " + dir + " && " + KESTREL + " t; echo $? > " + dir + "/exit.tmp; stty -a > " + dir + "/stty; mv " + dir + "/exit.tmp " + dir + "/exit";
    // An 80 by 25 pane; env -u drops REMOTE and TERMPATH, so the remote question is not asked and
    // t.emu is looked for in dir.
    ASSERT_EQ(system((t.tmux + " new-session -d -x 80 -y 25 'env -u REMOTE -u TERMPATH sh -c \"" + run + "\"'").c_str()), 0);
    std::string shown;
    EXPECT_TRUE(wait_screen(t, "Modify? -->", &shown)) << shown;
    keys(t, "n");
    EXPECT_TRUE(wait_screen(t, "or e(xit)? -->", &shown)) << shown;
    keys(t, "k");
    EXPECT_TRUE(wait_screen(t, "Operate the key -->", &shown)) << shown;
    keys(t, "F5");
    EXPECT_TRUE(wait_screen(t, "Scancode 0x3f selected.", &shown)) << shown;
    keys(t, "y");
    EXPECT_TRUE(wait_screen(t, "ff means break? (y or n): -->", &shown)) << shown;
    keys(t, "n");
    EXPECT_TRUE(wait_screen(t, "END to end:", &shown)) << shown;
    // IC is tmux's name for the Insert key.
    keys(t, "IC");
    EXPECT_TRUE(wait_screen(t, "Enter hex code: -->", &shown)) << shown;
    keys(t, "141 Enter");
    // The sequence is redrawn on row 23 and the hex entry's row 24 blanked.
    EXPECT_TRUE(wait_screen(t, " 41 -->", &shown)) << shown;
    // rows[22] and rows[23] are screen rows 23 and 24, counting from 1.
    std::vector<std::string> rows = screen_rows(shown);
    ASSERT_EQ(rows.size(), 25u) << shown;
    EXPECT_EQ(rows[22], " 41 -->");
    EXPECT_EQ(rows[23], "");
    // kestrel stores 00 for the M-x key, as the expected image at the end shows.
    keys(t, "M-x");
    EXPECT_TRUE(wait_screen(t, " 41 00 -->", &shown)) << shown;
    keys(t, "End");
    EXPECT_TRUE(wait_screen(t, " 41 00 -->\n\n\nk(ey), f(unc), g(raphics char) or e(xit)? -->", &shown)) << shown;
    // A lone Escape is the Escape key, which carries a character code.
    keys(t, "k");
    EXPECT_TRUE(wait_screen(t, "or e(xit)? --> k\nOperate the key -->", &shown)) << shown;
    keys(t, "Escape");
    EXPECT_TRUE(wait_screen(t, "Not a programmable key!", &shown)) << shown;
    keys(t, "e");
    std::vector<uint8_t> code;
    // Polls for up to ten seconds for the exit file that is written after kestrel ends.
    for (int tries = 0; tries < 200 && code.empty(); tries++) {
        usleep(50000);
        code = read_file<std::vector<uint8_t>>(dir + "/exit");
    }
    // Kills this test's own tmux server so that no session outlives the test.
    system((t.tmux + " kill-server 2>/dev/null").c_str());
    EXPECT_EQ(std::string(code.begin(), code.end()), "0\n");
    // The terminal is the user's again: lines with echo.
    std::vector<uint8_t> modes = read_file<std::vector<uint8_t>>(dir + "/stty");
    std::string stty(modes.begin(), modes.end());
    // The leading space keeps "-icanon" from matching; in " echo " the two spaces keep "-echo" and
    // longer names such as echoe from matching.
    EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
    EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
    emu_defaults();
    // The expected image is the defaults plus key 0x3f holding 41 and 00.
    le16_set(&emu_image.key_seqs[0x3f].len, 2);
    emu_image.key_seqs[0x3f].chars[0] = 0x41;
    emu_image.key_seqs[0x3f].chars[1] = 0x00;
    EXPECT_EQ(read_file<std::vector<uint8_t>>(dir + "/t.emu"), image_bytes());
}

}  // namespace
