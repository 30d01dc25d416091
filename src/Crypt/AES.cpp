/*
 * Implements AES with three layers, each calling only the one beneath it. The block layer expands
 * keys and runs blocks through either the x86 AES instructions or portable lookup tables built at
 * compile time. The key-and-mode layer parses hexadecimal key text into an AesKeyInstance, checks
 * its direction against an ECB AesCipherInstance, and adds PKCS #7 padding. The system-facing
 * layer turns a password, or the mutex-guarded built-in key, into 64 hex digits, and drives the
 * other two in the order aes_set_password, aes_make_key, aes_cipher_init. Buffers that held key
 * bytes or plain text are wiped with secure_wipe before they go out of scope.
 */
#include "Crypt/AES.h"

#include "Crypt/ByteOrder.h"
#include "Crypt/CpuFeatures.h"
#include "Sys/SysError.h"

#include <array>
#include <cstring>
#include <mutex>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Only on x86 targets is the hardware path compiled in; elsewhere crypt_many always uses the
// tables.
#define OSM_AES_INSTRUCTIONS 1
#endif

// ---- Tables ---------------------------------------------------------------------------------
// The S-boxes and the eight round tables are computed by the compiler from the field arithmetic
// of GF(2^8); at run time they are constant data.

namespace {

// Multiplies by 2 in GF(2^8); when the top bit is shifted out, the result is reduced by the AES
// field polynomial.
constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication: a is doubled once per bit of b, and a is added (XOR) wherever that
// bit is set, so gmul(s, 3) equals xtime(s) ^ s.
constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

// Used here only with n from 1 to 4, so both shifts stay below 8.
constexpr uint8_t rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }

struct SBoxes {
    std::array<uint8_t, 256> fwd{};
    std::array<uint8_t, 256> inv{};
};

constexpr SBoxes make_sboxes()
{
    // Powers of the generator 3 give logarithms, and the inverse of x is 3^(255 - log x).
    uint8_t exp[256] = {}, log[256] = {};
    uint8_t p = 1;
    // 255 steps cover every nonzero element once. log[0] is never written and stays 0, so x == 0
    // needs the special case below.
    for (int i = 0; i < 255; ++i) {
        exp[i] = p;
        log[p] = uint8_t(i);
        p = uint8_t(p ^ xtime(p)); // p * 3
    }
    SBoxes s;
    for (int x = 0; x < 256; ++x) {
        // The % 255 maps log 1 == 0 to exp[0] == 1, so 1 is its own inverse; 0 has no inverse and
        // is taken as 0.
        uint8_t invx = x ? exp[(255 - log[x]) % 255] : 0;
        // The affine step of the AES S-box, applied to the field inverse.
        uint8_t v = uint8_t(invx ^ rotl8(invx, 1) ^ rotl8(invx, 2) ^ rotl8(invx, 3) ^ rotl8(invx, 4) ^ 0x63);
        s.fwd[x] = v;
        // The forward box is a permutation, so writing x at position v fills every entry of the
        // inverse exactly once.
        s.inv[v] = uint8_t(x);
    }
    return s;
}

constexpr SBoxes SBOX = make_sboxes();
constexpr const std::array<uint8_t, 256>& S = SBOX.fwd;
constexpr const std::array<uint8_t, 256>& SI = SBOX.inv;

constexpr uint32_t word(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}
// n == 0 is handled apart because shifting a 32-bit value by 32 is undefined.
constexpr uint32_t ror32(uint32_t x, int n) { return n ? (x >> n) | (x << (32 - n)) : x; }

using Table = std::array<uint32_t, 256>;

// Encryption: SubBytes and MixColumns of one byte into its column (2s, s, s, 3s), rotated by the
// byte's row.
constexpr Table make_te(int row)
{
    Table t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = S[x];
        // The row-0 word is rotated right by 8 bits per row, so TE1 to TE3 are byte rotations of
        // TE0.
        t[x] = ror32(word(gmul(s, 2), s, s, gmul(s, 3)), 8 * row);
    }
    return t;
}

// Decryption: InvSubBytes and InvMixColumns (14, 9, 13, 11).
constexpr Table make_td(int row)
{
    Table t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = SI[x];
        t[x] = ror32(word(gmul(s, 14), gmul(s, 9), gmul(s, 13), gmul(s, 11)), 8 * row);
    }
    return t;
}

constexpr Table TE0 = make_te(0), TE1 = make_te(1), TE2 = make_te(2), TE3 = make_te(3);
constexpr Table TD0 = make_td(0), TD1 = make_td(1), TD2 = make_td(2), TD3 = make_td(3);

constexpr uint32_t RCON[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                               0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

inline uint32_t sub_word(uint32_t w)
{
    return word(S[w >> 24], S[(w >> 16) & 255], S[(w >> 8) & 255], S[w & 255]);
}

// Returns 0 for any other size; callers use that as the failure signal.
int rounds_for(int bits)
{
    switch (bits) {
    case 128: return 10;
    case 192: return 12;
    case 256: return 14;
    default: return 0;
    }
}

// Returns -1 for anything that is not a hex digit, including the NUL that ends a short string.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char HEX_DIGITS[] = "0123456789abcdef";

} // namespace

// A null pointer or zero length does nothing, so callers may wipe unallocated buffers.
void secure_wipe(void* p, std::size_t n)
{
    if (p && n)
        explicit_bzero(p, n);
}

// ---- Block layer ----------------------------------------------------------------------------

int aes_expand_key_enc(uint32_t rk[AES_MAX_ROUND_KEYS], const uint8_t* key, int bits)
{
    int rounds = rounds_for(bits);
    if (!rounds)
        return 0;
    // For 256 bits: nk = 8, 14 rounds, and total = 60 words, which is exactly AES_MAX_ROUND_KEYS.
    // For 128 bits: nk = 4 and 44 words.
    int nk = bits / 32;
    int total = 4 * (rounds + 1);
    for (int i = 0; i < nk; ++i)
        rk[i] = load_be32(key + 4 * i);
    for (int i = nk; i < total; ++i) {
        uint32_t t = rk[i - 1];
        // Each nk-th word is rotated by one byte, substituted and combined with the round
        // constant. For 256-bit keys only, the word halfway through each nk-word group is also
        // substituted.
        if (i % nk == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ RCON[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        rk[i] = rk[i - nk] ^ t;
    }
    return rounds;
}

int aes_expand_key_dec(uint32_t rk[AES_MAX_ROUND_KEYS], const uint8_t* key, int bits)
{
    int rounds = aes_expand_key_enc(rk, key, bits);
    if (!rounds)
        return 0;
    // Reverse the order of the round keys.
    for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4)
        for (int k = 0; k < 4; ++k) {
            uint32_t t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    // InvMixColumns on every round key but the first and the last: TDn[S[x]] is InvMixColumns
    // of x in row n, because the inverse S-box inside the table undoes S.
    for (int i = 4; i < 4 * rounds; ++i) {
        uint32_t w = rk[i];
        rk[i] = TD0[S[w >> 24]] ^ TD1[S[(w >> 16) & 255]] ^ TD2[S[(w >> 8) & 255]] ^ TD3[S[w & 255]];
    }
    return rounds;
}

namespace {

// One block through all rounds. Column c of a round takes its rows 0 to 3 from columns c, c + 1,
// c + 2, c + 3 (modulo 4) in the cipher and from c, c - 1, c - 2, c - 3 in the inverse cipher.
template <bool Inverse>
inline void crypt_block(const Table& T0, const Table& T1, const Table& T2, const Table& T3,
                        const std::array<uint8_t, 256>& box, const uint32_t rk[], int rounds, const uint8_t in[16],
                        uint8_t out[16])
{
    // One output column of a full round: SubBytes, ShiftRows and MixColumns through the four
    // tables, then AddRoundKey.
    auto column = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return T0[a >> 24] ^ T1[(b >> 16) & 255] ^ T2[(c >> 8) & 255] ^ T3[d & 255] ^ k;
    };
    // The last round has no MixColumns, so only the S-box (or its inverse) is applied before the
    // final key.
    auto last_column = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return word(box[a >> 24], box[(b >> 16) & 255], box[(c >> 8) & 255], box[d & 255]) ^ k;
    };
    // All 16 input bytes are read before any output is stored, which is what lets in and out be
    // the same buffer.
    uint32_t s0 = load_be32(in) ^ rk[0];
    uint32_t s1 = load_be32(in + 4) ^ rk[1];
    uint32_t s2 = load_be32(in + 8) ^ rk[2];
    uint32_t s3 = load_be32(in + 12) ^ rk[3];
    // Runs rounds − 1 full rounds, advancing rk by one four-word key each time. The last round
    // follows the loop.
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        uint32_t t0 = column(s0, Inverse ? s3 : s1, s2, Inverse ? s1 : s3, rk[0]);
        uint32_t t1 = column(s1, Inverse ? s0 : s2, s3, Inverse ? s2 : s0, rk[1]);
        uint32_t t2 = column(s2, Inverse ? s1 : s3, s0, Inverse ? s3 : s1, rk[2]);
        uint32_t t3 = column(s3, Inverse ? s2 : s0, s1, Inverse ? s0 : s2, rk[3]);
        // The new state is written only after all four columns are computed, because each column
        // reads every one of the old s0–s3.
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    store_be32(out, last_column(s0, Inverse ? s3 : s1, s2, Inverse ? s1 : s3, rk[0]));
    store_be32(out + 4, last_column(s1, Inverse ? s0 : s2, s3, Inverse ? s2 : s0, rk[1]));
    store_be32(out + 8, last_column(s2, Inverse ? s1 : s3, s0, Inverse ? s3 : s1, rk[2]));
    store_be32(out + 12, last_column(s3, Inverse ? s2 : s0, s1, Inverse ? s0 : s2, rk[3]));
}

#ifdef OSM_AES_INSTRUCTIONS

// The AES instructions take the round keys as 16-byte strings in block order; the schedule holds
// them as big-endian words, so each word's bytes are reversed on loading. The decryption schedule
// is already the equivalent inverse cipher's (reversed, InvMixColumns on the inner keys), which is
// what AESDEC expects. The instructions take the same time whatever the data and the key.
__attribute__((target("aes,sse4.1"))) void load_round_keys(const uint32_t rk[], int rounds, __m128i k[15])
{
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // Loads rounds + 1 keys: at most 15, which is the size of k.
    for (int i = 0; i <= rounds; ++i)
        k[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * i)), swap);
}

template <bool Inverse>
__attribute__((target("aes,sse4.1"), always_inline)) inline __m128i hw_round(__m128i b, __m128i k)
{
    return Inverse ? _mm_aesdec_si128(b, k) : _mm_aesenc_si128(b, k);
}

template <bool Inverse>
__attribute__((target("aes,sse4.1"), always_inline)) inline __m128i hw_last(__m128i b, __m128i k)
{
    return Inverse ? _mm_aesdeclast_si128(b, k) : _mm_aesenclast_si128(b, k);
}

// Eight independent blocks at a time keep the AES unit's pipeline full; the rest one by one.
template <bool Inverse>
__attribute__((target("aes,sse4.1"))) void hw_crypt_blocks(const uint32_t rk[], int rounds, const uint8_t* in,
                                                           uint8_t* out, std::size_t blocks)
{
    __m128i k[15];
    load_round_keys(rk, rounds, k);
    // For example, 19 blocks pass as two groups of 8, then 3 single blocks in the loop below.
    constexpr int W = 8;
    for (; blocks >= W; blocks -= W, in += 16 * W, out += 16 * W) {
        __m128i b[W];
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j)
            b[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j)), k[0]);
        for (int r = 1; r < rounds; ++r) {
            __m128i key = k[r];
#pragma GCC unroll 8
            for (int j = 0; j < W; ++j)
                b[j] = hw_round<Inverse>(b[j], key);
        }
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), hw_last<Inverse>(b[j], k[rounds]));
    }
    for (; blocks; --blocks, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k[0]);
        for (int r = 1; r < rounds; ++r)
            b = hw_round<Inverse>(b, k[r]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), hw_last<Inverse>(b, k[rounds]));
    }
    // The stack copies of the round keys are wiped before returning.
    secure_wipe(k, sizeof k);
}

#endif

// Runs `blocks` consecutive blocks (in and out may be the same buffer) on the fastest path.
template <bool Inverse>
void crypt_many(const uint32_t rk[], int rounds, const uint8_t* in, uint8_t* out, std::size_t blocks)
{
#ifdef OSM_AES_INSTRUCTIONS
    // Decided at each call through crypt_use_aes_instructions(), so both paths must accept the
    // same schedules and produce the same bytes.
    if (crypt_use_aes_instructions()) {
        hw_crypt_blocks<Inverse>(rk, rounds, in, out, blocks);
        return;
    }
#endif
    for (; blocks; --blocks, in += 16, out += 16) {
        if (Inverse)
            crypt_block<true>(TD0, TD1, TD2, TD3, SI, rk, rounds, in, out);
        else
            crypt_block<false>(TE0, TE1, TE2, TE3, S, rk, rounds, in, out);
    }
}

} // namespace

void aes_encrypt_block(const uint32_t rk[], int rounds, const uint8_t in[16], uint8_t out[16])
{
    crypt_many<false>(rk, rounds, in, out, 1);
}

void aes_decrypt_block(const uint32_t rk[], int rounds, const uint8_t in[16], uint8_t out[16])
{
    crypt_many<true>(rk, rounds, in, out, 1);
}

// ---- Key-and-mode layer -----------------------------------------------------------------------

int aes_make_key(AesKeyInstance* key, int direction, int bits, const char* key_text)
{
    // A zero round count from rounds_for marks an unsupported key size. The comma expression
    // records the error code and then returns 1.
    if (!key || (direction != AES_ENCRYPT && direction != AES_DECRYPT) || !rounds_for(bits) || !key_text)
        return set_error_code(err::BAD_PARAMETER), 1;
    key->direction = direction;
    key->bits = bits;
    // Zeroing first means a key text shorter than bits / 4 digits leaves NULs. hex_value rejects
    // those below, so a short text fails.
    std::memset(key->key_text, 0, sizeof key->key_text);
    // A 256-bit key takes 64 digits. Any characters after them are ignored.
    std::size_t chars = std::size_t(bits / 4);
    std::size_t len = strnlen(key_text, chars);
    std::memcpy(key->key_text, key_text, len);

    uint8_t raw[32];
    for (int i = 0; i < bits / 8; ++i) {
        int hi = hex_value(key->key_text[2 * i]), lo = hex_value(key->key_text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            secure_wipe(raw, sizeof raw);
            secure_wipe(key->key_text, sizeof key->key_text);
            // A direction of −1 makes check_instances reject this instance until a later call
            // succeeds.
            key->direction = -1;
            return set_error_code(err::BAD_PARAMETER), 1;
        }
        raw[i] = uint8_t(hi << 4 | lo);
    }
    // round_keys follows the chosen direction. enc_round_keys always holds the encryption
    // schedule, whichever direction is chosen.
    key->rounds = direction == AES_ENCRYPT ? aes_expand_key_enc(key->round_keys, raw, bits)
                                           : aes_expand_key_dec(key->round_keys, raw, bits);
    aes_expand_key_enc(key->enc_round_keys, raw, bits);
    secure_wipe(raw, sizeof raw);
    return 0;
}

int aes_cipher_init(AesCipherInstance* cipher, int mode, const char* iv_text)
{
    if (!cipher || mode != AES_MODE_ECB)
        return set_error_code(err::BAD_PARAMETER), 1;
    uint8_t iv[AES_BLOCK_SIZE] = {};
    if (iv_text) {
        for (int i = 0; i < AES_BLOCK_SIZE; ++i) {
            int hi = hex_value(iv_text[2 * i]);
            // The low digit is read only when the high digit is valid, so a text that ends early
            // is never read past its NUL.
            int lo = hi < 0 ? -1 : hex_value(iv_text[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return set_error_code(err::BAD_PARAMETER), 1;
            iv[i] = uint8_t(hi << 4 | lo);
        }
    }
    // The cipher instance changes only after the whole vector has parsed, so a failed call leaves
    // it as it was.
    cipher->mode = mode;
    std::memcpy(cipher->iv, iv, sizeof iv);
    return 0;
}

namespace {

int check_instances(const AesCipherInstance* cipher, const AesKeyInstance* key, int direction)
{
    // A zero round count means the key instance was never made successfully.
    if (!cipher || !key || cipher->mode != AES_MODE_ECB || key->direction != direction || !key->rounds)
        return set_error_code(err::BAD_PARAMETER), 1;
    return 0;
}

// Runs every whole 128-bit block of in through block; bits past the last whole block are left.
int crypt_blocks(const AesCipherInstance* cipher, const AesKeyInstance* key, int direction, const void* in,
                 uint64_t bit_length, void* out)
{
    if (check_instances(cipher, key, direction))
        return 1;
    // A null input or zero length succeeds before out is checked, so out may then be null.
    if (!in || bit_length == 0)
        return 0;
    if (!out)
        return set_error_code(err::BAD_PARAMETER), 1;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    uint8_t* o = static_cast<uint8_t*>(out);
    // For example, 300 bits gives 2 blocks; the remaining 44 bits are neither read nor written.
    if (direction == AES_ENCRYPT)
        crypt_many<false>(key->round_keys, key->rounds, p, o, std::size_t(bit_length / 128));
    else
        crypt_many<true>(key->round_keys, key->rounds, p, o, std::size_t(bit_length / 128));
    return 0;
}

} // namespace

int aes_encrypt_blocks(const AesCipherInstance* cipher, const AesKeyInstance* key, const void* in,
                       uint64_t bit_length, void* out)
{
    return crypt_blocks(cipher, key, AES_ENCRYPT, in, bit_length, out);
}

int aes_decrypt_blocks(const AesCipherInstance* cipher, const AesKeyInstance* key, const void* in,
                       uint64_t bit_length, void* out)
{
    return crypt_blocks(cipher, key, AES_DECRYPT, in, bit_length, out);
}

int aes_encrypt_padded(const AesCipherInstance* cipher, const AesKeyInstance* key, const void* in,
                       std::size_t length, void* out, std::size_t* out_length)
{
    if (check_instances(cipher, key, AES_ENCRYPT))
        return 1;
    if (!out_length)
        return set_error_code(err::BAD_PARAMETER), 1;
    *out_length = 0;
    if (!in || length == 0)
        return 0;
    if (!out)
        return set_error_code(err::BAD_PARAMETER), 1;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    uint8_t* o = static_cast<uint8_t*>(out);
    // For length 20: whole is 16 and r is 4, so the last block is 4 data bytes followed by 12
    // bytes of value 12, and out_length is 32. A multiple of 16 still gets a full block of value
    // 16.
    std::size_t whole = length / 16 * 16;
    crypt_many<false>(key->round_keys, key->rounds, p, o, whole / 16);
    // The last block: the remaining 0..15 bytes and 16 - r bytes of the value 16 - r.
    std::size_t r = length - whole;
    uint8_t last[16];
    std::memcpy(last, p + whole, r);
    std::memset(last + r, int(16 - r), 16 - r);
    aes_encrypt_block(key->round_keys, key->rounds, last, o + whole);
    secure_wipe(last, sizeof last);
    *out_length = whole + 16;
    return 0;
}

int aes_decrypt_padded(const AesCipherInstance* cipher, const AesKeyInstance* key, const void* in,
                       std::size_t length, void* out, std::size_t* out_length)
{
    if (check_instances(cipher, key, AES_DECRYPT))
        return 1;
    if (!out_length)
        return set_error_code(err::BAD_PARAMETER), 1;
    *out_length = 0;
    if (!in || length == 0)
        return 0;
    // Valid padded ciphertext is always whole blocks and at least one block long.
    if (length % 16)
        return set_error_code(err::BAD_DATA), 1;
    if (!out)
        return set_error_code(err::BAD_PARAMETER), 1;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    uint8_t* o = static_cast<uint8_t*>(out);
    // All blocks but the last are decrypted straight into out. The last block goes to a local
    // buffer so that padding bytes never reach out.
    std::size_t whole = length - 16;
    crypt_many<true>(key->round_keys, key->rounds, p, o, whole / 16);
    uint8_t last[16];
    aes_decrypt_block(key->round_keys, key->rounds, p + whole, last);
    unsigned pad = last[15];
    // The last byte gives the pad length, and each of the pad bytes must equal it.
    int bad = pad > 16;
    for (unsigned i = 0; !bad && i < pad; ++i)
        bad = last[15 - i] != pad;
    if (bad) {
        secure_wipe(last, sizeof last);
        return set_error_code(err::BAD_DATA), 1;
    }
    std::memcpy(o + whole, last, 16 - pad);
    secure_wipe(last, sizeof last);
    *out_length = length - pad;
    return 0;
}

// ---- Built-in default key -------------------------------------------------------------------

namespace {

std::mutex g_builtin_lock;
// false means builtin_digit supplies the key, and g_builtin_hex is then not read.
bool g_builtin_set = false;                  // a replacement is held
char g_builtin_hex[AES_BUILTIN_KEY_CHARS];   // the replacement, lower case

// Digit i of the default key: the product of two position-dependent factors divided by a third,
// modulo 16.
char builtin_digit(unsigned i)
{
    // Unsigned arithmetic with integer division; only the value modulo 16 is used, as an index
    // into HEX_DIGITS.
    unsigned v = (7 * i * i + 5 * i + 13) * (11 * i + 29) / (i % 7 + 3);
    return HEX_DIGITS[v % 16];
}

} // namespace

int aes_set_builtin_key_hex(const char* text)
{
    // The bound of 65 makes any longer text measure 65, so only exactly 64 characters pass.
    if (!text || strnlen(text, AES_BUILTIN_KEY_CHARS + 1) != AES_BUILTIN_KEY_CHARS)
        return set_error_code(err::BAD_PARAMETER), 1;
    // Every digit is checked before the lock is taken and anything is written, so a bad text
    // leaves the current key unchanged.
    for (std::size_t i = 0; i < AES_BUILTIN_KEY_CHARS; ++i)
        if (hex_value(text[i]) < 0)
            return set_error_code(err::BAD_PARAMETER), 1;
    std::lock_guard<std::mutex> lock(g_builtin_lock);
    for (std::size_t i = 0; i < AES_BUILTIN_KEY_CHARS; ++i)
        g_builtin_hex[i] = HEX_DIGITS[hex_value(text[i])];
    g_builtin_set = true;
    return 0;
}

void aes_builtin_key_hex(char out[AES_BUILTIN_KEY_CHARS + 1])
{
    std::lock_guard<std::mutex> lock(g_builtin_lock);
    for (unsigned i = 0; i < AES_BUILTIN_KEY_CHARS; ++i)
        out[i] = g_builtin_set ? g_builtin_hex[i] : builtin_digit(i);
    out[AES_BUILTIN_KEY_CHARS] = 0;
}

void aes_reset_builtin_key()
{
    std::lock_guard<std::mutex> lock(g_builtin_lock);
    secure_wipe(g_builtin_hex, sizeof g_builtin_hex);
    g_builtin_set = false;
}

// ---- System-facing layer ----------------------------------------------------------------------

int aes_set_password(AesContext* ctx, const char* password)
{
    if (!ctx)
        return set_error_code(err::BAD_PARAMETER), 1;
    // Set on every path, so the context always asks for a 256-bit key.
    ctx->key_bits = 256;
    std::size_t n = password ? std::strlen(password) : 0;
    if (n == 0) {
        char hex[AES_BUILTIN_KEY_CHARS + 1];
        aes_builtin_key_hex(hex);
        // Only the 64 digits are copied, without the NUL, because ctx->key_text is not terminated.
        std::memcpy(ctx->key_text, hex, AES_KEY_TEXT_CHARS);
        secure_wipe(hex, sizeof hex);
        return 0;
    }
    for (int j = 0; j < 32; ++j) {
        // The password repeats cyclically. For "abc", the bytes a, b, c, a, … give
        // "616263616263…"; for a password longer than 32 bytes, only the first 32 count. Reading
        // the byte as uint8_t keeps b >> 4 within 0 to 15 for non-ASCII bytes.
        uint8_t b = uint8_t(password[std::size_t(j) % n]);
        ctx->key_text[2 * j] = HEX_DIGITS[b >> 4];
        ctx->key_text[2 * j + 1] = HEX_DIGITS[b & 15];
    }
    return 0;
}

int aes_init(AesContext* ctx, int direction, const char* password)
{
    if (!ctx)
        return set_error_code(err::BAD_PARAMETER), 1;
    if (aes_set_password(ctx, password))
        return 1;
    // A terminated copy is needed because aes_make_key takes a C string and ctx->key_text has no
    // NUL.
    char text[AES_KEY_TEXT_CHARS + 1];
    std::memcpy(text, ctx->key_text, AES_KEY_TEXT_CHARS);
    text[AES_KEY_TEXT_CHARS] = 0;
    int rc = aes_make_key(&ctx->key, direction, ctx->key_bits, text);
    secure_wipe(text, sizeof text);
    if (rc)
        return 1;
    // A null vector text gives a zero vector, which ECB never reads.
    return aes_cipher_init(&ctx->cipher, AES_MODE_ECB, nullptr);
}

int aes_encrypt_buffer(AesContext* ctx, const void* in, std::size_t length, void* out,
                       std::size_t* out_length)
{
    if (!ctx)
        return set_error_code(err::BAD_PARAMETER), 1;
    // The context's key must have been made for AES_ENCRYPT; otherwise check_instances fails with
    // a bad-parameter error.
    return aes_encrypt_padded(&ctx->cipher, &ctx->key, in, length, out, out_length);
}

int aes_decrypt_buffer(AesContext* ctx, const void* in, std::size_t length, void* out,
                       std::size_t* out_length)
{
    if (!ctx)
        return set_error_code(err::BAD_PARAMETER), 1;
    return aes_decrypt_padded(&ctx->cipher, &ctx->key, in, length, out, out_length);
}
