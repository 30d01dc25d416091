/*
 * Tests SharedMemBuf, an allocation arena guarded by a named semaphore of its own whose name comes
 * from a configured name. The part before the last "." gets "_MemBuf.sem" appended, the whole is
 * capped at 128 bytes, and an id without a leading slash is taken from the shared table
 * configuration. Callers hold lock() around alloc and alloc_string, while free takes the semaphore
 * itself, so it blocks while another holder has it. SemaphoreTable::use_count and waiting let the
 * tests observe opens and blocked waiters.
 */
#include "serverinit/SharedMemBuf.h"

#include "serverinit/SemaphoreTable.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using SharedMemBufNames = ServerConfigTest;
using SharedMemBufTest = SemaphoreTableTest;

TEST_F(SharedMemBufNames, SemaphoreNameIsDerivedFromTheConfiguredName)
{
    // 1 + 116 + 2 = 119 bytes; the case below adds ".sem" to form the id.
    const std::string long_base = "/" + std::string(116, 'b') + "\xc3\xa9"; // 119 bytes
    struct Case {
        const char* id;
        std::string expected;
    } cases[] = {
        {"/Osmundel_StoreCatalog.sem", "/Osmundel_StoreCatalog_MemBuf.sem"},
        {"StoreCatalog", "/Osmundel_StoreCatalog_MemBuf.sem"},
        {"/a.b.c", "/a.b_MemBuf.sem"},
        // Without "." the whole name is the base: the arena still has a semaphore of its own.
        {"/NoDot", "/NoDot_MemBuf.sem"},
        // Base and suffix fit 128 bytes; the two-byte character at the cut is left out.
        {nullptr, "/" + std::string(116, 'b') + "_MemBuf.sem"},
    };
    for (const Case& c : cases) {
        // A null id stands for long_base + ".sem". Cutting the base to 117 bytes avoids splitting
        // the two-byte character, and 117 + 11 bytes of "_MemBuf.sem" is exactly 128.
        const std::string id = c.id ? c.id : long_base + ".sem";
        SharedMemBuf arena(id.c_str());
        EXPECT_EQ(std::string(arena.name()), c.expected) << id;
        // Each live arena holds exactly one use of its semaphore.
        EXPECT_EQ(SemaphoreTable::use_count(c.expected.c_str()), 1) << id;
    }
    // The last arena of the loop has been destroyed, so its semaphore's count is back to 0.
    EXPECT_EQ(SemaphoreTable::use_count("/NoDot_MemBuf.sem"), 0); // closed by the destructor
}

TEST_F(SharedMemBufTest, NameIsSetOnlyOnce)
{
    SharedMemBuf arena;
    // A default arena has an empty name, and both block sizes start at BLOCK_SIZE.
    EXPECT_STREQ(arena.name(), "");
    EXPECT_EQ(arena.block_size(), SharedMemBuf::BLOCK_SIZE);
    EXPECT_EQ(arena.first_block_size(), SharedMemBuf::BLOCK_SIZE);
    arena.set_name("/first.sem");
    // The second name is ignored and its semaphore is never opened.
    arena.set_name("/second.sem");
    EXPECT_STREQ(arena.name(), "/first_MemBuf.sem");
    EXPECT_EQ(SemaphoreTable::use_count("/second_MemBuf.sem"), 0);
}

TEST_F(SharedMemBufTest, RootSlots)
{
    SharedMemBuf arena("/roots.sem");
    // Only slots 0 and 1 keep values; writes to 2 and -1 are dropped, and reads of them return 0.
    arena.set_root(0, 11);
    arena.set_root(1, 22);
    arena.set_root(2, 33);
    arena.set_root(-1, 44);
    EXPECT_EQ(arena.get_root(0), 11u);
    EXPECT_EQ(arena.get_root(1), 22u);
    EXPECT_EQ(arena.get_root(2), 0u);
    EXPECT_EQ(arena.get_root(-1), 0u);
    // reset clears the roots but keeps the name and one use of the semaphore.
    arena.reset();
    EXPECT_EQ(arena.get_root(0), 0u);
    EXPECT_STREQ(arena.name(), "/roots_MemBuf.sem"); // name and semaphore stay
    EXPECT_EQ(SemaphoreTable::use_count(arena.name()), 1);
}

TEST_F(SharedMemBufTest, BlockSizeIsRaisedWithoutCap)
{
    SharedMemBuf arena;
    // 100 MiB is accepted as is, and a smaller value afterwards does not lower it.
    arena.raise_block_size(100u << 20);
    EXPECT_EQ(arena.block_size(), 100u << 20);
    arena.raise_block_size(4096);
    EXPECT_EQ(arena.block_size(), 100u << 20);
}

TEST_F(SharedMemBufTest, FreedBlocksAreReused)
{
    SharedMemBuf arena("/reuse.sem");
    arena.lock();
    const char* text = "some text of 24 bytes..";
    // Both strings are 24 bytes with the terminator, so the second allocation fits the freed block
    // exactly and gets the same address.
    char* a = arena.alloc_string(text);
    arena.unlock();
    arena.free(a, uint32_t(std::strlen(text) + 1));
    arena.lock();
    char* b = arena.alloc_string("other text, 24 bytes...");
    arena.unlock();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(arena.is_interned(arena.intern("name")));
}

// free() waits while another thread holds the arena's semaphore - also for a name without ".".
TEST_F(SharedMemBufTest, FreeWaitsForTheArenaSemaphore)
{
    for (const char* id : {"/guarded.sem", "/guarded-nodot"}) {
        SharedMemBuf arena(id);
        // The main thread holds the arena, so the other thread's free has to wait on the
        // semaphore.
        ASSERT_EQ(arena.lock(), 0);
        void* block = arena.alloc(nullptr, 32);
        std::atomic<bool> freed{false};
        std::thread other([&] {
            arena.free(block, 32);
            freed = true;
        });
        // Waiting until exactly one waiter is seen shows free is blocked on the semaphore, not
        // just not yet scheduled.
        ASSERT_TRUE(eventually([&] { return SemaphoreTable::waiting(arena.name()) == 1; })) << id;
        EXPECT_FALSE(freed);
        arena.unlock();
        other.join();
        EXPECT_TRUE(freed);
    }
}

TEST_F(SharedMemBufTest, ThreadsAllocateAndFreeUnderTheArenaLock)
{
    SharedMemBuf arena("/busy.sem");
    constexpr int THREADS = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::pair<char*, uint32_t>> mine;
            for (int i = 0; i < 400; ++i) {
                // Sizes range from 8 to 307 bytes and differ between threads and iterations.
                uint32_t n = uint32_t(8 + (i * 7 + t) % 300);
                arena.lock();
                auto* p = static_cast<char*>(arena.alloc(nullptr, n));
                arena.unlock();
                // Each block is filled with the thread's index outside the lock; a block handed
                // out twice would show another thread's bytes.
                std::memset(p, t, n);
                mine.emplace_back(p, n);
                // Every third iteration the oldest block is checked byte by byte and then freed,
                // so frees mix with allocations in other threads.
                if (i % 3 == 0) {
                    auto [q, m] = mine.front();
                    for (uint32_t k = 0; k < m; ++k)
                        ASSERT_EQ(q[k], char(t));
                    arena.free(q, m);
                    mine.erase(mine.begin());
                }
            }
            for (auto [q, m] : mine)
                for (uint32_t k = 0; k < m; ++k)
                    ASSERT_EQ(q[k], char(t));
        });
    for (auto& th : threads)
        th.join();
}
