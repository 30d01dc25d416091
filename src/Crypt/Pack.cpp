#include "Crypt/Pack.h"

#include "Crypt/AES.h"
#include "Crypt/AesFile.h"
#include "Crypt/Compress.h"
#include "Crypt/PackParts.h"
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

using namespace pack_detail;

namespace {

bool has_key(const char* key)
{
    return key && *key;
}

bool is_separator(char16_t c)
{
    return c == u'/' || c == u'\\';
}

// "The name %s holds a control character ..., which cannot go into a pack."
constexpr uint32_t UNPACKABLE_NAME_TEXT = 10341;

// Writes one length-prefixed record; the record and the body it ends must fit limit. A record
// that does not fit is cut off the body again, so the body stays as it was. *read (may be null)
// gets the size the record's header names: the bytes the coder read.
int write_entry(FileHandle body, const char16_t* source, const char16_t* stored_name, const ProgressFn& progress,
                int method, uint64_t limit, uint64_t* read = nullptr)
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
    std::u16string name;
    if (file_tell(body, &end) || (read && record_head(body, start + 4, end - start - 4, &name, read))) {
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

std::string decimal(uint64_t v)
{
    return std::to_string(v);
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
        body_file_.remove(); // only while its name holds the body made
        set_error_code(saved);
        body_path_.clear();
    }
}

int Pack::open_body(FileHandle* h) const
{
    if (!body_file_.noted() || file_open(h, body_path_.c_str(), FILE_OPEN_READ))
        return fail(err::OPEN);
    if (!same_file(body_file_.id(), file_id_of_fd(h->fd()))) {
        file_close(h);
        trace_error("Pack::extract_pack", "the body's name no longer holds the body decrypted");
        return fail(err::OPEN);
    }
    return 0;
}

void Pack::discard_pack_file()
{
    int saved = get_error_code();
    pack_file_.remove(); // only while its name holds the file this build made
    set_error_code(saved);
}

int Pack::begin_pack(const char16_t* pack_path, const char* title, const char* owner, const char* key)
{
    if (!path_is_valid(pack_path) || !has_key(key))
        return fail(err::BAD_PARAMETER);
    if (body_.is_open())
        file_close(&body_);
    discard_body();
    // The pack file is created once to prove that it can be, and noted: a failed build takes
    // away only that file, and only while its name still holds it.
    FileHandle probe;
    if (file_create(&probe, pack_path))
        return fail(err::CREATE);
    pack_file_.note(pack_path, probe.fd());
    file_close(&probe);
    names_.clear();
    char16_t temp[PATH_BUF_UNITS];
    if (make_temp_file_name(temp, PATH_BUF_UNITS) == 0)
        body_path_ = temp;
    else
        body_path_ = std::u16string(pack_path) + u".~~~";
    if (!path_is_valid(body_path_.c_str()) || file_create(&body_, body_path_.c_str())) {
        body_path_.clear();
        discard_pack_file();
        return fail(err::CREATE);
    }
    body_file_.note(body_path_.c_str(), body_.fd());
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
            show_source_failure(err::NOT_EXIST, source);
        return 1;
    }
    // The table lists what the coder read, whatever the file holds now.
    if (write_entry(body_, source, e.stored_name.c_str(), progress, method, size_limit_, &e.size))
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
        discard_pack_file();
        return fail(code);
    }
    if (entries_.empty()) {
        show_message(10101);
        discard_body();
        discard_pack_file();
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
            discard_pack_file();
            return fail(err::MEMORY);
        }
    }
    std::string text;
    MemText coded;
    if (info.to_std_string(0, nullptr, &text, xml::MODE_COMPACT) ||
        aes_encrypt_string(text.c_str(), &coded.p, key_.c_str()) || !coded.p) {
        discard_pack_file();
        return fail(err::MEMORY);
    }
    // The file begin_pack() made goes first, only while the name still holds it; the pack then
    // takes the name only while it is free, so a file another program put there meanwhile, or
    // puts there while the pack is written (writing under the name, not into the file made),
    // stays and the build fails.
    const OwnRemoval probe = pack_file_.remove();
    if (probe == OwnRemoval::KEPT || probe == OwnRemoval::KEPT_ASIDE) {
        trace_error("Pack::end_pack", "the pack's name holds a file the build did not make: it stays");
        return fail(err::ALREADY_EXIST);
    }
    // The pack goes to the vault (or wherever its caller takes it) and is deleted: no sync here.
    FileId written;
    const FileId free_name;
    if (aes_encrypt_file(body_path_.c_str(), pack_path_.c_str(), key_.c_str(), coded.p, owner_.c_str(), progress,
                         CryptTarget::temporary, &written, &free_name)) {
        int code = get_error_code();
        discard_pack_file();
        return fail(code);
    }
    // The pack made is the caller's (take_pack_file()); noted only while its name still holds it.
    pack_file_.note(pack_path_.c_str(), written);
    return 0;
}

int Pack::fail_build()
{
    int code = get_error_code();
    if (body_.is_open())
        file_close(&body_);
    discard_body();
    discard_pack_file();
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
        return fail_build();
    }
    if (stop == BuildStop::CANCELLED)
        return fail_build();
    progress_report(progress, PROGRESS_COMPRESS_DONE, nullptr, -1);
    progress_report(progress, PROGRESS_PUMP, nullptr, 0);
    int rc = end_pack(method, progress);
    progress_report(progress, PROGRESS_PUMP, nullptr, 1);
    return rc;
}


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


// ---- Unpacking ----------------------------------------------------------------------------------

// Reads the table of contents from the header of the pack into entries_, each entry's target
// inside target_folder.
int Pack::read_table(const char16_t* pack_path, const char16_t* target_folder, const char* key,
                     const ProgressFn& progress)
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
    std::unordered_set<std::string> folders; // every folder the names pass through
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
        // A second entry of one name would silently replace the first, and a name that is a file
        // and a folder the others pass through would be written over or refused half-way: the
        // table is damaged or made up, and nothing is written. The message names the name given
        // twice: this entry's, or the folder on its way that an earlier entry gives as a file.
        const std::string file = u16_to_utf8(e.stored_name);
        std::string twice;
        if (!names_.insert(file).second || folders.count(file) != 0)
            twice = file;
        for (std::size_t cut = file.find('/'); twice.empty() && cut != std::string::npos;
             cut = file.find('/', cut + 1)) {
            std::string folder = file.substr(0, cut);
            if (names_.count(folder) != 0)
                twice = folder;
            folders.insert(std::move(folder));
        }
        if (!twice.empty()) {
            trace_error("Pack::extract_pack", "the table lists one name twice, or as a file and a folder");
            show_message(PACK_NAME_TWICE_MESSAGE, utf8_to_u16(twice));
            return fail(err::BAD_DATA);
        }
        char16_t joined[PATH_BUF_UNITS];
        if (!path_join(joined, target_folder, e.stored_name.c_str()))
            return 1;
        e.target = joined;
        entries_.push_back(std::move(e));
    }
    set_error_code(saved);
    return 0;
}

// Writes the records one after the other on this thread into the target folder (a
// TargetFolder); *end_pos gets the body's offset after the last record. A failure is told and
// undone here.
int Pack::unpack_serial(uint64_t body_size, void* target, const ProgressFn& progress, char16_t* first_path,
                        uint64_t* end_pos)
{
    TargetFolder& made = *static_cast<TargetFolder*>(target);
    uint64_t pos = 0, done = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        RecordSpan r;
        RecordCheck check = check_record(body_, body_size, pos, i, e, &r);
        if (check == RecordCheck::SIZE_REFUSED) {
            show_message(PACK_SIZE_MESSAGE, e.stored_name);
            made.undo();
            return fail(err::BAD_DATA);
        }
        if (check != RecordCheck::OK)
            return refuse_record(err::BAD_DATA, e, &made);
        int dir = -1;
        std::string leaf;
        bool existed = false;
        if (made.folder_of(e.stored_name, &dir, &leaf) || check_place(dir, leaf, &existed)) {
            trace_error("Pack::extract_pack", "record %zu refused (its place is taken or passes a link)", i);
            return refuse_record(err::CREATE, e, &made);
        }
        // The record is written under a temporary name and put in place here: a file that took its
        // place meanwhile is asked about, never replaced unseen. The user's Yes when the record
        // began is kept for that step.
        bool yes = false;
        ProgressFn report;
        if (progress)
            report = [&](unsigned code, const char16_t* text, int64_t value) {
                bool go = progress(code, text, value);
                if (code == PROGRESS_CONFIRM_OVERWRITE)
                    yes = go;
                return go;
            };
        FileId written;
        std::string pending;
        // A pack of one file (a password file's) holds it as its task's one file: its write-back
        // compares it whatever the bound on held files.
        if (decompress_into_folder(body_, r.offset, r.length, dir, leaf, e.target.c_str(), e.size, report, &pending,
                                   &written, entries_.size() == 1 ? PinKind::ONE : PinKind::ONE_OF_MANY)) {
            int code = get_error_code();
            if (code == err::BAD_DATA)
                trace_error("Pack::extract_pack", "record %zu refused (damaged, or not the size the table lists)", i);
            return refuse_record(code, e, &made);
        }
        bool replaced = false;
        if (put_record(dir, pending, written, leaf, r.name, path_is_in_work_dir(e.target.c_str()), yes,
                       progress, &replaced))
            return refuse_record(get_error_code(), e, &made);
        // A file in place is this unpacking's before its end is told: a cancel then takes it away.
        if (!existed && !replaced)
            made.made_file(e.stored_name, written);
        entries_[i].written = written;
        if (!progress_report(progress, PROGRESS_ITEM_END, nullptr, -1))
            return refuse_record(err::CANCELLED, e, &made);
        if (i == 0 && first_path)
            wstr_safe_copy(first_path, PATH_BUF_UNITS, e.target.c_str());
        pos = r.offset + r.length;
        done += e.size;
        if (!progress_report(progress, PROGRESS_DECOMPRESS_POS, nullptr, int64_t(done))) {
            made.undo();
            return fail(err::CANCELLED);
        }
    }
    *end_pos = pos;
    return 0;
}

int Pack::refuse_record(int code, const Entry& e, void* target)
{
    TargetFolder& made = *static_cast<TargetFolder*>(target);
    // A folder the target check refused was told by the check: the unpacking stops as cancelled.
    if (made.refused())
        code = err::CANCELLED;
    else
        show_target_failure(code, e.stored_name, e.target);
    made.undo();
    return fail(code);
}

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
    if (make_temp_file_name(temp, PATH_BUF_UNITS) || read_table(pack_path, target_folder, key, progress))
        return 1;

    body_path_ = temp;
    auto give_up = [&](int code) {
        if (body_.is_open())
            file_close(&body_);
        discard_body();
        return fail(code);
    };
    // The body's name was free when it was chosen: whatever took it since is another's and stays.
    FileId body_id;
    const FileId free_name;
    if (aes_decrypt_file(pack_path, body_path_.c_str(), key, progress, CryptTarget::temporary, &body_id, &free_name))
        return give_up(get_error_code());
    body_file_.note(body_path_.c_str(), body_id);
    progress_report(progress, PROGRESS_PUMP, nullptr, 1);
    uint64_t body_size = 0;
    if (open_body(&body_) || file_handle_size(body_, &body_size))
        return give_up(err::OPEN);

    uint64_t total = 0;
    for (const Entry& e : entries_)
        total += e.size; // each at most COMPRESS_SIZE_MAX, fewer than 2^32 of them: no overflow
    if (!progress_report(progress, PROGRESS_DECOMPRESS_BEGIN, nullptr, int64_t(total)))
        return give_up(err::CANCELLED);

    // Each record must be the entry the table names, in the table's order, and the terminator
    // must follow the last one. A failure takes away what this unpacking made.
    TargetFolder made;
    made.set_check(target_check_);
    if (made.open(target_folder)) {
        refuse_record(err::CREATE, entries_.empty() ? Entry() : entries_.front(), &made);
        return give_up(err::CREATE);
    }
    if (target_check_ && !target_check_(made.target_fd())) {
        made.undo();
        return give_up(err::CANCELLED);
    }
    uint64_t pos = 0;
    // On several threads when there are several files, else one file after the other here.
    const unsigned workers = worker_count(workers_, entries_.size());
    UnpackStop stop = workers > 1 ? unpack_parallel(body_size, &made, progress, workers, first_path, &pos)
                                  : UnpackStop::SERIAL;
    if (stop == UnpackStop::SERIAL && unpack_serial(body_size, &made, progress, first_path, &pos))
        stop = UnpackStop::FAILED;
    if (stop == UnpackStop::FAILED)
        return give_up(get_error_code());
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
