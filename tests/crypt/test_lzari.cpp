// LZARI: the character model's halving and the coded stream's end.
#include "Crypt/Lzari.h"
#include "coder_test_data.h"

#include <gtest/gtest.h>

using namespace coder_test;

namespace {

// Random bytes are all literals: far more than 32,767 symbols pass through the model, which
// halves its frequencies many times; text then makes the model lean hard on a few symbols.
TEST(Lzari, RoundTripThroughManyHalvings)
{
    Bytes in = random_bytes(150000, 1);
    Bytes text = text_bytes(150000, 2);
    in.insert(in.end(), text.begin(), text.end());
    Bytes enc, dec;
    ASSERT_TRUE(run_coder(lzari_encode, in, in.size(), &enc));
    ASSERT_TRUE(run_coder(lzari_decode, enc, in.size(), &dec));
    EXPECT_EQ(dec, in);
}

// A run is one literal and then matches of 16 at distance 1: the length symbol becomes cheap and
// the distance takes about 9.3 bits of the fixed model, so less than 11 bits per 16 bytes.
TEST(Lzari, RunCodesToAFewBitsPerMatch)
{
    Bytes in(16000, 'r'), enc;
    ASSERT_TRUE(run_coder(lzari_encode, in, in.size(), &enc));
    EXPECT_LT(enc.size(), 16000u / 16 * 11 / 8);
}

// The empty input still codes its 16 bytes of zero padding and the final bits; decoding size 0
// reads nothing.
TEST(Lzari, EmptyInput)
{
    Bytes enc, dec;
    ASSERT_TRUE(run_coder(lzari_encode, {}, 0, &enc));
    EXPECT_FALSE(enc.empty());
    ASSERT_TRUE(run_coder(lzari_decode, {}, 0, &dec));
    EXPECT_TRUE(dec.empty());
}

} // namespace
