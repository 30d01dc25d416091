// What the building and unpacking of packs share between the file that runs them one record
// after the other and the file that runs them on several threads: the messages, the record
// checks and the target folder.
#pragma once

#include "Crypt/Pack.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UniqueFd.h"
#include "xml/StrUtil.h"

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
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

// Opens the folder name inside the folder at, never through a symbolic link.
inline UniqueFd open_below(int at, const std::string& name)
{
    return UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The target folder of one unpacking, walked with folder handles: every folder below the target
// is opened relative to its parent's handle without following symbolic links, so a folder
// swapped for a link after it was looked at is never passed through. It records what it makes,
// files that did not exist before and folders (the target's missing parents among them), and
// undo() removes them again the same way (folders only when empty), never anything that was
// there before.
class TargetFolder {
public:
    // Opens the target folder, creating it and its missing parents. The target path itself is
    // the user's choice and is followed as given; from its deepest existing folder on, nothing
    // is followed.
    int open(const std::u16string& folder)
    {
        std::string path = native_path(folder);
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        std::vector<std::string> missing;
        for (;;) {
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode) && !(S_ISLNK(st.st_mode) && dir_exists(utf8_to_u16(path).c_str())))
                    return fail(err::CREATE);
                break;
            }
            if (errno != ENOENT)
                return fail(err::CREATE);
            std::size_t cut = path.rfind('/');
            if (cut == std::string::npos) {
                missing.push_back(path);
                path = ".";
                break;
            }
            missing.push_back(path.substr(cut + 1));
            path.resize(cut == 0 ? 1 : cut);
            if (cut == 0)
                break;
        }
        base_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!base_.is_open())
            return fail(err::CREATE);
        for (auto m = missing.rbegin(); m != missing.rend(); ++m) {
            if (*m == "." || *m == "..")
                return fail(err::CREATE);
            prefix_ += prefix_.empty() ? *m : "/" + *m;
        }
        return open_path(prefix_, true, &target_);
    }

    // The target folder as open() reached it (valid after open() succeeded): every file and
    // folder is made below it, on the way open_path() takes from the base folder.
    int target_fd() const { return target_.fd(); }

    // The folder that receives a stored name ("/" separators, already checked to stay inside):
    // every folder on the way must be a real folder, never a symbolic link, and the missing ones
    // are made. *dir is a handle valid until the next call; *leaf the file's own name.
    int folder_of(const std::u16string& stored, int* dir, std::string* leaf)
    {
        std::string rel = join(u16_to_utf8(stored));
        std::size_t cut = rel.rfind('/');
        *leaf = cut == std::string::npos ? rel : rel.substr(cut + 1);
        std::string parent = cut == std::string::npos ? std::string() : rel.substr(0, cut);
        if (!current_.is_open() || parent != current_path_) {
            current_.reset();
            UniqueFd h;
            if (open_path(parent, true, &h))
                return 1;
            current_ = std::move(h);
            current_path_ = parent;
        }
        *dir = current_.fd();
        return 0;
    }

    // Records a file this unpacking created under its stored name.
    void made_file(const std::u16string& stored) { files_.push_back(join(u16_to_utf8(stored))); }

    void undo()
    {
        int saved = get_error_code();
        current_.reset();
        current_path_.clear();
        auto remove = [&](const std::string& rel, int flags) {
            std::size_t cut = rel.rfind('/');
            UniqueFd h;
            if (open_path(cut == std::string::npos ? std::string() : rel.substr(0, cut), false, &h) == 0)
                unlinkat(h.fd(), (cut == std::string::npos ? rel : rel.substr(cut + 1)).c_str(), flags);
        };
        for (auto f = files_.rbegin(); f != files_.rend(); ++f)
            remove(*f, 0);
        for (auto d = dirs_.rbegin(); d != dirs_.rend(); ++d)
            remove(*d, AT_REMOVEDIR); // only when empty
        files_.clear();
        dirs_.clear();
        set_error_code(saved);
    }

private:
    // A stored name as a path from the base folder.
    std::string join(const std::string& stored) const { return prefix_.empty() ? stored : prefix_ + "/" + stored; }

    // Opens the folder rel (from the base folder, "" for the base itself) one level at a time,
    // creating and recording the missing levels when create is set.
    int open_path(const std::string& rel, bool create, UniqueFd* out)
    {
        UniqueFd h(::dup(base_.fd()));
        if (!h.is_open())
            return fail(err::CREATE);
        std::size_t part = 0;
        while (part < rel.size()) {
            std::size_t slash = rel.find('/', part);
            std::size_t end = slash == std::string::npos ? rel.size() : slash;
            std::string name = rel.substr(part, end - part);
            UniqueFd next = open_below(h.fd(), name);
            if (!next.is_open() && errno == ENOENT && create) {
                if (::mkdirat(h.fd(), name.c_str(), 0777) != 0)
                    return fail(err::CREATE);
                dirs_.push_back(rel.substr(0, end));
                next = open_below(h.fd(), name);
            }
            if (!next.is_open())
                return fail(err::CREATE); // missing, a file, or a symbolic link where a folder belongs
            h = std::move(next);
            part = end + 1;
        }
        *out = std::move(h);
        return 0;
    }

    UniqueFd base_;              // the target's deepest folder that existed
    UniqueFd target_;            // the target folder itself
    std::string prefix_;          // the target from there ("" when it existed)
    UniqueFd current_;           // the folder of the last file
    std::string current_path_;
    std::vector<std::string> files_, dirs_; // made, as paths from the base folder
};

} // namespace pack_detail
