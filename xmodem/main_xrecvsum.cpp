/*
 * xrecvsum's entry: standard options first, then the front end's checksum receive.
 */
#include "platform/about.h"
#include "serial/serial.h"
#include "xmodem/xmodem.h"

SERIAL_PROGRAM(256, false);

int main(int argc, char **argv)
{
    answer_standard_options("xrecvsum", argc, argv);
    return xrecvsum_main(argc, argv);
}
