// Helpers of the decompression fuzz targets: a private folder for the record and its target,
// and the sealing of a record with its (unkeyed) checksum, so that inputs reach the decoders.
#pragma once

#include "Crypt/Base64.h"
#include "Crypt/Compress.h"
#include "Crypt/Sha1.h"
#include "fuzz_support.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace fuzz_compress {

// Inputs start with a 3-byte big-endian uncompressed size; the rest is the coded bytes.
constexpr std::size_t SIZE_BYTES = 3;
constexpr uint64_t MAX_SIZE = 1u << 20;

inline uint64_t take_size(const uint8_t*& data, std::size_t& size)
{
    uint64_t n = 0;
    for (std::size_t i = 0; i < SIZE_BYTES && size > 0; ++i, ++data, --size)
        n = (n << 8) | *data;
    return n % (MAX_SIZE + 1);
}

// A private folder for the run's files, removed with everything in it when the process ends.
inline const std::string& work_dir()
{
    static const std::string dir = fuzz_support::private_dir("fuzzcmp");
    return dir;
}

// Sets the checksum field of a record (when it has one) to the digest of the record.
inline void seal(std::vector<uint8_t>& record)
{
    static const char tag[] = "<checksum/>";
    auto at = std::search(record.begin(), record.end(), tag, tag + 11);
    if (at == record.end() || record.end() - at < 11 + 28)
        return;
    at += 11;
    std::fill(at, at + 28, uint8_t('0'));
    unsigned char digest[SHA1_DIGEST_SIZE];
    sha1_digest(record.data(), record.size(), digest);
    char text[28];
    base64_encode(digest, sizeof digest, text, sizeof text);
    std::copy(text, text + 28, at);
}

// Writes the record to a file and decompresses it into the folder; removes both afterwards.
inline void decompress_record(const std::vector<uint8_t>& record)
{
    std::string path = work_dir() + "/record";
    std::string target = work_dir() + "/target";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(record.data()), std::streamsize(record.size()));
    }
    decompress_file(utf8_to_u16(path).c_str(), utf8_to_u16(target).c_str(), nullptr);
    unlink(target.c_str());
    unlink(path.c_str());
}

// A record of the given method around the coded bytes.
inline void decompress_coded(const char* method, const uint8_t* data, std::size_t size)
{
    uint64_t n = take_size(data, size);
    std::string head = std::string("<compress><method/>") + method + "<name/>f<size/>" + std::to_string(n) +
                       "<datetime/>2025-01-01T00:00:00Z<checksum/>0000000000000000000000000000</compress>";
    std::vector<uint8_t> record(head.begin(), head.end());
    record.insert(record.end(), data, data + size);
    seal(record);
    decompress_record(record);
}

} // namespace fuzz_compress
