// The vault key, its stamp, its generator and the key file. Shared by the client (through
// DataMan), the server initialisation and the vault server: every program uses the same mask.
//
// Vault key: exactly 32 bytes, used as the AES password of a vault's packs. Generated keys hold
// digits and upper-case letters only, with digits at positions 3, 6, ..., 30.
//
// Key file: an encrypted file (Crypt/AesFile.h, encrypted and not compressed) under the owner's
// password whose plain content is the compact text of
//   "KeyFile" { "created_on" (UTC time value), "ledrin_login_name", "key" }
// where character i of "key" is the code point (key byte i XOR VAULT_KEY_MASK), stored as UTF-8.
// Key files on disk are made read-only; a folder target gets the name
// "<ledrin login name>.OsmundelKey".
//
// Key stamp: Base64 of the SHA-1 digest of the 32 key bytes, "/" and the vault login name
// (UTF-8): 28 characters. The server recognises a key by it without knowing the key.
//
// Secrets are never traced; buffers that held them are wiped.
#pragma once

#include <cstddef>

class xml;

// The one mask byte of the in-memory copy and of the key files. It is no character a generated
// key can hold; a key byte equal to it cannot be written to a key file (10102).
constexpr unsigned char VAULT_KEY_MASK = 0x80;
constexpr std::size_t VAULT_KEY_CHARS = 32;
constexpr std::size_t VAULT_KEY_SIZE = VAULT_KEY_CHARS + 1;
constexpr std::size_t VAULT_KEY_STAMP_SIZE = 29;
constexpr const char16_t* KEY_FILE_EXTENSION = u".OsmundelKey";
// The 34 symbols of generated keys: the ten digits, then 24 upper-case letters (no I and no O).
constexpr const char VAULT_KEY_ALPHABET[] = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// A new key from OpenSSL's random generator into out (at least 33 bytes), terminated. 10102 when
// out is too small or the generator fails.
int vault_key_generate(char* out, std::size_t size);

// The key stamp of key (32 bytes) and the vault login name (UTF-8) into out (29 bytes or more).
// 10102 for a key that is not 32 bytes or a null argument.
int vault_key_stamp(const char* key, const char* ledrin_login_name, char* out, std::size_t size);

// Writes a key file to path (a file path; the caller resolves folders). The vault login name
// must not be empty and the key must be 32 bytes without the mask byte, else 10102. Save
// failures keep their code (10305 when the file cannot be created). The file is made read-only.
int key_file_write(const char16_t* ledrin_login_name, const char16_t* path, const char* key, const char* password);

// Reads a key file: when path is an existing folder, the file "<ledrin login name>.OsmundelKey"
// in it; when it is an existing file, that file; when nothing exists there, 1 without changing
// the error code. The file must be encrypted (a plain document is refused with 10104) under the
// password, its root "KeyFile", its vault login name equal to the given one (else 10102), and
// its key 32 characters of U+0000 to U+00FF (else 10104). out (size above 32) gets the key; it is
// emptied first and on every failure.
int key_file_read(const char16_t* ledrin_login_name, const char16_t* path, char* out, std::size_t size,
                  const char* password);

// Overwrites the text of an element where the document keeps it (for texts that held a secret);
// keeps the error code.
void wipe_document_text(xml& doc, const char* path);
