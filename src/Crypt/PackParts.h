// What the building and unpacking of packs share between the file that runs them one record
// after the other and the file that runs them on several threads: the messages, the record
// checks and the target folder.
#pragma once

#include "Crypt/Pack.h"
#include "Sys/OwnFile.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UniqueFd.h"
#include "xml/StrUtil.h"

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace pack_detail {

using ::fail;

// A modal message with the table text of id; the file name is an argument, never a format.
void show_message(uint32_t id, std::u16string_view name = {});
// The message of a failed record, chosen by the code it failed with.
void show_record_failure(int code, std::u16string_view name);
// A source that could not be opened (OPEN) or was not there as a file (NOT_EXIST): when
// pack_source_refusal finds why, the message names the file, the reason and the step that fits;
// else 10511 for NOT_EXIST or a file gone since it was listed, and any other failure as
// show_record_failure.
void show_source_failure(int code, std::u16string_view source);
// A file that could not be unpacked to target: when the system refuses to let it be written
// there, the message names the place and the reason; any other failure as show_record_failure
// with the stored name.
void show_target_failure(int code, std::u16string_view stored_name, std::u16string_view target);

void put_u32_be(uint8_t out[4], uint32_t v);
uint32_t get_u32_be(const uint8_t in[4]);
// A stored name with every "\\" turned into "/".
std::u16string with_slashes(std::u16string name);
std::string native_path(const std::u16string& path);

// Threads for records: the setting (0: one per core), at most PACK_WORKERS_MAX, at most one per
// record.
unsigned worker_count(unsigned setting, std::size_t records);

// The stored name, the size and (when method is not null) the method text of a record: the
// "name", "size" and "method" of its header, read from the first bytes of the record.
int record_head(FileHandle body, uint64_t offset, uint64_t length, std::u16string* name, uint64_t* size,
                std::string* method = nullptr);

// A record of the body as its table entry was found in it.
struct RecordSpan {
    uint64_t offset = 0, length = 0; // the record, after its length prefix
    std::u16string name;             // its own stored name
    uint64_t model_bytes = 0;        // the memory its decoder's model takes
};
enum class RecordCheck { OK, REFUSED, SIZE_REFUSED };
// Checks the record whose length prefix stands at pos in a body of body_size bytes against the
// table entry e (index for the trace): a length within the body, a header naming the entry
// (REFUSED otherwise) and the size the entry lists (SIZE_REFUSED otherwise: the free room was
// judged by the table's sizes, so a record that would write more or less is not written at all).
RecordCheck check_record(FileHandle body, uint64_t body_size, uint64_t pos, std::size_t index,
                         const Pack::Entry& e, RecordSpan* out);
// The place of a file to unpack, the name leaf in the folder open as dir: missing, or a regular
// file (*existed), else 10305.
int check_place(int dir, const std::string& leaf, bool* existed);

// Gives the record left complete under the temporary name pending in the folder dir
// (decompress_into_folder's kept; written its id) the name leaf: over a file there only with
// replace, else only while the name is free (place_no_replace). TAKEN: a file holds the name, the
// pending file stays.
using ::Placing;
Placing place_record(int dir, const std::string& pending, const FileId& written, const std::string& leaf,
                     bool replace);
// Puts such a record in place on the thread that asks the user, as one record after the other is
// put: over a file there only after the user's Yes to replacing it (yes: given when the record
// began), else only while the name is free; a file that took the name since is asked about now
// (name, the record's own, in the question; no callback counts as Yes), and in the program's own
// temporary folder (own_temp) never replaced. *replaced: a file was there, so the one in place is
// not the unpacking's own. 0, else 1 with the error code (CANCELLED for No, ALREADY_EXIST,
// RENAME) after the pending file was taken away as remove_if_same takes a file.
int put_record(int dir, const std::string& pending, const FileId& written, const std::string& leaf,
               std::u16string_view name, bool own_temp, bool yes, const ProgressFn& progress, bool* replaced);

// Opens the folder name inside the folder at, never through a symbolic link.
inline UniqueFd open_below(int at, const std::string& name)
{
    return UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The target folder of one unpacking, reached by handles: the target is held open from the
// moment it is reached, and every folder below it is opened from its parent's handle without
// following symbolic links and compared (its id: device, inode and the kernel's handle) with the
// folder first found or made under that name, so a folder swapped for another or for a link is
// never passed through. The judge (set_check) sees every folder that existed before and receives
// a file, and every folder made directly in one that existed and was not judged, on its own
// handle before anything goes into it; what lies below a folder the unpacking made is its own.
// It records what it makes, files that did not exist before and folders (the target's missing
// parents among them), each with its id, and undo() removes only those again: each is moved
// aside in its folder and compared first, and anything else is put back and kept.
class TargetFolder {
public:
    // A file or folder as the file system knows it.
    using Id = FileId;

    // The judge of the folders below the target (see Pack::set_target_check); none by default.
    void set_check(std::function<bool(int folder_fd)> check) { check_ = std::move(check); }

    // Opens the target folder, creating it and its missing parents. The target path itself is
    // the user's choice and is followed as given up to its deepest existing folder; the folders
    // made from there on are opened right after they are made and held.
    int open(const std::u16string& folder);

    // The target folder as open() reached it (valid after open() succeeded).
    int target_fd() const { return target_.fd(); }

    // The folder that receives a stored name ("/" separators, already checked to stay inside):
    // every folder on the way must be the real folder first found or made there, never a
    // symbolic link, and the missing ones are made. *dir is a handle valid until the next call;
    // *leaf the file's own name. 1 when refused, by the judge too (then refused() is true: the
    // judge told the user).
    int folder_of(const std::u16string& stored, int* dir, std::string* leaf);

    // Whether the judge refused a folder: the unpacking stops as cancelled, already told.
    bool refused() const { return refused_; }

    // Whether folder_of(stored) may ask the judge (which tells the user when it refuses): a judge
    // is set and a folder on the way is one that was there and is not judged yet, or one not seen
    // yet in a folder that was there. Below a folder this unpacking made, nothing is judged.
    bool may_judge(const std::u16string& stored) const;

    // Records a file this unpacking created under the stored name, as its id was taken on its
    // own handle when it was written (decompress_into_folder's written).
    void made_file(const std::u16string& stored, const Id& id);

    // Takes away what this unpacking made, newest first: a file or folder found under its name
    // that is not the one made (same_file), or a folder that is not empty, is kept.
    void undo();

private:
    // A folder on the way from the base folder to the target.
    struct Step {
        std::string name;
        Id id;
        bool made = false;
    };
    // A folder below the target, by its path from the target.
    struct Known {
        Id id;
        bool made = false, judged = false;
    };
    struct MadeFile {
        std::string rel; // from the target
        Id id;
    };

    // Opens the folder rel (from the target, "" for the target) one level at a time, each level
    // compared with the folder known under its name; with create, missing levels are made and
    // the folders judged as the class says.
    int reach(const std::string& rel, bool create, UniqueFd* out);
    // Makes the folder name in the folder open as at and opens it (*id its id, taken on its handle).
    UniqueFd make_below(int at, const std::string& name, Id* id);
    bool judge(int fd);

    std::function<bool(int)> check_;
    bool refused_ = false;
    UniqueFd base_;                 // the target's deepest folder that existed, as the path led
    std::vector<Step> way_;          // from there to the target (the target last; empty when it existed)
    UniqueFd target_;               // the target folder itself
    Id target_id_;
    bool target_made_ = false;
    // How the folders below the target are held where the file system gives no handles: in the
    // program's own temporary folder whatever the bound (nothing made there may stay).
    PinKind pin_kind_ = PinKind::ONE_OF_MANY;
    // Descriptors held back while the unpacking runs and let go when undo() starts, so that it can
    // reach what was made (a folder and the one below it at a time) after the process ran out.
    UniqueFd reserve_[2];
    std::unordered_map<std::string, Known> known_;
    UniqueFd current_;              // the folder of the last file
    std::string current_path_;
    std::vector<MadeFile> files_;
    std::vector<std::string> dirs_; // made below the target, as paths from it
};
} // namespace pack_detail
