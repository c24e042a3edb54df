// plover on the simulated line: a break while CTS holds a send back (a pty
// has no CTS to hold down) ends with 99 and the UART as it was found.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim.h"
#include "script/plover.h"
#include "serial/serial.h"
#include "tests/common/sim_rig.h"
#include "tests/common/temp_dir.h"

namespace {

const uint64_t SECOND_US = 1000000;
const uint16_t COM2_BASE = 0x2F8;
const uint16_t UART_LCR = 3, UART_IER = 1, UART_MCR = 4;
const uint16_t PIC_MASK_PORT = 0x21;
const uint8_t COM2_VECTOR = 0x0B;
const uint8_t MSR_DSR_DCD = 0xA0;

TEST(FaultsSimPlover, BreakWhileCtsHoldsASendBackEndsWith99AndPutsTheUartBack)
{
    work_dir scratch;
    const std::string &dir = scratch.path;
    std::ofstream(dir + "/cts.scr") << "2 2400 7E2\n! dialling|\n< ATDT5551212|\nQ 0\n";
    setenv("TERMPATH", dir.c_str(), 1);
    unsetenv("REMOTE");
    sim_reset();
    sim_set_time_limit(3600 * SECOND_US);
    // The registers as some earlier program left them.
    io_out(COM2_BASE + UART_LCR, 0x1B);
    io_out(COM2_BASE + UART_IER, 0x00);
    io_out(COM2_BASE + UART_MCR, 0x01);
    uint8_t mask_before = io_in(PIC_MASK_PORT);
    isr_fn vector_before = get_vector(COM2_VECTOR);
    sim_msr_at(0, MSR_DSR_DCD);
    // Keys typed meanwhile are swallowed; only the break ends the wait.
    sim_key_at(2 * SECOND_US, 'x');
    sim_break_at(20 * SECOND_US);
    int code = run_program(plover_main, {"plover", "cts"});
    std::string console = console_text_now();
    EXPECT_EQ(EXIT_BREAK, code) << console;
    EXPECT_NE(std::string::npos, console.find("dialling")) << console;
    EXPECT_GE(sim_now_us(), 20 * SECOND_US);
    EXPECT_EQ(0x1B, io_in(COM2_BASE + UART_LCR));
    EXPECT_EQ(0x00, io_in(COM2_BASE + UART_IER));
    EXPECT_EQ(0x01, io_in(COM2_BASE + UART_MCR));
    EXPECT_EQ(mask_before, io_in(PIC_MASK_PORT));
    EXPECT_EQ(vector_before, get_vector(COM2_VECTOR));
    EXPECT_EQ(0u, line_sent().size());
    unsetenv("TERMPATH");
}

}  // namespace
