// Telnet as a serial port's carrier: the byte-level parser of what a
// server sends, the escaping of what we send, and the COM-PORT-OPTION
// (RFC 2217) commands.  Pure functions over caller-owned state, so a test
// can feed them any split of the stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    TELNET_IAC = 255,
    TELNET_DONT = 254,
    TELNET_DO = 253,
    TELNET_WONT = 252,
    TELNET_WILL = 251,
    TELNET_SB = 250,
    TELNET_SE = 240,
};

// Options we speak.
enum {
    TELNET_BINARY = 0,
    TELNET_SGA = 3,  // suppress go-ahead
    TELNET_COM_PORT = 44,
};

// COM-PORT-OPTION commands, client to server; the server answers with the
// code plus COM_PORT_ANSWER.
enum {
    COM_PORT_SET_BAUDRATE = 1,
    COM_PORT_SET_DATASIZE = 2,
    COM_PORT_SET_PARITY = 3,
    COM_PORT_SET_STOPSIZE = 4,
    COM_PORT_SET_CONTROL = 5,
    COM_PORT_NOTIFY_LINESTATE = 6,
    COM_PORT_NOTIFY_MODEMSTATE = 7,
    COM_PORT_SET_MODEMSTATE_MASK = 11,
    COM_PORT_PURGE_DATA = 12,
    COM_PORT_ANSWER = 100,
};

// Values of the commands.
enum {
    COM_PORT_ASK = 0,  // a SET-* with 0 asks for the current value
    PARITY_NONE = 1,
    PARITY_ODD = 2,
    PARITY_EVEN = 3,
    PARITY_MARK = 4,
    PARITY_SPACE = 5,
    STOPSIZE_ONE = 1,
    STOPSIZE_TWO = 2,
    CONTROL_DTR_ON = 8,
    CONTROL_DTR_OFF = 9,
    CONTROL_RTS_ON = 11,
    CONTROL_RTS_OFF = 12,
    PURGE_RECEIVE = 1,
};

enum { TELNET_SUBNEGOTIATION_MAX = 64 };

struct telnet_parser {
    uint8_t state;
    uint8_t verb;    // WILL, WONT, DO or DONT of the last negotiation
    uint8_t option;  // its option
    uint8_t sub[TELNET_SUBNEGOTIATION_MAX];  // the last subnegotiation, option first
    size_t sub_length;
};

enum telnet_event {
    TELNET_NOTHING,          // the byte was part of a command still going on
    TELNET_DATA,             // a data byte (an escaped 0xFF included)
    TELNET_NEGOTIATION,      // verb and option are set
    TELNET_SUBNEGOTIATION,   // sub holds it, without IAC SB and IAC SE
};

// Start of a connection.
void telnet_reset(telnet_parser *p);
// Take one byte from the wire; a data byte comes back in *byte.
telnet_event telnet_take(telnet_parser *p, uint8_t *byte);

// Copy data into out with 0xFF doubled, as far as room allows; *taken says
// how much of data went.  The length written.
size_t telnet_escape(const uint8_t *data, size_t count, uint8_t *out, size_t room, size_t *taken);
// IAC SB COM-PORT code value IAC SE, the value escaped (at most 4 bytes).
// The length written (out needs COM_PORT_COMMAND_MAX).
enum { COM_PORT_COMMAND_MAX = 3 + 1 + 2 * 4 + 2 };
size_t com_port_command(uint8_t *out, uint8_t code, const uint8_t *value, size_t length);
