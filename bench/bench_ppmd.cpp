// PPMd coder speed and ratio on 8 MB of deterministic mixed data (text, source-like lines,
// binary records) and on 4 MB of random bytes, with the writer's parameters (order 16, 20 MiB):
//  - beside the coder as it was before its escape path was vectorised (a saved copy, in memory
//    both), which must code the very same bytes;
//  - beside the 7zz program's PPMd with the same order and memory (one thread), each side
//    reading the input file and writing its coded file, ours through the record writer and
//    reader (which add the SHA-1 checksum), theirs with the program's start-up.
// Every pair runs in alternating rounds on the wall clock; the ratios come at the end.
#include "Crypt/Compress.h"
#include "Crypt/Ppmd.h"
#include "Sys/SysError.h"
#include "bench_ratio.h"
#include "xml/StrUtil.h"
#include "ppmd_saved/PpmdModel.cpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <sys/mman.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes& sample()
{
    static const Bytes data = [] {
        // Each part is a third of 8 MiB (2796202 bytes): prose, then source-like lines, then
        // binary records, with the last part filling to exactly 8 MiB.
        const std::size_t part = 8u * 1048576 / 3;
        // A fixed seed makes the sample the same on every run, so both coders and every round see
        // the same bytes.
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
            // The index is the product of two uniform picks scaled back by 3000, so low indexes
            // come far more often, e.g. picks 100 and 200 give word 6.
            out.insert(out.end(), w.begin(), w.end());
            // About one word in twelve ends a line instead of taking a space.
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
        // Each record is 16 bytes: a counter, a value near seven times the counter, a word whose
        // fixed high bits carry one random low byte, and a fully random word.
        for (uint32_t i = 0; out.size() < 8u * 1048576; ++i) {
            uint32_t rec[4] = {i, uint32_t(i * 7 + rng() % 16), uint32_t(0x40000000u | (rng() & 0xFF)), uint32_t(rng())};
            // The records are copied in the host's byte order, so the exact bytes depend on the
            // machine, though both coders still get the same ones.
            const auto* p = reinterpret_cast<const uint8_t*>(rec);
            out.insert(out.end(), p, p + sizeof rec);
        }
        // The last record may overrun the 8 MiB by a few bytes; the cut makes the size exact.
        out.resize(8u * 1048576);
        return out;
    }();
    return data;
}

const Bytes& random_sample()
{
    static const Bytes data = [] {
        // Uniform bytes from a fixed seed leave the model nothing to learn, so this input measures
        // the coder's worst case.
        std::mt19937 rng(7);
        Bytes out(4u * 1048576);
        for (uint8_t& b : out)
            b = uint8_t(rng());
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
    // Order 16 and 20 are the writer's parameters; a non-zero return or a completed flag left
    // false both count as failure.
    if (ppmd_encode(src, dst, in.size(), 16, 20, nullptr, &completed) || !completed)
        throw std::runtime_error("ppmd_encode failed");
    // Bytes still held in the output's buffer reach the vector only on flush.
    dst.flush();
    return out;
}

// The saved coder's model block, had as the library has its own: aligned for huge pages and
// asked to get them.
std::unique_ptr<uint8_t, decltype(&std::free)> saved_block()
{
    constexpr std::size_t huge = 2u << 20;
    // aligned_alloc needs a size that is a multiple of the alignment, so the block is rounded up
    // to whole 2 MiB pages, e.g. a 21 MiB block becomes 22 MiB.
    const std::size_t size = (ppmd_saved::block_bytes(20) + huge - 1) / huge * huge;
    void* p = std::aligned_alloc(huge, size);
    // The advice's result is not checked; without huge pages the block still works.
    if (p)
        madvise(p, size, MADV_HUGEPAGE);
    return {static_cast<uint8_t*>(p), &std::free};
}

// The saved coder: the same loop over the saved model.
Bytes encode_saved(const Bytes& in)
{
    auto block = saved_block();
    if (!block)
        throw std::runtime_error("no memory for the saved coder");
    Bytes out;
    MemoryCoderInput src(in.data(), in.size());
    VectorCoderOutput dst(out);
    {
        // The model and range coder live in this scope so that rc.flush() writes the final range
        // bytes before dst.flush() moves them into out.
        auto model = std::make_unique<ppmd_saved::Model>(block.get(), 20, 16);
        ppmd_saved::RangeEncoder rc(dst);
        for (std::size_t i = 0; i < in.size(); ++i)
            model->encode_byte(rc, in[i]);
        rc.flush();
    }
    dst.flush();
    return out;
}

Bytes decode_saved(const Bytes& coded, std::size_t n)
{
    auto block = saved_block();
    if (!block)
        throw std::runtime_error("no memory for the saved coder");
    Bytes out;
    // The coded stream is decoded by count: n bytes are read, so the caller must pass the original
    // length.
    out.reserve(n);
    MemoryCoderInput src(coded.data(), coded.size());
    VectorCoderOutput dst(out);
    {
        auto model = std::make_unique<ppmd_saved::Model>(block.get(), 20, 16);
        ppmd_saved::RangeDecoder rc(src);
        for (std::size_t i = 0; i < n; ++i)
            dst.put_byte(uint8_t(model->decode_byte(rc)));
    }
    dst.flush();
    return out;
}

Bytes decode(const Bytes& coded, std::size_t n)
{
    Bytes out;
    out.reserve(n);
    MemoryCoderInput src(coded.data(), coded.size());
    VectorCoderOutput dst(out);
    bool completed = false;
    if (ppmd_decode(src, dst, n, 16, 20, nullptr, &completed) || !completed)
        throw std::runtime_error("ppmd_decode failed");
    dst.flush();
    return out;
}

// Ours against the saved coder on one input: the coded bytes must be the same.
void BM_AgainstSavedEncode(benchmark::State& state, const char* name, const Bytes& (*input)())
{
    const Bytes& data = input();
    Bytes mine, saved;
    bench_ratio::paired(state, std::string("ppmd/compress/") + name, std::string("saved_coder/compress/") + name,
                        data.size(), [&] { mine = encode(data); return mine.size(); },
                        [&] { saved = encode_saved(data); return saved.size(); });
    // Only the last round's outputs are compared; any mismatch stops the whole program with exit
    // code 2.
    if (mine != saved) {
        std::fprintf(stderr, "FAILED: the coder's bytes differ from the saved coder's on %s\n", name);
        std::exit(2);
    }
}

void BM_AgainstSavedDecode(benchmark::State& state, const char* name, const Bytes& (*input)())
{
    const Bytes& data = input();
    // The input is coded once, outside the timed rounds, and both decoders read these same bytes.
    const Bytes coded = encode(data);
    bench_ratio::paired(state, std::string("ppmd/decompress/") + name, std::string("saved_coder/decompress/") + name,
                        data.size(),
                        [&] {
                            if (decode(coded, data.size()) != data)
                                throw std::runtime_error("round trip failed");
                            // Both sides return the same coded size, so the size ratio of this
                            // pair is always 1.
                            return coded.size();
                        },
                        [&] {
                            if (decode_saved(coded, data.size()) != data)
                                throw std::runtime_error("saved coder's round trip failed");
                            return coded.size();
                        });
}

// Ours and 7zz, file to file: the record writer (PPMd order 16, 20 MiB, with its SHA-1) against
// the program with the same order and memory, one thread.
struct Files {
    // The members are set up on the first call to files(), which writes the sample to the scratch
    // folder once for every later round.
    std::string input = bench_ratio::scratch_file("sample.bin", sample());
    std::string ours = bench_ratio::scratch_dir() + "/sample.rec";
    std::string back = bench_ratio::scratch_dir() + "/sample.back";
    std::string theirs = bench_ratio::scratch_dir() + "/sample.7z";
    // Paths are put in single quotes for the shell; the archive is built from the file written
    // above.
    std::string compress = "7zz a -t7z -m0=PPMd:o=16:mem=20m -mmt=1 -bd -bso0 -bsp0 -y '" + theirs + "' '" + input + "'";
    // -so sends the extracted bytes to standard output, which is thrown away, so only decoding and
    // start-up are timed.
    std::string decompress = "7zz e -so -bd '" + theirs + "' > /dev/null";
};

const Files& files()
{
    static const Files f;
    return f;
}

std::string missing_7zz()
{
    // An empty string means the program is present; paired() takes a non-empty one as the reason
    // for skipping the pair.
    return bench_ratio::have_program("7zz") ? std::string() : std::string("the 7zz program is not installed");
}

std::size_t ours_to_file()
{
    const Files& f = files();
    // A non-zero return is failure, reported with the library's error code.
    if (compress_file(utf8_to_u16(f.input).c_str(), utf8_to_u16(f.ours).c_str(), nullptr, {}, COMPRESS_PPMD))
        throw std::runtime_error("compress_file failed: " + std::to_string(get_error_code()));
    // The file size includes the record writer's framing and checksum, so the size ratio compares
    // whole files.
    return std::size_t(bench_ratio::file_size(f.ours));
}

std::size_t theirs_to_file()
{
    const Files& f = files();
    // The old archive is removed first so that "7zz a" builds a new one each round instead of
    // updating the last one.
    bench_ratio::shell("rm -f '" + f.theirs + "'");
    if (!bench_ratio::shell(f.compress))
        throw std::runtime_error("7zz failed");
    return std::size_t(bench_ratio::file_size(f.theirs));
}

void BM_Against7zzEncode(benchmark::State& state)
{
    bench_ratio::paired(state, "ppmd/compress/file", "7zz_ppmd/compress/file", sample().size(), ours_to_file,
                        theirs_to_file, missing_7zz());
}

void BM_Against7zzDecode(benchmark::State& state)
{
    std::string missing = missing_7zz();
    if (missing.empty()) {
        // Both coded files are made once before the rounds; when 7zz is missing they are skipped,
        // and paired() then marks the pair missing.
        ours_to_file();
        theirs_to_file();
    }
    const Files& f = files();
    bench_ratio::paired(state, "ppmd/decompress/file", "7zz_ppmd/decompress/file", sample().size(),
                        [&] {
                            // The restored file from the previous round is removed so that each
                            // round writes it anew.
                            std::remove(f.back.c_str());
                            if (decompress_file(utf8_to_u16(f.ours).c_str(), utf8_to_u16(f.back).c_str(), {}))
                                throw std::runtime_error("decompress_file failed");
                            // Each side reports its own coded file's size, so the size column
                            // compares our record file with the 7z archive.
                            return std::size_t(bench_ratio::file_size(f.ours));
                        },
                        [&] {
                            if (!bench_ratio::shell(f.decompress))
                                throw std::runtime_error("7zz failed");
                            return std::size_t(bench_ratio::file_size(f.theirs));
                        },
                        missing);
}

const Bytes& mixed_input() { return sample(); }
const Bytes& random_input() { return random_sample(); }

// This runs during static initialisation, before main, so every pair is registered before
// bench_ratio::run(); Iterations(3) gives each pair three alternating rounds.
const bool registered = [] {
    struct Input {
        const char* name;
        const Bytes& (*get)();
    };
    // Each input is registered as both an encode pair and a decode pair against the saved coder.
    for (Input in : {Input{"mixed", mixed_input}, Input{"random", random_input}}) {
        benchmark::RegisterBenchmark((std::string("vs_saved/compress/") + in.name).c_str(), BM_AgainstSavedEncode,
                                     in.name, in.get)
            ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
        benchmark::RegisterBenchmark((std::string("vs_saved/decompress/") + in.name).c_str(), BM_AgainstSavedDecode,
                                     in.name, in.get)
            ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    }
    benchmark::RegisterBenchmark("vs_7zz/compress", BM_Against7zzEncode)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark("vs_7zz/decompress", BM_Against7zzDecode)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    return true;
}();

} // namespace

// The exit code is 1 when any reference was missing or failed.
int main(int argc, char** argv) { return bench_ratio::run(argc, argv); }
