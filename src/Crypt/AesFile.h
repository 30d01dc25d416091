// The encrypted file and the encrypted string.
//
// An encrypted file is a small xml header in the compact text form, root "crypt" with the
// children "method" ("AES"), "size" (plain length, decimal), "checksum" (28 Base64 characters of
// a SHA-1 digest), optionally "owner" and "pack_info", in this order; right after it the plain
// data zero-padded to a multiple of 16 bytes and encrypted with AES-256 ECB. The checksum covers
// the whole file as it stands with 28 "0" characters in the checksum field; it is not keyed, so
// a wrong password is not detected by the format.
//
// An encrypted string is the text with its NUL, encrypted with padded ECB and Base64-encoded.
//
// A null or empty password means the built-in key (AES.h). Functions return 0 on success and 1 on
// failure after set_error_code(): 10102 invalid path (also source and target naming one file) or
// a header that would be too large, 10304 source not opened, 10305 target not created (its
// folder must exist), 27986 (COMPRESS_NO_PENDING_NAME) every temporary name beside the target
// taken by other files, 10308 first read failed, 10201 memory, 10104 bad data (an empty or damaged encrypted file, a checksum
// mismatch, a plain file of 4 GiB or more, invalid Base64 or padding in a string); other codes
// pass through from the file functions. A failed call leaves the target's name as it was, and a
// target never exists half-written: it is written under a temporary name beside it and renamed
// when complete; a failure removes that file only while the name still holds it (a file another
// program put there stays). The source is never changed.
//
// What the target's name may hold when the finished file takes it, by the last argument,
// replaces, of the file functions:
//   null         anything: it is replaced by the rename (one step, so a reader sees the old file
//                or the new one);
//   a known id   nothing, or the caller's own file of that id (FileId, taken when the caller
//                made it), which is moved aside, compared (move_aside_if_same) and removed once
//                the new file has the name;
//   an unknown id  nothing: the new file takes the name only while it is free.
// Anything else under the name stays where it is, the file written is removed and the call
// fails with 10303 (ALREADY_EXIST).
#pragma once

#include "Sys/Progress.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct FileId;

// Chunk size of the file functions, and the largest header an encrypted file may have: the
// reader parses the header from its first read, and reads on up to this many bytes only when the
// header does not end within it (a pack's table of contents for many thousands of files).
constexpr std::size_t CRYPT_CHUNK_SIZE = 1048576;
constexpr std::size_t CRYPT_MAX_HEADER = 32 * CRYPT_CHUNK_SIZE;

// What a finished target is: a file that must outlive a crash is synced to the disk before it
// takes its name; a working file that is deleted after use (a pack built for sending, the body
// of a pack being unpacked) is not. Either way it is written under a temporary name and renamed
// when complete, so that a half-written target is never seen.
enum class CryptTarget { durable, temporary };

// Encrypts source into target. An empty source succeeds without creating a target: the name is
// left as the new file would have left it, without the new file (what replaces lets it replace is
// removed; anything else there fails the call as above). pack_info and owner (UTF-8, may be null)
// go into the header.
// Progress: PROGRESS_ENCRYPT_BEGIN, PROGRESS_ITEM_RANGE, per chunk PROGRESS_PUMP and
// PROGRESS_ITEM_POS, then PROGRESS_ITEM_END with PROGRESS_ENCRYPT_DONE (or _FAIL when the call
// fails before the first chunk). The answers are not tested: encryption cannot be cancelled.
// made (may be null) gets the target's device and inode as written, as for aes_decrypt_file.
int aes_encrypt_file(const char16_t* source, const char16_t* target, const char* password,
                     const char* pack_info = nullptr, const char* owner = nullptr,
                     const ProgressFn& progress = {}, CryptTarget kind = CryptTarget::durable,
                     FileId* made = nullptr, const FileId* replaces = nullptr);

// Checks and decrypts source into target (what the target's name may hold: replaces). Progress:
// PROGRESS_DECRYPT_BEGIN, PROGRESS_ITEM_RANGE, the checksum pass in the first twelfth of the item
// and the decryption in the rest, PROGRESS_ITEM_END with PROGRESS_DECRYPT_DONE (or _FAIL). made
// (may be null) gets the target's id, taken on its handle when it was made, so that the caller
// knows the file it made whatever the name holds later.
int aes_decrypt_file(const char16_t* source, const char16_t* target, const char* password,
                     const ProgressFn& progress = {}, CryptTarget kind = CryptTarget::durable,
                     FileId* made = nullptr, const FileId* replaces = nullptr);

// Checks the header and checksum of an encrypted file without decrypting it.
int aes_verify_file(const char16_t* path);

// The header text of an encrypted file: from the start up to the end of its root element as the
// reader's parser finds it, read only as far as needed and never beyond CRYPT_MAX_HEADER bytes.
// Nothing else is checked. 10104 when no root ends there; 10304 when the file cannot be opened,
// 10308 when a read fails.
int aes_read_header(const char16_t* path, std::string* text);

// The checks of aes_verify_file on bytes fed in order as they arrive (the file need not be held
// anywhere): update() with every piece, then finish() gives 0, or 1 with 10104. Only the header
// is held, up to head_limit bytes; a longer header leaves the check without a verdict
// (decided() false, finish() 1 with 10102) and the file is to be checked as a whole.
class AesStreamCheck {
public:
    explicit AesStreamCheck(std::size_t head_limit = CRYPT_MAX_HEADER);
    bool decided() const;
    ~AesStreamCheck();
    AesStreamCheck(const AesStreamCheck&) = delete;
    AesStreamCheck& operator=(const AesStreamCheck&) = delete;
    void update(const void* data, std::size_t n);
    int finish();

private:
    struct State;
    void parse_head();
    std::unique_ptr<State> s_;
};

// The header fields of an encrypted file (for callers that show or check them).
struct CryptFileHeader {
    std::size_t header_length = 0; // bytes before the ciphertext
    uint32_t size = 0;             // plain length
};
// Reads and checks the header and checksum of an encrypted file held in memory (the same checks
// as aes_verify_file).
int aes_check_encrypted(const void* data, std::size_t length, CryptFileHeader* header = nullptr);

// A new mem_alloc'd NUL-terminated Base64 text in *out (release with mem_free); a null or empty
// text gives success with *out null.
int aes_encrypt_string(const char* text, char** out, const char* password);
// A new mem_alloc'd buffer with the decrypted text, always NUL-terminated, in *out; a null or
// empty input gives success with *out null. On failure *out stays null.
int aes_decrypt_string(const char* base64, char** out, const char* password);
