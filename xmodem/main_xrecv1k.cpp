#include "serial/serial.h"
#include "xmodem/xmodem.h"

SERIAL_PROGRAM(2048, false);

int main(int argc, char **argv) { return xrecv1k_main(argc, argv); }
