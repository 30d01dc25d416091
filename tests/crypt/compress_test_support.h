// Files and records for the compressed-record tests.
#pragma once

#include "Crypt/Base64.h"
#include "Crypt/Compress.h"
#include "Crypt/Sha1.h"
#include "Sys/SysError.h"
#include "TestSupport.h"
#include "coder_test_data.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace compress_test {

using coder_test::Bytes;

inline std::u16string U(const std::filesystem::path& p) { return utf8_to_u16(p.string()); }

// One call of a progress callback.
struct Call {
    unsigned code;
    std::u16string text;
    int64_t value;
};

// Records every progress call; answers false to refuse_code (from its refuse_from-th occurrence
// on).
struct Recorder {
    std::vector<Call> calls;
    unsigned refuse_code = 0;
    int refuse_from = 1;
    ProgressFn fn()
    {
        return [this](unsigned code, const char16_t* text, int64_t value) {
            calls.push_back({code, text ? text : u"", value});
            if (code == refuse_code) {
                int seen = 0;
                for (const Call& c : calls)
                    seen += c.code == code;
                return seen < refuse_from;
            }
            return true;
        };
    }
    int count(unsigned code) const
    {
        int n = 0;
        for (const Call& c : calls)
            n += c.code == code;
        return n;
    }
    std::vector<int64_t> values(unsigned code) const
    {
        std::vector<int64_t> v;
        for (const Call& c : calls)
            if (c.code == code)
                v.push_back(c.value);
        return v;
    }
};

inline void write_bytes(const std::filesystem::path& p, const Bytes& b)
{
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline Bytes read_bytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The header text of a record (up to and including "</compress>").
inline std::string header_of(const Bytes& record)
{
    std::string s(record.begin(), record.end());
    std::size_t end = s.find("</compress>");
    return end == std::string::npos ? std::string() : s.substr(0, end + 11);
}

// The text of one header field ("<name/>text" up to the next '<').
inline std::string field_of(const Bytes& record, const std::string& name)
{
    std::string h = header_of(record);
    std::string tag = "<" + name + "/>";
    std::size_t at = h.find(tag);
    if (at == std::string::npos)
        return "<missing>";
    at += tag.size();
    return h.substr(at, h.find('<', at) - at);
}

// Puts a correct checksum into a record whose bytes were changed (the checksum is not keyed).
inline void reseal(Bytes& record)
{
    std::string s(record.begin(), record.end());
    std::size_t at = s.find("<checksum/>");
    ASSERT_NE(at, std::string::npos);
    at += 11;
    ASSERT_LE(at + 28, record.size());
    std::fill(record.begin() + std::ptrdiff_t(at), record.begin() + std::ptrdiff_t(at + 28), uint8_t('0'));
    unsigned char digest[SHA1_DIGEST_SIZE];
    sha1_digest(record.data(), record.size(), digest);
    char text[28];
    ASSERT_EQ(base64_encode(digest, sizeof digest, text, sizeof text), 0);
    std::copy(text, text + 28, record.begin() + std::ptrdiff_t(at));
}

// A record built by hand: header fields as given, then the coded bytes, sealed.
inline Bytes make_record(const std::string& method, const std::string& name, const std::string& size,
                         const Bytes& coded, const std::string& date = "2025-06-07T08:09:10Z")
{
    std::string h = "<compress><method/>" + method + "<name/>" + name + "<size/>" + size + "<datetime/>" + date +
                    "<checksum/>0000000000000000000000000000</compress>";
    Bytes r(h.begin(), h.end());
    r.insert(r.end(), coded.begin(), coded.end());
    reseal(r);
    return r;
}

// A folder's files: relative path -> contents.
using Tree = std::map<std::string, Bytes>;

inline Tree read_tree(const std::filesystem::path& root)
{
    Tree t;
    if (!std::filesystem::exists(root))
        return t;
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            t[std::filesystem::relative(e.path(), root).string()] = read_bytes(e.path());
    return t;
}

inline void write_tree(const std::filesystem::path& root, const Tree& t)
{
    for (const auto& [name, bytes] : t) {
        std::filesystem::create_directories((root / name).parent_path());
        write_bytes(root / name, bytes);
    }
}

} // namespace compress_test
