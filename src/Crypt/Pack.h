// The pack container: how the vault stores a set of files.
//
// A pack file is an encrypted file (AesFile.h) whose encrypted data is the body and whose header
// carries "owner" and "pack_info". The body holds, for each file in the order it was added, a
// 4-byte big-endian length L and a compressed record (Compress.h) of exactly L bytes whose stored
// name is the file's path inside the pack with "/" separators; then four zero bytes. A reader
// stops at the terminator and ignores anything after it. "pack_info" is the Base64 text of the
// encrypted compact form (NUL included) of the table of contents, encrypted under the pack key
// like an encrypted string:
//   <pack_info><owner/>..<title/>..<compress/>2
//     <file><name/>dir/a.txt<size/>123<datetime/>2026-01-02T03:04:05Z</file>...</pack_info>
//
// Functions return 0 on success and 1 on failure after set_error_code(): 10102 invalid path,
// wrong state or no key (a pack is never made or opened with the built-in key), 10301 missing
// source file or folder, 10302 empty pack, 10303 duplicate stored name (unpacking: a file already
// at a target in the program's own temporary folder, which is never replaced), 10304/10305 open or
// create failures (10305 also for a place in the target taken by a folder, or reached through a
// symbolic link), 10104 missing or undecryptable "pack_info", a table that lists a name twice
// (either separator) or as a file and as a folder (told before anything is written), a
// body whose records are not exactly the listed files, of the listed sizes, in the listed order,
// a listed size of 4 GiB or more (no record holds that much), a stored name that
// would leave the target folder (absolute, with a drive, empty, or with "." or ".." parts, "/"
// and "\" both separating), or a record or body too large for the 32-bit fields of the formats, 10108
// cancelled through the progress callback, 10201 memory; other codes pass through from the
// encrypted-file and compressor functions.
//
// Message boxes (through the UI hooks, texts from the text table with file names as plain text):
// 10511 missing source file, 10512 missing folder, 10101 empty pack, PACK_SIZE_MESSAGE for a
// listed size no record can have or a record that is not the size its entry lists,
// PACK_NAME_TWICE_MESSAGE for a name listed twice or as a file and as a folder, for a source
// that cannot be read SOURCE_DENIED_TEXT or SOURCE_NOT_A_FILE_TEXT with its name and reason
// (pack_source_refusal), and for another failed record 10108 (cancelled), 10504 (memory), 10502
// (open), 10503 (create), COMPRESS_SOURCE_CHANGED (a file cut short while it was read) or 10505
// (anything else).
//
// A Pack keeps all its state in the object: several may run at once on different threads, or one
// inside the progress callback of another.
#pragma once

#include "Sys/OwnFile.h"
#include "Sys/Progress.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

class xml;

// Bytes of the pack file read to find its header and table of contents: the largest header of an
// encrypted file (CRYPT_MAX_HEADER), enough for the table of some 200,000 files.
constexpr std::size_t PACK_HEADER_READ_MAX = 33554432;
// The longest "crypt/pack_info" text the vault server takes for a pack: whatever fits in the
// header a reader reads. The server keeps it in the vault's catalog; it lies inside the pack file
// and so counts within the pack's size and the vault's quota. The client refuses a longer one
// before sending.
constexpr std::size_t PACK_INFO_TEXT_MAX = PACK_HEADER_READ_MAX;
// The message of a pack whose table gives a size that cannot be true (the file's name, or the
// pack's title, for its one argument).
constexpr uint32_t PACK_SIZE_MESSAGE = 10325;
// The message of a pack whose table gives one name twice, or as a file and as a folder (the name).
constexpr uint32_t PACK_NAME_TWICE_MESSAGE = 10327;
// A file already in the program's own temporary folder where a record was to be unpacked: it is
// never replaced (another program may have it open), and the unpacking is refused.
constexpr uint32_t PACK_TARGET_KEPT_MESSAGE = 27979;
// A file or folder of the pack whose name is longer than the file system of the target folder
// takes: the path, the name, its length and the limit in bytes.
constexpr uint32_t PACK_NAME_TOO_LONG_MESSAGE = 27982;
// Largest body (records and terminator) and largest record: the formats' fields are 32 bits.
constexpr uint64_t PACK_BODY_MAX = 0xFFFFFFFFu;
// Most threads that code the records of one pack, and the most input bytes of the records coded
// at once (the default of Pack::set_group_bytes()): the records of a pack are coded by groups of
// consecutive files of at most this many bytes (a larger file alone), each group laid out before
// the next starts.
constexpr unsigned PACK_WORKERS_MAX = 16;
constexpr uint64_t PACK_GROUP_BYTES = 256u << 20;
// Most bytes of decoder models (the memory a record's header asks for) in use at once while the
// records of a pack are written on several threads: a record that would go beyond it waits for
// the others (one record alone always runs).
constexpr uint64_t PACK_DECODER_BUDGET = 512u << 20;

// True when a stored name may be joined to a target folder: not empty, not absolute, no drive
// ("C:"), and no empty, "." or ".." part, with "/" and "\" both counting as separators.
bool pack_name_is_safe(std::u16string_view name);

// Why a file cannot be a pack's source, found without opening it: opening a pipe would wake a
// program waiting to write into it (and closing it again end that program). The name is taken
// relative to the folder handle dfd (AT_FDCWD: a path), links followed as the build's open
// follows them; known, when given, is the mode already read (links followed) and spares a call.
// DENIED: the system refuses to let it be read (its reason; give read access). NOT_A_FILE: no
// file's data is there to read, a pipe, a socket, a device, a folder, a link that points to
// nothing or loops (remove it or leave it out). GONE: nothing is there any more.
struct SourceRefusal {
    enum Kind { NONE, DENIED, NOT_A_FILE, GONE } kind = NONE;
    std::u16string reason; // in the user's words, empty for NONE and GONE
};
SourceRefusal pack_source_refusal(int dfd, const char* name, const struct stat* known = nullptr);
// The reasons given by pack_source_refusal: a pipe, a socket or a device; a link that points to
// nothing.
constexpr uint32_t NOT_A_FILE_TEXT = 10343;
constexpr uint32_t LINK_TO_NOTHING_TEXT = 10349;
// "Can't read %s: %s." with the step that fits what cannot be read: read access for DENIED, and
// for NOT_A_FILE to remove it or leave it out.
constexpr uint32_t SOURCE_DENIED_TEXT = 10332;
constexpr uint32_t SOURCE_NOT_A_FILE_TEXT = 10350;

// Writes one length-prefixed record at the body's current position and leaves the body at its
// end. On failure a message names the source file.
int pack_write_entry(FileHandle body, const char16_t* source, const char16_t* stored_name,
                     const ProgressFn& progress, int method);

class Pack {
public:
    enum State { NEW = 0, BUILDING = 1, UNPACKED = 2 };

    struct Entry {
        uint64_t size = 0;
        SysTime created, accessed, modified;
        std::u16string target;      // building: the source; unpacking: the file written
        std::u16string stored_name; // with "/" separators
        // unpacking: the id of the file written, taken on its own handle when it was made, before
        // it took its name (unknown until it is in place)
        FileId written;
    };

    Pack() = default;
    // Deletes the body temporary file when one is named.
    ~Pack();
    Pack(const Pack&) = delete;
    Pack& operator=(const Pack&) = delete;

    // Starts a build: proves the pack file can be created, creates the body under a temporary
    // name and keeps copies of the texts. key is the vault key (null or empty: 10102). A build
    // that fails removes the pack file and the body only while their names still hold the files
    // it made.
    int begin_pack(const char16_t* pack_path, const char* title, const char* owner, const char* key);
    // Adds one file under the stored name (null: the source's file name).
    int add_file(const char16_t* source, const char16_t* stored_name, const ProgressFn& progress, int method);
    // Writes the terminator and encrypts the body with the table of contents into the pack file.
    // The pack file is a working file on its way to the vault: it is not synced to the disk.
    int end_pack(int method, const ProgressFn& progress);
    // The whole build from a "filelist" document (handle 0), which it completes: folders are
    // listed when their file count or size is 0 and get dir="yes". The records are coded on
    // several threads (see set_workers()), the largest first, and laid out in the table's order:
    // the pack is byte for byte the one a single thread makes. The table lists the size each
    // record's coder read: a file that changes while the pack is built goes in as it was read, or
    // the build fails naming it. The progress callback is called on the calling thread only, as
    // are the message boxes.
    int create_from_file_list(xml* filelist, const char16_t* pack_path, const char* key, const ProgressFn& progress);
    // The pack file the last build wrote, known as it was written (its folder held, its device
    // and inode): the caller that takes the pack away does so through it, so that a file another
    // program put under the pack's name is kept. Not noted after a failed build, nor twice.
    MadeFile take_pack_file() { return std::move(pack_file_); }
    // The whole unpacking into target_folder: each file goes where the table of contents puts
    // it, and each record must be that file. Below the target folder every step (making a
    // folder, creating, renaming or removing a file) is taken relative to a handle of the folder
    // it happens in, opened without following symbolic links: a link inside the target, there
    // before or made while the unpacking runs, is never passed through. A failure removes the files and folders this unpacking made; files that were
    // there before keep their contents unless a record replaced them completely. first_path
    // (PATH_BUF_UNITS units, may be null) receives the path of the first file written.
    int extract_pack(const char16_t* pack_path, const char16_t* target_folder, const char* key,
                     const ProgressFn& progress, char16_t* first_path = nullptr);

    State state() const { return state_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::u16string& body_path() const { return body_path_; }

    // Threads that code the records of create_from_file_list() and write those of
    // extract_pack(): 0 (the default) one per core, else the number given; at most
    // PACK_WORKERS_MAX, and one means one file after the other on the calling thread.
    void set_workers(unsigned workers) { workers_ = workers; }
    // A judge of the folders extract_pack() writes into, each called with its own handle before
    // anything is written in it: first the target once it is open, then every folder of the
    // pack's paths that was there before and receives a file, and every folder made directly in
    // one that was there and was not judged (what lies below a folder the unpacking made is its
    // own). Files go only below the handles judged or made. False stops the unpacking
    // (err::CANCELLED, what it made removed again); the judge tells the user why.
    void set_target_check(std::function<bool(int folder_fd)> check) { target_check_ = std::move(check); }
    // The most bytes of decoder models in use at once while unpacking on several threads
    // (default PACK_DECODER_BUDGET).
    void set_decoder_budget(uint64_t bytes) { decoder_budget_ = bytes; }

    // The most input bytes of the records coded at once on several threads (default
    // PACK_GROUP_BYTES; a larger file is coded alone).
    void set_group_bytes(uint64_t bytes) { group_bytes_ = bytes; }

    // For tests: the largest body and record accepted (default PACK_BODY_MAX), for this object.
    void set_size_limit(uint64_t limit) { size_limit_ = limit; }

private:
    // A file of a build from a file list: the source, and its stored name inside a listed folder.
    struct RecordSource {
        std::u16string path, stored;
        bool in_folder = false;
        uint64_t listed_size = 0;
    };
    // How adding the records of a file list ended.
    enum class BuildStop { NONE, RECORD_FAILED, CANCELLED };

    // Removes the body file and forgets its path.
    void discard_body();
    // Removes the pack file this build made (begin_pack's), when it still holds it.
    void discard_pack_file();
    // Opens the body decrypted for unpacking for reading: only the file made under its name.
    int open_body(FileHandle* h) const;
    // Checks a file to add and fills its entry (10102, 10301 missing, 10303 duplicate name).
    int prepare_entry(const char16_t* source, const char16_t* stored_name, Entry* e);
    // Adds the records of the sources in order; listed is 0 or the failure that follows them.
    BuildStop build_records(const std::vector<RecordSource>& sources, int listed, const ProgressFn& progress,
                            int method);
    // Reads the table of contents of a pack into entries_.
    int read_table(const char16_t* pack_path, const char16_t* target_folder, const char* key,
                   const ProgressFn& progress);
    // How unpacking on several threads ended; SERIAL: no thread could be had, nothing was done;
    // FAILED: told, and what it made taken away.
    enum class UnpackStop { NONE, FAILED, SERIAL };
    // Writes the records into the target folder (a TargetFolder): one after the other on this
    // thread, or on several threads, each file as one thread would write it. *end_pos gets the
    // body's offset after the last record.
    int unpack_serial(uint64_t body_size, void* target, const ProgressFn& progress, char16_t* first_path,
                      uint64_t* end_pos);
    class RecordWriter;
    UnpackStop unpack_parallel(uint64_t body_size, void* target, const ProgressFn& progress, unsigned workers,
                               char16_t* first_path, uint64_t* end_pos);
    // Tells why the record of e failed, takes away what the unpacking into target made; 1.
    int refuse_record(int code, const Entry& e, void* target);
    class RecordCoder;
    BuildStop build_records_parallel(const std::vector<RecordSource>& sources, int listed,
                                     const ProgressFn& progress, int method, unsigned workers);
    int fail_build();

    std::unordered_set<std::string> names_; // UTF-8 stored names as given
    std::u16string body_path_;
    MadeFile body_file_; // the body as it was made (its folder held)
    FileHandle body_;
    std::u16string pack_path_;
    MadeFile pack_file_; // the pack file begin_pack() made, then the one end_pack() wrote
    std::string title_, owner_, key_;
    State state_ = NEW;
    std::vector<Entry> entries_;
    uint64_t size_limit_ = PACK_BODY_MAX;
    unsigned workers_ = 0;
    std::function<bool(int)> target_check_;
    uint64_t decoder_budget_ = PACK_DECODER_BUDGET;
    uint64_t group_bytes_ = PACK_GROUP_BYTES;
};
