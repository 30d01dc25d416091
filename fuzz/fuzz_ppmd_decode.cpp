// Decodes arbitrary bytes as PPMd data. Byte 0-1: output size (at most 64 KiB), byte 2: order
// and model memory (1 or 2 MiB); the rest is the coded data. The decoder must produce exactly the
// requested size without any fault, whatever the data.
#include "Crypt/Ppmd.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint64_t out_size = uint64_t(data[0]) | uint64_t(data[1]) << 8;
    const int order = 2 + data[2] % 15;
    const int mb = 1 + (data[2] >> 7);
    std::vector<uint8_t> out;
    {
        MemoryCoderInput in(data + 3, size - 3);
        VectorCoderOutput sink(out);
        bool completed = false;
        if (ppmd_decode(in, sink, out_size, order, mb, nullptr, &completed) != 0 || !completed)
            std::abort();
    }
    if (out.size() != out_size)
        std::abort();
    return 0;
}
