#include "emu/kestrel.h"
int main(int argc, char **argv) { return kestrel_main(argc, argv); }
