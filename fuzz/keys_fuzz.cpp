// The terminal key translation on arbitrary input bytes: every call keeps
// to its contract, and a stream is always taken apart to its end.
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "platform/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (bool more_p : {true, false}) {
        size_t at = 0;
        while (at < size) {
            key_match m = key_translate(data + at, size - at, more_p);
            if (m.used > size - at)
                __builtin_trap();
            if (m.used == 0) {
                // Only a sequence that may still be growing waits for more.
                if (!more_p)
                    __builtin_trap();
                break;
            }
            at += m.used;
        }
    }
    return 0;
}
