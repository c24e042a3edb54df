/*
 * Answers the shared standard options, then runs plover with the same arguments.
 */
#include "script/plover.h"
#include "platform/about.h"

int main(int argc, char **argv)
{
    answer_standard_options("plover", argc, argv);
    return plover_main(argc, argv);
}
