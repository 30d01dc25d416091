// The LZ coders' encoders and match finders in memory: byte 0 chooses LZSS (even) or LZARI
// (odd) and how the rest is stretched (bits 1-2: 1 to 4 copies, so that matches reach far back
// and across the window's end); the rest is the plain data. Coding must complete and decoding
// must give back exactly the plain bytes; a truncated code must never decode to more bytes.
#include "Crypt/CoderIO.h"
#include "Crypt/Lzari.h"
#include "Crypt/Lzss.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void fault(const char* what, bool lzari)
{
    std::fprintf(stderr, "%s: %s\n", lzari ? "lzari" : "lzss", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool lzari = data[0] & 1;
    const int copies = 1 + ((data[0] >> 1) & 3);
    std::vector<uint8_t> plain;
    for (int i = 0; i < copies; ++i)
        plain.insert(plain.end(), data + 1, data + size);

    std::vector<uint8_t> coded;
    {
        MemoryCoderInput in(plain.data(), plain.size());
        VectorCoderOutput out(coded);
        bool done = lzari ? lzari_encode(in, out, plain.size(), nullptr) : lzss_encode(in, out, plain.size(), nullptr);
        if (!done)
            fault("the encoder stopped", lzari);
    }
    std::vector<uint8_t> back;
    {
        MemoryCoderInput in(coded.data(), coded.size());
        VectorCoderOutput out(back);
        bool done = lzari ? lzari_decode(in, out, plain.size(), nullptr) : lzss_decode(in, out, plain.size(), nullptr);
        out.flush();
        if (!done || back != plain)
            fault("the round trip differs", lzari);
    }
    // Half the code: whatever comes out is a prefix of the plain bytes, never more than asked.
    if (coded.size() > 1) {
        std::vector<uint8_t> part;
        MemoryCoderInput in(coded.data(), coded.size() / 2);
        VectorCoderOutput out(part);
        lzari ? lzari_decode(in, out, plain.size(), nullptr) : lzss_decode(in, out, plain.size(), nullptr);
        out.flush();
        if (part.size() > plain.size())
            fault("a truncated code gave more bytes than asked", lzari);
    }
    return 0;
}
