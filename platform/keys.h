// Terminal key sequences as PC BIOS key words (scan code high, character
// code low).  Pure: bytes in, key word out, so it can be tested and fuzzed
// apart from any terminal.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct key_match {
    size_t used;    // bytes taken from the front; 0: a longer sequence may be coming
    bool key_p;  // false: the bytes were a sequence no PC key stands for
    uint16_t word;
};

// Translate the key at the front of bytes[0..count).  When more_may_follow
// is false the bytes are all there will be (no byte came within the wait
// for the rest of a sequence, or input ended), so at least one byte is used
// whenever count > 0: a lone ESC is then the Escape key.
key_match key_translate(const uint8_t *bytes, size_t count, bool more_may_follow_p);
