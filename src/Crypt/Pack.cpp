#include "Crypt/Pack.h"

#include "Crypt/AES.h"
#include "Crypt/AesFile.h"
#include "Crypt/Compress.h"
#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "xml/MemBuf.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

static_assert(PACK_HEADER_READ_MAX == CRYPT_MAX_HEADER);

namespace {

int fail(int code)
{
    set_error_code(code);
    return 1;
}

bool has_key(const char* key)
{
    return key && *key;
}

// Runs its function when the scope ends, however it ends: the coding threads are joined and their
// handles closed on every way out.
struct OnExit {
    std::function<void()> run;
    ~OnExit() { run(); }
};

bool is_separator(char16_t c)
{
    return c == u'/' || c == u'\\';
}

// "The name %s holds a control character ..., which cannot go into a pack."
constexpr uint32_t UNPACKABLE_NAME_TEXT = 10341;

// A modal message with the table text of id; the file name is an argument, never a format.
void show_message(uint32_t id, std::u16string_view name = {})
{
    const char16_t* text = rc_format_args(id, {name});
    ui_hooks().message_box(text ? std::u16string_view(text) : std::u16string_view(),
                           utf8_to_u16(program_invocation_short_name), mb::OK);
}

// The message of a failed record, chosen by the code it failed with.
void show_record_failure(int code, std::u16string_view name)
{
    uint32_t id = 10505;
    switch (code) {
    case err::CANCELLED: id = 10108; break;
    case err::MEMORY: id = 10504; break;
    case err::OPEN: id = 10502; break;
    case err::CREATE: id = 10503; break;
    default: break;
    }
    show_message(id, name);
}

// Why the file at path cannot be read, in the system's words; empty when it can.
std::u16string read_refusal(std::u16string_view path)
{
    std::string n = u16_to_utf8(std::u16string(path));
    int fd = ::open(n.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    return utf8_to_u16(std::strerror(errno));
}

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

// A source that could not be packed: when the system refuses to let it be read, the message
// names the file and the reason; any other failure as show_record_failure.
void show_source_failure(int code, std::u16string_view source)
{
    std::u16string why = code == err::OPEN ? read_refusal(source) : std::u16string();
    if (why.empty())
        return show_record_failure(code, source);
    const char16_t* text = rc_format_args(10332, {source, why});
    ui_hooks().message_box(text, utf8_to_u16(program_invocation_short_name), mb::OK | mb::ICONERROR);
}

// A file that could not be unpacked to target: when the system refuses to let it be written
// there, the message names the place and the reason; any other failure as show_record_failure
// with the stored name.
void show_target_failure(int code, std::u16string_view stored_name, std::u16string_view target)
{
    std::u16string why = code == err::CREATE || code == err::WRITE ? write_refusal(target) : std::u16string();
    if (why.empty())
        return show_record_failure(code, stored_name);
    const char16_t* text = rc_format_args(10333, {target, why});
    ui_hooks().message_box(text, utf8_to_u16(program_invocation_short_name), mb::OK | mb::ICONERROR);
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

// Writes one length-prefixed record; the record and the body it ends must fit limit. A record
// that does not fit is cut off the body again, so the body stays as it was.
int write_entry(FileHandle body, const char16_t* source, const char16_t* stored_name, const ProgressFn& progress,
                int method, uint64_t limit)
{
    uint64_t start = 0, end = 0;
    const uint8_t placeholder[4] = {0, 0, 0, 0};
    if (file_tell(body, &start) || file_write(body, placeholder, sizeof placeholder)) {
        show_record_failure(get_error_code(), source);
        return 1;
    }
    if (compress_to_handle(source, body, stored_name, progress, method)) {
        int code = get_error_code();
        show_source_failure(code, source);
        return fail(code);
    }
    if (file_tell(body, &end)) {
        show_record_failure(get_error_code(), source);
        return 1;
    }
    uint64_t record = end - start - 4;
    // The body ends with a 4-byte terminator; the whole body must fit the encrypted file's
    // 32-bit size field, and the record its 32-bit length.
    if (record > PACK_BODY_MAX || end > limit || limit - end < 4) {
        trace_error("pack_write_entry", "record of %llu bytes ending at %llu exceeds the pack limit of %llu bytes",
                    (unsigned long long)record, (unsigned long long)end, (unsigned long long)limit);
        if (ftruncate(body.fd(), off_t(start)) == 0)
            file_seek(body, int64_t(start), 0);
        show_record_failure(err::BAD_DATA, source);
        return fail(err::BAD_DATA);
    }
    uint8_t length[4];
    put_u32_be(length, uint32_t(record));
    if (file_seek(body, int64_t(start), 0) || file_write(body, length, sizeof length) ||
        file_seek(body, int64_t(end), 0)) {
        int code = get_error_code();
        show_message(10505, source);
        return fail(code);
    }
    return 0;
}

// The stored name and the size of a record: the "name" and "size" of its header, read from the
// first bytes of the record.
int record_head(FileHandle body, uint64_t offset, uint64_t length, std::u16string* name, uint64_t* size)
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
    char* stop = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(size_text, &stop, 10);
    if (errno || stop == size_text || *stop || size_text[0] == '-')
        return fail(err::BAD_DATA);
    *name = text;
    *size = v;
    return 0;
}

std::string decimal(uint64_t v)
{
    return std::to_string(v);
}

// A stored name with every "\\" turned into "/".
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

// A folder handle, closed when it goes out of scope.
class DirHandle {
public:
    DirHandle() = default;
    explicit DirHandle(int fd) : fd_(fd) {}
    ~DirHandle() { reset(); }
    DirHandle(DirHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    DirHandle& operator=(DirHandle&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens the folder name inside the folder at, never through a symbolic link.
DirHandle open_below(int at, const std::string& name)
{
    return DirHandle(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
        base_ = DirHandle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!base_.is_open())
            return fail(err::CREATE);
        for (auto m = missing.rbegin(); m != missing.rend(); ++m) {
            if (*m == "." || *m == "..")
                return fail(err::CREATE);
            prefix_ += prefix_.empty() ? *m : "/" + *m;
        }
        DirHandle target;
        return open_path(prefix_, true, &target);
    }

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
            DirHandle h;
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
            DirHandle h;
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
    int open_path(const std::string& rel, bool create, DirHandle* out)
    {
        DirHandle h(::dup(base_.fd()));
        if (!h.is_open())
            return fail(err::CREATE);
        std::size_t part = 0;
        while (part < rel.size()) {
            std::size_t slash = rel.find('/', part);
            std::size_t end = slash == std::string::npos ? rel.size() : slash;
            std::string name = rel.substr(part, end - part);
            DirHandle next = open_below(h.fd(), name);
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

    DirHandle base_;              // the target's deepest folder that existed
    std::string prefix_;          // the target from there ("" when it existed)
    DirHandle current_;           // the folder of the last file
    std::string current_path_;
    std::vector<std::string> files_, dirs_; // made, as paths from the base folder
};

// Writes one record as the file of entry e, the name leaf inside the folder open as dir. The
// place must be missing or a regular file (*existed tells which); the record must be that
// file and decode to its listed size.
int unpack_record(FileHandle body, uint64_t offset, uint64_t length, int dir, const std::string& leaf,
                  const Pack::Entry& e, const ProgressFn& progress, bool* existed)
{
    struct stat st {};
    *existed = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!*existed && errno != ENOENT)
        return fail(err::CREATE);
    if (*existed && !S_ISREG(st.st_mode))
        return fail(err::CREATE);
    return decompress_into_folder(body, offset, length, dir, leaf, e.target.c_str(), e.size, progress);
}

// Frees a mem_alloc'd text when it goes out of scope.
struct MemText {
    char* p = nullptr;
    ~MemText()
    {
        if (p)
            mem_free(p);
    }
};

} // namespace

bool pack_name_is_safe(std::u16string_view name)
{
    if (name.empty() || is_separator(name.front()))
        return false;
    std::size_t part = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !is_separator(name[i]))
            continue;
        std::u16string_view v = name.substr(part, i - part);
        if (v.empty() || v == u"." || v == u"..")
            return false;
        // A drive name ("C:" first) is another system's absolute name; any other ':' is an
        // ordinary name character here.
        if (part == 0 && v.size() == 2 && v[1] == u':')
            return false;
        part = i + 1;
    }
    return true;
}

int pack_write_entry(FileHandle body, const char16_t* source, const char16_t* stored_name,
                     const ProgressFn& progress, int method)
{
    if (!body.is_open() || !path_is_valid(source))
        return fail(err::BAD_PARAMETER);
    return write_entry(body, source, stored_name, progress, method, PACK_BODY_MAX);
}

// ---- Building -----------------------------------------------------------------------------------

Pack::~Pack()
{
    if (body_.is_open())
        file_close(&body_);
    discard_body();
    secure_wipe(key_.data(), key_.size());
}

void Pack::discard_body()
{
    if (!body_path_.empty()) {
        int saved = get_error_code();
        file_delete(body_path_.c_str());
        set_error_code(saved);
        body_path_.clear();
    }
}

int Pack::begin_pack(const char16_t* pack_path, const char* title, const char* owner, const char* key)
{
    if (!path_is_valid(pack_path) || !has_key(key))
        return fail(err::BAD_PARAMETER);
    if (body_.is_open())
        file_close(&body_);
    discard_body();
    // The pack file is created once to prove that it can be.
    FileHandle probe;
    if (file_create(&probe, pack_path))
        return fail(err::CREATE);
    file_close(&probe);
    names_.clear();
    char16_t temp[PATH_BUF_UNITS];
    if (make_temp_file_name(temp, PATH_BUF_UNITS) == 0)
        body_path_ = temp;
    else
        body_path_ = std::u16string(pack_path) + u".~~~";
    if (!path_is_valid(body_path_.c_str()) || file_create(&body_, body_path_.c_str())) {
        body_path_.clear();
        file_delete(pack_path);
        return fail(err::CREATE);
    }
    pack_path_ = pack_path;
    title_ = title ? title : "";
    owner_ = owner ? owner : "";
    secure_wipe(key_.data(), key_.size());
    key_ = key;
    entries_.clear();
    state_ = BUILDING;
    return 0;
}

int Pack::prepare_entry(const char16_t* source, const char16_t* stored_name, Entry* e)
{
    if (!path_is_valid(source) || (stored_name && !path_is_valid(stored_name)) || state_ != BUILDING ||
        !body_.is_open())
        return fail(err::BAD_PARAMETER);
    FileInfo info;
    if (!file_exists(source) || dir_exists(source) || file_get_info(source, &info))
        return fail(err::NOT_EXIST);
    e->size = info.size;
    e->created = info.created;
    e->accessed = info.accessed;
    e->modified = info.modified;
    e->target = source;
    std::u16string name = stored_name ? std::u16string(stored_name) : std::u16string(path_file_name(source));
    std::string key = u16_to_utf8(name);
    if (names_.count(key))
        return fail(err::ALREADY_EXIST);
    names_.insert(key);
    for (char16_t& c : name)
        if (c == u'\\')
            c = u'/';
    e->stored_name = name;
    return 0;
}

int Pack::add_file(const char16_t* source, const char16_t* stored_name, const ProgressFn& progress, int method)
{
    Entry e;
    if (prepare_entry(source, stored_name, &e)) {
        if (get_error_code() == err::NOT_EXIST)
            show_message(10511, source);
        return 1;
    }
    if (write_entry(body_, source, e.stored_name.c_str(), progress, method, size_limit_))
        return 1;
    entries_.push_back(std::move(e));
    return 0;
}

int Pack::end_pack(int method, const ProgressFn& progress)
{
    if (state_ != BUILDING)
        return 0;
    state_ = NEW;
    const uint8_t terminator[4] = {0, 0, 0, 0};
    int rc = file_write(body_, terminator, sizeof terminator);
    file_close(&body_);
    if (rc) {
        int code = get_error_code();
        file_delete(pack_path_.c_str());
        return fail(code);
    }
    if (entries_.empty()) {
        show_message(10101);
        discard_body();
        file_delete(pack_path_.c_str());
        return fail(err::NO_DATA);
    }

    xml info;
    info.create_h0("pack_info");
    info.set_text_h0("pack_info/owner", owner_.c_str());
    info.set_text_h0("pack_info/title", title_.c_str());
    info.set_int_h0("pack_info/compress", method);
    for (const Entry& e : entries_) {
        std::string name = u16_to_utf8(e.stored_name);
        if (info.append_h0("pack_info/file") || info.set_text_h0("pack_info/file/name", name.c_str()) ||
            info.set_text_h0("pack_info/file/size", decimal(e.size).c_str()) ||
            info.set_date_h0("pack_info/file/datetime", &e.modified)) {
            file_delete(pack_path_.c_str());
            return fail(err::MEMORY);
        }
    }
    std::string text;
    MemText coded;
    if (info.to_std_string(0, nullptr, &text, xml::MODE_COMPACT) ||
        aes_encrypt_string(text.c_str(), &coded.p, key_.c_str()) || !coded.p) {
        file_delete(pack_path_.c_str());
        return fail(err::MEMORY);
    }
    // The pack goes to the vault (or wherever its caller takes it) and is deleted: no sync here.
    if (aes_encrypt_file(body_path_.c_str(), pack_path_.c_str(), key_.c_str(), coded.p, owner_.c_str(), progress,
                         CryptTarget::temporary)) {
        int code = get_error_code();
        file_delete(pack_path_.c_str());
        return fail(code);
    }
    return 0;
}

int Pack::fail_build(const char16_t* pack_path)
{
    int code = get_error_code();
    if (body_.is_open())
        file_close(&body_);
    discard_body();
    if (pack_path)
        file_delete(pack_path);
    state_ = NEW;
    return fail(code);
}

namespace {

// One item of a file list: a file, or a folder with the files below it.
struct ListItem {
    bool is_dir = false;
    std::u16string path;
    uint64_t size = 0;
    std::vector<std::pair<std::u16string, uint64_t>> files; // folders: full path and size
};

int read_size(xml* doc, const char* path, uint64_t* out)
{
    char text[32];
    *out = 0;
    if (doc->get_text_h0(path, text, sizeof text))
        return 1;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || end == text || text[0] == '-')
        return 1;
    *out = v;
    return 0;
}

// Reads the file list and completes it: folders that carry no listing (file count or size 0) are
// listed anew. A missing folder shows 10512 and fails with 10301.
int read_file_list(xml* doc, std::vector<ListItem>* items, uint64_t* total)
{
    *total = 0;
    int saved = get_error_code();
    for (int r = doc->first_h0("filelist/file"); r == 0; r = doc->next_h0("filelist/file")) {
        ListItem item;
        char16_t path[PATH_BUF_UNITS];
        if (doc->get_wide_text_h0("filelist/file/fullfilename", path, PATH_BUF_UNITS) || !path_is_valid(path))
            return fail(err::BAD_PARAMETER);
        item.path = path;
        if (dir_exists(path)) {
            item.is_dir = true;
            // Trailing separators would hide the folder's own name from the stored names.
            while (item.path.size() > 1 && is_separator(item.path.back()))
                item.path.pop_back();
            uint64_t count = 0, dirsize = 0;
            read_size(doc, "filelist/file/no_of_dirfiles", &count);
            read_size(doc, "filelist/file/dirsize", &dirsize);
            if (count == 0 || dirsize == 0) {
                if (doc->exists_h0("filelist/file/files"))
                    doc->remove_h0("filelist/file/files");
                MemBuf arena(8192);
                FileEntry* first = nullptr;
                if (dir_list_files(item.path.c_str(), &arena, &first)) {
                    show_message(10512, item.path);
                    return fail(err::NOT_EXIST);
                }
                count = dirsize = 0;
                if (doc->append_h0("filelist/file/files"))
                    return 1;
                for (FileEntry* f = first; f; f = f->next) {
                    char16_t full[PATH_BUF_UNITS];
                    if (!path_join(full, f->dir, f->name))
                        return 1;
                    if (doc->append_h0("filelist/file/files/file") ||
                        doc->set_wide_text_h0("filelist/file/files/file/fullfilename", full) ||
                        doc->set_text_h0("filelist/file/files/file/filesize", decimal(f->size).c_str()))
                        return 1;
                    ++count;
                    dirsize += f->size;
                }
                doc->set_text_h0("filelist/file/no_of_dirfiles", decimal(count).c_str());
                doc->set_text_h0("filelist/file/dirsize", decimal(dirsize).c_str());
            }
            doc->set_attr_h0("filelist/file/dir", "yes");
            item.size = dirsize;
            for (int f = doc->first_h0("filelist/file/files/file"); f == 0;
                 f = doc->next_h0("filelist/file/files/file")) {
                char16_t full[PATH_BUF_UNITS];
                uint64_t size = 0;
                if (doc->get_wide_text_h0("filelist/file/files/file/fullfilename", full, PATH_BUF_UNITS))
                    return fail(err::BAD_PARAMETER);
                if (!path_is_valid(full)) {
                    show_message(UNPACKABLE_NAME_TEXT, full); // a name in the folder this system cannot pack
                    return fail(err::BAD_PARAMETER);
                }
                read_size(doc, "filelist/file/files/file/filesize", &size);
                item.files.emplace_back(full, size);
            }
        } else {
            char attr[8];
            if (doc->get_attr_h0("filelist/file/dir", attr, sizeof attr) == 0)
                doc->remove_h0("filelist/file/dir");
            read_size(doc, "filelist/file/filesize", &item.size);
            if (item.size == 0)
                file_get_size(path, &item.size);
        }
        *total += item.size;
        items->push_back(std::move(item));
    }
    set_error_code(saved);
    return 0;
}

// The stored name of a file inside a listed folder: its path from the folder's own name on.
int folder_stored_name(const std::u16string& folder, const std::u16string& file, std::u16string* out)
{
    if (file.size() <= folder.size() + 1 || file.compare(0, folder.size(), folder) != 0 ||
        !is_separator(file[folder.size()]))
        return fail(err::BAD_PARAMETER);
    std::size_t at = 0;
    for (std::size_t i = folder.size(); i-- > 0;)
        if (is_separator(folder[i])) {
            at = i + 1;
            break;
        }
    *out = file.substr(at);
    return 0;
}

} // namespace

int Pack::create_from_file_list(xml* filelist, const char16_t* pack_path, const char* key, const ProgressFn& progress)
{
    if (!filelist || !path_is_valid(pack_path) || !has_key(key))
        return fail(err::BAD_PARAMETER);
    int saved = get_error_code(); // optional elements that are missing leave no trace
    int method = COMPRESS_PPMD;
    if (filelist->get_int_h0("filelist/compress", &method) || method == -1)
        method = COMPRESS_PPMD;
    std::vector<ListItem> items;
    uint64_t total = 0;
    if (read_file_list(filelist, &items, &total))
        return 1;
    char title[256 * 4], owner[32 * 4];
    title[0] = owner[0] = 0;
    {
        char16_t wide[256];
        if (filelist->get_wide_text_h0("filelist/title", wide, 256) == 0 ||
            get_error_code() == err::BUFFER_LENGTH)
            str_safe_copy(title, sizeof title, u16_to_utf8(wide).c_str());
        wide[0] = 0;
        if (filelist->get_wide_text_h0("filelist/owner", wide, 32) == 0 || get_error_code() == err::BUFFER_LENGTH)
            str_safe_copy(owner, sizeof owner, u16_to_utf8(wide).c_str());
    }
    set_error_code(saved);
    if (begin_pack(pack_path, title, owner, key))
        return 1;
    progress_report(progress, PROGRESS_COMPRESS_BEGIN, nullptr, int64_t(total));
    // The files in the table's order; a folder's files carry their stored names.
    std::vector<RecordSource> sources;
    int listed = 0; // 0, or the failure of the name of sources.size()
    for (const ListItem& item : items) {
        if (listed)
            break;
        if (!item.is_dir) {
            sources.push_back({item.path, std::u16string(), false, item.size});
            continue;
        }
        for (const auto& [full, size] : item.files) {
            std::u16string stored;
            if (folder_stored_name(item.path, full, &stored)) {
                listed = get_error_code();
                break;
            }
            sources.push_back({full, std::move(stored), true, size});
        }
    }
    BuildStop stop = build_records(sources, listed, progress, method);
    if (stop == BuildStop::RECORD_FAILED) {
        progress_report(progress, PROGRESS_COMPRESS_FAIL, nullptr, -1);
        return fail_build(pack_path);
    }
    if (stop == BuildStop::CANCELLED)
        return fail_build(pack_path);
    progress_report(progress, PROGRESS_COMPRESS_DONE, nullptr, -1);
    progress_report(progress, PROGRESS_PUMP, nullptr, 0);
    int rc = end_pack(method, progress);
    progress_report(progress, PROGRESS_PUMP, nullptr, 1);
    return rc;
}

// ---- Records on several threads -----------------------------------------------------------------

namespace {

unsigned worker_count(unsigned setting, std::size_t records)
{
    unsigned n = setting ? setting : std::max(1u, std::thread::hardware_concurrency());
    n = std::min(n, PACK_WORKERS_MAX);
    return unsigned(std::min<std::size_t>(n, std::max<std::size_t>(records, 1)));
}

// A scratch file a worker codes its records into: nameless where the system allows it, else
// named and unlinked at once, so nothing of it stays on disk.
int open_scratch(const std::u16string& body_path, FileHandle* h)
{
    std::string dir = native_path(body_path);
    std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, std::max<std::size_t>(slash, 1));
#if defined(O_TMPFILE)
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        h->set(fd);
        return 0;
    }
#endif
    char16_t name[PATH_BUF_UNITS];
    if (make_temp_file_name(name, PATH_BUF_UNITS) || file_create(h, name))
        return fail(err::CREATE);
    file_delete(name);
    return 0;
}

// Copies count bytes from one file's offset to another's.
int copy_range(FileHandle from, uint64_t from_at, FileHandle to, uint64_t to_at, uint64_t count,
               std::vector<uint8_t>& buf)
{
    while (count > 0) {
        std::size_t n = std::size_t(std::min<uint64_t>(count, buf.size()));
        ssize_t got = pread(from.fd(), buf.data(), n, off_t(from_at));
        if (got <= 0)
            return fail(err::READ);
        for (std::size_t put = 0; put < std::size_t(got);) {
            ssize_t w = pwrite(to.fd(), buf.data() + put, std::size_t(got) - put, off_t(to_at + put));
            if (w <= 0)
                return fail(err::WRITE);
            put += std::size_t(w);
        }
        from_at += uint64_t(got);
        to_at += uint64_t(got);
        count -= uint64_t(got);
    }
    return 0;
}

enum JobState : int { JOB_WAITING, JOB_RUNNING, JOB_DONE, JOB_FAILED };

// One record coded by a worker: where its bytes lie in the worker's scratch file. The coded
// attempt of a record that ended up stored may reach past the record's end: those bytes are
// laid out too, as the single-thread build leaves them in the body.
struct RecordJob {
    const char16_t* source = nullptr;
    const char16_t* stored = nullptr;
    uint64_t size = 0;
    std::atomic<int64_t> pos{0};
    std::atomic<int> state{JOB_WAITING};
    int code = 0;
    FileHandle scratch;
    uint64_t start = 0, length = 0, extent = 0;
};

// What the workers share: the queue of one group, largest records first, and the stop signs.
struct RecordQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::size_t> order;
    std::size_t next = 0;
    std::atomic<bool> stop{false};
    // Records from this index on are not coded: one before them failed.
    std::atomic<std::size_t> limit{SIZE_MAX};
};

void code_records(RecordQueue& q, RecordJob* jobs, FileHandle scratch, int method)
{
    uint64_t end = 0;
    if (file_handle_size(scratch, &end))
        end = 0;
    for (;;) {
        std::size_t i;
        {
            std::lock_guard<std::mutex> g(q.lock);
            if (q.next == q.order.size())
                return;
            i = q.order[q.next++];
        }
        RecordJob& job = jobs[i];
        if (q.stop.load() || i >= q.limit.load()) {
            std::lock_guard<std::mutex> g(q.lock);
            job.code = err::CANCELLED;
            job.state.store(JOB_FAILED);
            q.changed.notify_all();
            continue;
        }
        job.state.store(JOB_RUNNING);
        ProgressFn report = [&q, &job, i](unsigned code, const char16_t*, int64_t value) {
            if (code == PROGRESS_ITEM_POS)
                job.pos.store(value, std::memory_order_relaxed);
            return !q.stop.load(std::memory_order_relaxed) && i < q.limit.load(std::memory_order_relaxed);
        };
        int rc = file_seek(scratch, int64_t(end), 0) ||
                 compress_to_handle(job.source, scratch, job.stored, report, method);
        int code = rc ? get_error_code() : 0;
        uint64_t after = 0, size = 0;
        if (!rc && (file_tell(scratch, &after) || file_handle_size(scratch, &size))) {
            rc = 1;
            code = get_error_code();
        }
        if (rc)
            file_handle_size(scratch, &size);
        {
            std::lock_guard<std::mutex> g(q.lock);
            if (rc) {
                job.code = code;
                // A coder stopped by the stop signs is no failure of its own.
                if (code != err::CANCELLED) {
                    std::size_t limit = q.limit.load();
                    while (i < limit && !q.limit.compare_exchange_weak(limit, i)) {
                    }
                }
                job.state.store(JOB_FAILED);
            } else {
                job.scratch = scratch;
                job.start = end;
                job.length = after - end;
                job.extent = size - end;
                job.state.store(JOB_DONE);
            }
            q.changed.notify_all();
        }
        end = std::max(end, size);
    }
}

} // namespace

Pack::BuildStop Pack::build_records(const std::vector<RecordSource>& sources, int listed, const ProgressFn& progress,
                                    int method)
{
    const unsigned workers = worker_count(workers_, sources.size());
    if (workers > 1)
        return build_records_parallel(sources, listed, progress, method, workers);
    uint64_t done = 0;
    for (const RecordSource& r : sources) {
        if (add_file(r.path.c_str(), r.in_folder ? r.stored.c_str() : nullptr, progress, method))
            return BuildStop::RECORD_FAILED;
        done += r.listed_size;
        if (!progress_report(progress, PROGRESS_COMPRESS_POS, nullptr, int64_t(done))) {
            set_error_code(err::CANCELLED);
            return BuildStop::CANCELLED;
        }
    }
    if (listed) {
        set_error_code(listed);
        return BuildStop::RECORD_FAILED;
    }
    return BuildStop::NONE;
}

Pack::BuildStop Pack::build_records_parallel(const std::vector<RecordSource>& sources, int listed,
                                             const ProgressFn& progress, int method, unsigned workers)
{
    // Every entry is checked first, in the table's order; the first refused one ends the list,
    // and its failure follows the records before it, as one file after the other would have it.
    std::vector<Entry> entries;
    entries.reserve(sources.size());
    int refused = listed;
    const char16_t* refused_source = nullptr;
    for (const RecordSource& r : sources) {
        Entry e;
        if (prepare_entry(r.path.c_str(), r.in_folder ? r.stored.c_str() : nullptr, &e)) {
            refused = get_error_code();
            refused_source = r.path.c_str();
            break;
        }
        entries.push_back(std::move(e));
    }
    const std::size_t count = entries.size();
    std::unique_ptr<RecordJob[]> jobs(new (std::nothrow) RecordJob[std::max<std::size_t>(count, 1)]);
    if (!jobs) {
        set_error_code(err::MEMORY);
        return BuildStop::RECORD_FAILED;
    }
    for (std::size_t i = 0; i < count; ++i) {
        jobs[i].source = entries[i].target.c_str();
        jobs[i].stored = entries[i].stored_name.c_str();
        jobs[i].size = entries[i].size;
    }

    RecordQueue q;
    std::vector<FileHandle> scratch;
    std::vector<std::thread> threads;
    auto finish = [&]() {
        q.stop.store(true);
        for (std::thread& t : threads)
            t.join();
        threads.clear();
    };
    OnExit cleanup{[&]() {
        int saved = get_error_code();
        finish();
        for (FileHandle& h : scratch)
            file_close(&h);
        set_error_code(saved);
    }};
    auto record_failed = [&](int code, const char16_t* source) {
        finish();
        show_record_failure(code, source);
        set_error_code(code);
        return BuildStop::RECORD_FAILED;
    };

    uint64_t pos = 0, done = 0;
    if (file_tell(body_, &pos))
        return record_failed(get_error_code(), count ? jobs[0].source : u"");
    for (unsigned w = 0; w < std::min<std::size_t>(workers, count); ++w) {
        FileHandle h;
        if (open_scratch(body_path_, &h))
            return record_failed(err::CREATE, jobs[0].source);
        scratch.push_back(h);
    }
    std::vector<uint8_t> buf(COMPRESS_BUFFER_SIZE);
    for (std::size_t first = 0; first < count;) {
        // The group: consecutive records of at most PACK_GROUP_BYTES, coded largest first.
        std::size_t last = first;
        uint64_t bytes = 0;
        do
            bytes += jobs[last++].size;
        while (last < count && bytes + jobs[last].size <= PACK_GROUP_BYTES);
        q.order.resize(last - first);
        std::iota(q.order.begin(), q.order.end(), first);
        std::stable_sort(q.order.begin(), q.order.end(),
                         [&](std::size_t a, std::size_t b) { return jobs[a].size > jobs[b].size; });
        q.next = 0;
        for (std::size_t w = 0; w < std::min<std::size_t>(scratch.size(), last - first); ++w) {
            try {
                threads.emplace_back(code_records, std::ref(q), jobs.get(), scratch[w], method);
            } catch (const std::system_error&) {
                break; // the threads there are share the work
            }
        }
        if (threads.empty())
            code_records(q, jobs.get(), scratch[0], method); // no thread to be had: this one codes

        for (std::size_t i = first; i < last; ++i) {
            RecordJob& job = jobs[i];
            bool ranged = false;
            auto cancelled = [&]() { return record_failed(err::CANCELLED, job.source); };
            // The records coded but not laid out yet count as progress of the current one.
            auto in_flight = [&]() {
                int64_t sum = 0;
                for (std::size_t k = i; k < last; ++k) {
                    int s = jobs[k].state.load();
                    sum += s == JOB_DONE ? int64_t(jobs[k].size) : s == JOB_RUNNING ? jobs[k].pos.load() : 0;
                }
                return sum;
            };
            int state;
            for (;;) {
                {
                    std::unique_lock<std::mutex> g(q.lock);
                    q.changed.wait_for(g, std::chrono::milliseconds(50),
                                       [&]() { return job.state.load() >= JOB_DONE; });
                    state = job.state.load();
                }
                if (state == JOB_FAILED)
                    break;
                if (state != JOB_WAITING && !ranged) {
                    ranged = true;
                    if (!progress_report(progress, PROGRESS_ITEM_RANGE, job.stored, int64_t(job.size)))
                        return cancelled();
                }
                if (!progress_report(progress, PROGRESS_ITEM_POS, nullptr, in_flight()))
                    return cancelled();
                if (state == JOB_DONE)
                    break;
            }
            if (state == JOB_FAILED)
                return record_failed(job.code, job.source);
            if (!progress_report(progress, PROGRESS_ITEM_END, nullptr, -1))
                return cancelled();
            // The record at the body's end, as one file after the other would write it.
            const uint64_t end = pos + 4 + job.length;
            if (job.length > PACK_BODY_MAX || end > size_limit_ || size_limit_ - end < 4) {
                trace_error("pack_write_entry", "record of %llu bytes ending at %llu exceeds the pack limit of %llu bytes",
                            (unsigned long long)job.length, (unsigned long long)end,
                            (unsigned long long)size_limit_);
                return record_failed(err::BAD_DATA, job.source);
            }
            uint8_t length[4];
            put_u32_be(length, uint32_t(job.length));
            if (pwrite(body_.fd(), length, 4, off_t(pos)) != 4 ||
                copy_range(job.scratch, job.start, body_, pos + 4, job.extent, buf)) {
                int code = err::WRITE;
                finish();
                show_message(10505, job.source);
                set_error_code(code);
                return BuildStop::RECORD_FAILED;
            }
            pos = end;
            entries_.push_back(std::move(entries[i]));
            done += sources[i].listed_size;
            if (!progress_report(progress, PROGRESS_COMPRESS_POS, nullptr, int64_t(done))) {
                finish();
                set_error_code(err::CANCELLED);
                return BuildStop::CANCELLED;
            }
        }
        for (std::thread& t : threads)
            t.join();
        threads.clear();
        for (FileHandle& h : scratch)
            if (ftruncate(h.fd(), 0) != 0) {
                finish();
                show_message(10505, jobs[first].source);
                set_error_code(err::WRITE);
                return BuildStop::RECORD_FAILED;
            }
        first = last;
    }
    if (file_seek(body_, int64_t(pos), 0)) {
        int code = get_error_code();
        finish();
        set_error_code(code);
        return BuildStop::RECORD_FAILED;
    }
    if (refused) {
        finish();
        if (refused == err::NOT_EXIST && refused_source)
            show_message(10511, refused_source);
        set_error_code(refused);
        return BuildStop::RECORD_FAILED;
    }
    return BuildStop::NONE;
}

// ---- Unpacking on several threads ---------------------------------------------------------------

namespace {

// One record being written by a worker: the folder it goes into (its own handle) and its name.
struct UnpackJob {
    uint64_t offset = 0, length = 0;
    DirHandle dir;
    std::string leaf;
    std::u16string name; // the record's own name, for the messages of progress
    bool existed = false;
    std::atomic<int64_t> pos{0};
    std::atomic<int> state{JOB_WAITING};
    int code = 0;
};

// The records handed to the workers, in the table's order.
struct UnpackQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::size_t> ready;
    std::size_t next = 0;
    bool closed = false; // no more records come
    std::atomic<bool> stop{false};
};

void unpack_records(UnpackQueue& q, UnpackJob* jobs, const std::vector<Pack::Entry>* entries, FileHandle body)
{
    for (;;) {
        std::size_t i;
        {
            std::unique_lock<std::mutex> g(q.lock);
            q.changed.wait(g, [&] { return q.next < q.ready.size() || q.closed || q.stop.load(); });
            if (q.next == q.ready.size())
                return;
            i = q.ready[q.next++];
        }
        UnpackJob& job = jobs[i];
        const Pack::Entry& e = (*entries)[i];
        int rc = 1, code = err::CANCELLED;
        if (!q.stop.load()) {
            job.state.store(JOB_RUNNING);
            // The overwrite question was asked before the record was handed out. A file in
            // place (its end reported) is done: stopping then would leave it unaccounted.
            ProgressFn report = [&q, &job](unsigned c, const char16_t*, int64_t value) {
                if (c == PROGRESS_ITEM_POS)
                    job.pos.store(value, std::memory_order_relaxed);
                return c == PROGRESS_ITEM_END || !q.stop.load(std::memory_order_relaxed);
            };
            rc = decompress_into_folder(body, job.offset, job.length, job.dir.fd(), job.leaf, e.target.c_str(), e.size,
                                        report);
            code = rc ? get_error_code() : 0;
        }
        job.dir.reset();
        std::lock_guard<std::mutex> g(q.lock);
        job.code = code;
        job.state.store(rc ? JOB_FAILED : JOB_DONE);
        q.changed.notify_all();
    }
}

} // namespace

Pack::UnpackStop Pack::unpack_parallel(uint64_t body_size, void* target, const ProgressFn& progress, unsigned workers,
                                       char16_t* first_path, uint64_t* end_pos, std::size_t* failed)
{
    TargetFolder& made = *static_cast<TargetFolder*>(target);
    const std::size_t count = entries_.size();
    std::unique_ptr<UnpackJob[]> jobs(new (std::nothrow) UnpackJob[std::max<std::size_t>(count, 1)]);
    if (!jobs) {
        set_error_code(err::MEMORY);
        *failed = 0;
        return UnpackStop::RECORD_FAILED;
    }
    UnpackQueue q;
    std::vector<FileHandle> handles;
    std::vector<std::thread> threads;
    std::size_t prepared = 0, finished = 0;
    auto finish = [&]() {
        {
            std::lock_guard<std::mutex> g(q.lock);
            q.stop.store(true);
            q.closed = true;
            q.changed.notify_all();
        }
        for (std::thread& t : threads)
            t.join();
        threads.clear();
        // Files the workers made ahead of a failure are this unpacking's too.
        for (std::size_t k = finished; k < prepared; ++k)
            if (jobs[k].state.load() == JOB_DONE && !jobs[k].existed)
                made.made_file(entries_[k].stored_name);
    };
    OnExit cleanup{[&]() {
        int saved = get_error_code();
        finish();
        for (FileHandle& h : handles)
            file_close(&h);
        set_error_code(saved);
    }};
    auto failed_at = [&](std::size_t i, int code) {
        finish();
        set_error_code(code);
        *failed = i;
        return UnpackStop::RECORD_FAILED;
    };

    // One handle on the body per worker: each reads at its own offsets.
    for (unsigned w = 0; w < workers; ++w) {
        FileHandle h;
        if (file_open(&h, body_path_.c_str(), FILE_OPEN_READ))
            return failed_at(0, err::OPEN);
        handles.push_back(h);
        try {
            threads.emplace_back(unpack_records, std::ref(q), jobs.get(), &entries_, h);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (threads.empty())
        return UnpackStop::SERIAL;
    // Records handed out ahead of the one being finished: each holds a folder handle.
    const std::size_t ahead = 4 * threads.size();

    uint64_t pos = 0, done = 0;
    while (finished < count) {
        // Hand out the next records, each checked as one file after the other would check it.
        while (prepared < count && prepared - finished < ahead) {
            Entry& e = entries_[prepared];
            UnpackJob& job = jobs[prepared];
            uint8_t prefix[4];
            if (body_size - pos < 4 || file_seek(body_, int64_t(pos), 0) || file_read(body_, prefix, 4))
                return failed_at(prepared, err::BAD_DATA);
            uint64_t length = get_u32_be(prefix);
            pos += 4;
            uint64_t size = 0;
            if (length == 0 || length > body_size - pos || record_head(body_, pos, length, &job.name, &size) ||
                with_slashes(job.name) != e.stored_name) {
                trace_error("Pack::extract_pack", "record %zu refused (missing, a bad length or not the listed file)",
                            prepared);
                return failed_at(prepared, err::BAD_DATA);
            }
            if (size != e.size) {
                // The free room was judged by the table's sizes: a record that would write more
                // (or less) than listed is not written at all.
                trace_error("Pack::extract_pack", "record %zu holds %llu bytes where the table lists %llu", prepared,
                            (unsigned long long)size, (unsigned long long)e.size);
                finish();
                show_message(PACK_SIZE_MESSAGE, e.stored_name);
                set_error_code(err::BAD_DATA);
                *failed = prepared;
                return UnpackStop::SIZE_REFUSED;
            }
            int dir = -1;
            struct stat st {};
            if (made.folder_of(e.stored_name, &dir, &job.leaf)) {
                trace_error("Pack::extract_pack", "record %zu refused (its place is taken or passes a link)", prepared);
                return failed_at(prepared, err::CREATE);
            }
            job.existed = fstatat(dir, job.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if ((!job.existed && errno != ENOENT) || (job.existed && !S_ISREG(st.st_mode))) {
                trace_error("Pack::extract_pack", "record %zu refused (its place is taken or passes a link)", prepared);
                return failed_at(prepared, err::CREATE);
            }
            if (job.existed && progress) {
                // The overwrite question, in the table's order, as the record's writer asks it.
                char16_t work[PATH_BUF_UNITS];
                bool inside = get_work_dir(work, PATH_BUF_UNITS) == 0 && work[0] &&
                              wstr_nicmp(e.target.c_str(), work, wstr_len(work)) == 0;
                if (!inside && !progress(PROGRESS_CONFIRM_OVERWRITE, job.name.c_str(), -1))
                    return failed_at(prepared, err::CANCELLED);
            }
            job.dir = DirHandle(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
            if (!job.dir.is_open())
                return failed_at(prepared, err::CREATE);
            job.offset = pos;
            job.length = length;
            pos += length;
            std::lock_guard<std::mutex> g(q.lock);
            q.ready.push_back(prepared++);
            q.changed.notify_all();
        }
        if (prepared == count) {
            std::lock_guard<std::mutex> g(q.lock);
            q.closed = true;
            q.changed.notify_all();
        }
        // Then wait for the first unfinished record, telling its progress.
        const std::size_t i = finished;
        UnpackJob& job = jobs[i];
        bool ranged = false;
        int state;
        for (;;) {
            {
                std::unique_lock<std::mutex> g(q.lock);
                q.changed.wait_for(g, std::chrono::milliseconds(50), [&]() { return job.state.load() >= JOB_DONE; });
                state = job.state.load();
            }
            if (state == JOB_FAILED)
                return failed_at(i, job.code);
            if (state != JOB_WAITING && !ranged) {
                ranged = true;
                if (!progress_report(progress, PROGRESS_ITEM_RANGE, job.name.c_str(), int64_t(entries_[i].size)))
                    return failed_at(i, err::CANCELLED);
            }
            int64_t at = state == JOB_DONE ? int64_t(entries_[i].size) : job.pos.load();
            if (!progress_report(progress, PROGRESS_ITEM_POS, nullptr, at))
                return failed_at(i, err::CANCELLED);
            if (state == JOB_DONE)
                break;
        }
        if (!progress_report(progress, PROGRESS_ITEM_END, nullptr, -1))
            return failed_at(i, err::CANCELLED);
        Entry& e = entries_[i];
        if (!job.existed)
            made.made_file(e.stored_name);
        if (i == 0 && first_path)
            wstr_safe_copy(first_path, PATH_BUF_UNITS, e.target.c_str());
        ++finished;
        done += e.size;
        if (!progress_report(progress, PROGRESS_DECOMPRESS_POS, nullptr, int64_t(done))) {
            finish();
            set_error_code(err::CANCELLED);
            return UnpackStop::CANCELLED;
        }
    }
    finish();
    *end_pos = pos;
    return UnpackStop::NONE;
}

// ---- Unpacking ----------------------------------------------------------------------------------

int Pack::extract_pack(const char16_t* pack_path, const char16_t* target_folder, const char* key,
                       const ProgressFn& progress, char16_t* first_path)
{
    if (first_path)
        first_path[0] = 0;
    if (!path_is_valid(pack_path) || !path_is_valid(target_folder) || !has_key(key) || state_ == BUILDING)
        return fail(err::BAD_PARAMETER);
    progress_report(progress, PROGRESS_PUMP, nullptr, 0);
    names_.clear();
    entries_.clear();
    char16_t temp[PATH_BUF_UNITS];
    if (make_temp_file_name(temp, PATH_BUF_UNITS))
        return 1;

    // The table of contents from the header.
    {
        std::string head;
        if (aes_read_header(pack_path, &head))
            return 1;
        xml header;
        char root[16];
        MemText pack_info;
        if (header.parse(nullptr, head.data(), head.size(), nullptr))
            return 1;
        if (header.get_root_name_h0(root, sizeof root) || std::strcmp(root, "crypt") != 0 ||
            header.get_text_copy_h0("crypt/pack_info", &pack_info.p) || !pack_info.p)
            return fail(err::BAD_DATA);
        MemText plain;
        if (aes_decrypt_string(pack_info.p, &plain.p, key) || !plain.p) {
            progress_report(progress, PROGRESS_PUMP, nullptr, 1);
            return fail(err::BAD_DATA);
        }
        std::size_t plain_len = std::strlen(plain.p);
        xml info;
        int bad = info.parse(nullptr, plain.p, plain_len, nullptr) ||
                  info.get_root_name_h0(root, sizeof root) || std::strcmp(root, "pack_info") != 0;
        secure_wipe(plain.p, plain_len);
        if (bad) {
            progress_report(progress, PROGRESS_PUMP, nullptr, 1);
            return fail(err::BAD_DATA);
        }
        int saved = get_error_code();
        for (int r = info.first_h0("pack_info/file"); r == 0; r = info.next_h0("pack_info/file")) {
            Entry e;
            char16_t name[PATH_BUF_UNITS];
            if (info.get_wide_text_h0("pack_info/file/name", name, PATH_BUF_UNITS) || !pack_name_is_safe(name) ||
                read_size(&info, "pack_info/file/size", &e.size))
                return fail(err::BAD_DATA);
            if (e.size > COMPRESS_SIZE_MAX) {
                // No record holds that much: the table is damaged or made up.
                trace_error("Pack::extract_pack", "the table lists a size of %llu bytes", (unsigned long long)e.size);
                show_message(PACK_SIZE_MESSAGE, name);
                return fail(err::BAD_DATA);
            }
            SysTime when;
            if (info.get_date_h0("pack_info/file/datetime", &when) == 0)
                e.modified = e.created = e.accessed = when;
            e.stored_name = with_slashes(name);
            // A second entry of one name would silently replace the first.
            if (!names_.insert(u16_to_utf8(e.stored_name)).second) {
                trace_error("Pack::extract_pack", "the table lists one name twice");
                return fail(err::BAD_DATA);
            }
            char16_t joined[PATH_BUF_UNITS];
            if (!path_join(joined, target_folder, e.stored_name.c_str()))
                return 1;
            e.target = joined;
            entries_.push_back(std::move(e));
        }
        set_error_code(saved);
    }

    body_path_ = temp;
    auto give_up = [&](int code) {
        if (body_.is_open())
            file_close(&body_);
        discard_body();
        return fail(code);
    };
    if (aes_decrypt_file(pack_path, body_path_.c_str(), key, progress, CryptTarget::temporary))
        return give_up(get_error_code());
    progress_report(progress, PROGRESS_PUMP, nullptr, 1);
    uint64_t body_size = 0;
    if (file_open(&body_, body_path_.c_str(), FILE_OPEN_READ) || file_handle_size(body_, &body_size))
        return give_up(err::OPEN);

    uint64_t total = 0;
    for (const Entry& e : entries_)
        total += e.size; // each at most COMPRESS_SIZE_MAX, fewer than 2^32 of them: no overflow
    if (!progress_report(progress, PROGRESS_DECOMPRESS_BEGIN, nullptr, int64_t(total)))
        return give_up(err::CANCELLED);

    // Each record must be the entry the table names, in the table's order, and the terminator
    // must follow the last one. A failure takes away what this unpacking made.
    TargetFolder made;
    auto refuse = [&](int code, const Entry& e) {
        show_target_failure(code, e.stored_name, e.target);
        made.undo();
        return give_up(code);
    };
    if (made.open(target_folder))
        return refuse(err::CREATE, entries_.empty() ? Entry() : entries_.front());
    uint64_t pos = 0, done = 0;
    bool first = true;
    // On several threads when there are several files, else one file after the other here.
    bool written = false;
    const unsigned workers = worker_count(workers_, entries_.size());
    if (workers > 1) {
        std::size_t at = 0;
        UnpackStop stop = unpack_parallel(body_size, &made, progress, workers, first_path, &pos, &at);
        if (stop == UnpackStop::RECORD_FAILED)
            return refuse(get_error_code(), entries_[std::min(at, entries_.size() - 1)]);
        if (stop == UnpackStop::CANCELLED || stop == UnpackStop::SIZE_REFUSED) {
            made.undo();
            return give_up(stop == UnpackStop::CANCELLED ? err::CANCELLED : err::BAD_DATA);
        }
        written = stop == UnpackStop::NONE;
    }
    for (Entry& e : entries_) {
        if (written)
            break;
        uint8_t prefix[4];
        if (body_size - pos < 4 || file_seek(body_, int64_t(pos), 0) || file_read(body_, prefix, 4))
            return refuse(err::BAD_DATA, e);
        uint64_t length = get_u32_be(prefix);
        pos += 4;
        std::u16string name;
        uint64_t size = 0;
        if (length == 0 || length > body_size - pos || record_head(body_, pos, length, &name, &size) ||
            with_slashes(name) != e.stored_name) {
            trace_error("Pack::extract_pack", "record %zu refused (missing, a bad length or not the listed file)",
                        std::size_t(&e - entries_.data()));
            return refuse(err::BAD_DATA, e);
        }
        if (size != e.size) {
            // The free room was judged by the table's sizes: a record that would write more (or
            // less) than listed is not written at all.
            trace_error("Pack::extract_pack", "record %zu holds %llu bytes where the table lists %llu",
                        std::size_t(&e - entries_.data()), (unsigned long long)size, (unsigned long long)e.size);
            show_message(PACK_SIZE_MESSAGE, e.stored_name);
            made.undo();
            return give_up(err::BAD_DATA);
        }
        int dir = -1;
        std::string leaf;
        bool existed = false;
        if (made.folder_of(e.stored_name, &dir, &leaf) ||
            unpack_record(body_, pos, length, dir, leaf, e, progress, &existed)) {
            int code = get_error_code();
            if (code == err::CREATE)
                trace_error("Pack::extract_pack", "record %zu refused (its place is taken or passes a link)",
                            std::size_t(&e - entries_.data()));
            else if (code == err::BAD_DATA)
                trace_error("Pack::extract_pack", "record %zu refused (damaged, or not the size the table lists)",
                            std::size_t(&e - entries_.data()));
            return refuse(code, e);
        }
        if (!existed)
            made.made_file(e.stored_name);
        if (first && first_path)
            wstr_safe_copy(first_path, PATH_BUF_UNITS, e.target.c_str());
        first = false;
        pos += length;
        done += e.size;
        if (!progress_report(progress, PROGRESS_DECOMPRESS_POS, nullptr, int64_t(done))) {
            made.undo();
            return give_up(err::CANCELLED);
        }
    }
    // Nothing but the terminator after the listed records.
    uint8_t terminator[4];
    if (body_size - pos < 4 || file_seek(body_, int64_t(pos), 0) || file_read(body_, terminator, 4) ||
        get_u32_be(terminator) != 0) {
        trace_error("Pack::extract_pack", "the body holds records the table does not list");
        if (!entries_.empty())
            show_record_failure(err::BAD_DATA, entries_.back().stored_name);
        made.undo();
        return give_up(err::BAD_DATA);
    }
    progress_report(progress, PROGRESS_DECOMPRESS_DONE, nullptr, -1);
    file_close(&body_);
    discard_body();
    state_ = UNPACKED;
    return 0;
}
