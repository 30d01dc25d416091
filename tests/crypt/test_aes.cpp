/*
 * Checks the AES layer: the block and key-schedule functions against the FIPS-197 vectors, the
 * key-and-mode layer in ECB, turning a password into 64 hex characters of key text, the built-in
 * key used for a null or empty password, padded buffer encryption, and parameter checks. Failures
 * are a return of 1 with a code read through get_error_code, so tests clear it with
 * set_error_code(0) before each call they check. The built-in key is process-wide, and
 * BuiltinKeySetting resets it at both start and end so other tests see the default.
 */
#include "Crypt/AES.h"

#include "Sys/SysError.h"
#include "crypt_test_hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using crypt_test::hex;
using crypt_test::unhex;

// Every password, including null and empty, is expected to give a 256-bit key; the text is copied
// by its fixed length, so it needs no terminator.
std::string key_text_of(const char* password)
{
    AesContext ctx;
    EXPECT_EQ(aes_set_password(&ctx, password), 0);
    EXPECT_EQ(ctx.key_bits, 256);
    return std::string(ctx.key_text, AES_KEY_TEXT_CHARS);
}

// The extra character holds the terminator that the conversion to std::string relies on.
std::string builtin()
{
    char k[AES_BUILTIN_KEY_CHARS + 1];
    aes_builtin_key_hex(k);
    return k;
}

} // namespace

// FIPS-197 appendix C: the example vectors for all three key sizes, both directions, through the
// block layer and through the key-and-mode layer (in place).
TEST(Aes, Fips197AppendixC)
{
    for (const crypt_test::AesVector& c : crypt_test::fips197_vectors()) {
        const std::vector<uint8_t> plain = unhex(c.plain);
        std::vector<uint8_t> key = unhex(c.key);
        uint32_t rk[AES_MAX_ROUND_KEYS];
        uint8_t out[16], back[16];
        // The round count follows the key size: 128 gives 10, 192 gives 12, 256 gives 14.
        int rounds = aes_expand_key_enc(rk, key.data(), c.bits);
        EXPECT_EQ(rounds, c.bits / 32 + 6);
        aes_encrypt_block(rk, rounds, plain.data(), out);
        EXPECT_EQ(hex(out, 16), c.cipher) << c.bits;
        ASSERT_EQ(aes_expand_key_dec(rk, key.data(), c.bits), rounds);
        aes_decrypt_block(rk, rounds, out, back);
        EXPECT_EQ(hex(back, 16), hex(plain.data(), 16)) << c.bits;

        AesKeyInstance enc, dec;
        AesCipherInstance ci;
        ASSERT_EQ(aes_make_key(&enc, AES_ENCRYPT, c.bits, c.key), 0);
        ASSERT_EQ(aes_make_key(&dec, AES_DECRYPT, c.bits, c.key), 0);
        ASSERT_EQ(aes_cipher_init(&ci, AES_MODE_ECB, nullptr), 0);
        uint8_t buf[32];
        std::memcpy(buf, plain.data(), 16);
        std::memcpy(buf + 16, plain.data(), 16);
        // Lengths are in bits: 256 bits is both blocks, written in place; in ECB two equal
        // plaintext blocks give the same ciphertext twice.
        ASSERT_EQ(aes_encrypt_blocks(&ci, &enc, buf, 256, buf), 0);
        EXPECT_EQ(hex(buf, 32), std::string(c.cipher) + c.cipher);
        ASSERT_EQ(aes_decrypt_blocks(&ci, &dec, buf, 256, buf), 0);
        EXPECT_EQ(hex(buf, 16), hex(plain.data(), 16));
        // The second set of round keys is the encryption schedule in both directions.
        EXPECT_EQ(std::memcmp(enc.enc_round_keys, dec.enc_round_keys, sizeof enc.enc_round_keys), 0);
    }
    uint32_t rk[AES_MAX_ROUND_KEYS];
    uint8_t k[32] = {};
    // An unsupported key size gives 0 rounds instead of a schedule.
    EXPECT_EQ(aes_expand_key_enc(rk, k, 100), 0);
}

static std::string repeat(const std::string& unit, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += unit;
    return s;
}

// The password's bytes repeated to 32 bytes, as lower-case hexadecimal; bytes of 0x80 and above
// count like any other; only the first 32 bytes of a longer password count.
TEST(Aes, PasswordKey)
{
    const std::string p32 = "0123456789abcdefghijklmnopqrstuv";
    // "abc" repeated to 32 bytes is ten copies (30 bytes) plus "ab"; extra characters past 32 make
    // no difference, so p32 with a tail equals p32 alone.
    struct Case {
        std::string password;
        std::string key;
    } cases[] = {
        {"abc", repeat("616263", 10) + "6162"},
        {std::string(32, 'x'), repeat("78", 32)},
        {"\xc3\xa9", repeat("c3a9", 16)},
        {p32 + "EXTRA---", key_text_of(p32.c_str())},
        {"\xff", repeat("ff", 32)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(key_text_of(c.password.c_str()), c.key) << c.password;
    // Changing only the 32nd character changes the key, so that byte still counts.
    EXPECT_NE(key_text_of((p32.substr(0, 31) + "!").c_str()), key_text_of(p32.c_str()));
}

// A null and an empty password select the built-in key, which is a setting: validated, held for
// every thread, and back to the computed default on reset.
TEST(Aes, BuiltinKeySetting)
{
    aes_reset_builtin_key();
    const std::string def = builtin();
    // 64 hex characters are the 32 bytes of a 256-bit key.
    ASSERT_EQ(def.size(), 64u);
    EXPECT_EQ(def.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key_text_of(nullptr), def);
    EXPECT_EQ(key_text_of(""), def);
    // No one-character password from 1 to 255 reproduces the built-in key; character 0 would be
    // the empty password.
    for (int c = 1; c < 256; ++c) {
        char pw[2] = {char(c), 0};
        ASSERT_NE(key_text_of(pw), def) << c;
    }
    // The default uses many different digits (not a trivial pattern).
    EXPECT_GE(std::set<char>(def.begin(), def.end()).size(), 10u);

    // Wrong lengths (63, 65, empty) and a non-hex last character are each rejected with
    // BAD_PARAMETER and leave the key unchanged.
    const std::string bad[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                               std::string(63, 'a') + " ", ""};
    for (const std::string& b : bad) {
        set_error_code(0);
        EXPECT_EQ(aes_set_builtin_key_hex(b.c_str()), 1) << b;
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
        EXPECT_EQ(builtin(), def);
    }
    EXPECT_EQ(aes_set_builtin_key_hex(nullptr), 1);

    // Upper-case digits are accepted and stored in lower case.
    std::string mine = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
    ASSERT_EQ(aes_set_builtin_key_hex(mine.c_str()), 0);
    EXPECT_EQ(builtin(), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    EXPECT_EQ(key_text_of(""), builtin());
    aes_reset_builtin_key();
    EXPECT_EQ(builtin(), def);
}

// Padded encryption and decryption sizes and the padding rules.
TEST(Aes, PaddedBuffers)
{
    AesContext enc, dec;
    ASSERT_EQ(aes_init(&enc, AES_ENCRYPT, "secret"), 0);
    ASSERT_EQ(aes_init(&dec, AES_DECRYPT, "secret"), 0);

    for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 100}) {
        // out has room for one more block than whole blocks of input: 15 gives 16, 16 and 17 give
        // 32.
        std::vector<uint8_t> in(n), out(n / 16 * 16 + 16), back(out.size());
        for (std::size_t i = 0; i < n; ++i)
            in[i] = uint8_t(i * 7);
        // 99 is a sentinel, so the checks see that each call writes the length.
        std::size_t len = 99, blen = 99;
        ASSERT_EQ(aes_encrypt_buffer(&enc, in.data(), n, out.data(), &len), 0);
        // Empty input gives no output; otherwise the length rounds up to the next multiple of 16
        // strictly above n, so 16 becomes 32.
        EXPECT_EQ(len, n ? n / 16 * 16 + 16 : 0) << n;
        ASSERT_EQ(aes_decrypt_buffer(&dec, out.data(), len, back.data(), &blen), 0);
        EXPECT_EQ(blen, n);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin()));
        if (n == 16) {
            // The extra block is a whole block of the value 16.
            AesKeyInstance raw;
            // A plain key instance from the same key text decrypts the last block without removing
            // padding, to show the padding bytes.
            ASSERT_EQ(aes_make_key(&raw, AES_DECRYPT, 256, std::string(dec.key_text, 64).c_str()), 0);
            uint8_t last[16];
            aes_decrypt_block(raw.round_keys, raw.rounds, out.data() + 16, last);
            EXPECT_EQ(hex(last, 16), repeat("10", 16));
        }
    }
    std::size_t len = 99;
    EXPECT_EQ(aes_encrypt_buffer(&enc, nullptr, 5, nullptr, &len), 0);
    EXPECT_EQ(len, 0u);

    // Single blocks with a chosen last byte, encrypted without padding.
    AesKeyInstance raw;
    AesCipherInstance ci;
    ASSERT_EQ(aes_make_key(&raw, AES_ENCRYPT, 256, std::string(enc.key_text, 64).c_str()), 0);
    ASSERT_EQ(aes_cipher_init(&ci, AES_MODE_ECB, nullptr), 0);
    // Each block is encrypted without padding, then padded decryption judges its last byte: above
    // 16 fails, 0 returns all 16 bytes, 16 returns none, 1 returns 15, and 3 returns 13 only when
    // the two bytes before it are also 3.
    struct Case {
        uint8_t last;
        uint8_t fill; // the 15 bytes before it
        int result;
        std::size_t out;
    } cases[] = {
        {17, 17, 1, 0}, {0, 1, 0, 16}, {16, 16, 0, 0}, {1, 9, 0, 15}, {3, 3, 0, 13}, {3, 4, 1, 0},
    };
    for (const Case& c : cases) {
        uint8_t block[16], out[16];
        std::memset(block, c.fill, 15);
        block[15] = c.last;
        ASSERT_EQ(aes_encrypt_blocks(&ci, &raw, block, 128, block), 0);
        set_error_code(0);
        std::size_t n = 99;
        EXPECT_EQ(aes_decrypt_buffer(&dec, block, 16, out, &n), c.result) << int(c.last);
        if (c.result) {
            EXPECT_EQ(get_error_code(), err::BAD_DATA);
        } else {
            EXPECT_EQ(n, c.out) << int(c.last);
        }
    }
    // 17 bytes is not a whole number of blocks, so decryption fails with BAD_DATA.
    uint8_t seventeen[17] = {}, out[17];
    set_error_code(0);
    EXPECT_EQ(aes_decrypt_buffer(&dec, seventeen, 17, out, &len), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
}

TEST(Aes, BadParameters)
{
    const std::string good(64, 'a');
    AesKeyInstance key;
    AesCipherInstance ci;
    // Key text must be exactly bits / 4 hex characters, the direction 0 or 1, and the size a
    // supported one; each failure sets BAD_PARAMETER.
    struct Case {
        const char* what;
        int direction;
        int bits;
        std::string text;
    } cases[] = {
        {"letter g", 0, 256, std::string(63, 'a') + "g"},
        {"short text", 0, 256, std::string(62, 'a')},
        {"direction 2", 2, 256, good},
        {"direction -1", -1, 256, good},
        {"size 100", 0, 100, good},
    };
    for (const Case& c : cases) {
        set_error_code(0);
        EXPECT_EQ(aes_make_key(&key, c.direction, c.bits, c.text.c_str()), 1) << c.what;
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER) << c.what;
    }
    EXPECT_EQ(aes_make_key(nullptr, 0, 256, good.c_str()), 1);
    // 32 hex characters for 128 bits, upper case accepted.
    EXPECT_EQ(aes_make_key(&key, 0, 128, "000102030405060708090A0B0C0D0E0F"), 0); // upper case too

    // An unknown mode and an IV that is too short or holds a non-hex character are refused; a good
    // IV is decoded byte by byte, so its last pair "0f" is iv[15].
    EXPECT_EQ(aes_cipher_init(&ci, 2, nullptr), 1);
    EXPECT_EQ(aes_cipher_init(&ci, AES_MODE_ECB, "00"), 1);
    EXPECT_EQ(aes_cipher_init(&ci, AES_MODE_ECB, "000102030405060708090a0b0c0d0e0z"), 1);
    EXPECT_EQ(aes_cipher_init(&ci, AES_MODE_ECB, "000102030405060708090a0b0c0d0e0f"), 0);
    EXPECT_EQ(ci.iv[15], 0x0f);

    // A key instance of the other direction, a null output length, a null context.
    AesContext enc;
    ASSERT_EQ(aes_init(&enc, AES_ENCRYPT, "pw"), 0);
    uint8_t buf[32] = {};
    std::size_t n;
    set_error_code(0);
    // A context set up for encryption is refused for decryption.
    EXPECT_EQ(aes_decrypt_buffer(&enc, buf, 16, buf, &n), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(aes_decrypt_blocks(&enc.cipher, &enc.key, buf, 128, buf), 1);
    EXPECT_EQ(aes_encrypt_buffer(&enc, buf, 16, buf, nullptr), 1);
    EXPECT_EQ(aes_init(nullptr, 0, "pw"), 1);
    EXPECT_EQ(aes_init(&enc, 3, "pw"), 1);
    // A null input or no bits do nothing.
    EXPECT_EQ(aes_encrypt_blocks(&enc.cipher, &enc.key, nullptr, 128, buf), 0);
    // Zero bits is no work and still returns 0.
    EXPECT_EQ(aes_encrypt_blocks(&enc.cipher, &enc.key, buf, 0, buf), 0);
}
