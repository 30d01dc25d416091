// The file-system layer: path checking and joining, folder queries, the folder for temporary
// files and unique temporary names, directory listing, creation and removal of folders, deletion,
// copying and comparison of files, file information and attributes, an unbuffered file handle
// with retrying open, create, read and write, whole-file reading and writing, and a small
// first-fit block pool.
//
// Paths are UTF-16 and hold at most PATH_MAX_UNITS - 1 code units; they are converted to UTF-8 at
// the system call. On disk the separator is '/'; names that come from peers may use '\' or '/',
// and both count as separators when a name is split or joined ('\' becomes '/' on its way to the
// system). Sizes and offsets are 64-bit. Functions return 0 on success and 1 on failure after
// set_error_code(), unless a bool is stated.
#pragma once

#include "Sys/SysTime.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class MemBuf;

// A path buffer holds PATH_BUF_UNITS code units: at most 1024 characters and the terminator.
// Paths of PATH_MAX_UNITS units or more are refused.
constexpr std::size_t PATH_MAX_UNITS = 1024;
constexpr std::size_t PATH_BUF_UNITS = PATH_MAX_UNITS + 1;

// An open file: a POSIX descriptor (opened close-on-exec); -1 means not open.
struct FileHandle {
    int h = -1;
    void reset() { h = -1; }
    bool is_open() const { return h != -1; }
    void set(int fd) { h = fd; }
    int fd() const { return h; }
};

// File attribute flags. A regular file carries ARCHIVE; READONLY means the owner may not write;
// HIDDEN means the name begins with '.'; SYSTEM is never reported.
enum FileAttr : unsigned {
    FILE_ATTR_ARCHIVE = 1,
    FILE_ATTR_DIRECTORY = 2,
    FILE_ATTR_READONLY = 4,
    FILE_ATTR_HIDDEN = 8,
    FILE_ATTR_SYSTEM = 16,
};

// Flag of file_open(): open for reading only (shared with other readers).
constexpr unsigned FILE_OPEN_READ = 4;

struct FileInfo {
    uint32_t attributes = 0;
    uint64_t size = 0;
    SysTime created;  // unset when the file system keeps no creation time
    SysTime accessed;
    SysTime modified;
    char16_t name[PATH_BUF_UNITS] = {}; // last path component only
};

// One file of a recursive listing, allocated in a MemBuf arena.
struct FileEntry {
    uint32_t attributes = 0;
    uint64_t size = 0;
    SysTime created;
    SysTime accessed;
    SysTime modified;
    const char16_t* dir = nullptr;  // folder path without trailing separator, shared per folder
    const char16_t* name = nullptr;
    FileEntry* next = nullptr;
};

struct DirEnum; // opaque, between dir_open() and dir_close()

// ---- Folders and names ----------------------------------------------------------------------

// $HOME without a trailing '/'; a missing value gives error 1, a short buffer 10103.
int get_home_dir(char16_t* out, std::size_t size);
// Makes an existing folder the working folder (the folder for temporary files); 10104 when it
// does not exist.
int set_work_dir(const char16_t* dir);
// The working folder, or the temporary folder when none was set; short buffer 10103.
int get_work_dir(char16_t* out, std::size_t size);
// True when path is the working folder or lies in it, compared by whole parts as the file system
// spells them ('/' and '\' both separate, doubled separators and "." parts count for nothing, a
// ".." part never counts as inside): the program's own files there are replaced without asking.
bool path_is_in_work_dir(const char16_t* path);
// The private per-user temporary folder ${TMPDIR:-/tmp}/osmundel-<uid>, created with mode 0700
// when missing and refused when it is a symbolic link, not a folder or not owned by the user.
// Failure or a short buffer give 10103.
int get_temp_dir(char16_t* out, std::size_t size);
int get_current_dir(char16_t* out, std::size_t size);
// A name "<pid>_<n>.~~~" in the working folder that does not exist yet (not reserved).
// Null out or size 0 gives 10102; an unreadable working folder 2; a short buffer 10103.
int make_temp_file_name(char16_t* out, std::size_t size);
// For a path (buffer of PATH_BUF_UNITS) ending in ".html" or ".htm", replaces the extension in
// place by the first of the usual "saved web page" folder suffixes that names an existing
// folder. None: the path is emptied, 10301 (10103 when a candidate would not fit the limit).
int find_html_companion_dir(char16_t* path);

// ---- Paths ----------------------------------------------------------------------------------

// Non-empty, under 1024 units, no trailing or doubled separator (a leading pair is a network
// path); letters, digits, every unit of 128 or above and the punctuation names use, '<', '>',
// '"', '|', ':', '*' and '?' among them (this file system holds them all). Control characters
// make a path invalid.
bool path_is_valid(const char16_t* path);
// Joins up to six parts (null or empty ones skipped) with '/' where neither side has a separator;
// every '\' becomes '/'. out holds PATH_BUF_UNITS units; a null out takes ring space
// (SysMem.h). A result of PATH_MAX_UNITS units or more gives null with 10103.
char16_t* path_join(char16_t* out, const char16_t* p1, const char16_t* p2 = nullptr,
                    const char16_t* p3 = nullptr, const char16_t* p4 = nullptr,
                    const char16_t* p5 = nullptr, const char16_t* p6 = nullptr);
// Splits at the last '\' or '/' (or the ':' of a leading drive "C:") and the last '.' of the
// file part. Outputs may be null and hold PATH_BUF_UNITS units each. Null path gives 10102.
int path_split(const char16_t* path, char16_t* dir, char16_t* name, char16_t* ext);
const char16_t* path_file_name(const char16_t* path);
// True for '/' and '\\', the separators of a path.
inline bool path_is_separator(char16_t c) { return c == u'/' || c == u'\\'; }
// The longest file or folder name the file systems take, in bytes of UTF-8.
inline constexpr std::size_t LOCAL_NAME_MAX_BYTES = 255;
// The number of leading units of text whose UTF-8 form takes at most max_bytes bytes, ending at a
// character's end: a surrogate pair is one character of four bytes and is never split (a lone
// surrogate counts as a character of three bytes), and a letter is never cut from the combining
// marks, variation selectors or joiners that follow it (unless they alone pass max_bytes), nor
// does a joiner end what is kept.
std::size_t utf8_fit_units(std::u16string_view text, std::size_t max_bytes);
// The text whole when its UTF-8 form takes at most max_bytes bytes; else cut at a character's end
// (utf8_fit_units) and followed by "\u2026", the two together within max_bytes.
std::u16string utf8_cut_with_ellipsis(std::u16string_view text, std::size_t max_bytes);
// A local file or folder name made of a name that comes from the vault or a user (a pack's
// title, an entry's name): separators and NUL become '_', and the name is cut to
// LOCAL_NAME_MAX_BYTES bytes of UTF-8 at a character's end (a surrogate pair is never split).
// An empty name, "." or ".." gives fallback (made a name by the same rules; "_" when that is
// none either).
std::u16string local_name(std::u16string_view name, std::u16string_view fallback);
// The name of a file of the program's own beside the file named leaf (native UTF-8): leaf, cut
// at a character's end so that it and tail together take at most max_bytes bytes and at most
// max_units UTF-16 units, then tail. At least the leaf's first character stays, so the name
// still begins with the leaf's (and may then be longer than the limits).
std::string name_beside(std::string_view leaf, std::string_view tail,
                        std::size_t max_bytes = LOCAL_NAME_MAX_BYTES, std::size_t max_units = SIZE_MAX);
// The longest name the file system of the folder open as dir takes, in bytes
// (LOCAL_NAME_MAX_BYTES when it does not say).
std::size_t folder_name_max(int dir);

// ---- Existence and information ----------------------------------------------------------------

bool dir_exists(const char16_t* path);
bool file_exists(const char16_t* path);
// True when both paths name one existing file (through any name of it).
bool file_is_same(const char16_t* a, const char16_t* b);
// Absent gives 10302; a null info only tests existence.
int file_get_info(const char16_t* path, FileInfo* info);
int file_get_size(const char16_t* path, uint64_t* size);
int file_get_time(const char16_t* path, SysTime* modified);
int file_get_attr(const char16_t* path, unsigned* flags);
// Sets the last-write time of a file it can open for writing (10302 otherwise).
int file_set_time(const char16_t* path, const SysTime* modified);
// The same for an open file.
int file_handle_set_time(FileHandle h, const SysTime* modified);
// READONLY removes every write permission, its absence gives the owner write permission; the
// other flags have no counterpart here and are ignored. Failure 10311.
int file_set_attr(const char16_t* path, unsigned flags);
// Size and space available to the user, in MiB, of the file system holding the path (or its
// nearest existing parent). Failure gives error 1.
int disk_space_mb(const char16_t* path, uint64_t* total_mb, uint64_t* free_mb);
// A size that must go into a 32-bit field of a format: above 4 GiB - 1 it is refused with 10104.
int size_to_u32(uint64_t size, uint32_t* out);

// ---- Folders --------------------------------------------------------------------------------

// Creates the folder and its missing parents; the final folder's failure (also when it exists
// already) gives 10305.
int dir_create(const char16_t* path);
// A private folder (0700) in an existing folder, whose entry is on the disk when it returns: the
// folder that holds it is synced, also when it was there already (its entry may not be yet).
// Failure: 10305 (not made, or a file of that name), 10314 no room, 10310 the sync failed.
int dir_create_synced(const char16_t* path);
// Removes an empty folder; a missing one counts as removed; failure 10306.
int dir_remove(const char16_t* path);
// Makes the folder and everything below it private to its owner: folders 0700, files 0600
// (symbolic links are neither followed nor changed). 0, or 1 (10311) when one could not be changed.
int tree_make_private(const char* path);
// Deletes a folder and everything in it, only when it lies inside the temporary folder once its
// parent is resolved ("..", symbolic links); otherwise 10102 and nothing is deleted. Symbolic
// links inside are removed, never followed. The first failure stops the walk.
int dir_delete_tree(const char16_t* path);
// The same walk for a folder that must lie strictly inside the existing folder base (resolved
// like the parent); anything else gives 10102 and nothing is deleted.
int dir_delete_tree_inside(const char16_t* path, const char16_t* base);
// Listing of one folder: pattern as for wstr_wildcard_match (null or empty: "*"), filter a set of
// FileAttr bits of which an entry needs at least one (0: every entry).
int dir_open(DirEnum** e, const char16_t* dir, const char16_t* pattern = nullptr, unsigned filter = 0);
// The next entry; full_path_out (PATH_BUF_UNITS units) and info may be null. The end, and a
// folder that cannot be listed, give 10302; a path beyond the limit 10103.
int dir_next(DirEnum* e, char16_t* full_path_out, FileInfo* info);
int dir_rewind(DirEnum* e);
void dir_close(DirEnum* e);
// Every file below a folder as a flat list in the arena: each folder's entries in UTF-16 name
// order, a sub-folder's files at its place among its siblings; folders themselves (and symbolic
// links to folders, which are not entered) never appear. 10102 bad path, 10301 missing folder,
// 10304 a sub-folder that cannot be listed.
int dir_list_files(const char16_t* dir, MemBuf* arena, FileEntry** first, FileEntry** last = nullptr);

// ---- Files ----------------------------------------------------------------------------------

// A missing file counts as deleted; failure 10306.
int file_delete(const char16_t* path);
// Moves a file or folder; an existing target is not replaced. Bad path 10102, failure 10307.
int file_move(const char16_t* from, const char16_t* to);
// Copies a file with its last-write time; copying a file onto itself (any name of it) is
// refused with 10102 and leaves it intact. A failed copy deletes its target.
int file_copy(const char16_t* from, const char16_t* to);
// Copies a regular file to a new name (an existing target is never replaced) so that the copy is
// on the disk when it returns: the copy (private, 0600, with the last-write time) and its folder
// are synced and its close is checked. A failed copy deletes its target (10305 cannot create,
// 10314 no room, else 10310) and leaves the source as it was.
int file_copy_synced(const char16_t* from, const char16_t* to);
// Moves a regular file to a new name so that a power cut leaves it whole under one of the two:
// renamed when both lie on one file system (never replacing a target), else copied with
// file_copy_synced and only then deleted. Failure 10307 (or the copy's code); the source stays.
int file_move_synced(const char16_t* from, const char16_t* to);
bool file_compare(const char16_t* a, const char16_t* b);

// ---- Handle input and output ------------------------------------------------------------------

// Opens an existing regular file (not a folder, a pipe, a socket or a device; opening never
// blocks on a pipe): FILE_OPEN_READ for reading, else reading and writing. Failure 10304.
int file_open(FileHandle* h, const char16_t* path, unsigned flags);
// Creates missing parents, removes an existing file and creates the file new; failure 10305.
int file_create(FileHandle* h, const char16_t* path);
// Reads exactly n bytes; when fewer remain nothing is read (10308).
int file_read(FileHandle h, void* buf, std::size_t n);
int file_write(FileHandle h, const void* buf, std::size_t n);
int file_write_str(FileHandle h, const char* text);
// origin 0 from the start, 1 from the current position, 2 from the end; failure 10312.
int file_seek(FileHandle h, int64_t offset, int origin);
int file_tell(FileHandle h, uint64_t* pos);
int file_handle_size(FileHandle h, uint64_t* size);
int file_handle_time(FileHandle h, SysTime* modified);
void file_close(FileHandle* h);

// ---- Whole files ------------------------------------------------------------------------------

// Creates the file and writes the bytes; a failed write removes the file again.
int file_write_all(const char16_t* path, const void* data, std::size_t n);
int file_write_all_text(const char16_t* path, const char* text);
// Reads a whole file (at most max bytes when max is non-zero) into a new mem_alloc buffer with a
// 0 byte after the data; the caller frees it with mem_free. On failure *data is null.
int file_read_all(const char16_t* path, char** data, std::size_t* len, std::size_t max = 0);

// A first-fit pool of blocks in one heap area. Each block starts with a link word holding the
// offset of the next block (lowest bit: used); a request the pool cannot serve comes from the
// heap. Blocks are 8-byte aligned. Not locked: one thread at a time.
class BlockPool {
public:
    explicit BlockPool(std::size_t size);
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    void* alloc(std::size_t n);
    void free(void* p);
    char* str_dup(const char* text);
    // True when p was handed out from the pool's own area (not the heap fall-back).
    bool owns(const void* p) const;

private:
    unsigned char* area_ = nullptr;
    std::size_t size_ = 0;  // bytes of the area, a multiple of 8
    std::size_t rover_ = 0; // offset of the link where the next search starts
};
