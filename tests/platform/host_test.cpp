// The host backend over a real pty pair: claiming, receiving through a
// handler, sending, and letting go of the device as it was found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/host/termios2.h"
#include "platform/pc.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/common/terminal.h"

namespace {

// The 8250 register offsets from a port base: with DLAB clear, offset 0 is the receive and
// transmit register; with DLAB set, offsets 0 and 1 are the divisor's low and high bytes.
const uint16_t COM1 = 0x3F8;
const uint8_t IER = 1, LCR = 3, MCR = 4, LSR = 5, MSR = 6;
// EOI is the nonspecific end-of-interrupt command written to both interrupt controllers, at ports
// 0x20 and 0xA0.
const uint8_t DATA_READY = 0x01, DLAB = 0x80, EOI = 0x20;

// The handler stores received bytes here, wrapping at 256; got_count keeps counting past the wrap,
// so tests compare it with their exact totals.
volatile uint8_t got[256];
volatile size_t got_count;
// The port base test_isr polls; EveryPortChoiceReceives points it at each base in turn and then
// sets it back to COM1.
uint16_t isr_base = COM1;
void test_isr(void)
{
    // It reads the data register only when LSR bit 0 reports a byte, so an interrupt with nothing
    // waiting stores nothing.
    if (io_in(isr_base + LSR) & DATA_READY)
        got[got_count++ % sizeof got] = io_in(isr_base);
    io_out(0x20, EOI);
    io_out(0xA0, EOI);
}

// Console output of a call, from the process's standard output.
template <typename F>
std::string stdout_of(F call)
{
    // Flushing before the redirect keeps earlier buffered output out of the capture.
    fflush(stdout);
    FILE *capture = tmpfile();
    int saved = dup(1);
    dup2(fileno(capture), 1);
    call();
    // Both flushes come before descriptor 1 is restored, so everything the call wrote lands in the
    // temporary file.
    console_flush();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    rewind(capture);
    int c;
    while ((c = fgetc(capture)) != EOF)
        text.push_back((char)c);
    fclose(capture);
    return text;
}

class HostPty : public ::testing::Test {
protected:
    int master = -1, slave = -1;
    char path[256];
    termios before;

    void SetUp() override
    {
        // The pty's slave name goes into path, and COM1 is set to it below, so each claim of 0x3F8
        // opens this pty.
        ASSERT_EQ(openpty(&master, &slave, path, nullptr, nullptr), 0);
        // A line as a user might leave it: 9600, 7 data bits, even parity.
        termios t;
        tcgetattr(slave, &t);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        // 9600 bps with 7 data bits and even parity makes a line distinct from the 57600 8N1 that
        // programs set, so restoring it can be checked.
        t.c_cflag = (t.c_cflag & ~(CSIZE | PARODD)) | CS7 | PARENB;
        tcsetattr(slave, TCSANOW, &t);
        // The settings are read back after the change, so later comparisons use what the device
        // actually holds.
        tcgetattr(slave, &before);
        setenv("COM1", path, 1);
        got_count = 0;
    }
    void TearDown() override
    {
        close(master);
        close(slave);
    }
};

TEST_F(HostPty, ClaimShowsTheLineAsRegistersAndReceivesThroughTheHandler)
{
    ASSERT_TRUE(uart_claim(COM1));
    // LCR 0x1A keeps 7 data bits with even parity, and 0x80 exposes the divisor: 115200 / 12 =
    // 9600.
    io_out(COM1 + LCR, DLAB | 0x1A);
    EXPECT_EQ(io_in(COM1 + 0), 12) << "9600 bps";
    // DLAB is still set, so this reads the divisor's high byte, which is 0 for 12.
    EXPECT_EQ(io_in(COM1 + IER), 0);
    // DLAB is cleared with the same line settings, so the data and IER offsets work normally
    // again.
    io_out(COM1 + LCR, 0x1A);
    EXPECT_EQ(io_in(COM1 + MCR) & 0x03, 0x03) << "DTR and RTS up after opening";
    EXPECT_EQ(io_in(COM1 + MSR) & 0xB0, 0xB0) << "a pty has CTS, DSR and DCD up";

    isr_fn old = get_vector(0x0C);
    set_vector(0x0C, test_isr);
    // MCR 0x0B raises DTR, RTS and OUT2; on a PC, OUT2 gates the UART's interrupt line.
    io_out(COM1 + MCR, 0x0B);
    // Clearing bit 4 of the master controller's mask unmasks IRQ4, which arrives on vector 0x0C.
    io_out(0x21, io_in(0x21) & 0xEF);
    io_out(COM1 + IER, 0x01);
    ASSERT_EQ(write(master, "hello", 5), 5);
    // The wait is bounded at 100 idles so a missing interrupt fails the assertion instead of
    // hanging.
    for (int i = 0; i < 100 && got_count < 5; i++)
        cpu_idle();
    ASSERT_EQ(got_count, 5u);
    EXPECT_EQ(memcmp((const void *)got, "hello", 5), 0);

    // With DLAB clear, writes to the base go to the transmit register.
    for (const char *p = "sent"; *p; p++)
        io_out(COM1, (uint8_t)*p);
    cpu_idle();
    char reply[8] = {};
    pollfd fd = {master, POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 2000), 1);
    EXPECT_EQ(read(master, reply, sizeof reply), 4);
    EXPECT_STREQ(reply, "sent");

    // Teardown runs in reverse order: interrupt source off, OUT2 down, IRQ masked, vector
    // restored, then release.
    io_out(COM1 + IER, 0x00);
    io_out(COM1 + MCR, 0x03);
    io_out(0x21, io_in(0x21) | 0x10);
    set_vector(0x0C, old);
    uart_release(COM1);
    termios after;
    tcgetattr(slave, &after);
    EXPECT_TRUE(same_termios_p(before, after)) << "settings as found";
}

TEST_F(HostPty, ReleaseSendsWhatIsQueuedAndKeepsTheSpeedTheProgramSet)
{
    ASSERT_TRUE(uart_claim(COM1));
    // Divisor 2 with the high byte left alone gives 115200 / 2 = 57600; LCR 0x03 then selects 8
    // data bits, no parity.
    io_out(COM1 + LCR, DLAB);
    io_out(COM1 + 0, 0x02);
    io_out(COM1 + IER, 0x00);
    io_out(COM1 + LCR, 0x03);
    io_out(COM1, 'z');
    // The byte is still queued at release; the blocking read below passes only if the release
    // sends it first.
    uart_release(COM1);
    char byte = 0;
    EXPECT_EQ(read(master, &byte, 1), 1);
    EXPECT_EQ(byte, 'z');
    termios after;
    tcgetattr(slave, &after);
    EXPECT_EQ(cfgetospeed(&after), B57600);
    EXPECT_EQ(after.c_cflag & (CSIZE | PARENB), (tcflag_t)CS8);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the rest as found";
}

// ,SPEED: any whole rate from 50 to 4000000 runs the device at it (a pty
// takes any rate); anything else is refused before the device is touched.
TEST_F(HostPty, AForcedSpeedRunsTheDeviceAtAnyWholeRate)
{
    // Each rate is set back to 9600 at the end of its pass, so every claim starts from the same
    // device state.
    for (uint32_t bps : {50u, 74880u, 250000u, 1000000u, 1500000u, 3000000u, 4000000u}) {
        SCOPED_TRACE(bps);
        setenv("COM1", (std::string(path) + "," + std::to_string(bps)).c_str(), 1);
        ASSERT_TRUE(uart_claim(COM1));
        EXPECT_EQ(termios2_speed(slave), bps);
        uart_release(COM1);
        EXPECT_EQ(termios2_speed(slave), bps) << "a forced speed stays, as one the program set";
        ASSERT_EQ(termios2_set_speed(slave, 9600), 9600u);
    }
    // Invalid values: zero, values just outside 50 to 4000000, text, a number with trailing
    // characters, a negative number and an empty suffix.
    for (const char *bad : {"0", "49", "4000001", "fast", "250000x", "-9600", ""}) {
        SCOPED_TRACE(bad);
        std::string com1 = std::string(path) + "," + bad;
        setenv("COM1", com1.c_str(), 1);
        bool claimed_p = true;
        std::string text = stdout_of([&] { claimed_p = uart_claim(COM1); });
        EXPECT_FALSE(claimed_p);
        EXPECT_EQ(text, "Cannot open serial port " + com1 + ": invalid option.\n");
        EXPECT_EQ(termios2_speed(slave), 9600u);
    }
}

// A device found at a rate no divisor makes shows divisor 0; writing the
// saved divisor back, as plover does, puts the device back at that rate.
TEST_F(HostPty, APortFoundAtAnyRateIsPutBackAtIt)
{
    // 250000 is above 115200, the highest rate any divisor gives, so no divisor can express it.
    ASSERT_EQ(termios2_set_speed(slave, 250000), 250000u);
    // The saved settings are taken again so they hold 250000 for the comparison at the end.
    tcgetattr(slave, &before);
    ASSERT_TRUE(uart_claim(COM1));
    io_out(COM1 + LCR, DLAB | 0x1A);
    uint8_t dll = io_in(COM1 + 0), dlm = io_in(COM1 + 1);
    EXPECT_EQ(dll | dlm, 0) << "no divisor makes 250000";
    // DLAB is still set from the line above, so this sets divisor 12; it takes effect once LCR
    // 0x03 clears DLAB.
    io_out(COM1 + 0, 12);
    io_out(COM1 + 1, 0);
    io_out(COM1 + LCR, 0x03);
    EXPECT_EQ(termios2_speed(slave), 9600u);
    io_out(COM1 + LCR, DLAB | 0x03);
    // This writes back the zero divisor read earlier, then 0x1A restores the 7E1 framing, so the
    // release can match the saved settings exactly.
    io_out(COM1 + 0, dll);
    io_out(COM1 + 1, dlm);
    io_out(COM1 + LCR, 0x1A);
    uart_release(COM1);
    EXPECT_EQ(termios2_speed(slave), 250000u);
    termios after;
    tcgetattr(slave, &after);
    EXPECT_TRUE(same_termios_p(before, after)) << termios_differences(before, after);
}

// A driver that cannot make a rate substitutes one; within 2 % it serves.
TEST(HostSpeed, ARateServesWithinTwoPercentOfTheOneAskedFor)
{
    // Two percent of 250000 is 5000, so 245000 through 255000 pass and 244999 fails; for 50 the
    // margin is 1, so 51 passes and 52 fails. A reported rate of 0 never passes.
    struct {
        uint32_t asked, got;
        bool close_p;
    } const cases[] = {
        {250000, 250000, true},  {250000, 245000, true},    {250000, 255000, true},   {250000, 244999, false},
        {250000, 230400, false}, {74880, 76800, false},     {4000000, 3000000, false}, {4000000, 4080000, true},
        {50, 51, true},          {50, 52, false},           {115200, 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(speed_close_p(c.asked, c.got), c.close_p) << c.asked << " " << c.got;
}

// Takes over the handler without saving the old vector, using the same steps as the first test;
// stop_interrupts leaves MCR and the vector as they are.
void take_interrupts(void)
{
    set_vector(0x0C, test_isr);
    io_out(COM1 + MCR, 0x0B);
    io_out(0x21, io_in(0x21) & 0xEF);
    io_out(COM1 + IER, 0x01);
}

void stop_interrupts(void)
{
    io_out(COM1 + IER, 0x00);
    io_out(0x21, io_in(0x21) | 0x10);
}

// Releasing drops what the program did not take, so the next holder never
// starts in the middle of it; what came while nobody held the port waits
// for the next claim, unless that holder discards it.
TEST_F(HostPty, ReleaseDropsWhatWasNotTakenAndDiscardDropsWhatCameBefore)
{
    // 6000 bytes exceeds one bulk read, so the release must drop bytes the backend has read as
    // well as bytes still in the device.
    const size_t untaken = 6000;  // more than one bulk read
    ASSERT_TRUE(uart_claim(COM1));
    take_interrupts();
    ASSERT_EQ(write(master, "0123456789", 10), 10);
    for (int i = 0; i < 100 && got_count < 10; i++)
        cpu_idle();
    stop_interrupts();
    std::string rest(untaken, 'x');
    ASSERT_EQ(write(master, rest.data(), rest.size()), (ssize_t)rest.size());
    for (int i = 0; i < 3; i++)
        cpu_idle();
    // With interrupts off, none of the 6000 bytes reach got, so got_count stays at 10.
    uart_release(COM1);

    ASSERT_EQ(write(master, "late", 4), 4);
    ASSERT_TRUE(uart_claim(COM1));
    take_interrupts();
    for (int i = 0; i < 100 && got_count < 14; i++)
        cpu_idle();
    // 14 is the 10 bytes received earlier plus "late", so none of the 6000 dropped bytes arrived.
    EXPECT_EQ(got_count, 14u);
    EXPECT_EQ(memcmp((const void *)(got + 10), "late", 4), 0) << "what came while the port was free";

    stop_interrupts();
    ASSERT_EQ(write(master, "stale", 5), 5);
    for (int i = 0; i < 3; i++)
        cpu_idle();
    // "stale" came while the port was held with its interrupt off; the discard must drop it before
    // the interrupt is enabled again.
    uart_discard(COM1);
    take_interrupts();
    ASSERT_EQ(write(master, "new", 3), 3);
    for (int i = 0; i < 100 && got_count < 17; i++)
        cpu_idle();
    // The extra idles give any leftover stale byte a chance to arrive, which would push the count
    // past 17.
    for (int i = 0; i < 3; i++)
        cpu_idle();
    stop_interrupts();
    uart_release(COM1);
    EXPECT_EQ(got_count, 17u);
    EXPECT_EQ(memcmp((const void *)(got + 14), "new", 3), 0) << "nothing from before the discard";
}

TEST_F(HostPty, EveryPortChoiceReceives)
{
    // COM3 and COM4 appear with several vector and mask pairs. Each mask clears the single bit of
    // the IRQ behind its vector: bit 4 for 0x0C, bit 3 for 0x0B, bit 5 for 0x0D, and bit 1 of the
    // slave controller at 0xA1 for 0x0A.
    struct choice {
        const char *variable;
        uint16_t base;
        uint8_t vector;
        uint16_t mask_port;
        uint8_t mask;
    } const choices[] = {
        {"COM1", 0x3F8, 0x0C, 0x21, 0xEF}, {"COM2", 0x2F8, 0x0B, 0x21, 0xF7}, {"COM3", 0x3E8, 0x0C, 0x21, 0xEF},
        {"COM4", 0x2E8, 0x0B, 0x21, 0xF7}, {"COM3", 0x3E8, 0x0A, 0xA1, 0xFD}, {"COM4", 0x2E8, 0x0A, 0xA1, 0xFD},
        {"COM3", 0x3E8, 0x0D, 0x21, 0xDF}, {"COM4", 0x2E8, 0x0D, 0x21, 0xDF},
    };
    for (const choice &c : choices) {
        setenv(c.variable, path, 1);
        got_count = 0;
        isr_base = c.base;
        ASSERT_TRUE(uart_claim(c.base)) << c.variable;
        isr_fn old = get_vector(c.vector);
        // The controller's mask is saved and restored as a whole, so one row's unmasked line does
        // not carry into the next row.
        uint8_t old_mask = io_in(c.mask_port);
        set_vector(c.vector, test_isr);
        io_out(c.base + MCR, 0x0B);
        io_out(c.mask_port, old_mask & c.mask);
        io_out(c.base + IER, 0x01);
        ASSERT_EQ(write(master, "!", 1), 1);
        for (int i = 0; i < 50 && got_count < 1; i++)
            cpu_idle();
        EXPECT_EQ(got_count, 1u) << std::hex << c.base << " vector " << +c.vector;
        io_out(c.mask_port, old_mask);
        io_out(c.base + IER, 0x00);
        set_vector(c.vector, old);
        uart_release(c.base);
    }
    isr_base = COM1;
}

TEST_F(HostPty, ClaimFailsWithTheReasonAndLeavesTheDeviceAlone)
{
    int other = open(path, O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // An exclusive flock on a second descriptor for the same device is what must make the claim
    // refuse.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    bool claimed_p = true;
    std::string text = stdout_of([&] { claimed_p = uart_claim(COM1); });
    EXPECT_FALSE(claimed_p);
    EXPECT_EQ(text, std::string("Cannot open serial port ") + path + ": locked by another program.\n");
    close(other);
    termios after;
    tcgetattr(slave, &after);
    EXPECT_TRUE(same_termios_p(before, after));

    struct {
        const char *device;
        const char *reason;
    } const cases[] = {
        {"/nonexistent/ttyX", "No such file or directory"},
        {"/dev/null", "not a terminal"},
    };
    for (const auto &c : cases) {
        // 0x2F8 is the COM2 base, so these claims read the COM2 variable and leave COM1 set to the
        // pty.
        setenv("COM2", c.device, 1);
        text = stdout_of([&] { claimed_p = uart_claim(0x2F8); });
        EXPECT_FALSE(claimed_p);
        EXPECT_EQ(text, std::string("Cannot open serial port ") + c.device + ": " + c.reason + ".\n");
    }
}

void release_and_exit(void)
{
    uart_release(COM1);
    program_exit(99);
}

TEST_F(HostPty, BreakLetsGoOfThePortWhileThePeerIsNotReading)
{
    // The block runs in a child process, so the port and the process exit do not touch the test's
    // own process. Exit code 99 shows the break handler ran and that its release returned even
    // with output unsent; 2 means cpu_idle returned without running it.
    EXPECT_EXIT(
        {
            if (!uart_claim(COM1))
                exit(1);
            on_break(release_and_exit);
            // Fill the kernel's buffer and the transmit queue.
            while (io_in(COM1 + LSR) & 0x20)
                io_out(COM1, 'x');
            raise(SIGTERM);
            cpu_idle();
            exit(2);
        },
        ::testing::ExitedWithCode(99), "");
}

void break_handler(void)
{
    console_text("handler\n");
    program_exit(98);
}

TEST(HostSignals, SignalRunsTheBreakHandlerAtTheNextPlatformCall)
{
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int signal_number : signals) {
        EXPECT_EXIT(
            {
                on_break(break_handler);
                raise(signal_number);
                for (;;)
                    cpu_idle();
            },
            ::testing::ExitedWithCode(98), "")
            << signal_number;
    }
    // No handler installed: the program ends with the break code.
    EXPECT_EXIT(
        {
            raise(SIGTERM);
            cpu_idle();
        },
        ::testing::ExitedWithCode(99), "");
}

TEST(HostCommand, InterpreterIsComspecOrShAndSaysWhetherItStarted)
{
    // A scratch directory with interpreter scripts in it.
    work_dir s;
    std::string out = s.file("out");
    std::string command = "echo ran > " + out;
    // The script drops its first argument and writes "comspec" to out beside itself, so the file
    // shows which interpreter ran the command.
    ASSERT_TRUE(write_file(s.file("interp"), "#!/bin/sh\nshift\necho comspec > \"$(dirname \"$0\")/out\"\n", 0755));
    ASSERT_TRUE(write_file(s.file("plain"), "not executable", 0644));
    ASSERT_TRUE(write_file(s.file("broken"), "#!/nonexistent/interpreter\n", 0755));
    struct {
        const char *what;
        const char *comspec;  // nullptr: unset
        const char *path;     // nullptr: as it is
        bool started;
        const char *written;
    } const cases[] = {
        {"COMSPEC runs the command", "interp", nullptr, true, "comspec\n"},
        {"a COMSPEC that cannot run falls back to sh", "plain", nullptr, true, "ran\n"},
        {"no COMSPEC: sh along PATH", nullptr, nullptr, true, "ran\n"},
        {"no sh along PATH: nothing starts", nullptr, "/nonexistent", false, ""},
        {"an interpreter that fails to start", "broken", nullptr, false, ""},
    };
    std::string saved_path = getenv("PATH");
    for (const auto &c : cases) {
        // The previous case's output is removed, so a case that starts nothing is seen as writing
        // nothing.
        unlink(out.c_str());
        if (c.comspec)
            setenv("COMSPEC", s.file(c.comspec).c_str(), 1);
        else
            unsetenv("COMSPEC");
        setenv("PATH", c.path ? c.path : saved_path.c_str(), 1);
        EXPECT_EQ(run_command(command.c_str()), c.started) << c.what;
        // PATH is put back before read_file and the next case, so only run_command sees the
        // changed value.
        setenv("PATH", saved_path.c_str(), 1);
        EXPECT_EQ(read_file(out), c.written) << c.what;
    }
    unsetenv("COMSPEC");
    std::string cleanup = "rm -rf " + s.path;
    EXPECT_TRUE(run_command(cleanup.c_str()));
}

TEST(HostCommand, FailsOnAnExitStatusOtherThan0ASignalOrNoInterpreter)
{
    // Failure here covers a nonzero exit status, a command sh cannot find, the shell killed by a
    // signal, and no sh to start when PATH is /nonexistent.
    struct {
        const char *command;
        const char *path;  // nullptr: as it is
        bool failed;
    } const cases[] = {
        {"exit 0", nullptr, false},
        {"exit 1", nullptr, true},
        {"exit 255", nullptr, true},
        {"nosuchcommand-xyz 2>/dev/null", nullptr, true},
        {"kill -KILL $$", nullptr, true},
        {"kill -TERM $$", nullptr, true},
        {"exit 0", "/nonexistent", true},
        {"true", nullptr, false},
    };
    unsetenv("COMSPEC");
    std::string saved_path = getenv("PATH");
    for (const auto &c : cases) {
        setenv("PATH", c.path ? c.path : saved_path.c_str(), 1);
        // The start result is ignored here; command_failed_p is checked separately after PATH has
        // been restored.
        run_command(c.command);
        setenv("PATH", saved_path.c_str(), 1);
        EXPECT_EQ(command_failed_p(), c.failed) << c.command << (c.path ? " without sh" : "");
    }
}

}  // namespace
