// Terminal key sequences (xterm and its common alternatives) translated into
// the key words a PC keyboard gives through the BIOS.
#include "platform/keys.h"

enum {
    BYTE_NUL = 0x00,
    BYTE_BACKSPACE = 0x08,
    BYTE_TAB = 0x09,
    BYTE_LF = 0x0A,
    BYTE_CR = 0x0D,
    BYTE_ESC = 0x1B,
    BYTE_DEL = 0x7F,
    ASCII_END = 0x80,
    CSI_FINAL_FIRST = 0x40,  // a control sequence ends on a byte 0x40..0x7E
    CSI_FINAL_LAST = 0x7E,
    // Longest control sequence taken apart; a longer one is dropped whole.
    SEQ_MAX = 16,
    // No key's parameter comes near this; larger ones stop growing here.
    PARAM_CAP = 1000,
};

// Scan codes of the PC keyboard (US layout).
enum {
    SCAN_ESC = 0x01,
    SCAN_2 = 0x03,
    SCAN_BACKSPACE = 0x0E,
    SCAN_TAB = 0x0F,
    SCAN_ENTER = 0x1C,
    SCAN_F1 = 0x3B,
    SCAN_SHIFT_F1 = 0x54,
    SCAN_CTRL_F1 = 0x5E,
    SCAN_ALT_F1 = 0x68,
    SCAN_F11 = 0x85,
    SCAN_SHIFT_F11 = 0x87,
    SCAN_CTRL_F11 = 0x89,
    SCAN_ALT_F11 = 0x8B,
    SCAN_ALT_1 = 0x78,  // Alt-1..Alt-9, Alt-0, Alt--, Alt-= follow on
    SCAN_ALT_TAB = 0xA5,
};

// Scan code of each ASCII character's key, shifted or not; 0: no key.
static const uint8_t ascii_scan_table[ASCII_END] = {
    // NUL and Ctrl-A..Ctrl-Z carry the scan code of 2 and of the letters.
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x0E, 0x0F, 0x1C, 0x25, 0x26, 0x1C, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x01, 0x2B, 0x1B, 0x07, 0x0C,
    // space ! " # $ % & ' ( ) * + , - . /
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,
    // 0..9 : ; < = > ?
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,
    // @ A..O
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    // P..Z [ \ ] ^ _
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,
    // ` a..o
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    // p..z { | } ~ DEL
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29, 0x0E,
};

// The gray keys' scan codes plain, with Ctrl and with Alt (Shift gives the plain word).
struct nav_key {
    uint8_t plain, ctrl, alt_p;
};
static const nav_key NAV_HOME = {0x47, 0x77, 0x97};
static const nav_key NAV_UP = {0x48, 0x8D, 0x98};
static const nav_key NAV_PAGE_UP = {0x49, 0x84, 0x99};
static const nav_key NAV_LEFT = {0x4B, 0x73, 0x9B};
static const nav_key NAV_RIGHT = {0x4D, 0x74, 0x9D};
static const nav_key NAV_END = {0x4F, 0x75, 0x9F};
static const nav_key NAV_DOWN = {0x50, 0x91, 0xA0};
static const nav_key NAV_PAGE_DOWN = {0x51, 0x76, 0xA1};
static const nav_key NAV_INSERT = {0x52, 0x92, 0xA2};
static const nav_key NAV_DELETE = {0x53, 0x93, 0xA3};

// xterm's modifier parameter is 1 + a bit set: 1 Shift, 2 Alt, 4 Ctrl, 8 Meta.
enum {
    MOD_SHIFT = 1,
    MOD_ALT = 2,
    MOD_CTRL = 4,
    MOD_META = 8,
    MOD_ALL = 15,
};

static key_match no_key(size_t used)
{
    key_match m = {used, false, 0};
    return m;
}

static key_match key(size_t used, uint8_t scan, uint8_t character)
{
    key_match m = {used, true, (uint16_t)((scan << 8) | character)};
    return m;
}

// The BIOS reports Alt before Ctrl before Shift when several are held.
static key_match nav(size_t used, nav_key k, int mods)
{
    if (mods & (MOD_ALT | MOD_META))
        return key(used, k.alt_p, 0);
    if (mods & MOD_CTRL)
        return key(used, k.ctrl, 0);
    return key(used, k.plain, 0);
}

// Function key n (1..12) with modifiers.
static key_match fkey(size_t used, int n, int mods)
{
    bool alt_p = mods & (MOD_ALT | MOD_META);
    if (n >= 11) {
        int i = n - 11;
        if (alt_p)
            return key(used, (uint8_t)(SCAN_ALT_F11 + i), 0);
        if (mods & MOD_CTRL)
            return key(used, (uint8_t)(SCAN_CTRL_F11 + i), 0);
        if (mods & MOD_SHIFT)
            return key(used, (uint8_t)(SCAN_SHIFT_F11 + i), 0);
        return key(used, (uint8_t)(SCAN_F11 + i), 0);
    }
    int i = n - 1;
    if (alt_p)
        return key(used, (uint8_t)(SCAN_ALT_F1 + i), 0);
    if (mods & MOD_CTRL)
        return key(used, (uint8_t)(SCAN_CTRL_F1 + i), 0);
    if (mods & MOD_SHIFT)
        return key(used, (uint8_t)(SCAN_SHIFT_F1 + i), 0);
    return key(used, (uint8_t)(SCAN_F1 + i), 0);
}

// A byte typed on its own.
static key_match plain_key(uint8_t byte)
{
    if (byte >= ASCII_END)
        return key(1, 0, byte);  // as the PC gives a character typed by its code
    switch (byte) {
    case BYTE_NUL:
        return key(1, SCAN_2, 0);
    case BYTE_LF:  // Enter, whichever line end the terminal sends
    case BYTE_CR:
        return key(1, SCAN_ENTER, BYTE_CR);
    case BYTE_DEL:  // the terminal's Backspace key
        return key(1, SCAN_BACKSPACE, BYTE_BACKSPACE);
    }
    return key(1, ascii_scan_table[byte], byte);
}

// Alt held with a key: ESC followed by the byte the key sends.
static key_match alt_key(uint8_t byte)
{
    if (byte >= '1' && byte <= '9')
        return key(2, (uint8_t)(SCAN_ALT_1 + (byte - '1')), 0);
    switch (byte) {
    case '0':
        return key(2, SCAN_ALT_1 + 9, 0);
    case '-':
        return key(2, SCAN_ALT_1 + 10, 0);
    case '=':
        return key(2, SCAN_ALT_1 + 11, 0);
    case BYTE_TAB:
        return key(2, SCAN_ALT_TAB, 0);
    case BYTE_CR:
    case BYTE_LF:
        return key(2, SCAN_ENTER, 0);
    case BYTE_DEL:
    case BYTE_BACKSPACE:
        return key(2, SCAN_BACKSPACE, 0);
    }
    return key(2, ascii_scan_table[byte], 0);
}

// The key of a "~"-ended sequence: ESC [ n ~ with the number n.
static key_match tilde_key(size_t used, int n, int mods)
{
    switch (n) {
    case 1:
    case 7:
        return nav(used, NAV_HOME, mods);
    case 2:
        return nav(used, NAV_INSERT, mods);
    case 3:
        return nav(used, NAV_DELETE, mods);
    case 4:
    case 8:
        return nav(used, NAV_END, mods);
    case 5:
        return nav(used, NAV_PAGE_UP, mods);
    case 6:
        return nav(used, NAV_PAGE_DOWN, mods);
    case 11: case 12: case 13: case 14: case 15:
        return fkey(used, n - 10, mods);
    case 17: case 18: case 19: case 20: case 21:
        return fkey(used, n - 11, mods);
    case 23: case 24:
        return fkey(used, n - 12, mods);
    }
    return no_key(used);
}

// The key of a sequence ended by a letter: arrows, Home, End, F1..F4, Shift-Tab.
static key_match letter_key(size_t used, uint8_t final, int mods)
{
    switch (final) {
    case 'A':
        return nav(used, NAV_UP, mods);
    case 'B':
        return nav(used, NAV_DOWN, mods);
    case 'C':
        return nav(used, NAV_RIGHT, mods);
    case 'D':
        return nav(used, NAV_LEFT, mods);
    case 'H':
        return nav(used, NAV_HOME, mods);
    case 'F':
        return nav(used, NAV_END, mods);
    case 'P': case 'Q': case 'R': case 'S':
        return fkey(used, final - 'P' + 1, mods);
    case 'Z':
        return key(used, SCAN_TAB, 0);
    }
    return no_key(used);
}

// ESC [ params final.  rxvt marks modifiers by the final byte instead.
static key_match csi_key(const uint8_t *bytes, size_t count, bool more_may_follow_p)
{
    int params[2] = {0, 0};
    int nparams = 0;
    bool digits_p = false;
    for (size_t i = 2; i < count && i < SEQ_MAX; i++) {
        uint8_t b = bytes[i];
        if (b >= '0' && b <= '9') {
            if (nparams < 2 && params[nparams] < PARAM_CAP)
                params[nparams] = params[nparams] * 10 + (b - '0');
            digits_p = true;
            continue;
        }
        if (b == ';') {
            nparams++;
            digits_p = false;
            continue;
        }
        if (b < CSI_FINAL_FIRST || b > CSI_FINAL_LAST) {
            if (b == '$' && i > 2)  // rxvt: Shift
                return tilde_key(i + 1, params[0], MOD_SHIFT);
            if (b == ' ' || b == '?' || b == '>' || b == '<' || b == '=' || b == '!')
                continue;  // parameter and intermediate bytes of sequences no key sends
            return no_key(i);  // not a sequence after all: drop what came so far
        }
        if (digits_p || nparams > 0)
            nparams++;
        int mods = nparams >= 2 && params[1] > 1 ? params[1] - 1 : 0;
        size_t used = i + 1;
        if (mods > MOD_ALL)
            return no_key(used);
        if (b == '[' && i == 2) {  // Linux console: ESC [ [ A..E is F1..F5
            if (count < 4)
                return more_may_follow_p ? no_key(0) : alt_key('[');
            if (bytes[3] >= 'A' && bytes[3] <= 'E')
                return fkey(4, bytes[3] - 'A' + 1, 0);
            return no_key(4);
        }
        if (b == '~')
            return tilde_key(used, params[0], mods);
        if (b == '^')  // rxvt: Ctrl
            return tilde_key(used, params[0], MOD_CTRL);
        if (b == '@')  // rxvt: Ctrl and Shift
            return tilde_key(used, params[0], MOD_CTRL | MOD_SHIFT);
        // ESC [ 12 ; 40 R is a cursor report, not F3 with a modifier.
        if (params[0] > 1)
            return no_key(used);
        return letter_key(used, b, mods);
    }
    if (count >= SEQ_MAX)
        return no_key(SEQ_MAX);
    if (more_may_follow_p)
        return no_key(0);
    // Input stopped inside the sequence: it was Alt-[ and what followed.
    return alt_key('[');
}

// ESC O final, or ESC O m final with an old xterm's modifier.
static key_match ss3_key(const uint8_t *bytes, size_t count, bool more_may_follow_p)
{
    if (count < 3)
        return more_may_follow_p ? no_key(0) : alt_key('O');
    if (bytes[2] >= '2' && bytes[2] <= '9') {
        if (count < 4)
            return more_may_follow_p ? no_key(0) : alt_key('O');
        return letter_key(4, bytes[3], bytes[2] - '1');
    }
    return letter_key(3, bytes[2], 0);
}

key_match key_translate(const uint8_t *bytes, size_t count, bool more_may_follow_p)
{
    if (count == 0)
        return no_key(0);
    if (bytes[0] != BYTE_ESC)
        return plain_key(bytes[0]);
    if (count == 1)
        return more_may_follow_p ? no_key(0) : key(1, SCAN_ESC, BYTE_ESC);
    uint8_t next = bytes[1];
    if (next == '[')
        return csi_key(bytes, count, more_may_follow_p);
    if (next == 'O')
        return ss3_key(bytes, count, more_may_follow_p);
    // ESC ESC, or ESC before a byte no Alt key sends: the Escape key alone.
    if (next == BYTE_ESC || next >= ASCII_END)
        return key(1, SCAN_ESC, BYTE_ESC);
    return alt_key(next);
}
