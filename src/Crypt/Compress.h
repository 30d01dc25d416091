// The compressed-file record and the frame that writes and reads it around the coders.
//
// A record is the compact text form of a small document with root "compress" (at most 1024
// bytes, no declaration) followed by the coded bytes up to the end of the record:
//   <compress><method/>lt <name/>dir/file.txt<size/>1234<datetime/>2026-01-02T03:04:05Z
//   <checksum/>(28 characters)</compress>(coded bytes)
// "method" is "d o16 m20" (PPMd), "lt " (LZSS), "lz " (LZARI) or "n" (stored); "size" the
// uncompressed length (below 4 GiB); "checksum" the Base64 SHA-1 digest of the whole record
// taken with that field set to 28 "0" characters.
//
// All functions return 0 on success and 1 on failure after set_error_code(). Every call keeps
// its streams and coder state to itself, so a compression or decompression may run inside the
// progress callback of another, and on several threads at once.
#pragma once

#include "Crypt/CoderIO.h"
#include "Crypt/Sha1.h"
#include "Sys/OwnFile.h"
#include "Sys/Progress.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

struct FileId;

// Method numbers of compress_file(); any other number stores.
enum CompressMethod : int {
    COMPRESS_STORED = 0,
    COMPRESS_PPMD = 1,
    COMPRESS_LZSS = 2,
    COMPRESS_LZARI = 3,
};

constexpr std::size_t COMPRESS_BUFFER_SIZE = 1u << 20;
constexpr std::size_t COMPRESS_HEADER_MAX = 1024;
constexpr std::size_t COMPRESS_NAME_MAX = 1024;   // wide characters of the stored name
constexpr std::size_t COMPRESS_METHOD_MAX = 63;   // characters of the method string
constexpr uint64_t COMPRESS_SIZE_MAX = 0xFFFFFFFFu; // largest uncompressed size of a record
constexpr int PPMD_ORDER_MIN = 2, PPMD_ORDER_MAX = 16, PPMD_ORDER_DEFAULT = 12;
constexpr int PPMD_MB_MIN = 1, PPMD_MB_MAX = 256, PPMD_MB_DEFAULT = 40;
// The failure of a record whose source file changed its length while it was read (its text
// names the file and asks for the pack to be made again).
constexpr int COMPRESS_SOURCE_CHANGED = 10345;
// A record is written first under a name of the program's own beside its target; this many
// such names are tried, each created only where no file is, before the record fails with
// COMPRESS_NO_PENDING_NAME (its text names the target and the number of names tried).
constexpr unsigned COMPRESS_PENDING_NAME_TRIES = 64;
constexpr int COMPRESS_NO_PENDING_NAME = 27986;

// The method string written for a method number.
const char* compress_method_string(int method);

// Reads a method string (case-insensitive): "n", "d ..." (PPMd; order from the number after the
// first blank followed by a lower-case "o", memory in MiB after the first blank followed by a
// lower-case "m", each scan stopping at the end or a "/", defaults 12 and 40), "lt ..." and
// "lz ...". order and mb are set for PPMd only and must lie within 2 to 16 and 1 to 256.
// Anything else fails with 10104.
int compress_parse_method(const char* text, int* method, int* order, int* mb);

// Writes one record as the target file. When source is an existing folder and a stored name is
// given, the file read is the stored name inside it; otherwise source is read and a missing
// stored name defaults to the source's file name. A null or empty target is the source path
// with its extension replaced by ".PCM". The stored form replaces the coded one when the method
// is not 1 to 3, when the coder was stopped by the callback or when coding does not pay. A
// source of 4 GiB or more is refused (10104); a target that is the source file is refused
// (10102) and both are left as they were.
int compress_file(const char16_t* source, const char16_t* target, const char16_t* stored_name,
                  const ProgressFn& progress, int method);
// The same, writing the record at the current position of a file the caller owns; afterwards the
// file stands just after the record.
int compress_to_handle(const char16_t* source, FileHandle target, const char16_t* stored_name,
                       const ProgressFn& progress, int method);

// Reads a record file and writes the uncompressed bytes to target (into it under the stored name
// when target is an existing folder; such a name must stay inside the folder). The checksum is
// verified before anything is written. The bytes go to a temporary file beside the target that
// replaces the target only when everything succeeded; on any failure an existing target stays
// as it was. written (may be null) gets the file's id, taken on its handle when it was made; with
// it, target names the file itself, and a folder under that name is not entered (the call fails).
int decompress_file(const char16_t* source, const char16_t* target, const ProgressFn& progress,
                    FileId* written = nullptr);
// The same for a record of the given length at the given offset of an open file.
int decompress_from_handle(FileHandle source, uint64_t offset, uint64_t length, const char16_t* target,
                           const ProgressFn& progress);
// Expected size of decompress_into_folder() that takes whatever the record holds.
constexpr uint64_t COMPRESS_ANY_SIZE = UINT64_MAX;
// The same, writing the file named leaf (one path element, UTF-8) inside the folder open as
// dir_fd: the temporary file is created, renamed into place and, on failure, removed relative to
// that handle (only while its name still holds the file created: another's file there stays),
// and no step follows a symbolic link. display is the file's whole path, for the
// overwrite question and the work-folder test. A record whose size is not expected_size (unless
// COMPRESS_ANY_SIZE) is refused with 10104 before anything is written. With kept, the complete
// file is not put in place: it stays under its temporary name in the folder, *kept gets that
// name, its end is not reported, and the caller renames it into place or removes it. With
// written, *written gets the complete file's id, taken on its own handle when it was made, before
// it got any name of the caller's, so the caller knows the file it made whatever the name holds
// later; pin says how that id holds the file where the file system gives no handles (the one
// file of its task, or one of many: see PinKind; in the program's own temporary folder always
// the one, and a file that cannot be held there is not written).
int decompress_into_folder(FileHandle source, uint64_t offset, uint64_t length, int dir_fd, std::string_view leaf,
                           const char16_t* display, uint64_t expected_size, const ProgressFn& progress,
                           std::string* kept = nullptr, FileId* written = nullptr, PinKind pin = PinKind::ONE);

// The buffered byte stream between a coder and a file: reading a record (or any file), or
// writing one, through a buffer of up to 1 MiB. A writing stream with a header hashes every
// byte and puts the checksum into the header when it is closed. Any failed read or write sets
// the sticky error flag; reads then give -1 and writes are dropped.
class CompressStream : public CoderInput, public CoderOutput {
public:
    CompressStream() = default;
    ~CompressStream() override;
    CompressStream(const CompressStream&) = delete;
    CompressStream& operator=(const CompressStream&) = delete;

    // Opens a file for reading (missing 10304) and fills the buffer.
    int open_read(const char16_t* path);
    // Reads length bytes from offset of a file the caller owns.
    int attach_read(FileHandle h, uint64_t offset, uint64_t length);
    // Creates a file for writing (10305).
    int open_write(const char16_t* path);
    // Writes at the current position of a file the caller owns.
    int attach_write(FileHandle h);

    using CoderInput::get_byte;
    using CoderOutput::put_byte;
    void put_string(const char* text);
    void write(const void* data, std::size_t count);
    // Hands out the rest of the buffer, refilling it first when empty; count 0 at the end.
    // 1 on a read failure.
    int read_chunk(const uint8_t** data, std::size_t* count);
    // Reading: the record's total length; writing: bytes written so far.
    uint64_t size() const;
    // Bytes read or written so far.
    uint64_t position() const;
    // Reading only: back to the record start.
    int rewind();
    // Output stream at position 0 only (else 10104): writes the header for the input stream's
    // file and starts hashing. A header longer than 1024 bytes fails with 10103, a size of
    // 4 GiB or more with 10104.
    int write_header(const char16_t* stored_name, const char* method, const CompressStream& input);
    // Input stream at position 0 only (else 10104): reads the header and verifies the checksum
    // over the whole record (10104 bad header, 10107 mismatch), then stands just after the
    // header. name holds COMPRESS_NAME_MAX + 1 units, method COMPRESS_METHOD_MAX + 1 bytes.
    int read_header(char16_t* name, char* method, uint64_t* size, SysTime* time, const ProgressFn& progress);
    // Flushes (and completes the checksum), closes an owned file, leaves an attached one just
    // after the record, and releases the buffer. Returns the sticky error flag: 0 success.
    int close();
    bool failed() const { return error_; }
    // Reading: a read failed because the file had become shorter than the record it was read as
    // (another program changed it meanwhile).
    bool cut_short() const { return cut_short_; }
    // Reading: how many times a byte was asked for after the end of the record.
    uint64_t reads_past_end() const { return past_end_; }
    bool is_open() const { return mode_ != CLOSED; }
    // The file read or written (not open once closed).
    FileHandle handle() const { return file_; }

protected:
    int underflow() override;
    void overflow() override;

private:
    enum Mode { CLOSED, READING, WRITING };
    int start_read(FileHandle h, bool owns, uint64_t offset, uint64_t length);
    int start_write(FileHandle h, bool owns);
    bool fill();
    void flush();
    void fail_io() { error_ = true; }
    int finish_checksum();

    FileHandle file_;
    bool owns_ = false;
    uint64_t start_ = 0;
    uint64_t length_ = 0;   // reading: record length; writing: bytes flushed
    uint64_t consumed_ = 0; // reading: bytes before the current buffer
    uint64_t unread_ = 0;   // reading: bytes not yet read from the file
    uint64_t past_end_ = 0; // reading: requests after the end
    std::size_t capacity_ = 0;
    std::size_t held_ = 0;  // reading: bytes in the buffer
    std::unique_ptr<uint8_t[]> buf_;
    bool hashing_ = false;
    bool header_written_ = false;
    bool error_ = false;
    bool cut_short_ = false;
    Sha1Context sha_{};
    Mode mode_ = CLOSED;
};
