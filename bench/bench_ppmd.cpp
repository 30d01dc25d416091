// PPMd coder speed and ratio on 8 MB of deterministic mixed data (text, source-like lines,
// binary records), with the writer's parameters (order 16, 20 MiB).
#include "Crypt/Ppmd.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes& sample()
{
    static const Bytes data = [] {
        const std::size_t part = 8u * 1048576 / 3;
        std::mt19937 rng(1);
        Bytes out;
        std::vector<std::string> words;
        for (int i = 0; i < 3000; ++i) {
            std::string w;
            for (int k = 0, n = 2 + int(rng() % 8); k < n; ++k)
                w += char('a' + rng() % 26);
            words.push_back(w);
        }
        while (out.size() < part) {
            // Zipf-like word choice, as in prose.
            const std::string& w = words[(rng() % 3000) * (rng() % 3000) / 3000];
            out.insert(out.end(), w.begin(), w.end());
            out.push_back(rng() % 12 ? ' ' : '\n');
        }
        static const char* lines[] = {
            "    for (int i = 0; i < count; ++i) {\n", "        total += values[i] * weight;\n", "    }\n",
            "    if (result != 0)\n        return result;\n", "int compute(const int* values, int count)\n{\n",
            "}\n\n", "    // keep the running sum below the limit\n", "    std::vector<std::string> names;\n"};
        while (out.size() < 2 * part) {
            const char* l = lines[rng() % 8];
            out.insert(out.end(), l, l + std::strlen(l));
            std::string id = "    id_" + std::to_string(rng() % 500) + " = " + std::to_string(rng() % 10000) + ";\n";
            out.insert(out.end(), id.begin(), id.end());
        }
        for (uint32_t i = 0; out.size() < 8u * 1048576; ++i) {
            uint32_t rec[4] = {i, uint32_t(i * 7 + rng() % 16), uint32_t(0x40000000u | (rng() & 0xFF)), uint32_t(rng())};
            const auto* p = reinterpret_cast<const uint8_t*>(rec);
            out.insert(out.end(), p, p + sizeof rec);
        }
        out.resize(8u * 1048576);
        return out;
    }();
    return data;
}

Bytes encode(const Bytes& in)
{
    Bytes out;
    MemoryCoderInput src(in.data(), in.size());
    VectorCoderOutput dst(out);
    bool completed = false;
    ppmd_encode(src, dst, in.size(), 16, 20, nullptr, &completed);
    dst.flush();
    return out;
}

void BM_PpmdEncode(benchmark::State& state)
{
    const Bytes& data = sample();
    std::size_t coded = 0;
    for (auto _ : state) {
        Bytes out = encode(data);
        coded = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
    state.counters["ratio"] = double(coded) / double(data.size());
    state.counters["restarts"] = double(ppmd_last_restart_count());
}

void BM_PpmdDecode(benchmark::State& state)
{
    const Bytes& data = sample();
    const Bytes coded = encode(data);
    for (auto _ : state) {
        Bytes out;
        out.reserve(data.size());
        MemoryCoderInput src(coded.data(), coded.size());
        VectorCoderOutput dst(out);
        bool completed = false;
        ppmd_decode(src, dst, data.size(), 16, 20, nullptr, &completed);
        dst.flush();
        if (out != data)
            state.SkipWithError("round trip failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
    state.counters["ratio"] = double(coded.size()) / double(data.size());
}

BENCHMARK(BM_PpmdEncode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PpmdDecode)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
