// The five transfer programs: each is the front end run in its own mode.
#include "xmodem/xmodem.h"

// The two CRC senders share this start failure, and the checksum sender uses the NAK version.
static const char no_c[] = "Spurrious char or no C in 100 seconds.\n";
static const char no_nak[] = "Spurrious char or no NAK in 100 seconds.\n";

// The fields in order are name, title, sender, CRC, long blocks, start byte and start failure,
// then the sender-only messages and whether a CAN ends the EOT wait.
const xmodem_mode xsend1k_mode = {
    "xsend1k", "xmodem crc 1k send", true, true, true, CRC_REQUEST, no_c,
    "\nEnd of file.\n", "Successful.\n", "No ACK of EOT.\n", true,
};
const xmodem_mode xsendcrc_mode = {
    "xsendcrc", "xmodem crc send", true, true, false, CRC_REQUEST, no_c,
    "\nEnd of file.\n", "Successful.\n", "No ACK of EOT.\n", true,
};
// The checksum sender puts its newline before success and no-ACK instead of before end of file. A
// CAN during its EOT wait is dropped and the wait goes on.
const xmodem_mode xsendsum_mode = {
    "xsendsum", "xmodem checksum send", true, false, false, NAK, no_nak,
    "End of file.\n", "\nSuccessful.\n", "\nNo ACK of EOT.\n", false,
};
// Receivers leave the sender-only fields null; the receiving code reads none of them.
const xmodem_mode xrecv1k_mode = {
    "xrecv1k", "xmodem crc 1k receive", false, true, true, CRC_REQUEST,
    "No SOH or STX after 10 10-second-spaced Cs.\n", nullptr, nullptr, nullptr, false,
};
const xmodem_mode xrecvsum_mode = {
    "xrecvsum", "xmodem checksum receive", false, false, false, NAK,
    "No SOH after 10 10-second-spaced NAKs.\n", nullptr, nullptr, nullptr, false,
};

// Each entry only picks its row and hands it to the shared front end.
int xsend1k_main(int argc, char **argv) { return xmodem_main(&xsend1k_mode, argc, argv); }
int xsendcrc_main(int argc, char **argv) { return xmodem_main(&xsendcrc_mode, argc, argv); }
int xsendsum_main(int argc, char **argv) { return xmodem_main(&xsendsum_mode, argc, argv); }
int xrecv1k_main(int argc, char **argv) { return xmodem_main(&xrecv1k_mode, argc, argv); }
int xrecvsum_main(int argc, char **argv) { return xmodem_main(&xrecvsum_mode, argc, argv); }
