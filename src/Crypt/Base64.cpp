/*
 * Encodes bytes to standard Base64 text and decodes it back, using one alphabet: encoding indexes
 * ALPHABET directly, and decoding looks each character up in a 256-entry table built from it at
 * compile time. Both functions set an error code and return 1 on failure, and they report the
 * output written so far through out_length.
 */
#include "Crypt/Base64.h"

#include "Sys/SysError.h"

#include <array>
#include <cstdint>

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t INVALID = 0xFF;
// Both markers lie above 63, so a ">= 64" test rejects "=" as well as foreign bytes, while "==
// INVALID" still lets "=" through.
constexpr uint8_t PAD = 0xFE;

// Alphabet characters map to 0..63, "=" to PAD, every other byte to INVALID.
constexpr std::array<uint8_t, 256> make_decode_table()
{
    std::array<uint8_t, 256> t{};
    for (auto& v : t)
        v = INVALID;
    for (int i = 0; i < 64; ++i)
        t[uint8_t(ALPHABET[i])] = uint8_t(i);
    t[uint8_t('=')] = PAD;
    return t;
}
constexpr std::array<uint8_t, 256> DECODE = make_decode_table();

} // namespace

int base64_encode(const void* in, std::size_t length, char* out, std::size_t out_size,
                  std::size_t* out_length)
{
    const uint8_t* p = static_cast<const uint8_t*>(in);
    if ((!p && length) || (!out && out_size))
        return set_error_code(err::BAD_PARAMETER), 1;
    std::size_t o = 0;
    for (std::size_t i = 0; i < length; i += 3) {
        // o grows only by 4 after this check passes, so out_size - o never wraps.
        if (out_size - o < 4) {
            if (out_length)
                *out_length = o;
            return set_error_code(err::BUFFER_LENGTH), 1;
        }
        std::size_t left = length - i;
        // Example: bytes 0x4D 0x61 give v = 0x4D6100, whose sextets 19, 22 and 4 become "TWE";
        // since left is 2, the fourth place is "=".
        uint32_t v = uint32_t(p[i]) << 16;
        if (left > 1)
            v |= uint32_t(p[i + 1]) << 8;
        if (left > 2)
            v |= p[i + 2];
        out[o] = ALPHABET[(v >> 18) & 63];
        out[o + 1] = ALPHABET[(v >> 12) & 63];
        out[o + 2] = left > 1 ? ALPHABET[(v >> 6) & 63] : '=';
        out[o + 3] = left > 2 ? ALPHABET[v & 63] : '=';
        o += 4;
    }
    if (out_size > o)
        out[o] = 0;
    if (out_length)
        *out_length = o;
    return 0;
}

int base64_decode(const char* in, std::size_t length, void* out, std::size_t out_size,
                  std::size_t* out_length)
{
    uint8_t* o = static_cast<uint8_t*>(out);
    std::size_t n = 0;
    auto done = [&](int code) {
        if (out_length)
            *out_length = n;
        if (code)
            set_error_code(code);
        return code ? 1 : 0;
    };
    if ((!in && length) || (!o && out_size))
        return done(err::BAD_PARAMETER);
    if (length % 4)
        return done(err::BAD_DATA);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(in);
    for (std::size_t i = 0; i < length; i += 4) {
        uint8_t c0 = DECODE[p[i]], c1 = DECODE[p[i + 1]], c2 = DECODE[p[i + 2]], c3 = DECODE[p[i + 3]];
        if (c0 >= 64 || c1 >= 64 || c2 == INVALID || c3 == INVALID)
            return done(err::BAD_DATA);
        // The mask keeps PAD's high bits out of the shifts; any byte built from a padded place
        // lies past count and is never stored.
        uint8_t bytes[3] = {uint8_t(c0 << 2 | c1 >> 4), uint8_t(c1 << 4 | (c2 & 63) >> 2),
                            uint8_t(c2 << 6 | (c3 & 63))};
        // A "=" in third place yields one byte even when a letter follows it.
        int count = c2 == PAD ? 1 : c3 == PAD ? 2 : 3;
        for (int k = 0; k < count; ++k) {
            if (n >= out_size)
                return done(err::BAD_DATA);
            o[n++] = bytes[k];
        }
    }
    if (n < out_size)
        o[n] = 0;
    return done(0);
}
