// The encrypted-file reader on arbitrary input. The checksum is not keyed, so the target puts the
// right checksum into the input's checksum field first; the reader then gets past it and its
// header checks and decryption run on the rest. The same input also goes through the in-memory
// check and the encrypted-string decoder.
#include "Crypt/AesFile.h"
#include "Crypt/Base64.h"
#include "Crypt/Sha1.h"
#include "Sys/SysMem.h"
#include "fuzz_support.h"
#include "xml/StrUtil.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Writes the SHA-1 of the data (checksum field as 28 "0") into the field after the first
// "<checksum/>" within the largest header a reader takes.
void fix_checksum(std::vector<uint8_t>& data)
{
    std::string_view head(reinterpret_cast<const char*>(data.data()), std::min(data.size(), CRYPT_MAX_HEADER));
    std::size_t tag = head.find("<checksum/>");
    if (tag == std::string_view::npos || tag + 11 + SHA1_BASE64_SIZE > data.size())
        return;
    uint8_t* field = data.data() + tag + 11;
    std::memset(field, '0', SHA1_BASE64_SIZE);
    unsigned char digest[SHA1_DIGEST_SIZE];
    sha1_digest(data.data(), data.size(), digest);
    base64_encode(digest, sizeof digest, reinterpret_cast<char*>(field), SHA1_BASE64_SIZE);
}

const std::string& work_dir()
{
    static const std::string dir = fuzz_support::private_dir("fuzz_crypt_file");
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::vector<uint8_t> data(bytes, bytes + size);
    fix_checksum(data);

    CryptFileHeader header;
    int in_memory = aes_check_encrypted(data.data(), data.size(), &header);

    const std::string src = work_dir() + "/in", dst = work_dir() + "/out";
    const std::u16string wsrc = utf8_to_u16(src), wdst = utf8_to_u16(dst);
    FILE* f = std::fopen(src.c_str(), "wb");
    if (!f)
        std::abort();
    if (!data.empty())
        std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);

    int verified = aes_verify_file(wsrc.c_str());
    if (verified != in_memory)
        std::abort(); // the file and memory readers disagree
    // The header alone, of a sound file whose header ends in the end tag as written (the parser
    // also takes some damaged end tags).
    std::string head;
    const std::string_view tag("</crypt>");
    if (verified == 0 && header.header_length >= tag.size() &&
        std::string_view(reinterpret_cast<const char*>(data.data()) + header.header_length - tag.size(), tag.size()) ==
            tag &&
        (aes_read_header(wsrc.c_str(), &head) != 0 || head.size() != header.header_length ||
         std::memcmp(head.data(), data.data(), head.size()) != 0))
        std::abort(); // the header alone is not the header of the file
    int decrypted = aes_decrypt_file(wsrc.c_str(), wdst.c_str(), "pw");
    if (decrypted != verified || (decrypted == 0 && access(dst.c_str(), F_OK) != 0) ||
        (decrypted != 0 && access(dst.c_str(), F_OK) == 0))
        std::abort(); // a target must exist exactly when decryption succeeded
    unlink(dst.c_str());
    unlink(src.c_str());

    // The same bytes as an encrypted string.
    std::string text(reinterpret_cast<const char*>(bytes), size);
    char* out = nullptr;
    if (aes_decrypt_string(text.c_str(), &out, "pw") == 0 && out) {
        volatile std::size_t n = std::strlen(out); // must be terminated
        (void)n;
        mem_free(out);
    }
    return 0;
}
