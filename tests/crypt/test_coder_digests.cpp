// Fixed outputs of the coders: the PPMd coder must write exactly the bytes it wrote when these
// digests were taken (stored files and peers decode them with the same model), and the LZ coders
// must not code the same inputs into more bytes than they did then. Every case also decodes
// back to its input.
#include "Crypt/Lzari.h"
#include "Crypt/Lzss.h"
#include "Crypt/Ppmd.h"
#include "coder_test_data.h"
#include "crypt_test_hex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using coder_test::Bytes;

std::string hex_digest(const Bytes& b) { return crypt_test::sha1_hex(b.data(), b.size()); }

// Binary records: counters with small noise, like tables in program data.
Bytes records(std::size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b;
    b.reserve(n + 12);
    for (uint32_t i = 0; b.size() < n; ++i) {
        uint32_t v[3] = {i, uint32_t(i * 3 + (gen() & 7)), uint32_t(0x40000000u | (gen() & 0xFF))};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(v);
        b.insert(b.end(), p, p + sizeof v);
    }
    b.resize(n);
    return b;
}

Bytes make_input(const std::string& shape, std::size_t n)
{
    if (shape == "text")
        return coder_test::text_bytes(n, 3);
    if (shape == "random")
        return coder_test::random_bytes(n, 4);
    if (shape == "periodic")
        return coder_test::periodic_bytes(n, 777, 5);
    if (shape == "records")
        return records(n, 6);
    if (shape == "zeros")
        return Bytes(n, 0);
    return coder_test::mixed_bytes(n, 7);
}

struct PpmdCase {
    const char* name;
    const char* shape;
    std::size_t size;
    int order;
    int mb;
    bool restarts;        // the model memory runs out at least once
    const char* digest;   // SHA-1 of the coded bytes
};

const PpmdCase kPpmdCases[] = {
    {"EmptyO16", "zeros", 0, 16, 20, false, "9069ca78e7450a285173431b3e52c5c25299e473"},
    {"OneByteO2", "zeros", 1, 2, 1, false, "a10909c2cdcaf5adb7e6b092a4faba558b62bd96"},
    {"TextO2", "text", 300000, 2, 1, false, "7c347c2bf2d602d0b3af22fd5ddb6510c5835d68"},
    {"TextO6", "text", 300000, 6, 8, false, "ca13b2becb9f2a4d4ac3299492784b6aafd182a1"},
    {"MixedO16", "mixed", 2000000, 16, 20, false, "2ca02052c994049deb720f023770271191d26b3a"},
    {"RandomO16", "random", 200000, 16, 20, false, "0fc115d1c592fcf0cff9d440c2474924efe36148"},
    {"PeriodicO8", "periodic", 400000, 8, 4, false, "7c04ca5640353649b84b8364f8a94871e6066ee3"},
    {"RecordsO16", "records", 600000, 16, 20, false, "1a6c57a11b9f80615f7f9a1d6c6dc5bce126feeb"},
    {"ZerosO16", "zeros", 500000, 16, 2, false, "0b325041dc182abbe3ddc9f833d781a4543b0a6d"},
    {"MixedRestartsO16", "mixed", 3000000, 16, 1, true, "f8dd27a89c4c7c280bc646212537feacca376497"},
    {"RandomRestartsO4", "random", 1500000, 4, 1, true, "0d3563d33ac22e05fde5e94cfcbbbc32d7b09cbf"},
};

class PpmdDigestTest : public ::testing::TestWithParam<PpmdCase> {};

using PpmdFn = int (*)(CoderInput&, CoderOutput&, uint64_t, int, int, const ProgressFn&, bool*);

// One coder call over in with the case's order and memory; true when it succeeded and completed.
bool run_ppmd(PpmdFn fn, const Bytes& in, uint64_t size, const PpmdCase& c, Bytes* out)
{
    MemoryCoderInput src(in.data(), in.size());
    VectorCoderOutput dst(*out);
    bool done = false;
    bool ok = fn(src, dst, size, c.order, c.mb, nullptr, &done) == 0 && done;
    dst.flush();
    return ok;
}

TEST_P(PpmdDigestTest, CodedBytesAreUnchangedAndDecode)
{
    const PpmdCase& c = GetParam();
    Bytes in = make_input(c.shape, c.size);
    Bytes coded;
    ASSERT_TRUE(run_ppmd(ppmd_encode, in, in.size(), c, &coded));
    EXPECT_EQ(ppmd_last_restart_count() > 0, c.restarts);
    EXPECT_EQ(hex_digest(coded), c.digest) << c.name << " size " << coded.size();

    Bytes back;
    ASSERT_TRUE(run_ppmd(ppmd_decode, coded, in.size(), c, &back));
    EXPECT_TRUE(back == in);
}

INSTANTIATE_TEST_SUITE_P(Coders, PpmdDigestTest, ::testing::ValuesIn(kPpmdCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LzCase {
    const char* name;
    coder_test::CoderFn encode;
    coder_test::CoderFn decode;
    const char* shape;
    std::size_t size;
    std::size_t max_coded;   // what the coder wrote when the figures were taken
};

const LzCase kLzCases[] = {
    {"LzssText", lzss_encode, lzss_decode, "text", 400000, 75242},
    {"LzssMixed", lzss_encode, lzss_decode, "mixed", 1500000, 499818},
    {"LzssRandom", lzss_encode, lzss_decode, "random", 100000, 112478},
    {"LzssPeriodic", lzss_encode, lzss_decode, "periodic", 300000, 21278},
    {"LzssRecords", lzss_encode, lzss_decode, "records", 300000, 201651},
    {"LzssZeros", lzss_encode, lzss_decode, "zeros", 200000, 13639},
    {"LzariText", lzari_encode, lzari_decode, "text", 400000, 69709},
    {"LzariMixed", lzari_encode, lzari_decode, "mixed", 1500000, 489941},
    {"LzariRandom", lzari_encode, lzari_decode, "random", 100000, 100144},
    {"LzariPeriodic", lzari_encode, lzari_decode, "periodic", 300000, 28375},
    {"LzariRecords", lzari_encode, lzari_decode, "records", 300000, 161419},
    {"LzariZeros", lzari_encode, lzari_decode, "zeros", 200000, 14586},
};

class LzSizeTest : public ::testing::TestWithParam<LzCase> {};

TEST_P(LzSizeTest, CodedSizeIsNoLargerAndDecodes)
{
    const LzCase& c = GetParam();
    Bytes in = make_input(c.shape, c.size);
    Bytes coded, back;
    ASSERT_TRUE(coder_test::run_coder(c.encode, in, in.size(), &coded));
    EXPECT_LE(coded.size(), c.max_coded) << c.name;
    ASSERT_TRUE(coder_test::run_coder(c.decode, coded, in.size(), &back));
    EXPECT_TRUE(back == in);
}

INSTANTIATE_TEST_SUITE_P(Coders, LzSizeTest, ::testing::ValuesIn(kLzCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
