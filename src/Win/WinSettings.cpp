/*
 * Maps a store, a key and a value name to one file below the user or the machine folder, and reads
 * or replaces that file under one process-wide mutex. The public functions resolve the path with
 * value_file (through key_folder and store_folder), then read it with read_value or write it with
 * write_value. Encryption and decryption run outside the lock. Plain and coded texts are held in
 * WipedText or MemText, so they are wiped when they leave scope. company_name and profile_name
 * supply the null key and are read or changed only under store_lock.
 */
#include "Win/WinSettings.h"

#include "Crypt/AES.h"
#include "Crypt/AesFile.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"
#include "xml/XmlFiles.h"
#include "xml/xml.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char16_t DEFAULT_COMPANY[] = u"Morvane Kft";
const char16_t DEFAULT_PROFILE[] = u"Osmundel";

// A function-local static, so the mutex is constructed on first use, whatever the order in which
// other files build their static objects.
std::mutex& store_lock()
{
    static std::mutex m;
    return m;
}

// Guarded by store_lock().
std::u16string& company_name()
{
    static std::u16string s = DEFAULT_COMPANY;
    return s;
}
std::u16string& profile_name()
{
    static std::u16string s = DEFAULT_PROFILE;
    return s;
}

// A text that is wiped when it goes out of scope (settings may hold login data).
struct WipedText {
    std::string s;
    // Wipes the bytes in use before the string releases its buffer.
    ~WipedText() { secure_wipe(s.data(), s.size()); }
};

struct MemText {
    char* p = nullptr;
    // p is owned here: the text returned by the AES calls is wiped up to its first NUL and
    // released with mem_free.
    ~MemText()
    {
        if (p) {
            secure_wipe(p, std::strlen(p));
            mem_free(p);
        }
    }
};

// Used for key parts and value names alike. Refusing "." and ".." keeps every part a real child
// name of the folder above it.
bool bad_part(std::u16string_view part)
{
    return part.empty() || part == u"." || part == u"..";
}

// Must be called with store_lock held, because it reads the shared application names. A non-null
// key is returned as given.
std::u16string key_locked(const char16_t* key)
{
    if (key)
        return key;
    return u"Software\\" + company_name() + u"\\" + profile_name() + u"\\Settings";
}

// The folder of the store itself.
int store_folder(SettingsRoot root, std::string* out)
{
    // Trailing slashes are trimmed and a root of "/" becomes an empty prefix. Examples: unset, ""
    // or "/" give /etc/osmundel, and "/opt/x/" gives /opt/x/etc/osmundel.
    if (root == SETTINGS_MACHINE) {
        const char* r = std::getenv("OSMUNDEL_ROOT");
        std::string base = (r && *r) ? r : "/";
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        *out = (base == "/" ? "" : base) + "/etc/osmundel";
        return 0;
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME is used only when it is absolute. Otherwise HOME/.config is used, and with
    // HOME unset or empty there is no user store.
    if (xdg && xdg[0] == '/') {
        *out = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home)
            return fail(err::ERROR);
        *out = std::string(home) + "/.config";
    }
    while (out->size() > 1 && out->back() == '/')
        out->pop_back();
    return 0;
}

// The folder of a key: the store's folder and the key's parts as described in the header.
int key_folder(SettingsRoot root, const char16_t* key, std::string* out)
{
    if (root != SETTINGS_USER && root != SETTINGS_MACHINE)
        return fail(err::BAD_PARAMETER);
    if (store_folder(root, out))
        return 1;
    std::u16string k = key_locked(key);
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    // The loop runs up to i == k.size() so that the last part is closed like the others. Empty
    // runs between separators add no part. Example: Software\A\\B/ gives the parts Software, A and
    // B.
    for (std::size_t i = 0; i <= k.size(); ++i) {
        if (i < k.size() && !path_is_separator(k[i]))
            continue;
        if (i > start) {
            std::u16string part = k.substr(start, i - start);
            if (bad_part(part))
                return fail(err::BAD_PARAMETER);
            parts.push_back(part);
        }
        start = i + 1;
    }
    std::size_t skip = 0;
    if (!parts.empty() && wstr_nicmp(parts[0].c_str(), u"Software", 9) == 0)
        skip = root == SETTINGS_MACHINE ? 2 : 1;
    for (std::size_t i = skip; i < parts.size(); ++i)
        *out += "/" + u16_to_utf8(parts[i]);
    return 0;
}

int value_file(SettingsRoot root, const char16_t* key, const char16_t* value, std::string* out)
{
    if (!value)
        return fail(err::BAD_PARAMETER);
    std::u16string_view v(value);
    if (bad_part(v))
        return fail(err::BAD_PARAMETER);
    // A separator would split the value name into folders, so the name must be a single component.
    for (char16_t c : v)
        if (path_is_separator(c))
            return fail(err::BAD_PARAMETER);
    if (key_folder(root, key, out))
        return 1;
    *out += "/" + u16_to_utf8(v);
    return 0;
}

// Creates the missing folders of path (mode 0700).
int make_folders(const std::string& folder)
{
    std::string at;
    std::size_t i = 0;
    while (i <= folder.size()) {
        // Searching from i + 1 skips the slash the previous pass stopped on, so each pass adds one
        // component: /a/b creates /a, then /a/b.
        std::size_t slash = folder.find('/', i + 1);
        if (slash == std::string::npos)
            slash = folder.size();
        at = folder.substr(0, slash);
        // An existing entry gives EEXIST and is accepted. The stat below catches an existing entry
        // that is not a folder.
        if (!at.empty() && ::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(err::CREATE);
        i = slash;
        if (slash == folder.size())
            break;
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(err::CREATE);
    return 0;
}

int write_value(const std::string& path, const std::string& text)
{
    // value_file always appends "/" and the name, so everything before the last slash is the
    // value's folder.
    if (make_folders(path.substr(0, path.rfind('/'))))
        return 1;
    std::u16string wide = utf8_to_u16(path);
    return file_write_replace(wide.c_str(), text.data(), text.size(), 0600);
}

// Reads a value file: 1 (code 1) when missing or too long to be a value.
int read_value(const std::string& path, WipedText* out)
{
    // O_NOFOLLOW refuses a value file that is a symbolic link, and O_CLOEXEC keeps the descriptor
    // from being inherited across exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail(err::ERROR);
    struct stat st;
    // A value of SETTINGS_VALUE_MAX units or more is not read; UTF-8 needs at most 3 bytes a unit.
    const std::size_t max_bytes = SETTINGS_VALUE_MAX * 3;
    // Example: 65536 units times 3 bytes is 196608, so a file of 196608 bytes or more is refused
    // before it is read. The unit count is checked again after conversion.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) >= max_bytes) {
        ::close(fd);
        return fail(err::ERROR);
    }
    out->s.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    // Reads until the size reported by fstat is filled, or until end of file or an error. A file
    // that shrank in the meantime keeps only the bytes actually read.
    while (got < out->s.size()) {
        ssize_t n = ::read(fd, out->s.data() + got, out->s.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    out->s.resize(got);
    // Everything from the first NUL byte on is dropped.
    if (std::memchr(out->s.data(), 0, out->s.size()))
        out->s.resize(std::strlen(out->s.c_str()));
    if (utf8_to_u16(out->s).size() >= SETTINGS_VALUE_MAX)
        return fail(err::ERROR);
    return 0;
}

// Reads a stored value as it is kept (coded or not), under the store lock.
int load_value(SettingsRoot root, const char16_t* key, const char16_t* value, WipedText* out)
{
    // The lock covers both path resolution and the read, because key_locked reads the shared
    // application names.
    std::lock_guard<std::mutex> lock(store_lock());
    std::string path;
    return value_file(root, key, value, &path) || read_value(path, out) ? 1 : 0;
}

int encrypt_text(const char* plain, WipedText* out)
{
    MemText coded;
    // The text is copied into out; MemText then wipes and frees the returned buffer.
    if (aes_encrypt_string(plain, &coded.p, nullptr))
        return 1;
    out->s = coded.p ? coded.p : "";
    return 0;
}

int decrypt_text(const std::string& coded, WipedText* out)
{
    MemText plain;
    if (aes_decrypt_string(coded.c_str(), &plain.p, nullptr))
        return 1;
    out->s = plain.p ? plain.p : "";
    return 0;
}

} // namespace

void settings_set_application(const char16_t* company, const char16_t* profile)
{
    std::lock_guard<std::mutex> lock(store_lock());
    // Null or empty names fall back to the defaults, so the application key never has an empty
    // part.
    company_name() = (company && *company) ? company : DEFAULT_COMPANY;
    profile_name() = (profile && *profile) ? profile : DEFAULT_PROFILE;
}

std::u16string settings_key()
{
    std::lock_guard<std::mutex> lock(store_lock());
    return key_locked(nullptr);
}

int settings_folder(SettingsRoot root, const char16_t* key, std::u16string* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    std::lock_guard<std::mutex> lock(store_lock());
    std::string folder;
    if (key_folder(root, key, &folder))
        return 1;
    *out = utf8_to_u16(folder);
    return 0;
}

int settings_value_path(SettingsRoot root, const char16_t* key, const char16_t* value, std::u16string* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    std::lock_guard<std::mutex> lock(store_lock());
    std::string path;
    if (value_file(root, key, value, &path))
        return 1;
    *out = utf8_to_u16(path);
    return 0;
}

int reg_save_xml(const char16_t* value, xml* doc, SettingsRoot root, const char16_t* key)
{
    if (!doc)
        return fail(err::BAD_PARAMETER);
    WipedText plain, coded;
    // Serialising and encrypting happen before the lock is taken; only path resolution and the
    // write are serialised.
    if (doc->to_std_string(0, nullptr, &plain.s, xml::MODE_COMPACT) || encrypt_text(plain.s.c_str(), &coded))
        return 1;
    std::lock_guard<std::mutex> lock(store_lock());
    std::string path;
    if (value_file(root, key, value, &path))
        return 1;
    return write_value(path, coded.s);
}

int reg_save_string(const char16_t* value, const char16_t* text, SettingsRoot root, const char16_t* key,
                    bool encrypt)
{
    WipedText plain, coded;
    // A null or empty text is not encrypted, because that case deletes the value below.
    if (text && *text) {
        plain.s = u16_to_utf8(text);
        if (encrypt) {
            if (encrypt_text(plain.s.c_str(), &coded))
                return 1;
        } else {
            coded.s = plain.s;
        }
    }
    std::lock_guard<std::mutex> lock(store_lock());
    std::string path;
    if (value_file(root, key, value, &path))
        return 1;
    if (!text || !*text) {
        // A value that is already missing counts as deleted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(err::DELETE);
        return 0;
    }
    return write_value(path, coded.s);
}

int reg_load_xml(const char16_t* value, xml* doc, const char* root_name, SettingsRoot root, const char16_t* key)
{
    if (!doc || !root_name)
        return fail(err::BAD_PARAMETER);
    WipedText coded, plain;
    if (load_value(root, key, value, &coded))
        return 1;
    // An existing but empty file is a failure here, whereas reg_load_string treats it as an empty
    // string.
    if (coded.s.empty())
        return fail(err::ERROR);
    if (decrypt_text(coded.s, &plain))
        return 1;
    // rc is kept so that a good parse with the wrong root returns 0 and a failed parse returns rc.
    // In both cases doc is first reset to a new document whose root is root_name.
    int rc = doc->parse(nullptr, plain.s.c_str(), plain.s.size(), nullptr);
    if (rc == 0) {
        char name[256];
        if (doc->get_root_name_h0(name, sizeof name) == 0 && std::strcmp(name, root_name) == 0)
            return 0;
    }
    doc->create_h0(root_name);
    return rc;
}

int reg_load_string(const char16_t* value, char16_t* out, std::size_t size, SettingsRoot root, const char16_t* key,
                    bool decrypt)
{
    if (!out || size == 0)
        return fail(err::BAD_PARAMETER);
    out[0] = 0;
    WipedText coded, plain;
    if (load_value(root, key, value, &coded))
        return 1;
    if (coded.s.empty())
        return 0;
    if (!decrypt)
        plain.s = coded.s;
    else if (decrypt_text(coded.s, &plain))
        return 1;
    std::u16string wide = utf8_to_u16(plain.s);
    // The copy is cut to size - 1 units. The temporary wide copy holds the plain text, so it is
    // wiped explicitly.
    wstr_safe_copy(out, size, wide.c_str());
    secure_wipe(wide.data(), wide.size() * sizeof(char16_t));
    return 0;
}

int settings_load_builtin_key()
{
    WipedText text;
    // The empty key names the machine store's folder itself, so this reads the file BuiltinKey
    // there, as stored and without decryption.
    if (load_value(SETTINGS_MACHINE, u"", u"BuiltinKey", &text))
        return 1;
    // Leading and trailing blanks and line breaks are trimmed with two indices before the
    // hexadecimal text is passed to the AES layer.
    std::size_t a = 0, b = text.s.size();
    while (a < b && char_is_space(text.s[a]))
        ++a;
    while (b > a && char_is_space(text.s[b - 1]))
        --b;
    std::string hex(text.s, a, b - a);
    int rc = aes_set_builtin_key_hex(hex.c_str());
    secure_wipe(hex.data(), hex.size());
    return rc;
}
