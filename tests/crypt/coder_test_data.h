// Inputs of several shapes for the coder and compressed-record tests.
#pragma once

#include "Crypt/CoderIO.h"
#include "Sys/Progress.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace coder_test {

using Bytes = std::vector<uint8_t>;

inline Bytes random_bytes(std::size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(gen());
    return b;
}

// Words from a small vocabulary with line breaks: compresses well, with long repeats.
inline Bytes text_bytes(std::size_t n, uint32_t seed)
{
    static const char* const words[] = {"vault", "pack", "record", "header", "window", "match",
        "the", "of", "and", "compress", "checksum", "stream", "directory", "file", "name"};
    std::mt19937 gen(seed);
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        const char* w = words[gen() % (sizeof words / sizeof *words)];
        for (const char* p = w; *p && b.size() < n; ++p)
            b.push_back(uint8_t(*p));
        if (b.size() < n)
            b.push_back(gen() % 9 == 0 ? '\n' : ' ');
    }
    return b;
}

// n bytes whose every byte from index `distance` on repeats the byte `distance` back.
inline Bytes periodic_bytes(std::size_t n, std::size_t distance, uint32_t seed)
{
    Bytes b = random_bytes(n, seed);
    for (std::size_t i = distance; i < n; ++i)
        b[i] = b[i - distance];
    return b;
}

// A mix of the shapes above, large enough for progress reports.
inline Bytes mixed_bytes(std::size_t n, uint32_t seed)
{
    Bytes b;
    b.reserve(n);
    uint32_t k = seed;
    while (b.size() < n) {
        Bytes part = (k % 3 == 0) ? random_bytes(50000, k) : (k % 3 == 1) ? text_bytes(200000, k)
                                                                            : Bytes(30000, uint8_t(k));
        b.insert(b.end(), part.begin(), part.end());
        ++k;
    }
    b.resize(n);
    return b;
}

using CoderFn = bool (*)(CoderInput&, CoderOutput&, uint64_t, const ProgressFn&);

inline bool run_coder(CoderFn fn, const Bytes& in, uint64_t size, Bytes* out,
                      const ProgressFn& progress = nullptr)
{
    out->clear();
    MemoryCoderInput input(in.data(), in.size());
    VectorCoderOutput output(*out);
    bool ok = fn(input, output, size, progress);
    output.flush();
    return ok;
}

} // namespace coder_test
