/*
 * Turns password codes into stored hash texts and checks codes against them. hash_password_code
 * draws a random salt, runs PBKDF2-HMAC-SHA256 through derive and joins rounds, salt and key into
 * the text. verify_password_code parses that text and derives again with the stored salt and
 * rounds. It then compares the two keys in constant time. Every derivation, whether hashing or
 * verifying, adds one to a process-wide counter.
 */
#include "server/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <vector>

namespace server {

namespace {

constexpr const char* HASH_PREFIX = "pbkdf2-sha256$";
constexpr int SALT_BYTES = 16;
constexpr int KEY_BYTES = 32;

std::string b64(const unsigned char* data, int n)
{
    // Base64 needs 4 characters per started 3 bytes, plus one for the terminating NUL
    // EVP_EncodeBlock writes: 16 bytes give 24 characters.
    std::string out(std::size_t(4 * ((n + 2) / 3)) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n);
    out.resize(std::size_t(len));
    return out;
}

bool unb64(const std::string& text, std::vector<unsigned char>* out, int expected)
{
    // Only the exact encoded length is accepted: 24 characters for the salt, 44 for the key.
    if (text.size() != std::size_t(4 * ((expected + 2) / 3)))
        return false;
    out->assign(text.size(), 0);
    int len = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    // EVP_DecodeBlock counts padding as decoded bytes (44 characters give 33), so the surplus is
    // cut off below.
    if (len < expected)
        return false;
    out->resize(std::size_t(expected));
    return true;
}

std::atomic<uint64_t> g_derivations{0};

bool derive(const std::string& code, const unsigned char* salt, int iterations, unsigned char* key)
{
    g_derivations.fetch_add(1, std::memory_order_relaxed);
    return PKCS5_PBKDF2_HMAC(code.data(), int(code.size()), salt, SALT_BYTES, iterations, EVP_sha256(), KEY_BYTES,
                             key) == 1;
}

struct Parsed {
    int iterations = 0;
    std::vector<unsigned char> salt, key;
};

bool parse(const std::string& text, Parsed* p)
{
    std::string prefix(HASH_PREFIX);
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::size_t a = prefix.size();
    std::size_t b = text.find('$', a);
    // At most 8 digits keeps the number below 100,000,000, so the accumulation below cannot
    // overflow.
    if (b == std::string::npos || b == a || b - a > 8)
        return false;
    long it = 0;
    for (std::size_t i = a; i < b; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        it = it * 10 + (text[i] - '0');
    }
    if (it < 1 || it > PASSWORD_HASH_ITERATIONS_MAX)
        return false;
    std::size_t c = text.find('$', b + 1);
    if (c == std::string::npos)
        return false;
    p->iterations = int(it);
    return unb64(text.substr(b + 1, c - b - 1), &p->salt, SALT_BYTES) &&
           unb64(text.substr(c + 1), &p->key, KEY_BYTES);
}

} // namespace

int hash_password_code(const std::string& code, std::string* out, int iterations)
{
    unsigned char salt[SALT_BYTES], key[KEY_BYTES];
    if (iterations < 1 || iterations > PASSWORD_HASH_ITERATIONS_MAX || RAND_bytes(salt, SALT_BYTES) != 1 ||
        !derive(code, salt, iterations, key))
        return 1;
    *out = HASH_PREFIX + std::to_string(iterations) + "$" + b64(salt, SALT_BYTES) + "$" + b64(key, KEY_BYTES);
    // The derived key is wiped from the stack once it is encoded.
    OPENSSL_cleanse(key, sizeof key);
    return 0;
}

bool verify_password_code(const std::string& code, const std::string& hash)
{
    Parsed p;
    if (!parse(hash, &p))
        return false;
    unsigned char key[KEY_BYTES];
    if (!derive(code, p.salt.data(), p.iterations, key))
        return false;
    bool same = CRYPTO_memcmp(key, p.key.data(), KEY_BYTES) == 0;
    OPENSSL_cleanse(key, sizeof key);
    return same;
}

uint64_t password_hash_derivations()
{
    return g_derivations.load(std::memory_order_relaxed);
}

bool is_password_hash(const std::string& text)
{
    Parsed p;
    return parse(text, &p);
}

bool password_hash_is_weak(const std::string& hash)
{
    Parsed p;
    return parse(hash, &p) && p.iterations < PASSWORD_HASH_ITERATIONS;
}

} // namespace server
