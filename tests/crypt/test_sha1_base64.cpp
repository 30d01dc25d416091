#include "Crypt/Base64.h"
#include "Crypt/Sha1.h"

#include "Sys/SysError.h"
#include "TestSupport.h"
#include "crypt_test_hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using crypt_test::hex;
using crypt_test::sha1_hex;

std::string b64(const std::string& in)
{
    std::vector<char> out(base64_encoded_length(in.size()) + 1, '#');
    std::size_t n = 99;
    EXPECT_EQ(base64_encode(in.data(), in.size(), out.data(), out.size(), &n), 0);
    EXPECT_EQ(n, base64_encoded_length(in.size()));
    EXPECT_EQ(out[n], 0);
    return std::string(out.data(), n);
}

} // namespace

// ---- SHA-1 ----------------------------------------------------------------------------------

// FIPS 180 examples: one-block, two-block and the million-"a" message.
TEST(Sha1, StandardVectors)
{
    for (const crypt_test::Sha1Vector& c : crypt_test::sha1_vectors())
        EXPECT_EQ(sha1_hex(c.msg), c.digest) << c.msg.size() << " bytes";
}

// Any split of the message over calls gives the same digest, and the context hashes the next
// message after sha1_final without a new sha1_init.
TEST(Sha1, SplitsAndReuse)
{
    std::string msg;
    for (int i = 0; i < 300; ++i)
        msg += char(i * 37 + 11);
    unsigned char want[SHA1_DIGEST_SIZE];
    sha1_digest(msg.data(), msg.size(), want);

    Sha1Context ctx;
    sha1_init(&ctx);
    for (char c : msg)
        sha1_update(&ctx, &c, 1);
    unsigned char got[SHA1_DIGEST_SIZE];
    sha1_final(&ctx, got);
    EXPECT_EQ(hex(got, 20), hex(want, 20)) << "one byte per call";

    for (std::size_t cut : {0, 1, 55, 56, 63, 64, 65, 128, 299, 300}) {
        sha1_update(&ctx, msg.data(), cut);
        sha1_update(&ctx, nullptr, 0);
        sha1_update(&ctx, msg.data() + cut, msg.size() - cut);
        sha1_final(&ctx, got); // the context is reused each time
        EXPECT_EQ(hex(got, 20), hex(want, 20)) << "cut at " << cut;
    }
    sha1_update(&ctx, "abc", 3);
    sha1_final(&ctx, got);
    EXPECT_EQ(hex(got, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The padding boundaries (55, 56 and 64 bytes and their neighbours) against the openssl command.
TEST(Sha1, PaddingBoundariesMatchOpenssl)
{
    if (!command_exists("openssl"))
        GTEST_SKIP() << "openssl command not installed";
    TempDir dir;
    for (std::size_t n : {54, 55, 56, 57, 63, 64, 65, 119, 120}) {
        std::string msg;
        for (std::size_t i = 0; i < n; ++i)
            msg += char('A' + i % 26);
        write_file_text(dir / "m", msg);
        std::string out;
        ASSERT_EQ(run_command("openssl dgst -sha1 -r '" + (dir / "m").string() + "'", &out), 0);
        EXPECT_EQ(out.substr(0, 40), sha1_hex(msg)) << n << " bytes";
    }
}

// ---- Base64 ---------------------------------------------------------------------------------

TEST(Base64, Rfc4648VectorsBothWays)
{
    struct Case {
        const char* plain;
        const char* text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b64(c.plain), c.text);
        char out[16];
        std::size_t n = 99;
        ASSERT_EQ(base64_decode(c.text, std::strlen(c.text), out, sizeof out, &n), 0) << c.text;
        EXPECT_EQ(std::string(out, n), c.plain);
        EXPECT_EQ(out[n], 0);
    }
    // Every byte value survives the round trip.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    std::string text = b64(all);
    std::vector<char> back(256);
    std::size_t n = 0;
    ASSERT_EQ(base64_decode(text.data(), text.size(), back.data(), back.size(), &n), 0);
    EXPECT_EQ(std::string(back.data(), n), all);
}

// A digest into exactly 28 characters writes no NUL (the checksum writers overwrite a field in
// place); one byte less fails; one byte more also terminates.
TEST(Base64, EncodeOutputSizes)
{
    unsigned char digest[20];
    sha1_digest("abc", 3, digest);
    struct Case {
        std::size_t size;
        int result;
        std::size_t written;
        bool nul;
    } cases[] = {{28, 0, 28, false}, {27, 1, 24, false}, {29, 0, 28, true}};
    for (const Case& c : cases) {
        char out[40];
        std::memset(out, '#', sizeof out);
        std::size_t n = 99;
        set_error_code(0);
        EXPECT_EQ(base64_encode(digest, 20, out, c.size, &n), c.result) << c.size;
        EXPECT_EQ(n, c.written);
        if (c.result) {
            EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
        } else {
            EXPECT_EQ(out[27], '=');
        }
        EXPECT_EQ(out[c.written], c.nul ? 0 : '#') << c.size;
    }
    char out[1] = {'#'};
    std::size_t n = 99;
    EXPECT_EQ(base64_encode("", 0, out, 1, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(base64_encode("", 0, nullptr, 0, &n), 0);
}

TEST(Base64, DecodeRules)
{
    struct Case {
        std::string text;
        int result;
        std::string bytes; // decoded (also the part decoded before a failure)
    } cases[] = {
        {"QQ==", 0, "A"},
        {"QUI=", 0, "AB"},
        {"QQ=A", 0, "A"},          // a "=" in third place: the fourth character is not used
        {"QQ==QUJD", 0, "AABC"},   // padding in the middle is accepted
        {"QUJDR", 1, ""},          // not a multiple of 4
        {"QU-D", 1, ""},           // outside the alphabet
        {"QUJD=QQQ", 1, "ABC"},    // "=" first in a group, after one good group
        {"Q=QQ", 1, ""},           // "=" second in a group
        {"QUJD\x80QQQ", 1, "ABC"}, // a high byte
        {std::string("QUJ\0", 4), 1, ""}, // a NUL inside the length
    };
    for (const Case& c : cases) {
        char out[16];
        std::size_t n = 99;
        set_error_code(0);
        EXPECT_EQ(base64_decode(c.text.data(), c.text.size(), out, sizeof out, &n), c.result) << c.text;
        EXPECT_EQ(std::string(out, n), c.bytes) << c.text;
        if (c.result) {
            EXPECT_EQ(get_error_code(), err::BAD_DATA) << c.text;
        }
    }
}

// The 28 characters of a digest decode into a 20-byte buffer without a NUL; a buffer one byte too
// short fails with the bytes that fitted.
TEST(Base64, DecodeOutputSizes)
{
    unsigned char digest[20];
    sha1_digest("abc", 3, digest);
    char text[29];
    ASSERT_EQ(base64_encode(digest, 20, text, sizeof text), 0);

    unsigned char out[24];
    std::memset(out, 0xAA, sizeof out);
    std::size_t n = 0;
    ASSERT_EQ(base64_decode(text, 28, out, 20, &n), 0);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(std::memcmp(out, digest, 20), 0);
    EXPECT_EQ(out[20], 0xAA);

    set_error_code(0);
    EXPECT_EQ(base64_decode(text, 28, out, 19, &n), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    EXPECT_EQ(n, 19u);
}
