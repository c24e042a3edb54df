// Handing a byte from plover to the command of its System statement: the
// start request a receiver sent while the script still held the port.
//
// The byte travels in a pipe that the command inherits; SERIAL_OFFER names
// the pipe's descriptor, its inode and the device it was offered for.  A
// pipe's byte is read once, so of several programs in one command line
// only the first that claims that device takes it; one that claims another
// device leaves it.  Every claim takes the variable and the descriptor out
// of its own process, so a plover run by the command never passes the
// offer on to commands of its own.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/host.h"

enum {
    OFFER_TEXT_MAX = HOST_IDENTITY_MAX + 64,
};

static const char OFFER_VARIABLE[] = "SERIAL_OFFER";

static struct {
    int byte;  // -1: nothing to offer
    char identity[HOST_IDENTITY_MAX];
} pending = {-1, ""};

void host_offer_make(int byte, const char *identity)
{
    pending.byte = byte;
    snprintf(pending.identity, sizeof pending.identity, "%s", identity);
}

int host_offer_start(void)
{
    int byte = pending.byte;
    pending.byte = -1;
    unsetenv(OFFER_VARIABLE);
    if (byte < 0)
        return -1;
    // Non-blocking, so a reader that finds the byte taken never waits.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    uint8_t b = (uint8_t)byte;
    struct stat status;
    bool ready_p = write(fds[1], &b, 1) == 1 && fstat(fds[0], &status) == 0;
    close(fds[1]);
    if (!ready_p) {
        close(fds[0]);
        return -1;
    }
    char value[OFFER_TEXT_MAX];
    snprintf(value, sizeof value, "%d %llu %s", fds[0], (unsigned long long)status.st_ino, pending.identity);
    setenv(OFFER_VARIABLE, value, 1);
    return fds[0];
}

void host_offer_child(int fd)
{
    if (fd >= 0)
        fcntl(fd, F_SETFD, 0);
}

void host_offer_end(int fd)
{
    if (fd < 0)
        return;
    close(fd);
    unsetenv(OFFER_VARIABLE);
}

int host_offer_claim(const char *identity)
{
    // An offer no command took (none would start) ends with this claim.
    pending.byte = -1;
    const char *value = getenv(OFFER_VARIABLE);
    if (!value)
        return -1;
    int fd = -1;
    unsigned long long inode = 0;
    int used = 0;
    int byte = -1;
    if (sscanf(value, "%d %llu %n", &fd, &inode, &used) == 2 && used > 0) {
        // A descriptor that some program between closed and reused is not ours to read.
        struct stat status;
        bool ours_p = fd >= 0 && fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) && status.st_ino == inode;
        uint8_t b;
        if (ours_p && strcmp(value + used, identity) == 0 && read(fd, &b, 1) == 1)
            byte = b;
        if (ours_p)
            close(fd);
    }
    unsetenv(OFFER_VARIABLE);
    return byte;
}
