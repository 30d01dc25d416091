// The compressed-file record: the buffered stream, the header with its checksum, and the frame
// that chooses the coder, falls back to storing, reports progress and honours cancellation.
#include "Crypt/Compress.h"

#include "Crypt/Base64.h"
#include "Crypt/Lzari.h"
#include "Crypt/Lzss.h"
#include "Crypt/Ppmd.h"
#include "Crypt/Sha1.h"
#include "Sys/OwnFile.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UniqueFd.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads after the end of a record that a complete PPMd stream never needs.
constexpr uint64_t PPMD_READS_PAST_END = 8;

// Position of "<checksum/>" followed by room for its 28 characters within the first n bytes.
const uint8_t* find_checksum(const uint8_t* p, std::size_t n)
{
    if (n < CHECKSUM_TAG_LEN + SHA1_BASE64_SIZE)
        return nullptr;
    const uint8_t* end = p + n - SHA1_BASE64_SIZE;
    const uint8_t* hit = std::search(p, end, CHECKSUM_TAG, CHECKSUM_TAG + CHECKSUM_TAG_LEN);
    return hit == end ? nullptr : hit + CHECKSUM_TAG_LEN;
}

// Strict decimal, at most COMPRESS_SIZE_MAX.
bool parse_size(const char* s, uint64_t* out)
{
    if (!s || !*s)
        return false;
    uint64_t v = 0;
    for (; *s; ++s) {
        if (!char_is_digit(*s))
            return false;
        v = v * 10 + unsigned(*s - '0');
        if (v > COMPRESS_SIZE_MAX)
            return false;
    }
    *out = v;
    return true;
}

std::string native(const char16_t* path)
{
    std::string n = u16_to_utf8(path);
    std::replace(n.begin(), n.end(), '\\', '/');
    return n;
}

// A stored name that may be joined to a folder: relative, without a drive or ".." parts.
bool name_stays_inside(const char16_t* name)
{
    if (!name || !*name || name[0] == u'/' || name[0] == u'\\')
        return false;
    const char16_t* part = name;
    for (const char16_t* p = name;; ++p) {
        if (*p == u'/' || *p == u'\\' || *p == 0) {
            std::u16string_view v(part, std::size_t(p - part));
            // A drive ("C:" first) is another system's absolute name; any other ':' is an
            // ordinary name character here.
            if (v == u".." || (part == name && v.size() == 2 && v[1] == u':'))
                return false;
            if (*p == 0)
                return true;
            part = p + 1;
        }
    }
}

bool report(const ProgressFn& progress, unsigned code, const char16_t* text, int64_t value)
{
    return progress_report(progress, code, text, value);
}

} // namespace

// ---- Method strings ---------------------------------------------------------------------------

const char* compress_method_string(int method)
{
    switch (method) {
    case COMPRESS_PPMD: return "d o16 m20";
    case COMPRESS_LZSS: return "lt ";
    case COMPRESS_LZARI: return "lz ";
    default: return "n";
    }
}

namespace {
// The number after the first " <letter>" before the end or a '/'; -1 when there is none, a
// saturated large value when it does not fit.
int method_option(const char* text, char letter, int fallback)
{
    for (const char* p = text; *p && *p != '/'; ++p) {
        if (p[0] == ' ' && p[1] == letter) {
            long v = 0;
            for (const char* d = p + 2; char_is_digit(*d); ++d)
                v = std::min(v * 10 + (*d - '0'), 1000000L);
            return int(v);
        }
    }
    return fallback;
}
} // namespace

int compress_parse_method(const char* text, int* method, int* order, int* mb)
{
    if (!text || !method)
        return fail(err::BAD_PARAMETER);
    if (str_icmp(text, "n") == 0) {
        *method = COMPRESS_STORED;
        return 0;
    }
    if (str_nicmp(text, "lt ", 3) == 0) {
        *method = COMPRESS_LZSS;
        return 0;
    }
    if (str_nicmp(text, "lz ", 3) == 0) {
        *method = COMPRESS_LZARI;
        return 0;
    }
    if (str_nicmp(text, "d ", 2) == 0) {
        int o = method_option(text, 'o', PPMD_ORDER_DEFAULT);
        int m = method_option(text, 'm', PPMD_MB_DEFAULT);
        if (o < PPMD_ORDER_MIN || o > PPMD_ORDER_MAX || m < PPMD_MB_MIN || m > PPMD_MB_MAX)
            return fail(err::BAD_DATA);
        *method = COMPRESS_PPMD;
        if (order)
            *order = o;
        if (mb)
            *mb = m;
        return 0;
    }
    return fail(err::BAD_DATA);
}

// ---- CompressStream ---------------------------------------------------------------------------

namespace {

// One full-size stream buffer per thread, kept between records: a pack codes one record after
// another, and a fresh megabyte for each small file costs more than coding it.
thread_local std::unique_ptr<uint8_t[]> t_spare_buffer;

std::unique_ptr<uint8_t[]> take_buffer(std::size_t size)
{
    if (size == COMPRESS_BUFFER_SIZE && t_spare_buffer)
        return std::move(t_spare_buffer);
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

void give_back_buffer(std::unique_ptr<uint8_t[]> buf, std::size_t size)
{
    if (buf && size == COMPRESS_BUFFER_SIZE && !t_spare_buffer)
        t_spare_buffer = std::move(buf);
}

} // namespace

CompressStream::~CompressStream()
{
    if (mode_ != CLOSED)
        close();
}

int CompressStream::start_read(FileHandle h, bool owns, uint64_t offset, uint64_t length)
{
    file_ = h;
    owns_ = owns;
    start_ = offset;
    length_ = length;
    consumed_ = 0;
    unread_ = length;
    past_end_ = 0;
    held_ = 0;
    error_ = false;
    hashing_ = false;
    header_written_ = false;
    capacity_ = std::size_t(std::max<uint64_t>(1, std::min<uint64_t>(length, COMPRESS_BUFFER_SIZE)));
    buf_ = take_buffer(capacity_);
    mode_ = READING;
    CoderInput::cur_ = CoderInput::end_ = nullptr;
    if (!buf_) {
        close();
        return fail(err::MEMORY);
    }
    CoderInput::cur_ = CoderInput::end_ = buf_.get();
    if (!fill() && error_) {
        close();
        return fail(err::READ);
    }
    return 0;
}

int CompressStream::open_read(const char16_t* path)
{
    if (mode_ != CLOSED)
        return fail(err::BAD_DATA);
    if (!path_is_valid(path))
        return fail(err::BAD_PARAMETER);
    FileHandle h;
    if (file_open(&h, path, FILE_OPEN_READ))
        return fail(err::OPEN);
    uint64_t size = 0;
    if (file_handle_size(h, &size)) {
        file_close(&h);
        return fail(err::READ);
    }
    return start_read(h, true, 0, size);
}

int CompressStream::attach_read(FileHandle h, uint64_t offset, uint64_t length)
{
    if (mode_ != CLOSED)
        return fail(err::BAD_DATA);
    if (!h.is_open())
        return fail(err::BAD_PARAMETER);
    uint64_t size = 0;
    if (file_handle_size(h, &size))
        return fail(err::READ);
    if (offset > size || length > size - offset)
        return fail(err::READ);
    return start_read(h, false, offset, length);
}

int CompressStream::start_write(FileHandle h, bool owns)
{
    file_ = h;
    owns_ = owns;
    length_ = 0;
    error_ = false;
    hashing_ = false;
    header_written_ = false;
    capacity_ = COMPRESS_BUFFER_SIZE;
    buf_ = take_buffer(capacity_);
    mode_ = WRITING;
    CoderOutput::cur_ = CoderOutput::end_ = nullptr;
    if (!buf_) {
        close();
        return fail(err::MEMORY);
    }
    CoderOutput::cur_ = buf_.get();
    CoderOutput::end_ = buf_.get() + capacity_;
    return 0;
}

int CompressStream::open_write(const char16_t* path)
{
    if (mode_ != CLOSED)
        return fail(err::BAD_DATA);
    FileHandle h;
    if (file_create(&h, path))
        return fail(err::CREATE);
    return start_write(h, true);
}

int CompressStream::attach_write(FileHandle h)
{
    if (mode_ != CLOSED)
        return fail(err::BAD_DATA);
    if (!h.is_open())
        return fail(err::BAD_PARAMETER);
    if (file_tell(h, &start_))
        return 1;
    return start_write(h, false);
}

// Reading: replaces the (consumed) buffer by the next part of the record. False at the end or on
// a read failure (which sets the sticky flag).
bool CompressStream::fill()
{
    if (error_ || unread_ == 0)
        return false;
    std::size_t n = std::size_t(std::min<uint64_t>(capacity_, unread_));
    uint64_t at = start_ + consumed_ + held_;
    if (file_seek(file_, int64_t(at), 0) || file_read(file_, buf_.get(), n)) {
        struct stat st {};
        cut_short_ = fstat(file_.fd(), &st) == 0 && uint64_t(st.st_size) < at + n;
        fail_io();
        return false;
    }
    consumed_ += held_;
    held_ = n;
    unread_ -= n;
    CoderInput::cur_ = buf_.get();
    CoderInput::end_ = buf_.get() + n;
    return true;
}

int CompressStream::underflow()
{
    if (mode_ != READING || !fill()) {
        ++past_end_;
        return -1;
    }
    return *CoderInput::cur_++;
}

void CompressStream::flush()
{
    std::size_t n = std::size_t(CoderOutput::cur_ - buf_.get());
    if (n) {
        if (hashing_)
            sha1_update(&sha_, buf_.get(), n);
        if (!error_ && file_write(file_, buf_.get(), n))
            fail_io();
        length_ += n;
    }
    CoderOutput::cur_ = buf_.get();
    CoderOutput::end_ = buf_.get() + capacity_;
}

void CompressStream::overflow()
{
    if (mode_ == WRITING) {
        flush();
        return;
    }
    // Not writing: a scratch buffer keeps put_byte() safe; the bytes go nowhere.
    static thread_local uint8_t sink[64];
    CoderOutput::cur_ = sink;
    CoderOutput::end_ = sink + sizeof sink;
    error_ = true;
}

void CompressStream::put_string(const char* text)
{
    write(text, std::strlen(text));
}

void CompressStream::write(const void* data, std::size_t count)
{
    put_bytes(static_cast<const uint8_t*>(data), count);
}

int CompressStream::read_chunk(const uint8_t** data, std::size_t* count)
{
    *data = nullptr;
    *count = 0;
    if (mode_ != READING)
        return fail(err::READ);
    if (CoderInput::cur_ == CoderInput::end_ && !fill())
        return error_ ? fail(err::READ) : 0;
    *data = CoderInput::cur_;
    *count = std::size_t(CoderInput::end_ - CoderInput::cur_);
    CoderInput::cur_ = CoderInput::end_;
    return 0;
}

uint64_t CompressStream::size() const
{
    if (mode_ == READING)
        return length_;
    if (mode_ == WRITING)
        return length_ + uint64_t(CoderOutput::cur_ - buf_.get());
    return 0;
}

uint64_t CompressStream::position() const
{
    if (mode_ == READING)
        return consumed_ + uint64_t(CoderInput::cur_ - buf_.get());
    return size();
}

int CompressStream::rewind()
{
    if (mode_ != READING)
        return fail(err::BAD_DATA);
    if (consumed_ == 0 && unread_ == 0) {
        CoderInput::cur_ = buf_.get();
        return 0;
    }
    consumed_ = 0;
    held_ = 0;
    unread_ = length_;
    CoderInput::cur_ = CoderInput::end_ = buf_.get();
    if (!fill() && error_)
        return fail(err::READ);
    return 0;
}

int CompressStream::write_header(const char16_t* stored_name, const char* method, const CompressStream& input)
{
    if (mode_ != WRITING || header_written_ || size() != 0 || input.mode_ != READING)
        return fail(err::BAD_DATA);
    if (input.size() > COMPRESS_SIZE_MAX) {
        trace_error("write_header", "file of %llu bytes too large for a compressed record",
                    (unsigned long long)input.size());
        return fail(err::BAD_DATA);
    }
    SysTime modified;
    if (file_handle_time(input.file_, &modified))
        return 1;
    char date[64];
    time_format(&modified, date);
    xml doc;
    std::string text;
    if (doc.create_h0("compress") || doc.set_text_h0("compress/method", method) ||
        doc.set_wide_text_h0("compress/name", stored_name ? stored_name : u"") ||
        doc.set_text_h0("compress/size", std::to_string(input.size()).c_str()) || doc.set_text_h0("compress/datetime", date) ||
        doc.set_text_h0("compress/checksum", ZERO_CHECKSUM) || doc.to_std_string(0, nullptr, &text, xml::MODE_COMPACT))
        return 1;
    if (text.size() > COMPRESS_HEADER_MAX)
        return fail(err::BUFFER_LENGTH);
    sha1_init(&sha_);
    hashing_ = true;
    header_written_ = true;
    write(text.data(), text.size());
    return 0;
}

int CompressStream::read_header(char16_t* name, char* method, uint64_t* size, SysTime* time,
                                const ProgressFn& progress)
{
    if (mode_ != READING || position() != 0)
        return fail(err::BAD_DATA);
    // The whole header lies in the first buffer, which holds min(record, 1 MiB) bytes.
    uint8_t* buf = buf_.get();
    std::size_t avail = std::min(held_, COMPRESS_HEADER_MAX);
    xml doc;
    const char* end = nullptr;
    if (avail == 0 || doc.parse(nullptr, reinterpret_cast<const char*>(buf), avail, &end))
        return fail(err::BAD_DATA);
    std::size_t header_len = std::size_t(reinterpret_cast<const uint8_t*>(end) - buf);
    char root[16], size_text[32], date[64], checksum[SHA1_BASE64_SIZE + 1];
    uint8_t digest[SHA1_DIGEST_SIZE + 2];
    std::size_t digest_len = 0;
    if (doc.get_root_name_h0(root, sizeof root) || std::strcmp(root, "compress") != 0 ||
        doc.get_text_h0("compress/method", method, COMPRESS_METHOD_MAX + 1) ||
        doc.get_wide_text_h0("compress/name", name, COMPRESS_NAME_MAX + 1) ||
        doc.get_text_h0("compress/size", size_text, sizeof size_text) || !parse_size(size_text, size) ||
        doc.get_text_h0("compress/datetime", date, sizeof date) || !time_string_valid(date) ||
        doc.get_text_h0("compress/checksum", checksum, sizeof checksum) || std::strlen(checksum) != SHA1_BASE64_SIZE ||
        base64_decode(checksum, SHA1_BASE64_SIZE, digest, sizeof digest, &digest_len) ||
        digest_len != SHA1_DIGEST_SIZE)
        return fail(err::BAD_DATA);
    time_parse(date, time);
    uint8_t* field = const_cast<uint8_t*>(find_checksum(buf, header_len));
    if (!field)
        return fail(err::BAD_DATA);
    uint8_t stored[SHA1_BASE64_SIZE];
    std::memcpy(stored, field, sizeof stored);
    std::memset(field, '0', SHA1_BASE64_SIZE);

    // One pass over the whole record.
    Sha1Context sha;
    sha1_init(&sha);
    const uint8_t* chunk;
    std::size_t n;
    for (;;) {
        if (read_chunk(&chunk, &n))
            return 1;
        if (n == 0)
            break;
        sha1_update(&sha, chunk, n);
        if (unread_ > 0)
            report(progress, PROGRESS_PUMP, nullptr, 0);
    }
    uint8_t actual[SHA1_DIGEST_SIZE];
    sha1_final(&sha, actual);
    bool kept = consumed_ == 0;
    if (rewind())
        return 1;
    if (kept)
        std::memcpy(field, stored, sizeof stored);
    if (std::memcmp(actual, digest, SHA1_DIGEST_SIZE) != 0)
        return fail(err::CHECKSUM);
    CoderInput::cur_ = buf_.get() + header_len;
    return 0;
}

// Puts the digest into the checksum field of the record's first bytes.
int CompressStream::finish_checksum()
{
    uint8_t digest[SHA1_DIGEST_SIZE];
    char text[SHA1_BASE64_SIZE];
    std::size_t head = std::size_t(std::min<uint64_t>(size(), COMPRESS_HEADER_MAX));
    if (length_ == 0) {
        // The whole record is still in the buffer.
        sha1_update(&sha_, buf_.get(), std::size_t(size()));
        sha1_final(&sha_, digest);
        base64_encode(digest, sizeof digest, text, sizeof text);
        uint8_t* field = const_cast<uint8_t*>(find_checksum(buf_.get(), head));
        if (!field)
            return fail(err::BAD_DATA);
        std::memcpy(field, text, sizeof text);
        hashing_ = false;
        flush();
        return error_ ? 1 : 0;
    }
    flush();
    hashing_ = false;
    sha1_final(&sha_, digest);
    base64_encode(digest, sizeof digest, text, sizeof text);
    uint8_t first[COMPRESS_HEADER_MAX];
    if (error_ || file_seek(file_, int64_t(start_), 0) || file_read(file_, first, head)) {
        fail_io();
        return 1;
    }
    uint8_t* field = const_cast<uint8_t*>(find_checksum(first, head));
    if (!field)
        return fail(err::BAD_DATA);
    std::memcpy(field, text, sizeof text);
    if (file_seek(file_, int64_t(start_), 0) || file_write(file_, first, head) ||
        file_seek(file_, int64_t(start_ + length_), 0)) {
        fail_io();
        return 1;
    }
    return 0;
}

int CompressStream::close()
{
    if (mode_ == WRITING) {
        if (hashing_) {
            if (finish_checksum())
                error_ = true;
        } else {
            flush();
        }
        if (!owns_ && !error_ && file_seek(file_, int64_t(start_ + length_), 0))
            error_ = true;
    }
    if (owns_ && file_.is_open())
        file_close(&file_);
    file_.reset();
    owns_ = false;
    give_back_buffer(std::move(buf_), capacity_); // leaves buf_ empty
    CoderInput::cur_ = CoderInput::end_ = nullptr;
    CoderOutput::cur_ = CoderOutput::end_ = nullptr;
    mode_ = CLOSED;
    hashing_ = false;
    return error_ ? 1 : 0;
}

// ---- Writing a record ---------------------------------------------------------------------------

namespace {

// Where a record goes: a file the call creates, or a caller's handle. A file the call created is
// taken away again only while its name still holds it.
struct RecordTarget {
    const char16_t* path = nullptr; // file target
    FileHandle handle;              // handle target
    uint64_t start = 0;
    mutable MadeFile made;          // the file target as created

    int open(CompressStream& out) const
    {
        if (!path)
            return out.attach_write(handle);
        if (out.open_write(path))
            return 1;
        made.note(path, out.handle().fd());
        return 0;
    }
    void discard() const
    {
        if (path)
            made.remove();
    }
};

// Runs the coder of a method over the input; 0 with *completed, or 1 on failure.
int run_encoder(int method, CompressStream& in, CompressStream& out, uint64_t size, const ProgressFn& progress,
                bool* completed)
{
    int saved = get_error_code();
    switch (method) {
    case COMPRESS_PPMD:
        return ppmd_encode(in, out, size, PPMD_ORDER_MAX, 20, progress, completed);
    case COMPRESS_LZSS:
        *completed = lzss_encode(in, out, size, progress);
        break;
    default:
        *completed = lzari_encode(in, out, size, progress);
        break;
    }
    // A stopped coder is no failure of the frame: the stored form follows.
    if (!*completed)
        set_error_code(saved);
    return 0;
}

int write_record(CompressStream& in, const RecordTarget& target, const char16_t* name, const ProgressFn& progress,
                 int method)
{
    const uint64_t size = in.size();
    if (size > COMPRESS_SIZE_MAX) {
        trace_error("compress", "file of %llu bytes too large for a compressed record", (unsigned long long)size);
        return fail(err::BAD_DATA);
    }
    CompressStream out;
    bool coded = false;
    if (method >= COMPRESS_PPMD && method <= COMPRESS_LZARI) {
        if (target.open(out))
            return 1;
        if (out.write_header(name, compress_method_string(method), in)) {
            out.close();
            target.discard();
            return 1;
        }
        if (progress)
            progress(PROGRESS_ITEM_RANGE, name, int64_t(size));
        bool completed = false;
        if (run_encoder(method, in, out, size, progress, &completed)) {
            int code = get_error_code();
            out.close();
            target.discard();
            return fail(code);
        }
        if (in.failed() || (completed && in.position() != size)) {
            // A read failure, or a file that changed its length while it was read.
            out.close();
            target.discard();
            return fail(in.failed() && !in.cut_short() ? err::READ : COMPRESS_SOURCE_CHANGED);
        }
        uint64_t record = out.size();
        if (out.close()) {
            target.discard();
            return 1;
        }
        coded = completed && size >= record;
    }
    if (!coded) {
        if (target.path) {
            target.discard();
        } else if (file_seek(target.handle, int64_t(target.start), 0)) {
            return 1;
        }
        if (progress)
            progress(PROGRESS_ITEM_RANGE, name, int64_t(size));
        if (target.open(out))
            return 1;
        if (out.write_header(name, "n", in) || in.rewind()) {
            out.close();
            target.discard();
            return 1;
        }
        uint64_t copied = 0;
        for (;;) {
            const uint8_t* data;
            std::size_t n;
            if (in.read_chunk(&data, &n)) {
                out.close();
                target.discard();
                return fail(in.cut_short() ? COMPRESS_SOURCE_CHANGED : err::READ);
            }
            if (n == 0)
                break;
            out.write(data, n);
            copied += n;
            if (!report(progress, PROGRESS_ITEM_POS, nullptr, int64_t(copied))) {
                out.close();
                target.discard();
                return fail(err::CANCELLED);
            }
        }
        if (copied != size) {
            out.close();
            target.discard();
            return fail(COMPRESS_SOURCE_CHANGED);
        }
        if (!report(progress, PROGRESS_ITEM_END, nullptr, -1)) {
            out.close();
            target.discard();
            return fail(err::CANCELLED);
        }
        if (out.close()) {
            target.discard();
            return 1;
        }
    }
    return 0;
}

// The file a compression reads and the name it stores.
int resolve_source(const char16_t* source, const char16_t* stored_name, std::u16string* path, std::u16string* name)
{
    if (!path_is_valid(source))
        return fail(err::BAD_PARAMETER);
    if (stored_name && *stored_name && dir_exists(source)) {
        char16_t joined[PATH_BUF_UNITS];
        if (!path_join(joined, source, stored_name))
            return 1;
        *path = joined;
        *name = stored_name;
    } else {
        *path = source;
        *name = (stored_name && *stored_name) ? stored_name : path_file_name(source);
    }
    return 0;
}

int compress_common(const char16_t* source, const RecordTarget& target, const char16_t* stored_name,
                    const ProgressFn& progress, int method)
{
    std::u16string path, name;
    if (resolve_source(source, stored_name, &path, &name))
        return 1;
    if (target.path && file_is_same(path.c_str(), target.path))
        return fail(err::BAD_PARAMETER);
    CompressStream in;
    if (in.open_read(path.c_str()))
        return 1;
    if (write_record(in, target, name.c_str(), progress, method)) {
        in.close();
        return 1;
    }
    if (in.close())
        return fail(err::READ);
    if (!report(progress, PROGRESS_ITEM_END, nullptr, -1))
        return fail(err::CANCELLED);
    if (target.path && !file_exists(target.path))
        return fail(err::CREATE);
    return 0;
}

} // namespace

int compress_file(const char16_t* source, const char16_t* target, const char16_t* stored_name,
                  const ProgressFn& progress, int method)
{
    if (!path_is_valid(source))
        return fail(err::BAD_PARAMETER);
    std::u16string target_path;
    if (target && *target) {
        target_path = target;
    } else {
        // The source with its extension replaced by ".PCM".
        target_path = source;
        const char16_t* file = path_file_name(source);
        std::size_t file_at = std::size_t(file - source);
        std::size_t dot = target_path.rfind(u'.');
        if (dot != std::u16string::npos && dot >= file_at)
            target_path.resize(dot);
        target_path += u".PCM";
    }
    if (!path_is_valid(target_path.c_str()))
        return fail(err::BAD_PARAMETER);
    RecordTarget t;
    t.path = target_path.c_str();
    return compress_common(source, t, stored_name, progress, method);
}

int compress_to_handle(const char16_t* source, FileHandle target, const char16_t* stored_name,
                       const ProgressFn& progress, int method)
{
    if (!target.is_open())
        return fail(err::BAD_PARAMETER);
    RecordTarget t;
    t.handle = target;
    if (file_tell(target, &t.start))
        return 1;
    return compress_common(source, t, stored_name, progress, method);
}

// ---- Reading a record ---------------------------------------------------------------------------

namespace {

// Gives the file from the name temp in dir the name leaf only while leaf is free; 0, else -1
// with errno (EEXIST: the name is taken). A file system without the no-replace rename gets a
// hard link, which never replaces either; the temporary name then goes only while it still
// holds the file id.
int rename_no_replace(int dir, const char* temp, const char* leaf, const FileId& id)
{
    if (::renameat2(dir, temp, dir, leaf, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (::linkat(dir, temp, dir, leaf, 0) != 0)
        return -1;
    remove_if_same(dir, temp, id);
    return 0;
}

// The file a record is written to: the name leaf (one path element) inside the folder open as
// dir; display is its whole path, for the overwrite question and the work-folder test.
struct DecodeTarget {
    int dir = -1;
    std::string leaf;
    std::u16string display;
    std::string* kept = nullptr; // set: the complete file stays under its temporary name, given here
    FileId* written = nullptr; // set: gets the complete file's id, taken on its handle when it was made
    PinKind pin = PinKind::ONE; // how that id holds the file (in the program's temporary folder: ONE)
};

// Creates the file a record's bytes are written to before it takes its own name: beside the
// target, named after it with ".~<process>_<count>.part", which marks it as the program's own
// partly written file. The target's name is cut at a character's end so that the name fits the
// folder's file system, and shorter still where the program's path limit would refuse the
// folder's path with it (at least its first character stays; the file is reached only through
// the folder's handle, so a name the path limit still refuses is made all the same). A name
// another file already has is never opened: the next count is tried, up to
// COMPRESS_PENDING_NAME_TRIES names. 0 with the name in *temp, the file in *file and its id
// (taken on its handle) in *id, else 1.
int create_pending(const DecodeTarget& target, std::string* temp, FileHandle* file, FileId* id)
{
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = target.display.find_last_of(u"/\\");
    const std::size_t folder_units = slash == std::u16string::npos ? 0 : slash + 1;
    const std::size_t units = PATH_MAX_UNITS - 1 > folder_units ? PATH_MAX_UNITS - 1 - folder_units : 0;
    const std::size_t name_max = folder_name_max(target.dir);
    const std::string process = ".~" + std::to_string(getpid()) + "_";
    for (unsigned tries = 0; tries < COMPRESS_PENDING_NAME_TRIES; ++tries) {
        const std::string tail = process + std::to_string(counter++) + ".part";
        *temp = name_beside(target.leaf, tail, name_max, units);
        file->set(openat(target.dir, temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
        // In the program's own temporary folder nothing decrypted may stay, so a file there is
        // held whatever the bound on held files (see PinKind); where not even that can be had on
        // a file system without handles, the file is taken away again while it is open and the
        // record fails.
        const bool own_temp = path_is_in_work_dir(target.display.c_str());
        if (file->is_open() &&
            (*id = file_id_to_keep(file->fd(), nullptr, own_temp ? PinKind::ONE : target.pin)).known()) {
            if (!own_temp || id_proves_file(*id))
                return 0;
            const int fd = file->fd();
            file->reset();
            *id = FileId();
            remove_made_while_open(target.dir, *temp, UniqueFd(fd));
            return fail(err::CREATE);
        }
        if (file->is_open()) {
            // Made but not known: left as it is (an empty ".part" file) rather than removed by name.
            ::close(file->fd());
            file->reset();
            return fail(err::CREATE);
        }
        if (errno != EEXIST)
            return fail(err::CREATE);
    }
    return fail(COMPRESS_NO_PENDING_NAME);
}

// A record's header, read and checked.
struct RecordHead {
    char16_t name[COMPRESS_NAME_MAX + 1];
    char method_text[COMPRESS_METHOD_MAX + 1];
    uint64_t size = 0;
    SysTime time;
    int method = 0, order = 0, mb = 0;
};

int read_record_head(CompressStream& in, RecordHead* h, const ProgressFn& progress)
{
    if (in.read_header(h->name, h->method_text, &h->size, &h->time, progress))
        return 1;
    return compress_parse_method(h->method_text, &h->method, &h->order, &h->mb);
}

// Writes the record whose header was just read as the target. The bytes go to a temporary file
// created next to the target, which replaces the target only when all went well; every step is
// relative to the folder's handle and none follows a symbolic link.
int decode_record_into(CompressStream& in, const RecordHead& h, const DecodeTarget& target, const ProgressFn& progress)
{
    const char16_t* name = h.name;
    const uint64_t size = h.size;
    const int method = h.method, order = h.order, mb = h.mb;
    // In the program's own temporary folder a file there is never replaced (another program may
    // have it open and save it): the record is refused, and its move into place replaces nothing.
    const bool own_temp = path_is_in_work_dir(target.display.c_str());
    if (target.leaf.size() > folder_name_max(target.dir))
        return fail(err::CREATE); // a name longer than this file system takes
    struct stat st {};
    if (fstatat(target.dir, target.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (own_temp)
            return fail(err::ALREADY_EXIST);
        if (progress && !progress(PROGRESS_CONFIRM_OVERWRITE, name, -1))
            return fail(err::CANCELLED);
    }
    if (progress)
        progress(PROGRESS_ITEM_RANGE, name, int64_t(size));

    std::string temp;
    FileHandle file;
    FileId made;
    if (create_pending(target, &temp, &file, &made))
        return 1;
    CompressStream out;
    // The target is replaced only by a complete file: a failure leaves it as it was. The
    // temporary file is taken away only while its name still holds it: a file another program
    // put under that name stays.
    auto drop_temp = [&] { remove_if_same(target.dir, temp, made); };
    auto give_up = [&](int code) {
        out.close();
        ::close(file.fd());
        drop_temp();
        return fail(code);
    };
    if (out.attach_write(file))
        return give_up(get_error_code());

    bool completed = true;
    switch (method) {
    case COMPRESS_STORED: {
        uint64_t copied = 0;
        while (copied < size) {
            const uint8_t* data;
            std::size_t n;
            if (in.read_chunk(&data, &n))
                return give_up(err::READ);
            if (n == 0) // the record ends before its size
                return give_up(err::BAD_DATA);
            n = std::size_t(std::min<uint64_t>(n, size - copied));
            out.write(data, n);
            copied += n;
            if (!report(progress, PROGRESS_ITEM_POS, nullptr, int64_t(copied)))
                return give_up(err::CANCELLED);
        }
        break;
    }
    case COMPRESS_PPMD: {
        // This decoder reads zeros after the end of its data; coded data that ends far too early
        // is stopped at the next position report and refused.
        bool ended = false;
        ProgressFn guard = [&](unsigned code, const char16_t* text, int64_t value) {
            if (in.reads_past_end() > PPMD_READS_PAST_END) {
                ended = true;
                return false;
            }
            return progress_report(progress, code, text, value);
        };
        if (ppmd_decode(in, out, size, order, mb, guard, &completed))
            return give_up(get_error_code());
        if (ended || in.reads_past_end() > PPMD_READS_PAST_END)
            return give_up(err::BAD_DATA);
        if (!completed)
            set_error_code(err::CANCELLED);
        break;
    }
    case COMPRESS_LZSS:
        completed = lzss_decode(in, out, size, progress);
        break;
    case COMPRESS_LZARI:
        completed = lzari_decode(in, out, size, progress);
        break;
    default:
        return give_up(err::BAD_DATA);
    }
    if (!completed) {
        int code = get_error_code();
        if (code == err::CANCELLED) {
            give_up(code);
            report(progress, PROGRESS_ITEM_END, nullptr, -1);
            return fail(code);
        }
        return give_up(code == err::BAD_DATA ? code : err::BAD_DATA);
    }
    if (in.failed())
        return give_up(err::READ);
    if (out.close())
        return give_up(get_error_code());
    if (target.written)
        *target.written = made;
    file_handle_set_time(file, &h.time);
    if (::close(file.fd()) != 0) {
        file.reset();
        drop_temp();
        return fail(err::WRITE);
    }
    file.reset();
    if (target.kept) {
        *target.kept = std::move(temp); // the caller puts it in place, or removes it
        return 0;
    }
    // Into place: the temporary file replaces the target in one step (in the own temporary
    // folder only a missing name: a file that turned up since the check stays).
    if (own_temp ? rename_no_replace(target.dir, temp.c_str(), target.leaf.c_str(), made)
                 : renameat(target.dir, temp.c_str(), target.dir, target.leaf.c_str()) != 0) {
        const int code = errno == EEXIST ? err::ALREADY_EXIST : err::RENAME;
        drop_temp();
        return fail(code);
    }
    if (!report(progress, PROGRESS_ITEM_END, nullptr, -1))
        return fail(err::CANCELLED);
    return 0;
}

// The target of a path-named call: a path, or a folder that receives the stored name.
int decode_record(CompressStream& in, const char16_t* target_arg, const ProgressFn& progress,
                  FileId* written = nullptr)
{
    RecordHead h;
    if (read_record_head(in, &h, progress))
        return 1;
    std::u16string target = target_arg;
    // A caller that asks for the file's id names the file itself: a folder under that name is
    // another's, never entered.
    if (!written && dir_exists(target_arg)) {
        if (!name_stays_inside(h.name))
            return fail(err::BAD_DATA);
        char16_t joined[PATH_BUF_UNITS];
        if (!path_join(joined, target_arg, h.name))
            return 1;
        target = joined;
    }
    std::string n = native(target.c_str());
    std::size_t slash = n.rfind('/');
    DecodeTarget t;
    t.display = target;
    t.leaf = slash == std::string::npos ? n : n.substr(slash + 1);
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : n.substr(0, slash);
    if (t.leaf.empty() || t.leaf == "." || t.leaf == "..")
        return fail(err::BAD_PARAMETER);
    std::u16string parent_wide = utf8_to_u16(parent);
    if (!dir_exists(parent_wide.c_str()))
        dir_create(parent_wide.c_str());
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open())
        return fail(err::CREATE);
    t.dir = dir.fd();
    t.written = written;
    return decode_record_into(in, h, t, progress);
}

} // namespace

int decompress_file(const char16_t* source, const char16_t* target, const ProgressFn& progress, FileId* written)
{
    if (!path_is_valid(source) || !path_is_valid(target))
        return fail(err::BAD_PARAMETER);
    CompressStream in;
    if (in.open_read(source))
        return 1;
    int rc = decode_record(in, target, progress, written);
    if (in.close() && rc == 0)
        return fail(err::READ);
    return rc;
}

int decompress_from_handle(FileHandle source, uint64_t offset, uint64_t length, const char16_t* target,
                           const ProgressFn& progress)
{
    if (!source.is_open() || !path_is_valid(target))
        return fail(err::BAD_PARAMETER);
    CompressStream in;
    if (in.attach_read(source, offset, length))
        return 1;
    int rc = decode_record(in, target, progress);
    if (in.close() && rc == 0)
        return fail(err::READ);
    return rc;
}

int decompress_into_folder(FileHandle source, uint64_t offset, uint64_t length, int dir_fd, std::string_view leaf,
                           const char16_t* display, uint64_t expected_size, const ProgressFn& progress,
                           std::string* kept, FileId* written, PinKind pin)
{
    if (!source.is_open() || dir_fd < 0 || leaf.empty() || leaf == "." || leaf == ".." ||
        leaf.find('/') != std::string_view::npos || !display || !path_is_valid(display))
        return fail(err::BAD_PARAMETER);
    CompressStream in;
    if (in.attach_read(source, offset, length))
        return 1;
    RecordHead h;
    int rc = read_record_head(in, &h, progress);
    // A record must write the amount its caller allows, never more.
    if (rc == 0 && expected_size != COMPRESS_ANY_SIZE && h.size != expected_size)
        rc = fail(err::BAD_DATA);
    if (rc == 0) {
        DecodeTarget t;
        t.dir = dir_fd;
        t.leaf = leaf;
        t.display = display;
        t.kept = kept;
        t.written = written;
        t.pin = pin;
        rc = decode_record_into(in, h, t, progress);
    }
    if (in.close() && rc == 0)
        return fail(err::READ);
    return rc;
}
