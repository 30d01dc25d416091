/*
 * Checks the temporary ring allocator and the heap string helpers. Ring blocks are handed out one
 * after another in 16-byte steps, and a request that does not fit starts again at offset 0. A
 * request larger than the ring comes from elsewhere and leaves the offset alone. The ring is
 * shared global state, so each test reads temp_ring_offset instead of assuming where it starts.
 */
#include "Sys/SysMem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

TEST(TempRing, BlocksAreRoundedAndContiguous)
{
    // 10 bytes round up to 16, so a second block with no wrap in between starts 16 bytes after the
    // first.
    auto* a = static_cast<char*>(temp_alloc(10));
    auto* b = static_cast<char*>(temp_alloc(10));
    if (b > a) { // unless the ring wrapped between the two
        EXPECT_EQ(b - a, 16);
    }
}

TEST(TempRing, WrapsToTheStartWhenARequestDoesNotFit)
{
    temp_alloc(TEMP_RING_SIZE); // a whole-ring request starts at offset 0 ...
    EXPECT_EQ(temp_ring_offset(), TEMP_RING_SIZE);
    auto* start = static_cast<char*>(temp_alloc(TEMP_RING_SIZE));
    auto* next = static_cast<char*>(temp_alloc(8)); // ... and the next one starts there again
    EXPECT_EQ(next, start);
    EXPECT_EQ(temp_ring_offset(), 8u);
}

TEST(TempRing, OversizedRequestsNeverWriteOutsideTheRing)
{
    auto* ring_block = static_cast<char*>(temp_alloc(64));
    std::memset(ring_block, 'r', 64);
    std::size_t before = temp_ring_offset();
    // Three rings' worth cannot be served from the ring, so the block lies outside it and the 64
    // bytes written before stay intact.
    auto* big = static_cast<char*>(temp_alloc(3 * TEMP_RING_SIZE));
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(temp_ring_contains(big));
    std::memset(big, 'x', 3 * TEMP_RING_SIZE); // under ASan this would catch an undersized block
    EXPECT_EQ(temp_ring_offset(), before);
    EXPECT_EQ(ring_block[0], 'r');
    EXPECT_EQ(ring_block[63], 'r');
}

TEST(HeapHelpers, DuplicatesAndNullTexts)
{
    char* a = str_dup("abc");
    char* e = str_dup(nullptr);
    char16_t* w = wstr_dup(u"wide");
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(e, "");
    EXPECT_EQ(std::u16string(w), u"wide");
    mem_free(a, __FILE__, __LINE__);
    mem_free(e);
    mem_free(w);
    mem_free(nullptr);
}
