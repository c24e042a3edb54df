/*
 * xsend1k's entry: runs the front end in its 1K CRC send mode.
 */
#include "serial/serial.h"
#include "xmodem/xmodem.h"

SERIAL_PROGRAM(256, false);

int main(int argc, char **argv) { return xsend1k_main(argc, argv); }
