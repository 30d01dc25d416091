// Cutting UTF-8 text to a byte limit without splitting a character.
#pragma once

#include <cstddef>
#include <cstring>

// The number of bytes of text (at most max_bytes) that end on a character boundary: when the
// cut would fall inside a multi-byte character, that character is left out whole.
inline std::size_t utf8_cut_length(const char* text, std::size_t max_bytes)
{
    std::size_t n = strnlen(text, max_bytes + 1);
    if (n <= max_bytes)
        return n;
    n = max_bytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// Copies at most max_bytes bytes of text into out (which holds max_bytes + 1), cut at a
// character boundary and terminated.
inline void utf8_copy_cut(char* out, const char* text, std::size_t max_bytes)
{
    std::size_t n = utf8_cut_length(text, max_bytes);
    std::memcpy(out, text, n);
    out[n] = 0;
}
