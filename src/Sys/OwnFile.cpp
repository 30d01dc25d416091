// Taking away a file or folder the program made, by its folder's handle and its id (device, inode
// and the kernel's handle of the file).
#include "Sys/OwnFile.h"

#include "Sys/SysError.h"
#include "Sys/SysFilePriv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

// A file held open for an id taken where the file system gives no handle: a descriptor of its
// own (a path-only one, which reads, writes and locks nothing), counted against the bound.
struct FilePin {
    UniqueFd fd;
    bool counted = false;
    ~FilePin();
};

namespace {

// A name for an entry moved aside that another program cannot tell in advance: 16 hex digits
// from the system's random source (a clock and a count when it has none to give).
std::string aside_name()
{
    static std::atomic<uint64_t> serial{0};
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits))
        bits = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull ^
               (serial++ << 32) ^ uint64_t(::getpid());
    char name[40];
    std::snprintf(name, sizeof name, ".~undo.%016llx", (unsigned long long)bits);
    return name;
}

// The kernel's handle of the entry (dir, name, flags as name_to_handle_at's) into id; none when
// the file system gives none or a longer one than an id holds. errno is kept as it was.
void take_handle(int dir, const char* name, int flags, FileId* id)
{
    const int saved = errno;
    alignas(struct file_handle) unsigned char buf[sizeof(struct file_handle) + FileId::FILE_HANDLE_MAX];
    auto* head = reinterpret_cast<struct file_handle*>(buf);
    head->handle_bytes = FileId::FILE_HANDLE_MAX;
    int mount_id = 0;
    if (::name_to_handle_at(dir, name, head, &mount_id, flags) == 0 && head->handle_bytes <= FileId::FILE_HANDLE_MAX) {
        id->handle_type = head->handle_type;
        id->handle_bytes = head->handle_bytes;
        std::memcpy(id->handle, head->f_handle, head->handle_bytes);
    }
    errno = saved;
}

std::atomic<long> pins_held{0};
std::atomic<long> pin_limit_set{-1};

long pin_limit()
{
    const long set = pin_limit_set.load(std::memory_order_relaxed);
    if (set >= 0)
        return set;
    static const long from_limit = [] {
        struct rlimit r {};
        if (::getrlimit(RLIMIT_NOFILE, &r) != 0)
            return 0L;
        if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur / 4 >= rlim_t(FILE_PINS_MAX))
            return FILE_PINS_MAX;
        return long(r.rlim_cur / 4);
    }();
    return from_limit;
}

// A pin of the file open as fd, whose id is id; none beyond the bound or when no descriptor
// can be had. The pin is a descriptor opened anew on the file (through /proc), so that it holds
// neither fd's locks nor its access; where /proc is not there, a copy of fd.
std::shared_ptr<const FilePin> pin_file(int fd, const FileId& id, PinKind kind)
{
    auto pin = std::make_shared<FilePin>();
    if (kind == PinKind::ONE_OF_MANY) {
        if (pins_held.fetch_add(1, std::memory_order_relaxed) >= pin_limit()) {
            pins_held.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
        pin->counted = true;
    }
    const int saved = errno;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    pin->fd.reset(::open(path, O_PATH | O_CLOEXEC));
    struct stat st {};
    if (pin->fd.is_open() && (::fstat(pin->fd.fd(), &st) != 0 || st.st_dev != id.dev || st.st_ino != id.ino))
        pin->fd.reset();
    if (!pin->fd.is_open())
        pin->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    errno = saved;
    if (!pin->fd.is_open())
        return nullptr; // the count goes back with the pin
    return pin;
}

} // namespace

FilePin::~FilePin()
{
    if (counted)
        pins_held.fetch_sub(1, std::memory_order_relaxed);
}

void set_file_pin_limit(long limit)
{
    pin_limit_set.store(limit < 0 ? -1 : limit, std::memory_order_relaxed);
}

long file_pins_held()
{
    return pins_held.load(std::memory_order_relaxed);
}

void make_room_for_file_pins()
{
    struct rlimit r {};
    const rlim_t wanted = rlim_t(FILE_PINS_MAX) * 4 + 1024;
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= wanted)
        return;
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? wanted : std::min(r.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &r);
}

FileId file_id_to_keep(int fd, struct stat* st, PinKind kind)
{
    FileId id = file_id_of_fd(fd, st);
    if (id.known() && id.handle_bytes == 0)
        id.pin = pin_file(fd, id, kind);
    return id;
}

bool pin_file_id(int fd, FileId* id)
{
    id->pin = pin_file(fd, *id, PinKind::ONE_OF_MANY);
    return id->pin != nullptr;
}

bool FileId::operator==(const FileId& o) const
{
    return dev == o.dev && ino == o.ino && handle_type == o.handle_type && handle_bytes == o.handle_bytes &&
           std::memcmp(handle, o.handle, handle_bytes) == 0;
}

FileId file_id_of_fd(int fd, struct stat* st)
{
    struct stat own {};
    struct stat& s = st ? *st : own;
    FileId id;
    if (fd < 0 || ::fstat(fd, &s) != 0)
        return id;
    id.dev = s.st_dev;
    id.ino = s.st_ino;
    take_handle(fd, "", AT_EMPTY_PATH, &id);
    return id;
}

// The name is looked up twice (status, then handle), and may be given another entry in between:
// the id then mixes two files, and is the same as no file made, since the handle of a file made
// names it alone while it exists, and its inode number goes to another only once it is gone.
FileId file_id_at(int dir, const std::string& name, struct stat* st)
{
    struct stat own {};
    struct stat& s = st ? *st : own;
    FileId id;
    if (::fstatat(dir, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0)
        return id;
    id.dev = s.st_dev;
    id.ino = s.st_ino;
    take_handle(dir, name.c_str(), 0, &id);
    return id;
}

bool same_file(const FileId& made, const FileId& found)
{
    if (!made.known() || !found.known() || made.dev != found.dev || made.ino != found.ino)
        return false;
    if (made.handle_bytes == 0)
        return made.pin != nullptr; // its inode number is its own while it is held open
    return (found.handle_type == made.handle_type && found.handle_bytes == made.handle_bytes &&
            std::memcmp(found.handle, made.handle, made.handle_bytes) == 0);
}

bool same_place(const FileId& known, const FileId& found)
{
    if (known.handle_bytes == 0 && !known.pin)
        return known.known() && found.known() && known.dev == found.dev && known.ino == found.ino;
    return same_file(known, found);
}

OwnAside move_aside_if_same(int dir, const std::string& leaf, const FileId& id, std::string* aside)
{
    int code = 0;
    for (int tries = 0; tries < 16; ++tries) {
        *aside = aside_name();
        if (::renameat2(dir, leaf.c_str(), dir, aside->c_str(), RENAME_NOREPLACE) == 0) {
            code = 0;
            break;
        }
        code = errno;
        if (code != EEXIST)
            break;
    }
    if (code != 0) {
        aside->clear();
        errno = code;
        return OwnAside::NOT_MOVED;
    }
    if (same_file(id, file_id_at(dir, *aside)))
        return OwnAside::SAME;
    if (::renameat2(dir, aside->c_str(), dir, leaf.c_str(), RENAME_NOREPLACE) == 0) {
        aside->clear();
        return OwnAside::PUT_BACK;
    }
    trace_error("move_aside_if_same", "a file put under %s, where the program had made one, is kept beside it as %s",
                leaf.c_str(), aside->c_str());
    return OwnAside::KEPT_ASIDE;
}

OwnRemoval remove_if_same(int dir, const std::string& leaf, const FileId& id, int flags, std::string* aside)
{
    if (aside)
        aside->clear();
    std::string name;
    switch (move_aside_if_same(dir, leaf, id, &name)) {
    case OwnAside::SAME:
        if (::unlinkat(dir, name.c_str(), flags) == 0)
            return OwnRemoval::REMOVED;
        // Not removable (a folder no longer empty): back under its name.
        if (::renameat2(dir, name.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE) == 0)
            return OwnRemoval::KEPT;
        trace_error("remove_if_same", "%s, made by the program and not removable, is kept beside it as %s",
                    leaf.c_str(), name.c_str());
        break;
    case OwnAside::PUT_BACK:
        return OwnRemoval::KEPT;
    case OwnAside::KEPT_ASIDE:
        break;
    case OwnAside::NOT_MOVED: {
        const int code = errno;
        if (code == ENOENT)
            return OwnRemoval::NOT_THERE;
        // A file system without exclusive renames: compared under its own name.
        if ((code == EINVAL || code == ENOSYS) && same_file(id, file_id_at(dir, leaf)) &&
            ::unlinkat(dir, leaf.c_str(), flags) == 0)
            return OwnRemoval::REMOVED;
        return OwnRemoval::KEPT;
    }
    }
    if (aside)
        *aside = name;
    return OwnRemoval::KEPT_ASIDE;
}

Placing place_no_replace(int dir, const std::string& from, const FileId& id, const std::string& to)
{
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return Placing::PLACED;
    if (errno == EEXIST)
        return Placing::TAKEN;
    if (errno != EINVAL && errno != ENOSYS)
        return Placing::FAILED;
    // A file system without the no-replace rename: a hard link, which never replaces either.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
        remove_if_same(dir, from, id, 0);
        return Placing::PLACED;
    }
    if (errno == EEXIST)
        return Placing::TAKEN;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return Placing::FAILED;
    // Nor hard links: the name is looked at right before a plain rename.
    struct stat st {};
    if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return Placing::TAKEN;
    if (errno != ENOENT)
        return Placing::FAILED;
    return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? Placing::PLACED : Placing::FAILED;
}

OwnRemoval remove_made_while_open(int dir, const std::string& leaf, UniqueFd fd, int flags)
{
    FileId id = file_id_of_fd(fd.fd());
    if (!id.known())
        return OwnRemoval::KEPT;
    auto held = std::make_shared<FilePin>();
    held->fd = std::move(fd); // the entry's own descriptor holds it while it is compared
    id.pin = std::move(held);
    return remove_if_same(dir, leaf, id, flags);
}

int MadeFile::note(const char16_t* path, int fd)
{
    const FileId id = file_id_to_keep(fd);
    if (!id.known()) {
        forget();
        return 1;
    }
    return note(path, id);
}

UniqueFd open_parent(const char16_t* path, std::string* leaf)
{
    std::string n;
    if (!sysfile::to_native(path, n))
        return UniqueFd();
    const std::size_t cut = n.rfind('/');
    *leaf = cut == std::string::npos ? n : n.substr(cut + 1);
    if (leaf->empty() || *leaf == "." || *leaf == "..")
        return UniqueFd();
    const std::string folder = cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : n.substr(0, cut);
    return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

int MadeFile::note(const char16_t* path, const FileId& made)
{
    const FileId id = made; // may be this file's own id, which forget() clears
    forget();
    std::string leaf;
    UniqueFd dir = open_parent(path, &leaf);
    if (!dir.is_open() || !same_file(id, file_id_at(dir.fd(), leaf)))
        return 1; // not the file made: never removed
    dir_ = std::move(dir);
    leaf_ = std::move(leaf);
    id_ = id;
    return 0;
}

OwnRemoval MadeFile::remove()
{
    if (!dir_.is_open())
        return OwnRemoval::NOT_THERE;
    const OwnRemoval done = remove_if_same(dir_.fd(), leaf_, id_);
    forget();
    return done;
}

int MadeFile::rename_over(const std::string& to)
{
    if (!dir_.is_open()) {
        errno = ENOENT;
        return -1;
    }
    const int dir = dir_.fd();
    std::string aside;
    switch (move_aside_if_same(dir, leaf_, id_, &aside)) {
    case OwnAside::SAME: {
        if (::renameat(dir, aside.c_str(), dir, to.c_str()) == 0) {
            forget();
            return 0;
        }
        const int code = errno;
        if (::renameat2(dir, aside.c_str(), dir, leaf_.c_str(), RENAME_NOREPLACE) != 0) {
            // Its name was taken meanwhile: the file is known under the name it went aside as.
            trace_error("MadeFile::rename_over", "%s, made by the program and not renamed, is kept beside it as %s",
                        leaf_.c_str(), aside.c_str());
            leaf_ = aside;
        }
        errno = code;
        return -1;
    }
    case OwnAside::PUT_BACK:
    case OwnAside::KEPT_ASIDE:
        errno = EEXIST;
        return -1;
    case OwnAside::NOT_MOVED:
        break;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without exclusive renames: compared under its own name.
    const FileId found = file_id_at(dir, leaf_);
    if (!same_file(id_, found)) {
        errno = found.known() ? EEXIST : ENOENT;
        return -1;
    }
    if (::renameat(dir, leaf_.c_str(), dir, to.c_str()) != 0)
        return -1;
    forget();
    return 0;
}
