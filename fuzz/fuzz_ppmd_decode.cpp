// Decodes arbitrary bytes as PPMd data. Bytes 0-1: output size, capped at 8 bytes per coded byte
// (the decoder reads zeros past the end of its input, which would only repeat one path); byte 2:
// order (bits 0-3), and bit 7 chooses the coder's own entry with 1 MiB of model memory or a
// model of 24 to 96 KiB (bits 4-6) whose memory runs out, so restarts happen on short inputs.
// The decoder must produce exactly the requested size without any fault, whatever the data.
#include "Crypt/Ppmd.h"
#include "Crypt/PpmdModel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint64_t out_size = std::min<uint64_t>(uint64_t(data[0]) | uint64_t(data[1]) << 8, 8 * uint64_t(size - 3));
    const int order = 2 + data[2] % 15;
    std::vector<uint8_t> out;
    {
        MemoryCoderInput in(data + 3, size - 3);
        VectorCoderOutput sink(out);
        if (data[2] & 0x80) {
            bool completed = false;
            if (ppmd_decode(in, sink, out_size, order, 1, nullptr, &completed) != 0 || !completed)
                std::abort();
        } else {
            const uint32_t heap = 96 * 256 * (1 + ((data[2] >> 4) & 3));
            std::vector<uint8_t> block(heap + 2 * ppmd::UNIT_SIZE);
            ppmd::Model model(block.data(), 1, order, heap);
            ppmd::RangeDecoder rc(in);
            for (uint64_t i = 0; i < out_size; ++i)
                sink.put_byte(uint8_t(model.decode_byte(rc)));
        }
    }
    if (out.size() != out_size)
        std::abort();
    return 0;
}
