// AES-256 ECB (the mode of the encrypted files) and SHA-1 throughput of our code, beside
// OpenSSL's library in the same binary, with the ratios printed at the end. The portable forms
// run as well, with the processor's instructions switched off.
#include "Crypt/AES.h"
#include "Crypt/CpuFeatures.h"
#include "Crypt/Sha1.h"
#include "bench_ratio.h"

#include <benchmark/benchmark.h>

#include <vector>

#ifdef OSM_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Each iteration processes one buffer of this many bytes, and SetBytesProcessed multiplies by it.
// 1048576 is a multiple of 16, so ECB covers it in whole blocks (65536) with no padding.
constexpr std::size_t CHUNK = 1048576; // what the file functions push per call
// aes_make_key takes the key as this hex text, while OpenSSL takes the raw bytes in KEY below.
const char KEY_HEX[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const unsigned char KEY[32] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Fills a CHUNK-sized buffer deterministically with the low byte of i*131+7: i=0 gives 7, i=1
// gives 138, i=2 gives 269 mod 256 = 13.
std::vector<uint8_t> buffer()
{
    std::vector<uint8_t> v(CHUNK);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = uint8_t(i * 131 + 7);
    return v;
}

void BM_Ours_Aes256Ecb(benchmark::State& state, int direction, bool portable)
{
    // Set before the key and cipher are prepared, and set back to false once the loop ends, so
    // benchmarks run after a portable one use the processor's instructions again.
    crypt_force_portable(portable);
    AesKeyInstance key;
    AesCipherInstance ci;
    // Only the key is built for the chosen direction; the loop below then picks the matching
    // encrypt or decrypt call.
    aes_make_key(&key, direction, 256, KEY_HEX);
    aes_cipher_init(&ci, AES_MODE_ECB, nullptr);
    std::vector<uint8_t> buf = buffer();
    for (auto _ : state) {
        // The length is in bits (1048576 * 8 = 8388608), and the output overwrites the input. Each
        // iteration therefore works on the previous iteration's result, at the same size.
        if (direction == AES_ENCRYPT)
            aes_encrypt_blocks(&ci, &key, buf.data(), uint64_t(buf.size()) * 8, buf.data());
        else
            aes_decrypt_blocks(&ci, &key, buf.data(), uint64_t(buf.size()) * 8, buf.data());
        // Keeps the compiler from treating the in-place result as unused and removing the cipher
        // work.
        benchmark::DoNotOptimize(buf.data());
    }
    crypt_force_portable(false);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CHUNK));
}
// The capture names produce "BM_Ours_Aes256Ecb/encrypt" and the like, which are the exact strings
// passed to bench_ratio::compare below.
BENCHMARK_CAPTURE(BM_Ours_Aes256Ecb, encrypt, AES_ENCRYPT, false);
BENCHMARK_CAPTURE(BM_Ours_Aes256Ecb, decrypt, AES_DECRYPT, false);
BENCHMARK_CAPTURE(BM_Ours_Aes256Ecb, encrypt_portable, AES_ENCRYPT, true);
BENCHMARK_CAPTURE(BM_Ours_Aes256Ecb, decrypt_portable, AES_DECRYPT, true);

void BM_Ours_Sha1(benchmark::State& state, bool portable)
{
    crypt_force_portable(portable);
    std::vector<uint8_t> buf = buffer();
    unsigned char digest[SHA1_DIGEST_SIZE];
    for (auto _ : state) {
        sha1_digest(buf.data(), buf.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    crypt_force_portable(false);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CHUNK));
}
BENCHMARK_CAPTURE(BM_Ours_Sha1, instructions, false);
BENCHMARK_CAPTURE(BM_Ours_Sha1, portable, true);

#ifdef OSM_HAVE_OPENSSL
void BM_OpenSSL_Aes256Ecb(benchmark::State& state, int direction)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_256_ecb(), nullptr, KEY, nullptr, direction == AES_ENCRYPT ? 1 : 0);
    // With padding on, OpenSSL's decrypt update holds back the last block until a final call.
    // Turning it off makes both directions process the full megabyte in every update.
    EVP_CIPHER_CTX_set_padding(c, 0);
    std::vector<uint8_t> buf = buffer();
    for (auto _ : state) {
        int n = 0;
        // Works in place like ours. n receives the number of bytes written and is not checked.
        EVP_CipherUpdate(c, buf.data(), &n, buf.data(), int(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(c);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CHUNK));
}
BENCHMARK_CAPTURE(BM_OpenSSL_Aes256Ecb, encrypt, AES_ENCRYPT);
BENCHMARK_CAPTURE(BM_OpenSSL_Aes256Ecb, decrypt, AES_DECRYPT);

void BM_OpenSSL_Sha1(benchmark::State& state)
{
    std::vector<uint8_t> buf = buffer();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        // The one-shot digest is called with the default engine (nullptr).
        EVP_Digest(buf.data(), buf.size(), digest, &len, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CHUNK));
}
BENCHMARK(BM_OpenSSL_Sha1);

// The && chain runs during static initialization, before main. If any compare yields false, the
// compares after it are skipped. The first argument of each pair names one of our variants, and
// each portable variant is set against OpenSSL's instruction-based run.
const bool compared = bench_ratio::compare("BM_Ours_Aes256Ecb/encrypt", "BM_OpenSSL_Aes256Ecb/encrypt") &&
                      bench_ratio::compare("BM_Ours_Aes256Ecb/decrypt", "BM_OpenSSL_Aes256Ecb/decrypt") &&
                      bench_ratio::compare("BM_Ours_Aes256Ecb/encrypt_portable", "BM_OpenSSL_Aes256Ecb/encrypt") &&
                      bench_ratio::compare("BM_Ours_Aes256Ecb/decrypt_portable", "BM_OpenSSL_Aes256Ecb/decrypt") &&
                      bench_ratio::compare("BM_Ours_Sha1/instructions", "BM_OpenSSL_Sha1") &&
                      bench_ratio::compare("BM_Ours_Sha1/portable", "BM_OpenSSL_Sha1");
#endif

} // namespace

// Registration happens at static initialization, so main only hands the arguments to
// bench_ratio::run.
int main(int argc, char** argv) { return bench_ratio::run(argc, argv); }
