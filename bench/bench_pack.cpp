// Packs of mixed files: building (compress + encrypt) and unpacking (decrypt + decompress), per
// compression method. The files are made once, deterministically: text, structured binary data
// and data that is already compressed (high entropy), in sizes from a few KiB to several MiB,
// 200 MB in all (OSM_BENCH_PACK_MB changes the total). Throughput counts the bytes of the files.
// Beside them, the build of a folder of many files of similar size (64 files of 1 MiB: text,
// structured binary data) with 8 coding threads against one, in alternating rounds; the ratio
// comes at the end.
#include "Crypt/Compress.h"
#include "Crypt/Pack.h"
#include "bench_ratio.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Build and extract must pass the same key for unpacking to work.
const char KEY[] = "benchmark vault key";

// Stops at exactly n bytes, cutting the last word if needed. For n=7 with "vault" drawn first, the
// output is "vault pa". About one separator in 11 is a newline.
std::vector<char> text_data(std::size_t n, std::mt19937& gen)
{
    static const char* const words[] = {"vault", "pack", "record", "header", "window", "the", "of", "and",
        "compress", "checksum", "stream", "directory", "file", "name", "owner", "title", "server", "client"};
    std::vector<char> b;
    b.reserve(n);
    while (b.size() < n) {
        const char* w = words[gen() % (sizeof words / sizeof *words)];
        for (const char* p = w; *p && b.size() < n; ++p)
            b.push_back(*p);
        if (b.size() < n)
            b.push_back(gen() % 11 == 0 ? '\n' : ' ');
    }
    return b;
}

// Records of a table: counters, small numbers and repeated fields.
std::vector<char> binary_data(std::size_t n, std::mt19937& gen)
{
    // Each 16-byte record holds four uint32 in host byte order. When n is not a multiple of 16,
    // the trailing n%16 bytes keep their zero initial value: n=40 gives two records and 8 zero
    // bytes.
    std::vector<char> b(n);
    uint32_t counter = gen();
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
        uint32_t fields[4] = {counter++, uint32_t(gen() % 1000), 0x00010002u, uint32_t(gen() % 7)};
        std::memcpy(&b[i], fields, sizeof fields);
    }
    return b;
}

// Each byte is the low 8 bits of one generator output, so the data is close to incompressible.
std::vector<char> random_data(std::size_t n, std::mt19937& gen)
{
    std::vector<char> b(n);
    for (auto& c : b)
        c = char(gen());
    return b;
}

// Built on first use through corpus(). Files go to root/src/folderK with K=n%5. items holds the
// folders, not the files.
struct Corpus {
    fs::path root;
    uint64_t bytes = 0;
    std::vector<fs::path> items;

    Corpus()
    {
        const char* mb = std::getenv("OSM_BENCH_PACK_MB");
        // A non-numeric value makes atoi return 0, which makes total 0. Then no file is written,
        // and items stays empty.
        uint64_t total = uint64_t(mb ? std::atoi(mb) : 200) << 20;
        root = fs::temp_directory_path() / ("osm_bench_pack_" + std::to_string(getpid()));
        fs::create_directories(root / "src");
        std::mt19937 gen(12345);
        int n = 0;
        while (bytes < total) {
            // Sizes are 4096<<k for k in 0..11. The clamp makes the last file end exactly at
            // total: with 1 MiB left and 8 MiB drawn, the file is 1 MiB.
            std::size_t size = std::size_t(4096) << (gen() % 12); // 4 KiB .. 8 MiB
            size = std::size_t(std::min<uint64_t>(size, total - bytes));
            // The kind cycles text, binary, random, and the extension follows the kind.
            int kind = n % 3;
            auto data = kind == 0 ? text_data(size, gen) : kind == 1 ? binary_data(size, gen) : random_data(size, gen);
            fs::path dir = root / "src" / ("folder" + std::to_string(n % 5));
            fs::create_directories(dir);
            static const char* const ext[] = {".txt", ".dat", ".zip"};
            std::ofstream(dir / ("file" + std::to_string(n) + ext[kind]), std::ios::binary)
                .write(data.data(), std::streamsize(data.size()));
            bytes += size;
            ++n;
        }
        // Fewer than five folders exist when fewer than five files were written.
        for (int i = 0; i < 5 && i < n; ++i)
            items.push_back(root / "src" / ("folder" + std::to_string(i)));
    }
    ~Corpus()
    {
        // The error_code overload keeps cleanup at exit from throwing.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Called before the timed loops, so generating the corpus is never measured. It is removed at
// program exit.
Corpus& corpus()
{
    static Corpus c;
    return c;
}

std::u16string U(const fs::path& p)
{
    return utf8_to_u16(p.string());
}

// Only PPMD is probed, by compressing a small temporary file; a zero return means the method is
// available. The probe and its .rec output are removed either way.
bool method_available(int method)
{
    if (method != COMPRESS_PPMD)
        return true;
    fs::path dir = fs::temp_directory_path();
    fs::path src = dir / ("osm_bench_probe_" + std::to_string(getpid()));
    std::ofstream(src) << "probe probe probe probe probe probe";
    bool ok = compress_file(U(src).c_str(), U(fs::path(src.string() + ".rec")).c_str(), nullptr, {}, method) == 0;
    fs::remove(src);
    fs::remove(src.string() + ".rec");
    return ok;
}

// The file list carries the method and one file entry per item, here whole folders. workers goes
// straight to set_workers and is 0 unless given. A nonzero return throws, ending the run.
void build_pack(const std::vector<fs::path>& items, int method, const fs::path& pack, unsigned workers = 0)
{
    xml list;
    list.create_h0("filelist");
    list.set_text_h0("filelist/title", "benchmark");
    list.set_text_h0("filelist/owner", "bench");
    list.set_int_h0("filelist/compress", method);
    for (const fs::path& item : items) {
        list.append_h0("filelist/file");
        list.set_text_h0("filelist/file/fullfilename", item.c_str());
    }
    Pack p;
    p.set_workers(workers);
    if (p.create_from_file_list(&list, U(pack).c_str(), KEY, {}))
        throw std::runtime_error("pack build failed");
}

// Each iteration overwrites the same pack path. Throughput counts the corpus bytes, not the pack's
// size. pack_MB and files_MB are in MiB, taken from the last build before the pack is removed.
void BM_PackBuild(benchmark::State& state)
{
    int method = int(state.range(0));
    if (!method_available(method)) {
        state.SkipWithError("method not available");
        return;
    }
    Corpus& c = corpus();
    fs::path pack = c.root / ("build" + std::to_string(method) + ".pack");
    for (auto _ : state)
        build_pack(c.items, method, pack);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
    state.counters["pack_MB"] = double(fs::file_size(pack)) / (1 << 20);
    state.counters["files_MB"] = double(c.bytes) / (1 << 20);
    fs::remove(pack);
}

void BM_PackExtract(benchmark::State& state)
{
    int method = int(state.range(0));
    if (!method_available(method)) {
        state.SkipWithError("method not available");
        return;
    }
    Corpus& c = corpus();
    // The pack is built once, untimed. Before each timed extraction the output folder is removed,
    // also untimed, so every extraction starts from an absent folder.
    fs::path pack = c.root / ("extract" + std::to_string(method) + ".pack");
    build_pack(c.items, method, pack);
    fs::path out = c.root / "out";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        Pack p;
        if (p.extract_pack(U(pack).c_str(), U(out).c_str(), KEY, {}))
            state.SkipWithError("unpacking failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
    fs::remove_all(out);
    fs::remove(pack);
}

// 64 files of 1 MiB, text and structured binary data in turn.
struct Similar {
    // The process id in the name keeps concurrent runs apart.
    fs::path root = fs::temp_directory_path() / ("osm_bench_similar_" + std::to_string(getpid()));
    uint64_t bytes = 0;
    // Even i gives text and odd i gives binary, from seed 777, for 64 MiB in total.
    Similar()
    {
        std::mt19937 gen(777);
        fs::create_directories(root / "similar");
        for (int i = 0; i < 64; ++i) {
            auto data = i % 2 ? binary_data(1 << 20, gen) : text_data(1 << 20, gen);
            std::ofstream(root / "similar" / ("f" + std::to_string(i)), std::ios::binary)
                .write(data.data(), std::streamsize(data.size()));
            bytes += data.size();
        }
    }
    ~Similar()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Both lambdas build the same folder with PPMD into the same pack path, one with 8 workers and one
// with 1. Each returns the pack's size in bytes, and they go to bench_ratio::paired under the two
// names with s.bytes.
void BM_PackBuildWorkers(benchmark::State& state)
{
    static Similar s;
    const fs::path pack = s.root / "w.pack";
    bench_ratio::paired(state, "pack_build/8_workers", "pack_build/1_worker", s.bytes,
                        [&] { build_pack({s.root / "similar"}, COMPRESS_PPMD, pack, 8); return std::size_t(fs::file_size(pack)); },
                        [&] { build_pack({s.root / "similar"}, COMPRESS_PPMD, pack, 1); return std::size_t(fs::file_size(pack)); });
    fs::remove(pack);
}

} // namespace

// Real time is measured because the worker threads' CPU time would hide any speed-up.
BENCHMARK(BM_PackBuildWorkers)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PackBuild)->Arg(COMPRESS_LZSS)->Arg(COMPRESS_LZARI)->Arg(COMPRESS_PPMD)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PackExtract)->Arg(COMPRESS_LZSS)->Arg(COMPRESS_LZARI)->Arg(COMPRESS_PPMD)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) { return bench_ratio::run(argc, argv); }
