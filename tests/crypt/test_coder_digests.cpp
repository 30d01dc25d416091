// Fixed outputs of the coders: the PPMd coder must write exactly the bytes it wrote when these
// digests were taken (stored files and peers decode them with the same model), and the LZ coders
// must not code the same inputs into more bytes than they did then, and their decoders must read
// streams that earlier encoders wrote. Every case also decodes back to its input.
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

// Repeated blocks: six random blocks of 700 to 1,265 bytes in random order, now and then with
// one byte changed; some repeats lie within the coders' window, some beyond it.
Bytes blocks(std::size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<Bytes> parts;
    for (uint32_t i = 0; i < 6; ++i)
        parts.push_back(coder_test::random_bytes(700 + i * 113, seed + i));
    Bytes b;
    while (b.size() < n) {
        Bytes x = parts[gen() % 6];
        if (gen() % 3 == 0)
            x[gen() % x.size()] ^= uint8_t(1 + gen() % 255);
        b.insert(b.end(), x.begin(), x.end());
    }
    b.resize(n);
    return b;
}

// Runs of 1 to 60 equal bytes, mostly from three letters.
Bytes runs(std::size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b;
    while (b.size() < n) {
        // One statement each: the order of a call's arguments is the compiler's choice.
        uint8_t value = uint8_t(gen() % 4 == 0 ? gen() : 'a' + gen() % 3);
        std::size_t count = 1 + gen() % 60;
        b.insert(b.end(), count, value);
    }
    b.resize(n);
    return b;
}

// Sections of random symbols from alphabets of 10 to 70 letters: contexts hold every count of
// states in between, and a search finds its symbol at every place in them.
Bytes alphabets(std::size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b;
    while (b.size() < n) {
        const unsigned letters = 10 + gen() % 61;
        const uint8_t first = uint8_t(gen());
        const std::size_t count = 2000 + gen() % 30000;
        for (std::size_t i = 0; i < count; ++i)
            b.push_back(uint8_t(first + gen() % letters));
    }
    b.resize(n);
    return b;
}

Bytes make_input(const std::string& shape, std::size_t n)
{
    if (shape == "alphabets")
        return alphabets(n, 11);
    if (shape == "blocks")
        return blocks(n, 8);
    if (shape == "runs")
        return runs(n, 9);
    if (shape == "far")
        return coder_test::periodic_bytes(n, 4090, 10); // repeats just beyond the window
    if (shape == "tiny")
        return coder_test::text_bytes(n, 12);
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
    {"AlphabetsRestartsO3", "alphabets", 600000, 3, 1, true, "a40a014ae519306c1114a8cb1fe209ef97f63a12"},
    {"AlphabetsO16", "alphabets", 800000, 16, 20, false, "ef20e881fc2d980db651c9f90d52d5c0d904467d"},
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
    {"LzssBlocks", lzss_encode, lzss_decode, "blocks", 300000, 177243},
    {"LzssRuns", lzss_encode, lzss_decode, "runs", 300000, 27619},
    {"LzssFar", lzss_encode, lzss_decode, "far", 200000, 224887},
    {"LzssTiny", lzss_encode, lzss_decode, "tiny", 40, 31},
    {"LzariText", lzari_encode, lzari_decode, "text", 400000, 69709},
    {"LzariMixed", lzari_encode, lzari_decode, "mixed", 1500000, 489941},
    {"LzariRandom", lzari_encode, lzari_decode, "random", 100000, 100144},
    {"LzariPeriodic", lzari_encode, lzari_decode, "periodic", 300000, 28375},
    {"LzariRecords", lzari_encode, lzari_decode, "records", 300000, 161419},
    {"LzariZeros", lzari_encode, lzari_decode, "zeros", 200000, 14586},
    {"LzariBlocks", lzari_encode, lzari_decode, "blocks", 300000, 169889},
    {"LzariRuns", lzari_encode, lzari_decode, "runs", 300000, 32327},
    {"LzariFar", lzari_encode, lzari_decode, "far", 200000, 199306},
    {"LzariTiny", lzari_encode, lzari_decode, "tiny", 40, 26},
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

// Streams written by earlier versions of the encoders, which every decoder must still read: 400
// bytes of text, 150 zeros, 60 random bytes and 200 bytes of other text.
Bytes recorded_input()
{
    Bytes b = coder_test::text_bytes(400, 11);
    b.insert(b.end(), 150, 0);
    Bytes r = coder_test::random_bytes(60, 13);
    b.insert(b.end(), r.begin(), r.end());
    Bytes t = coder_test::text_bytes(200, 14);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

struct RecordedStream {
    const char* name;
    coder_test::CoderFn decode;
    const char* hex;
};

const RecordedStream kRecorded[] = {
    {"Lzss", lzss_decode,
     "3a1a0ca203b184ea6c3a080c26e32028e67439194c26d101bccd10011b4c274319a04063379b4e07"
     "2329cce7180f998d26c32880d06530990ca72880bc4064349c8ca633a1bce479101c0c26335cc062"
     "683298cd6733a9b65057a80ce40699c14a304e3b9a4dc64379de506d84138de72a815e50918829a5"
     "0779025a409c940ee50b68c20e504e9034e10c837184da658c274151804c81a908704a18b1868d01"
     "8d3876d80b338694e21b2091460b9209f4a17310375624d28a94627320b44e2dd186ac82f938a400"
     "3f000fc003f000fc002f00f292c0941073189e899762e9c69a7a1f984ae5b3959a4a2492c6802502"
     "4d2a9345b59ea4b00a48309c058a0983a0b089687573b8d0a78599e8b0d518861fe715691d0ef590"
     "97651e59c93651e8947be1270949ea42749498a32548899e31c4a4586d03e94ada42c78ca2652479"
     "0b0a22e388ab6729884bd015115f560d9097a56477697f1c80"},
    {"Lzari", lzari_decode,
     "913bc416961b35f06a78b0a56dcc747ec8c88c1461e4f296d2f72acab3a40c7a2bd6e39cb27cd956"
     "d0f9d4187b236a58d4cf234c72cdaba54065d03bed937905b2d5c98ec5a3c1e1b2fa2db3d97040a7"
     "036043823f475b94c4ad4e28bb82cf779b63e858a2f716d25186de64cb5bca61218c39ad042e4f2f"
     "530ae3eb77ead6bd6d30e7e37354f695a2a78d15db58916bbb3f146d659d15192baf58a931d0ee62"
     "c2b3ec7862cb27493e553bb6782e7db538f374796fbd60f717068785d21dbddd4b8ee75117ad4f76"
     "de93a3a72a52e3089cc4ff12d3297684f99179149bea0206a232e4ded5ac5cf69748c08ddd89fdb9"
     "1bfd44c1ba869255b64c80ada6662ea0253f38eb554c63c1a3f8b66ec0ef572739d98a794a8bc819"
     "ced33094ac3bb6e8f8e10c296b118438f2a920ec7a957b676fb776cbc498c98ebcf45427"},
};

class LzRecordedTest : public ::testing::TestWithParam<RecordedStream> {};

TEST_P(LzRecordedTest, DecodesToItsInput)
{
    const RecordedStream& c = GetParam();
    Bytes in = recorded_input();
    Bytes coded = crypt_test::unhex(c.hex), back;
    ASSERT_TRUE(coder_test::run_coder(c.decode, coded, in.size(), &back));
    EXPECT_TRUE(back == in);
}

INSTANTIATE_TEST_SUITE_P(Coders, LzRecordedTest, ::testing::ValuesIn(kRecorded),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
