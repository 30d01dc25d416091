// Bulk comparison of our AES-256-ECB and SHA-1 with OpenSSL's library on random data.
#include "Crypt/AES.h"
#include "Crypt/Sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#ifdef OSM_HAVE_OPENSSL
#include <openssl/evp.h>

namespace {

// Takes the low byte of each draw, so a fixed seed gives the same data on every run.
std::vector<uint8_t> random_vector(std::mt19937& rng, std::size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng());
    return v;
}

// Runs OpenSSL's cipher over the whole input in one update and one final call. The output has 32
// spare bytes because padding adds at most one 16-byte block. On any failure it returns an empty
// vector, so the caller's comparison fails instead of the helper.
std::vector<uint8_t> evp_aes256_ecb(const uint8_t* key, const std::vector<uint8_t>& in, bool encrypt,
                                    bool padding)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, padding ? 1 : 0);
    std::vector<uint8_t> out(in.size() + 32);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherUpdate(c, out.data(), &n1, in.data(), int(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(c);
    out.resize(ok ? std::size_t(n1 + n2) : 0);
    return out;
}

// The key maker takes its key as text: 32 bytes become 64 lowercase hex digits, high nibble first
// (0xA7 gives "a7").
std::string hex_key(const uint8_t* k)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        s += d[k[i] >> 4];
        s += d[k[i] & 15];
    }
    return s;
}

} // namespace

TEST(OpensslReference, AesEcbBlocksAndPadding)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> key = random_vector(rng, 32);
        // Lengths 0 to 4095 cover empty input, whole blocks and partial tails.
        std::size_t n = rng() % 4096;
        std::vector<uint8_t> plain = random_vector(rng, n);
        std::string text = hex_key(key.data());

        AesKeyInstance enc, dec;
        AesCipherInstance ci;
        ASSERT_EQ(aes_make_key(&enc, AES_ENCRYPT, 256, text.c_str()), 0);
        ASSERT_EQ(aes_make_key(&dec, AES_DECRYPT, 256, text.c_str()), 0);
        ASSERT_EQ(aes_cipher_init(&ci, AES_MODE_ECB, nullptr), 0);

        // Whole blocks without padding.
        std::vector<uint8_t> blocks(plain.begin(), plain.begin() + n / 16 * 16);
        std::vector<uint8_t> ours(blocks.size());
        // The length is given in bits: 48 bytes are passed as 384.
        ASSERT_EQ(aes_encrypt_blocks(&ci, &enc, blocks.data(), blocks.size() * 8, ours.data()), 0);
        EXPECT_EQ(ours, evp_aes256_ecb(key.data(), blocks, true, false)) << n;
        std::vector<uint8_t> back(ours.size());
        ASSERT_EQ(aes_decrypt_blocks(&ci, &dec, ours.data(), ours.size() * 8, back.data()), 0);
        EXPECT_EQ(back, blocks);

        // PKCS #7 padding.
        std::vector<uint8_t> padded(n / 16 * 16 + 16);
        std::size_t len = 0;
        // PKCS #7 always adds 1 to 16 bytes, so the buffer above holds the result. For example, n
        // = 32 gives 48.
        ASSERT_EQ(aes_encrypt_padded(&ci, &enc, plain.data(), n, padded.data(), &len), 0);
        padded.resize(len);
        if (n) { // an empty input gives nothing here, a padding block there
            EXPECT_EQ(padded, evp_aes256_ecb(key.data(), plain, true, true)) << n;
        }
        // Decryption is checked on OpenSSL's output, which includes the lone padding block of an
        // empty input.
        std::vector<uint8_t> theirs = evp_aes256_ecb(key.data(), plain, true, true);
        std::vector<uint8_t> plain2(theirs.size());
        ASSERT_EQ(aes_decrypt_padded(&ci, &dec, theirs.data(), theirs.size(), plain2.data(), &len), 0);
        plain2.resize(len);
        EXPECT_EQ(plain2, plain);
    }
}

// The password key is the raw key OpenSSL gets from the password's bytes repeated to 32.
TEST(OpensslReference, PasswordKeyMatchesRawKey)
{
    const char* password = "K\xc3\xb6nig-7";
    uint8_t raw[32];
    // strlen counts bytes, not characters, so the multibyte character's two bytes are repeated
    // like any other. With 8 bytes, the password fills the 32-byte key four times.
    std::size_t n = std::strlen(password);
    for (int i = 0; i < 32; ++i)
        raw[i] = uint8_t(password[i % n]);
    std::vector<uint8_t> plain(100, 0x5A);
    AesContext ctx;
    ASSERT_EQ(aes_init(&ctx, AES_ENCRYPT, password), 0);
    // 100 bytes plus 12 bytes of padding make 112, seven blocks.
    std::vector<uint8_t> out(112);
    std::size_t len = 0;
    ASSERT_EQ(aes_encrypt_buffer(&ctx, plain.data(), plain.size(), out.data(), &len), 0);
    out.resize(len);
    EXPECT_EQ(out, evp_aes256_ecb(raw, plain, true, true));
}

TEST(OpensslReference, Sha1RandomMessagesAndSplits)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        // Lengths 0 to 149 cross every place in the 64-byte block where the final padding and
        // length fall. Later rounds take random lengths below 100000.
        std::size_t n = round < 150 ? std::size_t(round) : rng() % 100000;
        std::vector<uint8_t> msg = random_vector(rng, n);
        unsigned char want[20], got[20];
        unsigned int wl = 0;
        EVP_Digest(msg.data(), msg.size(), want, &wl, EVP_sha1(), nullptr);
        Sha1Context ctx;
        sha1_init(&ctx);
        for (std::size_t i = 0; i < n;) {
            // A step may be 0, which feeds sha1_update an empty piece. The random splits check
            // that chunking does not change the digest.
            std::size_t step = std::min<std::size_t>(n - i, rng() % 200);
            sha1_update(&ctx, msg.data() + i, step);
            i += step;
        }
        sha1_final(&ctx, got);
        ASSERT_EQ(std::memcmp(want, got, 20), 0) << n;
    }
}

#else
// Without OpenSSL's library the suite still shows this test, as skipped.
TEST(OpensslReference, Skipped) { GTEST_SKIP() << "OpenSSL's library not found"; }
#endif
