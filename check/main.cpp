#include "check/wren.h"

int main(int argc, char **argv) { return wren_main(argc, argv); }
