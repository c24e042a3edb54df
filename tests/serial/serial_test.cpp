// The serial driver on the simulated PC: register sequences, restoring,
// receiving through the interrupt, sends under CTS, and tick waits.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "platform/sim.h"
#include "serial/serial.h"
#include "tests/common/sim_rig.h"

SERIAL_PROGRAM(256, false);

namespace {

// Copies the simulator's log of port writes since the last sim_io_log_clear() into a vector for
// comparison.
std::vector<sim_io_write> io_writes()
{
    size_t count = 0;
    const sim_io_write *log = sim_io_log(&count);
    return std::vector<sim_io_write>(log, log + count);
}

// The BIOS tick count now; the midnight flag is read and dropped.
uint32_t ticks_now()
{
    bool midnight_p;
    return bios_ticks(&midnight_p);
}

// runner picks whether port_close() restores the UART as found (true) or leaves DTR and RTS up
// (false), as RunnerCloseRestores... checks.
void fresh(bool runner)
{
    sim_reset();
    serial_init();
    serial_runner_p = runner;
}

// On a refusal, the ASSERT ends only configure(), not the calling test.
void configure(int32_t choice, int32_t speed, uint8_t lcr)
{
    ASSERT_TRUE(port_choose(choice));
    ASSERT_TRUE(speed_choose(speed));
    port_config.lcr = lcr;
}

// A program body run under sim_run: program_exit comes back as its code.
void (*scenario)(void);
int scenario_main(int, char **)
{
    scenario();
    program_exit(0);
}
// scenario is a global because sim_run takes a plain function; it is set before each run.
int run_scenario(void (*body)(void))
{
    scenario = body;
    char name[] = "serial";
    char *argv[] = {name, nullptr};
    return sim_run(scenario_main, 1, argv);
}

struct port_case {
    int32_t choice;
    uint16_t base;
    uint8_t vector;
    uint16_t mask_port;
    uint8_t mask;
};
// One row per port choice 1 to 8: UART base, vector, interrupt mask register, and the AND mask for
// it, e.g. 0xEF clears only bit 4.
const port_case port_cases[] = {
    {1, 0x3F8, 0x0C, 0x21, 0xEF}, {2, 0x2F8, 0x0B, 0x21, 0xF7}, {3, 0x3E8, 0x0C, 0x21, 0xEF},
    {4, 0x2E8, 0x0B, 0x21, 0xF7}, {5, 0x3E8, 0x0A, 0xA1, 0xFD}, {6, 0x2E8, 0x0A, 0xA1, 0xFD},
    {7, 0x3E8, 0x0D, 0x21, 0xDF}, {8, 0x2E8, 0x0D, 0x21, 0xDF},
};

TEST(SerialDriver, OpeningWritesTheRegistersInOrderForEveryPortAndSpeed)
{
    for (const port_case &pc : port_cases) {
        for (const speed_row &sp : speed_table) {
            SCOPED_TRACE(testing::Message() << "port " << pc.choice << " speed " << sp.speed);
            fresh(false);
            configure(pc.choice, sp.speed, LCR_DATA8 | LCR_STOP2);
            // Read before the log is cleared, so the expected mask write and the check after close
            // both use the register as found.
            uint8_t mask_before = io_in(pc.mask_port);
            sim_io_log_clear();
            port_open();
            uint16_t b = pc.base;
            // Expected order: open the divisor latch through LCR at base+3, write the divisor's
            // low then high byte, write the format (which closes the latch), clear IER, set MCR,
            // unmask, end-of-interrupt to both controllers, enable receive interrupts, and
            // end-of-interrupt again.
            std::vector<sim_io_write> expected = {
                {(uint16_t)(b + 3), 0x80},
                {b, (uint8_t)(sp.divisor & 0xFF)},
                {(uint16_t)(b + 1), (uint8_t)(sp.divisor >> 8)},
                {(uint16_t)(b + 3), 0x07},
                {(uint16_t)(b + 1), 0x00},
                {(uint16_t)(b + 4), 0x0B},
                {pc.mask_port, (uint8_t)(mask_before & pc.mask)},
                {0x20, 0x20}, {0xA0, 0x20},
                {(uint16_t)(b + 1), 0x01},
                {0x20, 0x20}, {0xA0, 0x20},
            };
            std::vector<sim_io_write> got = io_writes();
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_EQ(got[i].port, expected[i].port) << "write " << i;
                EXPECT_EQ(got[i].value, expected[i].value) << "write " << i;
            }
            // While the port is open, its vector holds the receive handler.
            EXPECT_EQ(get_vector(pc.vector), &rx_isr);
            port_close();
            EXPECT_EQ(io_in(pc.mask_port), mask_before);
        }
    }
}

// The divisor is 115200 / speed: 300 gives 384 = 0x0180, so the latch bytes are 0x80 and 0x01;
// 57600 gives 2.
TEST(SerialDriver, DivisorLatchFor300And57600)
{
    const struct {
        int32_t speed;
        uint8_t dll, dlm;
    } cases[] = {{300, 0x80, 0x01}, {57600, 0x02, 0x00}};
    for (auto &c : cases) {
        fresh(false);
        configure(1, c.speed, LCR_DATA8);
        port_open();
        // Sets the latch bit in COM1's LCR so the first two registers read back the divisor, then
        // clears it before closing.
        io_out(0x3FB, 0x80);
        EXPECT_EQ(io_in(0x3F8), c.dll);
        EXPECT_EQ(io_in(0x3F9), c.dlm);
        io_out(0x3FB, LCR_DATA8);
        port_close();
    }
}

TEST(SerialDriver, TablesRefuseOtherChoicesAndSpeeds)
{
    fresh(false);
    for (long bad : {0L, 9L, -1L})
        EXPECT_FALSE(port_choose(bad));
    for (long bad : {4800L, 0L, 115200L, 110L})
        EXPECT_FALSE(speed_choose(bad));
}

// Divisor through the latch first, then LCR, IER and MCR; the LCR write also closes the latch.
void set_uart(uint16_t b, uint8_t dll, uint8_t dlm, uint8_t lcr, uint8_t ier, uint8_t mcr)
{
    io_out(b + 3, 0x80);
    io_out(b, dll);
    io_out(b + 1, dlm);
    io_out(b + 3, lcr);
    io_out(b + 1, ier);
    io_out(b + 4, mcr);
}

TEST(SerialDriver, RunnerCloseRestoresTheUartAsFoundAndTransferCloseLeavesDtrRts)
{
    for (bool runner : {true, false}) {
        SCOPED_TRACE(runner ? "runner" : "transfer");
        fresh(runner);
        // COM2 as an earlier user left it: divisor 0x000C, LCR 0x1A, interrupts off, MCR 0x01.
        set_uart(0x2F8, 0x0C, 0x00, 0x1A, 0x00, 0x01);
        isr_fn before = get_vector(0x0B);
        uint8_t mask_before = io_in(0x21);
        configure(2, 57600, LCR_DATA8);
        // Only the runner saves the vector before opening, yet both modes must give back vector
        // 0x0B and the mask.
        if (runner)
            port_save_vector();
        port_open();
        port_close();
        EXPECT_EQ(get_vector(0x0B), before);
        EXPECT_EQ(io_in(0x21), mask_before);
        if (runner) {
            EXPECT_EQ(io_in(0x2FB), 0x1A);
            EXPECT_EQ(io_in(0x2F9), 0x00);
            EXPECT_EQ(io_in(0x2FC), 0x01);
            // 0x9A is 0x1A with the latch bit set, so the divisor as found can be read back.
            io_out(0x2FB, 0x9A);
            EXPECT_EQ(io_in(0x2F8), 0x0C);
            EXPECT_EQ(io_in(0x2F9), 0x00);
        } else {
            EXPECT_EQ(io_in(0x2F9), 0x00);
            // DTR and RTS stay up after a transfer's close.
            EXPECT_EQ(io_in(0x2FC), 0x03);
            EXPECT_EQ(io_in(0x2FB), LCR_DATA8);  // the program's format stays
        }
    }
}

TEST(SerialDriver, ReopeningKeepsTheRingAndCloseAfterCloseRestoresTheLastOpening)
{
    fresh(true);
    configure(1, 9600, LCR_DATA7 | LCR_PARITY_EVEN);
    port_save_vector();
    port_open();
    // Two bytes arrive and only 'a' is read before the close, so 'b' must still be in the ring
    // after reopening.
    sim_line_at(sim_now_us(), "ab", 2, 0);
    sim_line_at(sim_now_us() + SIM_TICK_US, "", 0, 0);
    EXPECT_EQ(recv_byte_timed(5), 'a');
    port_close();
    io_out(0x3FC, 0x03);  // what a command run meanwhile left
    port_open();
    EXPECT_EQ(recv_byte_timed(5), 'b');
    port_close();
    // A second close with no opening between must leave MCR at 0x03, as found at the last opening.
    port_close();
    EXPECT_EQ(io_in(0x3FC), 0x03);
}

TEST(SerialDriver, TimedReceiveLimits)
{
    fresh(false);
    configure(1, 57600, LCR_DATA8);
    port_open();

    sim_line_at(sim_now_us(), "x", 1, 0);
    EXPECT_EQ(recv_byte_timed(-1), -1) << "a negative limit gives -1 even with a byte waiting";
    EXPECT_EQ(recv_byte_timed(0), 'x') << "a limit of 0 still gives a waiting byte";

    // Each miss takes exactly limit + 1 ticks: 0 gives 1 and 18 gives 19.
    for (int16_t limit : {0, 1, 18, 2000}) {
        uint32_t start = ticks_now();
        EXPECT_EQ(recv_byte_timed(limit), -1);
        EXPECT_EQ(ticks_now() - start, (uint32_t)limit + 1) << "limit " << limit;
    }

    // y arrives five ticks in, within the 10-tick limit.
    sim_line_at(sim_now_us() + 5 * SIM_TICK_US, "y", 1, 0);
    EXPECT_EQ(recv_byte_timed(10), 'y');
    port_close();
}

TEST(SerialDriver, WaitsAcrossMidnightLastAsLong)
{
    // 0x1800B0 - 4 starts four ticks before the BIOS daily tick rollover, so the 10-tick receive
    // crosses midnight and must last as long as it does from 1000.
    for (uint32_t base : {1000u, 0x1800B0u - 4}) {
        fresh(false);
        sim_set_tick_base(base);
        configure(1, 57600, LCR_DATA8);
        port_open();
        uint64_t t0 = sim_now_us();
        EXPECT_EQ(recv_byte_timed(10), -1);
        // Elapsed time, rounded up to whole ticks.
        uint64_t ticks = (sim_now_us() - t0 + SIM_TICK_US - 1) / SIM_TICK_US;
        EXPECT_EQ(ticks, 11u) << "base " << base;

        t0 = sim_now_us();
        tick_wait();
        ticks = (sim_now_us() - t0 + SIM_TICK_US - 1) / SIM_TICK_US;
        EXPECT_EQ(ticks, 9u) << "base " << base;
        port_close();
    }
}

TEST(SerialDriver, AFullRingHoldsBackInsteadOfLosingBytes)
{
    fresh(false);
    configure(1, 57600, LCR_DATA8);
    port_open();
    char burst[700];
    for (size_t i = 0; i < sizeof burst; i++)
        burst[i] = (char)(i * 7);
    sim_line_at(sim_now_us(), burst, sizeof burst, 10);
    tick_wait();  // everything has arrived; the ring holds 255
    // Every byte must come back in order with none missing, so what did not fit was held back
    // rather than dropped.
    for (size_t i = 0; i < sizeof burst; i++)
        ASSERT_EQ(recv_byte_timed(2), (uint8_t)burst[i]) << "byte " << i;
    EXPECT_EQ(recv_byte_timed(2), -1);
    port_close();
}

// A is sent and drained, then B is sent; both must reach the line once CTS rises.
void open_and_send_under_cts_down()
{
    configure(1, 2400, LCR_DATA8);
    port_open();
    send_byte_drain('A');
    send_byte('B');
    port_close();
}

TEST(SerialDriver, SendsWaitForCtsAndSwallowKeysMeanwhile)
{
    fresh(false);
    sim_msr_at(0, 0x20 | 0x80);  // CTS down
    // Two keystrokes arrive before CTS rises, while the first send is blocked.
    sim_key_at(1000, 0x1E61);
    sim_key_at(2000, 0x3B00);
    sim_msr_at(3 * SIM_TICK_US, 0x10 | 0x20 | 0x80);
    EXPECT_EQ(run_scenario(open_and_send_under_cts_down), 0);
    EXPECT_EQ(line_sent(), "AB");
    // The sends could not finish before CTS rose at three ticks.
    EXPECT_GE(sim_now_us(), 3 * SIM_TICK_US);
    EXPECT_FALSE(key_waiting()) << "keys typed while blocked are thrown away";
}

void send_pause_send()
{
    configure(1, 2400, LCR_DATA8);
    port_open();
    send_byte_drain('A');
    recv_byte_timed(18);  // about a second
    send_byte('B');
    port_close();
}

struct cts_wait_case {
    const char *behaviour;
    uint64_t up_at;          // CTS is down from the start until then
    uint64_t down_again_at;  // then down again from here (0: never) ...
    uint64_t up_again_at;    // ... until here
    size_t explained;
};

const uint64_t SECOND_US = 1000000;

// The second row waits once past 2 s and the third twice; both must give exactly one notice.
const cts_wait_case cts_wait_cases[] = {
    {"CTS back within 2 s: nothing is said", 36 * SIM_TICK_US, 0, 0, 0},
    {"held back 3 s: said once, after 2 s", 3 * SECOND_US, 0, 0, 1},
    {"a second long wait in the same run says nothing more", 3 * SECOND_US, 3 * SECOND_US + SECOND_US / 2,
     7 * SECOND_US, 1},
    {"the next run says it again", 3 * SECOND_US, 0, 0, 1},
};

TEST(SerialDriver, ASendHeldBackByCtsSaysWhyOnceARunAfter2Seconds)
{
    for (const cts_wait_case &c : cts_wait_cases) {
        SCOPED_TRACE(c.behaviour);
        fresh(false);
        sim_msr_at(0, 0x20 | 0x80);
        sim_msr_at(c.up_at, 0x10 | 0x20 | 0x80);
        if (c.down_again_at) {
            // CTS drops again at 3.5 s and returns at 7 s, giving a second long wait in the same
            // run.
            sim_msr_at(c.down_again_at, 0x20 | 0x80);
            sim_msr_at(c.up_again_at, 0x10 | 0x20 | 0x80);
        }
        EXPECT_EQ(run_scenario(send_pause_send), 0);
        EXPECT_EQ(line_sent(), "AB");
        size_t count = 0;
        const uint64_t *at = sim_cts_waits_explained(&count);
        ASSERT_EQ(count, c.explained);
        if (count > 0) {
            EXPECT_GE(at[0], 2 * SECOND_US);
            // The one notice must come between 2 s and 2 s plus three ticks.
            EXPECT_LT(at[0], 2 * SECOND_US + 3 * SIM_TICK_US);
        }
    }
}

TEST(SerialDriver, BreakWhileBlockedOnCtsEndsWith99AndRestoresThePort)
{
    for (bool runner : {true, false}) {
        fresh(runner);
        isr_fn before = get_vector(0x0C);
        uint8_t mask_before = io_in(0x21);
        // CTS never rises, so send_byte_drain blocks until the break at 100 ticks.
        sim_msr_at(0, 0x20 | 0x80);
        scenario = nullptr;
        // The unary + turns the captureless lambda into the plain function pointer run_scenario
        // takes.
        auto body = +[]() {
            configure(1, 2400, LCR_DATA8);
            on_break(break_exit);
            if (serial_runner_p)
                port_save_vector();
            port_open();
            send_byte_drain('A');
        };
        sim_break_at(100 * SIM_TICK_US);
        EXPECT_EQ(run_scenario(body), 99);
        // A never reaches the line.
        EXPECT_EQ(line_sent(), "");
        EXPECT_EQ(get_vector(0x0C), before);
        EXPECT_EQ(io_in(0x21), mask_before);
    }
}

TEST(SerialDriver, ABreakBeforeTheFirstOpeningWritesNothingBack)
{
    fresh(true);
    sim_io_log_clear();
    // Closing before any opening must write no port at all.
    port_close();
    EXPECT_TRUE(io_writes().empty());
}

}  // namespace
