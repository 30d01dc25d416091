/*
 * Tests the chunked string store: append copies a string into the current chunk or into a new one,
 * and first()/next() walk the stored strings back in append order. The tests pin down several
 * behaviours: the clamp on chunk sizes, an oversized string getting a chunk of exactly its length
 * plus terminator, reset() keeping one chunk, and how each call clears or sets the shared error
 * code. Heap failure is injected with heap_fail_after under a FatalRecorder.
 */
#include "xml/StrBuf.h"

#include "Sys/SysError.h"
#include "TestSupport.h"
#include "xml/MemBuf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Restarts with first() and collects strings until next() returns null, so each call walks the
// whole buffer from its start.
std::vector<std::string> walk(StrBuf& b)
{
    std::vector<std::string> out;
    for (const char* s = b.first(); s; s = b.next())
        out.emplace_back(s);
    return out;
}
} // namespace

TEST(StrBuf, ChunkSizeIsClamped)
{
    EXPECT_EQ(StrBuf(100).first_chunk_capacity(), 2048u);
    EXPECT_EQ(StrBuf(4u << 20).first_chunk_capacity(), 1u << 20);
    StrBuf b(4096);
    b.set_chunk_size(1000);
    EXPECT_EQ(b.chunk_size(), 4096u);
    b.set_chunk_size(8u << 20);
    EXPECT_EQ(b.chunk_size(), 1u << 20);
}

TEST(StrBuf, WalkReturnsStringsInOrderAcrossChunks)
{
    StrBuf b(2048);
    std::string big(3000, 'x');
    b.append(big.c_str()); // does not fit the empty first chunk: a chunk of exactly 3001 bytes
    EXPECT_EQ(b.chunk_count(), 2u);
    EXPECT_EQ(b.last_chunk_capacity(), 3001u);
    b.append("a");         // the exact chunk is full: a new chunk of the chunk size
    EXPECT_EQ(b.chunk_count(), 3u);
    // The two-argument append stores only the first n bytes, so "bc" with 1 adds "b".
    b.append("bc", 1);
    std::vector<std::string> expected = {big, "a", "b"};
    for (int i = 0; i < 1000; ++i) {
        std::string s = "piece" + std::to_string(i);
        b.append(s.c_str());
        expected.push_back(s);
    }
    EXPECT_EQ(walk(b), expected);
    // Running past the last string returns null and clears the error code. In the test below,
    // next() before first() leaves the error code alone instead.
    set_error_code(123);
    EXPECT_EQ(b.next(), nullptr);
    EXPECT_EQ(get_error_code(), 0);
}

TEST(StrBuf, EmptyBufferResetAndErrors)
{
    StrBuf b(2048);
    set_error_code(err::NO_DATA);
    EXPECT_EQ(b.next(), nullptr); // before first()
    EXPECT_EQ(get_error_code(), err::NO_DATA);
    set_error_code(55);
    EXPECT_EQ(b.first(), nullptr);
    EXPECT_EQ(get_error_code(), 0);
    set_error_code(55);
    EXPECT_EQ(b.append(nullptr), nullptr);
    EXPECT_EQ(get_error_code(), 0);

    b.append(std::string(5000, 'y').c_str());
    b.append("z");
    b.reset();
    EXPECT_EQ(b.chunk_count(), 1u);
    EXPECT_EQ(b.next(), nullptr);
    b.append("after");
    EXPECT_EQ(walk(b), std::vector<std::string>{"after"});
}

TEST(StrBuf, RefusedChunkFailsWithMemoryError)
{
    FatalRecorder fatal;
    // The constructor's allocation is refused, so this buffer starts without a chunk, and every
    // later append and walk yields null.
    heap_fail_after(0);
    StrBuf none(2048);
    heap_fail_after(-1);
    EXPECT_EQ(none.append("x"), nullptr);
    EXPECT_EQ(get_error_code(), err::MEMORY);
    EXPECT_EQ(none.first(), nullptr);

    StrBuf b(2048);
    heap_fail_after(0);
    set_error_code(0);
    // With allocations still refused, a 4000-byte string needs a new chunk and fails, but "fits"
    // goes into the existing first chunk and is stored.
    EXPECT_EQ(b.append(std::string(4000, 'q').c_str()), nullptr);
    EXPECT_EQ(get_error_code(), err::MEMORY);
    EXPECT_NE(b.append("fits"), nullptr);
    heap_fail_after(-1);
    fatal.restore();
    EXPECT_EQ(walk(b), std::vector<std::string>{"fits"});
}
