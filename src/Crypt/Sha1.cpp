#include "Crypt/Sha1.h"

#include <cstring>

namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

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
        sha1_transform(ctx->state, ctx->block);
        ctx->buffered = 0;
    }
    // Whole blocks straight from the caller's buffer.
    for (; length >= 64; p += 64, length -= 64)
        sha1_transform(ctx->state, p);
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
