// Terminal key sequences as PC key words.
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keys.h"

namespace {

// All the key words the bytes make, input taken as complete.
std::vector<uint16_t> translate_all(const std::string &bytes, bool more_may_follow_p = false)
{
    std::vector<uint16_t> words;
    const uint8_t *p = (const uint8_t *)bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // Each call reports how many bytes it used, whether they made a key (key_p) and, if so,
        // the key word.
        key_match m = key_translate(p, left, more_may_follow_p);
        // A result of zero bytes used means the input stops partway through a sequence that more
        // bytes could finish. Breaking here keeps the loop from spinning forever on the same
        // bytes.
        if (m.used == 0)
            break;
        // Bytes can be used without giving a key, as with the dropped control sequences and cursor
        // reports. They are skipped and add no word.
        if (m.key_p)
            words.push_back(m.word);
        p += m.used;
        left -= m.used;
    }
    return words;
}

struct key_case {
    const char *bytes;
    // A nonzero length lets a case hold a NUL byte, which strlen would stop at. The Ctrl-2 case
    // uses length 1 on "" to send a single 0 byte.
    size_t length;  // 0: up to the NUL
    // The high byte is the scan code and the low byte the character code. For example, "a" gives
    // 0x1E61: scan 0x1E, character 0x61. Keys with no character, such as F1 (0x3B00), have a low
    // byte of 0.
    uint16_t word;
    const char *what;
};

TEST(EmuKeys, SequencesGiveThePcKeyWords)
{
    // Only three modifiers survive as distinct words. Shift-Ctrl reads as Ctrl and Ctrl-Alt reads
    // as Alt, and Alt with a letter ignores the letter's case: ESC x and ESC X both give 0x2D00.
    const key_case cases[] = {
        {"\033OP", 0, 0x3B00, "F1"},
        {"\033OS", 0, 0x3E00, "F4"},
        {"\033[11~", 0, 0x3B00, "F1, vt220 form"},
        {"\033[[A", 0, 0x3B00, "F1, Linux console form"},
        {"\033[[E", 0, 0x3F00, "F5, Linux console form"},
        {"\033[15~", 0, 0x3F00, "F5"},
        {"\033[21~", 0, 0x4400, "F10"},
        {"\033[23~", 0, 0x8500, "F11"},
        {"\033[24~", 0, 0x8600, "F12"},
        {"\033[1;2P", 0, 0x5400, "Shift-F1"},
        {"\033O2P", 0, 0x5400, "Shift-F1, old xterm form"},
        {"\033[1;5Q", 0, 0x5F00, "Ctrl-F2"},
        {"\033[1;3S", 0, 0x6B00, "Alt-F4"},
        {"\033[15;2~", 0, 0x5800, "Shift-F5"},
        {"\033[21;5~", 0, 0x6700, "Ctrl-F10"},
        {"\033[19;3~", 0, 0x6F00, "Alt-F8"},
        {"\033[23;2~", 0, 0x8700, "Shift-F11"},
        {"\033[24;5~", 0, 0x8A00, "Ctrl-F12"},
        {"\033[24;3~", 0, 0x8C00, "Alt-F12"},
        {"\033[15;6~", 0, 0x6200, "Shift-Ctrl-F5 reads as Ctrl-F5"},
        {"\033[15;7~", 0, 0x6C00, "Ctrl-Alt-F5 reads as Alt-F5"},
        {"\033[15^", 0, 0x6200, "Ctrl-F5, rxvt form"},
        {"\033[A", 0, 0x4800, "Up"},
        {"\033OB", 0, 0x5000, "Down, application mode"},
        {"\033[C", 0, 0x4D00, "Right"},
        {"\033[1;5D", 0, 0x7300, "Ctrl-Left"},
        {"\033[H", 0, 0x4700, "Home"},
        {"\033OH", 0, 0x4700, "Home, application mode"},
        {"\033[1~", 0, 0x4700, "Home, tmux form"},
        {"\033[7~", 0, 0x4700, "Home, rxvt form"},
        {"\033[F", 0, 0x4F00, "End"},
        {"\033OF", 0, 0x4F00, "End, application mode"},
        {"\033[4~", 0, 0x4F00, "End, tmux form"},
        {"\033[8~", 0, 0x4F00, "End, rxvt form"},
        {"\033[1;5F", 0, 0x7500, "Ctrl-End"},
        {"\033[2~", 0, 0x5200, "Insert"},
        {"\033[3~", 0, 0x5300, "Delete"},
        {"\033[5~", 0, 0x4900, "Page Up"},
        {"\033[6~", 0, 0x5100, "Page Down"},
        {"\033[6;5~", 0, 0x7600, "Ctrl-Page Down"},
        {"\033[2;3~", 0, 0xA200, "Alt-Insert"},
        {"\033[Z", 0, 0x0F00, "Shift-Tab"},
        {"\033x", 0, 0x2D00, "Alt-x"},
        {"\033X", 0, 0x2D00, "Alt-Shift-x"},
        {"\033a", 0, 0x1E00, "Alt-a"},
        {"\0331", 0, 0x7800, "Alt-1"},
        {"\0330", 0, 0x8100, "Alt-0"},
        {"\033=", 0, 0x8300, "Alt-="},
        {"\033", 0, 0x011B, "Escape alone"},
        {"", 1, 0x0300, "Ctrl-2 (NUL)"},
        {"a", 0, 0x1E61, "a"},
        {"A", 0, 0x1E41, "A"},
        {"z", 0, 0x2C7A, "z"},
        {"1", 0, 0x0231, "1"},
        {"!", 0, 0x0221, "!"},
        {"@", 0, 0x0340, "@"},
        {" ", 0, 0x3920, "space"},
        {"/", 0, 0x352F, "/"},
        {"~", 0, 0x297E, "~"},
        {"\r", 0, 0x1C0D, "Enter"},
        {"\n", 0, 0x1C0D, "Enter as a line feed"},
        {"\t", 0, 0x0F09, "Tab"},
        {"\x7f", 0, 0x0E08, "Backspace"},
        {"\x01", 0, 0x1E01, "Ctrl-A"},
        {"\x1a", 0, 0x2C1A, "Ctrl-Z"},
        {"\xe9", 0, 0x00E9, "a byte above ASCII"},
    };
    for (const key_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes(c.bytes, c.length ? c.length : strlen(c.bytes));
        std::vector<uint16_t> words = translate_all(bytes);
        // Because the input is taken as complete, each case must resolve to exactly one word. A
        // lone ESC gives Escape here rather than waiting for more bytes.
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0], c.word);
    }
}

TEST(EmuKeys, PartOfASequenceWaitsForTheRest)
{
    for (const char *prefix : {"\033", "\033[", "\033[1", "\033[15", "\033[1;", "\033[1;5", "\033O", "\033O2", "\033[["}) {
        SCOPED_TRACE(prefix);
        // When more_may_follow_p is true, any prefix of a known sequence uses nothing, so the
        // caller keeps the bytes and waits.
        key_match m = key_translate((const uint8_t *)prefix, strlen(prefix), true);
        EXPECT_EQ(m.used, 0u);
    }
}

TEST(EmuKeys, KeysFollowingEachOtherAreTakenApart)
{
    std::vector<uint16_t> expected = {0x1E61, 0x5200, 0x4F00, 0x2D00, 0x011B, 0x011B, 0x3F00, 0x0300};
    // sizeof - 1 drops the literal's own terminator but keeps the written \0, which becomes Ctrl-2
    // (0x0300). Each ESC followed by another ESC is read as Escape, so "\033\033\033[15~" gives
    // Escape, Escape, F5.
    static const char typed[] = "a\033[2~\033[F\033x\033\033\033[15~\0";
    EXPECT_EQ(translate_all(std::string(typed, sizeof typed - 1), true), expected);
}

TEST(EmuKeys, SequencesNoKeySendsAreDropped)
{
    // An unknown control sequence, a cursor report, then a key.
    EXPECT_EQ(translate_all("\033[99~\033[12;40Rq"), std::vector<uint16_t>({0x1071}));
    // Input that stops inside a sequence: Alt-[ and the bytes behind it.
    EXPECT_EQ(translate_all("\033[1"), std::vector<uint16_t>({0x1A00, 0x0231}));
}

// Any bytes at all: every call takes at least one byte of a complete input,
// never more than it was given (the sanitizers watch the reads).
TEST(EmuKeys, AnyBytesAreConsumedSafely)
{
    // The fixed seed makes every run draw the same 20000 inputs.
    std::mt19937 random(4);
    // Most bytes come from sequence pieces, so random inputs often look like real prefixes and
    // exercise the waiting and dropping paths.
    const uint8_t alphabet[] = {0x1B, '[', 'O', ';', '1', '2', '5', '~', 'A', 'P', '^', '$', 0, 0x7F, 0xFF, 'x'};
    for (int round = 0; round < 20000; round++) {
        size_t length = 1 + random() % 12;
        std::vector<uint8_t> bytes(length);
        for (auto &b : bytes)
            b = random() % 4 == 0 ? (uint8_t)random() : alphabet[random() % sizeof alphabet];
        size_t at = 0;
        while (at < length) {
            // A call that may wait can use zero bytes, but it must never claim more bytes than it
            // was given.
            key_match partial = key_translate(bytes.data() + at, length - at, true);
            ASSERT_LE(partial.used, length - at);
            key_match m = key_translate(bytes.data() + at, length - at, false);
            // With complete input, every call has to use at least one byte. Otherwise the loop
            // below would never reach the end.
            ASSERT_GE(m.used, 1u);
            ASSERT_LE(m.used, length - at);
            at += m.used;
        }
    }
}

}  // namespace
