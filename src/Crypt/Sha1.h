// SHA-1 (FIPS 180-1), the hash behind every checksum of the system: the checksum fields of the
// encrypted-file and compressed-file headers, the pack-info checksum, the password code and the
// vault key stamp.
//
// The context is a plain value the caller owns. The byte count is 64-bit, so the digest is the
// standard one for messages of any length. The functions cannot fail; they return 0.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t SHA1_DIGEST_SIZE = 20;
constexpr std::size_t SHA1_BASE64_SIZE = 28; // Base64 form of a digest, the last character '='

// The checksum field of the encrypted-file and compressed-file headers: the tag, then the Base64
// digest, all zeros while the digest is computed.
constexpr char CHECKSUM_TAG[] = "<checksum/>";
constexpr std::size_t CHECKSUM_TAG_LEN = sizeof CHECKSUM_TAG - 1;
constexpr char ZERO_CHECKSUM[] = "0000000000000000000000000000";
static_assert(sizeof ZERO_CHECKSUM - 1 == SHA1_BASE64_SIZE);

struct Sha1Context {
    uint32_t state[5];   // chaining values
    uint8_t block[64];   // bytes waiting for a full block
    uint64_t count;      // bytes hashed so far
    uint8_t buffered;    // bytes waiting in block
};

// Loads the initial chaining values and clears both counters.
int sha1_init(Sha1Context* ctx);
// Adds bytes to the message; any split of the message over calls gives the same digest.
int sha1_update(Sha1Context* ctx, const void* data, std::size_t length);
// Pads, writes the digest (big-endian words) and re-initialises the context, so that it can
// hash the next message at once.
int sha1_final(Sha1Context* ctx, unsigned char digest[SHA1_DIGEST_SIZE]);

// The digest of one buffer.
void sha1_digest(const void* data, std::size_t length, unsigned char digest[SHA1_DIGEST_SIZE]);
