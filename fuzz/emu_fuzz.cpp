// Emulation files of any content and length, loaded and then edited.
//
// Input: the file (its first 6472 bytes, or all of it when shorter); after
// a whole image, one byte n, n key words (2 bytes each, low byte first) for
// the editor's keyboard, and the rest as its standard input (numbers).
#include "emu/emu_file.h"
#include "emu/kestrel.h"
#include "fuzz/fuzz_common.h"

static bool started_p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!started_p) {
        setenv("TERMPATH", fuzz::scratch_dir().c_str(), 1);
        unsetenv("REMOTE");
        started_p = true;
    }
    std::string path = fuzz::scratch("e.emu");
    size_t file_size = size < EMU_IMAGE_SIZE ? size : EMU_IMAGE_SIZE;
    fuzz::write_file(path, data, file_size);

    // The image alone, as the file gives it.
    sim_reset();
    emu_load(path.c_str());

    // The editor on that file, with the keys and lines that follow it.
    sim_reset();
    sim_set_time_limit(60ull * 1000000);
    const uint8_t *rest = data + file_size;
    size_t left = size - file_size;
    if (left > 0) {
        size_t keys = rest[0];
        rest++;
        left--;
        for (size_t i = 0; i < keys && left >= 2; i++, rest += 2, left -= 2)
            sim_key_at(0, (uint16_t)(rest[0] | rest[1] << 8));
    }
    std::string text((const char *)rest, left);
    sim_set_stdin(text.c_str());
    char *argv[] = {(char *)"kestrel", (char *)"e"};
    int code = sim_run(kestrel_main, 2, argv);
    fuzz::show("kestrel", code);
    fuzz::close_scratch_files();
    // A saved image is exactly the image's size.
    if (code == 0 && fuzz::read_file(path).size() != EMU_IMAGE_SIZE)
        __builtin_trap();
    return 0;
}
