// Encrypted files written and read back: byte 0 the owner's length, bytes 1-2 (big-endian) the
// pack information's length, byte 3 chooses the password (even: a fixed one, odd: the built-in
// key); then the owner, the pack information and the file's contents. An encryption that
// succeeds must verify, decrypt to exactly the contents and carry the owner and the pack
// information in its header as given; one that fails (a header that would not read back) leaves
// no target. An empty file succeeds without a target.
#include "Crypt/AesFile.h"
#include "Sys/SysError.h"
#include "fuzz_support.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

using fuzz_support::fault;

namespace {

const std::string& work_dir()
{
    static const std::string dir = fuzz_support::private_dir("fuzz_crypt_roundtrip");
    return dir;
}

std::string read_all(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text of a header field, or "(none)".
std::string field(xml& doc, const char* path)
{
    const char* text = nullptr;
    if (!doc.exists_h0(path))
        return "(none)";
    return doc.get_text_ptr_h0(path, &text) == 0 && text ? std::string(text) : std::string();
}

// A text as it reaches the encrypter: up to its first NUL.
std::string c_text(const uint8_t* p, std::size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    std::size_t owner_len = data[0], info_len = std::size_t(data[1]) << 8 | data[2];
    const char* password = (data[3] & 1) ? nullptr : "fuzz password";
    data += 4;
    size -= 4;
    owner_len = std::min(owner_len, size);
    const std::string owner = c_text(data, owner_len);
    data += owner_len;
    size -= owner_len;
    info_len = std::min(info_len, size);
    const std::string info = c_text(data, info_len);
    data += info_len;
    size -= info_len;
    const std::string contents(reinterpret_cast<const char*>(data), size);

    const std::string plain = work_dir() + "/plain", enc = work_dir() + "/enc", back = work_dir() + "/back";
    {
        std::ofstream out(plain, std::ios::binary | std::ios::trunc);
        out << contents;
    }
    const std::u16string wplain = utf8_to_u16(plain), wenc = utf8_to_u16(enc), wback = utf8_to_u16(back);
    const char* owner_arg = owner_len ? owner.c_str() : nullptr;
    const char* info_arg = info_len ? info.c_str() : nullptr;
    int rc = aes_encrypt_file(wplain.c_str(), wenc.c_str(), password, info_arg, owner_arg);
    if (rc != 0) {
        if (get_error_code() != err::BAD_PARAMETER || access(enc.c_str(), F_OK) == 0)
            fault("a failed encryption left a target or gave an unexpected code");
    } else if (contents.empty()) {
        if (access(enc.c_str(), F_OK) == 0)
            fault("an empty file was encrypted into a target");
    } else {
        const std::string file = read_all(enc);
        xml header;
        const char* end = nullptr;
        if (header.parse(nullptr, file.data(), file.size(), &end) != 0)
            fault("the header does not parse");
        if (field(header, "crypt/owner") != (owner_arg ? owner : "(none)") ||
            field(header, "crypt/pack_info") != (info_arg ? info : "(none)") ||
            field(header, "crypt/size") != std::to_string(contents.size()))
            fault("the header does not carry what was given");
        if (aes_verify_file(wenc.c_str()) != 0)
            fault("a fresh encrypted file does not verify");
        if (aes_decrypt_file(wenc.c_str(), wback.c_str(), password) != 0 || read_all(back) != contents)
            fault("the round trip differs");
    }
    unlink(plain.c_str());
    unlink(enc.c_str());
    unlink(back.c_str());
    return 0;
}
