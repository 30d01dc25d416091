#include "Crypt/PackParts.h"

#include "Crypt/Compress.h"
#include "Crypt/Ppmd.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "xml/xml.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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
