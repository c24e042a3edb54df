// The emulation file editor.
#pragma once

int kestrel_main(int argc, char **argv);
