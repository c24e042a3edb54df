// Data for file transfers: a file's bytes from a seed, and a file as a
// receiver writes it (filled out to whole blocks).
#pragma once

#include <stdint.h>

#include <string>

#include "xmodem/xmodem.h"

inline std::string make_data(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

inline std::string padded(std::string data)
{
    while (data.size() % SHORT_BLOCK)
        data += (char)SUB;
    return data;
}
