// Folders: creation, removal, deletion of a whole tree, listing one folder and listing every
// file below a folder.
#include "Sys/SysFile.h"
#include "Sys/SysFilePriv.h"

#include "Sys/SysError.h"
#include "xml/MemBuf.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

using namespace sysfile;

int dir_create(const char16_t* path)
{
    std::string n;
    if (!to_native(path, n))
        return set_error_code(err::CREATE), 1;
    while (n.size() > 1 && n.back() == '/')
        n.pop_back();
    // Every missing parent first (their failures show in the final step), then the folder.
    for (std::size_t i = 1; i < n.size(); ++i) {
        if (n[i] != '/' || n[i - 1] == '/')
            continue;
        std::string parent = n.substr(0, i);
        struct stat st {};
        if (stat(parent.c_str(), &st) != 0)
            mkdir(parent.c_str(), 0777);
    }
    if (mkdir(n.c_str(), 0777) != 0)
        return set_error_code(err::CREATE), 1;
    return 0;
}

int dir_remove(const char16_t* path)
{
    std::string n;
    if (!to_native(path, n))
        return set_error_code(err::DELETE), 1;
    if (rmdir(n.c_str()) == 0 || errno == ENOENT)
        return 0;
    return set_error_code(err::DELETE), 1;
}

// ---- Deleting a tree ------------------------------------------------------------------------

namespace {

int unlink_retrying(int dirfd, const char* name, int flags)
{
    for (int attempt = 0; attempt < DELETE_ATTEMPTS; ++attempt) {
        if (unlinkat(dirfd, name, flags) == 0 || errno == ENOENT)
            return 0;
        if (errno != EINTR && errno != EBUSY)
            break;
    }
    return -1;
}

// Deletes everything inside the folder open at fd (which this function closes). Entries are
// examined without following links: a link is removed as a name, a folder entered by openat
// with O_NOFOLLOW, so the walk never leaves the tree it started in.
int delete_contents(int fd)
{
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return set_error_code(err::DELETE), 1;
    }
    int rc = 0;
    std::vector<std::string> names;
    while (struct dirent* de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
            names.emplace_back(de->d_name);
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            rc = 1;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || delete_contents(sub) != 0 || unlink_retrying(dirfd(d), name.c_str(), AT_REMOVEDIR) != 0) {
                rc = 1;
                break;
            }
        } else if (unlink_retrying(dirfd(d), name.c_str(), 0) != 0) {
            rc = 1;
            break;
        }
    }
    closedir(d);
    if (rc)
        set_error_code(err::DELETE);
    return rc;
}

} // namespace

namespace {

// Deletes the folder n when it lies strictly inside the folder base (a resolved real path).
int delete_tree_below(std::string n, const char* temp_real)
{

    // Resolve the parent (its "..", "." and links); the last part is taken as it stands.
    while (n.size() > 1 && n.back() == '/')
        n.pop_back();
    std::size_t slash = n.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : n.substr(0, slash));
    std::string last = slash == std::string::npos ? n : n.substr(slash + 1);
    char parent_real[PATH_MAX];
    if (last.empty() || last == "." || last == ".." || !realpath(parent.c_str(), parent_real))
        return set_error_code(err::BAD_PARAMETER), 1;

    // The folder must lie strictly inside the temporary folder.
    std::string base = temp_real;
    std::string inside = parent_real;
    if (inside != base && inside.compare(0, base.size() + 1, base + "/") != 0)
        return set_error_code(err::BAD_PARAMETER), 1;
    std::string rest = inside.size() > base.size() ? inside.substr(base.size() + 1) : std::string();

    // Walk down from the temporary folder without following any link.
    int fd = open(temp_real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return set_error_code(err::DELETE), 1;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t end = rest.find('/', pos);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(pos, end - pos);
        pos = end + 1;
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        if (next < 0)
            return set_error_code(err::BAD_PARAMETER), 1;
        fd = next;
    }
    struct stat st {};
    if (fstatat(fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        close(fd);
        if (errno == ENOENT)
            return 0; // nothing to delete
        return set_error_code(err::DELETE), 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        close(fd);
        return set_error_code(err::BAD_PARAMETER), 1;
    }
    int target = openat(fd, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int rc = 1;
    if (target >= 0 && delete_contents(target) == 0 && unlink_retrying(fd, last.c_str(), AT_REMOVEDIR) == 0)
        rc = 0;
    else
        set_error_code(err::DELETE);
    close(fd);
    return rc;
}

} // namespace

int dir_delete_tree(const char16_t* path)
{
    std::string n;
    if (!to_native(path, n))
        return set_error_code(err::BAD_PARAMETER), 1;
    std::string temp = temp_dir_native();
    char temp_real[PATH_MAX];
    if (temp.empty() || !realpath(temp.c_str(), temp_real))
        return set_error_code(err::BAD_PARAMETER), 1;
    return delete_tree_below(n, temp_real);
}

int dir_delete_tree_inside(const char16_t* path, const char16_t* base)
{
    std::string n, b;
    if (!to_native(path, n) || !to_native(base, b))
        return set_error_code(err::BAD_PARAMETER), 1;
    char base_real[PATH_MAX];
    if (!realpath(b.c_str(), base_real))
        return set_error_code(err::BAD_PARAMETER), 1;
    return delete_tree_below(n, base_real);
}

// ---- Listing one folder ---------------------------------------------------------------------

struct DirEnum {
    std::string dir_native;    // folder as given, for opendir
    std::u16string dir_prefix; // folder with a trailing '/'
    std::u16string pattern;
    unsigned filter = 0;
    DIR* handle = nullptr;
    bool failed = false; // the folder could not be listed
    bool last_was_link = false;
};

namespace {

// dir_open() without the check of the path's characters: names found on disk may hold any
// character, and a listing walks into them.
int dir_open_any(DirEnum** e, const char16_t* dir, const char16_t* pattern, unsigned filter)
{
    auto* en = new (std::nothrow) DirEnum;
    if (!en)
        return set_error_code(err::MEMORY), 1;
    to_native(dir, en->dir_native);
    en->dir_prefix = from_native(en->dir_native);
    if (en->dir_prefix.back() != u'/')
        en->dir_prefix += u'/';
    en->pattern = (pattern && pattern[0]) ? pattern : u"*";
    en->filter = filter;
    *e = en;
    return 0;
}

// The next matching entry; *is_link tells whether it is a symbolic link (reported with the
// status of what it names, or its own when it names nothing).
int dir_next_entry(DirEnum* e, char16_t* full_path_out, FileInfo* info, bool* is_link)
{
    if (!e)
        return set_error_code(err::BAD_PARAMETER), 1;
    if (!e->handle && !e->failed) {
        e->handle = opendir(e->dir_native.c_str());
        if (!e->handle)
            e->failed = true;
    }
    if (!e->handle)
        return set_error_code(err::NO_DATA), 1;
    while (struct dirent* de = readdir(e->handle)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0)
            continue;
        std::u16string name = from_native(de->d_name);
        if (!wstr_wildcard_match(name.c_str(), e->pattern.c_str(), 0))
            continue;
        struct stat st {};
        bool link = false;
        int dfd = dirfd(e->handle);
        if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since it was read
        if (S_ISLNK(st.st_mode)) {
            link = true;
            struct stat target {};
            if (fstatat(dfd, de->d_name, &target, 0) == 0)
                st = target;
        }
        FileInfo fi;
        info_from_stat(st, de->d_name, &fi.attributes, &fi.size, &fi.accessed, &fi.modified);
        if (e->filter && !(fi.attributes & e->filter))
            continue;
        if (e->dir_prefix.size() + name.size() >= PATH_MAX_UNITS || name.size() >= PATH_MAX_UNITS)
            return set_error_code(err::BUFFER_LENGTH), 1;
        if (full_path_out) {
            std::u16string full = e->dir_prefix + name;
            std::memcpy(full_path_out, full.c_str(), (full.size() + 1) * sizeof(char16_t));
        }
        if (info) {
            fi.created = birth_time(dfd, de->d_name, link ? 0 : AT_SYMLINK_NOFOLLOW);
            std::memcpy(fi.name, name.c_str(), (name.size() + 1) * sizeof(char16_t));
            *info = fi;
        }
        if (is_link)
            *is_link = link;
        return 0;
    }
    return set_error_code(err::NO_DATA), 1;
}

} // namespace

int dir_open(DirEnum** e, const char16_t* dir, const char16_t* pattern, unsigned filter)
{
    if (!e)
        return set_error_code(err::BAD_PARAMETER), 1;
    *e = nullptr;
    if (!path_is_valid(dir))
        return set_error_code(err::BAD_PARAMETER), 1;
    return dir_open_any(e, dir, pattern, filter);
}

int dir_next(DirEnum* e, char16_t* full_path_out, FileInfo* info)
{
    return dir_next_entry(e, full_path_out, info, nullptr);
}

int dir_rewind(DirEnum* e)
{
    if (!e)
        return set_error_code(err::BAD_PARAMETER), 1;
    if (e->handle)
        closedir(e->handle);
    e->handle = nullptr;
    e->failed = false;
    return 0;
}

void dir_close(DirEnum* e)
{
    if (!e)
        return;
    if (e->handle)
        closedir(e->handle);
    delete e;
}

// ---- Listing every file below a folder --------------------------------------------------------

namespace {

// Arena blocks are not aligned by themselves.
void* arena_alloc(MemBuf* arena, std::size_t size, std::size_t align)
{
    auto* p = static_cast<unsigned char*>(arena->alloc(nullptr, uint32_t(size + align - 1)));
    if (!p)
        return nullptr;
    auto addr = reinterpret_cast<std::uintptr_t>(p);
    return p + ((align - addr % align) % align);
}

const char16_t* arena_wide_copy(MemBuf* arena, const std::u16string& text)
{
    auto* p = static_cast<char16_t*>(arena_alloc(arena, (text.size() + 1) * sizeof(char16_t), alignof(char16_t)));
    if (p)
        std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return p;
}

// Lists one folder into the arena and appends its files (and those of its sub-folders, in
// name order) to the chain. One pass collects the entries, so files appearing meanwhile can
// never overrun a list sized beforehand.
int list_folder(const char16_t* dir, MemBuf* arena, FileEntry** head, FileEntry** tail)
{
    DirEnum* e = nullptr;
    if (dir_open_any(&e, dir, u"*", 0) != 0)
        return 1;
    std::vector<FileEntry*> entries;
    std::vector<bool> links;
    const char16_t* folder = nullptr;
    FileInfo* fi = new (std::nothrow) FileInfo;
    if (!fi) {
        dir_close(e);
        return set_error_code(err::MEMORY), 1;
    }
    int rc = 0;
    for (;;) {
        bool link = false;
        if (dir_next_entry(e, nullptr, fi, &link) != 0) {
            if (e->failed)
                rc = (set_error_code(err::OPEN), 1);
            else if (get_error_code() != err::NO_DATA)
                rc = 1;
            break;
        }
        if (!folder) {
            std::u16string d(dir);
            while (d.size() > 1 && (d.back() == u'/' || d.back() == u'\\'))
                d.pop_back();
            for (char16_t& c : d)
                if (c == u'\\')
                    c = u'/';
            folder = arena_wide_copy(arena, d);
        }
        auto* fe = static_cast<FileEntry*>(arena_alloc(arena, sizeof(FileEntry), alignof(FileEntry)));
        if (!fe || !folder) {
            rc = (set_error_code(err::MEMORY), 1);
            break;
        }
        new (fe) FileEntry;
        fe->attributes = fi->attributes;
        fe->size = fi->size;
        fe->created = fi->created;
        fe->accessed = fi->accessed;
        fe->modified = fi->modified;
        fe->dir = folder;
        fe->name = arena_wide_copy(arena, fi->name);
        if (!fe->name) {
            rc = (set_error_code(err::MEMORY), 1);
            break;
        }
        entries.push_back(fe);
        links.push_back(link);
    }
    delete fi;
    dir_close(e);
    if (rc)
        return 1;

    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return wstr_cmp(entries[a]->name, entries[b]->name) < 0; });
    for (std::size_t i : order) {
        FileEntry* fe = entries[i];
        if (fe->attributes & FILE_ATTR_DIRECTORY) {
            if (links[i])
                continue; // a link to a folder is not entered
            char16_t sub[PATH_BUF_UNITS];
            if (!path_join(sub, fe->dir, fe->name))
                return 1;
            if (list_folder(sub, arena, head, tail) != 0)
                return 1;
            continue;
        }
        fe->next = nullptr;
        if (*tail)
            (*tail)->next = fe;
        else
            *head = fe;
        *tail = fe;
    }
    return 0;
}

} // namespace

int dir_list_files(const char16_t* dir, MemBuf* arena, FileEntry** first, FileEntry** last)
{
    if (first)
        *first = nullptr;
    if (last)
        *last = nullptr;
    if (!path_is_valid(dir) || !arena || !first)
        return set_error_code(err::BAD_PARAMETER), 1;
    if (!dir_exists(dir))
        return set_error_code(err::NOT_EXIST), 1;
    FileEntry* head = nullptr;
    FileEntry* tail = nullptr;
    if (list_folder(dir, arena, &head, &tail) != 0)
        return 1;
    *first = head;
    if (last)
        *last = tail;
    return 0;
}

namespace {

int g_private_failures = 0; // (nftw takes no context: the walk runs under g_private_lock)

int make_private_entry(const char* path, const struct stat* st, int type, struct FTW*)
{
    mode_t want = type == FTW_D ? 0700 : S_ISREG(st->st_mode) ? 0600 : 0;
    if (want && (st->st_mode & 07777) != want && ::chmod(path, want) != 0)
        ++g_private_failures;
    return 0;
}

} // namespace

int tree_make_private(const char* path)
{
    static std::mutex g_private_lock;
    std::lock_guard<std::mutex> guard(g_private_lock);
    g_private_failures = 0;
    if (!path || nftw(path, make_private_entry, 16, FTW_PHYS) != 0 || g_private_failures > 0)
        return set_error_code(err::MODIFY), 1;
    return 0;
}
