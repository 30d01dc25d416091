/*
 * Tests SemaphoreTable, a process-wide table of named, counted semaphores, together with the
 * readers-writer lock built from two of its entries. Names are stored without their leading slash
 * and cut to a byte cap. open adds a use and close removes one, freeing the entry at the last use;
 * lock and unlock are reentrant per thread. The fixtures create the table before each test and
 * destroy it after, so entry indexes start at 0. Threads are coordinated with latches and with
 * eventually, which polls until a thread shows up in waiting() before the test releases anything.
 */
#include "serverinit/SemaphoreTable.h"

#include "Sys/SysError.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

// True when no entry of the table is in use.
bool all_entries_free()
{
    // A free entry reads back as an empty name, so any non-empty name means the entry is still in
    // use.
    char buf[130];
    for (int i = 0; i < SemaphoreTable::count(); ++i)
        if (*SemaphoreTable::entry_name(i, buf, sizeof buf))
            return false;
    return true;
}

bool locked_by_other_thread(const char* name)
{
    bool result = false;
    // The check runs on a fresh thread, so a lock held by the calling thread counts as held by
    // another thread.
    std::thread([&] { result = SemaphoreTable::is_locked_by_other(name); }).join();
    return result;
}

} // namespace

using SemaphoreTableBasics = SemaphoreTableTest;
using SemaphoreTableConfig = ServerConfigTest;
using SemaphoreTableThreads = SemaphoreTableTest;
using ReadersWriterLock = SemaphoreTableTest;

TEST_F(SemaphoreTableBasics, OpenIsCountedAndTheLastCloseFreesTheEntry)
{
    // Two opens of one name share an entry with a use count of 2. After one close the entry still
    // works; after the second it is freed and count drops to 0.
    ASSERT_EQ(SemaphoreTable::open("/a.sem"), 0);
    ASSERT_EQ(SemaphoreTable::open("/a.sem"), 0);
    EXPECT_EQ(SemaphoreTable::use_count("/a.sem"), 2);
    EXPECT_EQ(SemaphoreTable::close("/a.sem"), 0);
    EXPECT_EQ(SemaphoreTable::lock("/a.sem"), 0); // still there
    EXPECT_EQ(SemaphoreTable::unlock("/a.sem"), 0);
    EXPECT_EQ(SemaphoreTable::close("/a.sem"), 0);
    EXPECT_EQ(SemaphoreTable::use_count("/a.sem"), 0);
    EXPECT_EQ(SemaphoreTable::count(), 0);
    // A third close finds no entry and fails with UNLOCK.
    EXPECT_EQ(SemaphoreTable::close("/a.sem"), 1);
    EXPECT_EQ(get_error_code(), err::UNLOCK);
}

TEST_F(SemaphoreTableBasics, FreeEntriesAreReusedFromTheFront)
{
    for (const char* n : {"/e0", "/e1", "/e2"})
        ASSERT_EQ(SemaphoreTable::open(n), 0);
    // count() is one past the highest entry in use. Freeing e1 in the middle keeps it at 3, and
    // the new name e3 takes the freed index 1.
    EXPECT_EQ(SemaphoreTable::count(), 3);
    SemaphoreTable::close("/e1");
    EXPECT_EQ(SemaphoreTable::count(), 3); // a free entry below the last one
    SemaphoreTable::open("/e3");
    char buf[130];
    EXPECT_STREQ(SemaphoreTable::entry_name(1, buf, sizeof buf), "e3");
    SemaphoreTable::close("/e2");
    // Freeing e2, the highest entry, drops count to 2 because index 1 is in use again.
    EXPECT_EQ(SemaphoreTable::count(), 2);
}

TEST_F(SemaphoreTableBasics, NamesNotOpenAndEmptyNamesFail)
{
    struct Case {
        int (*op)(const char*);
        int code;
    } cases[] = {{SemaphoreTable::unlock, err::UNLOCK}, {SemaphoreTable::close, err::UNLOCK},
                 {SemaphoreTable::lock, err::LOCK}};
    for (const Case& c : cases) {
        set_error_code(0);
        // Each operation on a name that was never opened fails with its own code. null, "" and "/"
        // all count as empty names; "/" does because its leading slash is dropped.
        EXPECT_EQ(c.op("/never-opened"), 1);
        EXPECT_EQ(get_error_code(), c.code);
        for (const char* empty : {(const char*)nullptr, "", "/"}) {
            EXPECT_EQ(c.op(empty), 1);
            EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
        }
    }
    EXPECT_EQ(SemaphoreTable::open(""), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_FALSE(SemaphoreTable::is_locked_by_me("/never-opened"));
    EXPECT_FALSE(SemaphoreTable::is_locked_by_other("/never-opened"));
}

TEST_F(SemaphoreTableBasics, TableHolds512Names)
{
    for (int i = 0; i < SemaphoreTable::MAX_ENTRIES; ++i)
        ASSERT_EQ(SemaphoreTable::open(("/n" + std::to_string(i)).c_str()), 0) << i;
    // With all MAX_ENTRIES in use a new name fails with CREATE. An already open name still opens
    // because it only gains a use, and freeing one entry makes room again.
    EXPECT_EQ(SemaphoreTable::open("/one-more"), 1);
    EXPECT_EQ(get_error_code(), err::CREATE);
    EXPECT_EQ(SemaphoreTable::open("/n7"), 0); // an open name is only counted
    SemaphoreTable::close("/n100");
    EXPECT_EQ(SemaphoreTable::open("/one-more"), 0);
}

TEST_F(SemaphoreTableBasics, NamesAreCutAt128BytesOnACharacterBoundary)
{
    // "/" + 126 ASCII bytes + a two-byte character: the cut at 128 bytes would split it.
    std::string prefix = "/" + std::string(126, 'x');
    // The 128-byte cap includes the leading slash. "/" plus 126 bytes is 127 bytes, and the
    // two-byte character would end at byte 129, so it is dropped whole along with everything after
    // it.
    std::string name = prefix + "\xc3\xa9" + "tail";
    ASSERT_EQ(SemaphoreTable::open(name.c_str()), 0);
    char buf[200];
    EXPECT_EQ(std::string(SemaphoreTable::entry_name(0, buf, sizeof buf)), std::string(126, 'x'));
    // Every name with the same first 128 bytes reaches the same entry.
    EXPECT_EQ(SemaphoreTable::use_count(prefix.c_str()), 1);
    // 200 plain bytes after the slash are cut at 128 bytes, which leaves 127 "y" in entry 1.
    std::string ascii = "/" + std::string(200, 'y');
    SemaphoreTable::open(ascii.c_str());
    EXPECT_EQ(std::string(SemaphoreTable::entry_name(1, buf, sizeof buf)), std::string(127, 'y'));
}

TEST_F(SemaphoreTableConfig, IdAndConfiguredNameReachTheSameEntry)
{
    // A name without a leading slash is an id looked up in the server configuration. "Ledrins"
    // resolves to the same stored name as the explicit path, so both opens share one entry.
    ASSERT_EQ(SemaphoreTable::open("Ledrins"), 0);
    ASSERT_EQ(SemaphoreTable::open("/Osmundel_Ledrins.sem"), 0);
    EXPECT_EQ(SemaphoreTable::count(), 1);
    EXPECT_EQ(SemaphoreTable::use_count("Ledrins"), 2);
    char buf[130];
    EXPECT_STREQ(SemaphoreTable::entry_name(0, buf, sizeof buf), "Osmundel_Ledrins.sem");
    // An id that the configuration does not know gives an empty name.
    EXPECT_EQ(SemaphoreTable::open("NoSuchTable"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST_F(SemaphoreTableBasics, TraceListsTheEntries)
{
    // Nothing is asserted: trace must run with one entry locked and one name that contains a
    // percent sign.
    SemaphoreTable::open("/t1.sem");
    SemaphoreTable::open("/t2%s.sem");
    SemaphoreTable::lock("/t1.sem");
    SemaphoreTable::trace(); // a name with "%" is data, not format
    SemaphoreTable::unlock("/t1.sem");
}

TEST_F(SemaphoreTableThreads, ReentrantLockIsReleasedAfterAsManyUnlocks)
{
    const char* name = "/re.sem";
    SemaphoreTable::open(name);
    // Three nested locks by one thread give a lock count of 3.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(SemaphoreTable::lock(name), 0);
    EXPECT_EQ(SemaphoreTable::lock_count(name), 3);
    EXPECT_TRUE(SemaphoreTable::is_locked_by_me(name));
    EXPECT_FALSE(SemaphoreTable::is_locked_by_other(name));

    std::atomic<bool> got{false};
    std::thread other([&] {
        EXPECT_EQ(SemaphoreTable::lock(name), 0);
        got = true;
        EXPECT_TRUE(SemaphoreTable::is_locked_by_me(name));
        SemaphoreTable::unlock(name);
    });
    // eventually waits until the other thread is blocked in lock, so the unlocks below happen with
    // a waiter present.
    ASSERT_TRUE(eventually([&] { return SemaphoreTable::waiting(name) == 1; }));
    // The first two unlocks leave the main thread still holding the lock, so the other thread
    // keeps waiting; only the third unlock releases it.
    for (int i = 0; i < 2; ++i) {
        SemaphoreTable::unlock(name);
        EXPECT_TRUE(locked_by_other_thread(name));
        EXPECT_FALSE(got);
    }
    SemaphoreTable::unlock(name);
    other.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(SemaphoreTable::lock_count(name), 0);
}

TEST_F(SemaphoreTableThreads, UnlockByAThreadThatHoldsNothingIsRefused)
{
    const char* name = "/held.sem";
    SemaphoreTable::open(name);
    SemaphoreTable::lock(name);
    std::thread([&] {
        // A thread that holds nothing cannot release the lock: the call fails with UNLOCK and the
        // holder's count stays at 1.
        EXPECT_EQ(SemaphoreTable::unlock(name), 1);
        EXPECT_EQ(get_error_code(), err::UNLOCK);
    }).join();
    EXPECT_EQ(SemaphoreTable::lock_count(name), 1);
    EXPECT_TRUE(SemaphoreTable::is_locked_by_me(name));
    EXPECT_EQ(SemaphoreTable::unlock(name), 0);
    // An unlock at count 0 fails instead of going negative.
    EXPECT_EQ(SemaphoreTable::unlock(name), 1); // no underflow
    EXPECT_EQ(SemaphoreTable::lock_count(name), 0);
}

TEST_F(SemaphoreTableThreads, ClosingTheLastUseWhileAnotherThreadWaitsFailsTheWaiter)
{
    const char* name = "/gone.sem";
    SemaphoreTable::open(name);
    SemaphoreTable::lock(name);
    int result = 0, code = 0;
    std::thread waiter([&] {
        result = SemaphoreTable::lock(name);
        code = get_error_code();
    });
    ASSERT_TRUE(eventually([&] { return SemaphoreTable::waiting(name) == 1; }));
    // Closing the last use while a thread waits makes that wait fail with LOCK. The main thread's
    // hold ends with the entry, so its unlock now fails too.
    EXPECT_EQ(SemaphoreTable::close(name), 0);
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(code, err::LOCK);
    EXPECT_EQ(SemaphoreTable::unlock(name), 1);
    // A new semaphore under the same name starts free.
    SemaphoreTable::open(name);
    // Opened again, the name gets a fresh semaphore with count 0, which another thread can take at
    // once.
    EXPECT_EQ(SemaphoreTable::lock_count(name), 0);
    std::thread([&] { EXPECT_EQ(SemaphoreTable::lock(name), 0); SemaphoreTable::unlock(name); }).join();
}

TEST_F(SemaphoreTableThreads, DestroyWhileThreadsWaitFailsThem)
{
    SemaphoreTable::open("/d.sem");
    SemaphoreTable::lock("/d.sem");
    std::vector<std::thread> waiters;
    std::atomic<int> failed{0};
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (SemaphoreTable::lock("/d.sem"))
                ++failed;
        });
    ASSERT_TRUE(eventually([&] { return SemaphoreTable::waiting("/d.sem") == 4; }));
    // Destroy wakes all four waiters with failure. Destroying a table that is already gone is
    // accepted, and the fixture's TearDown does it once more.
    SemaphoreTable::destroy();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(failed, 4);
    EXPECT_FALSE(SemaphoreTable::exists());
    SemaphoreTable::destroy(); // twice is harmless
}

TEST_F(SemaphoreTableThreads, ManyThreadsCountUnderReentrantLocks)
{
    const char* name = "/count.sem";
    SemaphoreTable::open(name);
    constexpr int THREADS = 16, ROUNDS = 300;
    long counter = 0; // guarded by the semaphore only
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            // All threads start together to make contention likely.
            start.arrive_and_wait();
            for (int i = 0; i < ROUNDS; ++i) {
                // Each round nests two locks. Reading and writing counter are separate steps, so a
                // lost update would leave the total below 16 × 300 = 4800.
                ASSERT_EQ(SemaphoreTable::lock(name), 0);
                ASSERT_EQ(SemaphoreTable::lock(name), 0);
                EXPECT_TRUE(SemaphoreTable::is_locked_by_me(name));
                long seen = counter;
                counter = seen + 1;
                ASSERT_EQ(SemaphoreTable::unlock(name), 0);
                ASSERT_EQ(SemaphoreTable::unlock(name), 0);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, long(THREADS) * ROUNDS);
    EXPECT_EQ(SemaphoreTable::lock_count(name), 0);
}

TEST_F(SemaphoreTableThreads, OpenAndCloseOfManyNamesFromManyThreads)
{
    constexpr int THREADS = 12;
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each round opens one of 7 shared names and one of the thread's own 5 names, then
            // closes both, so shared entries are opened and closed concurrently. At the end every
            // entry must be free.
            for (int i = 0; i < 200; ++i) {
                std::string shared = "/shared" + std::to_string(i % 7);
                std::string own = "/own" + std::to_string(t) + "_" + std::to_string(i % 5);
                ASSERT_EQ(SemaphoreTable::open(shared.c_str()), 0);
                ASSERT_EQ(SemaphoreTable::open(own.c_str()), 0);
                ASSERT_EQ(SemaphoreTable::lock(own.c_str()), 0);
                ASSERT_EQ(SemaphoreTable::unlock(own.c_str()), 0);
                ASSERT_EQ(SemaphoreTable::close(own.c_str()), 0);
                ASSERT_EQ(SemaphoreTable::close(shared.c_str()), 0);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(all_entries_free());
}

TEST_F(ReadersWriterLock, TwoReadersShareAndAWriterWaitsForBoth)
{
    const char16_t* r = u"res";
    // A resource name maps to entries whose names start with "/w-" and "/a-", as the checks below
    // use them.
    ASSERT_EQ(SemaphoreTable::open_rw(r), 0);
    ASSERT_EQ(SemaphoreTable::read_lock(r), 0);
    std::latch second_reads(1), release_second(1);
    std::thread reader([&] {
        EXPECT_EQ(SemaphoreTable::read_lock(r), 0); // does not wait for the first reader
        second_reads.count_down();
        release_second.wait();
        EXPECT_EQ(SemaphoreTable::read_unlock(r), 0);
    });
    second_reads.wait();
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        EXPECT_EQ(SemaphoreTable::write_lock(r), 0);
        wrote = true;
        EXPECT_EQ(SemaphoreTable::write_unlock(r), 0);
    });
    // The writer blocks on the "/w-" entry while the two readers hold it.
    ASSERT_TRUE(eventually([&] { return SemaphoreTable::waiting("/w-res") == 1; }));
    // After the first reader leaves, the second still holds "/w-res", so the writer keeps waiting.
    EXPECT_EQ(SemaphoreTable::read_unlock(r), 0);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(SemaphoreTable::lock_count("/w-res"), 1); // still the readers'
    release_second.count_down();
    reader.join();
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(SemaphoreTable::lock_count("/w-res"), 0);
    EXPECT_EQ(SemaphoreTable::close_rw(r), 0);
    // close_rw frees every entry the resource used.
    EXPECT_TRUE(all_entries_free());
}

// The first reader takes the writers' semaphore; when it stops reading and wants to write while
// a second reader still reads, it must wait like any writer.
TEST_F(ReadersWriterLock, FormerFirstReaderWaitsForTheRemainingReaderBeforeWriting)
{
    const char16_t* r = u"shared-res";
    ASSERT_EQ(SemaphoreTable::open_rw(r), 0);
    std::latch t1_reads(1), t2_reads(1), t2_release(1);
    std::atomic<bool> t1_writes{false};
    std::thread t2([&] {
        t1_reads.wait();
        EXPECT_EQ(SemaphoreTable::read_lock(r), 0);
        t2_reads.count_down();
        t2_release.wait();
        EXPECT_EQ(SemaphoreTable::read_unlock(r), 0);
    });
    std::thread t1([&] {
        // t1 reads first and so takes the writers' entry; t2 then joins as a second reader.
        EXPECT_EQ(SemaphoreTable::read_lock(r), 0);
        t1_reads.count_down();
        t2_reads.wait();
        EXPECT_EQ(SemaphoreTable::read_unlock(r), 0);
        // t1 took the writers' entry as first reader, yet its write_lock must wait on
        // "/w-shared-res" until t2 stops reading.
        EXPECT_EQ(SemaphoreTable::write_lock(r), 0);
        t1_writes = true;
        EXPECT_EQ(SemaphoreTable::write_unlock(r), 0);
    });
    ASSERT_TRUE(eventually([&] { return SemaphoreTable::waiting("/w-shared-res") == 1; }));
    EXPECT_FALSE(t1_writes);
    t2_release.count_down();
    t1.join();
    t2.join();
    EXPECT_TRUE(t1_writes);
    EXPECT_EQ(SemaphoreTable::lock_count("/w-shared-res"), 0);
    // After both threads finish, both entries are back at lock count 0.
    EXPECT_EQ(SemaphoreTable::lock_count("/a-shared-res"), 0);
}

TEST_F(ReadersWriterLock, WaitingWriterKeepsNewReadersOut)
{
    const char16_t* r = u"gate";
    SemaphoreTable::open_rw(r);
    SemaphoreTable::read_lock(r);
    std::atomic<int> order{0};
    int writer_at = 0, reader_at = 0;
    std::thread writer([&] {
        SemaphoreTable::write_lock(r);
        writer_at = ++order;
        SemaphoreTable::write_unlock(r);
    });
    // The writer waits on "/w-gate" behind the first reader.
    ASSERT_TRUE(eventually([&] { return SemaphoreTable::waiting("/w-gate") == 1; }));
    std::thread reader([&] {
        SemaphoreTable::read_lock(r);
        reader_at = ++order;
        SemaphoreTable::read_unlock(r);
    });
    // The new reader waits on "/a-gate" rather than joining the current reader, so it queues
    // behind the waiting writer.
    ASSERT_TRUE(eventually([&] { return SemaphoreTable::waiting("/a-gate") == 1; }));
    SemaphoreTable::read_unlock(r);
    writer.join();
    reader.join();
    // order records who got in first: the writer as 1, then the reader as 2.
    EXPECT_EQ(writer_at, 1);
    EXPECT_EQ(reader_at, 2);
}

TEST_F(ReadersWriterLock, ResourceNamesAreCutAtACharacterBoundary)
{
    // 123 ASCII characters and a two-byte character: 125 bytes, cut to 123.
    std::u16string name(123, u'r');
    name += u'\u00e9';
    ASSERT_EQ(SemaphoreTable::open_rw(name.c_str()), 0);
    // The 125-byte name is cut to its 123 ASCII bytes, dropping the whole two-byte character, and
    // the entry is found under "/w-" plus those bytes.
    EXPECT_EQ(SemaphoreTable::use_count(("/w-" + std::string(123, 'r')).c_str()), 1);
    EXPECT_EQ(SemaphoreTable::open_rw(u""), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    // read_lock on a resource that was never opened fails with LOCK.
    EXPECT_EQ(SemaphoreTable::read_lock(u"not-open"), 1);
    EXPECT_EQ(get_error_code(), err::LOCK);
}

TEST_F(ReadersWriterLock, ReadersAndWritersOnManyThreads)
{
    const char16_t* r = u"data";
    SemaphoreTable::open_rw(r);
    std::vector<int> data(64, 0); // guarded by the readers-writer lock only
    constexpr int THREADS = 12, ROUNDS = 150;
    std::latch start(THREADS);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < ROUNDS; ++i) {
                // A thread writes when (i + t) % 4 == 0 and reads otherwise. A reader that saw the
                // 64 values disagree would have caught a write halfway through.
                if ((i + t) % 4 == 0) {
                    ASSERT_EQ(SemaphoreTable::write_lock(r), 0);
                    for (int& v : data)
                        ++v;
                    ASSERT_EQ(SemaphoreTable::write_unlock(r), 0);
                } else {
                    ASSERT_EQ(SemaphoreTable::read_lock(r), 0);
                    for (int v : data)
                        if (v != data[0])
                            ++bad;
                    ASSERT_EQ(SemaphoreTable::read_unlock(r), 0);
                }
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad, 0);
    // The writes are counted the same way. Each thread writes in 38 or 37 of its 150 rounds (t =
    // 0: i = 0, 4, … 148 gives 38), which is 150 writes for every 4 threads and 450 for all 12.
    // Each write added 1 to every value.
    int writes = 0;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < ROUNDS; ++i)
            writes += (i + t) % 4 == 0;
    EXPECT_EQ(data[0], writes);
    EXPECT_EQ(SemaphoreTable::lock_count("/w-data"), 0);
}
