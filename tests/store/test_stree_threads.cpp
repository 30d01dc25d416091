// Many threads on one shared tree: element locks on overlapping subtrees, handles opened and
// removed while others work, and the key index.
#include "serverinit/STreeTable.h"

#include "serverinit/SemaphoreTable.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using handle_t = STreeTable::handle_t;
// Every test opens its STreeTable under this name, and one test also takes the tree-wide semaphore
// of the same name directly through SemaphoreTable.
constexpr const char* THREADS_TREE = "/Osmundel_StoreCatalog.sem";

// Which threads work on which element (by its absolute path) at this moment; a thread's element
// must never lie at, above or below another thread's.
class ActiveSet {
public:
    // Counts one violation for each active path that overlaps the new one, then adds it; two
    // threads on the same element count too, because a path lies at itself.
    void enter(const std::string& path)
    {
        std::lock_guard<std::mutex> g(m_);
        for (const std::string& other : active_)
            if (overlaps(other, path))
                ++violations_;
        active_.insert(path);
    }
    void leave(const std::string& path)
    {
        std::lock_guard<std::mutex> g(m_);
        // Because a multiset keeps one entry per thread, erasing the single copy found leaves a
        // second holder of the same path still recorded. find must succeed, since each leave
        // follows its own enter.
        active_.erase(active_.find(path));
    }
    int violations()
    {
        std::lock_guard<std::mutex> g(m_);
        return violations_;
    }

private:
    static bool overlaps(const std::string& a, const std::string& b)
    {
        auto below = [](const std::string& x, const std::string& y) { // x at or below y
            // below("root/a/b/c0", "root/a/b") holds because the prefix matches and the next
            // character is '/'. below("root/ab", "root/a") fails on 'b', so siblings that share a
            // name prefix do not overlap.
            return x.compare(0, y.size(), y) == 0 && (x.size() == y.size() || x[y.size()] == '/');
        };
        return below(a, b) || below(b, a);
    }
    std::mutex m_;
    std::multiset<std::string> active_;
    int violations_ = 0;
};

class STreeThreads : public SemaphoreTableTest {};

} // namespace

// Unguarded read-then-write increments inside each handle's element lock act as the probe: any
// lost update or any pair of overlapping elements held at once shows up in the final counts or in
// ActiveSet.
TEST_F(STreeThreads, OverlappingSubtreesAreNeverWorkedOnAtOnce)
{
    STreeTable t(THREADS_TREE);
    ASSERT_EQ(t.create(nullptr, "root"), 0);
    t.set_int(0, "root/a/b/total", 0);
    for (int i = 0; i < 4; ++i)
        t.set_int(0, xml::format_path("root/a/b/c%d/n", i), 0);
    t.set_int(0, "root/x/n", 0);

    // Each thread's handle, its absolute element path and the path of "total" from it (empty
    // when the element does not cover it).
    struct Work {
        // A null open means the thread duplicates the document handle 0 instead of opening one;
        // own is the counter path used when total is null.
        const char* open;
        const char* element;
        const char* total;
        const char* own;
    } kinds[] = {
        {nullptr, "root", "root/a/b/total", nullptr},
        {"root/a", "root/a", "a/b/total", nullptr},
        {"root/a/b", "root/a/b", "b/total", nullptr},
        {"root/a/b/c0", "root/a/b/c0", nullptr, "c0/n"},
        {"root/a/b/c1", "root/a/b/c1", nullptr, "c1/n"},
        {"root/x", "root/x", nullptr, "x/n"},
    };
    // With i % 6, each of the six kinds gets THREADS / 6 = 2 threads and handles of its own.
    constexpr int THREADS = 12, ROUNDS = 120;
    std::vector<handle_t> handles(THREADS);
    for (int i = 0; i < THREADS; ++i) {
        const Work& w = kinds[i % 6];
        if (w.open)
            ASSERT_EQ(t.open_handle(&handles[i], 0, w.open), 0);
        else
            ASSERT_EQ(t.dup_handle(&handles[i], 0), 0);
    }
    ActiveSet active;
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            const Work& w = kinds[i % 6];
            handle_t h = handles[i];
            start.arrive_and_wait();
            for (int r = 0; r < ROUNDS; ++r) {
                t.lock_handle(h);
                active.enter(w.element);
                // Paths given with a handle begin with that handle's own element name, so a handle
                // on root/a reaches total as a/b/total.
                const char* path = w.total ? w.total : w.own;
                int v = -1;
                ASSERT_EQ(t.get_int(h, path, &v), 0);
                // get followed by set is a read-modify-write with nothing atomic about it; only
                // the element lock stops two threads from reading the same value and losing an
                // increment.
                ASSERT_EQ(t.set_int(h, path, v + 1), 0);
                active.leave(w.element);
                t.unlock_handle(h);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(active.violations(), 0);
    int total = 0, c0 = 0, x = 0;
    t.get_int(0, "root/a/b/total", &total);
    t.get_int(0, "root/a/b/c0/n", &c0);
    t.get_int(0, "root/x/n", &x);
    // Three kinds reach total, each with 2 threads of 120 rounds, so total must be 3 * 2 * 120 =
    // 720; c0 and x are each used by one kind, giving 240.
    EXPECT_EQ(total, 3 * (THREADS / 6) * ROUNDS);
    EXPECT_EQ(c0, (THREADS / 6) * ROUNDS);
    EXPECT_EQ(x, (THREADS / 6) * ROUNDS);
}

// Two threads pass the tree lock at the same moment, one for an element and one for its child:
// whichever checks first takes its element's lock before the other can check.
TEST_F(STreeThreads, NoWindowBetweenTheCheckAndTheElementLock)
{
    STreeTable t(THREADS_TREE);
    t.create(nullptr, "root");
    t.set_text(0, "root/a/b", "x");
    handle_t ha, hb;
    ASSERT_EQ(t.open_handle(&ha, 0, "root/a"), 0);
    ASSERT_EQ(t.open_handle(&hb, ha, "a/b"), 0);
    std::atomic<int> holders{0};
    std::atomic<int> both{0};
    for (int round = 0; round < 100; ++round) {
        // While the test thread holds the tree semaphore, both workers stop there. Once both are
        // queued, the release lets them pass together and race for the locks on a and on its child
        // b.
        ASSERT_EQ(SemaphoreTable::lock(THREADS_TREE), 0);
        auto worker = [&](handle_t h) {
            t.lock_handle(h);
            // A count above 1 means both workers are between lock and unlock at once, which must
            // not happen since b lies below a.
            if (++holders > 1)
                ++both;
            // Yielding keeps the first holder inside longer, giving the other thread room to enter
            // if the locks allowed it.
            std::this_thread::yield();
            --holders;
            t.unlock_handle(h);
        };
        std::thread t1(worker, ha), t2(worker, hb);
        ASSERT_TRUE(eventually([&] { return SemaphoreTable::waiting(THREADS_TREE) == 2; }));
        SemaphoreTable::unlock(THREADS_TREE);
        t1.join();
        t2.join();
    }
    EXPECT_EQ(both, 0);
}

// A handle opened from another handle still blocks a thread that works on the document root.
TEST_F(STreeThreads, LocksOfHandlesFromHandlesReachTheDocumentRoot)
{
    STreeTable t(THREADS_TREE);
    t.create(nullptr, "root");
    t.set_text(0, "root/a/b", "x");
    handle_t ha, hb, hroot;
    ASSERT_EQ(t.open_handle(&ha, 0, "root/a"), 0);
    ASSERT_EQ(t.open_handle(&hb, ha, "a/b"), 0);
    // Closing ha before hb is locked checks that hb's lock still reaches up to the root without
    // the handle it was opened from.
    t.close_handle(ha);
    ASSERT_EQ(t.dup_handle(&hroot, 0), 0);
    t.lock_handle(hb);
    std::atomic<bool> done{false};
    std::thread other([&] {
        EXPECT_EQ(t.set_text(hroot, "root/a/b", "changed"), 0);
        done = true;
    });
    std::string b_name = t.node_semaphore_name(hb);
    // Waiting until exactly one thread sits on b's node semaphore shows the root writer is blocked
    // there, not merely slow, before done is checked.
    ASSERT_TRUE(eventually([&] { return SemaphoreTable::waiting(b_name.c_str()) == 1; }));
    EXPECT_FALSE(done);
    char buf[16];
    // Reading through hb while its lock is still held must see the old text, so the blocked write
    // has not landed.
    t.get_text(hb, "b", buf, sizeof buf);
    EXPECT_STREQ(buf, "x");
    t.unlock_handle(hb);
    other.join();
    EXPECT_TRUE(done);
}

// Threads open, use and remove elements of their own while others work on the same tree.
TEST_F(STreeThreads, HandlesComeAndGoWhileOthersWork)
{
    STreeTable t(THREADS_TREE);
    t.create(nullptr, "root");
    constexpr int THREADS = 10, ROUNDS = 60;
    // Each thread gets its own element tI with a keep child that must outlive all the churn
    // beneath it.
    for (int i = 0; i < THREADS; ++i)
        t.set_text(0, xml::format_path("root/t%d/keep", i), "k");
    std::vector<handle_t> own(THREADS);
    for (int i = 0; i < THREADS; ++i)
        ASSERT_EQ(t.open_handle(&own[i], 0, xml::format_path("root/t%d", i)), 0);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            handle_t h = own[i];
            std::string me = "t" + std::to_string(i);
            start.arrive_and_wait();
            for (int r = 0; r < ROUNDS; ++r) {
                // tI/tmp/v is made again every round, because the round before ended by removing
                // tmp.
                ASSERT_EQ(t.set_text(h, (me + "/tmp/v").c_str(), "1"), 0);
                handle_t sub = xml::NO_HANDLE, child = xml::NO_HANDLE;
                ASSERT_EQ(t.open_handle(&sub, h, (me + "/tmp").c_str()), 0);
                ASSERT_EQ(t.set_int(sub, "tmp/v", r), 0);
                // sub's paths start with tmp and child's with c, naming each handle's own element
                // first.
                ASSERT_EQ(t.create_child(&child, sub, "tmp", "c", "p", nullptr), 0);
                ASSERT_EQ(t.set_text(child, "c/w", "2"), 0);
                // Removing the subtree closes both handles (their slots may at once serve
                // other threads, so only the lock records tell, at the end).
                ASSERT_EQ(t.remove(h, (me + "/tmp").c_str()), 0);
            }
        });
    for (auto& th : threads)
        th.join();
    std::string s;
    t.to_std_string(0, nullptr, &s, xml::MODE_COMPACT);
    for (int i = 0; i < THREADS; ++i)
        EXPECT_NE(s.find("<t" + std::to_string(i) + "><keep/>k</t" + std::to_string(i) + ">"), std::string::npos);
    // No tmp element may remain, since every round removes it.
    EXPECT_EQ(s.find("tmp"), std::string::npos);
    // The THREADS handles in own stay open. The test expects exactly one record beyond them, so no
    // record of the sub and child handles closed by remove may linger.
    EXPECT_EQ(t.lock_record_count(), 1 + THREADS);
}

TEST_F(STreeThreads, KeyIndexUnderManyThreads)
{
    STreeTable t(THREADS_TREE);
    t.create(nullptr, "root");
    constexpr int THREADS = 8, KEYS = 300;
    for (int i = 0; i < THREADS; ++i)
        t.set_text(0, xml::format_path("root/e%d", i), "x");
    STreeTable::Index* index = nullptr;
    ASSERT_EQ(t.index_create(&index, 16), 0);
    t.append(0, "root/pool");
    // The pool holds THREADS * 4 = 32 entries, exactly the four each thread claims later, so every
    // claim must find one.
    ASSERT_EQ(t.index_add_dormant(index, 0, "root/pool/item", THREADS * 4), 0);
    std::vector<handle_t> own(THREADS);
    for (int i = 0; i < THREADS; ++i)
        ASSERT_EQ(t.open_handle(&own[i], 0, xml::format_path("root/e%d", i)), 0);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            handle_t h = own[i];
            std::string elem = "e" + std::to_string(i);
            start.arrive_and_wait();
            for (int k = 0; k < KEYS; ++k) {
                // 7919 leaves 919 modulo 1000, which shares no factor with 1000, so the 300 values
                // of k give distinct numbers; the -i suffix keeps threads apart. For example, k =
                // 1 and i = 2 gives (7919 + 26) % 1000 = 945, so the key is k945-2.
                std::string key = "k" + std::to_string((k * 7919 + i * 13) % 1000) + "-" + std::to_string(i);
                ASSERT_EQ(t.index_add_pair(index, h, elem.c_str(), key.c_str(), std::to_string(k).c_str()), 0);
                // index_contains answers 0 for a present key, here and in the final check.
                ASSERT_EQ(t.index_contains(index, key.c_str()), 0);
                // Keys with k % 3 == 0 are removed again. For k from 0 to 299 that is 100 keys,
                // the (KEYS + 2) / 3 subtracted below.
                if (k % 3 == 0)
                    ASSERT_EQ(t.index_remove(index, key.c_str()), 0);
            }
            // Claim pool elements, use them through their key and give them back.
            for (int c = 0; c < 4; ++c) {
                std::string key = "pool-" + std::to_string(i) + "-" + std::to_string(c);
                ASSERT_EQ(t.index_claim_dormant(index, key.c_str()), 0);
                handle_t ph = xml::NO_HANDLE;
                ASSERT_EQ(t.index_open_handle(&ph, index, key.c_str()), 0);
                ASSERT_EQ(t.set_text(ph, "item/owner", key.c_str()), 0);
                char buf[32] = {};
                ASSERT_EQ(t.get_text(ph, "item/owner", buf, sizeof buf), 0);
                EXPECT_EQ(std::string(buf), key);
                t.close_handle(ph);
                // Only odd c are released, so two of each thread's four claims go back to the pool
                // and pool-i-0 stays claimed, as checked at the end.
                if (c % 2)
                    ASSERT_EQ(t.index_release(index, key.c_str()), 0);
            }
        });
    for (auto& th : threads)
        th.join();
    std::vector<std::string> keys = t.index_keys(index);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Each thread keeps 300 - 100 = 200 pair keys, so kept is 8 * 200 = 1600. With the 32 pool
    // entries, the index must list 1632 keys, and the 16 released entries are expected to show as
    // {dormant}.
    const std::size_t kept = std::size_t(THREADS) * (KEYS - (KEYS + 2) / 3);
    const std::size_t pool = std::size_t(THREADS) * 4;
    EXPECT_EQ(keys.size(), kept + pool);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "{dormant}"), long(THREADS) * 2);
    for (int i = 0; i < THREADS; ++i)
        EXPECT_EQ(t.index_contains(index, ("pool-" + std::to_string(i) + "-0").c_str()), 0);
}
