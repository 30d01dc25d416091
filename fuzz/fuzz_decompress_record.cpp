// Whole records: header and coded bytes as given, the checksum recomputed so that the header
// parser and every method's reader are reached.
#include "fuzz_compress_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> record(data, data + size);
    fuzz_compress::seal(record);
    fuzz_compress::decompress_record(record);
    return 0;
}
