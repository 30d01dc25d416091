#include "Crypt/AesFile.h"

#include "Crypt/AES.h"
#include "Crypt/Base64.h"
#include "Crypt/Compress.h"
#include "Crypt/Sha1.h"
#include "Sys/OwnFile.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "Sys/UniqueFd.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char HEADER_END[] = "</crypt>";
// Step of aes_read_header: most headers end within the first.
constexpr std::size_t HEADER_READ_STEP = 65536;

// A heap buffer that is wiped before it is released (it holds plain data).
struct WipedBuffer {
    uint8_t* p = nullptr;
    std::size_t n = 0;
    bool alloc(std::size_t size)
    {
        p = new (std::nothrow) uint8_t[size];
        n = p ? size : 0;
        return p != nullptr;
    }
    ~WipedBuffer()
    {
        secure_wipe(p, n);
        delete[] p;
    }
};

// The target under construction: written under a temporary name in the target's folder and
// renamed to the target only when complete; removed on every other path. The folder is opened
// once, as the caller's path leads to it, and held: the temporary file is made, renamed and
// removed only through that handle, and removed only while its name still holds the file made
// (same_file), so a file another program put under the name stays. The folder must
// exist: the caller makes it.
class PendingTarget {
public:
    ~PendingTarget() { discard(); }

    // The temporary name is ".osm-<process>-<count>.part", created only where no file is: a file
    // already under such a name is not this call's to replace, and the next count is tried, up to
    // COMPRESS_PENDING_NAME_TRIES names, then COMPRESS_NO_PENDING_NAME. The program's path limit
    // is judged on the target alone.
    int create(const char16_t* target)
    {
        static std::atomic<unsigned> counter{0};
        if (std::char_traits<char16_t>::length(target) >= PATH_MAX_UNITS)
            return fail(err::CREATE);
        dir_ = open_parent(target, &leaf_);
        if (!dir_.is_open())
            return fail(err::CREATE);
        for (unsigned tries = 0; tries < COMPRESS_PENDING_NAME_TRIES; ++tries) {
            temp_ = ".osm-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".part";
            int fd = -1;
            do
                fd = ::openat(dir_.fd(), temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                              0666);
            while (fd < 0 && errno == EINTR);
            if (fd >= 0) {
                h_.set(fd);
                made_ = file_id_to_keep(fd);
                if (!made_.known()) {
                    // Made but not known: left as it is (an empty ".part" file), never removed by name.
                    file_close(&h_);
                    return fail(err::CREATE);
                }
                created_ = true;
                return 0;
            }
            if (errno != EEXIST)
                return fail(err::CREATE);
        }
        return fail(COMPRESS_NO_PENDING_NAME);
    }
    FileHandle handle() const { return h_; }
    // The file made, by its id taken on its handle.
    const FileId& made() const { return made_; }

    // Flushes (a durable target), closes and gives the file the target's name as place() does.
    int commit(CryptTarget kind, const FileId* replaces)
    {
        if (kind == CryptTarget::durable && fsync(h_.fd()) != 0) {
            discard();
            return fail(err::WRITE);
        }
        file_close(&h_);
        if (place(replaces)) {
            const int code = get_error_code();
            discard();
            return fail(code);
        }
        created_ = false;
        return 0;
    }

    void discard()
    {
        if (h_.is_open())
            file_close(&h_);
        if (created_) {
            remove_if_same(dir_.fd(), temp_, made_);
            created_ = false;
        }
    }

private:
    // The finished file takes the target's name. Over whatever is there (no replaces); else only
    // while the name is free or holds the caller's file *replaces, which is moved aside, compared
    // and removed once the finished file has the name. Anything else under the name stays and
    // the call fails with ALREADY_EXIST (RENAME when the system refuses a step); the caller's
    // file then goes back under the name when it can, and is otherwise removed.
    int place(const FileId* replaces)
    {
        if (!replaces)
            return ::renameat(dir_.fd(), temp_.c_str(), dir_.fd(), leaf_.c_str()) == 0 ? 0 : fail(err::RENAME);
        std::string aside;
        if (replaces->known()) {
            switch (move_aside_if_same(dir_.fd(), leaf_, *replaces, &aside)) {
            case OwnAside::SAME:
                break;
            case OwnAside::PUT_BACK:
            case OwnAside::KEPT_ASIDE:
                return taken();
            case OwnAside::NOT_MOVED: {
                if (errno == ENOENT)
                    break; // the name is free
                if (errno != EINVAL && errno != ENOSYS)
                    return fail(err::RENAME);
                // A file system without exclusive renames: compared under its own name, then
                // replaced by a plain rename, the best such a file system offers.
                const FileId found = file_id_at(dir_.fd(), leaf_);
                if (same_file(*replaces, found))
                    return ::renameat(dir_.fd(), temp_.c_str(), dir_.fd(), leaf_.c_str()) == 0 ? 0 : fail(err::RENAME);
                if (found.known())
                    return taken();
                break;
            }
            }
        }
        const Placing placed = place_no_replace(dir_.fd(), temp_, made_, leaf_);
        if (!aside.empty()) {
            // The caller's file, compared: removed once replaced, else back under its name.
            if (placed != Placing::PLACED &&
                ::renameat2(dir_.fd(), aside.c_str(), dir_.fd(), leaf_.c_str(), RENAME_NOREPLACE) == 0)
                aside.clear();
            if (!aside.empty())
                remove_if_same(dir_.fd(), aside, *replaces);
        }
        return placed == Placing::PLACED ? 0 : placed == Placing::TAKEN ? taken() : fail(err::RENAME);
    }

    int taken() const
    {
        trace_error("aes_file_target", "%s holds another file: it stays, and the file written does not take its name",
                    leaf_.c_str());
        return fail(err::ALREADY_EXIST);
    }

    UniqueFd dir_;
    std::string leaf_, temp_;
    FileId made_;
    FileHandle h_;
    bool created_ = false;
};

struct HandleCloser {
    FileHandle h;
    ~HandleCloser()
    {
        if (h.is_open())
            file_close(&h);
    }
};

// ---- Header -----------------------------------------------------------------------------------

struct ParsedHeader {
    std::size_t header_length = 0;
    std::size_t checksum_pos = 0; // offset of the 28 checksum characters
    uint32_t size = 0;
    uint8_t digest[SHA1_DIGEST_SIZE] = {};
};

bool parse_u32(const char* s, uint32_t* out)
{
    if (!s || !*s)
        return false;
    uint64_t v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        v = v * 10 + uint64_t(*s - '0');
        if (v > UINT32_MAX)
            return false;
    }
    *out = uint32_t(v);
    return true;
}

// Parses the header at the start of buf (the first n bytes of a file of file_size bytes) and
// checks that the ciphertext after it has the length that "size" calls for. Any fault: 10104.
// The writer checks its own header with placeholder set (28 "0" in the checksum field).
constexpr uint64_t SIZE_UNKNOWN = ~uint64_t(0);

int parse_header(const uint8_t* buf, std::size_t n, uint64_t file_size, ParsedHeader* ph,
                 bool placeholder = false)
{
    const char* text = reinterpret_cast<const char*>(buf);
    xml doc;
    const char* end = nullptr;
    if (doc.parse(nullptr, text, n, &end) || !end)
        return fail(err::BAD_DATA);
    ph->header_length = std::size_t(end - text);

    const char* size_text = nullptr;
    const char* checksum_text = nullptr;
    if (doc.get_text_ptr_h0("crypt/size", &size_text) || !parse_u32(size_text, &ph->size) ||
        doc.get_text_ptr_h0("crypt/checksum", &checksum_text) || !checksum_text ||
        std::strlen(checksum_text) != SHA1_BASE64_SIZE)
        return fail(err::BAD_DATA);
    std::size_t got = 0;
    if (placeholder ? std::strcmp(checksum_text, ZERO_CHECKSUM) != 0
                    : base64_decode(checksum_text, SHA1_BASE64_SIZE, ph->digest, sizeof ph->digest, &got) ||
                          got != SHA1_DIGEST_SIZE)
        return fail(err::BAD_DATA);

    // The checksum field: the first "<checksum/>" of the header and the 28 bytes after it.
    std::string_view header(text, ph->header_length);
    std::size_t tag = header.find(CHECKSUM_TAG);
    if (tag == std::string_view::npos || tag + CHECKSUM_TAG_LEN + SHA1_BASE64_SIZE > ph->header_length)
        return fail(err::BAD_DATA);
    ph->checksum_pos = tag + CHECKSUM_TAG_LEN;

    // The ciphertext is the size rounded up to whole blocks, no more, no less (checked later by
    // a caller that does not know the file's size yet).
    uint64_t cipher = (uint64_t(ph->size) + 15) / 16 * 16;
    if (file_size != SIZE_UNKNOWN && file_size - ph->header_length != cipher)
        return fail(err::BAD_DATA);
    return 0;
}

// Feeds the first bytes of the file to SHA-1 with "0" characters in place of the checksum.
void hash_first(Sha1Context* sha, const uint8_t* buf, std::size_t n, const ParsedHeader& ph)
{
    sha1_update(sha, buf, ph.checksum_pos);
    sha1_update(sha, ZERO_CHECKSUM, SHA1_BASE64_SIZE);
    std::size_t rest = ph.checksum_pos + SHA1_BASE64_SIZE;
    sha1_update(sha, buf + rest, n - rest);
}

int digest_matches(Sha1Context* sha, const ParsedHeader& ph)
{
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_final(sha, digest);
    return std::memcmp(digest, ph.digest, sizeof digest) == 0 ? 0 : fail(err::BAD_DATA);
}

// Reads on from an open file, of whose first bytes text holds text->size(), in chunks of at most
// chunk bytes until the header's end tag has been read, the file ends or CRYPT_MAX_HEADER bytes
// are held. 1 with 10308 when a read fails.
int read_on_to_header_end(FileHandle h, uint64_t file_size, std::size_t chunk, std::string* text)
{
    const std::size_t limit = std::size_t(std::min<uint64_t>(file_size, CRYPT_MAX_HEADER));
    while (text->size() < limit) {
        std::size_t from = text->size() - std::min(text->size(), sizeof HEADER_END);
        std::size_t n = std::min(limit - text->size(), chunk);
        text->resize(text->size() + n);
        if (file_read(h, text->data() + text->size() - n, n))
            return fail(err::READ);
        if (text->find(HEADER_END, from) != std::string::npos)
            break;
    }
    return 0;
}

// Steps shared by decryption and verification: the first read, the header and the checksum
// pass over the whole file. buf holds min(file size, chunk) bytes.
int check_file(FileHandle h, uint64_t file_size, WipedBuffer& buf, ParsedHeader* ph,
               const ProgressFn& progress)
{
    std::size_t first = std::size_t(std::min<uint64_t>(file_size, buf.n));
    if (file_read(h, buf.p, first))
        return fail(err::READ);
    // A header longer than the first read (a pack with a long table of contents) is read on.
    std::string longer;
    const uint8_t* head = buf.p;
    std::size_t head_n = first;
    std::string_view start(reinterpret_cast<const char*>(buf.p), first);
    if (start.find(HEADER_END) == std::string_view::npos && first < file_size) {
        longer.assign(start);
        if (read_on_to_header_end(h, file_size, buf.n, &longer))
            return 1;
        head = reinterpret_cast<const uint8_t*>(longer.data());
        head_n = longer.size();
    }
    if (parse_header(head, head_n, file_size, ph))
        return 1;
    Sha1Context sha;
    sha1_init(&sha);
    hash_first(&sha, head, head_n, *ph);
    uint64_t hashed = head_n;
    progress_report(progress, PROGRESS_ITEM_POS, nullptr, int64_t(hashed / 12));
    while (hashed < file_size) {
        progress_report(progress, PROGRESS_PUMP, nullptr, 0);
        std::size_t chunk = std::size_t(std::min<uint64_t>(file_size - hashed, buf.n));
        if (file_read(h, buf.p, chunk))
            return 1;
        sha1_update(&sha, buf.p, chunk);
        hashed += chunk;
        progress_report(progress, PROGRESS_ITEM_POS, nullptr, int64_t(hashed / 12));
    }
    return digest_matches(&sha, *ph);
}

// The header text for a plain file of size bytes, with 28 "0" in the checksum field. It must
// come back from the reader's parser whole, and fit within the largest header it reads.
int build_header(uint32_t size, const char* pack_info, const char* owner, std::string* out,
                 std::size_t* checksum_pos)
{
    xml doc;
    if (doc.create_h0("crypt") || doc.set_text_h0("crypt/method", "AES") ||
        doc.set_text_h0("crypt/size", std::to_string(size).c_str()) ||
        doc.set_text_h0("crypt/checksum", ZERO_CHECKSUM) ||
        (owner && doc.set_text_h0("crypt/owner", owner)) ||
        (pack_info && doc.set_text_h0("crypt/pack_info", pack_info)) ||
        doc.to_std_string(0, nullptr, out, xml::MODE_COMPACT))
        return 1;
    if (out->size() > CRYPT_MAX_HEADER) {
        trace_error("aes_encrypt_file", "the header would take %zu bytes, more than the %zu a reader accepts",
                    out->size(), CRYPT_MAX_HEADER);
        return fail(err::BAD_PARAMETER);
    }
    ParsedHeader ph;
    uint64_t cipher = (uint64_t(size) + 15) / 16 * 16;
    if (parse_header(reinterpret_cast<const uint8_t*>(out->data()), out->size(), out->size() + cipher, &ph, true) ||
        ph.header_length != out->size() || ph.size != size ||
        out->compare(ph.checksum_pos, SHA1_BASE64_SIZE, ZERO_CHECKSUM) != 0) {
        trace_error("aes_encrypt_file", "the header would not read back (owner or pack information)");
        return fail(err::BAD_PARAMETER);
    }
    *checksum_pos = ph.checksum_pos;
    return 0;
}

// Opens the source and checks both paths. The target is left as it is.
int open_source(const char16_t* source, const char16_t* target, HandleCloser* src, uint64_t* size)
{
    if (!path_is_valid(source) || !path_is_valid(target) || file_is_same(source, target))
        return fail(err::BAD_PARAMETER);
    if (file_open(&src->h, source, FILE_OPEN_READ))
        return fail(err::OPEN);
    return file_handle_size(src->h, size);
}

// An empty source leaves no target: the target's name ends as place() would leave it with no
// file to put there. Whatever holds it goes (no replaces), else the caller's file *replaces goes
// while the name still holds it; anything else under the name stays and ALREADY_EXIST is given.
int no_target(const char16_t* target, const FileId* replaces)
{
    if (!replaces)
        return file_delete(target);
    std::string leaf;
    UniqueFd dir = open_parent(target, &leaf);
    if (!dir.is_open())
        return fail(err::DELETE);
    const OwnRemoval removed = replaces->known() ? remove_if_same(dir.fd(), leaf, *replaces) : OwnRemoval::KEPT;
    if (removed == OwnRemoval::REMOVED || !file_id_at(dir.fd(), leaf).known())
        return 0;
    trace_error("aes_encrypt_file", "%s holds another file: it stays", leaf.c_str());
    return fail(err::ALREADY_EXIST);
}

// Opens an existing file for reading and takes its size (10102 bad path, 10304 not opened).
int open_to_read(const char16_t* path, HandleCloser* src, uint64_t* size)
{
    if (!path_is_valid(path))
        return fail(err::BAD_PARAMETER);
    if (file_open(&src->h, path, FILE_OPEN_READ))
        return fail(err::OPEN);
    return file_handle_size(src->h, size);
}

} // namespace

// ---- Files --------------------------------------------------------------------------------------

int aes_encrypt_file(const char16_t* source, const char16_t* target, const char* password,
                     const char* pack_info, const char* owner, const ProgressFn& progress, CryptTarget kind,
                     FileId* made, const FileId* replaces)
{
    HandleCloser src;
    uint64_t size64 = 0;
    if (open_source(source, target, &src, &size64))
        return 1;
    uint32_t size = 0;
    if (size_to_u32(size64, &size))
        return 1; // 4 GiB or more: the "size" field cannot hold it
    if (size == 0)
        return no_target(target, replaces);

    progress_report(progress, PROGRESS_ENCRYPT_BEGIN, nullptr, size);
    progress_report(progress, PROGRESS_ITEM_RANGE, nullptr, size);
    auto fail_before_loop = [&] {
        progress_report(progress, PROGRESS_ITEM_END, nullptr, -1);
        progress_report(progress, PROGRESS_ENCRYPT_FAIL, nullptr, -1);
        return 1;
    };

    WipedBuffer buf;
    if (!buf.alloc(size + 16 <= CRYPT_CHUNK_SIZE ? size + 17 : CRYPT_CHUNK_SIZE)) {
        set_error_code(err::MEMORY);
        return fail_before_loop();
    }
    std::string header;
    std::size_t checksum_pos = 0;
    if (build_header(size, pack_info, owner, &header, &checksum_pos))
        return fail_before_loop();
    PendingTarget out;
    if (out.create(target))
        return fail_before_loop();

    int rc = file_write(out.handle(), header.data(), header.size());
    Sha1Context sha;
    sha1_init(&sha);
    sha1_update(&sha, header.data(), header.size());
    AesContext aes;
    if (!rc)
        rc = aes_init(&aes, AES_ENCRYPT, password);
    uint64_t done = 0;
    while (!rc && done < size) {
        progress_report(progress, PROGRESS_PUMP, nullptr, 0);
        std::size_t chunk = std::size_t(std::min<uint64_t>(size - done, buf.n));
        if (file_read(src.h, buf.p, chunk)) {
            rc = 1;
            break;
        }
        std::size_t padded = (chunk + 15) / 16 * 16;
        std::memset(buf.p + chunk, 0, padded - chunk);
        if (aes_encrypt_blocks(&aes.cipher, &aes.key, buf.p, uint64_t(padded) * 8, buf.p) ||
            file_write(out.handle(), buf.p, padded)) {
            rc = 1;
            break;
        }
        sha1_update(&sha, buf.p, padded);
        progress_report(progress, PROGRESS_ITEM_POS, nullptr, int64_t(done));
        done += chunk;
    }
    if (!rc) {
        // The checksum goes over the zeros of the header; only the header is rewritten.
        uint8_t digest[SHA1_DIGEST_SIZE];
        sha1_final(&sha, digest);
        base64_encode(digest, sizeof digest, header.data() + checksum_pos, SHA1_BASE64_SIZE);
        rc = file_seek(out.handle(), 0, 0) ||
             file_write(out.handle(), header.data(), checksum_pos + SHA1_BASE64_SIZE) || out.commit(kind, replaces);
    }
    file_close(&src.h);
    if (rc)
        out.discard();
    else if (made)
        *made = out.made();
    progress_report(progress, PROGRESS_ITEM_END, nullptr, -1);
    progress_report(progress, PROGRESS_ENCRYPT_DONE, nullptr, -1);
    return rc ? 1 : 0;
}

int aes_decrypt_file(const char16_t* source, const char16_t* target, const char* password,
                     const ProgressFn& progress, CryptTarget kind, FileId* made, const FileId* replaces)
{
    HandleCloser src;
    uint64_t file_size = 0;
    if (open_source(source, target, &src, &file_size))
        return 1;
    if (file_size == 0)
        return fail(err::BAD_DATA);

    progress_report(progress, PROGRESS_DECRYPT_BEGIN, nullptr, int64_t(file_size));
    progress_report(progress, PROGRESS_ITEM_RANGE, nullptr, int64_t(file_size));
    auto fail_before_loop = [&] {
        progress_report(progress, PROGRESS_ITEM_END, nullptr, -1);
        progress_report(progress, PROGRESS_DECRYPT_FAIL, nullptr, -1);
        return 1;
    };
    WipedBuffer buf;
    if (!buf.alloc(std::size_t(std::min<uint64_t>(file_size, CRYPT_CHUNK_SIZE)))) {
        set_error_code(err::MEMORY);
        return fail_before_loop();
    }
    ParsedHeader ph;
    PendingTarget out;
    AesContext aes;
    if (check_file(src.h, file_size, buf, &ph, progress) || out.create(target) ||
        aes_init(&aes, AES_DECRYPT, password) || file_seek(src.h, int64_t(ph.header_length), 0))
        return fail_before_loop();

    int rc = 0;
    uint64_t remaining = file_size - ph.header_length, written = 0;
    while (remaining) {
        progress_report(progress, PROGRESS_PUMP, nullptr, 0);
        std::size_t chunk = std::size_t(std::min<uint64_t>(remaining, buf.n));
        std::size_t keep = std::size_t(std::min<uint64_t>(chunk, ph.size - written));
        if (file_read(src.h, buf.p, chunk) ||
            aes_decrypt_blocks(&aes.cipher, &aes.key, buf.p, uint64_t(chunk / 16 * 16) * 8, buf.p) ||
            file_write(out.handle(), buf.p, keep)) {
            rc = 1;
            break;
        }
        written += keep;
        remaining -= chunk;
        progress_report(progress, PROGRESS_ITEM_POS, nullptr, int64_t(file_size - remaining / 12 * 11));
    }
    if (!rc && written != ph.size)
        rc = fail(err::BAD_DATA);
    if (!rc)
        rc = out.commit(kind, replaces);
    if (!rc && made)
        *made = out.made();
    file_close(&src.h);
    if (rc)
        out.discard();
    progress_report(progress, PROGRESS_ITEM_END, nullptr, -1);
    progress_report(progress, PROGRESS_DECRYPT_DONE, nullptr, -1);
    return rc ? 1 : 0;
}

int aes_read_header(const char16_t* path, std::string* text)
{
    text->clear();
    HandleCloser src;
    uint64_t file_size = 0;
    if (open_to_read(path, &src, &file_size))
        return 1;
    // Steps that double, so that a long header is parsed only a few times; the parser decides
    // where the root ends once an end tag has arrived.
    const std::size_t limit = std::size_t(std::min<uint64_t>(file_size, CRYPT_MAX_HEADER));
    for (std::size_t step = HEADER_READ_STEP; text->size() < limit; step *= 2) {
        std::size_t from = text->size() - std::min(text->size(), sizeof HEADER_END);
        std::size_t n = std::min(limit - text->size(), step);
        text->resize(text->size() + n);
        if (file_read(src.h, text->data() + text->size() - n, n)) {
            text->clear();
            return fail(err::READ);
        }
        if (text->find(HEADER_END, from) == std::string::npos)
            continue;
        xml doc;
        const char* end = nullptr;
        if (doc.parse(nullptr, text->data(), text->size(), &end) == 0 && end) {
            text->resize(std::size_t(end - text->data()));
            return 0;
        }
    }
    text->clear();
    return fail(err::BAD_DATA);
}

int aes_verify_file(const char16_t* path)
{
    HandleCloser src;
    uint64_t file_size = 0;
    if (open_to_read(path, &src, &file_size))
        return 1;
    if (file_size == 0)
        return fail(err::BAD_DATA);
    WipedBuffer buf;
    if (!buf.alloc(std::size_t(std::min<uint64_t>(file_size, CRYPT_CHUNK_SIZE))))
        return fail(err::MEMORY);
    ParsedHeader ph;
    return check_file(src.h, file_size, buf, &ph, ProgressFn());
}

// ---- Checking while the bytes arrive ------------------------------------------------------------

struct AesStreamCheck::State {
    std::string head;          // the first bytes, until the header has been parsed
    std::size_t searched = 0;  // head bytes already searched for the header's end
    std::size_t head_limit = CRYPT_MAX_HEADER;
    bool parsed = false;
    bool failed = false;
    bool undecided = false;    // the header ran beyond head_limit: no verdict
    uint64_t total = 0;
    ParsedHeader ph;
    Sha1Context sha;
};

AesStreamCheck::AesStreamCheck(std::size_t head_limit) : s_(std::make_unique<State>())
{
    s_->head_limit = head_limit;
}

bool AesStreamCheck::decided() const
{
    return !s_->undecided;
}
AesStreamCheck::~AesStreamCheck() = default;

// Parses the header from the bytes held and hashes them; the rest is hashed as it comes.
void AesStreamCheck::parse_head()
{
    State& s = *s_;
    const auto* p = reinterpret_cast<const uint8_t*>(s.head.data());
    if (parse_header(p, s.head.size(), SIZE_UNKNOWN, &s.ph)) {
        s.failed = true;
        return;
    }
    sha1_init(&s.sha);
    hash_first(&s.sha, p, s.head.size(), s.ph);
    s.parsed = true;
    std::string().swap(s.head);
}

void AesStreamCheck::update(const void* data, std::size_t n)
{
    State& s = *s_;
    s.total += n;
    if (s.failed || s.undecided)
        return;
    if (s.parsed) {
        sha1_update(&s.sha, static_cast<const uint8_t*>(data), n);
        return;
    }
    // As the file reader does: the header is parsed from the first chunk, or from whole chunks
    // once one of them holds its end tag; never from more than CRYPT_MAX_HEADER bytes.
    s.head.append(static_cast<const char*>(data), n);
    while (!s.parsed && !s.failed && s.head.size() >= s.searched + CRYPT_CHUNK_SIZE) {
        std::size_t upto = s.searched + CRYPT_CHUNK_SIZE;
        std::size_t from = s.searched - std::min(s.searched, sizeof HEADER_END);
        std::string_view view(s.head.data(), upto);
        if (view.find(HEADER_END, from) != std::string_view::npos || upto >= CRYPT_MAX_HEADER) {
            parse_head();
            return;
        }
        s.searched = upto;
    }
    if (!s.parsed && !s.failed && s.head.size() > s.head_limit) {
        s.undecided = true;
        std::string().swap(s.head);
    }
}

int AesStreamCheck::finish()
{
    State& s = *s_;
    if (s.undecided)
        return fail(err::BAD_PARAMETER);
    if (!s.parsed && !s.failed) {
        if (s.total == 0)
            return fail(err::BAD_DATA);
        parse_head();
    }
    if (s.failed)
        return fail(err::BAD_DATA);
    uint64_t cipher = (uint64_t(s.ph.size) + 15) / 16 * 16;
    if (s.total - s.ph.header_length != cipher)
        return fail(err::BAD_DATA);
    return digest_matches(&s.sha, s.ph);
}

int aes_check_encrypted(const void* data, std::size_t length, CryptFileHeader* header)
{
    if (!data && length)
        return fail(err::BAD_PARAMETER);
    if (length == 0)
        return fail(err::BAD_DATA);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ParsedHeader ph;
    if (parse_header(p, std::min(length, CRYPT_MAX_HEADER), length, &ph))
        return 1;
    Sha1Context sha;
    sha1_init(&sha);
    hash_first(&sha, p, length, ph);
    if (digest_matches(&sha, ph))
        return 1;
    if (header) {
        header->header_length = ph.header_length;
        header->size = ph.size;
    }
    return 0;
}

// ---- Strings ------------------------------------------------------------------------------------

int aes_encrypt_string(const char* text, char** out, const char* password)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = nullptr;
    if (!text || !*text)
        return 0;
    std::size_t len = std::strlen(text);
    auto* cipher = static_cast<uint8_t*>(mem_alloc(len + 17));
    if (!cipher)
        return fail(err::MEMORY);
    std::size_t clen = 0;
    AesContext aes;
    int rc = aes_init(&aes, AES_ENCRYPT, password) || aes_encrypt_buffer(&aes, text, len + 1, cipher, &clen);
    char* b64 = nullptr;
    if (!rc) {
        std::size_t size = base64_encoded_length(clen) + 1;
        b64 = static_cast<char*>(mem_alloc(size));
        rc = !b64 ? fail(err::MEMORY) : base64_encode(cipher, clen, b64, size);
    }
    mem_free(cipher);
    if (rc) {
        mem_free(b64);
        return 1;
    }
    *out = b64;
    return 0;
}

int aes_decrypt_string(const char* base64, char** out, const char* password)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = nullptr;
    if (!base64 || !*base64)
        return 0;
    std::size_t len = std::strlen(base64);
    auto* cipher = static_cast<uint8_t*>(mem_alloc(len + 1));
    if (!cipher)
        return fail(err::MEMORY);
    std::size_t clen = 0;
    int rc = base64_decode(base64, len, cipher, len + 1, &clen);
    if (!rc && (clen == 0 || clen % 16))
        rc = fail(err::BAD_DATA);
    // One byte more than the cipher: the result is terminated whatever the plain bytes hold.
    char* plain = nullptr;
    std::size_t plen = 0;
    if (!rc) {
        plain = static_cast<char*>(mem_alloc(clen + 1));
        if (!plain)
            rc = fail(err::MEMORY);
    }
    AesContext aes;
    if (!rc)
        rc = aes_init(&aes, AES_DECRYPT, password) || aes_decrypt_buffer(&aes, cipher, clen, plain, &plen);
    mem_free(cipher);
    if (rc) {
        if (plain) {
            secure_wipe(plain, clen + 1);
            mem_free(plain);
        }
        return 1;
    }
    plain[plen] = 0;
    *out = plain;
    return 0;
}
