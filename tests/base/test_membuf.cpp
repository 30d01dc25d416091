#include "xml/MemBuf.h"

#include "Sys/SysError.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Fatal errors return while heap failures are being simulated; both end with the guard.
struct FatalReturns {
    FatalRecorder fatal;
    ~FatalReturns() { heap_fail_after(-1); }
};

} // namespace

TEST(MemBuf, BlockSizesAreClamped)
{
    struct Case {
        uint32_t requested, first;
    } cases[] = {
        {100, 2048}, {2048, 2048}, {8192, 8192}, {80u << 20, 16u << 20}, {64u << 20, 64u << 20}};
    for (const Case& c : cases) {
        MemBuf m(c.requested);
        EXPECT_EQ(m.first_block_size(), c.first) << c.requested;
        EXPECT_EQ(m.block_count(), 1u);
    }
    MemBuf m(8192);
    m.raise_block_size(4096);
    EXPECT_EQ(m.block_size(), 8192u);
    m.raise_block_size(131072);
    EXPECT_EQ(m.block_size(), 131072u);
    m.raise_block_size(100u << 20);
    EXPECT_EQ(m.block_size(), 16u << 20);
}

TEST(MemBuf, ExactSizeBlocksAreReused)
{
    MemBuf m(8192);
    void* a = m.alloc(nullptr, 20);
    m.free(a, 20);
    EXPECT_EQ(m.alloc(nullptr, 20), a);
    m.free(a, 20);
    // 21 bytes may not come from the list of 20-byte blocks.
    void* b = m.alloc(nullptr, 21);
    EXPECT_NE(b, a);
    EXPECT_EQ(m.alloc(nullptr, 20), a);
}

TEST(MemBuf, LargeFreedBlocksAreSplitFromTheFront)
{
    MemBuf m(8192);
    auto* big = static_cast<char*>(m.alloc(nullptr, 300));
    m.free(big, 300);
    EXPECT_EQ(m.alloc(nullptr, 100), big + 200);
    // The front 200 bytes went to the medium list with their new size.
    EXPECT_EQ(m.alloc(nullptr, 150), big + 50);
    EXPECT_NE(m.alloc(nullptr, 45), big); // the 50-byte rest sits on its own exact list ...
    EXPECT_EQ(m.alloc(nullptr, 50), big);  // ... and only serves exactly 50 bytes
}

TEST(MemBuf, NearlyFittingBlockIsHandedOutWhole)
{
    MemBuf m(8192);
    auto* big = static_cast<char*>(m.alloc(nullptr, 300));
    m.free(big, 300);
    EXPECT_EQ(m.alloc(nullptr, 295), big);
    EXPECT_NE(m.alloc(nullptr, 8), big + 295); // nothing of it is left on a list
}

TEST(MemBuf, BestFitPrefersExactThenSmallest)
{
    MemBuf m(65536);
    auto* a = static_cast<char*>(m.alloc(nullptr, 500));
    m.alloc(nullptr, 1);
    auto* b = static_cast<char*>(m.alloc(nullptr, 400));
    m.alloc(nullptr, 1);
    auto* c = static_cast<char*>(m.alloc(nullptr, 450));
    m.alloc(nullptr, 1);
    m.free(a, 500);
    m.free(b, 400);
    m.free(c, 450);
    EXPECT_EQ(m.alloc(nullptr, 450), c);       // exact size
    EXPECT_EQ(m.alloc(nullptr, 300), b + 100); // smallest that fits, split
}

TEST(MemBuf, LargeRequestAddsABlockOfRequestPlusBlockSize)
{
    MemBuf m(8192);
    m.alloc(nullptr, 20000);
    EXPECT_EQ(m.block_count(), 2u);
    EXPECT_EQ(m.last_block_size(), 28192u);
    m.alloc(nullptr, 100);
    EXPECT_EQ(m.block_count(), 2u);
}

TEST(MemBuf, RestOfAFullBlockIsReusedThroughTheFreeLists)
{
    MemBuf m(2048);
    auto* a = static_cast<char*>(m.alloc(nullptr, 2000)); // 48 bytes left in the first block
    m.alloc(nullptr, 100);                                 // does not fit: new block
    EXPECT_EQ(m.block_count(), 2u);
    EXPECT_EQ(m.alloc(nullptr, 48), a + 2000);
}

TEST(MemBuf, CopiesKeepTheirBytes)
{
    MemBuf m(2048);
    const char* s = m.copy_string("hello");
    EXPECT_STREQ(s, "hello");
    EXPECT_STREQ(m.copy_string(nullptr), "");
    EXPECT_EQ(m.copy_string(nullptr), m.empty_string());
    EXPECT_EQ(std::u16string(m.copy_wide_string(u"w\u00e9")), u"w\u00e9");
    // Many allocations across blocks keep their contents.
    std::vector<char*> texts;
    for (int i = 0; i < 2000; ++i)
        texts.push_back(m.copy_string(std::to_string(i).c_str()));
    for (int i = 0; i < 2000; ++i)
        ASSERT_STREQ(texts[i], std::to_string(i).c_str());
}

TEST(MemBuf, InterningKeepsOneSortedCopy)
{
    MemBuf m(8192);
    const char* b = m.intern("b");
    const char* a = m.intern("a");
    m.intern("c");
    ASSERT_EQ(m.name_count(), 3u);
    EXPECT_STREQ(m.name_at(0), "a");
    EXPECT_STREQ(m.name_at(1), "b");
    EXPECT_STREQ(m.name_at(2), "c");
    EXPECT_EQ(m.intern("a"), a);
    EXPECT_EQ(m.intern("bcd", 1), b);
    EXPECT_EQ(m.name_capacity(), 64u);
    for (int i = 0; i < 61; ++i)
        m.intern(("n" + std::to_string(i)).c_str());
    EXPECT_EQ(m.name_count(), 64u);
    EXPECT_EQ(m.name_capacity(), 64u);
    m.intern("the 65th");
    EXPECT_EQ(m.name_capacity(), 128u);
    for (uint32_t i = 1; i < m.name_count(); ++i)
        EXPECT_LT(std::strcmp(m.name_at(i - 1), m.name_at(i)), 0);
    EXPECT_EQ(m.intern("a"), a);
    EXPECT_STREQ(m.intern(nullptr), "");
}

TEST(MemBuf, InternHonoursTheLength)
{
    MemBuf m(8192);
    EXPECT_STREQ(m.intern("abcdef", 3), "abc");
    EXPECT_TRUE(m.is_interned("abc"));
    EXPECT_FALSE(m.is_interned("abcdef"));
    EXPECT_STREQ(m.intern("ab", 10), "ab"); // a terminator ends the name early
    EXPECT_STREQ(m.intern("xyz", 0), "");

    // Long names: the whole string, or exactly the first length bytes.
    std::string long_name(5000, 'q');
    long_name += "tail";
    const char* whole = m.intern(long_name.c_str());
    EXPECT_EQ(std::string(whole), long_name);
    const char* cut = m.intern(long_name.c_str(), 3000);
    EXPECT_EQ(std::string(cut), std::string(3000, 'q'));
    EXPECT_EQ(m.intern(long_name.c_str()), whole);
}

TEST(MemBuf, ResetForgetsNamesAndKeepsFirstBlock)
{
    MemBuf m(4096);
    m.raise_block_size(65536);
    m.intern("x");
    m.intern("y");
    m.alloc(nullptr, 100000);
    ASSERT_EQ(m.block_count(), 2u);
    m.reset();
    EXPECT_EQ(m.block_count(), 1u);
    EXPECT_EQ(m.first_block_size(), 4096u);
    EXPECT_EQ(m.first_block_used(), 0u);
    EXPECT_EQ(m.block_size(), 65536u);
    EXPECT_FALSE(m.is_interned("x"));
    EXPECT_FALSE(m.is_interned("y"));
    EXPECT_EQ(m.name_count(), 0u);
    EXPECT_STREQ(m.intern("y"), "y");
}

TEST(MemBuf, SmallFreesAndNullAreIgnored)
{
    MemBuf m(2048);
    void* a = m.alloc(nullptr, 7);
    m.free(a, 7);
    m.free(nullptr, 100);
    EXPECT_NE(m.alloc(nullptr, 7), a);
}

TEST(MemBuf, RefusedHeapFailsWithMemoryErrorWhenFatalPathReturns)
{
    FatalReturns guard;
    heap_fail_after(0);
    MemBuf broken(2048); // the first block is refused
    EXPECT_EQ(broken.block_count(), 0u);
    set_error_code(0);
    EXPECT_EQ(broken.alloc(nullptr, 10), nullptr);
    EXPECT_EQ(get_error_code(), err::MEMORY);
    set_error_code(0);
    EXPECT_EQ(broken.intern("name"), nullptr);
    EXPECT_EQ(get_error_code(), err::MEMORY);
    broken.reset();
    broken.free(nullptr, 8);

    heap_fail_after(1);
    MemBuf m(2048);
    ASSERT_EQ(m.block_count(), 1u);
    set_error_code(0);
    EXPECT_EQ(m.alloc(nullptr, 5000), nullptr); // a second block is refused
    EXPECT_EQ(get_error_code(), err::MEMORY);
    EXPECT_NE(m.alloc(nullptr, 100), nullptr); // the first block still serves
}

TEST(MemBuf, ManyDistinctNamesCostSpaceInProportion)
{
    // Each distinct name costs its copy and a bounded share of the name table, however many came
    // before it: the arena's bytes per name stay the same from a thousand names to forty times
    // as many, and old tables are reused for names rather than kept aside.
    struct Case {
        const char* what;
        int names;
    };
    const Case cases[] = {{"a thousand names", 1000}, {"forty thousand names", 40000}};
    std::vector<double> per_name;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemBuf m(8192);
        for (int i = 0; i < c.names; ++i)
            ASSERT_NE(m.intern(("attribute" + std::to_string(i)).c_str()), nullptr);
        ASSERT_EQ(m.name_count(), uint32_t(c.names));
        // The names (at most 15 bytes each with the terminator), the table and the old tables
        // before it (together at most twice the table, which is at most twice the names), and a
        // block's unused rest for each time the table grew.
        EXPECT_LE(m.name_capacity(), 2u * uint32_t(c.names) + 64);
        EXPECT_LE(m.total_size(), uint64_t(c.names) * 15 + 2 * 8 * uint64_t(m.name_capacity()) + 16 * 8192);
        per_name.push_back(double(m.total_size()) / c.names);
        for (uint32_t i = 1; i < m.name_count(); i += 997)
            EXPECT_LT(std::strcmp(m.name_at(i - 1), m.name_at(i)), 0);
    }
    EXPECT_LT(per_name[1], per_name[0] * 1.5);
}
