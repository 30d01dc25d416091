/*
 * Reads and writes documents as files, with optional compress and encrypt layers. FileReplacement
 * writes a new file under a temporary name in the target's folder, flushes it and renames it over
 * the target; its calls run begin(), then writing through handle() or replaced(), then commit().
 * TempFile and MemHold release temporary files and buffers on every return path. Loading peels the
 * "crypt" and then the "compress" layer through temporary files, reloading the document after each
 * one. The shared error code is saved and restored around cleanup, so the code a failure set is
 * the one the caller sees.
 */
#include "xml/XmlFiles.h"

#include "Crypt/AesFile.h"
#include "Crypt/Compress.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"
#include "xml/xml_node.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char LOAD_NAME[] = "xml::load_from_encrypted_file";

// Gives the UTF-8 form for POSIX calls, turning backslashes into slashes: u"docs\\a.xml" becomes
// "docs/a.xml".
std::string native(const std::u16string& path)
{
    std::string n = u16_to_utf8(path);
    for (char& c : n)
        if (c == '\\')
            c = '/';
    return n;
}

// Flushes a file or folder to disk.
int sync_path(const std::string& path, bool folder)
{
    // O_DIRECTORY makes a folder request fail on anything but a folder; the result is 1 on an open
    // or fsync failure and 0 otherwise, and the descriptor is closed either way.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return 1;
    int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? 0 : 1;
}

// Frees a mem_alloc'd buffer when it goes out of scope.
struct MemHold {
    char* p = nullptr;
    ~MemHold()
    {
        if (p)
            mem_free(p);
    }
};

// A temporary file of make_temp_file_name(), deleted when it goes out of scope: only while its
// name still holds it once its writer told which file it made (made noted), else by its name.
struct TempFile {
    // An empty path (path[0] == 0) means nothing to delete; remove() and forget() both leave it
    // empty, so a second call and the destructor do nothing.
    char16_t path[PATH_BUF_UNITS] = {};
    MadeFile made;
    int make() { return make_temp_file_name(path, PATH_BUF_UNITS); }
    // Nothing of the program's is under the name (its writer failed and left the name as it was).
    void forget()
    {
        made.forget();
        path[0] = 0;
    }
    void remove()
    {
        if (path[0]) {
            // Deleting must not overwrite the error code of the failure this cleanup runs under.
            int saved = get_error_code();
            if (made.noted())
                made.remove();
            else
                file_delete(path);
            set_error_code(saved);
            path[0] = 0;
        }
    }
    ~TempFile() { remove(); }
};

// Writes text as the whole content of a file just made, open as h.
int write_text_to(FileHandle h, const std::string& text)
{
    // The handle stays open: a FileReplacement owns it. DISK_FULL is passed on, and any other
    // failure becomes WRITE.
    if (file_write(h, text.data(), text.size()))
        return fail(get_error_code() == err::DISK_FULL ? err::DISK_FULL : err::WRITE);
    return 0;
}

// Writes text as the whole content of a file that exists or may be created.
int write_text_to(const char16_t* path, const std::string& text, bool create)
{
    FileHandle h;
    if (create ? file_create(&h, path) : file_open(&h, path, 0))
        return fail(err::CREATE);
    int rc = file_write(h, text.data(), text.size());
    // Read before file_close, so the close cannot replace the write's error code.
    int code = get_error_code();
    file_close(&h);
    return rc ? fail(code == err::DISK_FULL ? err::DISK_FULL : err::WRITE) : 0;
}

} // namespace

// ---- FileReplacement ----------------------------------------------------------------------------

FileReplacement::~FileReplacement()
{
    discard();
}

void FileReplacement::discard()
{
    if (file_.is_open())
        file_close(&file_);
    // An empty temp_ means nothing was made, or commit() already moved the file onto the target;
    // that file must not be removed.
    if (!temp_.empty()) {
        int saved = get_error_code();
        made_.remove(); // only while the name still holds the file made
        set_error_code(saved);
        temp_.clear();
    }
}

void FileReplacement::replaced(const FileId& id)
{
    // The file begin() made no longer sits under the name, so its handle is dropped and the new id
    // is noted in its place.
    if (file_.is_open())
        file_close(&file_);
    made_.note(temp_.c_str(), id);
}

int FileReplacement::begin(const char16_t* target, unsigned mode)
{
    // Drops a temporary file from an earlier begin() on this object.
    discard();
    if (!path_is_valid(target))
        return fail(err::BAD_PARAMETER);
    target_ = target;
    // cut stops just after the last separator: u"docs/a.xml" gives folder u"docs/", and u"a.xml"
    // gives an empty folder, so the temporary file is made in the current folder; u"docs/" leaves
    // cut at the end.
    std::size_t cut = target_.size();
    while (cut > 0 && !path_is_separator(target_[cut - 1]))
        --cut;
    if (cut == target_.size())
        return fail(err::BAD_PARAMETER); // a folder, not a file
    std::u16string folder = target_.substr(0, cut);
    // A one-unit folder such as u"/" is never created. Trailing separators are stripped (u"docs//"
    // becomes u"docs"), and a failed dir_create is accepted when the folder exists afterwards.
    if (!folder.empty() && folder.size() > 1 && !dir_exists(folder.c_str())) {
        std::u16string f = folder;
        while (f.size() > 1 && path_is_separator(f.back()))
            f.pop_back();
        if (dir_create(f.c_str()) && !dir_exists(f.c_str()))
            return fail(err::CREATE);
    }
    // The counter is shared by every replacement in the process, and the process id sets processes
    // apart, giving names such as ".~4242_7.tmp".
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".~" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1)) + ".tmp";
        std::u16string temp = folder + utf8_to_u16(name);
        if (!path_is_valid(temp.c_str()))
            return fail(err::BUFFER_LENGTH);
        // O_EXCL never opens an existing file: EEXIST moves on to the next number, up to 100
        // tries, and any other error fails.
        int fd = ::open(native(temp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return fail(err::CREATE);
        }
        // A private mode is set exactly, whatever the process's mask.
        if ((mode & 077) == 0)
            ::fchmod(fd, mode);
        if (made_.note(temp.c_str(), fd)) {
            // Not known as made (no descriptor left to hold it by): an empty file stays.
            ::close(fd);
            return fail(err::CREATE);
        }
        // temp_ is set only once the file is noted and held, so discard() never removes a name
        // this object did not make.
        file_.set(fd);
        temp_ = temp;
        return 0;
    }
    return fail(err::CREATE);
}

int FileReplacement::commit()
{
    if (temp_.empty())
        return fail(err::BAD_PARAMETER);
    std::string temp = native(temp_), target = native(target_);
    // When replaced() closed the handle, the file now under the temporary name is flushed by
    // reopening its path.
    const bool synced = file_.is_open() ? ::fsync(file_.fd()) == 0 : sync_path(temp, false) == 0;
    if (!synced) {
        discard();
        return fail(err::WRITE);
    }
    if (file_.is_open())
        file_close(&file_); // flushed above
    // Only the file made goes over the target: another's file under the temporary name stays
    // there, and the target as it was.
    std::size_t slash = target.rfind('/');
    // The temporary file lives in the target's folder, so only the target's last component is
    // passed: "docs/a.xml" gives "a.xml".
    if (made_.rename_over(target.substr(slash == std::string::npos ? 0 : slash + 1)) != 0) {
        const int code = errno == EEXIST ? err::ALREADY_EXIST : err::RENAME;
        if (code == err::ALREADY_EXIST)
            trace_error("FileReplacement::commit", "%s holds a file the program did not make: it stays", temp.c_str());
        // discard() removes the temporary file only while it is still the one made; the target is
        // untouched.
        discard();
        return fail(code);
    }
    // Cleared before the destructor runs, so the renamed file is not removed. The folder flush
    // makes the rename durable; its result is ignored because the target is already replaced.
    // Folders: "a.xml" gives ".", "/a.xml" gives "/", "docs/a.xml" gives "docs".
    temp_.clear();
    sync_path(slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash), true);
    return 0;
}

int file_write_replace(const char16_t* target, const void* data, std::size_t n, unsigned mode)
{
    FileReplacement r;
    if (r.begin(target, mode))
        return 1;
    const int fd = r.handle().fd();
    const char* p = static_cast<const char*>(data);
    // Short writes advance p, and EINTR retries. On any failed return, r's destructor discards the
    // temporary file. ENOSPC becomes DISK_FULL.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return fail(errno == ENOSPC ? err::DISK_FULL : err::WRITE);
        p += w;
        n -= std::size_t(w);
    }
    return r.commit();
}

// ---- Loading ------------------------------------------------------------------------------------

int xml::load(handle_t* out, const char16_t* path)
{
    // Set first, so no failure leaves a handle from an earlier call.
    if (out)
        *out = NO_HANDLE;
    if (!path_is_valid(path))
        return fail(err::BAD_PARAMETER);
    MemHold data;
    std::size_t len = 0;
    if (file_read_all(path, &data.p, &len))
        return 1;
    // Asks the arena for blocks a quarter of the file's length, clamped to 32 bits: a 1 MiB file
    // gives 256 KiB.
    arena_.raise_block_size(uint32_t(std::min<uint64_t>(len / 4, UINT32_MAX)));
    if (parse(out, data.p, len, nullptr))
        return 1;
    slots_[0].root->flags = 0;
    return 0;
}

int xml::load_from_encrypted_file(handle_t* out, const char16_t* path, const char* expected_root, const char* key,
                                  unsigned options)
{
    if (out)
        *out = NO_HANDLE;
    if (!path)
        return fail(err::BAD_PARAMETER);
    if (!path_is_valid(path))
        return fail(err::BAD_PARAMETER);
    const std::u16string file = path;
    const std::string file_utf8 = u16_to_utf8(file);
    const char* type = expected_root ? expected_root : "";
    // The name of handle 0's root, empty when there is no root or no name, cut to 31 characters.
    auto root_name = [this]() {
        std::string name = slots_[0].root && slots_[0].root->name ? slots_[0].root->name : "";
        if (name.size() > 31)
            name.resize(31);
        return name;
    };

    if (load(out, path))
        return 1;
    std::string root = root_name();
    if ((options & LOAD_REQUIRE_ENCRYPTED) && root != "crypt") {
        clear();
        trace_error(LOAD_NAME, "Not encrypted (file=%s,type=%s)", file_utf8.c_str(), type);
        return fail(err::BAD_DATA);
    }
    // Both are declared before either layer, so every early return deletes whatever temporary file
    // exists.
    TempFile decrypted, decompressed;
    const char16_t* current = path;
    if (root == "crypt") {
        // The layer document is no longer needed: the decrypt step reads the file itself.
        clear();
        if (decrypted.make())
            return 1;
        // The name was free when it was chosen: a file that took it since is another's and stays.
        FileId written;
        const FileId free_name;
        if (aes_decrypt_file(current, decrypted.path, key, {}, CryptTarget::durable, &written, &free_name)) {
            int code = get_error_code();
            // forget(), not remove(): the decrypt step failed, so nothing of the program's is
            // under the name.
            decrypted.forget();
            trace_error(LOAD_NAME, "Decrypt error (file=%s,type=%s)", file_utf8.c_str(), type);
            return fail(code);
        }
        if (decrypted.made.note(decrypted.path, written)) {
            decrypted.forget(); // its name holds another file now: that one stays
            trace_error(LOAD_NAME, "Decrypt error (file=%s,type=%s)", file_utf8.c_str(), type);
            return fail(err::OPEN);
        }
        // The format does not detect a wrong key: the decrypted bytes are then no document.
        if (load(out, decrypted.path)) {
            int code = get_error_code();
            clear();
            trace_error(LOAD_NAME, "Decrypt error (file=%s,type=%s)", file_utf8.c_str(), type);
            return fail(code);
        }
        // The compress layer, if any, reads the decrypted file instead of the original.
        current = decrypted.path;
        root = root_name();
    }
    if (root == "compress") {
        clear();
        if (decompressed.make())
            return 1;
        FileId written;
        int rc = decompress_file(current, decompressed.path, {}, &written);
        int code = get_error_code();
        // The decrypted input is deleted once decompression ends, whether it worked or not; code
        // was taken first.
        decrypted.remove();
        if (rc) {
            decompressed.forget(); // the name as it was: nothing of the program's is under it
            trace_error(LOAD_NAME, "Decompress error (file=%s,type=%s)", file_utf8.c_str(), type);
            return fail(code);
        }
        if (decompressed.made.note(decompressed.path, written)) {
            decompressed.forget(); // its name holds another file now: that one stays
            trace_error(LOAD_NAME, "Decompress error (file=%s,type=%s)", file_utf8.c_str(), type);
            return fail(err::OPEN);
        }
        if (load(out, decompressed.path)) {
            code = get_error_code();
            clear();
            return fail(code);
        }
        root = root_name();
    }
    // Both are no-ops for a layer that was not present.
    decrypted.remove();
    decompressed.remove();
    if (!expected_root || root == expected_root)
        return 0;
    clear();
    // load() wrote a handle that clear() has just invalidated.
    if (out)
        *out = NO_HANDLE;
    trace_error(LOAD_NAME, "xml root error (expected=%s,actual=%s)", expected_root, root.c_str());
    return fail(err::BAD_DATA);
}

// ---- Writing ------------------------------------------------------------------------------------

int xml::write_file(handle_t h, const char16_t* path, int mode)
{
    if (bad_handle(h) || !path_is_valid(path))
        return fail(err::BAD_PARAMETER);
    std::string text;
    // Any mode other than MODE_STANDARD is written compact.
    if (to_std_string(h, nullptr, &text, mode == MODE_STANDARD ? MODE_STANDARD : MODE_COMPACT))
        return 1;
    FileReplacement r;
    if (r.begin(path))
        return 1;
    // On failure, r's destructor deletes the temporary file and the target stays.
    if (write_text_to(r.handle(), text))
        return 1;
    return r.commit();
}

int xml::save(handle_t h, const char16_t* path, unsigned flags, const char* key)
{
    // Unknown bits are dropped; with no layer left, the plain compact write is used.
    flags &= SAVE_COMPRESS | SAVE_ENCRYPT;
    if (flags == 0)
        return write_file(h, path, MODE_COMPACT);
    if (bad_handle(h) || !path_is_valid(path))
        return fail(err::BAD_PARAMETER);
    std::string text;
    if (to_std_string(h, nullptr, &text, MODE_COMPACT))
        return 1;
    TempFile plain, packed;
    // The layer functions read from a path, so the plain text goes to a temporary file first.
    if (plain.make() || write_text_to(plain.path, text, true))
        return 1;
    FileReplacement r;
    if (r.begin(path))
        return 1;
    const char16_t* source = plain.path;
    if (flags & SAVE_COMPRESS) {
        int rc = 0;
        // Both layers compress into packed and then encrypt from it; compression alone writes
        // straight into the replacement's handle.
        if (flags & SAVE_ENCRYPT)
            rc = packed.make() || compress_file(plain.path, packed.path, nullptr, {}, COMPRESS_PPMD);
        else
            rc = compress_to_handle(plain.path, r.handle(), nullptr, {}, COMPRESS_PPMD);
        if (rc)
            return 1;
        plain.remove();
        // source is only read by the encrypt step, which runs with packed set whenever compression
        // also ran.
        source = packed.path[0] ? packed.path : nullptr;
    }
    if (flags & SAVE_ENCRYPT) {
        // The encrypted file replaces the empty one begin() made, and nothing else.
        FileId written;
        // The encrypted file is written under the replacement's temporary name, given the id of
        // the empty file begin() made.
        if (aes_encrypt_file(source, r.temp_path(), key, nullptr, nullptr, {}, CryptTarget::durable, &written,
                             &r.temp_id()))
            return 1;
        if (!file_exists(r.temp_path()))
            return fail(err::CREATE);
        // commit() then renames the encrypted file, not the one begin() made.
        r.replaced(written);
    }
    return r.commit();
}

int xml::add_subtree_from_file(handle_t h, const char* path, const char16_t* file)
{
    if (bad_handle(h) || !path || !path_is_valid(file))
        return fail(err::BAD_PARAMETER);
    MemHold data;
    std::size_t len = 0;
    if (file_read_all(file, &data.p, &len))
        return 1;
    return add_subtree_from_text(h, path, data.p);
}

int xml::add_subtree_from_encrypted_file(handle_t h, const char* path, const char16_t* file,
                                         const char* expected_root, const char* key)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    // The layers are peeled into a separate document, whose compact text is then added below path.
    xml temp;
    if (temp.load_from_encrypted_file(nullptr, file, expected_root, key))
        return 1;
    MemHold text;
    // Handle 0: the load above was given no output handle, and the loaded root is the one
    // root_name() reads at slot 0.
    if (temp.to_string(0, nullptr, &text.p, MODE_COMPACT))
        return 1;
    return add_subtree_from_text(h, path, text.p);
}

int crypt_header_field(const char16_t* path, const char* name, std::string* out)
{
    // Cleared first, so a failure or a missing child leaves it empty.
    out->clear();
    std::string text;
    xml doc;
    const char* end = nullptr;
    if (aes_read_header(path, &text) != 0 || doc.parse(nullptr, text.data(), text.size(), &end) != 0)
        return 1;
    std::string at = std::string("crypt/") + name;
    const char* t = nullptr;
    // A missing child still returns 0, with out empty.
    if (doc.exists_h0(at.c_str()) && doc.get_text_ptr_h0(at.c_str(), &t) == 0 && t)
        *out = t;
    return 0;
}
