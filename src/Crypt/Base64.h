// Base64 with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/"), "=" padding and no
// line breaks. It turns digests into 28-character texts and carries encrypted strings inside
// documents and settings.
//
// Both functions return 0 on success and 1 on failure after set_error_code().
#pragma once

#include <cstddef>

// Characters that n bytes encode to (without a terminator).
constexpr std::size_t base64_encoded_length(std::size_t n) { return (n + 2) / 3 * 4; }
// The most bytes that n characters can decode to.
constexpr std::size_t base64_decoded_max(std::size_t n) { return n / 4 * 3; }

// Writes four characters per group of three input bytes, checking before each group that the
// four fit into out_size (else 10103, with the groups that fitted left in the buffer,
// unterminated). A NUL follows only when out_size is larger than the characters written, so a
// 28-character field inside a text can be overwritten with exactly 28. out_length (may be null)
// receives the characters written without the NUL.
int base64_encode(const void* in, std::size_t length, char* out, std::size_t out_size,
                  std::size_t* out_length = nullptr);

// Decodes groups of four characters: the length must be a multiple of 4, the first two
// characters of a group alphabet characters, the last two alphabet characters or "=" (a "=" in
// third place yields one byte, in fourth place two). Decoding goes on after a padded group.
// Every byte is checked against out_size before it is stored. Failures give 10104 and leave the
// bytes decoded so far in the buffer. A NUL follows the bytes when room remains; out_length (may
// be null) receives the number of bytes decoded.
int base64_decode(const char* in, std::size_t length, void* out, std::size_t out_size,
                  std::size_t* out_length = nullptr);
