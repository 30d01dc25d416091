// Speed of the xml library: parsing and writing a large catalog (beside pugixml and tinyxml2 on
// the same text), appending and walking many siblings by index, and key lookups.
#include "xml/xml.h"

#include "Sys/SysMem.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef OSM_HAVE_XML_REFERENCES
#include <pugixml.hpp>
#include <tinyxml2.h>
#endif

namespace {

// Each of the 100,000 packs gets seven children below, so the catalog text runs to many megabytes.
constexpr int kCatalogPacks = 100000;

// Base64-like text of 60 characters that differs from pack to pack.
std::string pack_info(std::mt19937& rng)
{
    // With 64 characters, rng() % 64 picks each one equally often, since the generator's range is
    // a multiple of 64.
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(60, 'A');
    for (char& c : s)
        c = alphabet[rng() % 64];
    // The last two characters are '=', like base64 padding, so only the first 58 vary.
    s[58] = s[59] = '=';
    return s;
}

// The catalog, built once through the interface and kept in both text forms.
struct Catalog {
    // The same document written in both modes, so each parse and write benchmark can take either
    // text by its argument.
    std::string standard, compact;

    Catalog()
    {
        xml doc;
        doc.create(nullptr, "ledrin_catalog");
        // A fixed seed keeps the sizes and pack_info text the same from run to run, so figures
        // stay comparable.
        std::mt19937 rng(42);
        char buf[128];
        for (int i = 0; i < kCatalogPacks; ++i) {
            doc.append(0, "ledrin_catalog/pack");
            doc.set_int(0, "ledrin_catalog/pack/pack_id", 100000 + i);
            // The longest path here, with i below 100,000, stays far under the 128 bytes of buf.
            std::snprintf(buf, sizeof buf, "/projects/p%d/folder_%d/file_%d.dat", i % 37, i % 1000, i);
            doc.set_text(0, "ledrin_catalog/pack/path", buf);
            doc.set_int(0, "ledrin_catalog/pack/pack_type", i % 3);
            doc.set_uint(0, "ledrin_catalog/pack/size", uint32_t(rng() % 100000000));
            // Month 1–12, day 1–28 and hour, minute and second from i's remainders, so each field
            // is in range. For i = 13 this gives 2024-02-14T13:13:31Z.
            std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:%02d:%02dZ", 1 + i % 12, 1 + i % 28,
                          i % 24, i % 60, (i * 7) % 60);
            doc.set_text(0, "ledrin_catalog/pack/created_on", buf);
            std::snprintf(buf, sizeof buf, "user_%d", i % 50);
            doc.set_text(0, "ledrin_catalog/pack/created_by", buf);
            doc.set_text(0, "ledrin_catalog/pack/encrypted_pack_info", pack_info(rng).c_str());
        }
        // Both texts come from the one built document, so they differ only in layout.
        doc.to_std_string(0, nullptr, &standard, xml::MODE_STANDARD);
        doc.to_std_string(0, nullptr, &compact, xml::MODE_COMPACT);
    }
};

const Catalog& catalog()
{
    // A function-local static is built at the first call, after the benchmarks are chosen, and is
    // then shared by every benchmark. The benchmarks call catalog() before their timed loops, so
    // building it is never timed.
    static const Catalog c;
    return c;
}

void report_size(benchmark::State& state, std::size_t bytes)
{
    // Bytes per iteration times iterations, so the tool can report throughput. The MB counter
    // shows the size of one text, for example 12,000,000 bytes as 12.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["MB"] = double(bytes) / 1e6;
}

// --- parsing -----------------------------------------------------------------------------------

void BM_Parse_Ours(benchmark::State& state)
{
    // Argument 1 selects the standard text and 0 the compact one, as ArgName("standard") labels
    // them.
    const std::string& text = state.range(0) ? catalog().standard : catalog().compact;
    for (auto _ : state) {
        xml doc; // a fresh document each time, as for the other parsers
        if (doc.parse(nullptr, text.data(), text.size(), nullptr) != 0)
            state.SkipWithError("parse failed");
        // Without this, the parse has no visible effect and could be optimized away.
        benchmark::ClobberMemory();
    }
    report_size(state, text.size());
}
BENCHMARK(BM_Parse_Ours)->ArgName("standard")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Write_Ours(benchmark::State& state)
{
    xml doc;
    // Parsing happens once, outside the loop, so only the writing is timed.
    doc.parse(nullptr, catalog().standard.data(), catalog().standard.size(), nullptr);
    int mode = state.range(0) ? xml::MODE_STANDARD : xml::MODE_COMPACT;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Each pass gets a newly allocated string, freed with mem_free before the next pass. The
        // last pass's length is the one reported.
        char* out = nullptr;
        if (doc.to_string(0, nullptr, &out, mode) != 0)
            state.SkipWithError("write failed");
        bytes = std::strlen(out);
        mem_free(out);
    }
    report_size(state, bytes);
}
BENCHMARK(BM_Write_Ours)->ArgName("standard")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

#ifdef OSM_HAVE_XML_REFERENCES

void BM_Parse_Pugixml(benchmark::State& state)
{
    const std::string& text = state.range(0) ? catalog().standard : catalog().compact;
    for (auto _ : state) {
        pugi::xml_document d;
        if (!d.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(d.first_child());
    }
    report_size(state, text.size());
}
BENCHMARK(BM_Parse_Pugixml)->ArgName("standard")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Collects pugixml's output in one string; a new writer per pass starts empty.
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override
    {
        out.append(static_cast<const char*>(data), size);
    }
};

void BM_Write_Pugixml(benchmark::State& state)
{
    pugi::xml_document d;
    d.load_buffer(catalog().standard.data(), catalog().standard.size());
    // format_default indents with the "  " passed to save, and format_raw adds no whitespace, to
    // match the two modes.
    unsigned flags = state.range(0) ? pugi::format_default : pugi::format_raw;
    std::size_t bytes = 0;
    for (auto _ : state) {
        StringWriter w;
        d.save(w, "  ", flags, pugi::encoding_utf8);
        bytes = w.out.size();
        benchmark::DoNotOptimize(w.out.data());
    }
    report_size(state, bytes);
}
BENCHMARK(BM_Write_Pugixml)->ArgName("standard")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Parse_Tinyxml2(benchmark::State& state)
{
    const std::string& text = state.range(0) ? catalog().standard : catalog().compact;
    for (auto _ : state) {
        tinyxml2::XMLDocument d;
        if (d.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(d.RootElement());
    }
    report_size(state, text.size());
}
BENCHMARK(BM_Parse_Tinyxml2)->ArgName("standard")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Write_Tinyxml2(benchmark::State& state)
{
    tinyxml2::XMLDocument d;
    d.Parse(catalog().standard.data(), catalog().standard.size());
    // XMLPrinter's second argument turns on compact output, so argument 0 maps to compact as it
    // does for the other writers.
    bool compact = state.range(0) == 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        tinyxml2::XMLPrinter p(nullptr, compact);
        d.Print(&p);
        // CStrSize counts the terminating null, so one is taken off.
        bytes = std::size_t(p.CStrSize() - 1);
        benchmark::DoNotOptimize(p.CStr());
    }
    report_size(state, bytes);
}
BENCHMARK(BM_Write_Tinyxml2)->ArgName("standard")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

#endif // OSM_HAVE_XML_REFERENCES

// --- many siblings -----------------------------------------------------------------------------

// Time per element, so that linear scaling shows as a flat figure across N.
void per_element(benchmark::State& state, int64_t n)
{
    // Iterations times n, divided by time, then inverted, gives seconds per element. For n =
    // 10,000 at 10 ms per pass, that is 1 µs.
    state.counters["per_element"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate |
                                          benchmark::Counter::kInvert);
}

// Pack i holds pack_id i and size 3·i; the walk and the lookup check their results against these
// values.
void fill(xml& doc, int n)
{
    doc.create(nullptr, "root");
    for (int i = 0; i < n; ++i) {
        doc.append(0, "root/pack");
        doc.set_int(0, "root/pack/pack_id", i);
        doc.set_int(0, "root/pack/size", i * 3);
    }
}

void BM_Append(benchmark::State& state)
{
    int n = int(state.range(0));
    for (auto _ : state) {
        xml doc;
        fill(doc, n);
        benchmark::DoNotOptimize(doc.arena());
    }
    per_element(state, n);
}
BENCHMARK(BM_Append)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_WalkByIndex(benchmark::State& state)
{
    int n = int(state.range(0));
    xml doc;
    fill(doc, n);
    char buf[32];
    for (auto _ : state) {
        for (int d = 0; d < n; ++d) {
            // The check expects the pack at index d to hold pack_id d, in the order fill appended
            // them.
            if (doc.get_text(0, xml::format_path("root/pack[%d]/pack_id", d), buf, sizeof buf) != 0 ||
                std::atoi(buf) != d) {
                state.SkipWithError("walk failed");
                // Ends only the inner loop; once an error is set, the benchmark loop stops on its
                // own.
                break;
            }
        }
    }
    per_element(state, n);
}
BENCHMARK(BM_WalkByIndex)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Lookups by a child's value for keys spread over the whole list, in random order.
void BM_KeyLookup(benchmark::State& state)
{
    int n = int(state.range(0));
    xml doc;
    fill(doc, n);
    std::mt19937 rng(7);
    std::vector<int> keys(1000);
    for (int& k : keys)
        k = int(rng() % uint32_t(n));
    char buf[32];
    for (auto _ : state) {
        for (int k : keys) {
            if (doc.get_text(0, xml::format_path("root/pack[pack_id=%d]/size", k), buf, sizeof buf) != 0 ||
                std::atoi(buf) != 3 * k) {
                state.SkipWithError("lookup failed");
                break;
            }
        }
    }
    // The rate is per lookup, over the 1,000 keys rather than the n siblings.
    per_element(state, int64_t(keys.size()));
}
// 1,000 lookups per pass take far less time than the whole-list walks, hence microseconds.
BENCHMARK(BM_KeyLookup)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
