#include "Crypt/PackParts.h"

#include "Crypt/Compress.h"
#include "Crypt/Ppmd.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "xml/xml.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>

namespace pack_detail {

namespace {

// Why no file can be made at path, in the system's words: a file already there must be
// writable, and the nearest folder on its way that exists must be a folder this process may
// write into. Empty when nothing stands in the way.
std::u16string write_refusal(std::u16string_view path)
{
    std::string n = u16_to_utf8(std::u16string(path));
    std::replace(n.begin(), n.end(), '\\', '/');
    if (::faccessat(AT_FDCWD, n.c_str(), F_OK, AT_EACCESS) == 0 && ::faccessat(AT_FDCWD, n.c_str(), W_OK, AT_EACCESS) != 0)
        return utf8_to_u16(std::strerror(errno)); // a file there that may not be replaced
    for (;;) {
        std::size_t cut = n.find_last_of('/');
        if (cut == std::string::npos)
            return {};
        n.resize(cut == 0 ? 1 : cut);
        struct stat st {};
        if (::stat(n.c_str(), &st) != 0) {
            if (errno == ENOENT && n != "/")
                continue;
            return utf8_to_u16(std::strerror(errno));
        }
        if (!S_ISDIR(st.st_mode))
            return utf8_to_u16(std::strerror(ENOTDIR));
        if (::faccessat(AT_FDCWD, n.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            return utf8_to_u16(std::strerror(errno));
        return {};
    }
}

// A name on path that is longer than the file system of the nearest folder on its way that
// exists takes, and that limit; an empty name when every name fits.
std::pair<std::string, std::size_t> name_over_limit(std::u16string_view path)
{
    std::string n = u16_to_utf8(std::u16string(path));
    std::replace(n.begin(), n.end(), '\\', '/');
    std::string folder = n;
    for (;;) {
        std::size_t cut = folder.find_last_of('/');
        if (cut == std::string::npos)
            return {};
        folder.resize(cut == 0 ? 1 : cut);
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return {};
            break;
        }
        if (errno != ENOENT && errno != ENAMETOOLONG)
            return {};
    }
    long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::size_t limit = max > 0 ? std::size_t(max) : LOCAL_NAME_MAX_BYTES;
    std::size_t from = folder.size();
    while (from < n.size()) {
        if (n[from] == '/') {
            ++from;
            continue;
        }
        std::size_t end = std::min(n.find('/', from), n.size());
        if (end - from > limit)
            return {n.substr(from, end - from), limit};
        from = end;
    }
    return {};
}

} // namespace

void show_message(uint32_t id, std::u16string_view name)
{
    const char16_t* text = rc_format_args(id, {name});
    ui_hooks().message_box(text ? std::u16string_view(text) : std::u16string_view(), {},
                           mb::OK | (id == 10108 ? mb::ICONINFORMATION : mb::ICONERROR));
}

void show_record_failure(int code, std::u16string_view name)
{
    uint32_t id = 10505;
    switch (code) {
    case err::CANCELLED: id = 10108; break;
    case err::MEMORY: id = 10504; break;
    case err::OPEN: id = 10502; break;
    case err::CREATE: id = 10503; break;
    case COMPRESS_SOURCE_CHANGED: id = COMPRESS_SOURCE_CHANGED; break;
    default: break;
    }
    show_message(id, name);
}

void show_source_failure(int code, std::u16string_view source)
{
    SourceRefusal refusal;
    if (code == err::OPEN || code == err::NOT_EXIST)
        refusal = pack_source_refusal(AT_FDCWD, native_path(std::u16string(source)).c_str());
    if (refusal.kind == SourceRefusal::DENIED || refusal.kind == SourceRefusal::NOT_A_FILE) {
        const uint32_t id = refusal.kind == SourceRefusal::DENIED ? SOURCE_DENIED_TEXT : SOURCE_NOT_A_FILE_TEXT;
        ui_hooks().message_box(rc_format_args(id, {source, refusal.reason}), {}, mb::OK | mb::ICONERROR);
    } else if (code == err::NOT_EXIST || refusal.kind == SourceRefusal::GONE) {
        show_message(10511, source);
    } else {
        show_record_failure(code, source);
    }
}

void show_target_failure(int code, std::u16string_view stored_name, std::u16string_view target)
{
    if (code == err::ALREADY_EXIST) {
        ui_hooks().message_box(rc_format_args(PACK_TARGET_KEPT_MESSAGE, {target}), {}, mb::OK | mb::ICONERROR);
        return;
    }
    if (code == COMPRESS_NO_PENDING_NAME) {
        ui_hooks().message_box(rc_format_args(COMPRESS_NO_PENDING_NAME, {target, int(COMPRESS_PENDING_NAME_TRIES)}),
                               {}, mb::OK | mb::ICONERROR);
        return;
    }
    if (code == err::CREATE || code == err::RENAME || code == err::BUFFER_LENGTH) {
        const auto [name, limit] = name_over_limit(target);
        if (!name.empty()) {
            ui_hooks().message_box(rc_format_args(PACK_NAME_TOO_LONG_MESSAGE,
                                                  {target, utf8_to_u16(name), int(name.size()), int(limit)}),
                                   {}, mb::OK | mb::ICONERROR);
            return;
        }
    }
    std::u16string why = code == err::CREATE || code == err::WRITE ? write_refusal(target) : std::u16string();
    if (why.empty())
        return show_record_failure(code, stored_name);
    const char16_t* text = rc_format_args(10333, {target, why});
    ui_hooks().message_box(text, {}, mb::OK | mb::ICONERROR);
}

void put_u32_be(uint8_t out[4], uint32_t v)
{
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
}

uint32_t get_u32_be(const uint8_t in[4])
{
    return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]);
}

int record_head(FileHandle body, uint64_t offset, uint64_t length, std::u16string* name, uint64_t* size,
                std::string* method)
{
    std::size_t n = std::size_t(std::min<uint64_t>(length, COMPRESS_HEADER_MAX));
    char buf[COMPRESS_HEADER_MAX];
    if (n == 0 || file_seek(body, int64_t(offset), 0) || file_read(body, buf, n))
        return fail(err::BAD_DATA);
    xml header;
    char root[16];
    char16_t text[COMPRESS_NAME_MAX + 1];
    char size_text[32];
    const char* end = nullptr;
    if (header.parse(nullptr, buf, n, &end) || header.get_root_name_h0(root, sizeof root) ||
        std::strcmp(root, "compress") != 0 || header.get_wide_text_h0("compress/name", text, COMPRESS_NAME_MAX + 1) ||
        header.get_text_h0("compress/size", size_text, sizeof size_text))
        return fail(err::BAD_DATA);
    if (method) {
        char method_text[COMPRESS_METHOD_MAX + 1];
        if (header.get_text_h0("compress/method", method_text, sizeof method_text))
            return fail(err::BAD_DATA);
        *method = method_text;
    }
    char* stop = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(size_text, &stop, 10);
    if (errno || stop == size_text || *stop || size_text[0] == '-')
        return fail(err::BAD_DATA);
    *name = text;
    *size = v;
    return 0;
}

std::u16string with_slashes(std::u16string name)
{
    std::replace(name.begin(), name.end(), u'\\', u'/');
    return name;
}

std::string native_path(const std::u16string& path)
{
    std::string n = u16_to_utf8(path);
    std::replace(n.begin(), n.end(), '\\', '/');
    return n;
}

unsigned worker_count(unsigned setting, std::size_t records)
{
    unsigned n = setting ? setting : std::max(1u, std::thread::hardware_concurrency());
    n = std::min(n, PACK_WORKERS_MAX);
    return unsigned(std::min<std::size_t>(n, std::max<std::size_t>(records, 1)));
}

RecordCheck check_record(FileHandle body, uint64_t body_size, uint64_t pos, std::size_t index,
                         const Pack::Entry& e, RecordSpan* out)
{
    uint8_t prefix[4];
    if (pos > body_size || body_size - pos < 4 || file_seek(body, int64_t(pos), 0) || file_read(body, prefix, 4)) {
        trace_error("Pack::extract_pack", "record %zu refused (missing)", index);
        return RecordCheck::REFUSED;
    }
    const uint64_t length = get_u32_be(prefix);
    pos += 4;
    uint64_t size = 0;
    std::string method;
    if (length == 0 || length > body_size - pos || record_head(body, pos, length, &out->name, &size, &method) ||
        with_slashes(out->name) != e.stored_name) {
        trace_error("Pack::extract_pack", "record %zu refused (a bad length or not the listed file)", index);
        return RecordCheck::REFUSED;
    }
    if (size != e.size) {
        trace_error("Pack::extract_pack", "record %zu holds %llu bytes where the table lists %llu", index,
                    (unsigned long long)size, (unsigned long long)e.size);
        return RecordCheck::SIZE_REFUSED;
    }
    int coder = 0, order = 0, mb = 0;
    out->model_bytes = compress_parse_method(method.c_str(), &coder, &order, &mb) == 0 && coder == COMPRESS_PPMD
                           ? ppmd_model_bytes(mb)
                           : 0;
    out->offset = pos;
    out->length = length;
    return RecordCheck::OK;
}

int check_place(int dir, const std::string& leaf, bool* existed)
{
    struct stat st {};
    *existed = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if ((!*existed && errno != ENOENT) || (*existed && !S_ISREG(st.st_mode)))
        return fail(err::CREATE);
    return 0;
}

namespace {

// Whether the folder open as fd can be one just made: empty (a folder put under its name in the
// moment between making and opening it that holds anything is not entered).
bool fresh_folder(int fd)
{
    int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    bool empty = true;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            empty = false;
    ::closedir(d);
    return empty;
}

} // namespace

int TargetFolder::open(const std::u16string& folder)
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
    UniqueFd h(::fcntl(base_.fd(), F_DUPFD_CLOEXEC, 0));
    if (!h.is_open() || !(target_id_ = file_id_of_fd(h.fd())).known())
        return fail(err::CREATE);
    for (auto m = missing.rbegin(); m != missing.rend(); ++m) {
        if (*m == "." || *m == "..")
            return fail(err::CREATE);
        Step step{*m, {}, false};
        UniqueFd next = open_below(h.fd(), *m);
        if (next.is_open()) {
            // Made by someone else meanwhile: theirs, passed through but never taken away.
            if (!(step.id = file_id_to_keep(next.fd())).known())
                return fail(err::CREATE);
        } else if (errno == ENOENT) {
            next = make_below(h.fd(), *m, &step.id);
            step.made = next.is_open();
        }
        if (!next.is_open())
            return fail(err::CREATE);
        way_.push_back(step);
        h = std::move(next);
        target_id_ = step.id;
    }
    target_ = std::move(h);
    target_made_ = !way_.empty() && way_.back().made;
    pin_kind_ = path_is_in_work_dir(folder.c_str()) ? PinKind::ONE : PinKind::ONE_OF_MANY;
    for (UniqueFd& r : reserve_)
        r.reset(::fcntl(base_.fd(), F_DUPFD_CLOEXEC, 0));
    known_.clear();
    return 0;
}

// The system makes a folder without handing back a handle or its inode, so the folder opened
// after mkdirat cannot be proved the one it made: another program may take the new folder away
// and make its own under the name in between. Opened without following links, it is entered only
// when empty; taken for the unpacking's own, it is removed by undo() only while it is still
// empty. So at most an empty folder another program made in that instant is lost (its name,
// mode and times); anything put into it keeps it.
UniqueFd TargetFolder::make_below(int at, const std::string& name, Id* id)
{
    if (::mkdirat(at, name.c_str(), 0777) != 0)
        return UniqueFd();
    UniqueFd made = open_below(at, name);
    bool fresh = false;
    if (made.is_open()) {
        errno = 0;
        fresh = fresh_folder(made.fd());
    }
    if (!fresh && (errno == EMFILE || errno == ENFILE)) {
        // Made and not to be looked into (no descriptor left): taken away again while it is
        // empty, as undo() would take it, so that no folder named as in the pack stays.
        const int code = errno;
        made.reset();
        ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
        errno = code;
        return UniqueFd();
    }
    if (!fresh || !(*id = file_id_to_keep(made.fd(), nullptr, pin_kind_)).known())
        return UniqueFd(); // not the folder just made: not entered, not recorded
    if (pin_kind_ == PinKind::ONE && !id_proves_file(*id)) {
        // Not to be held in the program's own folder: taken away again while it is open.
        *id = FileId();
        remove_made_while_open(at, name, std::move(made), AT_REMOVEDIR);
        return UniqueFd();
    }
    return made;
}

bool TargetFolder::judge(int fd)
{
    if (!check_ || check_(fd))
        return true;
    refused_ = true;
    set_error_code(err::CANCELLED);
    return false;
}

int TargetFolder::reach(const std::string& rel, bool create, UniqueFd* out)
{
    UniqueFd h(::fcntl(target_.fd(), F_DUPFD_CLOEXEC, 0));
    if (!h.is_open())
        return fail(err::CREATE);
    bool h_made = target_made_, h_judged = true; // the target was judged once it was open
    std::size_t part = 0;
    while (part < rel.size()) {
        std::size_t slash = rel.find('/', part);
        std::size_t end = slash == std::string::npos ? rel.size() : slash;
        const std::string name = rel.substr(part, end - part), so_far = rel.substr(0, end);
        auto k = known_.find(so_far);
        UniqueFd next = open_below(h.fd(), name);
        if (next.is_open()) {
            const Id now = k == known_.end() ? file_id_to_keep(next.fd(), nullptr, pin_kind_) : file_id_of_fd(next.fd());
            if (!now.known())
                return fail(err::CREATE);
            if (k == known_.end())
                k = known_.emplace(so_far, Known{now, false, false}).first;
            else if (!same_place(k->second.id, now))
                return fail(err::CREATE); // another folder under the name of the one reached before
        } else if (errno == ENOENT && create && k == known_.end()) {
            Id id;
            next = make_below(h.fd(), name, &id);
            if (!next.is_open())
                return fail(err::CREATE);
            k = known_.emplace(so_far, Known{id, true, false}).first;
            dirs_.push_back(so_far);
            // Made in a folder that was there and is not judged yet: judged on its own handle, as
            // the folder the name leads into. A folder judged (the target too) may take any new
            // folder: the check refuses a folder of the program's and every folder inside one.
            if (!h_made && !h_judged) {
                if (!judge(next.fd()))
                    return 1;
                k->second.judged = true;
            }
        } else {
            return fail(err::CREATE); // missing, a file, or a symbolic link where a folder belongs
        }
        h_made = k->second.made;
        h_judged = k->second.judged;
        h = std::move(next);
        part = end + 1;
    }
    // A folder that was there receives a file only once it is judged on its own handle.
    if (create && !h_made && !h_judged) {
        if (!judge(h.fd()))
            return 1;
        known_[rel].judged = true;
    }
    *out = std::move(h);
    return 0;
}

int TargetFolder::folder_of(const std::u16string& stored, int* dir, std::string* leaf)
{
    std::string rel = u16_to_utf8(stored);
    std::size_t cut = rel.rfind('/');
    *leaf = cut == std::string::npos ? rel : rel.substr(cut + 1);
    std::string parent = cut == std::string::npos ? std::string() : rel.substr(0, cut);
    if (!current_.is_open() || parent != current_path_) {
        current_.reset();
        UniqueFd h;
        if (reach(parent, true, &h))
            return 1;
        current_ = std::move(h);
        current_path_ = parent;
    }
    *dir = current_.fd();
    return 0;
}

bool TargetFolder::may_judge(const std::u16string& stored) const
{
    if (!check_)
        return false;
    const std::string rel = u16_to_utf8(stored);
    const std::size_t cut = rel.rfind('/');
    const std::string parent = cut == std::string::npos ? std::string() : rel.substr(0, cut);
    if (current_.is_open() && parent == current_path_)
        return false; // reached, and judged where it had to be, for the record before
    bool made = target_made_, judged = true; // the target was judged once it was open
    for (std::size_t part = 0; part < parent.size();) {
        const std::size_t slash = parent.find('/', part);
        const std::size_t end = slash == std::string::npos ? parent.size() : slash;
        const auto k = known_.find(parent.substr(0, end));
        if (k == known_.end()) {
            if (!made)
                return true; // there or made here: judged either way
        } else {
            made = k->second.made;
            judged = k->second.judged;
        }
        part = end + 1;
    }
    return !made && !judged;
}

void TargetFolder::made_file(const std::u16string& stored, const Id& id)
{
    files_.push_back({u16_to_utf8(stored), id});
}

void TargetFolder::undo()
{
    int saved = get_error_code();
    // The descriptors kept for this moment: an unpacking that ran out of them can still reach
    // what it made.
    for (UniqueFd& r : reserve_)
        r.reset();
    current_.reset();
    current_path_.clear();
    if (target_.is_open()) {
        auto remove = [&](const std::string& rel, const Id& id, int flags) {
            std::size_t cut = rel.rfind('/');
            UniqueFd h;
            if (reach(cut == std::string::npos ? std::string() : rel.substr(0, cut), false, &h) == 0)
                remove_if_same(h.fd(), cut == std::string::npos ? rel : rel.substr(cut + 1), id, flags);
        };
        for (auto f = files_.rbegin(); f != files_.rend(); ++f)
            remove(f->rel, f->id, 0);
        for (auto d = dirs_.rbegin(); d != dirs_.rend(); ++d)
            remove(*d, known_[*d].id, AT_REMOVEDIR); // only when empty
        target_.reset();
    }
    // The target and its parents this unpacking made, each from its parent reached again
    // from the base folder level by level and compared.
    for (std::size_t n = way_.size(); n-- > 0;) {
        if (!way_[n].made)
            continue;
        UniqueFd h(base_.is_open() ? ::fcntl(base_.fd(), F_DUPFD_CLOEXEC, 0) : -1);
        for (std::size_t i = 0; i < n && h.is_open(); ++i) {
            UniqueFd next = open_below(h.fd(), way_[i].name);
            if (!next.is_open() || !same_place(way_[i].id, file_id_of_fd(next.fd())))
                next.reset();
            h = std::move(next);
        }
        if (h.is_open())
            remove_if_same(h.fd(), way_[n].name, way_[n].id, AT_REMOVEDIR); // only when empty
    }
    files_.clear();
    dirs_.clear();
    known_.clear();
    way_.clear();
    set_error_code(saved);
}

Placing place_record(int dir, const std::string& pending, const FileId& written, const std::string& leaf,
                     bool replace)
{
    if (replace)
        return ::renameat(dir, pending.c_str(), dir, leaf.c_str()) == 0 ? Placing::PLACED : Placing::FAILED;
    return place_no_replace(dir, pending, written, leaf);
}

int put_record(int dir, const std::string& pending, const FileId& written, const std::string& leaf,
               std::u16string_view name, bool own_temp, bool yes, const ProgressFn& progress, bool* replaced)
{
    *replaced = yes;
    Placing placing = place_record(dir, pending, written, leaf, yes);
    int code = err::RENAME;
    if (placing == Placing::TAKEN) {
        const std::u16string asked(name);
        if (own_temp)
            code = err::ALREADY_EXIST;
        else if (progress && !progress(PROGRESS_CONFIRM_OVERWRITE, asked.c_str(), -1))
            code = err::CANCELLED;
        else if ((placing = place_record(dir, pending, written, leaf, true)) == Placing::PLACED)
            *replaced = true;
    }
    if (placing == Placing::PLACED)
        return 0;
    remove_if_same(dir, pending, written, 0);
    return fail(code);
}

} // namespace pack_detail

SourceRefusal pack_source_refusal(int dfd, const char* name, const struct stat* known)
{
    auto refused = [](SourceRefusal::Kind kind, std::u16string reason) { return SourceRefusal{kind, std::move(reason)}; };
    auto system_words = [](int code) { return utf8_to_u16(std::strerror(code)); };
    struct stat st {};
    if (known) {
        st = *known;
    } else if (::fstatat(dfd, name, &st, 0) != 0) {
        const int code = errno;
        struct stat link {};
        const bool is_link = ::fstatat(dfd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
        if (code == ENOENT && is_link)
            return refused(SourceRefusal::NOT_A_FILE, rc_text(LINK_TO_NOTHING_TEXT));
        if (code == ENOENT)
            return refused(SourceRefusal::GONE, {});
        if (code == ELOOP && is_link)
            return refused(SourceRefusal::NOT_A_FILE, system_words(code));
        return refused(SourceRefusal::DENIED, system_words(code));
    }
    if (S_ISDIR(st.st_mode))
        return refused(SourceRefusal::NOT_A_FILE, system_words(EISDIR));
    if (!S_ISREG(st.st_mode))
        return refused(SourceRefusal::NOT_A_FILE, rc_text(NOT_A_FILE_TEXT));
    if (::faccessat(dfd, name, R_OK, AT_EACCESS) != 0) {
        const int code = errno;
        return refused(code == ENOENT ? SourceRefusal::GONE : SourceRefusal::DENIED, code == ENOENT ? std::u16string() : system_words(code));
    }
    return {};
}
