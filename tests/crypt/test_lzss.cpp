// The LZSS token layout: 9-bit codes, most significant bit first.
#include "Crypt/Lzss.h"
#include "coder_test_data.h"

#include <gtest/gtest.h>

using namespace coder_test;

namespace {

Bytes encode(const Bytes& in)
{
    Bytes out;
    EXPECT_TRUE(run_coder(lzss_encode, in, in.size(), &out));
    return out;
}

// Splits a stream into its 9-bit codes (a trailing part of fewer than 9 bits is dropped).
std::vector<unsigned> codes_of(const Bytes& coded)
{
    std::vector<unsigned> codes;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : coded) {
        acc = (acc << 8) | b;
        bits += 8;
        if (bits >= 9) {
            bits -= 9;
            codes.push_back((acc >> bits) & 0x1FF);
            acc &= (1u << bits) - 1;
        }
    }
    return codes;
}

// "abcabcabc" and its zero padding to 33 bytes: literals a b c, a match of 6 at distance 3,
// a literal 0 and a match of the remaining 23 zeros at distance 1:
// codes 061 062 063 120 002 000 1A8 000, 72 bits, no final bits needed.
TEST(Lzss, TokenLayoutOfATinyInput)
{
    Bytes in = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'};
    EXPECT_EQ(encode(in), (Bytes{0x30, 0x98, 0x8C, 0x72, 0x00, 0x10, 0x03, 0x50, 0x00}));
}

// One literal 'x', a literal zero and a match of the other 31 padding zeros: codes 078 000
// 1E8 000 (36 bits); the final code 0 adds the 4 bits that complete the fifth byte.
TEST(Lzss, FinalBitsCompleteTheLastByte)
{
    Bytes coded = encode({'x'});
    EXPECT_EQ(coded, (Bytes{0x3C, 0x00, 0x3D, 0x00, 0x00}));
    Bytes dec;
    ASSERT_TRUE(run_coder(lzss_decode, coded, 1, &dec));
    EXPECT_EQ(dec, Bytes{'x'});
}

TEST(Lzss, MatchesHaveAtLeastThreeBytesAndFitTheirFields)
{
    // Two-byte repeats stay literals.
    std::vector<unsigned> codes = codes_of(encode({'a', 'b', 'a', 'b'}));
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(std::vector<unsigned>(codes.begin(), codes.begin() + 4), (std::vector<unsigned>{'a', 'b', 'a', 'b'}));

    // A long run: one literal, then matches of 33 at distance 1.
    codes = codes_of(encode(Bytes(1000, 'q')));
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[0], unsigned('q'));
    EXPECT_EQ(codes[1], 0x100u | (31u << 3));
    EXPECT_EQ(codes[2], 0u);

    // Repeats 4000 back: D - 1 = 3999 = 0xF9F, split 7 | 0x19F. (The tree keeps the 4063
    // positions before the look-ahead, so repeats 4095 back are found only as literals.)
    Bytes periodic = periodic_bytes(4000 + 33 * 20, 4000, 17);
    codes = codes_of(encode(periodic));
    bool seen_far = false;
    for (std::size_t i = 0; i + 1 < codes.size(); ++i) {
        if (codes[i] >= 0x100) {
            if ((codes[i] & 7) == 7 && codes[i + 1] == 0x19F)
                seen_far = true;
            ++i;
        }
    }
    EXPECT_TRUE(seen_far);
}

} // namespace
