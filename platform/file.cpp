// DOS file handles over the host's files, the same for both backends.
//
// Every file is opened without blocking: a FIFO would otherwise hold its
// open until the other end comes, and a pipe or a terminal its reads and
// writes until they move, deaf to a break.  What is not ready is waited
// for through the backend, whose wait acts on a break as every wait does.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine.h"

enum {
    NEW_FILE_MODE = 0666,
};

static const int FILE_FLAGS = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

int file_open_read(const char *path)
{
    platform_enter();
    int fd = open(path, O_RDONLY | FILE_FLAGS);
    // A directory opens on Linux but has nothing to send.
    struct stat status;
    if (fd >= 0 && (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

int file_open_write(const char *path)
{
    for (;;) {
        platform_enter();
        int fd = open(path, O_WRONLY | O_CREAT | FILE_FLAGS, NEW_FILE_MODE);
        // A FIFO with no reader yet: wait for one, as a blocking open would.
        struct stat status;
        if (fd >= 0 || errno != ENXIO || stat(path, &status) != 0 || !S_ISFIFO(status.st_mode))
            return fd;
        backend_file_wait(-1, true);
    }
}

bool file_empty(int handle)
{
    platform_enter();
    struct stat status;
    if (fstat(handle, &status) != 0 || !S_ISREG(status.st_mode))
        return true;
    return ftruncate(handle, 0) == 0;
}

int file_read(int handle, void *bytes, uint16_t count)
{
    uint16_t got = 0;
    while (got < count) {
        platform_enter();
        ssize_t n = read(handle, (uint8_t *)bytes + got, (size_t)(count - got));
        if (n == 0) {
            // A FIFO whose writer has not come yet reads as ended too: poll
            // tells the end (a file's, a writer gone) from a writer to come.
            struct pollfd ready = {handle, POLLIN, 0};
            if (poll(&ready, 1, 0) != 0)
                break;
            backend_file_wait(handle, false);
        } else if (n > 0) {
            got = (uint16_t)(got + n);
        } else if (errno == EAGAIN) {
            backend_file_wait(handle, false);
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return got;
}

bool file_write(int handle, const void *bytes, uint16_t count)
{
    uint16_t done = 0;
    while (done < count) {
        platform_enter();
        ssize_t n = write(handle, (const uint8_t *)bytes + done, (size_t)(count - done));
        if (n > 0)
            done = (uint16_t)(done + n);
        else if (n < 0 && errno == EAGAIN)
            backend_file_wait(handle, true);
        else if (n == 0 || errno != EINTR)
            return false;
    }
    return true;
}

void file_close(int handle)
{
    platform_enter();
    close(handle);
}
