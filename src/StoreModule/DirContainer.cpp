/*
 * Maps named store files onto a folder tree on disk: the container folder comes from the catalog's
 * "container/path", and each file sits under subfolders named by the first one, two and three
 * characters of its name. DirContainerHandler does the disk work: whole-file copies, staged
 * writes, renames, listing and statistics. ContainerHandler wraps each call and refuses any
 * container whose catalog "container/type" is neither missing nor empty nor "directory". Streamed
 * writes go through a ContainerFileHandle: open_container_file, then write, fill or link calls,
 * then close_container_file, which syncs and frees it. Failures return 1 (or false) after
 * set_error_code.
 */
#include "StoreModule/DirContainer.h"

#include "Sys/SysError.h"
#include "xml/MemBuf.h"
#include "xml/StrUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serves both as the catalog type that selects this handler and as the kind stamped into each
// handle, which refuse_record compares against.
constexpr const char* KIND_DIRECTORY = "directory";
// Bounds both the no-progress write retries in write_container_file and the busy-rename retries in
// rename_container_file.
constexpr int WRITE_ATTEMPTS = 8;

// Letters, digits, '_', '.' and '-' only, so a valid name can never hold '/' or '\' and add path
// levels of its own.
bool name_char_ok(char c)
{
    return char_is_alnum(c) || c == '_' || c == '.' || c == '-';
}

// The UTF-8 form of a path, '\' turned into '/'.
std::string native(const char16_t* path)
{
    // A null path gives an empty string.
    std::string n = u16_to_utf8(path ? path : u"");
    for (char& c : n)
        if (c == '\\')
            c = '/';
    return n;
}

// Creates dir (with its parents) below the container folder, every folder made private (0700).
void make_private_dirs(const char16_t* folder, const char16_t* dir)
{
    // dir_create makes the whole chain first; the loop then walks up from dir and chmods each
    // level while it is still longer than the container folder and starts with it. Example: folder
    // "/s/c", dir "/s/c/k/k9/k9x" chmods "/s/c/k/k9/k9x", "/s/c/k/k9" and "/s/c/k", then stops, so
    // the container folder and everything above keep their modes.
    dir_create(dir);
    std::string top = native(folder), d = native(dir);
    while (d.size() > top.size() && d.compare(0, top.size(), top) == 0) {
        ::chmod(d.c_str(), 0700);
        std::size_t slash = d.rfind('/');
        if (slash == std::string::npos)
            break;
        d.resize(slash);
    }
}

// The container's kind: true for a directory container (no or empty "type" included).
bool is_directory(xml* catalog, xml::handle_t container)
{
    if (!catalog)
        return false;
    // Room for 16 characters plus the terminator. Any nonzero result from the lookup counts as a
    // directory container, just as an empty type does; a null catalog counts as no directory
    // container.
    char type[17] = {};
    if (catalog->get_attr(container, "container/type", type, sizeof type) != 0)
        return true;
    return type[0] == 0 || std::strcmp(type, KIND_DIRECTORY) == 0;
}

// The container folder; an empty or missing path gives 10102.
int container_path(xml* catalog, xml::handle_t container, char16_t* out)
{
    // Cleared first so that the caller sees an empty path on every failure.
    out[0] = 0;
    if (!catalog || catalog->get_wide_text(container, "container/path", out, PATH_BUF_UNITS) != 0 || !out[0])
        return set_error_code(err::BAD_PARAMETER), 1;
    return 0;
}

// The full on-disk path of a named file; fails when the folder is missing or make_file_path
// rejects the name or length.
int file_path_of(xml* catalog, xml::handle_t container, const char* name, char16_t* out)
{
    char16_t folder[PATH_BUF_UNITS];
    if (container_path(catalog, container, folder) != 0)
        return 1;
    if (!DirContainerHandler::make_file_path(folder, name, out, PATH_BUF_UNITS))
        return set_error_code(err::BAD_PARAMETER), 1;
    return 0;
}

// Forms "<folder>/<a>/<ab>/<abc>[/<name>]".
char16_t* make_layout_path(const char16_t* folder, const char* name, bool with_name, char16_t* out, std::size_t size,
                           const char* what)
{
    if (!out || size == 0)
        return nullptr;
    out[0] = 0;
    // The check also accepts working names (store name plus STORE_TEMP_SUFFIX); such a name starts
    // with the same three characters, so it lands in the same subfolder as its final name.
    if (!folder || !container_file_name_valid(name)) {
        trace_error("DirContainerHandler", "Invalid store file name");
        return nullptr;
    }
    std::u16string n = utf8_to_u16(name);
    // Example: "k9x.bin" gives a "k", ab "k9", abc "k9x" and the path "<folder>/k/k9/k9x/k9x.bin".
    // Valid names have at least three characters, so all three prefixes are full length.
    std::u16string a = n.substr(0, 1), ab = n.substr(0, 2), abc = n.substr(0, 3);
    char16_t joined[PATH_BUF_UNITS];
    // Fails when the folder is too long, the join fails, or the result plus its terminator exceeds
    // the caller's size; the trace shows at most the first 1024 units of the folder.
    if (wstr_len(folder) >= PATH_MAX_UNITS ||
        !path_join(joined, folder, a.c_str(), ab.c_str(), abc.c_str(), with_name ? n.c_str() : nullptr) ||
        wstr_len(joined) + 1 > size) {
        std::u16string shown = std::u16string(folder).substr(0, 1024);
        trace_error("DirContainerHandler", "%s name too long (%s)", what, u16_to_utf8(shown).c_str());
        return nullptr;
    }
    wstr_copy(out, joined);
    return out;
}

// The parent folder of a path (without its last part).
std::u16string parent_of(const char16_t* path)
{
    // Cuts at the last '/' or '\'; a path with no separator gives an empty string, which the
    // callers take as nothing to create or delete.
    std::u16string p = path;
    std::size_t slash = p.find_last_of(u"/\\");
    return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash);
}

} // namespace

// Rules: 3 to STORE_NAME_MAX characters, no leading '.', no "..", only name_char_ok characters.
// Examples: "ab" fails on length, ".abc" on the leading dot, "a..b" on "..", "ab/c" on its
// character.
bool store_file_name_valid(const char* name)
{
    if (!name)
        return false;
    std::size_t n = std::strlen(name);
    if (n < 3 || n > STORE_NAME_MAX || name[0] == '.' || std::strstr(name, ".."))
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!name_char_ok(name[i]))
            return false;
    return true;
}

// Also accepts a working name: a valid store name followed by STORE_TEMP_SUFFIX. The size must
// exceed the suffix length, so the suffix alone is refused.
bool container_file_name_valid(const char* name)
{
    if (store_file_name_valid(name))
        return true;
    if (!name)
        return false;
    std::string s = name;
    std::size_t k = std::strlen(STORE_TEMP_SUFFIX);
    return s.size() > k && s.compare(s.size() - k, k, STORE_TEMP_SUFFIX) == 0 &&
           store_file_name_valid(s.substr(0, s.size() - k).c_str());
}

// Requires a path starting with a separator, shorter than PATH_MAX_UNITS, with no "." or ".."
// component, whose last non-empty component is CONTAINER_FOLDER_NAME.
bool container_path_valid(const char16_t* path)
{
    if (!path || (path[0] != u'/' && path[0] != u'\\') || wstr_len(path) >= PATH_MAX_UNITS)
        return false;
    std::u16string p = path;
    std::u16string last;
    std::size_t pos = 0;
    // Running to pos == size examines the part after the last separator too; empty parts from
    // doubled or trailing separators are skipped, which is why the trailing separator is checked
    // separately below.
    while (pos <= p.size()) {
        std::size_t end = p.find_first_of(u"/\\", pos);
        if (end == std::u16string::npos)
            end = p.size();
        std::u16string part = p.substr(pos, end - pos);
        if (part == u"." || part == u"..")
            return false;
        if (!part.empty())
            last = part;
        pos = end + 1;
    }
    // The folder itself must be named, not only reached through a trailing separator.
    return last == CONTAINER_FOLDER_NAME && p.back() != u'/' && p.back() != u'\\';
}

// ---- Directory containers ----------------------------------------------------------------------

namespace DirContainerHandler {

char16_t* make_file_path(const char16_t* container_path, const char* file_name, char16_t* out, std::size_t size)
{
    return make_layout_path(container_path, file_name, true, out, size, "File");
}

// The same layout without the name: the three-level subfolder that holds the file, created by
// open_container_file when missing.
char16_t* make_dir_path(const char16_t* container_path, const char* file_name, char16_t* out, std::size_t size)
{
    return make_layout_path(container_path, file_name, false, out, size, "Directory");
}

// Copies a stored file out to the local path.
int get_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name)
{
    char16_t path[PATH_BUF_UNITS];
    if (file_path_of(catalog, container, name, path) != 0)
        return 1;
    return file_copy(path, local);
}

int open_container_file_read(xml* catalog, xml::handle_t container, const char* name, int* fd)
{
    char16_t path[PATH_BUF_UNITS];
    if (file_path_of(catalog, container, name, path) != 0)
        return 1;
    *fd = ::open(u16_to_utf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // O_NOFOLLOW makes the open fail when the file's last path component is a symbolic link; every
    // failure reports OPEN.
    if (*fd < 0)
        return set_error_code(err::OPEN), 1;
    return 0;
}

int put_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name)
{
    char16_t path[PATH_BUF_UNITS];
    char16_t temp[PATH_BUF_UNITS];
    if (file_path_of(catalog, container, name, path) != 0)
        return 1;
    // The working name shares the file's subfolder, so the rename below stays inside one
    // directory.
    std::string temp_name = std::string(name) + STORE_TEMP_SUFFIX;
    if (file_path_of(catalog, container, temp_name.c_str(), temp) != 0)
        return 1;
    // The copy goes to the working name first, so the old file stays whole until the rename.
    int rc = file_copy(local, temp);
    if (rc == 0) {
        std::string a = native(temp), b = native(path);
        // rename replaces an existing file in one step; when it fails, the working copy is
        // removed.
        if (rename(a.c_str(), b.c_str()) != 0) {
            file_delete(temp);
            set_error_code(err::RENAME);
            rc = 1;
        }
    }
    if (rc != 0) {
        // Saved and restored around the tracing and the existence check, so that the caller sees
        // the code of the step that failed.
        int code = get_error_code();
        trace_error("ContainerHandler::put_container_file", "Write error (LocalFileName=%s, ContainerFullFileName=%s)",
                    u16_to_utf8(local ? local : u"").c_str(), u16_to_utf8(path).c_str());
        if (!local || !file_exists(local))
            trace_error("ContainerHandler::put_container_file", "Input file missing");
        set_error_code(code);
    }
    return rc;
}

int open_container_file(ContainerFileHandle** out, xml* catalog, xml::handle_t container, const char* name)
{
    if (!out)
        return set_error_code(err::BAD_PARAMETER), 1;
    *out = nullptr;
    char16_t folder[PATH_BUF_UNITS], dir[PATH_BUF_UNITS], path[PATH_BUF_UNITS];
    if (container_path(catalog, container, folder) != 0)
        return 1;
    if (!make_dir_path(folder, name, dir, PATH_BUF_UNITS) || !make_file_path(folder, name, path, PATH_BUF_UNITS))
        return set_error_code(err::CREATE), 1;
    // Missing subfolders are created private; existing ones are left as they are.
    if (!dir_exists(dir))
        make_private_dirs(folder, dir);
    // The caller owns the record until close_container_file deletes it; on failure here it is
    // freed at once and *out stays null.
    auto* record = new ContainerFileHandle;
    std::strcpy(record->kind, KIND_DIRECTORY);
    // file_create removes an old file and creates the new one, retrying a busy file. A store's
    // files are the service account's alone.
    if (file_create(&record->file, path) != 0 || ::fchmod(record->file.fd(), 0600) != 0) {
        file_close(&record->file);
        delete record;
        return set_error_code(err::CREATE), 1;
    }
    // The UTF-8 path, truncated to the buffer by str_safe_copy, used in traces and as the target
    // of link_container_file.
    std::string n = u16_to_utf8(path);
    str_safe_copy(record->path, sizeof record->path, n.c_str());
    *out = record;
    return 0;
}

int write_container_file(ContainerFileHandle* record, const void* data, std::size_t size)
{
    if (!record)
        return set_error_code(err::BAD_PARAMETER), 1;
    if (size == 0)
        return 0;
    const auto* p = static_cast<const unsigned char*>(data);
    // Counts every write that made no progress over the whole call; it is not reset after
    // progress, so WRITE_ATTEMPTS such writes in total end the call with WRITE. EINTR retries are
    // not counted.
    int failures = 0;
    while (size > 0) {
        ssize_t n = ::write(record->file.fd(), p, size);
        if (n > 0) {
            p += n;
            size -= std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full disk or exhausted quota is never retried.
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) {
            trace_error("ContainerHandler::put_container_file", "Write error, disk full: %s", record->path);
            return set_error_code(err::DISK_FULL), 1;
        }
        if (++failures >= WRITE_ATTEMPTS) {
            trace_error("ContainerHandler::put_container_file", "Write error (ContainerFullFileName=%s)", record->path);
            return set_error_code(err::WRITE), 1;
        }
    }
    return 0;
}

int fill_container_file(ContainerFileHandle* record, int source, uint64_t size)
{
    if (!record || source < 0)
        return set_error_code(err::BAD_PARAMETER), 1;
    // The kernel copies file to file (or shares the blocks where the file system can); where it
    // cannot, the bytes go through a buffer.
    off_t in = 0;
    // copy_file_range advances `in` itself and writes at the record's current file position, at
    // most 1 GiB per call: 3 GiB takes three calls. Any failure or zero return ends this loop, and
    // the buffered loop resumes from `in` with what is left.
    uint64_t left = size;
    while (left > 0) {
        std::size_t step = std::size_t(std::min<uint64_t>(left, uint64_t(1) << 30));
        ssize_t n = ::copy_file_range(source, &in, record->file.fd(), nullptr, step, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        left -= uint64_t(n);
    }
    std::vector<unsigned char> buf;
    // Reads up to 1 MiB at `in` and appends it through write_container_file, keeping its disk-full
    // handling. A source shorter than size ends here with READ when pread returns 0.
    while (left > 0) {
        std::size_t step = std::size_t(std::min<uint64_t>(left, 1u << 20));
        buf.resize(step);
        ssize_t n = ::pread(source, buf.data(), step, in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            trace_error("ContainerHandler::fill_container_file", "Read error (ContainerFullFileName=%s)", record->path);
            return set_error_code(err::READ), 1;
        }
        if (write_container_file(record, buf.data(), std::size_t(n)) != 0)
            return 1;
        in += n;
        left -= uint64_t(n);
    }
    return 0;
}

int link_container_file(ContainerFileHandle* record, const char16_t* local)
{
    // Refuses a path whose length plus two reaches the buffer size, leaving room for the added
    // '~'.
    if (!record || !local || std::strlen(record->path) + 2 >= sizeof record->path)
        return set_error_code(err::BAD_PARAMETER), 1;
    // A second name for the local file beside the working copy, moved over it in one step; the
    // record then holds the linked file, so that closing it brings the bytes to the disk.
    std::string target = record->path;
    std::string side = target + "~";
    ::unlink(side.c_str());
    if (::link(u16_to_utf8(local).c_str(), side.c_str()) != 0)
        return set_error_code(err::CREATE), 1;
    // Opened before the rename, the descriptor refers to the linked file, which the rename then
    // puts under the target name.
    int fd = ::open(side.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::rename(side.c_str(), target.c_str()) != 0) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(side.c_str());
        return set_error_code(err::CREATE), 1;
    }
    // The working copy's descriptor is dropped; the record now holds the linked file, which
    // close_container_file syncs.
    file_close(&record->file);
    record->file.set(fd);
    return 0;
}

int flush_container_file(ContainerFileHandle* record)
{
    // Only checks the record; the data is synced in close_container_file.
    if (!record)
        return set_error_code(err::BAD_PARAMETER), 1;
    return 0;
}

int close_container_file(ContainerFileHandle* record)
{
    if (!record)
        return set_error_code(err::BAD_PARAMETER), 1;
    // The data reaches the disk before the file can be renamed into its place.
    int rc = 0;
    // EINVAL and EROFS from fsync are not counted as failures. The record is freed whatever the
    // result, so the caller must not use it afterwards.
    if (record->file.is_open() && fsync(record->file.fd()) != 0 && errno != EINVAL && errno != EROFS) {
        bool full = errno == ENOSPC || errno == EDQUOT;
        trace_error("ContainerHandler::close_container_file", full ? "Write error, disk full: %s"
                                                                   : "Flush error (ContainerFullFileName=%s)",
                    record->path);
        set_error_code(full ? err::DISK_FULL : err::WRITE);
        rc = 1;
    }
    file_close(&record->file);
    delete record;
    return rc;
}

int delete_container_file(xml* catalog, xml::handle_t container, const char* name)
{
    char16_t path[PATH_BUF_UNITS];
    if (file_path_of(catalog, container, name, path) != 0)
        return 1;
    unsigned attr = 0;
    // The read-only attribute is cleared before the delete.
    if (file_get_attr(path, &attr) == 0 && (attr & FILE_ATTR_READONLY))
        file_set_attr(path, attr & ~unsigned(FILE_ATTR_READONLY));
    return file_delete(path);
}

int rename_container_file(xml* catalog, xml::handle_t container, const char* old_name, const char* new_name)
{
    char16_t from[PATH_BUF_UNITS], to[PATH_BUF_UNITS];
    if (file_path_of(catalog, container, old_name, from) != 0 || file_path_of(catalog, container, new_name, to) != 0)
        return 1;
    // The new name may need another subfolder, e.g. renaming to "m2z.bin" needs
    // "<folder>/m/m2/m2z", created private.
    std::u16string dir = parent_of(to);
    if (!dir.empty() && !dir_exists(dir.c_str())) {
        char16_t folder[PATH_BUF_UNITS];
        if (container_path(catalog, container, folder) == 0)
            make_private_dirs(folder, dir.c_str());
    }
    std::string a = native(from), b = native(to);
    // Only EBUSY and EINTR are retried, 10 ms apart and at most WRITE_ATTEMPTS times; any other
    // error stops at once.
    for (int attempt = 0; attempt < WRITE_ATTEMPTS; ++attempt) {
        if (rename(a.c_str(), b.c_str()) == 0) {
            // The new name reaches the disk too, before the caller reports the file stored.
            std::string folder = native(dir.c_str());
            int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                ::fsync(fd);
                ::close(fd);
            }
            return 0;
        }
        if (errno != EBUSY && errno != EINTR)
            break;
        usleep(10000);
    }
    trace_error("ContainerHandler::rename_container_file", "Rename error (%s -> %s): %s", a.c_str(), b.c_str(),
                std::strerror(errno));
    return set_error_code(err::RENAME), 1;
}

int take_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name)
{
    char16_t path[PATH_BUF_UNITS];
    if (file_path_of(catalog, container, name, path) != 0)
        return 1;
    // Moves the stored file out to the local path, so the name leaves the container.
    return file_move_synced(path, local);
}

int get_container_file_size(xml* catalog, xml::handle_t container, const char* name, uint64_t* size)
{
    // Zeroed first so that every failure leaves 0; a null size gives BAD_PARAMETER.
    if (size)
        *size = 0;
    char16_t path[PATH_BUF_UNITS];
    if (!size || file_path_of(catalog, container, name, path) != 0)
        return set_error_code(err::BAD_PARAMETER), 1;
    return file_get_size(path, size);
}

bool container_file_exists(xml* catalog, xml::handle_t container, const char* name)
{
    char16_t path[PATH_BUF_UNITS];
    if (file_path_of(catalog, container, name, path) != 0)
        return false;
    std::string n = native(path);
    struct stat st {};
    // lstat counts a symbolic link as an existing file without following it.
    return lstat(n.c_str(), &st) == 0;
}

bool container_exists(xml* catalog, xml::handle_t container)
{
    char16_t folder[PATH_BUF_UNITS];
    if (container_path(catalog, container, folder) != 0)
        return false;
    return dir_exists(folder);
}

int check_container(xml* catalog, xml::handle_t container)
{
    char16_t folder[PATH_BUF_UNITS], path[PATH_BUF_UNITS];
    if (container_path(catalog, container, folder) != 0)
        return 1;
    // A write probe: creating and removing a fixed-name file in the folder shows that it accepts
    // new files; the delete's result does not change the outcome.
    if (!path_join(path, folder, u"container.check"))
        return 1;
    FileHandle h;
    if (file_create(&h, path) != 0)
        return set_error_code(err::WRITE), 1;
    file_close(&h);
    file_delete(path);
    return 0;
}

int create_container(xml* catalog, xml::handle_t container)
{
    char16_t folder[PATH_BUF_UNITS];
    if (container_path(catalog, container, folder) != 0)
        return 1;
    // dir_create refuses a folder that exists already: a new container never takes over one.
    if (dir_create(folder) != 0 || ::chmod(native(folder).c_str(), 0700) != 0) {
        trace_error("DirContainerHandler::create_container", "Can't create container (%s)", u16_to_utf8(folder).c_str());
        return set_error_code(err::CREATE), 1;
    }
    return 0;
}

int delete_container(xml* catalog, xml::handle_t container)
{
    char16_t folder[PATH_BUF_UNITS];
    if (container_path(catalog, container, folder) != 0)
        return 1;
    // The tree is removed through dir_delete_tree_inside, bounded by its parent; a folder with no
    // separator deletes nothing and still returns 0.
    std::u16string parent = parent_of(folder);
    if (!parent.empty())
        dir_delete_tree_inside(folder, parent.c_str());
    return 0;
}

int list_container_files(xml* catalog, xml::handle_t container, MemBuf* arena, FileEntry** first)
{
    if (first)
        *first = nullptr;
    char16_t folder[PATH_BUF_UNITS];
    if (container_path(catalog, container, folder) != 0)
        return 1;
    // The entries live in the caller's arena.
    return dir_list_files(folder, arena, first);
}

int get_container_statistics(xml* catalog, xml::handle_t container, uint32_t* drive_total_mb,
                             uint32_t* drive_free_mb, uint32_t* used_mb, uint32_t* used_rest, uint32_t* count)
{
    for (uint32_t* p : {drive_total_mb, drive_free_mb, used_mb, used_rest, count})
        if (p)
            *p = 0;
    char16_t folder[PATH_BUF_UNITS];
    if (container_path(catalog, container, folder) != 0)
        return 1;
    // Caps at the largest 32-bit value.
    auto clamp = [](uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); };
    if (drive_total_mb || drive_free_mb) {
        uint64_t total = 0, free = 0;
        if (disk_space_mb(folder, &total, &free) != 0)
            return 1;
        if (drive_total_mb)
            *drive_total_mb = clamp(total);
        if (drive_free_mb)
            *drive_free_mb = clamp(free);
    }
    if (used_mb || used_rest || count) {
        MemBuf arena(65536);
        FileEntry* first = nullptr;
        if (dir_list_files(folder, &arena, &first) != 0)
            return 1;
        // Sizes are summed as whole MiB plus a remainder. Example: 700 KiB and 600 KiB give rest
        // 1,331,200, over 1,048,576, so mb becomes 1 and rest 282,624.
        uint64_t mb = 0, rest = 0, n = 0;
        for (FileEntry* e = first; e; e = e->next) {
            rest += e->size;
            if (rest > 1048576) {
                mb += rest / 1048576;
                rest %= 1048576;
            }
            ++n;
        }
        if (used_mb)
            *used_mb = clamp(mb);
        if (used_rest)
            *used_rest = uint32_t(rest);
        if (count)
            *count = clamp(n);
    }
    return 0;
}

int copy_container(xml* catalog, xml::handle_t source, xml::handle_t target)
{
    char16_t from_folder[PATH_BUF_UNITS];
    if (container_path(catalog, source, from_folder) != 0)
        return 1;
    char16_t to_folder[PATH_BUF_UNITS] = {};
    catalog->get_wide_text(target, "container/path", to_folder, PATH_BUF_UNITS);
    // The target's kind decides the method: a non-directory target gets each file through
    // put_container_file under its own name, a directory target gets it by relative path under its
    // folder.
    bool target_is_dir = is_directory(catalog, target);
    MemBuf arena(8192);
    FileEntry* first = nullptr;
    // A source that cannot be listed ends the copy with 0 and nothing copied.
    if (dir_list_files(from_folder, &arena, &first) != 0)
        return 0;
    std::u16string base = from_folder;
    // Trailing separators are dropped so that rel is the part of the entry's folder after base and
    // one separator: base "/s/c" and dir "/s/c/k/k9/k9x" give "k/k9/k9x"; a file directly in base
    // gives an empty rel.
    while (!base.empty() && (base.back() == u'/' || base.back() == u'\\'))
        base.pop_back();
    for (FileEntry* e = first; e; e = e->next) {
        std::u16string name = e->name;
        // Names ending in '$' are skipped.
        if (name.empty() || name.back() == u'$')
            continue;
        if (!target_is_dir) {
            std::string n = u16_to_utf8(name);
            ContainerHandler::put_container_file(
                path_join(nullptr, e->dir, name.c_str()), catalog, target, n.c_str());
            continue;
        }
        std::u16string dir = e->dir;
        std::u16string rel = dir.size() > base.size() ? dir.substr(base.size() + 1) : std::u16string();
        char16_t src[PATH_BUF_UNITS], dst[PATH_BUF_UNITS];
        if (!path_join(src, e->dir, name.c_str()) ||
            !path_join(dst, to_folder, rel.empty() ? nullptr : rel.c_str(), name.c_str()))
            continue;
        // Each file is copied on its own; the loop goes on whatever the result.
        file_copy(src, dst);
    }
    return 0;
}

} // namespace DirContainerHandler

// ---- Dispatcher -----------------------------------------------------------------------------------

namespace ContainerHandler {

namespace {
// True, with the code set, when the container is not a directory container (including a null
// catalog); the dispatcher then returns 1 without touching the disk.
bool refuse(xml* catalog, xml::handle_t container, int code)
{
    if (is_directory(catalog, container))
        return false;
    set_error_code(code);
    return true;
}
// A null record passes so that the handler reports BAD_PARAMETER itself; a record of another kind
// is refused.
bool refuse_record(const ContainerFileHandle* record, int code)
{
    if (!record || std::strcmp(record->kind, KIND_DIRECTORY) == 0)
        return false;
    set_error_code(code);
    return true;
}
} // namespace

int get_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name)
{
    if (refuse(catalog, container, err::READ))
        return 1;
    return DirContainerHandler::get_container_file(local, catalog, container, name);
}

int open_container_file_read(xml* catalog, xml::handle_t container, const char* name, int* fd)
{
    if (refuse(catalog, container, err::OPEN))
        return 1;
    return DirContainerHandler::open_container_file_read(catalog, container, name, fd);
}

int put_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name)
{
    if (refuse(catalog, container, err::WRITE))
        return 1;
    return DirContainerHandler::put_container_file(local, catalog, container, name);
}

int open_container_file(ContainerFileHandle** out, xml* catalog, xml::handle_t container, const char* name)
{
    // Cleared before the kind check so that no caller sees a stale pointer after a refusal.
    if (out)
        *out = nullptr;
    if (refuse(catalog, container, err::WRITE))
        return 1;
    return DirContainerHandler::open_container_file(out, catalog, container, name);
}

int write_container_file(ContainerFileHandle* record, const void* data, std::size_t size)
{
    if (refuse_record(record, err::WRITE))
        return 1;
    return DirContainerHandler::write_container_file(record, data, size);
}

int fill_container_file(ContainerFileHandle* record, int source, uint64_t size)
{
    if (refuse_record(record, err::WRITE))
        return 1;
    return DirContainerHandler::fill_container_file(record, source, size);
}

int link_container_file(ContainerFileHandle* record, const char16_t* local)
{
    if (refuse_record(record, err::WRITE))
        return 1;
    return DirContainerHandler::link_container_file(record, local);
}

int flush_container_file(ContainerFileHandle* record)
{
    if (refuse_record(record, err::WRITE))
        return 1;
    return DirContainerHandler::flush_container_file(record);
}

int close_container_file(ContainerFileHandle* record)
{
    if (refuse_record(record, err::WRITE))
        return 1;
    return DirContainerHandler::close_container_file(record);
}

int delete_container_file(xml* catalog, xml::handle_t container, const char* name)
{
    if (refuse(catalog, container, err::DELETE))
        return 1;
    return DirContainerHandler::delete_container_file(catalog, container, name);
}

int rename_container_file(xml* catalog, xml::handle_t container, const char* old_name, const char* new_name)
{
    if (refuse(catalog, container, err::RENAME))
        return 1;
    return DirContainerHandler::rename_container_file(catalog, container, old_name, new_name);
}

int take_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name)
{
    if (refuse(catalog, container, err::RENAME))
        return 1;
    return DirContainerHandler::take_container_file(local, catalog, container, name);
}

int get_container_file_size(xml* catalog, xml::handle_t container, const char* name, uint64_t* size)
{
    if (size)
        *size = 0;
    if (refuse(catalog, container, err::READ))
        return 1;
    return DirContainerHandler::get_container_file_size(catalog, container, name, size);
}

bool container_file_exists(xml* catalog, xml::handle_t container, const char* name)
{
    // Queries for other kinds simply answer false, with no error code set.
    return is_directory(catalog, container) && DirContainerHandler::container_file_exists(catalog, container, name);
}

bool container_exists(xml* catalog, xml::handle_t container)
{
    return is_directory(catalog, container) && DirContainerHandler::container_exists(catalog, container);
}

int check_container(xml* catalog, xml::handle_t container)
{
    if (refuse(catalog, container, err::WRITE))
        return 1;
    return DirContainerHandler::check_container(catalog, container);
}

int create_container(xml* catalog, xml::handle_t container)
{
    if (refuse(catalog, container, err::CREATE))
        return 1;
    return DirContainerHandler::create_container(catalog, container);
}

int delete_container(xml* catalog, xml::handle_t container)
{
    if (refuse(catalog, container, err::DELETE))
        return 1;
    return DirContainerHandler::delete_container(catalog, container);
}

int list_container_files(xml* catalog, xml::handle_t container, MemBuf* arena, FileEntry** first)
{
    if (first)
        *first = nullptr;
    if (refuse(catalog, container, err::READ))
        return 1;
    return DirContainerHandler::list_container_files(catalog, container, arena, first);
}

int get_container_statistics(xml* catalog, xml::handle_t container, uint32_t* drive_total_mb,
                             uint32_t* drive_free_mb, uint32_t* used_mb, uint32_t* used_rest, uint32_t* count)
{
    for (uint32_t* p : {drive_total_mb, drive_free_mb, used_mb, used_rest, count})
        if (p)
            *p = 0;
    if (refuse(catalog, container, err::READ))
        return 1;
    return DirContainerHandler::get_container_statistics(catalog, container, drive_total_mb, drive_free_mb, used_mb,
                                                         used_rest, count);
}

int copy_container(xml* catalog, xml::handle_t source, xml::handle_t target)
{
    // Only the source kind is checked; the target's kind is chosen inside the copy.
    if (refuse(catalog, source, err::READ))
        return 1;
    return DirContainerHandler::copy_container(catalog, source, target);
}

} // namespace ContainerHandler
