// plover's executor on the simulated line, in virtual time: lookfors and
// Process, Retry, the test statement, System, Quit and falling through.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/sim.h"
#include "tests/script/script_fixture.h"

namespace {

// Virtual time is counted in microseconds, the unit of line_at, sim_now_us and SIM_TICK_US.
const uint64_t SECOND = 1000000;
// Modem status bits as a UART reports them; setting DSR and DCD without MSR_CTS holds CTS down.
const uint8_t MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_DCD = 0x80;

// After "Executing...\n".
std::string executed(const run_result &r)
{
    // 13 is the length of "Executing...\n", so the result starts with the first thing the script
    // itself printed or showed.
    size_t at = r.out.find("Executing...\n");
    // When plover never reached execution, the whole output comes back behind a marker, so an
    // expectation on it fails and shows why.
    return at == std::string::npos ? "(not executed) " + r.out : r.out.substr(at + 13);
}

// Schedules `bytes` to arrive on the simulated line at virtual time `at_us`.
void line_at(uint64_t at_us, const std::string &bytes)
{
    sim_line_at(at_us, bytes.data(), bytes.size(), 0);
}

// Arms a lookfor for `text` on label 1, processes up to 5 seconds: exit 130
// when it completes, 128 when the time runs out.
const char *LOOKFOR_SCRIPT_TAIL = "P 5\nQ 128\n: 1\nQ 130\n";

// One matching rule: `received` arrives one second in, and `code` is 130 when the lookfor
// completes within the Process or 128 when it times out.
struct lookfor_case {
    const char *behaviour;
    const char *lookfor;   // the lookfor line
    // A std::string, so a case can give an explicit length for bytes above 0x7F.
    std::string received;
    int code;
};

// No retry after a mismatch: in "OOK" the first O matches, the second O fails the K and restarts
// the match without being tried as a new start, so the K matches nothing; in "xOK" the x fails and
// the O starts cleanly. Only the low seven bits are compared, so 0xCF (0x4F after masking) is an
// O. With two spaces the text begins after the first, so it is "1 OK".
const lookfor_case lookfor_cases[] = {
    {"login: completes", "> 1 login:\n", "Welcome\r\nlogin:", 130},
    {"OK is not found in OOK", "> 1 OK\n", "OOK", 128},
    {"OK is found in xOK", "> 1 OK\n", "xOK", 130},
    {"aab is not found in aaab", "> 1 aab\n", "aaab", 128},
    {"OK CR matches the line end OK CR LF", "> 1 OK|\n", "OK\r\n", 130},
    {"a line feed neither advances nor breaks a match", "> 1 OK|\n", "O\nK\n\r", 130},
    {"line feeds between the characters are skipped", "> 1 OK\n", "O\n\nK", 130},
    {"0xCF matches the letter O", "> 1 OK\n", "\xCFK", 130},
    {"upper and lower case differ", "> 1 OK\n", "ok", 128},
    {"an empty text completes on a byte with low seven bits zero", "> 1\n",
     std::string("abc\x80", 4), 130},
    {"an empty text ignores other bytes", "> 1\n", "abc", 128},
    {"a text after two spaces starts at the label", ">  1 OK\n", "OK", 128},
    {"the same text after two spaces is found", ">  1 OK\n", "1 OK", 130},
};

// Each case resets the simulator so no bytes, keys or lookfors carry over from the previous one.
TEST(lookfor, matching_rules)
{
    for (const lookfor_case &c : lookfor_cases) {
        SCOPED_TRACE(c.behaviour);
        sim_reset();
        line_at(SECOND, c.received);
        run_result r = run_plover_now(std::string(c.lookfor) + LOOKFOR_SCRIPT_TAIL);
        EXPECT_EQ(r.code, c.code);
    }
}

// Bytes that arrive before a lookfor is armed wait in the receive ring and are still matched once
// it is.
TEST(lookfor, text_already_in_the_ring_completes_at_once)
{
    // The prompt arrives while the script is still sending, before the lookfor.
    sim_reset();
    line_at(0, "login:");
    // The CR is sent first, so "login:" is already in the ring when the lookfor is armed; the
    // Process then ends at once instead of waiting up to 30 seconds.
    run_result r = run_plover_now("< \r|\n> 1 login:\nP 30\nQ 128\n: 1\nQ 130\n");
    EXPECT_EQ(r.code, 130);
    // The bytes that completed the match are still shown by the Process.
    EXPECT_EQ(executed(r), "login:");
    EXPECT_LT(sim_now_us(), SECOND);
}

// Both texts complete on the same K, and the lookfor armed first (label 2) decides the branch, so
// the exit is 131.
TEST(lookfor, first_armed_wins_on_a_shared_byte)
{
    sim_reset();
    line_at(0, "OK");
    run_result r = run_plover_now("> 2 K\n> 1 OK\nP 5\nQ 128\n: 1\nQ 130\n: 2\nQ 131\n");
    EXPECT_EQ(r.code, 131);
}

// One HELLO plus fifteen "never" lookfors fill the sixteen places; the seventeenth (HI) is refused
// with one message, so HI on the line completes nothing.
TEST(lookfor, seventeenth_is_refused_once_and_sixteen_still_work)
{
    std::string script = "> 1 HELLO\n";
    for (int i = 0; i < 15; i++)
        script += "> 2 never\n";
    script += "> 2 HI\n";  // the 17th: ignored
    script += "P 5\nQ 128\n: 1\nQ 130\n: 2\nQ 131\n";
    sim_reset();
    line_at(0, "HI HELLO");
    run_result r = run_plover_now(script);
    EXPECT_EQ(r.code, 130);
    // The refusal is printed during parsing of the statements being executed, before any received
    // byte is shown.
    EXPECT_EQ(executed(r), "Too many lookfors (>).\nHI HELLO");
}

// "OK" arrives at 3 s, after "P 1" has ended at about 2 s; that Process disarms the lookfor, so "P
// 5" sees the text but nothing completes and the exit is 128.
TEST(lookfor, a_process_disarms_every_lookfor)
{
    sim_reset();
    line_at(3 * SECOND, "OK");
    run_result r = run_plover_now("> 1 OK\nP 1\nP 5\nQ 128\n: 1\nQ 130\n");
    EXPECT_EQ(r.code, 128);
}

TEST(process, shows_every_byte_unchanged)
{
    sim_reset();
    // A NUL, 0xFF, a bare CR and LF, a printf-style "%s" and 0x80: each must come out exactly as
    // it arrived.
    const std::string bytes("A\xFF\0\r\n%s\x80", 8);
    line_at(0, bytes);
    run_result r = run_plover_now("P 2\nQ 130\n");
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(executed(r), bytes);
}

// A Process counts whole seconds from the next second boundary, so "P 0" ends at 1 s, within one
// tick.
TEST(process, zero_seconds_ends_at_the_next_second)
{
    sim_reset();
    run_result r = run_plover_now("P 0\nQ 130\n");
    EXPECT_EQ(r.code, 130);
    EXPECT_GE(sim_now_us(), SECOND);
    EXPECT_LT(sim_now_us(), SECOND + SIM_TICK_US);
}

// A negative count ends the Process before it reads the line, so "AB" stays unshown and no second
// passes.
TEST(process, negative_seconds_end_at_once_without_taking_a_byte)
{
    sim_reset();
    line_at(0, "AB");
    run_result r = run_plover_now("P -1\nQ 130\n");
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(executed(r), "");
    EXPECT_LT(sim_now_us(), SECOND);
}

// Even with the simulated calendar base moved, "P 30" started at 0 ends after 31 s: the first
// partial second plus thirty whole ones.
TEST(process, runs_its_seconds_then_goes_on)
{
    sim_reset();
    sim_set_calendar_base(1000);
    run_result r = run_plover_now("P 30\nQ 130\n");
    EXPECT_EQ(r.code, 130);
    EXPECT_GE(sim_now_us(), 31 * SECOND);
    EXPECT_LT(sim_now_us(), 31 * SECOND + SIM_TICK_US);
}

// Both a plain character key and a key whose low byte is zero are read and discarded, so none is
// left waiting afterwards.
TEST(process, keys_typed_meanwhile_are_thrown_away)
{
    sim_reset();
    sim_key_at(SECOND, 'x');
    sim_key_at(SECOND, 0x3B00);  // F1: a key without a character code
    run_result r = run_plover_now("P 3\nQ 130\n");
    EXPECT_EQ(r.code, 130);
    EXPECT_FALSE(key_waiting());
}

// A break arriving at 2 s cuts the 30-second Process short with exit code 99.
TEST(process, a_break_ends_it_with_99)
{
    sim_reset();
    sim_break_at(2 * SECOND);
    run_result r = run_plover_now("P 30\nQ 130\n");
    EXPECT_EQ(r.code, 99);
}

// "R 2 3" falls through to "G 1" on its first two passes and branches to label 2 on the third,
// then counts from zero again; "R 3 3" counts the b passes the same way. So the output is "aaab"
// three times, and the third b reaches "Q 130".
TEST(retry, count_three_branches_every_third_pass_and_starts_again)
{
    run_result r = run_plover(": 1\n! a\nR 2 3\nG 1\n: 2\n! b\nR 3 3\nG 1\n: 3\nQ 130\n");
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(executed(r), "aaabaaabaaab");
}

// For counts 1, 0 and -5, each Retry branches on its first pass, so neither Quit 128 nor Quit 129
// is reached.
TEST(retry, count_of_one_or_less_branches_every_time)
{
    for (const char *count : {"1", "0", "-5"}) {
        SCOPED_TRACE(count);
        run_result r = run_plover(std::string("R 1 ") + count + "\nQ 128\n: 1\nR 2 " + count +
                                  "\nQ 129\n: 2\nQ 130\n");
        EXPECT_EQ(r.code, 130);
    }
}

// After sim_reset with no MSR change, "? 1" does not branch, so the reset state has CTS up; DSR
// and DCD alone make it branch.
TEST(test_statement, branches_while_cts_is_down)
{
    const char *script = "? 1\nQ 128\n: 1\nQ 130\n";
    sim_reset();
    sim_msr_at(0, MSR_DSR | MSR_DCD);
    EXPECT_EQ(run_plover_now(script).code, 130);
    sim_reset();
    EXPECT_EQ(run_plover_now(script).code, 128);
}

// Holds the text of the last command the hook was given.
std::string command_seen;
bool command_starts(const char *text, void *)
{
    command_seen = text;
    // Returning true reports that the command started.
    return true;
}

// No command hook is installed here; the System statement still prints its blank lines and "Back
// to script." and branches to label 1.
TEST(system, no_interpreter_branches_to_its_label)
{
    run_result r = run_plover("s 1 xrecv1k 1 57600 1 file\nQ 128\n: 1\nQ 130\n");
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(executed(r), "\n\nBack to script.\n");
}

TEST(system, runs_the_command_and_the_ring_keeps_its_bytes)
{
    sim_reset();
    command_seen.clear();
    sim_set_command(command_starts, nullptr);
    line_at(0, "hi");
    run_result r = run_plover_now("s 1 echo a|b ~\n> 2 hi\nP 2\nQ 128\n: 1\nQ 129\n: 2\nQ 130\n");
    EXPECT_EQ(r.code, 130);
    // In the command text '|' becomes CR and '~' is passed through unchanged.
    EXPECT_EQ(command_seen, "echo a\rb ~");
    // "hi" arrived before the command ran; it stays in the ring across the System statement and
    // completes lookfor 2 afterwards.
    EXPECT_EQ(executed(r), "\n\nBack to script.\nhi");
}

// The far end of run_command: "no-interpreter" starts nothing; any other
// command starts, and succeeds only as "exit 0".
bool command_by_its_text(const char *text, void *)
{
    // Returning false means nothing started, which makes the System statement branch.
    if (strcmp(text, "no-interpreter") == 0)
        return false;
    // sim_set_command_fails sets whether the started command counts as failed.
    sim_set_command_fails(strcmp(text, "exit 0") != 0);
    return true;
}

// A script and the exit code it must reach under command_by_its_text.
struct failed_case {
    const char *behaviour;
    const char *script;
    int code;
};

// Exit 130 where f goes on, 131 where it branches; 132/133 behind a System
// statement that branched.
const failed_case failed_cases[] = {
    {"a command that exits 0: f goes on", "s 9 exit 0\nf 1\nQ 130\n: 1\nQ 131\n: 9\nQ 132\n", 130},
    {"a command that exits 1: f branches", "s 9 exit 1\nf 1\nQ 130\n: 1\nQ 131\n: 9\nQ 132\n", 131},
    {"a command ended by a signal: F branches", "s 9 kill -KILL $$\nF 1\nQ 130\n: 1\nQ 131\n: 9\nQ 132\n", 131},
    {"no interpreter: s branches, and f there branches too", "s 9 no-interpreter\nQ 130\n: 9\nf 1\nQ 132\n: 1\nQ 133\n",
     133},
    {"before any System statement f goes on, also after a failed run", "f 1\nQ 130\n: 1\nQ 131\n", 130},
    {"only the last System statement counts: failed, then worked",
     "s 9 exit 1\ns 9 exit 0\nf 1\nQ 130\n: 1\nQ 131\n: 9\nQ 132\n", 130},
    {"only the last System statement counts: worked, then failed",
     "s 9 exit 0\ns 9 exit 3\nf 1\nQ 130\n: 1\nQ 131\n: 9\nQ 132\n", 131},
    {"the answer stands until the next System statement", "s 9 exit 2\nf 2\nQ 130\n: 2\nf 1\nQ 134\n: 1\nQ 131\n: 9\nQ 132\n",
     131},
};

// Each case resets the simulator and installs command_by_its_text, so the f state from one script
// never carries into the next.
TEST(failed_statement, branches_on_the_last_system_commands_result)
{
    for (const failed_case &c : failed_cases) {
        SCOPED_TRACE(c.behaviour);
        sim_reset();
        sim_set_command(command_by_its_text, nullptr);
        run_result r = run_plover_now(c.script);
        EXPECT_EQ(r.code, c.code) << r.out;
    }
}

// f only branches: nothing appears beyond the System statement's own messages and no byte goes out
// on the line.
TEST(failed_statement, prints_nothing_and_sends_nothing)
{
    sim_reset();
    sim_set_command(command_by_its_text, nullptr);
    run_result r = run_plover_now("s 9 exit 1\nf 1\nQ 130\n: 1\nQ 131\n: 9\nQ 132\n");
    EXPECT_EQ(r.code, 131);
    EXPECT_EQ(executed(r), "\n\nBack to script.\n");
    EXPECT_EQ(line_sent(), "");
}

// Reset to -2 before each case, so a hook that was never called shows up apart from -1, which
// means nothing was offered.
int byte_handed_over;

bool command_notes_the_offer(const char *, void *)
{
    // Records, at the moment the command starts, the byte plover offers it.
    byte_handed_over = sim_handed_over();
    return true;
}

// What a System statement offers its command: the last byte other than CR
// and LF, when it came within the second before the release.
TEST(system, offers_the_command_the_last_byte_the_line_said_within_a_second)
{
    // 5000 bytes, more than the receive ring holds, so the ring overflows before the release.
    const std::string many(5000, 'a');
    // Each case sets up the line, runs `body` and then a System statement whose hook records the
    // offer; 130 means the System statement did not branch.
    const struct {
        const char *behaviour;
        const char *body;  // the System statement follows
        std::vector<std::pair<uint64_t, std::string>> line;
        int offered;
    } cases[] = {
        // "P 3" ends just after 4 s.
        {"a start request that a Process took", "P 3\n", {{3500000, "ready\r\nC"}}, 'C'},
        {"CR and LF after it leave it the last", "P 3\n", {{3500000, "C\r\n"}}, 'C'},
        {"a byte after it is offered instead", "P 3\n", {{3500000, "Cx"}}, 'x'},
        {"older than a second: nothing", "P 3\n", {{2900000, "C"}}, -1},
        {"a line end within the second does not make it new", "P 3\n", {{2900000, "C"}, {3500000, "\r\n"}}, -1},
        {"nothing received: nothing", "P 3\n", {}, -1},
        // The lookfor ends the Process on "ready": the rest waits in the ring.
        {"a start request still in the ring", "> 1 ready\nP 9\n: 1\n", {{500000, "ready\r\nC"}}, 'C'},
        // Four pauses of 9 ticks: 5000 bytes overflow the ring, the release drops the rest.
        {"a start request the release drops", "< ~~~~\n", {{1500000, many + "C"}}, 'C'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        sim_reset();
        byte_handed_over = -2;
        sim_set_command(command_notes_the_offer, nullptr);
        for (const auto &bytes : c.line)
            line_at(bytes.first, bytes.second);
        // Label 9 leads to Quit 128, so a System statement that branches fails the exit check as
        // well.
        run_result r = run_plover_now(std::string(c.body) + "s 9 xsend1k 1 2400 1 f\nQ 130\n: 9\nQ 128\n");
        EXPECT_EQ(r.code, 130);
        EXPECT_EQ(byte_handed_over, c.offered);
    }
}

TEST(send, text_with_pauses_then_falls_through)
{
    sim_reset();
    // "+++", three pauses (one per ~), "ATH0" and a CR for '|'; with no Quit the program runs off
    // its end and exits with 100.
    run_result r = run_plover_now("< +++~~~ATH0|\n");
    EXPECT_EQ(r.code, 100);
    EXPECT_EQ(line_sent(), "+++ATH0\r");
    EXPECT_EQ(executed(r), "\nFell through end of program.\n");
    // Three pauses of 9 ticks each.
    EXPECT_GE(sim_now_us(), 27 * SIM_TICK_US);
    EXPECT_LT(sim_now_us(), 30 * SIM_TICK_US);
}

// With CTS down at the start, the send waits until CTS rises at 2 s; the key typed during the wait
// is swallowed, not kept.
TEST(send, waits_while_cts_is_down_and_keys_are_swallowed)
{
    sim_reset();
    sim_msr_at(0, MSR_DSR | MSR_DCD);
    sim_key_at(SECOND, 'q');
    sim_msr_at(2 * SECOND, MSR_CTS | MSR_DSR | MSR_DCD);
    run_result r = run_plover_now("< AT|\nQ 130\n");
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(line_sent(), "AT\r");
    EXPECT_GE(sim_now_us(), 2 * SECOND);
    EXPECT_FALSE(key_waiting());
}

// CTS never rises, so the break at 3 s ends the blocked send with 99 before any byte goes out.
TEST(send, a_break_ends_a_send_blocked_by_cts)
{
    sim_reset();
    sim_msr_at(0, MSR_DSR | MSR_DCD);
    sim_break_at(3 * SECOND);
    run_result r = run_plover_now("< AT|\nQ 130\n");
    EXPECT_EQ(r.code, 99);
    EXPECT_EQ(line_sent(), "");
}

// Label 1 stands for the statement after it, and nothing follows, so the branch runs off the end
// with exit code 100.
TEST(flow, goto_past_the_end_falls_through)
{
    run_result r = run_plover("G 1\nQ 128\n: 1\n");
    EXPECT_EQ(r.code, 100);
    EXPECT_EQ(executed(r), "\nFell through end of program.\n");
}

// sim_io_log lists the simulated port writes in order; the last one must be to COM1's base 0x3F8
// plus 4, the modem control register.
TEST(flow, quit_130_closes_the_port)
{
    run_result r = run_plover("Q 130\n");
    EXPECT_EQ(r.code, 130);
    size_t count = 0;
    const sim_io_write *log = sim_io_log(&count);
    ASSERT_GT(count, 0u);
    // The last write of a closing puts back MCR as it was found.
    EXPECT_EQ(log[count - 1].port, 0x3F8 + 4);
}

// Display copies '%' literally, writes a bell for '~' and a newline for '|'.
TEST(display, text_is_never_a_format)
{
    run_result r = run_plover("! 100%s %d%% done~|\nQ 130\n");
    EXPECT_EQ(executed(r), "100%s %d%% done\a\n");
}

} // namespace
