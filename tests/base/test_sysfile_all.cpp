/*
 * Tests the whole-file read and write helpers and the BlockPool allocator. The whole-file tests
 * write through file_write_all, read back with file_read_all into a zero-terminated buffer
 * released with mem_free, and check failures through the return value 1 and get_error_code. One of
 * them forks a child under a file size limit to check what a failed write leaves behind. The pool
 * tests check reuse of a freed block, merging of freed neighbours and the fallback to the heap
 * when the pool cannot serve a request. A randomized run fills each block with a pattern and
 * verifies the pattern when the block is freed.
 */
#include "Sys/SysFile.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "test_sysfile_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// ---- Whole files ------------------------------------------------------------------------------

TEST(WholeFile, WriteAndReadBack)
{
    TempDir d;
    std::u16string p = U(d / "new" / "f.bin");
    const char bytes[] = {'a', 0, 'b', '\xff'};
    ASSERT_EQ(file_write_all(p.c_str(), bytes, sizeof bytes), 0);
    char* data = nullptr;
    std::size_t len = 0;
    ASSERT_EQ(file_read_all(p.c_str(), &data, &len), 0);
    ASSERT_EQ(len, sizeof bytes);
    EXPECT_EQ(std::memcmp(data, bytes, len), 0);
    // The buffer holds one extra zero after the len bytes, so data[len] is readable even for
    // binary content with embedded zeros.
    EXPECT_EQ(data[len], 0);
    mem_free(data);

    // With a max of 2 only 'a' and 0 are read, len becomes 2, and the terminator sits at index 2.
    ASSERT_EQ(file_read_all(p.c_str(), &data, &len, 2), 0); // only the first max bytes
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(data[2], 0);
    mem_free(data);

    ASSERT_EQ(file_write_all_text(p.c_str(), "text"), 0);
    // The text write replaces the four binary bytes, so the file now holds exactly "text".
    EXPECT_EQ(read_file_text(d / "new" / "f.bin"), "text");
}

TEST(WholeFile, EmptyFilesAndErrors)
{
    TempDir d;
    write_file_text(d / "empty", "");
    char* data = nullptr;
    // len starts at 99 so the check below shows it overwritten with 0; even for an empty file data
    // is a real buffer holding just the terminator.
    std::size_t len = 99;
    ASSERT_EQ(file_read_all(U(d / "empty").c_str(), &data, &len), 0);
    EXPECT_EQ(len, 0u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0);
    mem_free(data);

    struct Case {
        std::u16string path;
        bool null_data;
        int code;
    } cases[] = {
        {U(d / "missing"), false, err::OPEN},
        {U(d.path()), false, err::OPEN},
        {u"", false, err::BAD_PARAMETER},
        {U(d / "empty"), true, err::BAD_PARAMETER},
    };
    for (const Case& c : cases) {
        // These are sentinel values: a failing call must reset data to nullptr and leave len at 7.
        data = reinterpret_cast<char*>(1);
        len = 7;
        // A folder path fails with OPEN just like a missing file, while an empty path or a null
        // data pointer fails with BAD_PARAMETER.
        EXPECT_EQ(file_read_all(c.path.c_str(), c.null_data ? nullptr : &data, &len), 1);
        EXPECT_EQ(get_error_code(), c.code);
        if (!c.null_data) {
            EXPECT_EQ(data, nullptr);
        }
        EXPECT_EQ(len, 7u);
    }
    EXPECT_EQ(file_write_all(nullptr, "x", 1), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(file_write_all(U(d / "x").c_str(), nullptr, 1), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST(WholeFile, AFailedWriteLeavesNoFile)
{
    TempDir d;
    std::u16string p = U(d / "big.bin");
    write_file_text(d / "big.bin", "old");
    // A child whose file size limit stops the write half-way.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignoring SIGXFSZ makes a write past the 1000-byte limit fail with an error instead of
        // killing the child, so file_write_all can report WRITE.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::vector<char> data(5000, 'z');
        int rc = file_write_all(p.c_str(), data.data(), data.size());
        // _exit skips gtest and static teardown in the forked copy, and the exit status carries
        // the result to the parent.
        _exit(rc == 1 && get_error_code() == err::WRITE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The path held "old" before, yet after the failed 5000-byte write nothing is there at all,
    // neither the old content nor a 1000-byte remainder.
    EXPECT_FALSE(fs::exists(d / "big.bin"));
}

// ---- Block pool -------------------------------------------------------------------------------

TEST(BlockPool, ReusesFreedBlocksAndMergesNeighbours)
{
    BlockPool pool(1024);
    void* a = pool.alloc(100);
    void* b = pool.alloc(100);
    void* c = pool.alloc(100);
    ASSERT_TRUE(pool.owns(a) && pool.owns(b) && pool.owns(c));
    // Blocks come out 8-byte aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    pool.free(b);
    EXPECT_EQ(pool.alloc(100), b); // the search starts at the freed block
    pool.free(b);
    // a and b are now two adjacent free blocks of 100 bytes, and the 200-byte request below lands
    // at a only because they are merged.
    pool.free(a);
    void* big = pool.alloc(200); // the search starts at a, which absorbs b

    EXPECT_EQ(big, a);
    pool.free(big);
    pool.free(c);
    // All three blocks are free again, and a 900-byte request in the 1024-byte pool is served
    // inside it, which needs a, b, c and the rest joined into one block.
    void* all = pool.alloc(900); // everything merged again
    EXPECT_TRUE(pool.owns(all));
    pool.free(all);
}

TEST(BlockPool, FallsBackToTheHeapWhenFull)
{
    BlockPool pool(256);
    void* in = pool.alloc(100);
    // 1000 bytes exceed the 256-byte pool, so this comes from the heap and owns() rejects it.
    void* out = pool.alloc(1000);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(pool.owns(in));
    EXPECT_FALSE(pool.owns(out));
    std::memset(out, 'x', 1000);
    pool.free(out); // back to the heap (ASan reports a mismatch otherwise)
    pool.free(in);
    pool.free(in); // a second free of a pool block is ignored
    pool.free(nullptr);
    char* s = pool.str_dup("hello");
    EXPECT_STREQ(s, "hello");
    EXPECT_TRUE(pool.owns(s));
    // str_dup copies into the pool, and a null string gives null.
    EXPECT_EQ(pool.str_dup(nullptr), nullptr);
    pool.free(s);
}

TEST(BlockPool, RandomUseKeepsBlocksApart)
{
    BlockPool pool(64 * 1024);
    std::mt19937 rng(12345);
    struct Live {
        unsigned char* p;
        std::size_t n;
        unsigned char fill;
    };
    std::vector<Live> live;
    for (int step = 0; step < 20000; ++step) {
        // About two thirds of the steps allocate, and a free happens only while something is live.
        if (live.empty() || rng() % 3 != 0) {
            // Sizes run from 0 to 699, so zero-byte requests occur and must still return non-null.
            std::size_t n = rng() % 700;
            auto* p = static_cast<unsigned char*>(pool.alloc(n));
            ASSERT_NE(p, nullptr);
            unsigned char fill = static_cast<unsigned char>(rng());
            std::memset(p, fill, n);
            live.push_back({p, n, fill});
        } else {
            std::size_t i = rng() % live.size();
            const Live& l = live[i];
            for (std::size_t k = 0; k < l.n; ++k)
                ASSERT_EQ(l.p[k], l.fill) << "block overwritten at step " << step;
            pool.free(l.p);
            // Moving the last entry into the gap keeps removal constant-time, since the order of
            // live blocks does not matter.
            live[i] = live.back();
            live.pop_back();
        }
    }
    for (const Live& l : live)
        pool.free(l.p);
}
