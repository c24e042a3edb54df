// Hostile input for the programs that read files by name: long and odd
// script lines, long init words, NUL and non-ASCII bytes, and TERMPATH
// values of any length.  Each gives a clear refusal or the right result,
// and never an overflow (the test build runs them under ASan).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tests/common/files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"
#include "tests/common/terminal.h"

namespace {

const int RUN_MS = 20000;

struct run_result {
    int code;
    std::string out;
};

// Standard output and standard error both go to out.txt, there is no standard input (-1), REMOTE
// is passed bare, and COM1 names the pty.
run_result run(const std::vector<std::string> &args, const std::string &dir, const std::string &termpath,
               const std::string &com1)
{
    std::string out_path = dir + "/out.txt";
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> env = {"REMOTE", termpath.empty() ? "TERMPATH" : "TERMPATH=" + termpath,
                                    "COM1=" + com1};
    pid_t pid = spawn(args, {dir, env, -1, out, out});
    close(out);
    run_result r;
    r.code = wait_exit(pid, RUN_MS);
    // The file is read after the exit, so the whole output is there.
    r.out = read_file(out_path);
    return r;
}

TEST(FaultsInput, HostileScriptsAreRefusedOrRunRight)
{
    const struct {
        const char *name;
        std::string script;
        // The expected exit codes of plover and wren for this script; plover_shows must appear in
        // plover's output.
        int plover_code;
        int wren_code;
        std::string plover_shows;
    } cases[] = {
        {"a 5000-character line splits and its rest is refused", "1 9600 8N1\n! " + std::string(5000, 'x') + "\nQ 0\n",
         11, 11, "Missing first delimiting space at statement 1."},
        {"a NUL ends a display text", std::string("1 9600 8N1\n! ab\0cd|\nQ 0\n", 24), 0, 0, "Executing...\nab"},
        {"non-ASCII bytes pass through", "1 9600 8N1\n! \xe9\xff\x80|\nQ 128\n", 128, 0, "\xe9\xff\x80\n"},
        {"a non-ASCII command character", "1 9600 8N1\n\xff 1\n", 10, 10, "Bad command character"},
        {"a line that starts with NUL reads as empty", std::string("1 9600 8N1\n\0 x\nQ 0\n", 19), 0, 0, "Executing"},
        {"an init word of 5000 digits", "1" + std::string(5000, '0') + " 9600 8N1\nQ 0\n", 10, 11, "Can't read init params."},
        {"a 5000-character init line", std::string(5000, ' ') + "1 9600 8N1\nQ 0\n", 10, 10, "Can't read init params."},
        {"huge numbers", "1 9600 8N1\nP 99999999999999999999999\nR 1 -99999999999999999\n: 1\nG 999999999999\n", 13, 0,
         "Unlisted label 255 at statement 2 (g)."},
        {"a line of 79 characters then its line end", "1 9600 8N1\n! " + std::string(77, 'y') + "\nQ 0\n", 0, 0, std::string(77, 'y')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory and pty, so no script or line state carries over.
        work_dir dir;
        // Binary mode writes NUL and high bytes as they are; the explicit lengths 24 and 19 in the
        // table keep each NUL inside its string instead of ending the literal there.
        std::ofstream(dir.path + "/s.scr", std::ios::binary) << c.script;
        pty_pair line = make_pty();
        ASSERT_GE(line.master, 0);
        run_result p = run({bin("plover"), "s"}, dir.path, "", line.path);
        EXPECT_EQ(c.plover_code, p.code) << p.out;
        EXPECT_NE(std::string::npos, p.out.find(c.plover_shows)) << p.out;
        // Any sanitizer report counts as a failure, even when the exit code is right.
        EXPECT_EQ(std::string::npos, p.out.find("Sanitizer")) << p.out;
        run_result w = run({bin("wren"), "s"}, dir.path, "", line.path);
        EXPECT_EQ(c.wren_code, w.code) << w.out;
        EXPECT_EQ(std::string::npos, w.out.find("Sanitizer")) << w.out;
        close_pty(line);
    }
}

// A directory whose path is exactly this long (made of nested parts).
std::string dir_of_length(const std::string &base, size_t length)
{
    std::string path = base;
    while (path.size() < length) {
        // Each part is sized so that "/" plus the part lands exactly on length; for example, from
        // a 20-character base to 249, parts of 100, 100 and 26 give 121, 222 and 249.
        size_t part = std::min<size_t>(100, length - path.size() - 1);
        if (part == 0)
            part = 1;
        path += "/" + std::string(part, 'd');
        mkdir(path.c_str(), 0755);
    }
    return path;
}

TEST(FaultsInput, TermpathOfAnyLengthFindsTheFileOrIsRefused)
{
    work_dir dir;
    pty_pair line = make_pty();
    ASSERT_GE(line.master, 0);
    // The longest path that may be built: 255 characters with "/s.scr".
    std::string longest = dir_of_length(dir.path, 255 - 6);
    ASSERT_EQ(249u, longest.size());
    std::ofstream(longest + "/s.scr") << "1 9600 8N1\nQ 0\n";
    // A zero-filled file of full image size, 6472 bytes, for kestrel to load.
    std::ofstream(longest + "/s.emu", std::ios::binary) << std::string(6472, '\0');
    const struct {
        std::string termpath;
        bool found;
    } cases[] = {
        {longest, true},
        {longest + "/", false},  // one character over
        {std::string(10, 'a'), false},
        {std::string(255, 'b'), false},
        {std::string(300, 'c'), false},
        {std::string(5000, 'e'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.termpath.size());
        run_result p = run({bin("plover"), "s"}, dir.path, c.termpath, line.path);
        // When the file is found, the script's Q 0 gives exit 0; a refused path gives 2.
        EXPECT_EQ(c.found ? 0 : 2, p.code) << p.out;
        run_result w = run({bin("wren"), "s"}, dir.path, c.termpath, line.path);
        EXPECT_EQ(c.found ? 0 : 2, w.code) << w.out;
        if (!c.found) {  // the refusal names the whole path, however long
            // Only wren's output is searched for the path.
            EXPECT_NE(std::string::npos, w.out.find(c.termpath + "/s.scr")) << w.out.substr(0, 300);
        }
        // kestrel: with its file it runs until its input ends (99); without, it cannot write (2).
        run_result k = run({bin("kestrel"), "s"}, dir.path, c.termpath, line.path);
        // With no standard input, kestrel reaches end of input once it has its file and exits 99.
        EXPECT_EQ(c.found ? 99 : 2, k.code) << k.out.substr(0, 300);
        // The sanitizer check covers all three programs.
        for (const run_result *r : {&p, &w, &k})
            EXPECT_EQ(std::string::npos, r->out.find("Sanitizer")) << r->out.substr(0, 300);
    }
    close_pty(line);
}

}  // namespace
