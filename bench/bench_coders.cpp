// Speed (MB/s of uncompressed data) and ratio (compressed / uncompressed) of the coders of the
// compressed-file record on a fixed corpus of about 8 MB (text, source code, binary data, all
// generated deterministically), beside zlib level 6 and xz level 6 (libraries) and the gzip -6,
// zstd -3 and 7zz PPMd (order 16, 20 MiB) programs on the same data; the ratios of our coders
// to the programs come at the end. Everything is timed on the wall clock.
#include "Crypt/CoderIO.h"
#include "Crypt/Lzari.h"
#include "Crypt/Lzss.h"
#include "bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef OSM_HAVE_PPMD
#include "Crypt/Ppmd.h"
#endif
#ifdef OSM_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef OSM_HAVE_LZMA
#include <lzma.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// Prose: words drawn with a skewed distribution, sentences and paragraphs.
Bytes make_text(std::size_t n, std::mt19937& gen)
{
    static const char* const words[] = {"the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as",
        "with", "was", "on", "be", "by", "vault", "file", "server", "client", "pack", "record", "key", "user",
        "directory", "encrypted", "compressed", "window", "stream", "header", "checksum", "session", "request",
        "reply", "catalog", "rights", "owner", "password", "folder", "document", "settings", "progress"};
    const std::size_t count = sizeof words / sizeof *words;
    std::geometric_distribution<int> pick(0.12);
    Bytes b;
    int in_sentence = 0;
    while (b.size() < n) {
        std::string w = words[std::size_t(pick(gen)) % count];
        if (in_sentence == 0)
            w[0] = char(w[0] - 32);
        append(b, w);
        if (++in_sentence > 6 + int(gen() % 12)) {
            append(b, gen() % 5 == 0 ? ".\n\n" : ". ");
            in_sentence = 0;
        } else {
            append(b, gen() % 11 == 0 ? ", " : " ");
        }
    }
    b.resize(n);
    return b;
}

// C++-like source: functions with declarations, calls, loops and comments.
Bytes make_source(std::size_t n, std::mt19937& gen)
{
    static const char* const names[] = {"count", "size", "buffer", "offset", "length", "handle", "node",
        "result", "index", "value", "text", "name", "flags", "position", "limit"};
    static const char* const types[] = {"int", "uint32_t", "std::size_t", "bool", "const char*", "uint64_t"};
    auto nm = [&] { return std::string(names[gen() % 15]) + (gen() % 3 ? "" : "_" + std::to_string(gen() % 9)); };
    Bytes b;
    int fn = 0;
    while (b.size() < n) {
        append(b, "// Returns the " + nm() + " of the " + nm() + ", or 0 when there is none.\n");
        append(b, std::string("static ") + types[gen() % 6] + " compute_" + nm() + "_" + std::to_string(fn++) +
                      "(" + types[gen() % 6] + " " + nm() + ", " + types[gen() % 6] + " " + nm() + ")\n{\n");
        int lines = 3 + int(gen() % 10);
        for (int i = 0; i < lines; ++i) {
            switch (gen() % 4) {
            case 0: append(b, "    " + std::string(types[gen() % 6]) + " " + nm() + " = " + nm() + " + " + std::to_string(gen() % 100) + ";\n"); break;
            case 1: append(b, "    if (" + nm() + " >= " + nm() + ")\n        return " + nm() + ";\n"); break;
            case 2: append(b, "    for (std::size_t i = 0; i < " + nm() + "; ++i)\n        " + nm() + "[i] = " + nm() + "[i];\n"); break;
            default: append(b, "    " + nm() + " = check_" + nm() + "(" + nm() + ", " + std::to_string(gen() % 1000) + ");\n"); break;
            }
        }
        append(b, "    return " + nm() + ";\n}\n\n");
    }
    b.resize(n);
    return b;
}

// Binary: records of little-endian integers with small steps, float tables, and random blocks.
Bytes make_binary(std::size_t n, std::mt19937& gen)
{
    Bytes b;
    uint32_t counter = 1000;
    while (b.size() < n) {
        switch (gen() % 3) {
        case 0:
            for (int i = 0; i < 512; ++i) {
                counter += gen() % 16;
                uint32_t rec[4] = {counter, uint32_t(gen() % 4), 0x00010000u, uint32_t(i)};
                const auto* p = reinterpret_cast<const uint8_t*>(rec);
                b.insert(b.end(), p, p + sizeof rec);
            }
            break;
        case 1:
            for (int i = 0; i < 1024; ++i) {
                float f = float(i % 100) * 0.25f + float(gen() % 8);
                uint8_t raw[4];
                std::memcpy(raw, &f, 4);
                b.insert(b.end(), raw, raw + 4);
            }
            break;
        default:
            for (int i = 0; i < 4096; ++i)
                b.push_back(uint8_t(gen()));
            break;
        }
    }
    b.resize(n);
    return b;
}

const Bytes& corpus()
{
    static const Bytes data = [] {
        std::mt19937 gen(20260101);
        Bytes all = make_text(3u << 20, gen);
        Bytes src = make_source(3u << 20, gen);
        Bytes bin = make_binary(2u << 20, gen);
        all.insert(all.end(), src.begin(), src.end());
        all.insert(all.end(), bin.begin(), bin.end());
        return all;
    }();
    return data;
}

using CoderFn = bool (*)(CoderInput&, CoderOutput&, uint64_t, const ProgressFn&);

Bytes run(CoderFn fn, const Bytes& in, uint64_t size)
{
    Bytes out;
    MemoryCoderInput input(in.data(), in.size());
    VectorCoderOutput output(out);
    if (!fn(input, output, size, nullptr))
        throw std::runtime_error("coder failed");
    output.flush();
    return out;
}

void report(benchmark::State& state, std::size_t coded)
{
    const Bytes& data = corpus();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.counters["ratio"] = double(coded) / double(data.size());
}

template <CoderFn Encode>
void BM_compress(benchmark::State& state)
{
    const Bytes& data = corpus();
    std::size_t coded = 0;
    for (auto _ : state)
        coded = run(Encode, data, data.size()).size();
    report(state, coded);
}

template <CoderFn Encode, CoderFn Decode>
void BM_decompress(benchmark::State& state)
{
    const Bytes& data = corpus();
    Bytes coded = run(Encode, data, data.size());
    for (auto _ : state) {
        Bytes back = run(Decode, coded, data.size());
        if (back != data)
            state.SkipWithError("round trip differs");
        benchmark::DoNotOptimize(back.data());
    }
    report(state, coded.size());
}

BENCHMARK(BM_compress<lzss_encode>)->Name("lzss/compress")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decompress<lzss_encode, lzss_decode>)->Name("lzss/decompress")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_compress<lzari_encode>)->Name("lzari/compress")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decompress<lzari_encode, lzari_decode>)->Name("lzari/decompress")->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef OSM_HAVE_PPMD
// PPMd with the writer's parameters, order 16 and 20 MiB.
bool ppmd_enc(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress)
{
    bool completed = false;
    return ppmd_encode(in, out, size, 16, 20, progress, &completed) == 0 && completed;
}
bool ppmd_dec(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress)
{
    bool completed = false;
    return ppmd_decode(in, out, size, 16, 20, progress, &completed) == 0 && completed;
}
BENCHMARK(BM_compress<ppmd_enc>)->Name("ppmd/compress")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decompress<ppmd_enc, ppmd_dec>)->Name("ppmd/decompress")->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

#ifdef OSM_HAVE_ZLIB
Bytes zlib_compress(const Bytes& in)
{
    uLongf n = compressBound(uLong(in.size()));
    Bytes out(n);
    if (compress2(out.data(), &n, in.data(), uLong(in.size()), 6) != Z_OK)
        throw std::runtime_error("zlib failed");
    out.resize(n);
    return out;
}

void BM_zlib_compress(benchmark::State& state)
{
    std::size_t coded = 0;
    for (auto _ : state)
        coded = zlib_compress(corpus()).size();
    report(state, coded);
}

void BM_zlib_decompress(benchmark::State& state)
{
    const Bytes& data = corpus();
    Bytes coded = zlib_compress(data);
    Bytes back(data.size());
    for (auto _ : state) {
        uLongf n = uLongf(back.size());
        if (uncompress(back.data(), &n, coded.data(), uLong(coded.size())) != Z_OK || n != data.size())
            state.SkipWithError("zlib round trip failed");
        benchmark::DoNotOptimize(back.data());
    }
    report(state, coded.size());
}
BENCHMARK(BM_zlib_compress)->Name("zlib6/compress")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_decompress)->Name("zlib6/decompress")->Unit(benchmark::kMillisecond);
#endif

#ifdef OSM_HAVE_LZMA
Bytes xz_compress(const Bytes& in)
{
    Bytes out(lzma_stream_buffer_bound(in.size()));
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("xz failed");
    out.resize(pos);
    return out;
}

void BM_xz_compress(benchmark::State& state)
{
    std::size_t coded = 0;
    for (auto _ : state)
        coded = xz_compress(corpus()).size();
    report(state, coded);
}

void BM_xz_decompress(benchmark::State& state)
{
    const Bytes& data = corpus();
    Bytes coded = xz_compress(data);
    Bytes back(data.size());
    for (auto _ : state) {
        uint64_t limit = UINT64_MAX;
        std::size_t in_pos = 0, out_pos = 0;
        if (lzma_stream_buffer_decode(&limit, 0, nullptr, coded.data(), &in_pos, coded.size(), back.data(), &out_pos,
                                      back.size()) != LZMA_OK || out_pos != data.size())
            state.SkipWithError("xz round trip failed");
        benchmark::DoNotOptimize(back.data());
    }
    report(state, coded.size());
}
BENCHMARK(BM_xz_compress)->Name("xz6/compress")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xz_decompress)->Name("xz6/decompress")->Unit(benchmark::kMillisecond);
#endif

// ---- Reference programs on the same corpus --------------------------------------------------

struct Program {
    const char* name;       // benchmark name prefix
    const char* program;    // what must be on the PATH
    const char* compress;   // command with {in} and {out}
    const char* decompress; // command with {out}, writing to standard output
};

const Program kPrograms[] = {
    {"gzip6", "gzip", "gzip -6 -c '{in}' > '{out}'", "gzip -dc '{out}'"},
    {"zstd3", "zstd", "zstd -3 -T1 -q -f -c '{in}' > '{out}'", "zstd -dc -q '{out}'"},
    {"7zz_ppmd", "7zz", "7zz a -t7z -m0=PPMd:o=16:mem=20m -mmt=1 -bd -bso0 -bsp0 -y '{out}' '{in}'",
     "7zz e -so -bd '{out}'"},
};

std::string fill(std::string cmd, const std::string& in, const std::string& out)
{
    for (std::size_t at; (at = cmd.find("{in}")) != std::string::npos;)
        cmd.replace(at, 4, in);
    for (std::size_t at; (at = cmd.find("{out}")) != std::string::npos;)
        cmd.replace(at, 5, out);
    return cmd;
}

void BM_program_compress(benchmark::State& state, const Program& p)
{
    const std::string in = bench_ratio::scratch_file("corpus.bin", corpus());
    const std::string out = bench_ratio::scratch_dir() + "/corpus." + p.name;
    bench_ratio::program_compress(state, p.program, fill(p.compress, in, out), out, corpus().size());
}

void BM_program_decompress(benchmark::State& state, const Program& p)
{
    const std::string in = bench_ratio::scratch_file("corpus.bin", corpus());
    const std::string out = bench_ratio::scratch_dir() + "/corpus." + p.name;
    bench_ratio::program_decompress(state, p.program, fill(p.compress, in, out),
                                    fill(p.decompress, in, out) + " > /dev/null", out, corpus().size());
}

const bool registered = [] {
    for (const Program& p : kPrograms) {
        benchmark::RegisterBenchmark((std::string(p.name) + "/compress").c_str(), BM_program_compress, p)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark((std::string(p.name) + "/decompress").c_str(), BM_program_decompress, p)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    // The LZ coders beside the general compressors, PPMd beside the other PPMd.
    for (const char* way : {"/compress", "/decompress"}) {
        for (const char* ours : {"lzss", "lzari"})
            for (const char* anchor : {"gzip6", "zstd3"})
                bench_ratio::compare(std::string(ours) + way, std::string(anchor) + way);
        bench_ratio::compare(std::string("ppmd") + way, std::string("7zz_ppmd") + way);
    }
    return true;
}();

} // namespace

int main(int argc, char** argv) { return bench_ratio::run(argc, argv); }
