// The Telnet byte stream: data, IAC escapes, negotiations and
// subnegotiations, in any split across reads.
#include "platform/host/telnet.h"

enum parser_state : uint8_t {
    STATE_DATA,
    STATE_IAC,         // IAC seen
    STATE_OPTION,      // IAC WILL/WONT/DO/DONT seen, the option next
    STATE_SUB,         // inside IAC SB ...
    STATE_SUB_IAC,     // IAC inside a subnegotiation
};

void telnet_reset(telnet_parser *p)
{
    p->state = STATE_DATA;
    p->verb = 0;
    p->option = 0;
    p->sub_length = 0;
}

telnet_event telnet_take(telnet_parser *p, uint8_t *byte)
{
    uint8_t b = *byte;
    switch (p->state) {
    case STATE_DATA:
        if (b != TELNET_IAC)
            return TELNET_DATA;
        p->state = STATE_IAC;
        return TELNET_NOTHING;
    case STATE_IAC:
        p->state = STATE_DATA;
        if (b == TELNET_IAC)
            return TELNET_DATA;
        if (b >= TELNET_WILL && b <= TELNET_DONT) {
            p->verb = b;
            p->state = STATE_OPTION;
        } else if (b == TELNET_SB) {
            p->sub_length = 0;
            p->state = STATE_SUB;
        }
        // Other commands (NOP, go-ahead, ...) carry nothing for a serial port.
        return TELNET_NOTHING;
    case STATE_OPTION:
        p->option = b;
        p->state = STATE_DATA;
        return TELNET_NEGOTIATION;
    case STATE_SUB:
        if (b == TELNET_IAC)
            p->state = STATE_SUB_IAC;
        else if (p->sub_length < TELNET_SUBNEGOTIATION_MAX)
            p->sub[p->sub_length++] = b;
        return TELNET_NOTHING;
    case STATE_SUB_IAC:
        if (b == TELNET_IAC) {
            if (p->sub_length < TELNET_SUBNEGOTIATION_MAX)
                p->sub[p->sub_length++] = b;
            p->state = STATE_SUB;
            return TELNET_NOTHING;
        }
        // IAC SE ends it; any other command ends it too, as a broken one.
        p->state = STATE_DATA;
        return b == TELNET_SE ? TELNET_SUBNEGOTIATION : TELNET_NOTHING;
    }
    p->state = STATE_DATA;
    return TELNET_NOTHING;
}

size_t telnet_escape(const uint8_t *data, size_t count, uint8_t *out, size_t room, size_t *taken)
{
    size_t in = 0, length = 0;
    while (in < count) {
        size_t need = data[in] == TELNET_IAC ? 2 : 1;
        if (length + need > room)
            break;
        out[length++] = data[in];
        if (need == 2)
            out[length++] = TELNET_IAC;
        in++;
    }
    *taken = in;
    return length;
}

size_t com_port_command(uint8_t *out, uint8_t code, const uint8_t *value, size_t length)
{
    size_t n = 0;
    out[n++] = TELNET_IAC;
    out[n++] = TELNET_SB;
    out[n++] = TELNET_COM_PORT;
    out[n++] = code;
    size_t taken;
    n += telnet_escape(value, length, out + n, COM_PORT_COMMAND_MAX - 2 - n, &taken);
    out[n++] = TELNET_IAC;
    out[n++] = TELNET_SE;
    return n;
}
