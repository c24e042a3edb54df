// The line speed of a tty through the kernel's termios2, which takes any
// whole rate.  Kept in termios2.cpp because <asm/termbits.h> and
// <termios.h> define the same names differently: tty.cpp sets the rest of
// the line through the C library, and the speed through these.
#pragma once

#include <stdint.h>

enum {
    // What ,SPEED may ask of a tty.
    TTY_BPS_MIN = 50,
    TTY_BPS_MAX = 4000000,
    // A device whose rate is off by more than this, in percent, is not at
    // the rate asked for: the kernel's own margin for calling a rate by
    // its name, and about what a UART frame takes before bits slip.
    TTY_BPS_TOLERANCE = 2,
};

// The device's output speed in bits per second; 0 when it cannot be read.
uint32_t termios2_speed(int fd);

// Sets input and output speed to bps now (by its name where termios has
// one, else as a number); the speed the device reports afterwards, which a
// driver may have rounded to one it can make; 0 on failure.
uint32_t termios2_set_speed(int fd, uint32_t bps);

// Whether a device running at got serves a line asked to run at asked.
bool speed_close_p(uint32_t asked, uint32_t got);
