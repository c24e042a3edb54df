// The Telnet parser and escaping, with no network: every split of a
// stream across reads gives the same data and commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/telnet.h"

namespace {

// What a stream parses to, as text: data bytes as hex, commands in brackets.
std::string parse_in_pieces(const std::vector<uint8_t> &wire, size_t piece)
{
    // The parser keeps its state in p from byte to byte, so a command cut between pieces is
    // finished by the following bytes.
    telnet_parser p;
    telnet_reset(&p);
    std::string seen;
    char text[16];
    for (size_t start = 0; start < wire.size(); start += piece) {
        for (size_t i = start; i < wire.size() && i < start + piece; i++) {
            uint8_t byte = wire[i];
            // telnet_take may rewrite byte. A doubled IAC comes out as a single TELNET_DATA byte
            // 0xFF, and command bytes give TELNET_NOTHING.
            switch (telnet_take(&p, &byte)) {
            case TELNET_DATA:
                snprintf(text, sizeof text, "%02x ", byte);
                seen += text;
                break;
            case TELNET_NEGOTIATION:
                // verb and option are the negotiation's two bytes. For example, WILL SGA prints
                // "[251 3]".
                snprintf(text, sizeof text, "[%d %d] ", p.verb, p.option);
                seen += text;
                break;
            case TELNET_SUBNEGOTIATION:
                seen += "[sb";
                // sub holds the bytes between IAC SB and IAC SE with doubled IACs undone. The baud
                // rate case shows a single 255.
                for (size_t k = 0; k < p.sub_length; k++) {
                    snprintf(text, sizeof text, " %d", p.sub[k]);
                    seen += text;
                }
                seen += "] ";
                break;
            case TELNET_NOTHING:
                break;
            }
        }
    }
    return seen;
}

const uint8_t IAC = TELNET_IAC, SB = TELNET_SB, SE = TELNET_SE;

}  // namespace

TEST(Telnet, EveryWayOfSplittingTheStreamParsesAlike)
{
    struct {
        const char *behaviour;
        std::vector<uint8_t> wire;
        const char *parsed;
    } cases[] = {
        {"plain data passes", {'a', 'b'}, "61 62 "},
        {"a doubled IAC is one data byte 0xFF", {1, IAC, IAC, 2}, "01 ff 02 "},
        {"a negotiation between data bytes", {1, IAC, TELNET_WILL, TELNET_SGA, 2}, "01 [251 3] 02 "},
        {"a modem state notification", {IAC, SB, 44, 107, 0x30, IAC, SE, 'x'}, "[sb 44 107 48] 78 "},
        {"a baud rate answer holding 0xFF, doubled", {IAC, SB, 44, 101, 0, 0, IAC, IAC, 0, IAC, SE},
         "[sb 44 101 0 0 255 0] "},
        {"a no-operation carries nothing", {'a', IAC, 241, 'b'}, "61 62 "},
        {"data right after a subnegotiation", {IAC, SB, 44, 112, 1, IAC, SE, IAC, IAC}, "[sb 44 112 1] ff "},
    };
    for (const auto &c : cases) {
        // Piece sizes run from one byte up to the whole stream, so every split is tried.
        for (size_t piece = 1; piece <= c.wire.size(); piece++) {
            SCOPED_TRACE(std::string(c.behaviour) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(parse_in_pieces(c.wire, piece), c.parsed);
        }
    }
}

TEST(Telnet, EscapingDoublesIacAndStopsWhereTheRoomEnds)
{
    const uint8_t data[] = {1, 0xFF, 2, 0xFF};
    uint8_t out[8];
    size_t taken;
    // Four bytes in give six out, because both 0xFF bytes are doubled. taken counts input bytes,
    // not output bytes.
    EXPECT_EQ(telnet_escape(data, sizeof data, out, sizeof out, &taken), 6u);
    EXPECT_EQ(taken, 4u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 0xFF, 0xFF, 2, 0xFF, 0xFF}));
    // An escaped byte is never split across two writes.
    EXPECT_EQ(telnet_escape(data, sizeof data, out, 2, &taken), 1u);
    EXPECT_EQ(taken, 1u);

    const uint8_t speed[] = {0, 0, 0xFF, 0};
    // With no value, the command is IAC SB, option 44, command 1, IAC SE.
    size_t length = com_port_command(out, COM_PORT_SET_BAUDRATE, speed, 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + length), (std::vector<uint8_t>{IAC, SB, 44, 1, IAC, SE}));
    uint8_t command[COM_PORT_COMMAND_MAX];
    // The 0xFF inside the value is doubled, so the buffer needs COM_PORT_COMMAND_MAX rather than
    // the 8 bytes of out.
    length = com_port_command(command, COM_PORT_SET_BAUDRATE, speed, sizeof speed);
    EXPECT_EQ(std::vector<uint8_t>(command, command + length),
              (std::vector<uint8_t>{IAC, SB, 44, 1, 0, 0, 0xFF, 0xFF, 0, IAC, SE}));
}
