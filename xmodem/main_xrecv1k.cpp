/*
 * xrecv1k's entry: standard options first, then the front end's 1K receive.
 */
#include "platform/about.h"
#include "serial/serial.h"
#include "xmodem/xmodem.h"

SERIAL_PROGRAM(2048, false);

int main(int argc, char **argv)
{
    answer_standard_options("xrecv1k", argc, argv);
    return xrecv1k_main(argc, argv);
}
