// wren: checks a script without running it and without touching a port.
#pragma once

int wren_main(int argc, char **argv);
