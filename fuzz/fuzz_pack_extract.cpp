// Pack extraction on arbitrary input, with a fixed test key. The first byte chooses the form:
//   even: the rest is the pack file itself; its (unkeyed) checksum is put right first, so the
//         header, table of contents and body checks run on it;
//   odd:  the rest is a plain pack: a 2-byte big-endian length, that many bytes of "pack_info"
//         text, then the body. The target seals every record's checksum, encrypts the table and
//         the body under the key and writes the pack file, so the fuzzer reaches the record
//         framing, the stored names and the decoders directly.
// Every run unpacks into a fresh folder inside a watched area, asserts that nothing appeared
// outside that folder (nor in the temporary folder), that a failed unpacking left no folder and
// that a successful one wrote exactly the listed files, and wipes it.
#include "Crypt/AesFile.h"
#include "Crypt/Base64.h"
#include "Crypt/Pack.h"
#include "Crypt/Sha1.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char KEY[] = "fuzz pack key";

// Puts the SHA-1 of bytes [0, n) (with the field as 28 "0") into the field after the first
// "<checksum/>" within the first limit bytes.
void seal(uint8_t* data, std::size_t n, std::size_t limit)
{
    std::string_view head(reinterpret_cast<const char*>(data), std::min(n, limit));
    std::size_t tag = head.find("<checksum/>");
    if (tag == std::string_view::npos || tag + 11 + SHA1_BASE64_SIZE > n)
        return;
    uint8_t* field = data + tag + 11;
    std::memset(field, '0', SHA1_BASE64_SIZE);
    unsigned char digest[SHA1_DIGEST_SIZE];
    sha1_digest(data, n, digest);
    base64_encode(digest, sizeof digest, reinterpret_cast<char*>(field), SHA1_BASE64_SIZE);
}

// Seals each length-prefixed record of a body.
void seal_records(std::vector<uint8_t>& body)
{
    std::size_t pos = 0;
    while (body.size() - pos >= 4) {
        uint32_t n = uint32_t(body[pos]) << 24 | uint32_t(body[pos + 1]) << 16 | uint32_t(body[pos + 2]) << 8 |
                     uint32_t(body[pos + 3]);
        pos += 4;
        if (n == 0 || n > body.size() - pos)
            return;
        seal(body.data() + pos, n, 1024);
        pos += n;
    }
}

bool write_file(const fs::path& p, const uint8_t* data, std::size_t n)
{
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f)
        return false;
    bool ok = n == 0 || std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

struct Area {
    fs::path base, input, area, out;
    Area()
    {
        char tmpl[] = "/tmp/fuzz_pack_extract.XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (!d)
            std::abort();
        base = d;
        input = base / "input";
        area = base / "area";
        out = area / "out";
        fs::create_directories(input);
        fs::create_directories(area);
        static fs::path made;
        made = base;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(made, ec);
        });
    }
};

Area& area()
{
    static Area a;
    return a;
}

std::vector<std::string> temp_files()
{
    std::vector<std::string> names;
    char16_t dir[PATH_BUF_UNITS];
    if (get_work_dir(dir, PATH_BUF_UNITS))
        return names;
    // Only this process's temporary names: other processes may share the folder.
    const std::string mine = std::to_string(getpid()) + "_";
    std::error_code ec;
    for (auto& e : fs::directory_iterator(u16_to_utf8(dir), ec))
        if (e.path().filename().string().rfind(mine, 0) == 0)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size == 0)
        return 0;
    Area& a = area();
    const fs::path pack = a.input / "p.pack", body_file = a.input / "p.body";
    std::error_code ec;
    fs::remove(pack, ec);

    if ((bytes[0] & 1) == 0) {
        std::vector<uint8_t> data(bytes + 1, bytes + size);
        seal(data.data(), data.size(), CRYPT_MAX_HEADER);
        if (!write_file(pack, data.data(), data.size()))
            std::abort();
    } else {
        if (size < 3)
            return 0;
        std::size_t info_len = std::size_t(bytes[1]) << 8 | bytes[2];
        if (info_len > size - 3)
            return 0;
        std::string info(reinterpret_cast<const char*>(bytes + 3), info_len);
        std::vector<uint8_t> body(bytes + 3 + info_len, bytes + size);
        seal_records(body);
        char* coded = nullptr;
        if (aes_encrypt_string(info.c_str(), &coded, KEY) || !write_file(body_file, body.data(), body.size()))
            return 0;
        int rc = aes_encrypt_file(utf8_to_u16(body_file.string()).c_str(), utf8_to_u16(pack.string()).c_str(), KEY,
                                  coded, "fuzz");
        mem_free(coded);
        fs::remove(body_file, ec);
        if (rc)
            return 0;
    }

    const std::vector<std::string> temp_before = temp_files();
    int calls = 0;
    ProgressFn progress = [&calls](unsigned, const char16_t*, int64_t) { return ++calls < 100000; };
    char16_t first[PATH_BUF_UNITS];
    {
        Pack p;
        int rc = p.extract_pack(utf8_to_u16(pack.string()).c_str(), utf8_to_u16(a.out.string()).c_str(), KEY,
                                progress, first);
        if (rc != 0) {
            // The target folder did not exist: a failed unpacking takes it away again.
            if (fs::exists(a.out))
                std::abort();
        } else {
            // Exactly the listed files, each where the table of contents puts it.
            std::set<fs::path> listed, found;
            for (const Pack::Entry& e : p.entries())
                listed.insert(fs::path(u16_to_utf8(e.target)).lexically_normal());
            if (fs::exists(a.out))
                for (auto& e : fs::recursive_directory_iterator(a.out))
                    if (!e.is_directory())
                        found.insert(e.path().lexically_normal());
            if (found != listed)
                std::abort();
        }
    }

    // Nothing outside the target folder: the area holds at most "out", the input folder only the
    // pack, and the temporary folder is as it was.
    for (auto& e : fs::directory_iterator(a.area))
        if (e.path() != a.out)
            std::abort();
    for (auto& e : fs::directory_iterator(a.input))
        if (e.path() != pack)
            std::abort();
    if (temp_files() != temp_before)
        std::abort();
    fs::remove_all(a.out, ec);
    fs::remove(pack, ec);
    return 0;
}
