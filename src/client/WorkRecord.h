// The record of a work folder: what unpacking put into it, file by file, written into the folder
// once the files are there. After a crash the next start deletes a leftover file only when it is
// still exactly as unpacked: same name, device, inode, type and permissions, owner, link count,
// size, modification and status-change times, and the same content digest. Anything else (an
// edit, a chmod, a rename, a new hard link, a save that kept the modification time, a missing or
// damaged record) is the user's and is kept.
//
// The record is read as hostile input: another local user may share the folder. It counts only
// when it is a plain file of this user's own that nobody else can write, not a link, at most
// MAX_BYTES long, bound to the folder it lies in, and well formed to its last line; its names are
// only looked up, never opened or deleted by themselves.
//
// After a crash a file is never deleted by the name it was checked under: it is first moved into
// a private folder of the work folder, compared there with what was checked (an editor of the
// crashed session may have saved a new file under that name meanwhile), and only then unlinked;
// a file that turns out to be another goes back, and the folder is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct stat;

namespace work_record {

// The record's name inside the work folder.
inline constexpr const char* FILE_NAME = ".osmundel-unpacked";
// What a record may hold; a folder with more gets none (its files are then kept after a crash).
inline constexpr std::size_t MAX_BYTES = 8u << 20;
inline constexpr std::size_t MAX_FILES = 65536;

struct Entry {
    uint64_t dev = 0, ino = 0, mode = 0, uid = 0, nlink = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    std::string digest; // SHA-1 of the content, 40 lowercase hex digits
    bool operator==(const Entry&) const = default;
};
// Relative names ("/" separated) -> what unpacking left there.
using Entries = std::map<std::string, Entry>;

// Writes the record of every regular file below folder, with the title of the pack they came
// from. 0 when written; 1 when the folder has no record (it cannot be opened, holds too much, or
// a file of its own has the record's name). Without files the record names none: the folder is
// still known as a work folder of the program's (a start finds it in any folder it recovers),
// and everything in it is the user's.
int Write(const std::u16string& folder, const std::u16string& title = {}, bool files = true);
// Reads the record of the folder open as dir; false when it is missing, not trusted or damaged.
// title (may be null) gets the pack's title: empty when the record has none (one written by an
// earlier version of the program, which is read as well).
bool Read(int dir, Entries* out, std::u16string* title = nullptr);
// True when the file name in the folder open as dir (its status st, taken without following
// links) is exactly as entry recorded, its content included.
bool Matches(int dir, const char* name, const struct stat& st, const Entry& entry);
// Removes the record from folder (before the folder is kept as the user's).
void Remove(const std::u16string& folder);

// The names in the folder open as dir, "." and ".." left out.
std::vector<std::string> Names(int dir);
// True for the name of a file this program was writing: "<name>.~<pid>_<n>.part" (an unpacked
// file) or ".osm-<pid>-<n>.part" (an encrypted file), exactly so.
bool IsOwnPartial(const std::string& name);
// After a crash: empties the work folder open as dir of what is not the user's. The files that
// record shows exactly as unpacked go, and so do partial files of the program's own that record
// does not name, links and special files, and at the end the record itself; with a null record
// (none, or none to trust) only links and special files go. Folders left empty go too. The
// relative names ("/" separated) of the files that stayed are added to kept. True when the
// folder is empty.
bool Clear(int dir, const Entries* record, std::vector<std::string>* kept);
// Whether the caller accounts for a regular file of a folder Clear walks: its relative name ("/"
// separated) and its status, taken without following links just before.
using Accounted = std::function<bool(const std::string& rel, const struct stat& st)>;
// Clear, and a regular file that accounted owns goes as well (the same way: moved aside, and
// unlinked only while it is still the file checked; else it stays and is added to kept).
bool ClearAccounted(int dir, const Entries* record, const Accounted& accounted, std::vector<std::string>* kept);
// Removes the regular file name of the folder open as dir when accounted owns it (its relative
// name is name), the same way; true when it is gone.
bool RemoveAccounted(int dir, const char* name, const Accounted& accounted);
// The relative names ("/" separated) of the files of the folder open as dir that Clear would
// keep as the user's, added to changed; nothing is removed.
void Changed(int dir, const Entries* record, std::vector<std::string>* changed);
// For tests: called with the folder and the name of every file Clear is about to remove, after
// its check (an editor still running may save over the name just then).
void SetCheckedHook(std::function<void(int dir, const char* name)> hook);

} // namespace work_record
