/*
 * Entry point of kestrel: hands the arguments to answer_standard_options, then returns what
 * kestrel_main returns.
 */
#include "emu/kestrel.h"
#include "platform/about.h"

int main(int argc, char **argv)
{
    answer_standard_options("kestrel", argc, argv);
    return kestrel_main(argc, argv);
}
