// Speed (MB/s of uncompressed data) and ratio (compressed / uncompressed) of the coders of the
// compressed-file record on a fixed corpus of about 8 MB (text, source code, binary data, all
// generated deterministically), each in memory beside a library in memory on the same data:
// LZSS and LZARI beside zlib level 6 and zstd level 3, PPMd beside xz level 6. Each pair runs in
// alternating rounds on the wall clock; a library the build did not find is told as a missing
// reference and the program exits with 1. (bench_ppmd sets PPMd beside the 7zz program, file
// to file.)
#include "Crypt/CoderIO.h"
#include "Crypt/Lzari.h"
#include "Crypt/Lzss.h"
#include "bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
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
#ifdef OSM_HAVE_ZSTD
#include <zstd.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the bytes of s without a terminator, so the generators can build byte vectors from
// strings.
void append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// Prose: words drawn with a skewed distribution, sentences and paragraphs.
Bytes make_text(std::size_t n, std::mt19937& gen)
{
    static const char* const words[] = {"the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as",
        "with", "was", "on", "be", "by", "vault", "file", "server", "client", "pack", "record", "key", "user",
        "directory", "encrypted", "compressed", "window", "stream", "header", "checksum", "session", "request",
        "reply", "catalog", "rights", "owner", "password", "folder", "document", "settings", "progress"};
    const std::size_t count = sizeof words / sizeof *words;
    // A geometric draw with p=0.12 averages about 7.3, and the modulo by count below wraps larger
    // values. As a result the first words in the table are picked far more often than the rest.
    std::geometric_distribution<int> pick(0.12);
    Bytes b;
    int in_sentence = 0;
    while (b.size() < n) {
        std::string w = words[std::size_t(pick(gen)) % count];
        // Every word in the table is lowercase ASCII, so subtracting 32 uppercases the first
        // letter of each sentence.
        if (in_sentence == 0)
            w[0] = char(w[0] - 32);
        append(b, w);
        // The limit is drawn again on every word, between 6 and 17, so sentence lengths vary. One
        // sentence end in five starts a new paragraph.
        if (++in_sentence > 6 + int(gen() % 12)) {
            append(b, gen() % 5 == 0 ? ".\n\n" : ". ");
            in_sentence = 0;
        } else {
            append(b, gen() % 11 == 0 ? ", " : " ");
        }
    }
    // The last append can overshoot n, and this cuts the result back to exactly n bytes.
    b.resize(n);
    return b;
}

// C++-like source: functions with declarations, calls, loops and comments.
Bytes make_source(std::size_t n, std::mt19937& gen)
{
    static const char* const names[] = {"count", "size", "buffer", "offset", "length", "handle", "node",
        "result", "index", "value", "text", "name", "flags", "position", "limit"};
    static const char* const types[] = {"int", "uint32_t", "std::size_t", "bool", "const char*", "uint64_t"};
    // Two draws in three give a bare name, and one in three adds a suffix from _0 to _8.
    auto nm = [&] { return std::string(names[gen() % 15]) + (gen() % 3 ? "" : "_" + std::to_string(gen() % 9)); };
    Bytes b;
    int fn = 0;
    while (b.size() < n) {
        append(b, "// Returns the " + nm() + " of the " + nm() + ", or 0 when there is none.\n");
        // The function counter keeps every generated function name distinct even when the random
        // parts repeat.
        append(b, std::string("static ") + types[gen() % 6] + " compute_" + nm() + "_" + std::to_string(fn++) +
                      "(" + types[gen() % 6] + " " + nm() + ", " + types[gen() % 6] + " " + nm() + ")\n{\n");
        // Each body gets 3 to 12 statements, each drawn from four shapes.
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
                // Each record is 16 bytes written in the host's byte order; 512 of them add 8192
                // bytes. The counter grows by 0 to 15 per record, which gives a coder small,
                // regular differences to exploit.
                uint32_t rec[4] = {counter, uint32_t(gen() % 4), 0x00010000u, uint32_t(i)};
                const auto* p = reinterpret_cast<const uint8_t*>(rec);
                b.insert(b.end(), p, p + sizeof rec);
            }
            break;
        case 1:
            for (int i = 0; i < 1024; ++i) {
                // The values are i%100 * 0.25 plus 0 to 7. memcpy copies the float's bytes without
                // type punning, and 1024 floats add 4096 bytes.
                float f = float(i % 100) * 0.25f + float(gen() % 8);
                uint8_t raw[4];
                std::memcpy(raw, &f, 4);
                b.insert(b.end(), raw, raw + 4);
            }
            break;
        default:
            // 4096 random bytes form a block that the coders can hardly compress.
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
    // Built once, on first use, as a function-local static. The three generators share one seeded
    // engine in a fixed order, so the corpus is the same on every run. It is 3 MiB of text, 3 MiB
    // of source and 2 MiB of binary, 8388608 bytes in all. Changing the order of the calls or
    // their sizes changes every byte that follows.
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

// Runs one coder over an in-memory input and appends to a fresh vector. size is the uncompressed
// length in both directions: decoding uses it to know how much to produce. A false return throws,
// which aborts the measurement.
Bytes run(CoderFn fn, const Bytes& in, uint64_t size)
{
    Bytes out;
    MemoryCoderInput input(in.data(), in.size());
    VectorCoderOutput output(out);
    if (!fn(input, output, size, nullptr))
        throw std::runtime_error("coder failed");
    // Called after the coder returns and before the vector is handed back.
    output.flush();
    return out;
}

#ifdef OSM_HAVE_PPMD
// PPMd with the writer's parameters, order 16 and 20 MiB.
bool ppmd_enc(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress)
{
    bool completed = false;
    // Success needs both a zero return and the completed flag. The parameters 16 and 20 are the
    // order and the size in MiB named in the comment above.
    return ppmd_encode(in, out, size, 16, 20, progress, &completed) == 0 && completed;
}
bool ppmd_dec(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress)
{
    bool completed = false;
    return ppmd_decode(in, out, size, 16, 20, progress, &completed) == 0 && completed;
}
#endif

// A reference library: compress and decompress in memory; `missing` names why it cannot run.
struct Library {
    // When the build lacks the library, both function objects are empty and missing holds the text
    // handed to bench_ratio::paired.
    const char* name;
    std::function<Bytes(const Bytes&)> compress;
    std::function<void(const Bytes& coded, Bytes& out)> decompress;
    const char* missing = nullptr;
};

Library zlib6()
{
#ifdef OSM_HAVE_ZLIB
    return {"zlib6",
            [](const Bytes& in) {
                // compressBound gives the worst-case size. compress2 then replaces n with the real
                // length, and the vector is shrunk to it.
                uLongf n = compressBound(uLong(in.size()));
                Bytes out(n);
                if (compress2(out.data(), &n, in.data(), uLong(in.size()), 6) != Z_OK)
                    throw std::runtime_error("zlib failed");
                out.resize(n);
                return out;
            },
            [](const Bytes& coded, Bytes& out) {
                // uncompress needs out sized to the original length in advance. A different
                // decoded length counts as a failure.
                uLongf n = uLongf(out.size());
                if (uncompress(out.data(), &n, coded.data(), uLong(coded.size())) != Z_OK || n != out.size())
                    throw std::runtime_error("zlib round trip failed");
            }};
#else
    return {"zlib6", nullptr, nullptr, "the build found no zlib (zlib1g-dev)"};
#endif
}

Library zstd3()
{
#ifdef OSM_HAVE_ZSTD
    return {"zstd3",
            [](const Bytes& in) {
                Bytes out(ZSTD_compressBound(in.size()));
                // ZSTD_compress returns either the compressed size or an error code, and
                // ZSTD_isError tells them apart.
                std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
                if (ZSTD_isError(n))
                    throw std::runtime_error("zstd failed");
                out.resize(n);
                return out;
            },
            [](const Bytes& coded, Bytes& out) {
                std::size_t n = ZSTD_decompress(out.data(), out.size(), coded.data(), coded.size());
                if (ZSTD_isError(n) || n != out.size())
                    throw std::runtime_error("zstd round trip failed");
            }};
#else
    return {"zstd3", nullptr, nullptr, "the build found no libzstd (libzstd-dev)"};
#endif
}

Library xz6()
{
#ifdef OSM_HAVE_LZMA
    return {"xz6",
            [](const Bytes& in) {
                Bytes out(lzma_stream_buffer_bound(in.size()));
                std::size_t pos = 0;
                // Preset 6 with a CRC64 check. pos starts at 0 and ends as the number of bytes
                // written.
                if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &pos,
                                            out.size()) != LZMA_OK)
                    throw std::runtime_error("xz failed");
                out.resize(pos);
                return out;
            },
            [](const Bytes& coded, Bytes& out) {
                // UINT64_MAX places no limit on the decoder's memory, and flags 0 asks for no
                // extra checks.
                uint64_t limit = UINT64_MAX;
                std::size_t in_pos = 0, out_pos = 0;
                if (lzma_stream_buffer_decode(&limit, 0, nullptr, coded.data(), &in_pos, coded.size(), out.data(),
                                              &out_pos, out.size()) != LZMA_OK ||
                    out_pos != out.size())
                    throw std::runtime_error("xz round trip failed");
            }};
#else
    return {"xz6", nullptr, nullptr, "the build found no liblzma (liblzma-dev)"};
#endif
}

void BM_compress(benchmark::State& state, const char* ours, CoderFn encode, Library lib)
{
    const Bytes& data = corpus();
    // Both lambdas return the compressed size and process data.size() uncompressed bytes per
    // round. They capture data and the by-value lib copy by reference, so they must not outlive
    // this call.
    bench_ratio::paired(state, std::string(ours) + "/compress", std::string(lib.name) + "/compress", data.size(),
                        [&] { return run(encode, data, data.size()).size(); },
                        [&] { return lib.compress(data).size(); }, lib.missing ? lib.missing : "");
}

void BM_decompress(benchmark::State& state, const char* ours, CoderFn encode, CoderFn decode, Library lib)
{
    const Bytes& data = corpus();
    // Our coded form and the library's are made once, outside timing, so only decompression is
    // measured. When the library is missing, theirs stays empty.
    const Bytes coded = run(encode, data, data.size());
    const Bytes theirs = lib.missing ? Bytes() : lib.compress(data);
    // Sized to the corpus in advance because the library decoders write into a buffer of exactly
    // the original size.
    Bytes back(data.size());
    bench_ratio::paired(state, std::string(ours) + "/decompress", std::string(lib.name) + "/decompress", data.size(),
                        [&] {
                            // The comparison with the corpus runs inside our timed lambda, so its
                            // cost is counted on our side.
                            if (run(decode, coded, data.size()) != data)
                                throw std::runtime_error("round trip differs");
                            return coded.size();
                        },
                        [&] {
                            lib.decompress(theirs, back);
                            return theirs.size();
                        },
                        lib.missing ? lib.missing : "");
}

// Registration runs during static initialization. Each coder is paired with each of its anchors,
// giving names such as "lzss_vs_zlib6/compress". LZSS and LZARI face zlib and zstd, and PPMd faces
// xz only when the build has it. Every pair runs five iterations on real time.
const bool registered = [] {
    struct Coder {
        const char* name;
        CoderFn encode, decode;
        std::vector<Library> anchors;
    };
    std::vector<Coder> coders = {{"lzss", lzss_encode, lzss_decode, {zlib6(), zstd3()}},
                                 {"lzari", lzari_encode, lzari_decode, {zlib6(), zstd3()}}};
#ifdef OSM_HAVE_PPMD
    coders.push_back({"ppmd", ppmd_enc, ppmd_dec, {xz6()}});
#endif
    for (const Coder& c : coders)
        for (const Library& lib : c.anchors) {
            std::string pair = std::string(c.name) + "_vs_" + lib.name;
            benchmark::RegisterBenchmark((pair + "/compress").c_str(), BM_compress, c.name, c.encode, lib)
                ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
            benchmark::RegisterBenchmark((pair + "/decompress").c_str(), BM_decompress, c.name, c.encode, c.decode,
                                         lib)
                ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
        }
    return true;
}();

} // namespace

// All benchmarks are already registered, so main only passes the arguments to bench_ratio::run.
int main(int argc, char** argv) { return bench_ratio::run(argc, argv); }
