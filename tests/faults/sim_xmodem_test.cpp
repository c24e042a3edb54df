// The transfer programs on the simulated line under faults placed exactly:
// damaged block headers with control bytes in the data, and a break while
// CTS holds a send back.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim.h"
#include "serial/serial.h"
#include "tests/common/files.h"
#include "tests/common/sim_rig.h"
#include "tests/common/temp_dir.h"
#include "xmodem/xmodem.h"

SERIAL_PROGRAM(2048, false);

namespace {

const uint64_t REPLY_DELAY_US = 2000;
const uint64_t BYTE_GAP_US = 174;  // 57600 bit/s
const uint64_t SECOND_US = 1000000;
const uint16_t COM1_BASE = 0x3F8;
const uint16_t UART_IER = 1, UART_MCR = 4;
const uint8_t MCR_CLOSED = 0x03;
const uint16_t PIC_MASK_PORT = 0x21;
const uint8_t COM1_VECTOR = 0x0C;

// A 128-byte CRC block with this data.
std::string crc_block(uint8_t number, const std::string &data)
{
    std::string b = {(char)SOH, (char)number, (char)(number ^ 0xFF)};
    b += data;
    uint16_t crc = crc16((const uint8_t *)data.data(), SHORT_BLOCK);
    b += (char)(crc >> 8);
    b += (char)(crc & 0xFF);
    return b;
}

// Bytes a receiver hunting for a header acts on.
const char between_blocks[] = {SOH, STX, EOT, CAN, 0};

// Data whose CRC's low byte is EOT: a block of it with its header lost
// ends, for a receiver hunting for a header, in a lone 0x04.
std::string data_ending_block_in_eot(std::string data)
{
    for (int i = 0; i < 65536; i++) {
        data[0] = (char)i;
        data[1] = (char)(i >> 8);
        if (strchr(between_blocks, data[0]) || strchr(between_blocks, data[1]))
            continue;
        if ((crc16((const uint8_t *)data.data(), SHORT_BLOCK) & 0xFF) == EOT)
            return data;
    }
    return data;
}

// A sender that answers each byte of the receiver with the next reply.
struct scripted_sender {
    std::vector<std::string> replies;
    size_t next = 0;
};

void reply(uint8_t, void *context)
{
    scripted_sender *s = (scripted_sender *)context;
    if (s->next >= s->replies.size())
        return;
    const std::string &r = s->replies[s->next++];
    if (!r.empty())
        sim_line_at(sim_now_us() + REPLY_DELAY_US, r.data(), r.size(), BYTE_GAP_US);
}

// Data full of the bytes that mean something between blocks.
std::string control_rich(uint8_t seed)
{
    std::string d(SHORT_BLOCK, 0);
    const char bytes[] = {SOH, STX, EOT, ACK, NAK, 'C', 0x55, (char)0xFF};
    for (int i = 0; i < SHORT_BLOCK; i++)
        d[i] = bytes[(i * 7 + seed) % sizeof bytes];
    return d;
}

TEST(FaultsSimXmodem, ReceiverHuntsThroughDamagedHeadersAndStrayEots)
{
    std::string one = control_rich(1), two = control_rich(2);
    std::string b1 = crc_block(1, one), b2 = crc_block(2, two);
    struct {
        const char *name;
        std::string damaged;  // what the line delivers in place of block 2 the first time
    } cases[] = {
        {"header byte lost", b2.substr(1)},
        {"header byte turned into noise", std::string(1, (char)0x7F) + b2.substr(1)},
        {"header byte turned into EOT", std::string(1, (char)EOT) + b2.substr(1)},
        {"header and number lost", b2.substr(2)},
        {"block cut after an EOT in its data", b2.substr(0, 3 + two.find((char)EOT) + 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        work_dir dir;
        std::string out = dir.path + "/got.bin";
        sim_reset();
        sim_set_time_limit(3600 * SECOND_US);
        // C -> block 1; ACK -> damaged block 2; NAK -> block 2; ACK -> EOT.
        scripted_sender s;
        s.replies = {b1, c.damaged, b2, std::string(1, (char)EOT)};
        sim_set_peer(reply, &s);
        int code = run_program(xrecv1k_main, {"xrecv1k", "1", "57600", "1", out});
        std::string got = read_file(out);
        // Either the file is whole, or the run did not claim success.
        if (code == EXIT_DONE) {
            EXPECT_EQ(one + two, got) << console_text_now();
        }
        EXPECT_EQ(EXIT_DONE, code) << console_text_now();
    }
}

// A header lost in front of a block whose last byte is 0x04: the hunt meets
// that byte and then silence, which is exactly what an EOT looks like.
TEST(FaultsSimXmodem, LostHeaderBeforeABlockEndingInEotIsNotTakenForTheEnd)
{
    work_dir dir;
    std::string out = dir.path + "/got.bin";
    std::string one(SHORT_BLOCK, 'a'), two(SHORT_BLOCK, 'b');
    std::string three = data_ending_block_in_eot(std::string(SHORT_BLOCK, 'c'));
    std::string b3 = crc_block(3, three);
    ASSERT_EQ(EOT, b3.back());
    sim_reset();
    sim_set_time_limit(3600 * SECOND_US);
    // Block 3 loses its header: the hunt drops its number, complement and
    // data, then meets its last CRC byte and silence.
    scripted_sender s;
    s.replies = {crc_block(1, one), crc_block(2, two), b3.substr(1), b3, std::string(1, (char)EOT)};
    sim_set_peer(reply, &s);
    int code = run_program(xrecv1k_main, {"xrecv1k", "1", "57600", "1", out});
    std::string got = read_file(out);
    EXPECT_FALSE(code == EXIT_DONE && got != one + two + three)
        << "the receiver reported success with " << got.size() << " bytes of 384\n"
        << console_text_now();
}


// A sender whose line CTS holds back ends through its break with the port
// put back: interrupts off, DTR and RTS up, the controller's mask and the
// vector as they were.
TEST(FaultsSimXmodem, BreakWhileCtsHoldsASendBackEndsWith99AndPutsThePortBack)
{
    const struct {
        const char *name;
        program_fn program;
        char start;
    } cases[] = {
        {"xsend1k", xsend1k_main, 'C'},
        {"xsendcrc", xsendcrc_main, 'C'},
        {"xsendsum", xsendsum_main, NAK},
        {"xrecv1k", xrecv1k_main, 0},
        {"xrecvsum", xrecvsum_main, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        work_dir dir;
        std::string path = dir.path + "/f.bin";
        std::ofstream(path, std::ios::binary) << std::string(3000, 'x');
        sim_reset();
        sim_set_time_limit(3600 * SECOND_US);
        uint8_t mask_before = io_in(PIC_MASK_PORT);
        isr_fn vector_before = get_vector(COM1_VECTOR);
        // CTS drops at once (DSR and DCD stay up); a sender gets its start.
        sim_msr_at(0, 0xA0);
        if (c.start)
            sim_line_at(REPLY_DELAY_US, &c.start, 1, BYTE_GAP_US);
        sim_break_at(5 * SECOND_US);
        int code = run_program(c.program, {c.name, "1", "57600", "1", path});
        EXPECT_EQ(EXIT_BREAK, code) << console_text_now();
        EXPECT_GE(sim_now_us(), 5 * SECOND_US);
        EXPECT_EQ(0, io_in(COM1_BASE + UART_IER));
        EXPECT_EQ(MCR_CLOSED, io_in(COM1_BASE + UART_MCR));
        EXPECT_EQ(mask_before, io_in(PIC_MASK_PORT));
        EXPECT_EQ(vector_before, get_vector(COM1_VECTOR));
        size_t sent = 0;
        sim_line_sent(&sent);
        EXPECT_EQ(0u, sent) << "nothing passes while CTS is down";
    }
}

}  // namespace
