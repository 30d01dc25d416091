// PPMd round trips through a model whose memory is a few dozen KiB instead of MiBs, so that on
// inputs of a few KiB the memory runs out, the model restarts and the allocator's rare paths
// (splitting, gluing free blocks) run. Byte 0: order (2 to 16); byte 1: model memory (24 KiB
// to 120 KiB); byte 2: how many times the rest is repeated (1 to 4), so that long contexts
// recur. The decoder must give back exactly the coded bytes.
#include "Crypt/CoderIO.h"
#include "Crypt/PpmdModel.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t HEAP_STEP = 96 * 256; // 24 KiB

std::vector<uint8_t> encode(const std::vector<uint8_t>& plain, int order, uint32_t heap)
{
    std::vector<uint8_t> block(heap + 2 * ppmd::UNIT_SIZE);
    std::vector<uint8_t> coded;
    {
        VectorCoderOutput out(coded);
        ppmd::Model model(block.data(), 1, order, heap);
        ppmd::RangeEncoder rc(out);
        for (uint8_t c : plain)
            model.encode_byte(rc, c);
        rc.flush();
    }
    return coded;
}

std::vector<uint8_t> decode(const std::vector<uint8_t>& coded, std::size_t size, int order, uint32_t heap)
{
    std::vector<uint8_t> block(heap + 2 * ppmd::UNIT_SIZE);
    std::vector<uint8_t> plain;
    {
        MemoryCoderInput in(coded.data(), coded.size());
        VectorCoderOutput out(plain);
        ppmd::Model model(block.data(), 1, order, heap);
        ppmd::RangeDecoder rc(in);
        for (std::size_t i = 0; i < size; ++i)
            out.put_byte(uint8_t(model.decode_byte(rc)));
    }
    return plain;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int order = ppmd::MIN_ORDER + data[0] % (ppmd::MAX_ORDER - ppmd::MIN_ORDER + 1);
    const uint32_t heap = HEAP_STEP * (1 + data[1] % 5);
    const int repeats = 1 + data[2] % 4;
    std::vector<uint8_t> plain;
    for (int r = 0; r < repeats; ++r)
        plain.insert(plain.end(), data + 3, data + size);
    std::vector<uint8_t> coded = encode(plain, order, heap);
    if (decode(coded, plain.size(), order, heap) != plain) {
        std::fprintf(stderr, "round trip differs (order %d, %u bytes of model memory)\n", order, heap);
        std::abort();
    }
    return 0;
}
