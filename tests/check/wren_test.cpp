// wren as a program: its listing of every kind of line, its arguments and
// its script lookup.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "check/wren.h"
#include "platform/sim.h"
#include "tests/common/files.h"
#include "tests/common/sim_rig.h"
#include "tests/common/temp_dir.h"

namespace {

// The exit code of one wren run and everything it printed on the simulated console.
struct run_result {
    int code;
    std::string out;
};

// Scripts go into the one scratch directory shared by the whole test program; run_wren points
// TERMPATH there, and wren looks for <dir>/<name>.scr, as missing_script_names_its_path shows.
const char *script_dir(void)
{
    return scratch_dir();
}

void write_script(const char *name, const std::string &bytes)
{
    ASSERT_TRUE(write_file(std::string(script_dir()) + "/" + name + ".scr", bytes));
}

// argc is given apart from argv so a test can claim fewer or more arguments than it fills: argv
// always holds three entries and a null, argc 1 shows only the name and argc 3 adds arg2.
run_result run_wren(int argc, const char *arg1, const char *arg2 = nullptr)
{
    setenv("TERMPATH", script_dir(), 1);
    sim_reset();
    char name[] = "wren";
    char *argv[] = {name, const_cast<char *>(arg1), const_cast<char *>(arg2), nullptr};
    run_result result;
    result.code = sim_run(wren_main, argc, argv);
    result.out = console_text_now();
    return result;
}

// The first line, here nonsense settings, is never listed. Comments and blank lines print as
// "---", labels as "--- : n", and statements are numbered from 000. A label that is used but never
// defined is reported with its statement number, yet the run still exits 0.
TEST(wren, lists_every_kind_of_line)
{
    write_script("all",
                 "9 9 bad settings are not the checker's business\n"
                 "; dial the modem\n"
                 "\n"
                 "< ATDT5551212|\n"
                 ": 1\n"
                 "> 2 CONNECT\n"
                 "> 3 BUSY\n"
                 "P 30\n"
                 "R 1 3\n"
                 "? 4\n"
                 "! 100% lost~|\n"
                 "G 5\n"
                 ": 2\n"
                 "s 4 xrecv1k 1 57600 1 file\n"
                 "q 130\n"
                 ": 3\n"
                 "Q 0\n");
    run_result r = run_wren(2, "all");
    EXPECT_EQ(r.out, "Parsing...\n"
                     "--- ; dial the modem\n"
                     "---\n"
                     "000 < ATDT5551212|\n"
                     "--- : 1\n"
                     "001 > 2 CONNECT\n"
                     "002 > 3 BUSY\n"
                     "003 P 30\n"
                     "004 R 1 3\n"
                     "005 ? 4\n"
                     "006 ! 100% lost~|\n"
                     "007 G 5\n"
                     "--- : 2\n"
                     "008 s 4 xrecv1k 1 57600 1 file\n"
                     "009 q 130\n"
                     "--- : 3\n"
                     "010 Q 0\n"
                     "\n\nChecking branch label validity...\n"
                     "Unlisted label 4 at statement 5 (?).\n"
                     "Unlisted label 5 at statement 7 (g).\n"
                     "Unlisted label 4 at statement 8 (s).\n"
                     "\nDone.\n");
    EXPECT_EQ(r.code, 0);
}

// f 2 finds its label and passes; F 3 does not, and the report names it "(f)", so the command
// letter is shown in lower case. G 5 in the test above likewise appears as "(g)".
TEST(wren, lists_f_like_any_statement_and_checks_its_label)
{
    write_script("failed",
                 "1 2400 8N1\n"
                 "s 9 xsend1k 1 57600 1 file\n"
                 "f 2\n"
                 "F 3\n"
                 "Q 0\n"
                 ": 2\n"
                 "Q 130\n");
    run_result r = run_wren(2, "failed");
    EXPECT_EQ(r.out, "Parsing...\n"
                     "000 s 9 xsend1k 1 57600 1 file\n"
                     "001 f 2\n"
                     "002 F 3\n"
                     "003 Q 0\n"
                     "--- : 2\n"
                     "004 Q 130\n"
                     "\n\nChecking branch label validity...\n"
                     "Unlisted label 9 at statement 0 (s).\n"
                     "Unlisted label 3 at statement 2 (f).\n"
                     "\nDone.\n");
    EXPECT_EQ(r.code, 0);
}

// Whatever the first line holds, even nothing or text with no line end, it is skipped, so both
// phases run over no statements.
TEST(wren, empty_file_or_only_the_first_line_passes)
{
    for (const char *bytes : {"", "1 2400 8N1\n", "garbage without a line end"}) {
        SCOPED_TRACE(bytes);
        write_script("short", bytes);
        run_result r = run_wren(2, "short");
        EXPECT_EQ(r.out, "Parsing...\n\n\nChecking branch label validity...\n\nDone.\n");
        EXPECT_EQ(r.code, 0);
    }
}

// Both too few and too many arguments give the usage text, with no line end, and exit code 1.
TEST(wren, wrong_argument_count_prints_usage)
{
    for (int argc : {1, 3}) {
        run_result r = run_wren(argc, "a", "b");
        EXPECT_EQ(r.out, "USAGE: wren <sourcefile>");
        EXPECT_EQ(r.code, 1);
    }
}

TEST(wren, missing_script_names_its_path)
{
    run_result r = run_wren(2, "nosuch");
    EXPECT_EQ(r.out, "Error opening script file " + std::string(script_dir()) + "/nosuch.scr.\n");
    EXPECT_EQ(r.code, 2);
}

// A 300-character script name still appears whole in the error message.
TEST(wren, overlong_path_is_refused_whole)
{
    std::string base(300, 'n');
    run_result r = run_wren(2, base.c_str());
    EXPECT_EQ(r.out, "Error opening script file " + std::string(script_dir()) + "/" + base + ".scr.\n");
    EXPECT_EQ(r.code, 2);
}

// The line "x" is the skipped first line, and "cd" after the NUL is lost. The \xE9 line is listed
// before it fails, with exit code 10, and the label check never runs.
TEST(wren, nul_and_high_bytes_stay_inside_the_line)
{
    // A NUL ends the line as read; bytes above 127 are ordinary characters.
    static const char odd[] = "x\n! ab\0cd\n\xE9 1\n";
    write_script("odd", std::string(odd, sizeof odd - 1));
    run_result r = run_wren(2, "odd");
    EXPECT_EQ(r.out, "Parsing...\n000 ! ab\n001 \xE9 1\n*** Bad command character\n");
    EXPECT_EQ(r.code, 10);
}

} // namespace
