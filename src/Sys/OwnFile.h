// Taking away a file or folder the program made, through the handle of its folder. A name the
// program once gave its own file may hold another's by the time it is removed (moved there, or
// made there after the program's was removed, by another program meanwhile); such a file is never
// removed: the entry is first moved aside under a free, unguessable name in the same folder,
// compared there with the one the program made (device, inode and the file's handle, taken when
// it was made), and only then removed, else put back under its name.
#pragma once

#include "Sys/UniqueFd.h"

#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// A file or folder as the file system knows it: its device and inode number, and the kernel's
// persistent handle of it (on ext4 and tmpfs the inode number with its generation, which a
// file made later under a freed inode number does not share). handle_bytes is 0 when the file
// system gives no handle, or one longer than FILE_HANDLE_MAX (an overlay mount with its default
// options gives none, and gives a freed inode number to the next file made at once). Such an id
// proves which file it is only while the file is held open: its inode number cannot go to
// another file before it is closed. An id kept to be compared later (file_id_to_keep) holds the
// file so (its pin, shared by every copy of the id and let go with the last one); an id without
// handle and without pin is the same as no file found.
struct FilePin;
struct FileId {
    static constexpr unsigned FILE_HANDLE_MAX = 64;
    dev_t dev = 0;
    ino_t ino = 0;
    int handle_type = 0;
    unsigned handle_bytes = 0;
    unsigned char handle[FILE_HANDLE_MAX] = {};
    // The file held open while the id lives; only where the file system gave no handle.
    std::shared_ptr<const FilePin> pin;

    // Whether the id was taken (a failed look-up leaves it unknown).
    bool known() const { return dev != 0 || ino != 0; }
    // The very same id, every part of it but the pin.
    bool operator==(const FileId& o) const;
    bool operator!=(const FileId& o) const { return !(*this == o); }
};

// The id of the file or folder open as fd; an unknown id (errno set) when its status cannot be
// taken. *st (may be null) receives that status.
FileId file_id_of_fd(int fd, struct stat* st = nullptr);
// How an id's pin counts: the one file of a task (a pack's body, a settings file's replacement,
// an encrypted writer's file), of which the program makes a few at a time, is pinned whenever a
// descriptor can be had; one of many (the files and folders an unpacking makes) counts against a
// bound (at most a quarter of the process's soft limit of open files, and at most
// FILE_PINS_MAX), beyond which its id gets none, and its file is then kept where it would be
// removed.
enum class PinKind { ONE, ONE_OF_MANY };
// The id of the file or folder open as fd, taken to be kept and compared later with what is found
// (a file or folder the program made, or one it passes through again): file_id_of_fd's, and where
// the file system gives no handle, the file held open as its pin, as kind says.
FileId file_id_to_keep(int fd, struct stat* st = nullptr, PinKind kind = PinKind::ONE);
// Gives id, taken on fd, the file open as fd for its pin (whether it has a handle or not), as one
// of many; false when the bound is reached or no descriptor can be had.
bool pin_file_id(int fd, FileId* id);
constexpr long FILE_PINS_MAX = 4096;
// The bound on pins held at once; a negative bound restores the one from the limit of open files.
// For tests.
void set_file_pin_limit(long limit);
// The pins held now that count against the bound, by every id of the process.
long file_pins_held();
// Raises the process's soft limit of open files, as far as its hard limit lets it, so that the
// bound on pins can reach FILE_PINS_MAX with room to spare; for a program's start, before any pin.
void make_room_for_file_pins();
// The id of the entry name in the folder open as dir, a symbolic link itself and never what it
// leads to; an unknown id (errno set: ENOENT, nothing under the name) when there is none.
FileId file_id_at(int dir, const std::string& name, struct stat* st = nullptr);

// Whether found, taken now, is the file or folder made, whose id was taken when it was made: the
// same device and inode number and, when made has a handle, the same handle (found without one
// is then another file). An id made without a handle (a file system that gives none) is known
// by its device and inode only while it holds its file open (its pin); without a pin it is the
// same as none. An unknown id is never the same as any.
bool same_file(const FileId& made, const FileId& found);
// Whether the id can prove its file later: it has the file's handle, or holds the file open.
inline bool id_proves_file(const FileId& id)
{
    return id.known() && (id.handle_bytes != 0 || id.pin != nullptr);
}
// Whether found is the folder or file known, for passing through it again (never for taking it
// away): same_file, or where known could not be held open on a file system without handles (the
// bound on pins reached), the same device and inode number, as such a file system gives no more.
bool same_place(const FileId& known, const FileId& found);

// What remove_if_same did.
enum class OwnRemoval {
    REMOVED,    // the entry was the one made, and it is gone
    NOT_THERE,  // nothing under the name
    KEPT,       // another's entry (or a folder not empty, or a refusal): left under its name
    KEPT_ASIDE, // another's entry that could not be put back: kept under the name given in *aside
};

// What move_aside_if_same did.
enum class OwnAside {
    SAME,       // the entry compared is the one made, now under the name given in *aside
    PUT_BACK,   // another's entry was under the name: it is back under it as it was
    KEPT_ASIDE, // another's entry that could not be put back (the name was taken again meanwhile):
                // kept under the name given in *aside, which the trace names
    NOT_MOVED,  // nothing was moved; errno says why (ENOENT: nothing under the name, EINVAL or
                // ENOSYS: this file system has no no-replace rename)
};

// Moves leaf in the folder open as dir aside under a free, unguessable name in the same folder
// (no-replace rename to ".~undo.<random>"), so that what is compared is the entry really taken,
// and compares it there with id (same_file). Another's entry goes back under its name,
// again without replacing anything.
OwnAside move_aside_if_same(int dir, const std::string& leaf, const FileId& id, std::string* aside);

// Removes leaf from the folder open as dir when it is still the file or folder id (flags as
// unlinkat's: AT_REMOVEDIR removes a folder only when it is empty). The entry is moved aside
// first (no-replace rename to ".~undo.<random>" in dir) and compared there; anything else goes
// back under its name. When that name was taken again meanwhile, the other entry stays under
// the aside name, which *aside (may be null) receives, and the trace names both. A file system
// without the no-replace rename compares under the entry's own name before it removes it.
OwnRemoval remove_if_same(int dir, const std::string& leaf, const FileId& id, int flags = 0,
                          std::string* aside = nullptr);
// Takes away, through its folder dir, the entry leaf the program has just made and still holds
// open as fd (given over, and closed here; flags as unlinkat's): while it is open its inode
// number is its own, so the compare proves it even where the file system gives no handle and
// no further descriptor can be had.
OwnRemoval remove_made_while_open(int dir, const std::string& leaf, UniqueFd fd, int flags = 0);

// What place_no_replace did.
enum class Placing {
    PLACED, // the file has the name now
    TAKEN,  // an entry holds the name: nothing was replaced, the file stays under its own name
    FAILED, // errno says why; the file stays under its own name
};

// Gives the file id, under the name from in the folder open as dir, the name to in that folder
// only while no entry holds it: a no-replace rename; on a file system without one a hard link,
// which never replaces either (the name from then goes while it still holds id); without hard
// links too (a FAT disk, some network and user-space file systems) a look at the name right
// before a plain rename, the best such a file system offers.
Placing place_no_replace(int dir, const std::string& from, const FileId& id, const std::string& to);

// The folder the path names its file in, opened (O_DIRECTORY, following the path as it is given,
// once) and the file's name there in *leaf; a handle not open when the folder cannot be opened or
// the name is empty, "." or "..".
UniqueFd open_parent(const char16_t* path, std::string* leaf);

// A file the program made under a path, known as it was made: the folder the path leads to,
// opened once and held, the file's name there and its id. remove() takes it away
// through remove_if_same, so whatever another program put under the name meanwhile stays, and
// nothing is removed when the file was never noted.
class MadeFile {
public:
    // Notes the file open as fd that was just made under path (its id taken to be kept,
    // file_id_to_keep). 1 (nothing noted) when the folder
    // cannot be opened or the name no longer holds that file.
    int note(const char16_t* path, int fd);
    // Notes the file id, made under path (taken on its own handle when it was made).
    int note(const char16_t* path, const FileId& id);
    bool noted() const { return dir_.is_open(); }
    // The id of the file noted; unknown when none is.
    const FileId& id() const { return id_; }
    // Takes the file noted away (NOT_THERE when none was noted) and forgets it.
    OwnRemoval remove();
    // Renames the file noted to the name to in its folder, over whatever holds that name, only
    // while its own name still holds it: moved aside and compared first (move_aside_if_same), so
    // that another's file under the name stays where it is. 0, and the file is forgotten; else -1
    // with errno (EEXIST: another's entry holds the file's name; ENOENT: nothing does, or none
    // was noted) and the file, when it was moved aside, back under its own name.
    int rename_over(const std::string& to);
    void forget()
    {
        dir_.reset();
        id_ = FileId();
    }

private:
    UniqueFd dir_;
    std::string leaf_;
    FileId id_;
};
