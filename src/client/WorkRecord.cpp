// The record of a work folder: see WorkRecord.h.
//
// The text, one line each, every line ended by "\n":
//   osmundel work record 2
//   folder <dev> <ino> <uid>
//   title <the pack's title, UTF-8>
//   file <dev> <ino> <mode> <uid> <nlink> <size> <mtime ns> <ctime ns> <sha1> <name>
//   end <number of file lines>
// Numbers are decimal; a name or title has its bytes below 0x21, 0x7f and '%' written as %XX.
// A record of version 1 (written before records named their pack) has no title line.
#include "client/WorkRecord.h"

#include "Crypt/Sha1.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "xml/StrUtil.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace work_record {
namespace {

constexpr std::string_view HEADER = "osmundel work record 2";
constexpr std::string_view HEADER_1 = "osmundel work record 1";
// Deeper folders than this are not walked (no pack makes them; the path limit is far below).
constexpr int MAX_DEPTH = 256;

int64_t ns_of(const struct timespec& t)
{
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

Entry entry_of(const struct stat& st)
{
    Entry e;
    e.dev = uint64_t(st.st_dev);
    e.ino = uint64_t(st.st_ino);
    e.mode = uint64_t(st.st_mode);
    e.uid = uint64_t(st.st_uid);
    e.nlink = uint64_t(st.st_nlink);
    e.size = uint64_t(st.st_size);
    e.mtime_ns = ns_of(st.st_mtim);
    e.ctime_ns = ns_of(st.st_ctim);
    return e;
}

// Everything but the digest.
bool same_stamps(const Entry& a, const Entry& b)
{
    return a.dev == b.dev && a.ino == b.ino && a.mode == b.mode && a.uid == b.uid && a.nlink == b.nlink &&
           a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// The digest of the open file fd, read to its end; empty when it cannot be read, or when its
// length or status changed meanwhile (st: its status before).
std::string digest_of(int fd, const struct stat& st)
{
    Sha1Context ctx;
    sha1_init(&ctx);
    std::vector<unsigned char> buf(1 << 16);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        total += uint64_t(n);
        if (total > uint64_t(st.st_size))
            return {};
        sha1_update(&ctx, buf.data(), std::size_t(n));
    }
    struct stat after {};
    if (total != uint64_t(st.st_size) || ::fstat(fd, &after) != 0 || !same_stamps(entry_of(st), entry_of(after)))
        return {};
    unsigned char digest[SHA1_DIGEST_SIZE];
    sha1_final(&ctx, digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// A regular file of the folder open as dir, opened without following a link and without
// blocking on a fifo put in its place.
int open_file(int dir, const char* name)
{
    return ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

std::string escape(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x21 || c == 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

bool unescape(std::string_view text, std::string* out)
{
    auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x21 || c == 0x7f)
            return false;
        if (c != '%') {
            *out += char(c);
            continue;
        }
        if (i + 2 >= text.size() || value(text[i + 1]) < 0 || value(text[i + 2]) < 0)
            return false;
        *out += char(value(text[i + 1]) * 16 + value(text[i + 2]));
        i += 2;
    }
    return true;
}

// A relative name whose parts are plain names.
bool plain_relative(const std::string& name)
{
    if (name.empty() || name.size() > 4096 || name.front() == '/' || name.find('\0') != std::string::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string_view part = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                  : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// Adds the file lines of the folder open as dir (its names under prefix) to text; false when
// the record would hold more than it may.
bool list_folder(int dir, const std::string& prefix, int depth, std::string* text, std::size_t* count)
{
    if (depth > MAX_DEPTH)
        return false;
    for (const std::string& name : Names(dir)) {
        if (prefix.empty() && name == FILE_NAME)
            continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                continue;
            bool ok = list_folder(sub, prefix + name + "/", depth + 1, text, count);
            ::close(sub);
            if (!ok)
                return false;
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue; // links and special files are no copies; recovery removes them
        int fd = open_file(dir, name.c_str());
        if (fd < 0)
            continue;
        struct stat now {};
        std::string digest = ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) ? digest_of(fd, now) : std::string();
        ::close(fd);
        if (digest.empty())
            continue; // changing while it was read: left out, so it is kept after a crash
        Entry e = entry_of(now);
        *text += "file " + std::to_string(e.dev) + " " + std::to_string(e.ino) + " " + std::to_string(e.mode) + " " +
                 std::to_string(e.uid) + " " + std::to_string(e.nlink) + " " + std::to_string(e.size) + " " +
                 std::to_string(e.mtime_ns) + " " + std::to_string(e.ctime_ns) + " " + digest + " " +
                 escape(prefix + name) + "\n";
        if (++*count > MAX_FILES || text->size() > MAX_BYTES - 64)
            return false;
    }
    return true;
}

template <class T>
bool number(std::string_view text, T* out)
{
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t space = line.find(' ', start);
        out.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos || out.size() > 12)
            return out;
        start = space + 1;
    }
}

bool is_digest(std::string_view text)
{
    return text.size() == 2 * SHA1_DIGEST_SIZE &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace

int Write(const std::u16string& folder, const std::u16string& title, bool files)
{
    const std::string path = u16_to_utf8(folder);
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dir < 0 || ::fstat(dir, &st) != 0) {
        if (dir >= 0)
            ::close(dir);
        trace_error("WorkRecord", "%s cannot be opened: no record of its copies", path.c_str());
        return 1;
    }
    std::string text = std::string(HEADER) + "\nfolder " + std::to_string(uint64_t(st.st_dev)) + " " +
                       std::to_string(uint64_t(st.st_ino)) + " " + std::to_string(uint64_t(st.st_uid)) + "\ntitle " +
                       escape(u16_to_utf8(title)) + "\n";
    std::size_t count = 0;
    bool listed = !files || list_folder(dir, "", 0, &text, &count);
    text += "end " + std::to_string(count) + "\n";
    int rc = 1;
    if (!listed) {
        trace_error("WorkRecord", "%s holds too much for a record: its copies are kept after a crash", path.c_str());
    } else {
        // Never over a file of the pack's own that has the record's name.
        int fd = ::openat(dir, FILE_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            trace_error("WorkRecord", "no record in %s: %s", path.c_str(), std::strerror(errno));
        } else {
            FileHandle h;
            h.set(fd);
            bool ok = file_write(h, text.data(), text.size()) == 0;
            ok = ::close(fd) == 0 && ok;
            if (ok)
                rc = 0;
            else
                ::unlinkat(dir, FILE_NAME, 0);
        }
    }
    ::close(dir);
    return rc;
}

bool Read(int dir, Entries* out, std::u16string* title)
{
    out->clear();
    if (title)
        title->clear();
    struct stat folder {};
    if (::fstat(dir, &folder) != 0)
        return false;
    int fd = open_file(dir, FILE_NAME);
    if (fd < 0)
        return false;
    struct stat st {};
    std::string text;
    bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
                   (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink == 1 && uint64_t(st.st_size) <= MAX_BYTES;
    if (trusted) {
        text.resize(MAX_BYTES + 1);
        std::size_t got = 0;
        for (;;) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += std::size_t(n);
            if (got == text.size())
                break;
        }
        trusted = got <= MAX_BYTES;
        text.resize(got);
    }
    ::close(fd);
    if (!trusted)
        return false;

    std::string_view rest(text);
    auto next_line = [&rest](std::string_view* line) {
        std::size_t end = rest.find('\n');
        if (end == std::string_view::npos)
            return false; // a torn last line
        *line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        return true;
    };
    std::string_view line;
    if (!next_line(&line) || (line != HEADER && line != HEADER_1))
        return false;
    const bool titled = line == HEADER;
    if (!next_line(&line))
        return false;
    std::vector<std::string_view> f = fields_of(line);
    uint64_t dev = 0, ino = 0, uid = 0;
    if (f.size() != 4 || f[0] != "folder" || !number(f[1], &dev) || !number(f[2], &ino) || !number(f[3], &uid) ||
        dev != uint64_t(folder.st_dev) || ino != uint64_t(folder.st_ino) || uid != uint64_t(::getuid()))
        return false; // another folder's record
    std::string pack_title;
    if (titled) {
        if (!next_line(&line))
            return false;
        f = fields_of(line);
        if (f.size() != 2 || f[0] != "title" || !unescape(f[1], &pack_title))
            return false;
    }
    Entries entries;
    while (next_line(&line)) {
        f = fields_of(line);
        uint64_t count = 0;
        if (f.size() == 2 && f[0] == "end") {
            if (!number(f[1], &count) || count != entries.size() || !rest.empty())
                return false;
            *out = std::move(entries);
            if (title)
                *title = utf8_to_u16(pack_title);
            return true;
        }
        Entry e;
        std::string name;
        if (f.size() != 11 || f[0] != "file" || !number(f[1], &e.dev) || !number(f[2], &e.ino) ||
            !number(f[3], &e.mode) || !number(f[4], &e.uid) || !number(f[5], &e.nlink) || !number(f[6], &e.size) ||
            !number(f[7], &e.mtime_ns) || !number(f[8], &e.ctime_ns) || !is_digest(f[9]) || !unescape(f[10], &name) ||
            !plain_relative(name) || entries.size() >= MAX_FILES)
            return false;
        e.digest = std::string(f[9]);
        if (!entries.emplace(std::move(name), std::move(e)).second)
            return false; // a name twice
    }
    return false; // no end line: cut short
}

bool Matches(int dir, const char* name, const struct stat& st, const Entry& entry)
{
    if (!S_ISREG(st.st_mode) || !same_stamps(entry_of(st), entry))
        return false;
    int fd = open_file(dir, name);
    if (fd < 0)
        return false;
    struct stat now {};
    bool same = ::fstat(fd, &now) == 0 && same_stamps(entry_of(now), entry) && digest_of(fd, now) == entry.digest;
    ::close(fd);
    return same;
}

void Remove(const std::u16string& folder)
{
    int dir = ::open(u16_to_utf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return;
    // Only a record of this folder: a file of the pack's own with its name stays.
    Entries entries;
    if (Read(dir, &entries))
        ::unlinkat(dir, FILE_NAME, 0);
    ::close(dir);
}

std::vector<std::string> Names(int dir)
{
    std::vector<std::string> names;
    int fd = ::dup(dir);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    // The copy shares its position with dir: from the start, however often dir was read before.
    ::rewinddir(d);
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

namespace {

bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<a><sep><b>" with a and b decimal numbers.
bool number_pair(std::string_view text, char sep)
{
    std::size_t at = text.find(sep);
    return at != std::string_view::npos && all_digits(text.substr(0, at)) && all_digits(text.substr(at + 1));
}

std::function<void(int, const char*)>& checked_hook()
{
    static std::function<void(int, const char*)> hook;
    return hook;
}

// The private folder of a work folder (open as top) that a file goes through on its way out.
// It is made when first needed, under a name no file of the folder has; whatever is still in it
// at the end (a file that was not the one checked and could not go back) keeps it, and with it
// the work folder.
class Aside {
public:
    explicit Aside(int top) : top_(top) {}
    ~Aside()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Aside(const Aside&) = delete;
    Aside& operator=(const Aside&) = delete;

    const std::string& name() const { return name_; }

    // Removes name from the folder open as dir when it is still the file checked (its status
    // checked, taken without following links). False when it stayed: back under its name, or
    // (the name taken again meanwhile) in the private folder, whose name then goes to stayed.
    bool remove(int dir, const char* name, const struct stat& checked, std::string* stayed)
    {
        if (checked_hook())
            checked_hook()(dir, name);
        if (!make())
            return false;
        const std::string slot = std::to_string(next_++);
        if (::renameat(dir, name, fd_, slot.c_str()) != 0)
            return false;
        // The move changes the status-change time; nothing else of the file.
        struct stat now {};
        bool same = ::fstatat(fd_, slot.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == checked.st_dev &&
                    now.st_ino == checked.st_ino && (now.st_mode & S_IFMT) == (checked.st_mode & S_IFMT) &&
                    now.st_size == checked.st_size && now.st_mtim.tv_sec == checked.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == checked.st_mtim.tv_nsec;
        if (same && ::unlinkat(fd_, slot.c_str(), 0) == 0)
            return true;
        if (!same)
            trace("WorkRecord", "%s was replaced after its check: it is kept", name);
        // Back, never over a file that took the name in the meantime.
        if (::renameat2(fd_, slot.c_str(), dir, name, RENAME_NOREPLACE) != 0)
            *stayed = name_ + "/" + slot;
        return false;
    }

    // Removes the private folder; false when something stayed in it.
    bool finish()
    {
        return name_.empty() || ::unlinkat(top_, name_.c_str(), AT_REMOVEDIR) == 0;
    }

private:
    bool make()
    {
        for (int n = 0; fd_ < 0 && n < 1000; ++n) {
            std::string name = ".osmundel-aside-" + std::to_string(::getpid()) + "-" + std::to_string(n);
            if (::mkdirat(top_, name.c_str(), 0700) != 0) {
                if (errno == EEXIST)
                    continue;
                return false;
            }
            fd_ = ::openat(top_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd_ < 0) {
                ::unlinkat(top_, name.c_str(), AT_REMOVEDIR);
                return false;
            }
            name_ = std::move(name);
        }
        return fd_ >= 0;
    }

    int top_;
    int fd_ = -1;
    std::string name_;
    unsigned next_ = 0;
};

bool clear_folder(int dir, const std::string& prefix, const Entries* record, const Accounted* accounted,
                  Aside* aside, std::vector<std::string>* kept)
{
    bool emptied = true;
    for (const std::string& name : Names(dir)) {
        if (prefix.empty() && ((record && name == FILE_NAME) || (aside && name == aside->name())))
            continue; // the record goes last, the private folder after the walk
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            bool done = sub >= 0 && clear_folder(sub, prefix + name + "/", record, accounted, aside, kept);
            if (sub >= 0)
                ::close(sub);
            if (!aside)
                continue; // only listing
            emptied = done && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            // Only a copy exactly as unpacked, or a partial file of the program's own that is no
            // file of the pack.
            auto it = record ? record->find(prefix + name) : Entries::const_iterator();
            bool unpacked = record && it != record->end() && Matches(dir, name.c_str(), st, it->second);
            bool partial = record && it == record->end() && IsOwnPartial(name);
            bool own = !unpacked && !partial && accounted && *accounted && (*accounted)(prefix + name, st);
            if (!unpacked && !partial && !own) {
                kept->push_back(prefix + name);
                emptied = false; // the user's
                continue;
            }
        }
        if (!aside)
            continue; // only listing
        // Links and special files are no copies: they go as well.
        std::string stayed;
        if (!aside->remove(dir, name.c_str(), st, &stayed)) {
            emptied = false;
            kept->push_back(stayed.empty() ? prefix + name : stayed);
        }
    }
    return emptied;
}

} // namespace

bool IsOwnPartial(const std::string& name)
{
    constexpr std::string_view tail = ".part", encrypted = ".osm-";
    std::string_view n(name);
    if (n.size() <= tail.size() || n.substr(n.size() - tail.size()) != tail)
        return false;
    n.remove_suffix(tail.size());
    if (n.substr(0, encrypted.size()) == encrypted && number_pair(n.substr(encrypted.size()), '-'))
        return true;
    std::size_t mark = n.rfind(".~");
    return mark != std::string_view::npos && mark > 0 && number_pair(n.substr(mark + 2), '_');
}

bool Clear(int dir, const Entries* record, std::vector<std::string>* kept)
{
    return ClearAccounted(dir, record, {}, kept);
}

bool ClearAccounted(int dir, const Entries* record, const Accounted& accounted, std::vector<std::string>* kept)
{
    Aside aside(dir);
    bool emptied = clear_folder(dir, "", record, &accounted, &aside, kept);
    if (record) {
        // The record goes too, the same way: still this folder's record when it is moved aside.
        struct stat st {};
        Entries again;
        std::string stayed;
        bool gone = ::fstatat(dir, FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && Read(dir, &again) &&
                    aside.remove(dir, FILE_NAME, st, &stayed);
        if (!gone && ::fstatat(dir, FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            emptied = false;
            kept->push_back(FILE_NAME);
        }
        if (!stayed.empty()) {
            emptied = false;
            kept->push_back(stayed);
        }
    }
    return aside.finish() && emptied;
}

bool RemoveAccounted(int dir, const char* name, const Accounted& accounted)
{
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || !accounted(name, st))
        return false;
    Aside aside(dir);
    std::string stayed;
    bool gone = aside.remove(dir, name, st, &stayed);
    return aside.finish() && gone;
}

void Changed(int dir, const Entries* record, std::vector<std::string>* changed)
{
    clear_folder(dir, "", record, nullptr, nullptr, changed);
}

void SetCheckedHook(std::function<void(int dir, const char* name)> hook)
{
    checked_hook() = std::move(hook);
}

} // namespace work_record
