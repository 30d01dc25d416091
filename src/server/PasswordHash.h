// Password codes at rest: the server keeps each user's password code only as a salted slow hash,
// "pbkdf2-sha256$<iterations>$<salt, Base64>$<derived key, Base64>" (PBKDF2-HMAC-SHA256, a
// 16-byte random salt per user, a 32-byte derived key).
#pragma once

#include <cstdint>
#include <string>

namespace server {

// The rounds of a new hash. The builds under AddressSanitizer or ThreadSanitizer are test builds
// that are never installed: there each round of the crypto library's derivation allocates through
// the sanitizer's allocator, a login costs seconds and every test that starts a server pays for
// it, so they hash with a hundredth of the rounds.
// The reduced count is taken only where the compiler itself instruments the code: a definition
// left in a reused build folder or in CXXFLAGS never weakens the hashes of a real server.
constexpr int PASSWORD_HASH_ITERATIONS_FULL = 310000;
#if defined(OSM_SANITIZER_BUILD)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSM_PASSWORD_HASH_REDUCED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define OSM_PASSWORD_HASH_REDUCED 1
#endif
#endif
#if !defined(OSM_PASSWORD_HASH_REDUCED)
#error "OSM_SANITIZER_BUILD reduces the password hash rounds, but no sanitizer is on: build with OSMUNDEL_SANITIZE or OSMUNDEL_TSAN, or without OSM_SANITIZER_BUILD"
#endif
constexpr int PASSWORD_HASH_ITERATIONS = 3100;
#else
constexpr int PASSWORD_HASH_ITERATIONS = PASSWORD_HASH_ITERATIONS_FULL;
#endif
constexpr int PASSWORD_HASH_ITERATIONS_MAX = 10000000;

// The hash text of a password code with a fresh salt; 1 when the random generator or the
// derivation fails.
int hash_password_code(const std::string& code, std::string* out, int iterations = PASSWORD_HASH_ITERATIONS);
// True when code matches the hash text (compared in constant time); false for a malformed text.
bool verify_password_code(const std::string& code, const std::string& hash);
// True when the text has the form of a hash made by hash_password_code.
bool is_password_hash(const std::string& text);
// True when a well-formed hash text has fewer rounds than a new hash gets: it is made again at
// the next login that proves the password.
bool password_hash_is_weak(const std::string& hash);
// Slow derivations the process has run (hashing and verifying), for the checks that every path
// of a login does the same work.
uint64_t password_hash_derivations();

} // namespace server
