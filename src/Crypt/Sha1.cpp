#include "Crypt/Sha1.h"

#include "Crypt/ByteOrder.h"
#include "Crypt/CpuFeatures.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OSM_SHA_INSTRUCTIONS 1
#endif

namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The compression function on one 64-byte block. The 80-word schedule is kept as a rolling
// window of 16 words.
void sha1_transform(uint32_t state[5], const uint8_t* block)
{
    uint32_t w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    auto step = [&](int t, uint32_t f, uint32_t k) {
        uint32_t wt;
        if (t < 16) {
            wt = w[t];
        } else {
            wt = rol(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
            w[t & 15] = wt;
        }
        uint32_t tmp = rol(a, 5) + f + e + k + wt;
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = tmp;
    };
    for (int t = 0; t < 20; ++t)
        step(t, (b & c) | (~b & d), 0x5A827999u);
    for (int t = 20; t < 40; ++t)
        step(t, b ^ c ^ d, 0x6ED9EBA1u);
    for (int t = 40; t < 60; ++t)
        step(t, (b & c) | (b & d) | (c & d), 0x8F1BBCDCu);
    for (int t = 60; t < 80; ++t)
        step(t, b ^ c ^ d, 0xCA62C1D6u);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#ifdef OSM_SHA_INSTRUCTIONS

// Four rounds with the SHA instructions: e_w holds E plus the four schedule words (the first in
// the top lane), abcd the working variables A (top lane) to D.
template <int F>
__attribute__((target("sha,sse4.1"), always_inline)) inline __m128i rounds4(__m128i abcd, __m128i e_w)
{
    return _mm_sha1rnds4_epu32(abcd, e_w, F);
}

__attribute__((target("sha,sse4.1"), always_inline)) inline __m128i next_words(__m128i a, __m128i b, __m128i c,
                                                                                __m128i d)
{
    return _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(a, b), c), d);
}

// The compression function over `blocks` consecutive 64-byte blocks. The schedule advances four
// words at a time: W[t..t+3] from W[t-16..t-13], W[t-12..t-9], W[t-8..t-5] and W[t-4..t-1].
__attribute__((target("sha,sse4.1"))) void sha1_transform_hw(uint32_t state[5], const uint8_t* p,
                                                             std::size_t blocks)
{
    // Reverses all 16 bytes: big-endian words, the first word in the top lane.
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; blocks; --blocks, p += 64) {
        const __m128i abcd_start = abcd, e_start = e;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), order);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), order);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), order);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), order);
        __m128i prev = abcd;

        // Group g of four rounds takes its E from A four rounds back (rotated by 30) and w, the
        // next four schedule words; the first group takes the block's starting E.
#define OSM_SHA1_GROUP(F, W, FIRST)                                                                 \
    {                                                                                               \
        __m128i ew = (FIRST) ? _mm_add_epi32(e_start, W) : _mm_sha1nexte_epu32(prev, W);            \
        prev = abcd;                                                                                \
        abcd = rounds4<F>(abcd, ew);                                                                \
    }
#define OSM_SHA1_NEXT(F, A, B, C, D)                                                                \
    A = next_words(A, B, C, D);                                                                     \
    OSM_SHA1_GROUP(F, A, false)

        OSM_SHA1_GROUP(0, w0, true)          // rounds 0-3
        OSM_SHA1_GROUP(0, w1, false)         // 4-7
        OSM_SHA1_GROUP(0, w2, false)         // 8-11
        OSM_SHA1_GROUP(0, w3, false)         // 12-15
        OSM_SHA1_NEXT(0, w0, w1, w2, w3)     // 16-19
        OSM_SHA1_NEXT(1, w1, w2, w3, w0)     // 20-23
        OSM_SHA1_NEXT(1, w2, w3, w0, w1)
        OSM_SHA1_NEXT(1, w3, w0, w1, w2)
        OSM_SHA1_NEXT(1, w0, w1, w2, w3)
        OSM_SHA1_NEXT(1, w1, w2, w3, w0)     // 36-39
        OSM_SHA1_NEXT(2, w2, w3, w0, w1)     // 40-43
        OSM_SHA1_NEXT(2, w3, w0, w1, w2)
        OSM_SHA1_NEXT(2, w0, w1, w2, w3)
        OSM_SHA1_NEXT(2, w1, w2, w3, w0)
        OSM_SHA1_NEXT(2, w2, w3, w0, w1)     // 56-59
        OSM_SHA1_NEXT(3, w3, w0, w1, w2)     // 60-63
        OSM_SHA1_NEXT(3, w0, w1, w2, w3)
        OSM_SHA1_NEXT(3, w1, w2, w3, w0)
        OSM_SHA1_NEXT(3, w2, w3, w0, w1)
        OSM_SHA1_NEXT(3, w3, w0, w1, w2)     // 76-79
#undef OSM_SHA1_NEXT
#undef OSM_SHA1_GROUP

        // E after the last round is A of four rounds back, rotated; add the block's start values.
        e = _mm_sha1nexte_epu32(prev, e_start);
        abcd = _mm_add_epi32(abcd, abcd_start);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e, 3));
}

#endif

// Every whole block on the fastest path.
void transform_blocks(uint32_t state[5], const uint8_t* p, std::size_t blocks)
{
#ifdef OSM_SHA_INSTRUCTIONS
    if (crypt_use_sha_instructions()) {
        sha1_transform_hw(state, p, blocks);
        return;
    }
#endif
    for (; blocks; --blocks, p += 64)
        sha1_transform(state, p);
}

} // namespace

int sha1_init(Sha1Context* ctx)
{
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xC3D2E1F0u;
    ctx->count = 0;
    ctx->buffered = 0;
    return 0;
}

int sha1_update(Sha1Context* ctx, const void* data, std::size_t length)
{
    if (length == 0)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ctx->count += length;
    if (ctx->buffered) {
        std::size_t take = 64 - ctx->buffered;
        if (take > length)
            take = length;
        std::memcpy(ctx->block + ctx->buffered, p, take);
        ctx->buffered = uint8_t(ctx->buffered + take);
        p += take;
        length -= take;
        if (ctx->buffered < 64)
            return 0;
        transform_blocks(ctx->state, ctx->block, 1);
        ctx->buffered = 0;
    }
    // Whole blocks straight from the caller's buffer.
    std::size_t whole = length / 64;
    transform_blocks(ctx->state, p, whole);
    p += whole * 64;
    length -= whole * 64;
    if (length) {
        std::memcpy(ctx->block, p, length);
        ctx->buffered = uint8_t(length);
    }
    return 0;
}

int sha1_final(Sha1Context* ctx, unsigned char digest[SHA1_DIGEST_SIZE])
{
    uint64_t bits = ctx->count * 8;
    // One 0x80 byte, zeros up to 56 bytes in the block (an extra block when fewer than 8 bytes
    // remain), then the bit length big-endian.
    uint8_t pad[72] = {0x80};
    std::size_t n = ctx->buffered < 56 ? 56 - ctx->buffered : 120 - ctx->buffered;
    for (int i = 0; i < 8; ++i)
        pad[n + i] = uint8_t(bits >> (56 - 8 * i));
    sha1_update(ctx, pad, n + 8);
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = uint8_t(ctx->state[i] >> 24);
        digest[4 * i + 1] = uint8_t(ctx->state[i] >> 16);
        digest[4 * i + 2] = uint8_t(ctx->state[i] >> 8);
        digest[4 * i + 3] = uint8_t(ctx->state[i]);
    }
    std::memset(ctx->block, 0, sizeof ctx->block);
    sha1_init(ctx);
    return 0;
}

void sha1_digest(const void* data, std::size_t length, unsigned char digest[SHA1_DIGEST_SIZE])
{
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data, length);
    sha1_final(&ctx, digest);
}
