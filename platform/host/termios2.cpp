// The line speed through termios2 (TCGETS2/TCSETS2): named rates by their
// code, any other with BOTHER and the rate itself.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "platform/host/termios2.h"

struct named_speed {
    unsigned code;
    uint32_t bps;
};
static const named_speed named_speed_table[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

static unsigned speed_code(uint32_t bps)
{
    for (const named_speed &row : named_speed_table)
        if (row.bps == bps)
            return row.code;
    return BOTHER;
}

uint32_t termios2_speed(int fd)
{
    struct termios2 t;
    return ioctl(fd, TCGETS2, &t) == 0 ? (uint32_t)t.c_ospeed : 0;
}

uint32_t termios2_set_speed(int fd, uint32_t bps)
{
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return 0;
    // Already there: a separate input speed the device was found with stays.
    if (t.c_ospeed == bps)
        return bps;
    // No input speed of its own (CIBAUD 0): the input runs at the output's.
    t.c_cflag &= ~(tcflag_t)(CBAUD | CIBAUD);
    t.c_cflag |= speed_code(bps);
    t.c_ispeed = t.c_ospeed = bps;
    if (ioctl(fd, TCSETS2, &t) != 0)
        return 0;
    return termios2_speed(fd);
}

bool speed_close_p(uint32_t asked, uint32_t got)
{
    uint64_t off = got > asked ? got - asked : asked - got;
    return off * 100 <= (uint64_t)asked * TTY_BPS_TOLERANCE;
}
