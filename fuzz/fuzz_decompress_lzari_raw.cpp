// The lzari decoder on its own: fuzz input = 3-byte size + coded bytes, decoded in memory.
#include "Crypt/Lzari.h"
#include "fuzz_compress_support.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t n = fuzz_compress::take_size(data, size);
    std::vector<uint8_t> out;
    MemoryCoderInput in(data, size);
    VectorCoderOutput sink(out);
    bool ok = lzari_decode(in, sink, n, nullptr);
    sink.flush();
    if (out.size() > n || (ok && out.size() != n))
        std::abort();
    return 0;
}
