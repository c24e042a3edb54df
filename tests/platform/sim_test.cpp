// The machine model and the simulated backend: UART registers, the 8259
// pair, interrupt delivery and the virtual clock.
#include <gtest/gtest.h>
#include <string.h>

#include "platform/sim.h"

namespace {

const uint16_t COM1 = 0x3F8;
// These are register offsets from the UART base. Under DLAB, offsets 0 and 1 reach the divisor
// latch instead of the data and interrupt-enable registers.
const uint8_t LCR = 3, IER = 1, MCR = 4, LSR = 5, MSR = 6, SCR = 7;
// EOI is the nonspecific end-of-interrupt command, written to the 8259 command ports 0x20 (master)
// and 0xA0 (slave).
const uint8_t DLAB = 0x80, DATA_READY = 0x01, THRE = 0x20, EOI = 0x20;

// A receive handler as a serial driver writes it, into a small buffer.
uint8_t got[64];
// The count keeps rising past 64 while the index wraps modulo sizeof got, so stores stay inside
// the buffer.
size_t got_count;
// The handlers take no arguments, so open_port leaves the UART base here for them to use.
uint16_t handler_base;
void test_isr(void)
{
    // The handler reads RBR only when LSR shows data, as a driver would.
    if (io_in(handler_base + LSR) & DATA_READY)
        got[got_count++ % sizeof got] = io_in(handler_base);
    io_out(0x20, EOI);
    // Both controllers get an EOI because some routes arrive through the slave.
    io_out(0xA0, EOI);
}
// The same handler without the slave's end of interrupt.
void master_only_isr(void)
{
    if (io_in(handler_base + LSR) & DATA_READY)
        got[got_count++ % sizeof got] = io_in(handler_base);
    io_out(0x20, EOI);
}

// mask is ANDed into the mask register at mask_port (0x21 master, 0xA1 slave) and clears only this
// route's line. For example, 0xEF clears bit 4 of the master.
struct route {
    uint16_t base;
    uint8_t vector;
    uint16_t mask_port;
    uint8_t mask;
};
// Every port choice's UART, vector and controller line.
const route routes[] = {
    {0x3F8, 0x0C, 0x21, 0xEF}, {0x2F8, 0x0B, 0x21, 0xF7}, {0x3E8, 0x0C, 0x21, 0xEF},
    {0x2E8, 0x0B, 0x21, 0xF7}, {0x3E8, 0x0A, 0xA1, 0xFD}, {0x2E8, 0x0A, 0xA1, 0xFD},
    {0x3E8, 0x0D, 0x21, 0xDF}, {0x2E8, 0x0D, 0x21, 0xDF},
};

void open_port(const route &r, isr_fn isr)
{
    handler_base = r.base;
    // A failed ASSERT here returns only from open_port, not from the calling test.
    ASSERT_TRUE(uart_claim(r.base));
    set_vector(r.vector, isr);
    // 0x0B sets DTR, RTS and OUT2. The gate test shows that without OUT2 (0x03) no interrupt
    // arrives.
    io_out(r.base + MCR, 0x0B);
    // A read-modify-write keeps every other line's mask bit as it was.
    io_out(r.mask_port, io_in(r.mask_port) & r.mask);
    // IER bit 0 enables the received-data interrupt, and it is the last step.
    io_out(r.base + IER, 0x01);
}

class Sim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The simulated machine and the handler's globals are reset before each test.
        sim_reset();
        got_count = 0;
    }
};

TEST_F(Sim, DivisorLatchSharesOffsetsZeroAndOneWithDataAndInterruptEnable)
{
    io_out(COM1 + LCR, DLAB);
    io_out(COM1 + 0, 0x80);
    io_out(COM1 + IER, 0x01);
    io_out(COM1 + LCR, 0x03);
    // The IER write made under DLAB went to the divisor's high byte, so the real IER is still 0.
    EXPECT_EQ(io_in(COM1 + IER), 0x00);
    io_out(COM1 + IER, 0x01);
    io_out(COM1 + LCR, DLAB | 0x03);
    EXPECT_EQ(io_in(COM1 + 0), 0x80);
    // Under DLAB, offset 1 reads back the divisor high byte written earlier (0x01), not IER.
    EXPECT_EQ(io_in(COM1 + IER), 0x01);
    io_out(COM1 + LCR, 0x03);
    EXPECT_EQ(io_in(COM1 + IER), 0x01);
    io_out(COM1 + SCR, 0x5A);
    EXPECT_EQ(io_in(COM1 + SCR), 0x5A);
    // Writes are logged in order, the divisor's too.
    size_t n;
    const sim_io_write *log = sim_io_log(&n);
    ASSERT_GE(n, 2u);
    EXPECT_EQ(log[0].port, COM1 + LCR);
    // log[0] is the DLAB write to LCR and log[1] the divisor low byte 0x80. Writes made while DLAB
    // is set are logged too.
    EXPECT_EQ(log[1].value, 0x80);
}

TEST_F(Sim, SentBytesReachThePeerAndTransmitterStaysEmpty)
{
    // The string is static so the lambda needs no capture to reach it.
    static std::string heard;
    heard.clear();
    sim_set_peer([](uint8_t b, void *) { heard.push_back((char)b); }, nullptr);
    ASSERT_TRUE(uart_claim(COM1));
    EXPECT_TRUE(io_in(COM1 + LSR) & THRE);
    io_out(COM1, 'h');
    io_out(COM1, 'i');
    // No idling happened, yet the peer already has both bytes: each byte is handed over as it is
    // written, which is why THRE stays set.
    EXPECT_EQ(heard, "hi");
    size_t n;
    const uint8_t *sent = sim_line_sent(&n);
    EXPECT_EQ(std::string((const char *)sent, n), "hi");
}

TEST_F(Sim, ReceivedByteWaitsInBufferWithoutInterrupts)
{
    ASSERT_TRUE(uart_claim(COM1));
    sim_line_at(0, "ab", 2, 0);
    EXPECT_TRUE(io_in(COM1 + LSR) & DATA_READY);
    EXPECT_EQ(io_in(COM1), 'a');
    // Reading RBR lets the next byte in.
    EXPECT_TRUE(io_in(COM1 + LSR) & DATA_READY);
    EXPECT_EQ(io_in(COM1), 'b');
    EXPECT_FALSE(io_in(COM1 + LSR) & DATA_READY);
}

TEST_F(Sim, EveryPortChoiceReceivesThroughItsHandler)
{
    for (const route &r : routes) {
        sim_reset();
        got_count = 0;
        open_port(r, test_isr);
        sim_line_at(10, "xyz", 3, 100);
        // The limit of one simulated second makes a broken route fail instead of hanging the test.
        while (got_count < 3 && sim_now_us() < 1000000)
            cpu_idle();
        // The unary + prints the uint8_t vector as a number rather than a character.
        EXPECT_EQ(got_count, 3u) << std::hex << r.base << " vector " << +r.vector;
        EXPECT_EQ(memcmp(got, "xyz", 3), 0);
    }
}

TEST_F(Sim, InterruptIsGatedByEnableOut2MaskAndHandler)
{
    const route &r = routes[0];
    struct gate {
        const char *what;
        uint16_t port;
        uint8_t value;
    };
    // Each gate undoes one of open_port's steps: IER back to 0, MCR with OUT2 cleared, or every
    // master line masked.
    const gate gates[] = {
        {"receive interrupt disabled", COM1 + IER, 0x00},
        {"OUT2 low", COM1 + MCR, 0x03},
        {"line masked", 0x21, 0xFF},
    };
    for (const gate &g : gates) {
        sim_reset();
        got_count = 0;
        open_port(r, test_isr);
        io_out(g.port, g.value);
        sim_line_at(0, "q", 1, 0);
        cpu_idle();
        EXPECT_EQ(got_count, 0u) << g.what;
        // The byte is still there, not lost.
        EXPECT_TRUE(io_in(COM1 + LSR) & DATA_READY) << g.what;
    }
    // The line unmasked but its vector still the power-on handler.
    sim_reset();
    // The vector is read before open_port replaces it, so the power-on handler can be put back
    // afterwards.
    isr_fn power_on = get_vector(r.vector);
    open_port(r, test_isr);
    set_vector(r.vector, power_on);
    sim_line_at(0, "q", 1, 0);
    cpu_idle();
    EXPECT_EQ(got_count, 0u) << "no handler installed";
    EXPECT_TRUE(io_in(COM1 + LSR) & DATA_READY);
}

TEST_F(Sim, LineIsNotTakenAgainUntilEndOfInterrupt)
{
    // Choice 5: the line arrives through the slave, which needs its own EOI.
    open_port(routes[4], master_only_isr);
    sim_line_at(0, "ab", 2, 0);
    cpu_idle();
    EXPECT_EQ(got_count, 1u);
    io_out(0xA0, EOI);
    // Writing the slave's EOI delivers the waiting second byte at once, without any cpu_idle.
    EXPECT_EQ(got_count, 2u);
}

int calls;
void refusing_isr(void)
{
    calls++;
    io_out(0x20, EOI);
    io_out(0xA0, EOI);
}

TEST_F(Sim, HandlerThatLeavesTheByteIsNotCalledAgainUntilRbrIsRead)
{
    calls = 0;
    open_port(routes[0], refusing_isr);
    sim_line_at(0, "ab", 2, 0);
    // Five idles still give one call. The byte left in RBR does not raise the interrupt again.
    for (int i = 0; i < 5; i++)
        cpu_idle();
    EXPECT_EQ(calls, 1);
    // The reader takes the byte itself: the next one raises a new interrupt.
    EXPECT_EQ(io_in(COM1), 'a');
    cpu_idle();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(io_in(COM1), 'b');
}

TEST_F(Sim, PowerOnVectorsAreDistinctAndRestorable)
{
    isr_fn old = get_vector(0x0C);
    EXPECT_NE(old, nullptr);
    EXPECT_NE(old, get_vector(0x0B));
    set_vector(0x0C, test_isr);
    EXPECT_EQ(get_vector(0x0C), test_isr);
    set_vector(0x0C, old);
    EXPECT_EQ(get_vector(0x0C), old);
}

TEST_F(Sim, ModemStatusFollowsScheduledLines)
{
    ASSERT_TRUE(uart_claim(COM1));
    // The bits 0xB0 are DCD, DSR and CTS, all set after claiming the port.
    EXPECT_EQ(io_in(COM1 + MSR) & 0xF0, 0xB0);
    sim_msr_at(1000, 0x20);
    cpu_idle();
    // The scheduled change comes before the first tick, so the idle stops exactly at 1000 µs.
    EXPECT_EQ(sim_now_us(), 1000u);
    uint8_t msr = io_in(COM1 + MSR);
    EXPECT_EQ(msr & 0xF0, 0x20);
    // Going from 0xB0 to 0x20 drops CTS, so its delta bit 0x01 is set.
    EXPECT_TRUE(msr & 0x01) << "CTS delta";
    EXPECT_FALSE(io_in(COM1 + MSR) & 0x0F) << "deltas clear on reading";
}

TEST_F(Sim, IdleJumpsToTheNextTickOrEvent)
{
    bool midnight_p;
    EXPECT_EQ(bios_ticks(&midnight_p), 0u);
    cpu_idle();
    EXPECT_EQ(sim_now_us(), SIM_TICK_US);
    EXPECT_EQ(bios_ticks(&midnight_p), 1u);
    sim_key_at(SIM_TICK_US + 7, 0x1C0D);
    cpu_idle();
    EXPECT_EQ(sim_now_us(), SIM_TICK_US + 7);
    EXPECT_TRUE(key_waiting());
    EXPECT_EQ(key_read(), 0x0D);
    // 2000 ticks of waiting cost 2000 idles, not 110 seconds.
    bios_ticks(&midnight_p);
    for (int i = 0; i < 2000; i++)
        cpu_idle();
    // The count is 1 before the loop, and each idle advances one tick, giving 1 + 2000.
    EXPECT_EQ(bios_ticks(&midnight_p), 2001u);
}

TEST_F(Sim, MidnightWrapsTheCountAndIsReportedOnce)
{
    sim_set_tick_base(TICKS_PER_DAY - 2);
    sim_set_calendar_base(1000);
    bool midnight_p = true;
    EXPECT_EQ(bios_ticks(&midnight_p), TICKS_PER_DAY - 2);
    EXPECT_FALSE(midnight_p);
    // Starting from TICKS_PER_DAY - 2, three idles go to -1, then wrap to 0, then reach 1.
    cpu_idle();
    cpu_idle();
    cpu_idle();
    EXPECT_EQ(bios_ticks(&midnight_p), 1u);
    EXPECT_TRUE(midnight_p);
    // The midnight flag is cleared once it has been read, so this second read reports false.
    EXPECT_EQ(bios_ticks(&midnight_p), 1u);
    EXPECT_FALSE(midnight_p);
    EXPECT_EQ(calendar_seconds(), 1000u);
}

int wait_for_key(int, char **)
{
    return key_read();
}

int print_and_exit(int, char **)
{
    console_printf("%s %d\n", "bye", 7);
    // program_exit does not return here, which is why the function has no return statement.
    program_exit(42);
}

void break_handler(void)
{
    console_text("break\n");
    program_exit(99);
}

int wait_with_break(int, char **)
{
    on_break(break_handler);
    // Only the break handler's program_exit can end this loop.
    for (;;)
        cpu_idle();
}

TEST_F(Sim, RunReturnsTheExitCodeAndKeepsTheConsole)
{
    EXPECT_EQ(sim_run(print_and_exit, 0, nullptr), 42);
    EXPECT_STREQ(sim_console(nullptr), "bye 7\n");
}

TEST_F(Sim, KeyWithoutCharacterCodeGivesZeroThenScanCode)
{
    sim_key_at(0, 0x3B00);
    // A key with character code 0 reads as 0 and then its scan code, while bios_key_read gives the
    // whole word.
    EXPECT_EQ(key_read(), 0);
    EXPECT_EQ(key_read(), 0x3B);
    sim_key_at(0, 0x4800);
    EXPECT_EQ(bios_key_read(), 0x4800);
}

TEST_F(Sim, BreakRunsTheHandlerAtItsTime)
{
    sim_break_at(5 * SIM_TICK_US + 3);
    EXPECT_EQ(sim_run(wait_with_break, 0, nullptr), 99);
    // Idling jumps straight to the break's moment, not to the next tick.
    EXPECT_EQ(sim_now_us(), 5 * SIM_TICK_US + 3);
    EXPECT_STREQ(sim_console(nullptr), "break\n");
}

TEST_F(Sim, WaitingForAKeyThatNeverComesEndsAtTheTimeLimit)
{
    sim_set_time_limit(3 * SIM_TICK_US);
    // The key never comes, so sim_run ends at the limit and returns SIM_TIME_UP in place of an
    // exit code.
    EXPECT_EQ(sim_run(wait_for_key, 0, nullptr), SIM_TIME_UP);
}

TEST_F(Sim, LineInputThenEndOfInput)
{
    sim_set_stdin("7\n");
    EXPECT_EQ(line_getc(), '7');
    EXPECT_EQ(line_getc(), '\n');
    // At end of input, line_getc returns -1.
    EXPECT_EQ(line_getc(), -1);
}

}  // namespace
