#include "server/VaultCatalog.h"

#include "Crypt/AesFile.h"
#include "Crypt/Compress.h"
#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "xml/StrUtil.h"
#include "xml/XmlFiles.h"
#include "xml/xml.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <filesystem>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

namespace fs = std::filesystem;

constexpr const char* ROOT_OPEN = "<ledrin_catalog>";
constexpr const char* ROOT_CLOSE = "</ledrin_catalog>";
constexpr uint32_t CATALOG_RECORD_MAX = 1u << 30;

// ---- Text of entries -------------------------------------------------------------------------------

// Whether s holds '&', '<' or '>': one pass, eight bytes at a time (the fields are short, and a
// large catalog's text is rendered from tens of MB of them).
bool needs_escape(const std::string& s)
{
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_byte = [](uint64_t w, uint8_t c) {
        uint64_t x = w ^ (ones * c);
        return ((x - ones) & ~x & highs) != 0;
    };
    const char* p = s.data();
    std::size_t n = s.size(), i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (has_byte(w, '&') || has_byte(w, '<') || has_byte(w, '>'))
            return true;
    }
    for (; i < n; ++i)
        if (p[i] == '&' || p[i] == '<' || p[i] == '>')
            return true;
    return false;
}

void escape_into(std::string& out, const std::string& s)
{
    if (!needs_escape(s)) {
        out += s;
        return;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char* r = nullptr;
        switch (s[i]) {
        case '&': r = "&amp;"; break;
        case '<': r = "&lt;"; break;
        case '>': r = "&gt;"; break;
        default: continue;
        }
        out.append(s, start, i - start);
        out += r;
        start = i + 1;
    }
    out.append(s, start, std::string::npos);
}

void element(std::string& out, const char* name, const std::string& value)
{
    out += '<';
    out += name;
    out += '>';
    escape_into(out, value);
    out += "</";
    out += name;
    out += '>';
}

void entry_text(std::string& out, const CatalogEntry& e)
{
    out += "<pack>";
    element(out, "pack_id", e.pack_id);
    element(out, "path", e.path);
    element(out, "pack_type", e.pack_type);
    if (!e.pack_subtype.empty() || e.pack_type == "pack")
        element(out, "pack_subtype", e.pack_subtype);
    element(out, "size", e.size);
    element(out, "created_on", e.created_on);
    element(out, "created_by", e.created_by);
    element(out, "encrypted_pack_info", e.encrypted_pack_info);
    if (!e.store_file_id.empty())
        element(out, "store_file_id", e.store_file_id);
    out += "</pack>";
}

// The length of entry_text(e), escapes included.
std::size_t entry_length(const CatalogEntry& e)
{
    auto len = [](const char* name, const std::string& v) {
        std::size_t n = 2 * std::strlen(name) + 5 + v.size();
        if (needs_escape(v))
            for (char c : v)
                n += c == '&' ? 4 : (c == '<' || c == '>') ? 3 : 0;
        return n;
    };
    std::size_t n = 13 + len("pack_id", e.pack_id) + len("path", e.path) + len("pack_type", e.pack_type) +
                    len("size", e.size) + len("created_on", e.created_on) + len("created_by", e.created_by) +
                    len("encrypted_pack_info", e.encrypted_pack_info);
    if (!e.pack_subtype.empty() || e.pack_type == "pack")
        n += len("pack_subtype", e.pack_subtype);
    if (!e.store_file_id.empty())
        n += len("store_file_id", e.store_file_id);
    return n;
}

// ---- Journal records -------------------------------------------------------------------------------

void put_u32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}

void put_str(std::string& out, const std::string& s)
{
    put_u32(out, uint32_t(s.size()));
    out += s;
}

struct Reader {
    const std::string& s;
    std::size_t pos = 0;
    bool ok = true;
    uint32_t u32()
    {
        if (pos + 4 > s.size())
            return ok = false, 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(uint8_t(s[pos + std::size_t(i)])) << (8 * i);
        pos += 4;
        return v;
    }
    std::string str()
    {
        uint32_t n = u32();
        if (!ok || n > s.size() - pos)
            return ok = false, std::string();
        std::string out = s.substr(pos, n);
        pos += n;
        return out;
    }
};

uint32_t checksum(const char* p, std::size_t n)
{
    uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ uint8_t(p[i])) * 16777619u;
    return h;
}

std::string* field_at(CatalogEntry& e, int i)
{
    std::string* f[] = {&e.pack_id,    &e.path,       &e.pack_type,           &e.pack_subtype, &e.size,
                        &e.created_on, &e.created_by, &e.encrypted_pack_info, &e.store_file_id};
    return f[i];
}
constexpr int FIELDS = 9;
constexpr const char* FIELD_NAMES[FIELDS] = {"pack_id",    "path",       "pack_type",           "pack_subtype", "size",
                                             "created_on", "created_by", "encrypted_pack_info", "store_file_id"};

std::string encode(const CatalogChange::Op& op)
{
    std::string out(1, op.kind);
    if (op.kind == 'P') {
        CatalogEntry e = op.entry;
        for (int i = 0; i < FIELDS; ++i)
            put_str(out, *field_at(e, i));
    } else {
        put_str(out, op.text);
    }
    return out;
}

int fsync_dir(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return 1;
    int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? 0 : 1;
}

// A journal begins with a header: the magic (never the start of a record: its length would be
// beyond CATALOG_RECORD_MAX), then the length the file has at least (every record up to there was
// acknowledged), with a checksum. The length is rewritten after each record reached the disk, so
// a journal found shorter than its header says lost acknowledged records.
constexpr char JOURNAL_MAGIC[8] = {'O', 's', 'm', 'J', 'n', 'l', '\x01', '\0'};
constexpr std::size_t JOURNAL_HEADER = 20;

std::string journal_length_field(uint64_t length)
{
    std::string out;
    put_u32(out, uint32_t(length));
    put_u32(out, uint32_t(length >> 32));
    put_u32(out, checksum(out.data(), 8));
    return out;
}

bool pwrite_all(int fd, const std::string& s, uint64_t at)
{
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::pwrite(fd, s.data() + done, s.size() - done, off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// ---- Reading the stored form without a document tree -------------------------------------------------

bool unescape_into(std::string& out, const char* p, const char* end)
{
    out.clear();
    out.reserve(std::size_t(end - p));
    while (p < end) {
        const char* amp = static_cast<const char*>(std::memchr(p, '&', std::size_t(end - p)));
        if (!amp) {
            out.append(p, end);
            return true;
        }
        out.append(p, amp);
        const char* semi = static_cast<const char*>(std::memchr(amp, ';', std::size_t(end - amp)));
        if (!semi || semi - amp > 10)
            return false;
        std::string_view name(amp + 1, std::size_t(semi - amp - 1));
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else
            return false; // anything else goes through the document reader
        p = semi + 1;
    }
    return true;
}

// One element "<name>text</name>", or "<name/>" with the text that follows up to the next tag
// (how the compact form writes a text element: the head of a catalog the server wrote), at p (no
// attributes, no children); false for anything else.
bool simple_element(const char*& p, const char* end, std::string_view* name, const char** text, const char** text_end)
{
    if (p >= end || *p != '<')
        return false;
    const char* n = p + 1;
    const char* q = n;
    while (q < end && *q != '>' && *q != '/' && *q != ' ' && *q != '<')
        ++q;
    if (q >= end || q == n)
        return false;
    *name = std::string_view(n, std::size_t(q - n));
    if (*q == '/') {
        if (q + 1 >= end || q[1] != '>')
            return false;
        const char* t = q + 2;
        const char* lt = static_cast<const char*>(std::memchr(t, '<', std::size_t(end - t)));
        *text = t;
        *text_end = p = lt ? lt : end;
        return true;
    }
    if (*q != '>')
        return false;
    const char* t = q + 1;
    const char* lt = static_cast<const char*>(std::memchr(t, '<', std::size_t(end - t)));
    if (!lt || lt + 2 + name->size() + 1 > end || lt[1] != '/' ||
        std::string_view(lt + 2, name->size()) != *name || lt[2 + name->size()] != '>')
        return false;
    *text = t;
    *text_end = lt;
    p = lt + 3 + name->size();
    return true;
}

// Reads a catalog's compact text: the children other than the entries go to head as they are,
// each entry to add. False when the text holds anything but plain elements.
template <class Add>
bool scan_catalog(const std::string& doc, std::string* head, Add add)
{
    const char* p = doc.data();
    const char* end = p + doc.size();
    std::size_t root = doc.find("<ledrin_catalog");
    if (root == std::string::npos)
        return false;
    p += root + std::strlen("<ledrin_catalog");
    if (p < end && *p == '/')
        return p + 1 < end && p[1] == '>' ? (head->clear(), true) : false;
    if (p >= end || *p != '>')
        return false;
    ++p;
    head->clear();
    while (p < end) {
        while (p < end && (*p == '\n' || *p == '\r' || *p == ' ' || *p == '\t'))
            ++p;
        if (end - p >= 17 && std::string_view(p, 17) == ROOT_CLOSE)
            return true;
        if (end - p >= 6 && std::string_view(p, 6) == "<pack>") {
            p += 6;
            CatalogEntry e;
            for (;;) {
                while (p < end && (*p == '\n' || *p == '\r' || *p == ' ' || *p == '\t'))
                    ++p;
                if (end - p >= 7 && std::string_view(p, 7) == "</pack>") {
                    p += 7;
                    break;
                }
                std::string_view name;
                const char *t = nullptr, *te = nullptr;
                if (!simple_element(p, end, &name, &t, &te))
                    return false;
                int i = 0;
                while (i < FIELDS && name != FIELD_NAMES[i])
                    ++i;
                if (i < FIELDS && !unescape_into(*field_at(e, i), t, te))
                    return false;
            }
            if (!e.pack_id.empty())
                add(std::move(e));
            continue;
        }
        const char* start = p;
        std::string_view name;
        const char *t = nullptr, *te = nullptr;
        if (!simple_element(p, end, &name, &t, &te))
            return false;
        head->append(start, p);
    }
    return false;
}

// A child's text in an encrypted file's header; empty when the file or the field is missing.
std::string header_field(const char16_t* path, const char* name)
{
    KeepErrorCode keep;
    std::string out;
    crypt_header_field(path, name, &out);
    return out;
}

} // namespace

// ---- Entries and changes ------------------------------------------------------------------------------

std::string CatalogEntry::long_path() const
{
    if (path.empty() || path == "/")
        return "/" + pack_id;
    return path + "/" + pack_id;
}

uint64_t CatalogEntry::bytes() const
{
    return pack_type == "pack" ? std::strtoull(size.c_str(), nullptr, 10) : 0;
}

void CatalogChange::put(CatalogEntry e)
{
    ops_.push_back(Op{'P', std::move(e), {}});
}

void CatalogChange::remove(const std::string& pack_id)
{
    ops_.push_back(Op{'D', {}, pack_id});
}

void CatalogChange::reset(const std::string& head)
{
    ops_.push_back(Op{'R', {}, head});
}

// ---- One vault ----------------------------------------------------------------------------------------

const CatalogEntry* VaultCatalog::find(const std::string& pack_id) const
{
    auto it = index_.find(pack_id);
    return it == index_.end() ? nullptr : &it->second->second;
}

bool VaultCatalog::directory_exists(const std::string& long_path) const
{
    if (long_path == "/")
        return true;
    auto it = by_path_.find(long_path);
    return it != by_path_.end() && it->second.pack_type == "folder";
}

std::vector<const CatalogEntry*> VaultCatalog::below(const std::string& dir_long_path) const
{
    std::vector<const CatalogEntry*> out;
    if (dir_long_path == "/") {
        for (const auto& [lp, e] : by_path_)
            out.push_back(&e);
        return out;
    }
    // "<dir>/..." lies between "<dir>/" and "<dir>0" ('0' follows '/').
    std::string from = dir_long_path + "/", to = dir_long_path + "0";
    for (auto it = by_path_.lower_bound(from); it != by_path_.end() && it->first < to; ++it)
        out.push_back(&it->second);
    return out;
}

void VaultCatalog::set_head(const std::string& head)
{
    head_ = head;
    key_stamp_.clear();
    xml doc;
    std::string text = std::string(ROOT_OPEN) + head + ROOT_CLOSE;
    const char* t = nullptr;
    int code = get_error_code();
    if (doc.parse(nullptr, text.data(), text.size(), nullptr) == 0 &&
        doc.exists_h0("ledrin_catalog/ledrin_key_stamp") &&
        doc.get_text_ptr_h0("ledrin_catalog/ledrin_key_stamp", &t) == 0 && t)
        key_stamp_ = t;
    set_error_code(code);
}

void VaultCatalog::drop(const std::string& pack_id)
{
    auto old = index_.find(pack_id);
    if (old == index_.end())
        return;
    bytes_ -= old->second->second.bytes();
    entry_bytes_ -= entry_length(old->second->second);
    by_path_.erase(old->second);
    index_.erase(old);
}

void VaultCatalog::put_loaded(CatalogEntry&& e)
{
    drop(e.pack_id);
    std::string id = e.pack_id, lp = e.long_path();
    bytes_ += e.bytes();
    entry_bytes_ += entry_length(e);
    auto [it, added] = by_path_.insert_or_assign(std::move(lp), std::move(e));
    index_[id] = it;
    text_.reset();
}

void VaultCatalog::clear_entries()
{
    by_path_.clear();
    index_.clear();
    bytes_ = 0;
    entry_bytes_ = 0;
    text_.reset();
}

void VaultCatalog::apply_in_memory(const CatalogChange& change)
{
    for (const auto& op : change.ops_) {
        if (op.kind == 'R') {
            clear_entries();
            set_head(op.text);
        } else if (op.kind == 'P') {
            put_loaded(CatalogEntry(op.entry));
        } else {
            drop(op.text);
        }
    }
    text_.reset();
}

int VaultCatalog::apply(const CatalogChange& change)
{
    if (change.empty())
        return 0;
    if (book_ && book_->is_open()) {
        std::string payload;
        put_u32(payload, uint32_t(change.ops_.size()));
        for (const auto& op : change.ops_)
            put_str(payload, encode(op));
        if (book_->journal(*this, payload) != 0)
            return 1;
        apply_in_memory(change);
        book_->maybe_checkpoint(*this);
        return 0;
    }
    // Without a journal the whole catalog is written at once.
    apply_in_memory(change);
    return write_catalog_file(ledrin_id_, text());
}

std::string VaultCatalog::render(const std::function<bool(const std::string&)>* visible) const
{
    std::string out;
    // (The entries' text lengths are kept: the text is allocated once.)
    out.reserve(std::strlen(ROOT_OPEN) + head_.size() + std::strlen(ROOT_CLOSE) + entry_bytes_);
    out += ROOT_OPEN;
    out += head_;
    for (const auto& [lp, e] : by_path_)
        if (!visible || (*visible)(lp))
            entry_text(out, e);
    out += ROOT_CLOSE;
    return out;
}

std::shared_ptr<const std::string> VaultCatalog::text()
{
    if (!text_)
        text_ = std::make_shared<const std::string>(render(nullptr));
    return text_;
}

std::string VaultCatalog::text_if(const std::function<bool(const std::string&)>& visible) const
{
    return render(&visible);
}

// ---- The book -----------------------------------------------------------------------------------------

CatalogBook& catalog_book()
{
    static CatalogBook book;
    return book;
}

CatalogBook::~CatalogBook()
{
    close();
}

std::string CatalogBook::journal_path(const std::string& ledrin_id, bool old) const
{
    return dir_ + "/" + ledrin_id + (old ? ".jnl.old" : ".jnl");
}

std::string CatalogBook::snapshot_path(const std::string& ledrin_id) const
{
    return dir_ + "/" + ledrin_id + ".snap";
}

int CatalogBook::load(const std::string& ledrin_id, VaultCatalog* v)
{
    v->book_ = this;
    v->ledrin_id_ = ledrin_id;
    std::string name = ledrin_id + "-00.ldv";
    if (!StoreHandler::store_file_exists(name.c_str())) {
        std::string head = "<ledrin_id>";
        escape_into(head, ledrin_id);
        head += "</ledrin_id>";
        v->set_head(head);
        return 0;
    }
    char16_t tmp[PATH_BUF_UNITS];
    if (make_temp_file_name(tmp, PATH_BUF_UNITS) != 0)
        return 1;
    // The primary copy (or the snapshot that belongs to it) first; a copy that cannot be read is
    // looked for in the other containers, and a good one found there is put back into the store.
    bool read = StoreHandler::get_store_file(tmp, name.c_str()) == 0 && read_stored(tmp, v, true);
    int copies = read ? 0 : StoreHandler::store_file_copies(name.c_str());
    for (int i = 0; !read && i < copies; ++i) {
        file_delete(tmp);
        if (StoreHandler::get_store_file_copy(tmp, name.c_str(), i) != 0 || !read_stored(tmp, v, false))
            continue;
        read = true;
        KeepErrorCode keep;
        trace_error("server", "catalog %s: the primary copy cannot be read; the copy of container %d is read and "
                    "put back into the store", name.c_str(), i);
        if (StoreHandler::put_store_file(tmp, name.c_str()) != 0)
            trace_error("server", "catalog %s not put back (error %d)", name.c_str(), get_error_code());
    }
    file_delete(tmp);
    if (!read) {
        trace_error("server", "catalog %s not readable in any of its %d containers", name.c_str(), copies);
        problem_ = "the vault catalog " + name + " is damaged in every container of its store and no snapshot "
                   "in " + dir_ + " matches it";
        return set_error_code(err::BAD_DATA), 1;
    }
    set_error_code(0);
    return 0;
}

// The stored form in tmp into v; false (v empty) when it cannot be read.
bool CatalogBook::read_stored(const char16_t* tmp, VaultCatalog* v, bool use_snapshot)
{
    // The usual form (encrypted, compressed) is read straight into the entries; anything else
    // goes through the document reader below. The plain text comes from the snapshot the last
    // checkpoint left when that snapshot belongs to this very stored file (decoding the stored
    // one takes tens of seconds for a large vault).
    char16_t plain[PATH_BUF_UNITS], text_file[PATH_BUF_UNITS];
    v->clear_entries();
    {
        KeepErrorCode keep;
        // The plain text that produce(text_file) writes, read into the entries; false when it
        // cannot be produced or read (nothing loaded then).
        auto read_entries = [&](const std::function<int(const char16_t*)>& produce) {
            bool read = false;
            if (make_temp_file_name(text_file, PATH_BUF_UNITS) != 0)
                return false;
            char* data = nullptr;
            std::size_t len = 0;
            if (produce(text_file) == 0 && file_read_all(text_file, &data, &len) == 0) {
                std::string text(data, len);
                mem_free(data);
                file_delete(text_file);
                std::string head;
                read = scan_catalog(text, &head, [&](CatalogEntry&& e) { v->put_loaded(std::move(e)); });
                if (read)
                    v->set_head(head);
                else
                    v->clear_entries();
            }
            file_delete(text_file);
            return read;
        };
        bool read = false;
        if (use_snapshot && is_open()) {
            std::u16string snapshot = utf8_to_u16(snapshot_path(v->ledrin_id_));
            std::string stamp = header_field(tmp, "checksum");
            if (!stamp.empty() && header_field(snapshot.c_str(), "pack_info") == stamp)
                read = read_entries([&](const char16_t* out) { return aes_decrypt_file(snapshot.c_str(), out, nullptr); });
        }
        if (!read && make_temp_file_name(plain, PATH_BUF_UNITS) == 0) {
            read = read_entries([&](const char16_t* out) {
                return run_apart([&] {
                    return aes_decrypt_file(tmp, plain, nullptr) == 0 && decompress_file(plain, out, {}) == 0 ? 0 : 1;
                });
            });
            file_delete(plain);
        }
        if (read)
            return true;
    }
    xml doc;
    int rc = run_apart([&] { return doc.load_from_encrypted_file_h0(tmp, "ledrin_catalog", nullptr); });
    if (rc != 0)
        return false;
    CatalogChange all;
    {
        const char* list = "ledrin_catalog/pack";
        int w = doc.first_h0(list);
        while (w == 0) {
            CatalogEntry e;
            for (int i = 0; i < FIELDS; ++i) {
                std::string path = std::string(list) + "/" + FIELD_NAMES[i];
                const char* t = nullptr;
                if (doc.exists_h0(path.c_str()) && doc.get_text_ptr_h0(path.c_str(), &t) == 0 && t)
                    *field_at(e, i) = t;
            }
            if (!e.pack_id.empty())
                all.put(std::move(e));
            w = doc.remove_and_next_h0(list);
        }
    }
    std::string rest;
    if (doc.to_std_string(0, nullptr, &rest, xml::MODE_COMPACT) != 0)
        return false;
    doc.clear();
    v->set_head(catalog_head(rest));
    v->apply_in_memory(all);
    return true;
}

namespace {

// The record at pos: true with its change and the position after it; false when it is not a
// whole sound record (incomplete set when it runs past the end of the bytes).
bool parse_record(const std::string& bytes, std::size_t pos, CatalogChange* change, std::size_t* next,
                  bool* incomplete)
{
    *incomplete = false;
    if (bytes.size() - pos < 8)
        return *incomplete = true, false;
    Reader head{bytes, pos};
    uint32_t n = head.u32(), sum = head.u32();
    if (n > CATALOG_RECORD_MAX)
        return false;
    if (n > bytes.size() - pos - 8)
        return *incomplete = true, false;
    if (checksum(bytes.data() + pos + 8, n) != sum)
        return false;
    std::string payload = bytes.substr(pos + 8, n);
    Reader r{payload};
    uint32_t ops = r.u32();
    *change = CatalogChange();
    for (uint32_t i = 0; r.ok && i < ops; ++i) {
        std::string op = r.str();
        if (op.empty())
            return false;
        Reader o{op, 1};
        if (op[0] == 'P') {
            CatalogEntry e;
            for (int f = 0; f < FIELDS; ++f)
                *field_at(e, f) = o.str();
            change->put(std::move(e));
        } else if (op[0] == 'D') {
            change->remove(o.str());
        } else if (op[0] == 'R') {
            change->reset(o.str());
        } else {
            return false;
        }
        if (!o.ok || o.pos != op.size())
            return false;
    }
    if (!r.ok || r.pos != payload.size())
        return false;
    *next = pos + 8 + n;
    return true;
}

} // namespace

void CatalogBook::report_damage(const std::string& what)
{
    trace_error("server", "%s", what.c_str());
    std::fprintf(stderr, "osmundel-server: %s\n", what.c_str());
}

// Only a torn tail (an incomplete last record: a crash while it was written, never
// acknowledged) is cut. A record that is not sound while more data follows it, or a complete
// last record that is not sound, is damage: reported, skipped, and the records after it kept.
int CatalogBook::replay(const std::string& file, VaultCatalog& v, ReplayResult* result)
{
    *result = ReplayResult();
    char* data = nullptr;
    std::size_t len = 0;
    if (file_read_all(utf8_to_u16(file).c_str(), &data, &len) != 0) {
        problem_ = "the journal " + file + " cannot be read (error " + std::to_string(get_error_code()) + ")";
        return 1;
    }
    std::string bytes(data, len);
    mem_free(data);
    std::size_t pos = 0;
    int records = 0;
    // The header: how long the journal is at least. A journal of this server always has one (a
    // file without it is one written before journals had headers).
    uint64_t said = 0;
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), JOURNAL_MAGIC, 8) == 0) {
        pos = std::min(bytes.size(), JOURNAL_HEADER);
        std::string field = bytes.substr(8, 12);
        Reader h{field};
        uint64_t low = h.u32(), high = h.u32();
        uint32_t sum = h.u32();
        if (h.ok && checksum(field.data(), 8) == sum) {
            said = low | (high << 32);
        } else {
            result->damaged = true;
            report_damage("the journal " + file + " is damaged: its header cannot be read");
        }
    } else if (bytes.size() < 8) {
        result->damaged = true;
        report_damage("the journal " + file + " is damaged: it holds " + std::to_string(bytes.size()) +
                      " bytes, less than its header");
    }
    if (said > bytes.size()) {
        result->damaged = true;
        report_damage("the journal " + file + " is damaged: it is " + std::to_string(bytes.size()) +
                      " bytes long while its header says at least " + std::to_string(said) +
                      " (acknowledged records are missing at its end)");
    }
    while (pos < bytes.size()) {
        CatalogChange change;
        std::size_t next = 0;
        bool incomplete = false;
        if (parse_record(bytes, pos, &change, &next, &incomplete)) {
            v.apply_in_memory(change);
            ++records;
            pos = next;
            continue;
        }
        // The next sound record after the bad one, if any.
        std::size_t found = std::string::npos;
        for (std::size_t q = pos + 1; q + 8 <= bytes.size() && found == std::string::npos; ++q) {
            CatalogChange probe;
            std::size_t after = 0;
            bool cut = false;
            if (parse_record(bytes, q, &probe, &after, &cut))
                found = q;
        }
        if (found == std::string::npos && incomplete && pos >= said) {
            trace("server", "journal %s: an incomplete last record at offset %zu (%zu bytes, never acknowledged) cut",
                  file.c_str(), pos, bytes.size() - pos);
            result->torn = true;
            break;
        }
        result->damaged = true;
        char what[256];
        std::snprintf(what, sizeof what, "record %d at offset %zu", records + 1, pos);
        if (found == std::string::npos) {
            report_damage("the journal " + file + " is damaged: its last " + what + " (" +
                          std::to_string(bytes.size() - pos) + " bytes) cannot be read; the changes before it are kept");
            break;
        }
        report_damage("the journal " + file + " is damaged: " + what + " cannot be read; " +
                      std::to_string(found - pos) + " bytes skipped to the next sound record at offset " +
                      std::to_string(found) + ", the changes before and after kept");
        pos = found;
    }
    result->clean_end = result->torn ? pos : bytes.size();
    trace("server", "journal %s: %d changes replayed", file.c_str(), records);
    return 0;
}

int CatalogBook::journal(VaultCatalog& v, const std::string& payload)
{
    if (v.journal_fd_ < 0) {
        std::string path = journal_path(v.ledrin_id_, false);
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            // A new journal gets its header before it has a name: a journal never lacks one.
            std::string fresh = path + ".new";
            int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            bool made = fd >= 0 &&
                        pwrite_all(fd, std::string(JOURNAL_MAGIC, 8) + journal_length_field(JOURNAL_HEADER), 0) &&
                        ::fsync(fd) == 0;
            if (fd >= 0)
                ::close(fd);
            if (!made || ::rename(fresh.c_str(), path.c_str()) != 0) {
                trace_error("server", "journal %s cannot be made (errno %d%s)", path.c_str(), errno,
                            errno == ENOSPC ? ": disk full" : "");
                ::unlink(fresh.c_str());
                return set_error_code(errno == ENOSPC ? err::DISK_FULL : err::CREATE), 1;
            }
        }
        v.journal_fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (v.journal_fd_ < 0 || fsync_dir(dir_) != 0) {
            trace_error("server", "journal %s cannot be opened (errno %d)", path.c_str(), errno);
            if (v.journal_fd_ >= 0)
                ::close(v.journal_fd_);
            v.journal_fd_ = -1;
            return set_error_code(err::CREATE), 1;
        }
        struct stat st {};
        v.journal_bytes_ = ::fstat(v.journal_fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
        char magic[8] = {};
        v.journal_header_ = ::pread(v.journal_fd_, magic, 8, 0) == 8 && std::memcmp(magic, JOURNAL_MAGIC, 8) == 0;
    }
    std::string record;
    put_u32(record, uint32_t(payload.size()));
    put_u32(record, checksum(payload.data(), payload.size()));
    record += payload;
    if (!pwrite_all(v.journal_fd_, record, v.journal_bytes_) || ::fdatasync(v.journal_fd_) != 0) {
        // The tail may hold part of the record: cut it off, so that later records still follow
        // a sound one.
        int e = errno;
        trace_error("server", "journal of %s not written (errno %d%s%s)", v.ledrin_id_.c_str(), e,
                    e == ENOSPC ? ": disk full in " : "", e == ENOSPC ? dir_.c_str() : "");
        if (::ftruncate(v.journal_fd_, off_t(v.journal_bytes_)) != 0)
            trace_error("server", "journal of %s not cut back", v.ledrin_id_.c_str());
        return set_error_code(e == ENOSPC ? err::DISK_FULL : err::WRITE), 1;
    }
    v.journal_bytes_ += record.size();
    // (Reaches the disk with the next record at the latest; until then it says less than there is.)
    if (v.journal_header_ && !pwrite_all(v.journal_fd_, journal_length_field(v.journal_bytes_), 8))
        trace_error("server", "journal of %s: the length in its header not written", v.ledrin_id_.c_str());
    return 0;
}

// Called with the book held after a change: a journal over the limit is set aside and a
// checkpoint of the catalog queued.
void CatalogBook::maybe_checkpoint(VaultCatalog& v)
{
    if (v.journal_bytes_ < journal_limit_ || v.checkpointing_)
        return;
    if (!v.old_journal_) {
        std::string now = journal_path(v.ledrin_id_, false), old = journal_path(v.ledrin_id_, true);
        ::close(v.journal_fd_);
        v.journal_fd_ = -1;
        if (::rename(now.c_str(), old.c_str()) != 0 || fsync_dir(dir_) != 0) {
            trace_error("server", "journal %s not set aside (errno %d)", now.c_str(), errno);
            return;
        }
        v.old_journal_ = true;
        v.journal_bytes_ = 0;
    }
    // (A checkpoint that failed is tried again with the catalog as it is now.)
    trace("server", "catalog of %s: journal at %llu bytes, checkpoint queued", v.ledrin_id_.c_str(),
          (unsigned long long)v.journal_bytes_);
    v.checkpointing_ = true;
    jobs_.push_back(Job{v.ledrin_id_, v.text(), snapshot_path(v.ledrin_id_)});
    cv_.notify_all();
}

void CatalogBook::run_checkpoints()
{
    std::unique_lock<std::recursive_mutex> lock(m_);
    for (;;) {
        bool woken = cv_.wait_for(lock, std::chrono::milliseconds(retry_ms_), [&] { return stopping_ || !jobs_.empty(); });
        if (!woken) {
            // Checkpoints that failed (a full disk) are tried again; their journals stay meanwhile.
            for (auto& [id, v] : vaults_)
                if (v->old_journal_ && !v->checkpointing_) {
                    trace("server", "catalog of %s: the checkpoint is tried again", id.c_str());
                    v->checkpointing_ = true;
                    jobs_.push_back(Job{id, v->text(), snapshot_path(id)});
                }
            continue;
        }
        if (jobs_.empty())
            return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        // (The text goes as soon as it is on disk: the coder takes long.)
        int rc = write_catalog_file(job.ledrin_id, std::move(job.text), job.snapshot);
        lock.lock();
        --running_;
        auto it = vaults_.find(job.ledrin_id);
        if (it != vaults_.end()) {
            VaultCatalog& v = *it->second;
            v.checkpointing_ = false;
            if (rc == 0 && v.old_journal_) {
                // Everything the set-aside journal holds is in the stored catalog now.
                ::unlink(journal_path(v.ledrin_id_, true).c_str());
                v.old_journal_ = false;
            } else if (rc != 0) {
                trace_error("server", "checkpoint of %s not written (error %d): its journals are kept and it is "
                            "tried again in %d s", job.ledrin_id.c_str(), get_error_code(), retry_ms_ / 1000);
            }
        }
        cv_.notify_all();
    }
}

void CatalogBook::wait_idle()
{
    std::unique_lock<std::recursive_mutex> lock(m_);
    cv_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

int CatalogBook::checkpoint_now(VaultCatalog& v)
{
    // The text goes once it is in the temporary file, before the coder takes its memory; a later
    // reply renders it again.
    std::shared_ptr<const std::string> text = v.text();
    v.text_.reset();
    if (write_catalog_file(v.ledrin_id_, std::move(text), snapshot_path(v.ledrin_id_)) != 0)
        return 1;
    if (v.journal_fd_ >= 0)
        ::close(v.journal_fd_);
    v.journal_fd_ = -1;
    v.journal_bytes_ = 0;
    v.old_journal_ = false;
    ::unlink(journal_path(v.ledrin_id_, true).c_str());
    ::unlink(journal_path(v.ledrin_id_, false).c_str());
    fsync_dir(dir_);
    return 0;
}

int CatalogBook::open(const std::string& dir, std::size_t journal_limit)
{
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (is_open())
        return 0;
    problem_.clear();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec))
        return set_error_code(err::CREATE), 1;
    dir_ = dir;
    quarantine_ = (fs::path(dir).parent_path() / "Quarantine").string();
    journal_limit_ = journal_limit;
    auto fail = [&] {
        vaults_.clear();
        jobs_.clear();
        dir_.clear();
        return 1;
    };
    // The journals a crash left: replayed onto the stored catalogs, which are then written.
    std::set<std::string> ids;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".jnl.new") == 0) {
            ::unlink(e.path().c_str()); // a journal whose header was being written: never used
            continue;
        }
        for (const char* tail : {".jnl.old", ".jnl"}) {
            std::size_t n = std::strlen(tail);
            if (name.size() > n && name.compare(name.size() - n, n, tail) == 0) {
                ids.insert(name.substr(0, name.size() - n));
                break;
            }
        }
    }
    bool clean = true;
    for (const std::string& id : ids) {
        auto v = std::make_unique<VaultCatalog>();
        if (load(id, v.get()) != 0)
            return fail();
        bool has[2] = {};
        for (bool old : {true, false}) {
            std::string path = journal_path(id, old);
            if (!(has[old] = fs::exists(path, ec)))
                continue;
            ReplayResult r;
            if (replay(path, *v, &r) != 0)
                return fail();
            // A damaged journal stays where it is until its copy is kept: the checkpoint that
            // follows would delete it with the records that could not be read.
            if (r.damaged) {
                clean = false;
                if (!keep_damaged(path))
                    return fail();
            }
            // The torn tail goes, so that the journal can be appended to again.
            if (r.torn) {
                int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || ::ftruncate(fd, off_t(r.clean_end)) != 0 || ::fsync(fd) != 0)
                    trace_error("server", "journal %s: the torn tail not cut (errno %d)", path.c_str(), errno);
                if (fd >= 0)
                    ::close(fd);
            }
        }
        // A lone journal is set aside and its checkpoint written in the background, as while
        // running (a large catalog takes long to write). Both journals (a crash during a
        // checkpoint) are written into the store before the start goes on; when that cannot be
        // done now (a full disk), both stay, the live one is appended to, and the checkpoint is
        // tried again while the server runs.
        bool aside = !has[false];
        if (has[false] && !has[true])
            aside = ::rename(journal_path(id, false).c_str(), journal_path(id, true).c_str()) == 0 &&
                    fsync_dir(dir_) == 0;
        if (aside) {
            v->old_journal_ = true;
            v->checkpointing_ = true;
            jobs_.push_back(Job{id, v->text(), snapshot_path(id)});
        } else if (checkpoint_now(*v) != 0) {
            trace_error("server", "catalog of %s not written at the start (error %d): its journals are kept and the "
                        "checkpoint is tried again", id.c_str(), get_error_code());
            v->old_journal_ = has[true];
        }
        vaults_[id] = std::move(v);
    }
    // Every vault catalog the store holds is read now: one that cannot be read stops the start
    // (with its name) instead of every login to its vault failing later.
    std::vector<std::string> names;
    if (StoreHandler::list_store_files(&names) != 0) {
        problem_ = "the store's files cannot be listed (error " + std::to_string(get_error_code()) + ")";
        return fail();
    }
    const std::string ldv = "-00.ldv";
    for (const std::string& name : names) {
        if (name.size() <= ldv.size() || name.compare(name.size() - ldv.size(), ldv.size(), ldv) != 0)
            continue;
        std::string id = name.substr(0, name.size() - ldv.size());
        if (vaults_.count(id))
            continue;
        auto v = std::make_unique<VaultCatalog>();
        if (load(id, v.get()) != 0)
            return fail();
        vaults_.emplace(id, std::move(v));
    }
    if (clean)
        sweep_orphans(names);
    else
        trace_error("server", "a journal was damaged: pack files that no catalog names are left in the store at this "
                    "start");
    malloc_trim(0); // what reading the stored catalogs took and freed
    stopping_ = false;
    worker_ = std::thread([this] { run_checkpoints(); });
    return 0;
}

// A copy of a damaged journal for the operator, in the quarantine folder, on the disk before the
// journal can go. False (problem() says why, naming the journal) when it cannot be made.
bool CatalogBook::keep_damaged(const std::string& path)
{
    std::error_code ec;
    std::string base = (fs::path(quarantine_) / fs::path(path).filename()).string() + ".damaged";
    std::string target = base;
    for (int i = 1; fs::exists(target, ec); ++i)
        target = base + "." + std::to_string(i);
    if (make_quarantine() && file_copy_synced(utf8_to_u16(path).c_str(), utf8_to_u16(target).c_str()) == 0) {
        report_damage("a copy of the damaged journal is kept as " + target);
        return true;
    }
    int code = get_error_code();
    problem_ = "the damaged journal " + path + " cannot be copied into " + quarantine_ + " (" +
               (code == err::DISK_FULL ? std::string("disk full") : "error " + std::to_string(code)) +
               "); it is left where it is, and the server starts once that copy can be made: make room on that "
               "disk (or copy the journal away for the records that can be read), then start the server again";
    set_error_code(code);
    return false;
}

bool CatalogBook::make_quarantine()
{
    // Its entry in the server's home is on the disk before anything is put into it: a power cut
    // cannot lose the folder with a copy while the original is already gone.
    if (dir_create_synced(utf8_to_u16(quarantine_).c_str()) != 0)
        return false;
    ::chmod(quarantine_.c_str(), 0700); // (one made before keeps its mode otherwise)
    return true;
}

int CatalogBook::close()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_);
        if (!is_open())
            return 0;
        stopping_ = true;
        cv_.notify_all();
    }
    if (worker_.joinable())
        worker_.join();
    std::lock_guard<std::recursive_mutex> lock(m_);
    int rc = write_all(); // a catalog not written keeps its journals for the next start
    for (auto& [id, v] : vaults_)
        if (v->journal_fd_ >= 0)
            ::close(v->journal_fd_);
    vaults_.clear();
    jobs_.clear();
    dir_.clear();
    return rc;
}

int CatalogBook::write_all()
{
    std::unique_lock<std::recursive_mutex> lock(m_);
    if (!is_open())
        return 0;
    cv_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
    int rc = 0;
    for (auto& [id, v] : vaults_) {
        std::error_code ec;
        bool changed = v->journal_fd_ >= 0 || fs::exists(journal_path(id, true), ec) ||
                       fs::exists(journal_path(id, false), ec);
        if (changed && checkpoint_now(*v) != 0) {
            trace_error("server", "catalog of %s not written (error %d)", id.c_str(), get_error_code());
            rc = 1;
        }
    }
    return rc;
}

int CatalogBook::with(const std::string& ledrin_id, const std::function<int(VaultCatalog&)>& f)
{
    // The id names files (the stored catalog, the journals): never a path.
    if (ledrin_id.empty() || ledrin_id[0] == '.' || ledrin_id.find('/') != std::string::npos ||
        ledrin_id.find('\\') != std::string::npos)
        return set_error_code(err::BAD_PARAMETER), 1;
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (!is_open()) {
        VaultCatalog v;
        if (load(ledrin_id, &v) != 0)
            return 1;
        v.book_ = this;
        return f(v);
    }
    auto it = vaults_.find(ledrin_id);
    if (it == vaults_.end()) {
        auto v = std::make_unique<VaultCatalog>();
        if (load(ledrin_id, v.get()) != 0)
            return 1;
        it = vaults_.emplace(ledrin_id, std::move(v)).first;
    }
    return f(*it->second);
}

void CatalogBook::forget(const std::string& ledrin_id)
{
    std::unique_lock<std::recursive_mutex> lock(m_);
    if (!is_open())
        return;
    // A checkpoint under way would write the catalog back into the store: it ends first.
    cv_.wait(lock, [&] {
        auto it = vaults_.find(ledrin_id);
        return it == vaults_.end() || !it->second->checkpointing_;
    });
    auto it = vaults_.find(ledrin_id);
    if (it != vaults_.end()) {
        if (it->second->journal_fd_ >= 0)
            ::close(it->second->journal_fd_);
        vaults_.erase(it);
    }
    ::unlink(journal_path(ledrin_id, true).c_str());
    ::unlink(journal_path(ledrin_id, false).c_str());
    ::unlink(snapshot_path(ledrin_id).c_str());
}

// Pack files that no catalog names: an upload cut short by a crash stores its file before the
// catalog names it. Called only after every journal and stored catalog was read to a clean end;
// such a file is never deleted but moved into the quarantine folder, where an operator can
// still find it.
int CatalogBook::sweep_orphans(const std::vector<std::string>& names)
{
    std::set<std::string> named;
    for (const auto& [id, v] : vaults_)
        for (const auto& [lp, e] : v->entries())
            if (e.pack_type == "pack") {
                named.insert(e.pack_id + ".pck");
                if (!e.store_file_id.empty())
                    named.insert(e.store_file_id + ".pck");
            }
    const std::string pck = ".pck";
    int moved = 0;
    for (const std::string& name : names) {
        if (name.size() <= pck.size() || name.compare(name.size() - pck.size(), pck.size(), pck) != 0 ||
            named.count(name))
            continue;
        if (!make_quarantine()) {
            trace_error("server", "the quarantine folder %s cannot be made: pack file %s left in the store",
                        quarantine_.c_str(), name.c_str());
            continue;
        }
        std::error_code ec;
        std::string target = (fs::path(quarantine_) / name).string();
        for (int i = 1; fs::exists(target, ec); ++i)
            target = (fs::path(quarantine_) / name).string() + "." + std::to_string(i);
        // Renamed when the quarantine lies on the store's file system, else copied and synced
        // before the store lets it go: after a power cut it is whole in one place at least.
        std::u16string wtarget = utf8_to_u16(target);
        if (StoreHandler::take_store_file(wtarget.c_str(), name.c_str()) != 0) {
            trace_error("server", "pack file %s that no catalog names not moved to %s (error %d): left in the store",
                        name.c_str(), target.c_str(), get_error_code());
            continue;
        }
        ::chmod(target.c_str(), 0600); // (a renamed file keeps the store's mode)
        trace("server", "pack file %s that no catalog names moved to %s", name.c_str(), target.c_str());
        ++moved;
    }
    if (moved > 0) {
        trace("server", "%d pack files that no catalog names moved to %s", moved, quarantine_.c_str());
        StoreHandler::save_catalog();
    }
    return 0;
}

std::string catalog_head(const std::string& doc_text)
{
    // The compact text of a root without entries: "<ledrin_catalog>...</ledrin_catalog>" or
    // "<ledrin_catalog/>", perhaps after a prolog.
    std::size_t open = doc_text.find("<ledrin_catalog");
    if (open == std::string::npos)
        return std::string();
    std::size_t gt = doc_text.find('>', open);
    if (gt == std::string::npos || doc_text[gt - 1] == '/')
        return std::string();
    std::size_t close = doc_text.rfind(ROOT_CLOSE);
    if (close == std::string::npos || close < gt)
        return std::string();
    return doc_text.substr(gt + 1, close - gt - 1);
}

// Runs f on a thread of its own: the coders keep per-thread working memory (tens of MB) that
// goes with the thread, not with the server's long-lived ones.
int run_apart(const std::function<int()>& f)
{
    int rc = 1, code = 0;
    std::thread t([&] {
        rc = f();
        code = get_error_code();
    });
    t.join();
    if (rc != 0)
        set_error_code(code);
    return rc;
}

// ---- The stored form ----------------------------------------------------------------------------------

int write_catalog_file(const std::string& ledrin_id, std::shared_ptr<const std::string> text,
                       const std::string& snapshot)
{
    char16_t plain[PATH_BUF_UNITS], packed[PATH_BUF_UNITS], sealed[PATH_BUF_UNITS];
    if (make_temp_file_name(plain, PATH_BUF_UNITS) != 0)
        return 1;
    if (make_temp_file_name(packed, PATH_BUF_UNITS) != 0) {
        file_delete(plain);
        return 1;
    }
    if (make_temp_file_name(sealed, PATH_BUF_UNITS) != 0) {
        file_delete(plain);
        file_delete(packed);
        return 1;
    }
    std::string name = ledrin_id + "-00.ldv";
    int rc = file_write_all(plain, text->data(), text->size());
    text.reset();
    if (rc == 0)
        rc = run_apart([&] { return compress_file(plain, packed, nullptr, {}, COMPRESS_PPMD); });
    if (rc == 0)
        rc = aes_encrypt_file(packed, sealed, nullptr);
    file_delete(packed);
    if (rc == 0)
        rc = StoreHandler::put_store_file(sealed, name.c_str());
    int code = get_error_code();
    if (rc == 0 && !snapshot.empty()) {
        // The snapshot names the stored file it matches by that file's own checksum; one that
        // is not written stays behind with an older checksum and is ignored.
        KeepErrorCode keep;
        std::u16string target = utf8_to_u16(snapshot);
        std::string stamp = header_field(sealed, "checksum");
        if (stamp.empty() || aes_encrypt_file(plain, target.c_str(), nullptr, stamp.c_str()) != 0) {
            trace_error("server", "snapshot of %s not written (error %d)", name.c_str(), get_error_code());
            file_delete(target.c_str());
        }
    }
    file_delete(plain);
    file_delete(sealed);
    if (rc != 0) {
        trace_error("server", "Saving %s failed (error %d)", name.c_str(), code);
        set_error_code(code);
    }
    return rc;
}

} // namespace server
