// The emulation file image: its layout, defaults, loading and saving.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/emu_file.h"
#include "platform/sim.h"
#include "tests/common/files.h"
#include "tests/common/sim_rig.h"
#include "tests/common/temp_dir.h"

namespace {

std::vector<uint8_t> image_bytes()
{
    const uint8_t *p = (const uint8_t *)&emu_image;
    return std::vector<uint8_t>(p, p + sizeof emu_image);
}

// The default image as the file format lists it, byte by byte.
std::vector<uint8_t> default_bytes()
{
    // From the offsets used here: 32 function records of 34 bytes fill bytes 0 to 1087, so the
    // 20-byte key records start at 1088.
    std::vector<uint8_t> b(EMU_IMAGE_SIZE, 0);
    for (int n = 0; n < 32; n++) {
        b[34 * n + 1] = 0x01;  // SEQ_END in code word 0
        b[34 * n + 32] = 0x21;  // function 33
    }
    // 1148 is 1088 + 20 * 3, the low byte of key_seqs[3].len, since len sits first in each key
    // record.
    b[1148] = 0x01;  // Ctrl-2 sends one NUL
    b[6470] = 0x01;  // wrap on
    return b;
}

std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> b(size);
    // The seed is fixed, so each call with the same size returns the same bytes and a test can
    // rebuild what it wrote.
    uint32_t x = 12345;
    for (auto &byte : b) {
        x = x * 1103515245 + 12345;
        byte = (uint8_t)(x >> 16);
    }
    return b;
}

TEST(EmuFile, DefaultImageIsTheListedBytes)
{
    // Filling with 0xAA first makes any byte that emu_defaults leaves untouched show up as a
    // mismatch instead of passing as zero.
    memset(&emu_image, 0xAA, sizeof emu_image);
    emu_defaults();
    EXPECT_EQ(image_bytes(), default_bytes());
}

TEST(EmuFile, FieldsAreLittleEndianAtTheirOffsets)
{
    emu_defaults();
    le16_set(&emu_image.func_seqs[31].func, 0x1234);
    le16_set(&emu_image.key_seqs[255].len, 0x0010);
    emu_image.key_seqs[255].reserved = 0x77;
    le16_set(&emu_image.binary_column_offset, 0xBEEF);
    std::vector<uint8_t> b = image_bytes();
    EXPECT_EQ(b[34 * 31 + 32], 0x34);
    EXPECT_EQ(b[34 * 31 + 33], 0x12);
    EXPECT_EQ(b[1088 + 20 * 255], 0x10);
    EXPECT_EQ(b[1088 + 20 * 255 + 19], 0x77);
    EXPECT_EQ(b[6468], 0xEF);
    EXPECT_EQ(b[6469], 0xBE);
}

// Every byte comes back: those after each SEQ_END and len, and the reserved ones.
TEST(EmuFile, LoadAndSaveGiveTheSameBytes)
{
    std::string dir = temp_dir();
    // Pseudo-random bytes are nonzero almost everywhere, so a load or save that rewrote unused or
    // reserved bytes would be caught.
    std::vector<uint8_t> original = pattern(EMU_IMAGE_SIZE);
    ASSERT_TRUE(write_file(dir + "/in.emu", original));
    sim_reset();
    emu_load((dir + "/in.emu").c_str());
    // A successful load prints nothing.
    EXPECT_EQ(console_text_now(), "");
    int fd = open((dir + "/out.emu").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(emu_save(fd));
    close(fd);
    EXPECT_EQ(read_file<std::vector<uint8_t>>(dir + "/out.emu"), original);
}

struct load_case {
    const char *what;
    long size;  // -1: no file
    const char *message;  // %s: the path
    bool defaults;
};

TEST(EmuFile, LoadFallsBackOnMissingOrShortFiles)
{
    const load_case cases[] = {
        {"no file", -1, "Error opening existing emu file %s for read.\nStarting from scratch.\n\n", true},
        {"empty file", 0, "Error reading existing emu file %s.\nStarting from scratch.\n\n", true},
        {"one byte short", 6471, "Error reading existing emu file %s.\nStarting from scratch.\n\n", true},
        {"longer file", 7000, "", false},
    };
    for (const load_case &c : cases) {
        SCOPED_TRACE(c.what);
        // temp_dir returns a new directory for each case, so the no-file case cannot see a file
        // left by an earlier case.
        std::string path = temp_dir() + "/t.emu";
        std::vector<uint8_t> contents = pattern(c.size < 0 ? 0 : (size_t)c.size);
        if (c.size >= 0) {
            ASSERT_TRUE(write_file(path, contents));
        }
        sim_reset();
        emu_load(path.c_str());
        std::string expected = c.message;
        size_t at = expected.find("%s");
        if (at != std::string::npos)
            expected.replace(at, 2, path);
        EXPECT_EQ(console_text_now(), expected);
        if (c.defaults) {
            EXPECT_EQ(image_bytes(), default_bytes());
        } else {
            // For the 7000-byte file only the first EMU_IMAGE_SIZE bytes are loaded, and the rest
            // is ignored without a message.
            EXPECT_EQ(image_bytes(), std::vector<uint8_t>(contents.begin(), contents.begin() + EMU_IMAGE_SIZE));
        }
        // Saved over in place, the file is the image and nothing more.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // The file was opened without O_TRUNC, so for the 7000-byte case a matching read-back
        // shows that emu_save itself cuts the file down to the image.
        EXPECT_TRUE(emu_save(fd));
        close(fd);
        EXPECT_EQ(read_file<std::vector<uint8_t>>(path), image_bytes());
    }
}

TEST(EmuFile, ShortWriteIsReported)
{
    // On Linux every write to /dev/full fails with ENOSPC, which drives the save's error path.
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    sim_reset();
    emu_defaults();
    EXPECT_FALSE(emu_save(fd));
    close(fd);
    EXPECT_EQ(console_text_now(), "Damn!  Couldn't write the file!\n");
}

}  // namespace
