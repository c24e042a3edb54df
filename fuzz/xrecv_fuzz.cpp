// The XMODEM receivers fed arbitrary line bytes on the simulated line.
//
// Input: one byte choosing the program (even xrecv1k, odd xrecvsum), then
// the sender's records (fuzz_common.h): each byte the receiver sends (its
// start character, ACK, NAK, CAN) brings the next record onto the line.
#include "fuzz/fuzz_common.h"
#include "serial/serial.h"
#include "xmodem/xmodem.h"

// The larger of the two receivers' rings.
SERIAL_PROGRAM(2048, false);

static fuzz::record_peer peer;

static void answer(uint8_t, void *) { peer.next(crc16, checksum8); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool sum_p = data[0] & 1;
    std::string out = fuzz::scratch("received.bin");
    char *argv[] = {(char *)"xrecv", (char *)"1", (char *)"57600", (char *)"1", (char *)out.c_str()};
    sim_reset();
    sim_set_time_limit(300ull * 1000000);
    peer.start(data + 1, size - 1, !sum_p);
    sim_set_peer(answer, nullptr);
    int code = sim_run(sum_p ? xrecvsum_main : xrecv1k_main, 5, argv);
    fuzz::show("receiver", code);
    fuzz::close_scratch_files();
    if (code == EXIT_DONE) {
        // A receiver that reports success wrote whole blocks and ended on the ACK of EOT.
        size_t sent = 0;
        const uint8_t *line = sim_line_sent(&sent);
        if (fuzz::read_file(out).size() % SHORT_BLOCK != 0 || sent == 0 || line[sent - 1] != ACK)
            __builtin_trap();
    }
    return 0;
}
