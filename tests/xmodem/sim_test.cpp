// The transfer programs on the simulated PC: blocks, the front end and both
// dialogues against scripted peers, in virtual time.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim.h"
#include "serial/serial.h"
#include "tests/common/files.h"
#include "tests/common/sim_rig.h"
#include "tests/common/temp_dir.h"
#include "tests/common/transfer_data.h"
#include "xmodem/xmodem.h"

SERIAL_PROGRAM(2048, false);

namespace {

// One-byte strings of the protocol control characters, so scripts can be built by concatenation.
const std::string S_ACK(1, ACK), S_NAK(1, NAK), S_CAN(1, CAN), S_EOT(1, EOT);
// Length of one simulated tick in microseconds. The programs' tick limits, such as 200 or 2000
// ticks, convert to virtual time with it.
const uint64_t TICK = SIM_TICK_US;
// The scripted peer answers a little after the program's last byte.
const uint64_t REPLY_DELAY_US = 2000;
// Spacing of successive bytes of one scripted transmission in virtual time.
const uint64_t BYTE_GAP_US = 100;

// Repeatable non-constant bytes, so SUB fill and misplaced data show up. For seed 1 the first
// bytes are 12 and 43.
std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = (char)((i * 31 + seed * 7 + 5) & 0xFF);
    return s;
}

void send_later(const std::string &bytes)
{
    // An empty answer schedules nothing, so the program sees silence and its own timeout decides.
    if (!bytes.empty())
        sim_line_at(sim_now_us() + REPLY_DELAY_US, bytes.data(), bytes.size(), BYTE_GAP_US);
}

void fresh_machine()
{
    // Every run starts from sim_reset, so line logs, console text and time from an earlier case
    // cannot leak in.
    sim_reset();
    // Far beyond any dialogue here, so a hang shows as SIM_TIME_UP.
    sim_set_time_limit(3600ull * 1000000);
}

// ---------------------------------------------------------------------------
// Block format

// The CRC as the protocol defines it: a division one bit at a time.
uint16_t crc16_bit_by_bit(const uint8_t *data, size_t count)
{
    // XMODEM CRC-16: polynomial 0x1021, initial value 0, high bit first. Each byte is XORed into
    // the top half, then eight shift-and-divide steps follow.
    uint16_t crc = 0;
    for (size_t i = 0; i < count; i++) {
        crc ^= (uint16_t)(data[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

TEST(XmodemBlock, Crc16EqualsTheBitByBitDivisionForEveryShortInputAndRandomBlocks)
{
    // Every 1- and 2-byte input is checked (256 + 65536 comparisons), then 200 random blocks.
    uint8_t pair[2];
    for (int a = 0; a < 256; a++) {
        pair[0] = (uint8_t)a;
        ASSERT_EQ(crc16_bit_by_bit(pair, 1), crc16(pair, 1)) << a;
        for (int b = 0; b < 256; b++) {
            pair[1] = (uint8_t)b;
            ASSERT_EQ(crc16_bit_by_bit(pair, 2), crc16(pair, 2)) << a << " " << b;
        }
    }
    std::mt19937 random(12345);
    uint8_t block[1024];
    for (int run = 0; run < 200; run++) {
        for (uint8_t &byte : block)
            byte = (uint8_t)random();
        // Odd runs use a 1024-byte block and even runs a 128-byte one, the two block sizes on the
        // wire.
        size_t size = run % 2 ? sizeof block : 128;
        ASSERT_EQ(crc16_bit_by_bit(block, size), crc16(block, (int16_t)size)) << run;
    }
}

TEST(XmodemBlock, Crc16AndChecksum8Vectors)
{
    // Only the nine digits are passed, not the terminating NUL; 0x31C3 is the standard check value
    // for this CRC.
    const uint8_t digits[] = "123456789";
    EXPECT_EQ(0x31C3, crc16(digits, 9));
    uint8_t zeros[128] = {};
    // With an initial value of 0, an all-zero block leaves the CRC at 0.
    EXPECT_EQ(0, crc16(zeros, 128));
    uint8_t subs[128];
    memset(subs, SUB, sizeof subs);
    EXPECT_EQ(0xF8B0, crc16(subs, 128));
    // The checksum is the byte sum mod 256: 128 * 0x1A = 3328 = 13 * 256, so 0. For "abc", 97 + 98
    // + 99 = 294, and 294 - 256 = 0x26.
    EXPECT_EQ(0x00, checksum8(subs, 128));
    const uint8_t abc[] = "abc";
    EXPECT_EQ(0x26, checksum8(abc, 3));
}

TEST(XmodemBlock, ByteCountIsSigned32BitsOnEveryHost)
{
    fresh_machine();
    // INT32_MAX - 1023 + 1024 is one past INT32_MAX. The test expects the count to wrap to
    // INT32_MIN and the console to print it that way.
    int32_t bytes = INT32_MAX - (LONG_BLOCK - 1);
    count_block(&bytes, LONG_BLOCK);
    EXPECT_EQ(INT32_MIN, bytes);
    EXPECT_EQ("Successful. Bytes so far: -2147483648", console_text_now());
}

// ---------------------------------------------------------------------------
// Sender dialogue against a scripted receiver

// Answers every frame (a block or EOT) from a list, then with `rest`; keeps a
// description of the frames and the data of the acknowledged blocks.
struct scripted_receiver {
    // Selects a 2-byte CRC or a 1-byte checksum after a 128-byte SOH block; STX blocks always
    // carry a CRC.
    bool crc_p = true;
    std::vector<std::string> answers;
    std::string rest;
    // Index of the next entry of answers to use; once they run out, every frame gets rest.
    size_t next = 0;
    // Bytes of the frame still being collected; emptied when it is complete.
    std::string frame;
    // Log of complete frames, e.g. "1029/1 133/2 EOT". Any lone byte other than EOT is logged as
    // "?".
    std::string frames;
    // Data of blocks whose answer ended in ACK, in order, for comparison with the padded file.
    std::string payload;
    // Set once by any bad complement, CRC or checksum, and never cleared.
    bool bad_code = false;
};

size_t frame_length(const scripted_receiver &r, uint8_t first)
{
    // Frame sizes follow from the first byte: STX gives 3 + 1024 + 2 = 1029; SOH gives 133 with
    // CRC, 132 with checksum. Any other byte is a one-byte frame.
    if (first == STX)
        return 3 + LONG_BLOCK + 2;
    if (first == SOH)
        return 3 + SHORT_BLOCK + (r.crc_p ? 2 : 1);
    return 1;
}

// Called by the simulator for each byte the program sends. It answers only when a frame is
// complete, so a half-sent block gets no reply.
void receiver_peer(uint8_t byte, void *context)
{
    scripted_receiver &r = *(scripted_receiver *)context;
    r.frame += (char)byte;
    if (r.frame.size() < frame_length(r, (uint8_t)r.frame[0]))
        return;
    std::string f;
    // The swap hands the finished frame to f and leaves r.frame empty for the next one.
    f.swap(r.frame);
    std::string data;
    if (f.size() == 1) {
        r.frames += f[0] == EOT ? "EOT" : "?";
    } else {
        size_t size = f[0] == STX ? LONG_BLOCK : SHORT_BLOCK;
        data = f.substr(3, size);
        const uint8_t *d = (const uint8_t *)data.data();
        uint8_t number = (uint8_t)f[1];
        // The third byte must be the block number's complement, e.g. 0xFE for block 1.
        if ((uint8_t)f[2] != (uint8_t)(number ^ 0xFF))
            r.bad_code = true;
        if (r.crc_p) {
            // The CRC goes high byte first on the wire.
            uint16_t there = (uint16_t)((uint8_t)f[3 + size] << 8 | (uint8_t)f[4 + size]);
            r.bad_code |= there != crc16(d, (int16_t)size);
        } else {
            r.bad_code |= (uint8_t)f[3 + size] != checksum8(d, (int)size);
        }
        r.frames += std::to_string(f.size()) + "/" + std::to_string(number) + " ";
    }
    std::string answer = r.next < r.answers.size() ? r.answers[r.next++] : r.rest;
    // Only the last byte decides, so an answer like "zC" followed by ACK still counts the block. A
    // NAKed block is not added, and its resend is added once.
    if (!answer.empty() && answer.back() == ACK)
        r.payload += data;
    send_later(answer);
}

struct send_case {
    const char *name;
    program_fn program;
    size_t file_size;
    // Bytes that reach the program at time 0; empty leaves the line silent from the start.
    std::string start;  // sent at time 0
    std::vector<std::string> answers;
    std::string rest;
    int exit_code;
    // Complete frame log expected from scripted_receiver; a trailing space means the run ended
    // after a block with no EOT.
    const char *frames;  // every frame the sender sent
    std::vector<const char *> console_has;
    // -1 hands over nothing. Otherwise the byte is given to sim_offer before the run.
    int offer = -1;  // what a plover's System statement handed over
};

TEST(XmodemSend, ScriptedReceivers)
{
    const std::string A = S_ACK, N = S_NAK;
    // Eleven NAKs answer the first send and ten resends; the expected exit is 14 with eleven
    // 133-byte frames logged.
    std::vector<std::string> eleven_naks(11, N);
    // The 1k cases show xsend1k picking a 1024-byte block while more than 896 bytes remain: 897
    // goes as one 1024-byte block, 896 as seven 128-byte blocks. 1100 goes as 1024 + 128, the last
    // holding 76 bytes and SUB fill. Exit codes here: 10 no start, 11 bad answer to a block, 13 no
    // ACK of EOT, 14 retry limit.
    const send_case cases[] = {
        {"a 1100-byte file goes as a 1024-byte block and a 128-byte block", xsend1k_main, 1100,
         "C", {}, A, 0, "1029/1 133/2 EOT",
         {"xmodem crc 1k send of ", "\nSending block 1. Successful. Bytes so far: 1024"
          "\nSending block 2. Successful. Bytes so far: 1152\nEnd of file.\nSuccessful.\n"}},
        {"an empty file is only an EOT", xsend1k_main, 0, "C", {}, A, 0, "EOT",
         {"\nEnd of file.\nSuccessful.\n"}},
        {"128 bytes go without fill", xsend1k_main, 128, "C", {}, A, 0, "133/1 EOT",
         {"Bytes so far: 128\nEnd"}},
        {"896 bytes go as seven 128-byte blocks", xsend1k_main, 896, "C", {}, A, 0,
         "133/1 133/2 133/3 133/4 133/5 133/6 133/7 EOT", {"Bytes so far: 896\nEnd"}},
        {"897 bytes go as one 1024-byte block", xsend1k_main, 897, "C", {}, A, 0, "1029/1 EOT",
         {"Bytes so far: 1024\nEnd"}},
        {"2048 bytes go as two 1024-byte blocks", xsend1k_main, 2048, "C", {}, A, 0,
         "1029/1 1029/2 EOT", {"Bytes so far: 2048\nEnd"}},
        {"xsendcrc starts on C", xsendcrc_main, 200, "C", {}, A, 0, "133/1 133/2 EOT",
         {"xmodem crc send of ", "Bytes so far: 256\nEnd of file.\nSuccessful.\n"}},
        {"xsendsum starts on NAK", xsendsum_main, 200, N, {}, A, 0, "132/1 132/2 EOT",
         {"xmodem checksum send of ", "Bytes so far: 256End of file.\n\nSuccessful.\n"}},
        {"a CRC sender refuses a NAK start", xsendcrc_main, 200, N, {}, A, 10, "",
         {"Spurrious char or no C in 100 seconds.\n"}},
        {"the checksum sender refuses a C start", xsendsum_main, 200, "C", {}, A, 10, "",
         {"Spurrious char or no NAK in 100 seconds.\n"}},
        {"noise before the start character ends the run", xsend1k_main, 200, "xC", {}, A, 10, "",
         {"no C in 100"}},
        {"no start character in 2000 ticks", xsend1k_main, 200, "", {}, A, 10, "", {"no C in 100"}},
        {"NAK NAK ACK sends the block three times", xsendcrc_main, 128, "C", {N, N}, A, 0,
         "133/1 133/1 133/1 EOT", {"\nSending block 1. \nSending block 1. \nSending block 1. "
                                   "Successful. Bytes so far: 128\nEnd"}},
        {"eleven NAKs end the run", xsendcrc_main, 128, "C", eleven_naks, A, 14,
         "133/1 133/1 133/1 133/1 133/1 133/1 133/1 133/1 133/1 133/1 133/1 ",
         {"\nSending block 1. \nRetry limit exceeded.\n"}},
        {"CAN answering a block ends the run", xsend1k_main, 200, "C", {A, S_CAN}, A, 11, "133/1 133/2 ",
         {"Successful. Bytes so far: 128\nSending block 2. "
          "\nSpurrious character hex 18; ACK or NAK expected.\n"}},
        {"no answer to a block in 200 ticks", xsendsum_main, 200, N, {A}, "", 11, "132/1 132/2 ",
         {"\nSpurrious character hex ffff; ACK or NAK expected.\n"}},
        {"noise while waiting for the answer is dropped", xsendcrc_main, 128, "C",
         {"zC" + A}, A, 0, "133/1 EOT", {"Successful.\n"}},
        {"NAK to EOT: no second EOT", xsendcrc_main, 128, "C", {A, N}, A, 13, "133/1 EOT",
         {"\nEnd of file.\nNo ACK of EOT.\n"}},
        {"CAN to EOT ends xsend1k", xsend1k_main, 128, "C", {A, S_CAN}, A, 13, "133/1 EOT",
         {"No ACK of EOT.\n"}},
        {"silence after EOT", xsend1k_main, 128, "C", {A}, "", 13, "133/1 EOT", {"No ACK of EOT.\n"}},
        {"xsendsum drops CAN after EOT and takes the ACK", xsendsum_main, 128, N, {A, S_CAN + A},
         A, 0, "132/1 EOT", {"End of file.\n\nSuccessful.\n"}},
        {"xsendsum drops CAN after EOT and waits out the silence", xsendsum_main, 128, N,
         {A, S_CAN}, "", 13, "132/1 EOT", {"End of file.\n\nNo ACK of EOT.\n"}},
        {"xsendsum ends on NAK after EOT", xsendsum_main, 128, N, {A, N}, "", 13, "132/1 EOT",
         {"\nNo ACK of EOT.\n"}},
        {"a C handed over starts xsend1k with nothing on the line", xsend1k_main, 1100, "", {}, A, 0,
         "1029/1 133/2 EOT", {"Bytes so far: 1152\nEnd of file.\nSuccessful.\n"}, 'C'},
        {"a NAK handed over starts xsendsum", xsendsum_main, 128, "", {}, A, 0, "132/1 EOT",
         {"\nSuccessful.\n"}, NAK},
        {"a C handed over does not start xsendsum", xsendsum_main, 128, "", {}, A, 10, "",
         {"no NAK in 100"}, 'C'},
        {"another byte handed over leaves the start to the line", xsendcrc_main, 128, "C", {}, A, 0,
         "133/1 EOT", {"Successful.\n"}, NAK},
        {"... where the first byte still decides", xsend1k_main, 200, "xC", {}, A, 10, "",
         {"no C in 100"}, 'n'},
    };
    for (const send_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = temp_dir() + "/send.bin";
        std::string data = pattern(c.file_size, 1);
        write_file(path, data);
        fresh_machine();
        sim_offer(c.offer);
        scripted_receiver r;
        // Only xsendsum sends checksum blocks; the scripted receiver must read frames the same
        // way.
        r.crc_p = c.program != xsendsum_main;
        r.answers = c.answers;
        r.rest = c.rest;
        sim_set_peer(receiver_peer, &r);
        if (!c.start.empty())
            sim_line_at(0, c.start.data(), c.start.size(), BYTE_GAP_US);
        // Arguments after the program name: port 1, 57600 bps, 1 stop bit, file.
        EXPECT_EQ(c.exit_code, run_program(c.program, {"x", "1", "57600", "1", path}));
        EXPECT_EQ(c.frames, r.frames);
        EXPECT_FALSE(r.bad_code);
        std::string console = console_text_now();
        for (const char *text : c.console_has)
            EXPECT_NE(std::string::npos, console.find(text)) << console;
        // Data is compared only for successful runs; a failed run may stop after any block.
        if (c.exit_code == 0) {
            EXPECT_EQ(padded(data), r.payload);
        }
    }
}

// A receiver takes what a System statement handed over and asks as it always does.
TEST(XmodemReceive, AByteHandedOverChangesNothing)
{
    std::string path = temp_dir() + "/handed.bin";
    const program_fn receivers[] = {xrecv1k_main, xrecvsum_main};
    for (program_fn program : receivers) {
        std::string sent[2];
        int code[2];
        // Each receiver is run twice: with nothing handed over and with its own start byte ('C' or
        // NAK). Both runs must end the same way.
        const int offers[2] = {-1, program == xrecv1k_main ? 'C' : (int)NAK};
        for (int i = 0; i < 2; i++) {
            fresh_machine();
            sim_offer(offers[i]);
            code[i] = run_program(program, {"x", "1", "57600", "1", path});
            sent[i] = line_sent();
        }
        EXPECT_EQ(code[0], 10);
        EXPECT_EQ(code[1], code[0]);
        EXPECT_EQ(sent[1], sent[0]);
        // A silent line makes the receiver send exactly START_ATTEMPTS start requests before
        // giving up with 10.
        EXPECT_EQ(sent[0].size(), (size_t)START_ATTEMPTS);
    }
}

TEST(XmodemSend, EachSenderOnTheAnswersToEot)
{
    const struct {
        program_fn program;
        std::string start;
        bool can_ends_p;
    } senders[] = {{xsend1k_main, "C", true}, {xsendcrc_main, "C", true}, {xsendsum_main, S_NAK, false}};
    const struct {
        std::string answer;  // to the EOT; nothing after it
        int exit_code;
    } answers[] = {{S_ACK, 0}, {S_NAK, 13}, {S_CAN, 13}, {"", 13}, {"x" + S_ACK, 0}};
    std::string path = temp_dir() + "/eot.bin";
    write_file(path, pattern(100, 4));
    for (const auto &sender : senders) {
        for (const auto &a : answers) {
            SCOPED_TRACE(sender.start + " sender, EOT answered by [" + a.answer + "]");
            fresh_machine();
            scripted_receiver r;
            r.crc_p = sender.program != xsendsum_main;
            r.answers = {S_ACK, a.answer};
            sim_set_peer(receiver_peer, &r);
            // Only the first byte of start is scheduled, with no gap.
            sim_line_at(0, sender.start.data(), 1, 0);
            EXPECT_EQ(a.exit_code, run_program(sender.program, {"x", "1", "57600", "1", path}));
            // A CAN that does not end the wait leaves the sender to wait out the silence.
            uint64_t waited_ticks = sim_now_us() / TICK;
            // The sender should finish within ten ticks on NAK, on an answer ending in ACK, or on
            // CAN if that sender ends on it. Otherwise it must wait the full EOT_WAIT ticks;
            // xsendsum drops CAN and waits out the silence.
            bool quick = !a.answer.empty() &&
                         (a.answer == S_NAK || a.answer.back() == ACK || (a.answer == S_CAN && sender.can_ends_p));
            if (quick)
                EXPECT_LT(waited_ticks, 10u);
            else
                EXPECT_GE(waited_ticks, (uint64_t)EOT_WAIT);
        }
    }
}

TEST(XmodemSend, WireBytesOfASubFilledCrcBlock)
{
    std::string path = temp_dir() + "/subs.bin";
    write_file(path, std::string(128, (char)SUB));
    fresh_machine();
    scripted_receiver r;
    r.rest = S_ACK;
    sim_set_peer(receiver_peer, &r);
    sim_line_at(0, "C", 1, 0);
    ASSERT_EQ(0, run_program(xsendcrc_main, {"x", "1", "9600", "1", path}));
    // Exact wire bytes: SOH, block 1, complement 0xFE, 128 SUBs, CRC 0xF8B0 high byte first, then
    // EOT. The file is exactly one block, so no fill block follows.
    std::string expected = std::string("\x01\x01\xFE") + std::string(128, (char)SUB) + "\xF8\xB0" + S_EOT;
    EXPECT_EQ(expected, line_sent());
}

TEST(XmodemSend, BlockNumberAfter255Is0)
{
    std::string path = temp_dir() + "/long.bin";
    // 257 blocks make the block number wrap: 254, 255, 0, 1. The 256th block (number 0) brings the
    // count to 256 * 128 = 32768.
    std::string data = pattern(257 * SHORT_BLOCK, 2);
    write_file(path, data);
    fresh_machine();
    scripted_receiver r;
    r.rest = S_ACK;
    sim_set_peer(receiver_peer, &r);
    sim_line_at(0, "C", 1, 0);
    ASSERT_EQ(0, run_program(xsendcrc_main, {"x", "1", "57600", "1", path}));
    EXPECT_NE(std::string::npos, r.frames.find(" 133/254 133/255 133/0 133/1 EOT"));
    EXPECT_NE(std::string::npos, console_text_now().find("\nSending block 0. Successful. Bytes so far: 32768"));
    // A multiple of 128 bytes needs no fill, so the payload equals the data exactly.
    EXPECT_EQ(data, r.payload);
    EXPECT_FALSE(r.bad_code);
}

TEST(XmodemSend, FailedReadCancelsInsteadOfSendingABlock)
{
    // Our own memory opens for reading, but a read at address 0 fails.
    fresh_machine();
    scripted_receiver r;
    r.rest = S_ACK;
    sim_set_peer(receiver_peer, &r);
    sim_line_at(0, "C", 1, 0);
    std::string unreadable = "/proc/self/mem";
    // The failed read must end the run with EXIT_READ_ERROR. The line carries two CANs and no
    // block.
    EXPECT_EQ(EXIT_READ_ERROR, run_program(xsend1k_main, {"x", "1", "57600", "1", unreadable}));
    EXPECT_EQ(S_CAN + S_CAN, line_sent());
    EXPECT_NE(std::string::npos, console_text_now().find("\nError reading file " + unreadable + ".\n"));
}

// ---------------------------------------------------------------------------
// Receiver dialogue against a scripted sender

// Each byte the receiver sends is answered with the next step, then `rest`.
struct scripted_sender {
    // Each byte the receiver sends, whether start request, ACK, NAK or CAN, takes the next step as
    // the reply.
    std::vector<std::string> steps;
    std::string rest;
    size_t next = 0;
};

void sender_peer(uint8_t, void *context)
{
    scripted_sender &s = *(scripted_sender *)context;
    send_later(s.next < s.steps.size() ? s.steps[s.next++] : s.rest);
}

// The seed depends on the number, so a repeated or skipped block shows up in the written file.
std::string block_data(int number, size_t size) { return pattern(size, (unsigned)number + 11); }

// A sound block of the given number; its data depends on the number.
std::string block(int number, size_t size = SHORT_BLOCK, bool crc_p = true)
{
    std::string data = block_data(number, size);
    std::string b;
    b += (char)(size == LONG_BLOCK ? STX : SOH);
    // The char cast keeps the low 8 bits of the number; XOR with 0xFF gives its complement, e.g. 3
    // and 0xFC.
    b += (char)number;
    b += (char)(number ^ 0xFF);
    b += data;
    const uint8_t *d = (const uint8_t *)data.data();
    if (crc_p) {
        uint16_t crc = crc16(d, (int16_t)size);
        b += (char)(crc >> 8);
        b += (char)(crc & 0xFF);
    } else {
        b += (char)checksum8(d, (int)size);
    }
    return b;
}

std::string sum_block(int number) { return block(number, SHORT_BLOCK, false); }

// Flips bits of one byte. Offset 2 is the complement, 3 the first data byte (breaking the CRC),
// 131 a checksum block's checksum.
std::string damaged(std::string b, size_t at, uint8_t flip)
{
    b[at] = (char)(b[at] ^ flip);
    return b;
}

std::string repeat(const std::string &s, int times)
{
    std::string r;
    for (int i = 0; i < times; i++)
        r += s;
    return r;
}

struct recv_case {
    const char *name;
    program_fn program;
    std::vector<std::string> steps;
    std::string rest;
    int exit_code;
    std::string replies;  // every byte the receiver sent
    std::string file;
    std::vector<const char *> console_has;
};

TEST(XmodemReceive, ScriptedSenders)
{
    const std::string A = S_ACK, N = S_NAK, C = "C";
    std::string b1 = block(1), b2 = block(2), b3 = block(3);
    std::string d1 = block_data(1, 128), d2 = block_data(2, 128);
    std::string missing_byte = b1;
    // The block is one byte short, so the receiver waits for a byte that never comes. The test
    // expects a NAK, then the resent block is ACKed.
    missing_byte.erase(50, 1);
    // replies must match every byte the receiver sent, in order; file must match the written file
    // exactly.
    const recv_case cases[] = {
        {"two blocks and EOT", xrecv1k_main, {b1, b2, S_EOT}, "", 0, C + A + A + A, d1 + d2,
         {"xmodem crc 1k receive of ", "\nSeeking block 1: Block 1: Successful. Bytes so far: 128"
          "\nSeeking block 2: Block 2: Successful. Bytes so far: 256\nTransfer successful.\n"}},
        {"ten silent start attempts", xrecv1k_main, {}, "", 10, repeat(C, 10), "",
         {"No SOH or STX after 10 10-second-spaced Cs.\n"}},
        {"EOT before any block only ends an attempt", xrecv1k_main, {S_EOT}, "", 10, repeat(C, 10), "",
         {}},
        {"xrecvsum asks with NAK and takes no STX", xrecvsum_main, {"\x02", "\x02"}, "", 10,
         repeat(N, 10), "", {"xmodem checksum receive of ", "No SOH after 10 10-second-spaced NAKs.\n"}},
        {"xrecvsum receives checksum blocks", xrecvsum_main, {sum_block(1), sum_block(2), S_EOT},
         "", 0, N + A + A + A, d1 + d2, {"Bytes so far: 256\nTransfer successful.\n"}},
        {"a bad complement is purged and NAKed", xrecv1k_main, {damaged(b1, 2, 0x10), b1, S_EOT}, "",
         0, C + N + A + A, d1, {"Block 1: Bad complement block number.\n\nSeeking block 1: Block 1: Succ"}},
        {"a bad CRC is purged and NAKed", xrecv1k_main, {damaged(b1, 3, 0x01), b1, S_EOT}, "", 0,
         C + N + A + A, d1, {"Block 1: CRC mismatch. Here="}},
        {"a bad checksum is purged and NAKed", xrecvsum_main,
         {damaged(sum_block(1), 131, 0xFF), sum_block(1), S_EOT}, "", 0, N + N + A + A, d1,
         {"Checksum mismatch. Here="}},
        {"a block missing a byte is NAKed", xrecv1k_main, {missing_byte, b1, S_EOT}, "", 0,
         C + N + A + A, d1, {"\nSeeking block 1: Block 1: \nSeeking block 1: Block 1: Successful"}},
        {"a repeat is acknowledged and not written", xrecv1k_main, {b1, b1, b2, S_EOT}, "", 0,
         C + A + A + A + A, d1 + d2, {}},
        {"block 0 before block 1 is acknowledged and not written", xrecv1k_main, {block(0), b1, S_EOT},
         "", 0, C + A + A + A, d1, {"\nSeeking block 1: Block 0: \nSeeking block 1: Block 1: Succ"}},
        {"a skipped block cancels", xrecv1k_main, {b1, b3}, "", 14, C + A + repeat(S_CAN, 10), d1,
         {"\nSeeking block 2: Block 3: \nSender skipped a block; cancelling transfer.\n"}},
        {"a damaged block ahead is NAKed, not cancelled", xrecv1k_main,
         {b1, damaged(b3, 3, 1), b2, S_EOT}, "", 0, C + A + N + A + A, d1 + d2, {}},
        {"CAN between blocks", xrecv1k_main, {b1, S_CAN}, "", 11, C + A, d1,
         {"Spurrious character hex 18; SOH or EOT expected.\n"}},
        {"a cancel during the quiet check after EOT ends at once", xrecv1k_main,
         {b1, S_EOT + repeat(S_CAN, 10) + repeat("\b", 10)}, "", 11, C + A, d1,
         {"Bytes so far: 128Spurrious character hex 18; SOH or EOT expected.\n"}},
        {"xrecvsum too ends on a cancel after EOT", xrecvsum_main,
         {sum_block(1), S_EOT + S_CAN + S_CAN}, "", 11, N + A, d1,
         {"Spurrious character hex 18; SOH or EOT expected.\n"}},
        {"one CAN after EOT is noise: the EOT is NAKed", xrecv1k_main, {b1, S_EOT + S_CAN, S_EOT}, "", 0,
         C + A + N + A, d1, {"Transfer successful.\n"}},
        {"200 ticks of silence between blocks", xrecv1k_main, {b1}, "", 11, C + A, d1,
         {"Successful. Bytes so far: 128Timeout waiting for SOH or EOT.\n"}},
        {"noise between blocks is dropped", xrecv1k_main, {b1, "\x7f\x43" + b2, S_EOT}, "", 0,
         C + A + A + A, d1 + d2, {}},
        {"ten damaged blocks before the first accepted one", xrecv1k_main, {}, damaged(b1, 3, 1), 12,
         C + repeat(N, 10), "", {"Retry limit exceeded.\n"}},
        {"nine damaged blocks after an accepted one", xrecv1k_main, {b1}, damaged(b2, 3, 1), 12,
         C + A + repeat(N, 9), d1, {"Retry limit exceeded.\n"}},
        {"eight damaged blocks and then a good one", xrecv1k_main,
         {b1, damaged(b2, 3, 1), damaged(b2, 3, 1), damaged(b2, 3, 1), damaged(b2, 3, 1),
          damaged(b2, 3, 1), damaged(b2, 3, 1), damaged(b2, 3, 1), damaged(b2, 3, 1), b2, S_EOT},
         "", 0, C + A + repeat(N, 8) + A + A, d1 + d2, {}},
        {"xrecv1k takes 1024- and 128-byte blocks mixed", xrecv1k_main,
         {block(1, LONG_BLOCK), b2, S_EOT}, "", 0, C + A + A + A, block_data(1, 1024) + d2,
         {"Bytes so far: 1024", "Bytes so far: 1152\nTransfer"}},
        {"xrecvsum drops STX between blocks", xrecvsum_main,
         {sum_block(1), "\x02" + sum_block(2), S_EOT}, "", 0, N + A + A + A, d1 + d2, {}},
        {"a stray EOT inside a block with a damaged header is NAKed", xrecv1k_main,
         {b1, b2, damaged(damaged(b3, 0, 0x80), 3, (uint8_t)(b3[3] ^ EOT)), b3, S_EOT}, "", 0,
         C + A + A + N + A + A, d1 + d2 + block_data(3, 128), {"Bytes so far: 384\nTransfer successful"}},
        {"an EOT after noise is NAKed even when the line then falls silent", xrecv1k_main,
         {b1, "zz" + S_EOT, S_EOT}, "", 0, C + A + N + A, d1, {}},
        {"a sound EOT after a stray one ends the transfer", xrecvsum_main,
         {sum_block(1), S_EOT + "zzz", S_EOT}, "", 0, N + A + N + A, d1, {}},
    };
    for (const recv_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = temp_dir() + "/recv.bin";
        fresh_machine();
        scripted_sender s;
        s.steps = c.steps;
        s.rest = c.rest;
        sim_set_peer(sender_peer, &s);
        EXPECT_EQ(c.exit_code, run_program(c.program, {"x", "1", "57600", "1", path}));
        EXPECT_EQ(c.replies, line_sent());
        // Read back after the run; a failed run keeps what was written before the failure.
        EXPECT_EQ(c.file, read_file(path));
        std::string console = console_text_now();
        for (const char *text : c.console_has)
            EXPECT_NE(std::string::npos, console.find(text)) << console;
    }
}

TEST(XmodemReceive, The256thBlockIsNumbered0AndARepeatOf255IsNotWritten)
{
    scripted_sender s;
    std::string expected;
    for (int i = 1; i <= 256; i++) {
        // block(i & 0xFF) makes the 256th block number 0. The extra block 255, pushed right after
        // the first, must be ACKed and not written.
        s.steps.push_back(block(i & 0xFF));
        expected += block_data(i & 0xFF, SHORT_BLOCK);
        if (i == 255)
            s.steps.push_back(block(255));
    }
    s.steps.push_back(S_EOT);
    std::string path = temp_dir() + "/many.bin";
    fresh_machine();
    sim_set_peer(sender_peer, &s);
    EXPECT_EQ(0, run_program(xrecv1k_main, {"x", "1", "57600", "1", path}));
    EXPECT_EQ(expected, read_file(path));
    std::string console = console_text_now();
    EXPECT_NE(std::string::npos, console.find("\nSeeking block 0: Block 0: Successful. Bytes so far: 32768"));
    // While seeking block 0, a repeat of 255 is logged and the search goes on.
    EXPECT_NE(std::string::npos, console.find("\nSeeking block 0: Block 255: \nSeeking block 0: Block 0: Successful"));
}

// The EOT is answered once the line has stayed quiet after it: 2 ticks on
// a local device, 20 on a port over the network, where a stall of a tenth
// of a second is ordinary.
struct timed_sender {
    scripted_sender script;
    // Virtual time of each receiver byte: [0] the start request, [1] the ACK of block 1, [2] the
    // ACK of the EOT.
    std::vector<uint64_t> answered_us;  // when each byte from the receiver came
};

void timed_sender_peer(uint8_t byte, void *context)
{
    timed_sender *t = (timed_sender *)context;
    t->answered_us.push_back(sim_now_us());
    sender_peer(byte, &t->script);
}

TEST(XmodemReceive, TheEotIsAnsweredAfterTwoQuietTicksLocallyAndTwentyOverTheNetwork)
{
    const struct {
        bool network_p;
        uint64_t quiet_ticks;
    } cases[] = {{false, EOT_QUIET_LOCAL}, {true, EOT_QUIET_NETWORK}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.network_p ? "network" : "local");
        fresh_machine();
        sim_set_network(c.network_p);
        timed_sender t;
        t.script.steps = {block(1), S_EOT};
        sim_set_peer(timed_sender_peer, &t);
        EXPECT_EQ(0, run_program(xrecv1k_main, {"x", "1", "57600", "1", temp_dir() + "/eot.bin"}));
        ASSERT_EQ("C" + S_ACK + S_ACK, line_sent());
        // The EOT arrives just after the ACK of block 1; the ACK of the EOT
        // waits for the quiet after it.
        double waited_ticks = (double)(t.answered_us[2] - t.answered_us[1]) / SIM_TICK_US;
        EXPECT_GE(waited_ticks, (double)c.quiet_ticks);
        EXPECT_LE(waited_ticks, (double)c.quiet_ticks + 1.5);
    }
}

TEST(XmodemReceive, AFailedWriteIsNotAcknowledged)
{
    fresh_machine();
    scripted_sender s;
    s.steps = {block(1), block(2)};
    sim_set_peer(sender_peer, &s);
    // /dev/full opens but every write to it fails, so writing block 1 fails.
    EXPECT_EQ(EXIT_WRITE_ERROR, run_program(xrecv1k_main, {"x", "1", "57600", "1", "/dev/full"}));
    // Block 1 gets no ACK; the line holds only the start request.
    EXPECT_EQ("C", line_sent());
    EXPECT_NE(std::string::npos, console_text_now().find("Block 1: Write error.\n"));
}

// ---------------------------------------------------------------------------
// Front end

struct args_case {
    const char *name;
    program_fn program;
    std::vector<std::string> args;  // after the program name
    int exit_code;
    const char *console_has;
};

TEST(XmodemFrontEnd, ArgumentTable)
{
    std::string file = temp_dir() + "/front.bin";
    std::string missing = temp_dir() + "/no/such/file";
    write_file(file, "hello");
    // Good arguments lead to the dialogue, which fails to start on a silent line.
    const args_case cases[] = {
        {"too few arguments", xsend1k_main, {"1", "9600", "1"}, 1,
         "\nUSAGE: osprey <comnum> <bps> <stopbits> <file pathname>\n"},
        {"too many arguments", xrecvsum_main, {"1", "9600", "1", file, "x"}, 1, "USAGE: osprey"},
        {"a missing file comes before a bad port", xsendcrc_main, {"0", "9600", "1", missing}, 2,
         "Error opening file "},
        {"a directory is no file to send", xsend1k_main, {"0", "9600", "1", temp_dir()}, 2,
         "Error opening file "},
        {"COM1 is no port number", xsend1k_main, {"COM1", "9600", "1", file}, 4, "Bad port choice.\n"},
        {"port 0", xsend1k_main, {"0", "9600", "1", file}, 4, "Bad port choice.\n"},
        {"port 9", xsend1k_main, {"9", "9600", "1", file}, 4, "Bad port choice.\n"},
        {"+1 is port 1", xsend1k_main, {"+1", "9600", "1", file}, 10, "no C in 100"},
        {"port 8 with blanks in front", xsendsum_main, {" \t8", "9600", "1", file}, 10, "no NAK"},
        // Wrapped round to 32 bits, these would be port 1 and 9600 bps.
        {"port 2^32 + 1", xsend1k_main, {"4294967297", "9600", "1", file}, 4, "Bad port choice.\n"},
        {"speed 2^32 + 9600", xsend1k_main, {"1", "4294976896", "1", file}, 5, "Bad speed.\n"},
        {"4800 is no speed here", xsend1k_main, {"1", "4800", "1", file}, 5, "Bad speed.\n"},
        {"115200 is no speed here", xsend1k_main, {"1", "115200", "1", file}, 5, "Bad speed.\n"},
        {"57600bps reads as 57600", xsend1k_main, {"1", "57600bps", "1", file}, 10, "no C"},
        {"1.5 stop bits is one", xsend1k_main, {"2", "38400", "1.5", file}, 10, "no C"},
        {"2 stop bits", xsend1k_main, {"2", "300", "2", file}, 10, "no C"},
        {"3 stop bits", xsend1k_main, {"1", "9600", "3", file}, 9, "Bad stop bits.\n"},
    };
    for (const args_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_machine();
        std::vector<std::string> args = c.args;
        // The program name goes first so args matches argv.
        args.insert(args.begin(), "prog");
        EXPECT_EQ(c.exit_code, run_program(c.program, args));
        std::string console = console_text_now();
        EXPECT_NE(std::string::npos, console.find(c.console_has)) << console;
    }
}

TEST(XmodemFrontEnd, LineFormatReachesTheUart)
{
    std::string file = temp_dir() + "/front.bin";
    write_file(file, "hello");
    fresh_machine();
    EXPECT_EQ(10, run_program(xsend1k_main, {"p", "2", "38400", "2", file}));
    // 16550 line control: bits 0-1 set give 8 data bits, bit 2 gives 2 stop bits, so 0x07. The
    // divisor is 115200 / 38400 = 3. Port 2 is the PC base 0x2F8.
    EXPECT_EQ(0x07, port_config.lcr);
    EXPECT_EQ(3, port_config.divisor);
    EXPECT_EQ(0x2F8, port_config.base);
}

// An existing file is emptied only once the port is open: a bad argument
// leaves it whole, a start that fails on a silent line leaves it empty.
TEST(XmodemFrontEnd, AReceiverEmptiesItsFileOnlyWhenTheDialogueStarts)
{
    const struct {
        const char *name;
        std::vector<std::string> args;  // port, speed, stop bits
        bool existing_p;
        int exit_code;
        const char *file_after;
    } cases[] = {
        {"a bad port", {"0", "9600", "1"}, true, 4, "old contents"},
        {"a bad speed", {"1", "115200", "1"}, true, 5, "old contents"},
        {"bad stop bits", {"1", "9600", "x"}, true, 9, "old contents"},
        {"a missing file is created at once", {"1", "4800", "1"}, false, 5, ""},
        {"ten failed start attempts", {"1", "9600", "1"}, true, 10, ""},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = temp_dir() + "/kept" + std::to_string(i++) + ".bin";
        if (c.existing_p)
            write_file(path, "old contents");
        fresh_machine();
        EXPECT_EQ(c.exit_code, run_program(xrecv1k_main, {"p", c.args[0], c.args[1], c.args[2], path}));
        // The file must exist after every case, even when it did not before.
        EXPECT_EQ(0, access(path.c_str(), F_OK));
        EXPECT_EQ(c.file_after, read_file(path));
        // Only the failed-start case may put anything on the line; the argument errors send
        // nothing.
        if (c.exit_code != EXIT_NO_START) {
            EXPECT_EQ("", line_sent());
        }
    }
}

// ---------------------------------------------------------------------------
// Ctrl-C / Ctrl-Break

struct break_case {
    const char *name;
    program_fn program;
    std::string line;  // arriving from time 0, one byte every BYTE_GAP_US
    // The tick at which the simulator delivers the break.
    uint64_t break_at_ticks;
    // What the cancel does to a peer at that moment.
    const char *peer;
};

// Every wait ends at once, and the peer is told with lrzsz's cancel.
TEST(XmodemBreak, EndsEveryWaitWith99AndSendsTheCancel)
{
    // 40000 bytes at 100 us each keep the line busy for 4 virtual seconds, so a wait that drops
    // noise never sees silence.
    std::string noise(40000, 'z');
    // BREAK_CANS CAN bytes followed by as many backspaces, the cancel sequence the test expects.
    const std::string cancel = repeat(S_CAN, BREAK_CANS) + repeat(std::string(1, BS), BREAK_CANS);
    const break_case cases[] = {
        {"sender waiting for the start", xsend1k_main, "", 100,
         "our receivers use up their start requests on it and end with 10 at once; rx stops at once"},
        {"sender waiting for an answer to a block", xsendcrc_main, "C", 40,
         "our receivers and rx, waiting for the next header, stop at once (11)"},
        {"sender dropping noise while it waits for an answer", xsendcrc_main, "C" + noise, 40,
         "as for an answer"},
        {"sender waiting for the answer to its EOT", xsendsum_main, S_NAK + S_ACK, 40,
         "a receiver still checking that the line stays quiet after the EOT stops at once (11)"},
        {"receiver waiting for a start header", xrecv1k_main, "", 100,
         "a sender that had the start request and sent block 1 stops at once (11); "
         "one started later sees a CAN first and ends with 10 at once; sx stops at once"},
        {"receiver between blocks", xrecv1k_main, block(1), 40,
         "the sender, waiting for the answer to the next block, stops at once (11); so does sx"},
        {"receiver in the middle of a block", xrecv1k_main, block(1).substr(0, 60), 5,
         "the sender, still sending or waiting for the answer, stops at once (11); so does sx"},
        {"receiver dropping noise while it waits for a header", xrecv1k_main,
         block(1) + noise, 40, "a sender that sends noise reads no answers"},
        {"receiver purging a line that never falls silent", xrecv1k_main,
         damaged(block(1), 3, 1) + noise, 40, "as above"},
    };
    std::string file = temp_dir() + "/brk.bin";
    write_file(file, "data");
    for (const break_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_machine();
        if (!c.line.empty())
            sim_line_at(REPLY_DELAY_US, c.line.data(), c.line.size(), BYTE_GAP_US);
        sim_break_at(c.break_at_ticks * TICK);
        EXPECT_EQ(EXIT_BREAK, run_program(c.program, {"p", "1", "57600", "1",
                                              c.program == xrecv1k_main ? temp_dir() + "/brk_r.bin" : file}));
        // The program must end within two ticks after the break, whatever it was waiting for.
        EXPECT_LT(sim_now_us(), (c.break_at_ticks + 2) * TICK);
        std::string sent = line_sent();
        ASSERT_GE(sent.size(), cancel.size()) << c.peer;
        // The cancel must be the last bytes sent, after anything the dialogue sent before the
        // break.
        EXPECT_EQ(cancel, sent.substr(sent.size() - cancel.size())) << c.peer;
    }
}

}  // namespace
