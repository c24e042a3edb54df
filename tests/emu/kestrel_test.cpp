// kestrel run as a program: driven through a pipe, and in a real terminal.
#include <gtest/gtest.h>
