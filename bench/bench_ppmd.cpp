// PPMd coder speed and ratio on 8 MB of deterministic mixed data (text, source-like lines,
// binary records), with the writer's parameters (order 16, 20 MiB), beside the 7zz program's
// PPMd with the same order and memory on the same data (one thread, wall clock); the ratios
// come at the end.
#include "Crypt/Ppmd.h"
#include "bench_ratio.h"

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

BENCHMARK(BM_PpmdEncode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PpmdDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 7zz's PPMd, order 16 and 20 MiB, one thread.
struct SevenZip {
    std::string input = bench_ratio::scratch_file("sample.bin", sample());
    std::string coded = bench_ratio::scratch_dir() + "/sample.7z";
    std::string compress = "7zz a -t7z -m0=PPMd:o=16:mem=20m -mmt=1 -bd -bso0 -bsp0 -y '" + coded + "' '" + input + "'";
    std::string decompress = "7zz e -so -bd '" + coded + "' > /dev/null";
};

const SevenZip& seven_zip()
{
    static const SevenZip s;
    return s;
}

void BM_7zzPpmdEncode(benchmark::State& state)
{
    bench_ratio::program_compress(state, "7zz", seven_zip().compress, seven_zip().coded, sample().size());
}

void BM_7zzPpmdDecode(benchmark::State& state)
{
    bench_ratio::program_decompress(state, "7zz", seven_zip().compress, seven_zip().decompress, seven_zip().coded,
                                    sample().size());
}

BENCHMARK(BM_7zzPpmdEncode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_7zzPpmdDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

const bool compared = bench_ratio::compare("BM_PpmdEncode", "BM_7zzPpmdEncode") &&
                      bench_ratio::compare("BM_PpmdDecode", "BM_7zzPpmdDecode");

} // namespace

int main(int argc, char** argv) { return bench_ratio::run(argc, argv); }
