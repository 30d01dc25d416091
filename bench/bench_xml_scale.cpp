// How the xml library's edits grow with the document: copying a whole subtree, sorting siblings by
// a key and writing both text forms, each on a document of 16 times the size of the small one.
// Each large run is compared with its small run: the speed column is the large run's bytes per
// second over the small run's, so 1 means linear, about 0.8 is what n log n costs at these sizes
// (the sort), and 1/16 would be quadratic. Both documents are larger than the processor's
// nearer caches, so that the ratio shows the algorithm rather than the caches; on a busy machine
// the larger one still loses more to other processes' memory traffic.
#include "bench_ratio.h"
#include "xml/xml.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

constexpr int kSmall = 8000;
constexpr int kLarge = 16 * kSmall;

// A document "r" with n "a" children, each with a key "c", a nested "b/d" and an attribute, in a
// random order of keys; the shape the edit fuzz target builds, at size. Parsed from its text (an
// append by path walks the siblings to the end, which would make building the large one slow).
void build(xml& doc, int n)
{
    std::mt19937 rng(7);
    std::string text = "<r>";
    char buf[160];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "<a id=\"%d\"><c>k%08u</c><b><d>text &lt;with&gt; &amp; markup</d></b></a>", i,
                      unsigned(rng()));
        text += buf;
    }
    text += "</r>";
    doc.parse(nullptr, text.data(), text.size(), nullptr);
}

std::size_t text_size(xml& doc)
{
    std::string s;
    doc.to_std_string(0, nullptr, &s, xml::MODE_COMPACT);
    return s.size();
}

void copy_subtree(benchmark::State& state, int n)
{
    xml source;
    build(source, n);
    std::size_t bytes = text_size(source);
    for (auto _ : state) {
        xml target;
        target.create(nullptr, "t");
        if (target.copy_subtree(0, "t/r", &source, 0, "r") != 0)
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void sort_siblings(benchmark::State& state, int n)
{
    xml doc;
    build(doc, n);
    std::size_t bytes = text_size(doc);
    unsigned flags = 0;
    for (auto _ : state) {
        // Alternating directions, so that every run sorts a list the previous one reversed.
        flags ^= xml::SORT_DESCENDING;
        if (doc.sort(0, "r/a", "c", flags | xml::SORT_CASE_SENSITIVE) != 0)
            state.SkipWithError("sort failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void write_text(benchmark::State& state, int n, int mode)
{
    xml doc;
    build(doc, n);
    std::size_t bytes = text_size(doc);
    for (auto _ : state) {
        std::string s;
        doc.to_std_string(0, nullptr, &s, mode);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

struct Registrar {
    Registrar()
    {
        struct Op {
            const char* name;
            void (*run)(benchmark::State&, int);
        };
        const Op ops[] = {
            {"CopySubtree", copy_subtree},
            {"Sort", sort_siblings},
            {"WriteCompact", [](benchmark::State& s, int n) { write_text(s, n, xml::MODE_COMPACT); }},
            {"WriteStandard", [](benchmark::State& s, int n) { write_text(s, n, xml::MODE_STANDARD); }},
        };
        for (const Op& op : ops) {
            std::string small = std::string(op.name) + "_" + std::to_string(kSmall);
            std::string large = std::string(op.name) + "_" + std::to_string(kLarge);
            auto run = op.run;
            benchmark::RegisterBenchmark(small.c_str(), [run](benchmark::State& s) { run(s, kSmall); })
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(large.c_str(), [run](benchmark::State& s) { run(s, kLarge); })
                ->Unit(benchmark::kMicrosecond);
            bench_ratio::compare(large, small);
        }
    }
} registrar;

} // namespace

int main(int argc, char** argv) { return bench_ratio::run(argc, argv); }
