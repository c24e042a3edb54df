#include "script/plover.h"

int main(int argc, char **argv) { return plover_main(argc, argv); }
