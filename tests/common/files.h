// Whole files in and out, as a std::string or a std::vector<uint8_t>.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

const size_t FILE_CHUNK = 4096;

// Reads the whole file into *bytes; false when it cannot be opened.
template <typename bytes>
bool read_file(const std::string &path, bytes *data)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    data->clear();
    char chunk[FILE_CHUNK];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        data->insert(data->end(), chunk, chunk + got);
    close(fd);
    return true;
}

// The whole file; empty when it cannot be read.
template <typename bytes = std::string>
bytes read_file(const std::string &path)
{
    bytes data;
    read_file(path, &data);
    return data;
}

// Replaces the file with these bytes; false when they were not all written.
template <typename bytes>
bool write_file(const std::string &path, const bytes &data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    fchmod(fd, mode);  // exactly this mode, whatever the umask or an earlier file
    bool whole_p = write(fd, data.data(), data.size()) == (ssize_t)data.size();
    return close(fd) == 0 && whole_p;
}

inline bool write_file(const std::string &path, const char *text, mode_t mode = 0644)
{
    return write_file(path, std::string(text), mode);
}
