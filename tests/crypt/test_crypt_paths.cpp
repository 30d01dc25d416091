// The two paths of AES and SHA-1: the processor's instructions and the portable code. Each path
// meets the standard vectors, and both give the same bytes for every key size, direction and
// run length (the instruction path works eight blocks at a time, so lengths around multiples of
// eight matter), and for every message length and split of SHA-1.
#include "Crypt/AES.h"
#include "Crypt/CpuFeatures.h"
#include "Crypt/Sha1.h"
#include "coder_test_data.h"
#include "crypt_test_hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using coder_test::Bytes;

using coder_test::random_bytes;
using crypt_test::hex;
using crypt_test::sha1_hex;
using crypt_test::unhex;

// Runs the test body on one path and restores the processor's choice afterwards.
class PathGuard {
public:
    explicit PathGuard(bool portable) { crypt_force_portable(portable); }
    ~PathGuard() { crypt_force_portable(false); }
};

enum class Path { Portable, Instructions };

std::string path_name(Path p) { return p == Path::Portable ? "Portable" : "Instructions"; }

bool path_available(Path p, bool (*cpu_has)())
{
    return p == Path::Portable || cpu_has();
}

class AesPathTest : public ::testing::TestWithParam<Path> {};

// FIPS-197 appendix C (all key sizes) and the AES-256 known-answer vector of appendix F.1.5 of
// SP 800-38A (four ECB blocks), through the block layer and the key-and-mode layer.
TEST_P(AesPathTest, StandardVectors)
{
    if (!path_available(GetParam(), crypt_cpu_has_aes))
        GTEST_SKIP() << "this processor has no AES instructions";
    PathGuard guard(GetParam() == Path::Portable);
    EXPECT_EQ(crypt_use_aes_instructions(), GetParam() == Path::Instructions);
    std::vector<crypt_test::AesVector> cases = crypt_test::fips197_vectors();
    cases.push_back({256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
                     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
                     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"});
    for (const crypt_test::AesVector& c : cases) {
        Bytes key = unhex(c.key), plain = unhex(c.plain);
        uint32_t rk[AES_MAX_ROUND_KEYS];
        int rounds = aes_expand_key_enc(rk, key.data(), c.bits);
        uint8_t out[16], back[16];
        aes_encrypt_block(rk, rounds, plain.data(), out);
        EXPECT_EQ(hex(out, 16), std::string(c.cipher, 32)) << c.bits;
        aes_expand_key_dec(rk, key.data(), c.bits);
        aes_decrypt_block(rk, rounds, out, back);
        EXPECT_EQ(hex(back, 16), hex(plain.data(), 16)) << c.bits;

        AesKeyInstance enc, dec;
        AesCipherInstance ci;
        ASSERT_EQ(aes_make_key(&enc, AES_ENCRYPT, c.bits, c.key), 0);
        ASSERT_EQ(aes_make_key(&dec, AES_DECRYPT, c.bits, c.key), 0);
        ASSERT_EQ(aes_cipher_init(&ci, AES_MODE_ECB, nullptr), 0);
        Bytes buf = plain;
        ASSERT_EQ(aes_encrypt_blocks(&ci, &enc, buf.data(), uint64_t(buf.size()) * 8, buf.data()), 0);
        EXPECT_EQ(hex(buf.data(), buf.size()), c.cipher) << c.bits;
        ASSERT_EQ(aes_decrypt_blocks(&ci, &dec, buf.data(), uint64_t(buf.size()) * 8, buf.data()), 0);
        EXPECT_TRUE(buf == plain) << c.bits;
    }
}

INSTANTIATE_TEST_SUITE_P(Crypt, AesPathTest, ::testing::Values(Path::Portable, Path::Instructions),
                         [](const auto& info) { return path_name(info.param); });

// The bytes of one path: whole blocks through the key-and-mode layer, the padded form, and
// single blocks through the block layer.
struct PathOutput {
    Bytes blocks, padded, single;
};

PathOutput run_path(bool portable, int bits, int direction, const std::string& key_hex, const Bytes& data)
{
    PathGuard guard(portable);
    PathOutput r;
    AesKeyInstance key;
    AesCipherInstance ci;
    EXPECT_EQ(aes_make_key(&key, direction, bits, key_hex.c_str()), 0);
    EXPECT_EQ(aes_cipher_init(&ci, AES_MODE_ECB, nullptr), 0);
    std::size_t whole = data.size() / 16 * 16;
    r.blocks.assign(data.begin(), data.begin() + std::ptrdiff_t(whole));
    auto fn = direction == AES_ENCRYPT ? aes_encrypt_blocks : aes_decrypt_blocks;
    EXPECT_EQ(fn(&ci, &key, r.blocks.data(), uint64_t(whole) * 8, r.blocks.data()), 0);
    if (direction == AES_ENCRYPT) {
        r.padded.resize(whole + 16);
        std::size_t n = 0;
        EXPECT_EQ(aes_encrypt_padded(&ci, &key, data.data(), data.size(), r.padded.data(), &n), 0);
        r.padded.resize(n);
    }
    r.single.resize(whole);
    for (std::size_t i = 0; i < whole; i += 16)
        (direction == AES_ENCRYPT ? aes_encrypt_block : aes_decrypt_block)(key.round_keys, key.rounds,
                                                                          data.data() + i, r.single.data() + i);
    return r;
}

// Both paths agree for all key sizes and both directions over run lengths around the eight-block
// stride, and decryption on one path undoes encryption on the other.
TEST(AesPaths, BothPathsGiveTheSameBytes)
{
    if (!crypt_cpu_has_aes())
        GTEST_SKIP() << "this processor has no AES instructions";
    const std::size_t lengths[] = {0, 5, 16, 17, 112, 127, 128, 129, 144, 255, 256, 1000, 4099, 65536};
    const int sizes[] = {128, 192, 256};
    uint32_t seed = 1;
    for (int bits : sizes) {
        Bytes raw = random_bytes(std::size_t(bits / 8), seed++);
        std::string key_hex = hex(raw.data(), raw.size());
        for (std::size_t len : lengths) {
            Bytes data = random_bytes(len, seed++);
            for (int direction : {AES_ENCRYPT, AES_DECRYPT}) {
                PathOutput a = run_path(true, bits, direction, key_hex, data);
                PathOutput b = run_path(false, bits, direction, key_hex, data);
                EXPECT_TRUE(a.blocks == b.blocks) << bits << " bits, " << len << " bytes, direction " << direction;
                EXPECT_TRUE(a.padded == b.padded) << bits << " bits, " << len << " bytes";
                EXPECT_TRUE(a.single == b.single) << bits << " bits, " << len << " bytes, direction " << direction;
                EXPECT_TRUE(a.blocks == a.single) << bits << " bits, " << len << " bytes, direction " << direction;
            }
            // Encrypted on the instruction path, decrypted on the portable one, and back.
            PathOutput enc = run_path(false, bits, AES_ENCRYPT, key_hex, data);
            PathOutput dec = run_path(true, bits, AES_DECRYPT, key_hex, enc.blocks);
            EXPECT_TRUE(Bytes(data.begin(), data.begin() + std::ptrdiff_t(dec.blocks.size())) == dec.blocks);
        }
    }
}

// Padded buffers of the system-facing layer round-trip across the paths.
TEST(AesPaths, PaddedBuffersCrossThePaths)
{
    if (!crypt_cpu_has_aes())
        GTEST_SKIP() << "this processor has no AES instructions";
    for (std::size_t len : {1u, 15u, 16u, 200u, 3000u}) {
        Bytes data = random_bytes(len, uint32_t(len));
        Bytes coded(len / 16 * 16 + 16), back(coded.size());
        std::size_t clen = 0, plen = 0;
        {
            PathGuard guard(false);
            AesContext ctx;
            ASSERT_EQ(aes_init(&ctx, AES_ENCRYPT, "a password"), 0);
            ASSERT_EQ(aes_encrypt_buffer(&ctx, data.data(), len, coded.data(), &clen), 0);
        }
        {
            PathGuard guard(true);
            AesContext ctx;
            ASSERT_EQ(aes_init(&ctx, AES_DECRYPT, "a password"), 0);
            ASSERT_EQ(aes_decrypt_buffer(&ctx, coded.data(), clen, back.data(), &plen), 0);
        }
        back.resize(plen);
        EXPECT_TRUE(back == data) << len;
    }
}

class Sha1PathTest : public ::testing::TestWithParam<Path> {};

TEST_P(Sha1PathTest, StandardVectors)
{
    if (!path_available(GetParam(), crypt_cpu_has_sha))
        GTEST_SKIP() << "this processor has no SHA instructions";
    PathGuard guard(GetParam() == Path::Portable);
    EXPECT_EQ(crypt_use_sha_instructions(), GetParam() == Path::Instructions);
    for (const crypt_test::Sha1Vector& c : crypt_test::sha1_vectors())
        EXPECT_EQ(sha1_hex(c.msg), c.digest) << c.msg.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Crypt, Sha1PathTest, ::testing::Values(Path::Portable, Path::Instructions),
                         [](const auto& info) { return path_name(info.param); });

// Every length from 0 to 300 bytes and a few long ones, hashed whole and in uneven pieces, gives
// the same digest on both paths.
TEST(Sha1Paths, BothPathsGiveTheSameDigests)
{
    if (!crypt_cpu_has_sha())
        GTEST_SKIP() << "this processor has no SHA instructions";
    Bytes data = random_bytes(70000, 99);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    lengths.insert(lengths.end(), {4095, 4096, 4097, 65536, 70000});
    for (std::size_t n : lengths) {
        std::string whole[2], pieces[2];
        for (int portable = 0; portable < 2; ++portable) {
            PathGuard guard(portable != 0);
            whole[portable] = sha1_hex(data.data(), n);
            Sha1Context ctx;
            sha1_init(&ctx);
            for (std::size_t at = 0, step = 1; at < n; at += step, step = step * 3 % 131 + 1)
                sha1_update(&ctx, data.data() + at, std::min(step, n - at));
            unsigned char d[SHA1_DIGEST_SIZE];
            sha1_final(&ctx, d);
            pieces[portable] = hex(d, sizeof d);
        }
        EXPECT_EQ(whole[0], whole[1]) << n;
        EXPECT_EQ(pieces[0], whole[0]) << n;
        EXPECT_EQ(pieces[1], whole[0]) << n;
    }
}

} // namespace
