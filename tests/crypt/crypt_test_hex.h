// Hexadecimal helpers and the AES and SHA-1 reference vectors shared by the cipher, hash and coder tests.
#pragma once

#include "Crypt/Sha1.h"

#include <cstdint>
#include <string>
#include <vector>

namespace crypt_test {

// Reads the text two characters at a time as base-16 bytes, so "0a1f" gives {0x0a, 0x1f}; the loop
// needs i + 1 < size, so an odd trailing character is dropped, and a pair starting with a non-hex
// character makes std::stoi throw.
inline std::vector<uint8_t> unhex(const std::string& h)
{
    std::vector<uint8_t> v;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

// Two lower-case characters per byte, high nibble first, so 0xa9 becomes "a9" and n bytes give 2n
// characters.
inline std::string hex(const uint8_t* p, std::size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The SHA-1 digest of the n bytes as lower-case hexadecimal, twice SHA1_DIGEST_SIZE characters,
// the form the digests below are written in.
inline std::string sha1_hex(const void* data, std::size_t n)
{
    unsigned char d[SHA1_DIGEST_SIZE];
    sha1_digest(data, n, d);
    return hex(d, sizeof d);
}

inline std::string sha1_hex(const std::string& msg) { return sha1_hex(msg.data(), msg.size()); }

// msg is a std::string rather than a pointer so it can hold the million-byte message and the empty
// one.
struct Sha1Vector {
    std::string msg;
    const char* digest;
};

// FIPS 180 examples: the empty, one-block, two-block and the million-"a" message.
inline const std::vector<Sha1Vector>& sha1_vectors()
{
    // Built once on the first call and returned by reference, so every test shares one copy,
    // including the million-byte message.
    static const std::vector<Sha1Vector> v = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    return v;
}

// key, plain and cipher are hexadecimal text; key has bits / 4 characters (32, 48 or 64), plain
// and cipher one 16-byte block each.
struct AesVector {
    int bits;
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS-197 appendix C: one block under each key size.
inline const std::vector<AesVector>& fips197_vectors()
{
    static const std::vector<AesVector> v = {
        {128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    return v;
}

} // namespace crypt_test
