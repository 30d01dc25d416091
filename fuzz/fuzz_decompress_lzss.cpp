// The lzss decoder through the record reader: fuzz input = 3-byte size + coded bytes, put
// into a sealed record and decompressed into a file.
#include "fuzz_compress_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_compress::decompress_coded("lt ", data, size);
    return 0;
}
