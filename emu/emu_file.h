// The emulation file: one fixed 6472-byte image that is both the file and
// the editor's working tables.  Every field is made of bytes, so the layout
// is exactly the file's on any host; 16-bit fields are little-endian.
#pragma once

#include <stdint.h>

enum {
    EMU_FUNC_SEQS = 32,    // function sequence entries 0..31
    EMU_FUNC_CODES = 16,   // code words per function entry, SEQ_END included
    EMU_FUNC_MAX = 33,     // display function numbers 0..33
    EMU_KEYS = 256,        // one key entry per scan code
    EMU_KEY_CHARS = 16,    // bytes a key may send
    EMU_GCHARS = 256,      // one graphics character per character code
    EMU_IMAGE_SIZE = 6472,
};

// Ends a function sequence; other values above 0xff are the terminal's tokens.
#define SEQ_END 0x100u

// A 16-bit field as the file stores it, least significant byte first.
struct le16 {
    uint8_t lo;
    uint8_t hi;
};
uint16_t le16_get(const le16 *field);
void le16_set(le16 *field, uint16_t value);

struct emu_func_seq {
    le16 codes[EMU_FUNC_CODES];
    le16 func;  // signed
};

struct emu_key_seq {
    le16 len;  // signed
    uint8_t chars[EMU_KEY_CHARS];
    uint8_t special_p;
    uint8_t reserved;
};

struct emu_layout {
    emu_func_seq func_seqs[EMU_FUNC_SEQS];
    emu_key_seq key_seqs[EMU_KEYS];
    uint8_t gchar[EMU_GCHARS];
    le16 tophi_p;  // signed
    le16 binary_row_offset;
    le16 binary_column_offset;
    le16 default_wrap_p;  // signed
};

extern emu_layout emu_image;

// Set the whole image to the default image.
void emu_defaults(void);
// Fill the image from the file at path, or from the defaults (with a message)
// when it is missing or shorter than the image.
void emu_load(const char *path);
// Write the whole image to a handle from file_open_write, from where it
// stands, and cut a regular file off behind it so it is exactly the image.
// On failure prints "Damn!  Couldn't write the file!\n" and returns false.
bool emu_save(int handle);
