// One table of scripts run through both plover and wren: each program's
// exact report and exit code for every way a script can be refused, and for
// the edge cases the two must agree on.
#include <gtest/gtest.h>

#include <string>

#include "tests/script/script_fixture.h"

namespace {

// plover's progress lines, expected after "Parsing...\n" on every script that parses cleanly.
#define CHECKING "Checking branch label validity...\n"
#define EXECUTING "Executing...\n"
#define FELL "\nFell through end of program.\n"
// wren prints two newlines after its listing before the same progress line.
#define WREN_CHECKING "\n\nChecking branch label validity...\n"
#define DONE "\nDone.\n"

// The same script body must give these outputs and codes from both programs: plover numbers
// statements from 0 and exits 11 on a parse error, 10 on a bad command character and 13 on an
// unlisted label, while wren lists every line and exits 0 after unlisted labels.
struct parse_case {
    const char *behaviour;
    std::string body;           // the script after its init line
    std::string plover_out;     // after "Parsing...\n"
    int plover_code;
    // wren prints labels, comments and empty lines as "---" and statements with their three-digit
    // number, "***" lines for errors.
    std::string wren_out;       // after "Parsing...\n"
    int wren_code;
};

// Concatenates `times` copies of `line`, for scripts near the 255-statement limit.
std::string repeat(const std::string &line, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += line;
    return out;
}

// wren's listing of `times` lines "! a", numbered from `first`.
std::string listed(int first, int times)
{
    // A statement number's field in wren's listing is three zero-padded digits, so statement 7
    // lists as "007 ! a".
    std::string out;
    char number[16];
    for (int i = first; i < first + times; i++) {
        // %03d widens only: statement numbers here never pass 255, which fits the 16-byte buffer.
        snprintf(number, sizeof number, "%03d", i);
        out += std::string(number) + " ! a\n";
    }
    return out;
}

// With "! " before it, 77 x's make a 79-character line, which fills one read and leaves the line
// end to the next.
const std::string x77(77, 'x');
// 77 plus 21 x's after "! " make a 100-character line; the 21 x's come back as a statement of
// their own and fail the space rule.
const std::string x21(21, 'x');

// Branch labels keep only their low eight bits: 300 is checked as 44 (300 - 256), and a number
// past 32 bits stops at 2147483647, whose low eight bits give 255. Statements are counted but
// labels, comments and empty lines are not, so 255 statements pass and a 256th is refused; its own
// error is reported first. A Ctrl-Z ends the file, even in mid-line.
const parse_case parse_cases[] = {
    {"a label line without its space is refused", ":5\n",
     "Missing first delimiting space at statement 0.\nStatement reads:\n:5\n", 11,
     "--- :5\n*** Missing first delimiting space.\n", 11},
    {"a lone ! is refused by the space rule", "! a\n!\n",
     "Missing first delimiting space at statement 1.\nStatement reads:\n!\n", 11,
     "000 ! a\n001 !\n*** Missing first delimiting space.\n", 11},
    {"a comment needs no space", ";x\n\nQ 0\n", CHECKING EXECUTING, 0,
     "--- ;x\n---\n000 Q 0\n" WREN_CHECKING DONE, 0},
    {"a label definition without a number", "! a\n: x\n",
     "Bad scan of label (:) before statement 1.\n", 11,
     "000 ! a\n--- : x\n*** Bad scan of label (:)\n", 11},
    {"a label above 255", ": 256\n", "Label 256 out of range.\n", 11,
     "--- : 256\n*** Label out of range\n", 11},
    {"a negative label", ": -1\n", "Label -1 out of range.\n", 11,
     "--- : -1\n*** Label out of range\n", 11},
    {"a label defined twice", ": 3\n! a\n: 3\n", "Label 3 duplicated at statement 1.\n", 11,
     "--- : 3\n000 ! a\n--- : 3\n*** Label duplicated\n", 11},
    {"a lookfor without its label", "> x login:\n",
     "Bad scan of > at statement 0.\nStatement reads:\n> x login:\n", 11,
     "000 > x login:\n*** Bad scan\n", 11},
    {"a test without its label", "? \n", "Bad scan of ? at statement 0.\nStatement reads:\n? \n",
     11, "000 ? \n*** Bad scan\n", 11},
    {"a Goto without its label", "g -\n", "Bad scan of Goto at statement 0.\nStatement reads:\ng -\n",
     11, "000 g -\n*** Bad scan\n", 11},
    {"a Process without its seconds", "P x\n",
     "Bad scan of Process at statement 0.\nStatement reads:\nP x\n", 11,
     "000 P x\n*** Bad scan\n", 11},
    {"a Quit without its code", "q +\n", "Bad scan of Quit at statement 0.\nStatement reads:\nq +\n",
     11, "000 q +\n*** Bad scan\n", 11},
    {"a Retry with one number", "R 5 x\n",
     "Bad scan of Retry at statement 0.\nStatement reads:\nR 5 x\n", 11,
     "000 R 5 x\n*** Bad scan\n", 11},
    {"a System without its label", "s dir\n",
     "Bad scan of System at statement 0.\nStatement reads:\ns dir\n", 11,
     "000 s dir\n*** Bad scan\n", 11},
    {"Quit 1 is reserved", "Q 1\n", "Quit with reserved exit code (!=0&&<128) at statement 0.\n", 11,
     "000 Q 1\n*** Quit with reserved exit code (!=0&&<128)\n", 11},
    {"Quit 127 is reserved", "Q 127\n",
     "Quit with reserved exit code (!=0&&<128) at statement 0.\n", 11,
     "000 Q 127\n*** Quit with reserved exit code (!=0&&<128)\n", 11},
    {"Quit -1 is reserved", "Q -1\n",
     "Quit with reserved exit code (!=0&&<128) at statement 0.\n", 11,
     "000 Q -1\n*** Quit with reserved exit code (!=0&&<128)\n", 11},
    {"Quit 255 passes", "Q 255\n", CHECKING EXECUTING, 255,
     "000 Q 255\n" WREN_CHECKING DONE, 0},
    {"upper-case S is no command character", "S 1 dir\n",
     "Bad command character S at statement 0.\nStatement reads:\nS 1 dir\n", 10,
     "000 S 1 dir\n*** Bad command character\n", 10},
    {"lower-case s is a System statement", "s 1 dir\n: 1\nQ 130\n",
     CHECKING EXECUTING "\n\nBack to script.\n", 130,
     "000 s 1 dir\n--- : 1\n001 Q 130\n" WREN_CHECKING DONE, 0},
    {"a branch to 300 is checked as label 44", "G 300\n: 1\n",
     CHECKING "Unlisted label 44 at statement 0 (g).\n", 13,
     "000 G 300\n--- : 1\n" WREN_CHECKING "Unlisted label 44 at statement 0 (g).\n" DONE, 0},
    {"a branch to 300 reaches label 44", "G 300\nQ 128\n: 44\n", CHECKING EXECUTING FELL, 100,
     "000 G 300\n001 Q 128\n--- : 44\n" WREN_CHECKING DONE, 0},
    {"plover stops at the first unlisted label, wren lists all", "r 7 2\n> 9 OK\ns 1 x\n: 1\n",
     CHECKING "Unlisted label 7 at statement 0 (r).\n", 13,
     "000 r 7 2\n001 > 9 OK\n002 s 1 x\n--- : 1\n" WREN_CHECKING
     "Unlisted label 7 at statement 0 (r).\nUnlisted label 9 at statement 1 (>).\n" DONE,
     0},
    // Numbers past 32 bits stop at the largest 32-bit value, on every host;
    // 2^32 + 1 must not wrap round to 1.
    {"a label past 32 bits is the largest 32-bit number", ": 4294967297\n",
     "Label 2147483647 out of range.\n", 11, "--- : 4294967297\n*** Label out of range\n", 11},
    {"a label far below -2^31 is the lowest but one", ": -99999999999999999999\n",
     "Label -2147483647 out of range.\n", 11,
     "--- : -99999999999999999999\n*** Label out of range\n", 11},
    {"a branch past 32 bits is checked as label 255", "G 4294967297\n: 1\n",
     CHECKING "Unlisted label 255 at statement 0 (g).\n", 13,
     "000 G 4294967297\n--- : 1\n" WREN_CHECKING "Unlisted label 255 at statement 0 (g).\n" DONE, 0},
    {"a Quit code past 32 bits is the largest 16-bit code", "Q 4294967424\n", CHECKING EXECUTING,
     32767, "000 Q 4294967424\n" WREN_CHECKING DONE, 0},
    {"a label stands for the next statement", "G 1\n: 1\nQ 130\n", CHECKING EXECUTING, 130,
     "000 G 1\n--- : 1\n001 Q 130\n" WREN_CHECKING DONE, 0},
    {"nothing after the init line", "", CHECKING EXECUTING FELL, 100, WREN_CHECKING DONE, 0},
    {"255 statements pass", "Q 0\n" + repeat("! a\n", 254), CHECKING EXECUTING, 0,
     "000 Q 0\n" + listed(1, 254) + WREN_CHECKING DONE, 0},
    {"a 256th statement is too long, even last in the file",
     "Q 0\n" + repeat("! a\n", 254) + ": 1\n;\n\n! a\n", "Program too long.\n", 11,
     "000 Q 0\n" + listed(1, 254) + "--- : 1\n--- ;\n---\n" + listed(255, 1) +
         "Program too long.\n",
     11},
    {"the 256th statement's own error comes first", repeat("! a\n", 255) + "Q 5\n",
     "Quit with reserved exit code (!=0&&<128) at statement 255.\n", 11,
     listed(0, 255) + "255 Q 5\n*** Quit with reserved exit code (!=0&&<128)\n", 11},
    {"a line of 79 characters leaves its line end to the next read",
     "! " + x77 + "\nQ 130\n", CHECKING EXECUTING + x77, 130,
     "000 ! " + x77 + "\n---\n001 Q 130\n" WREN_CHECKING DONE, 0},
    {"a line of 100 characters is read as 79 and 21", "! " + x77 + x21 + "\nQ 130\n",
     "Missing first delimiting space at statement 1.\nStatement reads:\n" + x21 + "\n", 11,
     "000 ! " + x77 + "\n001 " + x21 + "\n*** Missing first delimiting space.\n", 11},
    {"CR LF is one line end", "! a|\r\n\r\nQ 130\r\n", CHECKING EXECUTING "a\n", 130,
     "000 ! a|\n---\n001 Q 130\n" WREN_CHECKING DONE, 0},
    {"Ctrl-Z ends a DOS text file, also inside a line", "! a\r\nQ 130\x1a\r\njunk\r\n",
     CHECKING EXECUTING "a", 130, "000 ! a\n001 Q 130\n" WREN_CHECKING DONE, 0},
    // f, this suite's own statement, is read like the other branches.
    {"an f without its label", "f x\n", "Bad scan of f at statement 0.\nStatement reads:\nf x\n", 11,
     "000 f x\n*** Bad scan\n", 11},
    {"an F without its label is named f too", "! a\nF -\n",
     "Bad scan of f at statement 1.\nStatement reads:\nF -\n", 11, "000 ! a\n001 F -\n*** Bad scan\n", 11},
    {"f needs its space", "f1\n", "Missing first delimiting space at statement 0.\nStatement reads:\nf1\n", 11,
     "000 f1\n*** Missing first delimiting space.\n", 11},
    {"an f to an undefined label is reported with kind f", "Q 128\nF 300\nf 7\n: 7\n",
     CHECKING "Unlisted label 44 at statement 1 (f).\n", 13,
     "000 Q 128\n001 F 300\n002 f 7\n--- : 7\n" WREN_CHECKING "Unlisted label 44 at statement 1 (f).\n" DONE,
     0},
    {"f before any System statement goes on", "f 1\nQ 130\n: 1\nQ 131\n", CHECKING EXECUTING, 130,
     "000 f 1\n001 Q 130\n--- : 1\n002 Q 131\n" WREN_CHECKING DONE, 0},
};

// Each case checks plover and then wren on the same body, both with their outputs compared after
// "Parsing...\n".
TEST(parse_table, plover_and_wren_report_each_case)
{
    for (const parse_case &c : parse_cases) {
        SCOPED_TRACE(c.behaviour);
        // run_plover supplies the init line; `body` is the rest of the script.
        run_result plover = run_plover(c.body);
        EXPECT_EQ(plover.out, c.plover_out);
        EXPECT_EQ(plover.code, c.plover_code);
        // wren only parses and checks labels, so its exit code comes from the parse alone, and a
        // Quit code in the script has no effect on it.
        run_result wren = run_wren(c.body);
        EXPECT_EQ(wren.out, c.wren_out);
        EXPECT_EQ(wren.code, c.wren_code);
    }
}

// Init-line numbers past 32 bits must clamp rather than wrap: the port stops at the largest 32-bit
// value and is refused with code 4, and the speed likewise with code 5.
TEST(parse_init_line, numbers_past_32_bits_choose_no_port_and_no_speed)
{
    // Wrapped round to 32 bits, 2^32 + 1 and 2^32 + 9600 would be port 1 and 9600 bps.
    const struct {
        const char *init;
        const char *refusal;
        int code;
    } cases[] = {
        {"4294967297 9600 8N1\n", "Bad port choice.\n", 4},
        {"1 4294976896 8N1\n", "Bad speed.\n", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.init);
        // run_plover_script takes the whole script including its init line, which run_plover would
        // otherwise supply.
        run_result plover = run_plover_script(std::string(c.init) + "Q 130\n");
        // Only the refusal line is checked, so other output around it may differ.
        EXPECT_NE(plover.out.find(c.refusal), std::string::npos) << plover.out;
        EXPECT_EQ(plover.code, c.code);
    }
}

} // namespace
