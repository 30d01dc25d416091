// Speed of the shared tree's key index: inserting 100,000 keys in random and in sorted order,
// and finding each of them again (key present, value read).
#include "serverinit/STreeTable.h"

#include "serverinit/SemaphoreTable.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Used both to size the key set and in SetItemsProcessed, so items/s counts keys: 3 iterations
// report 300,000 items.
constexpr int kKeys = 100000;

// Keys run from user-00000000 to user-00099999. The fixed 8-digit zero padding makes string order
// match numeric order, so sorted=true yields ascending keys. The shuffle's fixed seed 42 gives the
// same order on every run with the same standard library.
std::vector<std::string> make_keys(bool sorted)
{
    std::vector<std::string> keys;
    keys.reserve(kKeys);
    char buf[32];
    for (int i = 0; i < kKeys; ++i) {
        std::snprintf(buf, sizeof buf, "user-%08d", i);
        keys.emplace_back(buf);
    }
    if (!sorted)
        std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
    return keys;
}

// The constructor must run in this order: semaphore table, then tree, root, the element root/e,
// and finally the index on it. The destructor deletes the tree before destroying the semaphore
// table.
struct Table {
    Table()
    {
        SemaphoreTable::create();
        tree = new STreeTable("/bench_keyindex.sem");
        tree->create(nullptr, "root");
        tree->set_text(0, "root/e", "x");
        tree->index_create(&index, 16);
    }
    ~Table()
    {
        delete tree;
        SemaphoreTable::destroy();
    }
    STreeTable* tree = nullptr;
    STreeTable::Index* index = nullptr;
};

// Keys are made once, outside the loop. Building and deleting the Table are paused, so each
// iteration times only the 100,000 inserts into a fresh, empty index.
void insert_keys(benchmark::State& state, bool sorted)
{
    const std::vector<std::string> keys = make_keys(sorted);
    for (auto _ : state) {
        state.PauseTiming();
        auto* t = new Table;
        state.ResumeTiming();
        for (const std::string& k : keys)
            t->tree->index_add_pair(t->index, 0, "root/e", k.c_str(), "value");
        state.PauseTiming();
        delete t;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_InsertRandom(benchmark::State& state) { insert_keys(state, false); }
void BM_InsertSorted(benchmark::State& state) { insert_keys(state, true); }

// The index is filled once, untimed. Each iteration then checks and reads every key in the
// shuffled insertion order.
void BM_Find(benchmark::State& state)
{
    Table t;
    const std::vector<std::string> keys = make_keys(false);
    for (const std::string& k : keys)
        t.tree->index_add_pair(t.index, 0, "root/e", k.c_str(), "value");
    // 16 bytes hold "value" and its terminator.
    char buf[16];
    for (auto _ : state)
        for (const std::string& k : keys) {
            benchmark::DoNotOptimize(t.tree->index_contains(t.index, k.c_str()));
            benchmark::DoNotOptimize(t.tree->index_get_value(t.index, k.c_str(), buf, sizeof buf));
        }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

} // namespace

BENCHMARK(BM_InsertRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertSorted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
