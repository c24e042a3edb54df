// The XMODEM senders fed arbitrary answers on the simulated line.
//
// Input: one byte choosing the program (xsend1k, xsendcrc, xsendsum by the
// byte modulo 3), one byte choosing the file's size, then the receiver's
// records (fuzz_common.h): the first is on the line at once, and each
// block or EOT the sender finishes brings the next.
#include "fuzz/fuzz_common.h"
#include "serial/serial.h"
#include "xmodem/xmodem.h"

SERIAL_PROGRAM(256, false);

static fuzz::record_peer peer;
// Bytes still to come of the unit (block or EOT) the sender is sending.
static size_t unit_left;
static size_t check_bytes;

static void answer(uint8_t byte, void *)
{
    if (unit_left == 0) {
        if (byte == SOH)
            unit_left = 2 + SHORT_BLOCK + check_bytes;
        else if (byte == STX)
            unit_left = 2 + LONG_BLOCK + 2;
        else
            peer.next(crc16, checksum8);
        return;
    }
    if (--unit_left == 0)
        peer.next(crc16, checksum8);
}

static const size_t file_sizes[] = {0, 1, 127, 128, 130, 895, 896, 897, 1024, 1100, 2048, 3000, 33000};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int (*const programs[])(int, char **) = {xsend1k_main, xsendcrc_main, xsendsum_main};
    int program = data[0] % 3;
    size_t file_size = file_sizes[data[1] % (sizeof file_sizes / sizeof file_sizes[0])];
    std::string path = fuzz::scratch("send.bin");
    static std::string contents;
    if (contents.size() != file_size) {
        contents.assign(file_size, 0);
        for (size_t i = 0; i < file_size; i++)
            contents[i] = (char)(i * 131 + i / 256);
        fuzz::write_file(path, contents.data(), contents.size());
    }
    char *argv[] = {(char *)"xsend", (char *)"1", (char *)"57600", (char *)"1", (char *)path.c_str()};
    sim_reset();
    sim_set_time_limit(300ull * 1000000);
    check_bytes = program == 2 ? 1 : 2;
    unit_left = 0;
    peer.start(data + 2, size - 2, program != 2);
    peer.next(crc16, checksum8);
    sim_set_peer(answer, nullptr);
    int code = sim_run(programs[program], 5, argv);
    fuzz::show("sender", code);
    fuzz::close_scratch_files();
    if (code == EXIT_DONE) {
        // Success only after the last thing sent was EOT.
        size_t sent = 0;
        const uint8_t *line = sim_line_sent(&sent);
        if (sent == 0 || line[sent - 1] != EOT)
            __builtin_trap();
    }
    return 0;
}
