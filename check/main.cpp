/*
 * Entry point of wren: hands the arguments to answer_standard_options, then returns what wren_main
 * returns.
 */
#include "check/wren.h"
#include "platform/about.h"

int main(int argc, char **argv)
{
    answer_standard_options("wren", argc, argv);
    return wren_main(argc, argv);
}
