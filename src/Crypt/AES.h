// AES (FIPS-197) with the system's key-and-mode layer and the password key. Blocks go through
// the processor's AES instructions where it has them (constant time, eight blocks in flight) and
// through the portable table code otherwise or when crypt_force_portable() says so; both give
// the same bytes.
//
// Everything the system encrypts is AES-256 in ECB mode under a key taken from a password text:
// the password's bytes repeated cyclically up to 32 bytes, or, for a null or empty password, the
// built-in default key. AesContext is the interface the rest of the system uses; the key-and-mode
// layer beneath it (key instance, cipher instance) serves the file functions, and the block layer
// beneath that does single blocks.
//
// Functions return 0 on success and 1 on failure after set_error_code(): 10102 for bad
// parameters (null context, direction, key size, a key text that is not hexadecimal, a key
// instance of the wrong direction, a null output length), 10104 for a padded ciphertext whose
// length is not a multiple of 16 or whose padding is wrong. A failing call may leave the output
// partly written.
//
// Key material is wiped when a context or key instance goes out of scope; it is never traced.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int { AES_ENCRYPT = 0, AES_DECRYPT = 1 };
enum : int { AES_MODE_ECB = 1 };
constexpr int AES_BLOCK_SIZE = 16;
constexpr int AES_MAX_ROUND_KEYS = 60;      // 4 * (14 + 1) words
constexpr int AES_KEY_TEXT_CHARS = 64;      // hexadecimal digits of a 256-bit key
constexpr std::size_t AES_BUILTIN_KEY_CHARS = 64;

// Overwrites memory in a way the compiler does not remove.
void secure_wipe(void* p, std::size_t n);

// A key prepared for one direction.
struct AesKeyInstance {
    int direction = -1;                           // AES_ENCRYPT or AES_DECRYPT
    int bits = 0;                                 // 128, 192 or 256
    char key_text[AES_KEY_TEXT_CHARS + 1] = {};   // the hexadecimal key
    int rounds = 0;                               // 10, 12 or 14
    uint32_t round_keys[AES_MAX_ROUND_KEYS] = {}; // of the direction
    uint32_t enc_round_keys[AES_MAX_ROUND_KEYS] = {}; // encryption keys, in both directions

    AesKeyInstance() = default;
    AesKeyInstance(const AesKeyInstance&) = delete;
    AesKeyInstance& operator=(const AesKeyInstance&) = delete;
    ~AesKeyInstance() { secure_wipe(this, sizeof *this); }
};

struct AesCipherInstance {
    int mode = 0;                     // AES_MODE_ECB
    uint8_t iv[AES_BLOCK_SIZE] = {};  // zero; unused by ECB
};

// The system-facing key state: a plain value, usually on the caller's stack.
struct AesContext {
    int key_bits = 0;                      // always 256
    char key_text[AES_KEY_TEXT_CHARS] = {}; // not terminated
    AesKeyInstance key;
    AesCipherInstance cipher;

    AesContext() = default;
    AesContext(const AesContext&) = delete;
    AesContext& operator=(const AesContext&) = delete;
    ~AesContext() { secure_wipe(key_text, sizeof key_text); }
};

// ---- System-facing layer ----------------------------------------------------------------------

// aes_set_password, then aes_make_key for the direction, then aes_cipher_init with ECB.
int aes_init(AesContext* ctx, int direction, const char* password);
// Key length 256 and the key text: the password's bytes repeated cyclically to 32 bytes (only
// the first 32 bytes of a longer one count), as lower-case hexadecimal; a null or empty password
// selects the built-in default key.
int aes_set_password(AesContext* ctx, const char* password);
// Padded (PKCS #7) ECB encryption; out needs room for length rounded down to a multiple of 16,
// plus 16. Empty or null input gives 0 bytes.
int aes_encrypt_buffer(AesContext* ctx, const void* in, std::size_t length, void* out,
                       std::size_t* out_length);
// Padded ECB decryption; out needs room for length bytes.
int aes_decrypt_buffer(AesContext* ctx, const void* in, std::size_t length, void* out,
                       std::size_t* out_length);

// ---- Built-in default key -------------------------------------------------------------------

// The built-in key as a setting: its default is computed digit by digit from a fixed formula;
// a program may replace it at start-up with 64 hexadecimal digits (anything else: 10102 and the
// key stays as it was). The value is shared by all threads.
int aes_set_builtin_key_hex(const char* text);
// The current built-in key: 64 lower-case hexadecimal digits and a NUL. The caller wipes it.
void aes_builtin_key_hex(char out[AES_BUILTIN_KEY_CHARS + 1]);
// Back to the computed default (for tests and for a setting that is removed).
void aes_reset_builtin_key();

// ---- Key-and-mode layer -----------------------------------------------------------------------

int aes_make_key(AesKeyInstance* key, int direction, int bits, const char* key_text);
// Mode must be AES_MODE_ECB; a null iv_text gives a zero vector, otherwise 32 hexadecimal digits.
int aes_cipher_init(AesCipherInstance* cipher, int mode, const char* iv_text);
// ECB over bit_length / 128 whole blocks; in and out may be the same buffer. A null input or a
// bit length of 0 does nothing and succeeds.
int aes_encrypt_blocks(const AesCipherInstance* cipher, const AesKeyInstance* key, const void* in,
                       uint64_t bit_length, void* out);
int aes_decrypt_blocks(const AesCipherInstance* cipher, const AesKeyInstance* key, const void* in,
                       uint64_t bit_length, void* out);
// Padded forms behind aes_encrypt_buffer and aes_decrypt_buffer (lengths in bytes).
int aes_encrypt_padded(const AesCipherInstance* cipher, const AesKeyInstance* key, const void* in,
                       std::size_t length, void* out, std::size_t* out_length);
int aes_decrypt_padded(const AesCipherInstance* cipher, const AesKeyInstance* key, const void* in,
                       std::size_t length, void* out, std::size_t* out_length);

// ---- Block layer ----------------------------------------------------------------------------

// Key expansion; the result is the number of rounds (0 for an unsupported size). The decryption
// form holds the round keys in reverse order with InvMixColumns applied to the inner ones.
int aes_expand_key_enc(uint32_t round_keys[AES_MAX_ROUND_KEYS], const uint8_t* key, int bits);
int aes_expand_key_dec(uint32_t round_keys[AES_MAX_ROUND_KEYS], const uint8_t* key, int bits);
void aes_encrypt_block(const uint32_t round_keys[], int rounds, const uint8_t in[16], uint8_t out[16]);
void aes_decrypt_block(const uint32_t round_keys[], int rounds, const uint8_t in[16], uint8_t out[16]);
