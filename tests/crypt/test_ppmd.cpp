// PPMd coder: round trips, the model restart path, parameters, progress and cancellation, calls
// nested in a progress callback, and decoding of corrupt data.
#include "Crypt/Ppmd.h"
#include "Sys/SysError.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Text of words drawn from a large vocabulary, with numbers and punctuation: compressible but
// with an ever-growing set of long contexts, so it fills the model memory.
Bytes random_text(std::size_t size, uint32_t seed)
{
    // The fixed seed makes the same size and seed give the same bytes every time, so a test can
    // rebuild its expected data. The vocabulary is 5000 words, drawn with repeats.
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) {
        std::string w;
        // Word lengths run from 2 to 10 letters, that is 2 plus a remainder of 0 to 8.
        int len = 2 + int(rng() % 9);
        for (int k = 0; k < len; ++k)
            w += char('a' + rng() % 26);
        words.push_back(w);
    }
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const std::string& w = words[rng() % words.size()];
        out.insert(out.end(), w.begin(), w.end());
        // Of the 16 outcomes, one adds ".\n", one adds ", ", one adds a space-padded number below
        // 100000, and the other thirteen add a single space.
        switch (rng() % 16) {
        case 0: out.push_back('.'); out.push_back('\n'); break;
        case 1: out.push_back(','); out.push_back(' '); break;
        case 2: {
            std::string n = std::to_string(rng() % 100000);
            out.push_back(' ');
            out.insert(out.end(), n.begin(), n.end());
            out.push_back(' ');
            break;
        }
        default: out.push_back(' ');
        }
    }
    // The last word or separator can go past the limit, so the output is cut to exactly size
    // bytes, possibly in the middle of a word.
    out.resize(size);
    return out;
}

// Each byte is the low 8 bits of one generator output, which gives input that is close to
// incompressible, for the bound on growth.
Bytes random_bytes(std::size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out)
        b = uint8_t(rng());
    return out;
}

// Picks among the eight fixed lines with seed 7 only, so the result depends on size alone, and a
// shorter call is a prefix of a longer one.
Bytes source_like(std::size_t size)
{
    static const char* lines[] = {
        "    for (int i = 0; i < count; ++i) {\n", "        total += values[i] * weight;\n",
        "    }\n", "    if (result != 0)\n        return result;\n", "int compute(const int* values, int count)\n{\n",
        "}\n\n", "    // keep the running sum below the limit\n", "    std::vector<std::string> names;\n"};
    Bytes out;
    std::mt19937 rng(7);
    while (out.size() < size) {
        const char* l = lines[rng() % 8];
        out.insert(out.end(), l, l + std::strlen(l));
    }
    out.resize(size);
    return out;
}

// Builds three parts: a third of text, a third of code-like lines, and the rest as 12-byte
// records. For size 400000 that is 133333 text bytes and 133333 source bytes, then 11112 records
// (133344 bytes) cut down to the remaining 133334.
Bytes mixed(std::size_t size)
{
    Bytes out = random_text(size / 3, 11);
    Bytes src = source_like(size / 3);
    out.insert(out.end(), src.begin(), src.end());
    // Binary records: counters with small noise.
    std::mt19937 rng(5);
    for (uint32_t i = 0; out.size() < size; ++i) {
        // The first word counts up, the second grows by 3 per record plus noise of 0 to 7, and the
        // third keeps its high bits fixed under a random low byte. The words are stored in host
        // byte order.
        uint32_t v[3] = {i, uint32_t(i * 3 + (rng() & 7)), uint32_t(0x40000000u | (rng() & 0xFF))};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(v);
        out.insert(out.end(), p, p + sizeof v);
    }
    out.resize(size);
    return out;
}

// The inner block ends src and dst before out is returned, so out holds whatever the coder wrote
// through dst by then.
Bytes encode(const Bytes& in, int order = 16, int mb = 20, const ProgressFn& progress = nullptr, bool* completed = nullptr)
{
    Bytes out;
    {
        MemoryCoderInput src(in.data(), in.size());
        VectorCoderOutput dst(out);
        bool done = false;
        // A nonzero result is recorded as a test failure, but the bytes are still returned. The
        // done flag is false when a progress callback answered false, as the cancellation test
        // checks.
        EXPECT_EQ(ppmd_encode(src, dst, in.size(), order, mb, progress, &done), 0);
        if (completed)
            *completed = done;
    }
    return out;
}

// Here size is the number of bytes to produce. order and mb must be the encoder's, because a
// mismatched pair yields other bytes.
Bytes decode(const Bytes& coded, uint64_t size, int order = 16, int mb = 20, const ProgressFn& progress = nullptr,
             bool* completed = nullptr)
{
    Bytes out;
    {
        MemoryCoderInput src(coded.data(), coded.size());
        VectorCoderOutput dst(out);
        bool done = false;
        EXPECT_EQ(ppmd_decode(src, dst, size, order, mb, progress, &done), 0);
        if (completed)
            *completed = done;
    }
    return out;
}

struct RoundTripCase {
    const char* name;
    Bytes data;
    int order;
    int mb;
};

TEST(Ppmd, RoundTripsReproduceTheInput)
{
    Bytes all256(256);
    for (int i = 0; i < 256; ++i)
        all256[i] = uint8_t(255 - i);
    Bytes repetitive;
    for (int i = 0; i < 300000; ++i)
        repetitive.push_back(i % 1000 < 990 ? 'a' : uint8_t('b' + i % 3));
    const RoundTripCase cases[] = {
        {"one byte", {0x41}, 16, 20},
        {"256 different bytes", all256, 16, 20},
        {"text", random_text(200000, 1), 16, 20},
        {"random", random_bytes(200000, 2), 16, 20},
        {"repetitive", repetitive, 16, 20},
        {"zeros", Bytes(500000, 0), 16, 20},
        {"mixed", mixed(400000), 16, 20},
        {"order 2", mixed(200000), 2, 20},
        {"order 16, 1 MiB", mixed(200000), 16, 1},
        {"order 8, 10 MiB", random_text(100000, 3), 8, 10},
        {"256 MiB", random_text(50000, 4), 12, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes coded = encode(c.data, c.order, c.mb);
        EXPECT_EQ(decode(coded, c.data.size(), c.order, c.mb), c.data);
    }
    // Compressible inputs shrink; random data grows only a little.
    EXPECT_LT(encode(random_text(200000, 1)).size(), 200000u / 2);
    EXPECT_LT(encode(Bytes(500000, 0)).size(), 2000u);
    EXPECT_LT(encode(random_bytes(200000, 2)).size(), 200000u + 200000u / 20);
}

TEST(Ppmd, EmptyInputCodesOnlyTheFourClosingBytes)
{
    Bytes coded = encode({});
    EXPECT_EQ(coded.size(), 4u);
    EXPECT_TRUE(decode(coded, 0).empty());
}

TEST(Ppmd, ExhaustedModelMemoryRestartsTheModel)
{
    Bytes data = mixed(512 * 1024);
    Bytes text = random_text(512 * 1024, 9);
    data.insert(data.end(), text.begin(), text.end());
    for (int mb : {1, 2}) {
        SCOPED_TRACE(mb);
        Bytes coded = encode(data, 16, mb);
        // The count is read straight after the encode it reports on, before the decode call
        // replaces it.
        const uint64_t restarts = ppmd_last_restart_count();
        RecordProperty("restarts_" + std::to_string(mb), std::to_string(restarts));
        // At least three restarts show that the 1 MiB and 2 MiB models fill up and restart
        // repeatedly on 1 MiB of input.
        EXPECT_GE(restarts, 3u);
        EXPECT_EQ(decode(coded, data.size(), 16, mb), data);
        // The decoder has to restart its model at the same points as the encoder to stay in step,
        // so its count must equal the encoder's.
        EXPECT_EQ(ppmd_last_restart_count(), restarts);
    }
}

TEST(Ppmd, ExhaustedTwentyMegabyteModelRestarts)
{
    if (sanitizer_build())
        GTEST_SKIP() << "too slow with sanitizers; the 1 and 2 MiB restart test covers the path";
    Bytes data = random_text(8 * 1048576, 21);
    Bytes coded = encode(data, 16, 20);
    EXPECT_GE(ppmd_last_restart_count(), 3u);
    EXPECT_EQ(decode(coded, data.size(), 16, 20), data);
}

TEST(Ppmd, DecodingWithAnotherOrderOrMemoryGivesOtherBytes)
{
    Bytes data = random_text(1048576, 5);
    Bytes coded = encode(data, 16, 1);
    // The mismatch checks below need an input that fills the 1 MiB model at least once.
    ASSERT_GE(ppmd_last_restart_count(), 1u);
    EXPECT_EQ(decode(coded, data.size(), 16, 1), data);
    EXPECT_NE(decode(coded, data.size(), 12, 1), data);
    EXPECT_NE(decode(coded, data.size(), 16, 2), data);
}

TEST(Ppmd, BadParametersFailWithBadData)
{
    // Each pair is an order and a memory size in MiB. Orders outside 2..16 and memory sizes
    // outside 1..256 are refused, and {-1, -1} has both wrong.
    const int bad[][2] = {{1, 20}, {17, 20}, {0, 20}, {16, 0}, {16, 257}, {-1, -1}};
    Bytes data = {1, 2, 3}, out;
    for (const auto& p : bad) {
        SCOPED_TRACE(std::to_string(p[0]) + " " + std::to_string(p[1]));
        set_error_code(0);
        MemoryCoderInput src(data.data(), data.size());
        VectorCoderOutput dst(out);
        EXPECT_EQ(ppmd_encode(src, dst, data.size(), p[0], p[1], nullptr, nullptr), 1);
        EXPECT_EQ(get_error_code(), err::BAD_DATA);
        set_error_code(0);
        EXPECT_EQ(ppmd_decode(src, dst, data.size(), p[0], p[1], nullptr, nullptr), 1);
        EXPECT_EQ(get_error_code(), err::BAD_DATA);
        // After the flush, out must still be empty, meaning neither refused call wrote any byte.
        dst.flush();
        EXPECT_TRUE(out.empty());
    }
}

TEST(Ppmd, ProgressReportsEvery64KiBOfItemsOfAtLeastOneMiB)
{
    std::vector<int64_t> seen;
    ProgressFn record = [&](unsigned code, const char16_t* text, int64_t value) {
        EXPECT_EQ(code, PROGRESS_ITEM_POS);
        EXPECT_EQ(text, nullptr);
        seen.push_back(value);
        return true;
    };
    // One byte under 1 MiB gives no progress calls at all.
    Bytes small = random_text(1048575, 6);
    bool done = false;
    Bytes coded = encode(small, 16, 20, record, &done);
    EXPECT_TRUE(done);
    EXPECT_TRUE(seen.empty());

    Bytes big = random_text(1048576 + 70000, 6);
    coded = encode(big, 16, 20, record, &done);
    EXPECT_TRUE(done);
    std::vector<int64_t> expected;
    // Calls report the start of each 64 KiB block, position 0 included. For 1118576 bytes that is
    // 0, 65536, ... 1114112, eighteen values, the same when decoding.
    for (int64_t i = 0; i < int64_t(big.size()); i += 65536)
        expected.push_back(i);
    EXPECT_EQ(seen, expected);
    seen.clear();
    EXPECT_EQ(decode(coded, big.size(), 16, 20, record, &done), big);
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, expected);
}

TEST(Ppmd, FalseAnswerStopsTheCoder)
{
    Bytes data = random_text(1048576, 8);
    int calls = 0;
    // The first call comes at position 0, before any byte is coded, so answering false there stops
    // the coder with nothing coded.
    ProgressFn stop_at_first = [&](unsigned, const char16_t*, int64_t value) {
        ++calls;
        EXPECT_EQ(value, 0);
        return false;
    };
    bool done = true;
    Bytes coded = encode(data, 16, 20, stop_at_first, &done);
    EXPECT_FALSE(done);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(coded, Bytes(4, 0)); // nothing coded, the four closing bytes still written

    Bytes full = encode(data);
    calls = 0;
    done = true;
    EXPECT_TRUE(decode(full, data.size(), 16, 20, stop_at_first, &done).empty());
    EXPECT_FALSE(done);
    EXPECT_EQ(calls, 1);

    // Stopping later keeps what was coded so far decodable.
    ProgressFn stop_later = [&](unsigned, const char16_t*, int64_t value) { return value < 3 * 65536; };
    coded = encode(data, 16, 20, stop_later, &done);
    EXPECT_FALSE(done);
    Bytes head(data.begin(), data.begin() + 3 * 65536);
    EXPECT_EQ(decode(coded, head.size()), head);
}

TEST(Ppmd, CallsNestedInTheProgressCallbackLeaveTheOuterCallIntact)
{
    Bytes outer = mixed(1280 * 1024);
    Bytes inner = random_text(100000, 12);
    // These reference codings are made with no callback, and the nested run must match them byte
    // for byte.
    const Bytes outer_plain = encode(outer, 16, 2);
    const Bytes inner_plain = encode(inner, 8, 2);

    int nested = 0;
    ProgressFn nest = [&](unsigned, const char16_t*, int64_t value) {
        // For 1310720 outer bytes this nests at 0, 262144, 524288, 786432 and 1048576, five times
        // against the three required.
        if (value % (4 * 65536) == 0) {
            // Same memory size as the outer call (its cached block is in use) and another one.
            for (int mb : {2, 3}) {
                Bytes coded = encode(inner, 8, mb);
                if (mb == 2) {
                    EXPECT_EQ(coded, inner_plain);
                }
                EXPECT_EQ(decode(coded, inner.size(), 8, mb), inner);
            }
            ++nested;
        }
        return true;
    };
    bool done = false;
    Bytes coded = encode(outer, 16, 2, nest, &done);
    EXPECT_TRUE(done);
    EXPECT_GE(nested, 3);
    EXPECT_EQ(coded, outer_plain);
    nested = 0;
    EXPECT_EQ(decode(coded, outer.size(), 16, 2, nest, &done), outer);
    EXPECT_GE(nested, 3);
}

TEST(Ppmd, ThreadsCodeIndependently)
{
    Bytes a = mixed(500000), b = random_text(500000, 13);
    const Bytes ca = encode(a, 16, 4), cb = encode(b, 6, 3);
    Bytes ra, rb;
    // One thread codes both ways with order 16 and 4 MiB while the other decodes with order 6 and
    // 3 MiB at the same time. Each thread's result must equal its own input.
    std::thread t1([&] { ra = decode(encode(a, 16, 4), a.size(), 16, 4); });
    std::thread t2([&] { rb = decode(cb, b.size(), 6, 3); });
    t1.join();
    t2.join();
    EXPECT_EQ(ra, a);
    EXPECT_EQ(rb, b);
}

TEST(Ppmd, CorruptOrShortCodedDataDecodesToTheRequestedSize)
{
    Bytes data = mixed(300000);
    Bytes coded = encode(data, 16, 1);
    std::mt19937 rng(99);
    Bytes flipped = coded;
    for (int i = 0; i < 20; ++i)
        flipped[rng() % flipped.size()] ^= uint8_t(1 + rng() % 255);
    const Bytes inputs[] = {
        flipped,
        Bytes(coded.begin(), coded.begin() + coded.size() / 2),
        random_bytes(50000, 3),
        Bytes(1000, 0xFF),
        Bytes(1000, 0x00),
        {},
    };
    // Each input, the empty one included, is asked for 400000 bytes, more than the 300000 that
    // were coded. The decoder must still return success and exactly that many bytes.
    for (const auto& in : inputs)
        for (int order : {2, 16})
            EXPECT_EQ(decode(in, 400000, order, 1).size(), 400000u);
}

} // namespace
