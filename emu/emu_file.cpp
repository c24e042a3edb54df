// The emulation file image: its defaults, loading and saving.
#include "emu/emu_file.h"

#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pc.h"

// These asserts pin each field to its byte offset in the file, e.g. 32 function entries of 34
// bytes end at 0x440, 256 key entries of 20 bytes at 0x1840, 256 gchar bytes at 0x1940, and four
// 2-byte fields at 0x1948, which is 6472.
static_assert(sizeof(le16) == 2, "a 16-bit field is two bytes");
static_assert(sizeof(emu_func_seq) == 34, "function entry size");
static_assert(offsetof(emu_func_seq, func) == 32, "func offset");
static_assert(sizeof(emu_key_seq) == 20, "key entry size");
static_assert(offsetof(emu_key_seq, chars) == 2, "chars offset");
static_assert(offsetof(emu_key_seq, special_p) == 18, "special_p offset");
static_assert(offsetof(emu_key_seq, reserved) == 19, "reserved offset");
static_assert(offsetof(emu_layout, func_seqs) == 0x0000, "func_seqs offset");
static_assert(offsetof(emu_layout, key_seqs) == 0x0440, "key_seqs offset");
static_assert(offsetof(emu_layout, gchar) == 0x1840, "gchar offset");
static_assert(offsetof(emu_layout, tophi_p) == 0x1940, "tophi_p offset");
static_assert(offsetof(emu_layout, binary_row_offset) == 0x1942, "row offset");
static_assert(offsetof(emu_layout, binary_column_offset) == 0x1944, "column offset");
static_assert(offsetof(emu_layout, default_wrap_p) == 0x1946, "default_wrap_p offset");
static_assert(sizeof(emu_layout) == EMU_IMAGE_SIZE, "the image is the file");

// Serves as both the editor's working tables and the file's bytes; emu_defaults, emu_load and
// emu_save all act on it in place.
emu_layout emu_image;

// Function number of an entry nobody has programmed.
static const uint16_t FUNC_DEFAULT = 33;
// Ctrl-2 (scan code 3, character code 0) sends one NUL byte by default.
static const int CTRL_2_SCAN = 3;
static const uint16_t WRAP_DEFAULT = 1;

// Assembles the value from its bytes, so the result does not depend on host byte order: lo 0x34
// and hi 0x12 give 0x1234.
uint16_t le16_get(const le16 *field)
{
    return (uint16_t)(field->lo | (field->hi << 8));
}

void le16_set(le16 *field, uint16_t value)
{
    // SEQ_END (0x100) is stored as lo 0 and hi 1.
    field->lo = (uint8_t)(value & 0xff);
    field->hi = (uint8_t)(value >> 8);
}

void emu_defaults(void)
{
    // Zeroing first leaves key lengths, gchar entries, offsets and tophi_p at 0; each function
    // entry is then made empty by SEQ_END in its first code.
    memset(&emu_image, 0, sizeof emu_image);
    for (int n = 0; n < EMU_FUNC_SEQS; n++) {
        le16_set(&emu_image.func_seqs[n].codes[0], SEQ_END);
        le16_set(&emu_image.func_seqs[n].func, FUNC_DEFAULT);
    }
    le16_set(&emu_image.key_seqs[CTRL_2_SCAN].len, 1);
    emu_image.key_seqs[CTRL_2_SCAN].chars[0] = 0;
    le16_set(&emu_image.default_wrap_p, WRAP_DEFAULT);
}

void emu_load(const char *path)
{
    // When the open fails there is no handle to close, so the return is early.
    int handle = file_open_read(path);
    if (handle < 0) {
        console_printf("Error opening existing emu file %s for read.\nStarting from scratch.\n\n", path);
        emu_defaults();
        return;
    }
    // After a short read the defaults replace the whole image, so none of the partly read bytes
    // remain; the handle is still closed.
    if (file_read(handle, &emu_image, sizeof emu_image) != (int)sizeof emu_image) {
        console_printf("Error reading existing emu file %s.\nStarting from scratch.\n\n", path);
        emu_defaults();
    }
    file_close(handle);
}

bool emu_save(int handle)
{
    bool saved_p = file_write(handle, &emu_image, sizeof emu_image);
    // The file is written in place (a link to it stays a link), so an older,
    // longer file must be cut to the image's length.
    struct stat info;
    // If fstat fails, or the handle is not a regular file, nothing is cut and the write's result
    // stands.
    if (saved_p && fstat(handle, &info) == 0 && S_ISREG(info.st_mode))
        saved_p = ftruncate(handle, (off_t)sizeof emu_image) == 0;
    // Reached both when the write fails and when the cut fails.
    if (!saved_p)
        console_text("Damn!  Couldn't write the file!\n");
    return saved_p;
}
