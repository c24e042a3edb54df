// plover's own records in the line trace, on the simulated line: what each
// statement did, in order, with its statement number and file line, and a
// loop's identical records written once and counted.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim.h"
#include "tests/script/script_fixture.h"

namespace {

// Simulated times are in microseconds; this is one second.
const uint64_t SECOND = 1000000;
// Modem status bits: clear to send, data set ready, carrier detect.
const uint8_t MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_DCD = 0x80;

std::string trace_now()
{
    size_t length = 0;
    const char *text = sim_trace(&length);
    return std::string(text, length);
}

// Command hook for sim_set_command; it ignores its arguments and returns true.
bool started_and_failed(const char *, void *) { return true; }

struct story_case {
    const char *behaviour;
    std::string body;      // after the init line
    std::string received;  // arriving at 1 s
    bool cts_p;
    int code;
    std::string trace;
};

const story_case story_cases[] = {
    {"a lookfor completes a Process, a test passes, f follows a failed command, a Quit",
     "; dial\n"
     "< ATDT1|\n"
     "> 1 CONNECT\n"
     "> 3 \"B\\USY|\xE9\n"
     "P 5\n"
     "Q 128\n"
     ": 1\n"
     "? 3\n"
     "s 3 xrecv1k 1 2400 1 got.bin\n"
     "f 3\n"
     "Q 130\n"
     ": 3\n"
     "Q 131\n",
     "\r\nCONNECT 2400\r\n", true, 131,
     "script 1 line 4 lookfor \"CONNECT\" armed, label 1\n"
     "script 2 line 5 lookfor \"\\\"B\\\\USY\\x0d\\xe9\" armed, label 3\n"
     "script 3 line 6 process 5 s\n"
     "script 3 line 6 process found \"CONNECT\" (statement 1 line 4), to label 1\n"
     "script 5 line 9 test ready\n"
     "script 7 line 11 f command failed, to label 3\n"
     "script 9 line 14 quit code 131\n"},
    // The comment on line 2 is longer than a read takes: its rest is still line 2.
    {"time running out, a Retry that branches, a test that fails, f before any command, the end",
     ";" + std::string(78, 'x') + "; more of line 2\n"
     "f 9\n"
     ": 1\n"
     "P 0\n"
     "R 2 2\n"
     "G 1\n"
     ": 2\n"
     "? 9\n"
     "Q 130\n"
     ": 9\n",
     "", false, 100,
     "script 0 line 3 f command did not fail\n"
     "script 1 line 5 process 0 s\n"
     "script 1 line 5 process time ran out\n"
     "script 1 line 5 process 0 s\n"
     "script 1 line 5 process time ran out\n"
     "script 2 line 6 retry count 2 reached, to label 2\n"
     "script 4 line 9 test not ready, to label 9\n"
     "script 6 fell through the end\n"},
};

// Each row starts from a reset with the trace on, and with the command hook reporting failure so f
// has a failed command to see.
TEST(trace_events, each_statement_tells_what_it_did_in_order)
{
    for (const story_case &c : story_cases) {
        SCOPED_TRACE(c.behaviour);
        sim_reset();
        sim_set_trace(true);
        sim_set_command(started_and_failed, nullptr);
        sim_set_command_fails(true);
        // Without CTS, DSR and DCD are up from the start, so "?" reports not ready.
        if (!c.cts_p)
            sim_msr_at(0, MSR_DSR | MSR_DCD);
        // The received bytes arrive one second in.
        sim_line_at(SECOND, c.received.data(), c.received.size(), 0);
        run_result r = run_plover_now(c.body);
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_EQ(trace_now(), c.trace);
    }
}

// A test that waits for CTS in a loop with a pause; CTS rises at 3 s.
const char cts_loop[] =
    ": 1\n"
    "? 2\n"
    "Q 130\n"
    ": 2\n"
    "< ~\n"
    "G 1\n";

struct loop_case {
    const char *behaviour;
    std::string body;
    uint64_t cts_up_at;  // 0: never
    uint64_t break_at;   // 0: none
    int code;
    std::string trace;
};

// In the cts_loop rows, the not-ready record comes seven times before 3 s: it is written once and
// then counted as repeated 6 times. In the last row, 16 lookfors on "x" are armed before the 17th
// and 18th are refused, and the "y" lookfors are then refused as well.
const loop_case loop_cases[] = {
    {"a run ends when another record comes", cts_loop, 3 * SECOND, 0, 130,
     "script 0 line 3 test not ready, to label 2\n"
     "script last record repeated 6 times\n"
     "script 0 line 3 test ready\n"
     "script 1 line 4 quit code 130\n"},
    {"a run still going is counted at the end", cts_loop, 0, 3 * SECOND, 99,
     "script 0 line 3 test not ready, to label 2\n"
     "script last record repeated 6 times\n"},
    {"one repeat, and a refused lookfor after sixteen armed",
     ": 1\n"
     "> 2 x\n"
     "R 3 18\n"
     "G 1\n"
     ": 3\n"
     "> 2 y\n"
     "> 2 y\n"
     "Q 130\n"
     ": 2\n"
     "Q 131\n",
     0, 0, 130,
     "script 0 line 3 lookfor \"x\" armed, label 2\n"
     "script last record repeated 15 times\n"
     "script 0 line 3 lookfor \"x\" not armed: too many lookfors, label 2\n"
     "script last record repeated 1 time\n"
     "script 1 line 4 retry count 18 reached, to label 3\n"
     "script 3 line 7 lookfor \"y\" not armed: too many lookfors, label 2\n"
     "script 4 line 8 lookfor \"y\" not armed: too many lookfors, label 2\n"
     "script 5 line 9 quit code 130\n"},
};

TEST(trace_events, identical_records_in_a_row_are_written_once_and_counted)
{
    for (const loop_case &c : loop_cases) {
        SCOPED_TRACE(c.behaviour);
        sim_reset();
        sim_set_trace(true);
        // CTS is down from the start.
        sim_msr_at(0, MSR_DSR | MSR_DCD);
        if (c.cts_up_at)
            sim_msr_at(c.cts_up_at, MSR_CTS | MSR_DSR | MSR_DCD);
        if (c.break_at)
            sim_break_at(c.break_at);
        run_result r = run_plover_now(c.body);
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_EQ(trace_now(), c.trace);
    }
}

TEST(trace_events, nothing_is_recorded_with_the_trace_off)
{
    sim_reset();
    // Without a sim_set_trace call after the reset, the trace stays empty. Exit 130 shows that the
    // test at "? 1" found the simulated line ready by default.
    run_result r = run_plover_now("> 1 x\nP 0\n? 1\nQ 130\n: 1\nQ 131\n");
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(trace_now(), "");
}

}  // namespace
