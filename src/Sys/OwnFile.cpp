// Taking away a file or folder the program made, by its folder's handle and its device and inode.
#include "Sys/OwnFile.h"

#include "Sys/SysError.h"
#include "Sys/SysFilePriv.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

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

} // namespace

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
    struct stat st {};
    if (::fstatat(dir, aside->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && file_id_of(st) == id)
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
        struct stat st {};
        if ((code == EINVAL || code == ENOSYS) && ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            file_id_of(st) == id && ::unlinkat(dir, leaf.c_str(), flags) == 0)
            return OwnRemoval::REMOVED;
        return OwnRemoval::KEPT;
    }
    }
    if (aside)
        *aside = name;
    return OwnRemoval::KEPT_ASIDE;
}

int MadeFile::note(const char16_t* path, int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        forget();
        return 1;
    }
    return note(path, file_id_of(st));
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

int MadeFile::note(const char16_t* path, const FileId& id)
{
    forget();
    std::string leaf;
    UniqueFd dir = open_parent(path, &leaf);
    struct stat st {};
    if (!dir.is_open() || ::fstatat(dir.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || file_id_of(st) != id)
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
