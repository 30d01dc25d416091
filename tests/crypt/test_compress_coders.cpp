// Behaviour both LZ coders share: exact round trips over many sizes and shapes, position reports
// at every interval crossed, cancellation, independent nested runs, and safe decoding of any
// input.
#include "Crypt/Lzari.h"
#include "Crypt/Lzss.h"
#include "Sys/SysError.h"
#include "coder_test_data.h"

#include <gtest/gtest.h>

using namespace coder_test;

namespace {

struct Coder {
    const char* name;
    CoderFn encode;
    CoderFn decode;
    uint64_t report_step; // interval of the position reports
    int look_ahead;
};

void PrintTo(const Coder& c, std::ostream* os) { *os << c.name; }

const Coder kCoders[] = {
    {"lzss", lzss_encode, lzss_decode, 1u << 20, 33},
    {"lzari", lzari_encode, lzari_decode, 65536, 16},
};

class LzCoderTest : public ::testing::TestWithParam<Coder> {
protected:
    static Bytes round_trip(const Coder& c, const Bytes& in, Bytes* coded = nullptr)
    {
        Bytes enc, dec;
        EXPECT_TRUE(run_coder(c.encode, in, in.size(), &enc));
        EXPECT_TRUE(run_coder(c.decode, enc, in.size(), &dec));
        if (coded)
            *coded = enc;
        return dec;
    }
};

struct Shape {
    const char* name;
    Bytes data;
};

std::vector<Shape> shapes(int look_ahead)
{
    std::vector<Shape> s;
    s.push_back({"empty", {}});
    s.push_back({"one byte", {0x5A}});
    s.push_back({"one zero byte", {0}});
    for (int d : {-1, 0, 1})
        s.push_back({"look-ahead boundary", random_bytes(std::size_t(look_ahead + d), 7u + unsigned(d + 1))});
    s.push_back({"two equal bytes", {9, 9}});
    s.push_back({"abab", {'a', 'b', 'a', 'b'}});
    s.push_back({"run of 10000", Bytes(10000, 0xEE)});
    s.push_back({"run of zeros", Bytes(70000, 0)});
    s.push_back({"repeats 4095 back", periodic_bytes(5000, 4095, 3)});
    s.push_back({"repeats 4096 back", periodic_bytes(9000, 4096, 4)});
    s.push_back({"repeats 3 back", periodic_bytes(3000, 3, 5)});
    s.push_back({"text", text_bytes(60000, 6)});
    s.push_back({"random", random_bytes(100000, 8)});
    s.push_back({"all byte values", [] { Bytes b; for (int r = 0; r < 3; ++r) for (int i = 0; i < 256; ++i) b.push_back(uint8_t(i)); return b; }()});
    return s;
}

TEST_P(LzCoderTest, RoundTripsEveryShape)
{
    const Coder& c = GetParam();
    for (const Shape& s : shapes(c.look_ahead)) {
        SCOPED_TRACE(s.name + std::string(" size ") + std::to_string(s.data.size()));
        Bytes coded;
        EXPECT_EQ(round_trip(c, s.data, &coded), s.data);
        // Inputs shorter than the look-ahead are coded with zero padding, but decoding stops
        // after the size: never the padding.
        if (s.data.size() >= 10000 && s.name != std::string("random")) {
            EXPECT_LT(coded.size(), s.data.size() / 2);
        }
    }
}

TEST_P(LzCoderTest, DecodesAPrefixWhenAskedForFewerBytes)
{
    const Coder& c = GetParam();
    Bytes in = text_bytes(5000, 11), enc, dec;
    ASSERT_TRUE(run_coder(c.encode, in, in.size(), &enc));
    ASSERT_TRUE(run_coder(c.decode, enc, 1234, &dec));
    EXPECT_EQ(dec, Bytes(in.begin(), in.begin() + 1234));
}

TEST_P(LzCoderTest, EncoderStopsAtTheGivenSize)
{
    const Coder& c = GetParam();
    Bytes in = text_bytes(5000, 12), enc, dec;
    ASSERT_TRUE(run_coder(c.encode, in, 3000, &enc));
    ASSERT_TRUE(run_coder(c.decode, enc, 3000, &dec));
    EXPECT_EQ(dec, Bytes(in.begin(), in.begin() + 3000));
}

// Reports come each time the count crosses an interval, even when a token jumps over the exact
// multiple; large runs make every token a long match.
TEST_P(LzCoderTest, ReportsEveryIntervalCrossed)
{
    const Coder& c = GetParam();
    for (const Bytes& in : {mixed_bytes(2621440 + 17, 21), Bytes(2621440 + 5, 0x41)}) {
        std::vector<int64_t> enc_values, dec_values;
        Bytes enc, dec;
        ASSERT_TRUE(run_coder(c.encode, in, in.size(), &enc, [&](unsigned code, const char16_t*, int64_t v) {
            EXPECT_EQ(code, PROGRESS_ITEM_POS);
            enc_values.push_back(v);
            return true;
        }));
        ASSERT_TRUE(run_coder(c.decode, enc, in.size(), &dec, [&](unsigned code, const char16_t*, int64_t v) {
            EXPECT_EQ(code, PROGRESS_ITEM_POS);
            dec_values.push_back(v);
            return true;
        }));
        ASSERT_EQ(dec, in);
        const uint64_t step = c.report_step;
        // Decoder: one report per multiple of the interval reached, soon after it.
        ASSERT_EQ(dec_values.size(), in.size() / step);
        for (std::size_t k = 0; k < dec_values.size(); ++k) {
            EXPECT_GE(uint64_t(dec_values[k]), (k + 1) * step);
            EXPECT_LT(uint64_t(dec_values[k]), (k + 1) * step + uint64_t(c.look_ahead));
        }
        // Encoder: one report per multiple of the interval that the remaining count passes
        // (0 included), with the bytes read so far, rising.
        uint64_t remaining0 = in.size() - uint64_t(c.look_ahead);
        EXPECT_EQ(enc_values.size(), remaining0 / step + 1);
        for (std::size_t k = 1; k < enc_values.size(); ++k)
            EXPECT_GT(enc_values[k], enc_values[k - 1]);
        EXPECT_EQ(uint64_t(enc_values.back()), in.size());
    }
}

TEST_P(LzCoderTest, SmallItemsGetNoReports)
{
    const Coder& c = GetParam();
    Bytes in = text_bytes((1u << 20) - 1, 5), enc, dec;
    int calls = 0;
    ProgressFn count = [&](unsigned, const char16_t*, int64_t) { ++calls; return true; };
    ASSERT_TRUE(run_coder(c.encode, in, in.size(), &enc, count));
    ASSERT_TRUE(run_coder(c.decode, enc, in.size(), &dec, count));
    EXPECT_EQ(calls, 0);
}

TEST_P(LzCoderTest, FalseAnswerStopsWithCancelled)
{
    const Coder& c = GetParam();
    Bytes in = mixed_bytes(3u << 20, 2), enc, dec, out;
    ASSERT_TRUE(run_coder(c.encode, in, in.size(), &enc));
    int calls = 0;
    ProgressFn stop_second = [&](unsigned, const char16_t*, int64_t) { return ++calls < 2; };
    set_error_code(0);
    EXPECT_FALSE(run_coder(c.encode, in, in.size(), &out, stop_second));
    EXPECT_EQ(get_error_code(), err::CANCELLED);
    EXPECT_EQ(calls, 2);
    EXPECT_LT(out.size(), enc.size());
    calls = 0;
    set_error_code(0);
    EXPECT_FALSE(run_coder(c.decode, enc, in.size(), &dec, stop_second));
    EXPECT_EQ(get_error_code(), err::CANCELLED);
    EXPECT_GE(dec.size(), 2 * c.report_step); // stopped at the second report
    EXPECT_LT(dec.size(), 2 * c.report_step + uint64_t(c.look_ahead));
}

// A compression and decompression run from inside the progress callback of another, of both
// coders: each call owns its state, so neither disturbs the other.
TEST_P(LzCoderTest, NestedRunsInsideTheCallbackLeaveTheOuterIntact)
{
    const Coder& c = GetParam();
    Bytes outer = mixed_bytes(2u << 20, 31), enc, dec;
    int nested = 0;
    ProgressFn nest = [&](unsigned, const char16_t*, int64_t) {
        for (const Coder& inner : kCoders) {
            Bytes small = text_bytes(20000 + std::size_t(nested) * 7, uint32_t(nested)), e, d;
            EXPECT_TRUE(run_coder(inner.encode, small, small.size(), &e));
            EXPECT_TRUE(run_coder(inner.decode, e, small.size(), &d));
            EXPECT_EQ(d, small);
        }
        ++nested;
        return true;
    };
    ASSERT_TRUE(run_coder(c.encode, outer, outer.size(), &enc, nest));
    ASSERT_TRUE(run_coder(c.decode, enc, outer.size(), &dec, nest));
    EXPECT_EQ(dec, outer);
    EXPECT_GT(nested, 3);
}

TEST_P(LzCoderTest, TruncatedDataFailsWithBadData)
{
    const Coder& c = GetParam();
    Bytes in = random_bytes(20000, 40), enc, dec;
    ASSERT_TRUE(run_coder(c.encode, in, in.size(), &enc));
    Bytes cut(enc.begin(), enc.begin() + std::ptrdiff_t(enc.size() / 2));
    set_error_code(0);
    EXPECT_FALSE(run_coder(c.decode, cut, in.size(), &dec));
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    EXPECT_LT(dec.size(), in.size() * 3 / 4);
    // The whole stream, not a byte less than needed, decodes.
    EXPECT_TRUE(run_coder(c.decode, enc, in.size(), &dec));
}

// Any bytes decode without leaving the window or tables: either the size is reached or the
// data ends (10104). The sanitizer build checks the memory side.
TEST_P(LzCoderTest, DecodesArbitraryBytesSafely)
{
    const Coder& c = GetParam();
    for (uint32_t seed = 0; seed < 200; ++seed) {
        Bytes junk = random_bytes(1 + seed * 37 % 3000, seed), dec;
        uint64_t size = 1 + (seed * 7919u) % 100000;
        set_error_code(0);
        bool ok = run_coder(c.decode, junk, size, &dec);
        if (ok) {
            EXPECT_EQ(dec.size(), size);
        } else {
            EXPECT_EQ(get_error_code(), err::BAD_DATA);
            EXPECT_LT(dec.size(), size);
        }
    }
    Bytes ones(4000, 0xFF), dec;
    run_coder(c.decode, ones, 50000, &dec);
    EXPECT_LE(dec.size(), 50000u);
}

INSTANTIATE_TEST_SUITE_P(Coders, LzCoderTest, ::testing::ValuesIn(kCoders),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
