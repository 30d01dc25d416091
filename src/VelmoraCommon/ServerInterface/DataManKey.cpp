// DataMan: the vault key held in memory, the key files for the user interface and the command
// "set_ledrin_key".
#include "VelmoraCommon/ServerInterface/DataManState.h"

#include "Crypt/AES.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/VaultKey.h"
#include "xml/StrUtil.h"

#include <cstring>
#include <string>

namespace DataMan {

using namespace detail;

namespace {

// UTF-16 to UTF-8 in a string that is wiped when it goes out of scope.
struct Secret {
    std::string s;
    explicit Secret(const char16_t* text)
    {
        if (text)
            s = u16_to_utf8(text);
    }
    ~Secret()
    {
        // Only size() bytes are wiped, which covers the converted text.
        if (!s.empty())
            secure_wipe(s.data(), s.size());
    }
};

} // namespace

int put_ledrin_key(const char* key)
{
    State& s = st();
    // A null or empty key clears everything held: the masked key, the clear buffer, the flag and
    // the recorded login name.
    if (!key || !*key) {
        secure_wipe(s.masked_key, sizeof s.masked_key);
        secure_wipe(s.key_buffer, sizeof s.key_buffer);
        s.key_held = false;
        s.key_ledrin.clear();
        return 0;
    }
    // The key must be exactly LEDRIN_KEY_CHARS long, and strnlen stops at LEDRIN_KEY_SIZE on a
    // longer or unterminated input. A wrong length returns -1 without calling fail.
    if (strnlen(key, LEDRIN_KEY_SIZE) != LEDRIN_KEY_CHARS)
        return -1;
    {
        KeepErrorCode keep;
        // The login name of the vault current when the key is stored is kept with it; it is empty
        // when no document is loaded.
        s.key_ledrin = s.doc.is_valid_h0() ? text_or_empty(s.doc, 0, "DataMan/cur_ledrin/ledrin/ledrin_login_name")
                                           : std::string();
    }
    // The key is stored XORed with VAULT_KEY_MASK and is unmasked only on read, with a terminator
    // at index LEDRIN_KEY_CHARS.
    for (std::size_t i = 0; i < LEDRIN_KEY_CHARS; ++i)
        s.masked_key[i] = static_cast<unsigned char>(key[i]) ^ VAULT_KEY_MASK;
    s.masked_key[LEDRIN_KEY_CHARS] = 0;
    s.key_held = true;
    return 0;
}

bool has_ledrin_key()
{
    return st().key_held;
}

const char* get_ledrin_key(char* buffer)
{
    State& s = st();
    // With a null buffer the result goes into the shared key_buffer, which the next call
    // overwrites and clearing wipes. A caller's buffer must hold LEDRIN_KEY_CHARS + 1 bytes.
    char* out = buffer ? buffer : s.key_buffer;
    if (!s.key_held) {
        out[0] = 0;
        return out;
    }
    for (std::size_t i = 0; i < LEDRIN_KEY_CHARS; ++i)
        out[i] = static_cast<char>(s.masked_key[i] ^ VAULT_KEY_MASK);
    out[LEDRIN_KEY_CHARS] = 0;
    return out;
}

int get_pack_key(char* out, std::size_t size)
{
    // The checks run in this order: null buffer, no open vault, short buffer, then no key held.
    if (out && size)
        out[0] = 0;
    if (!out)
        return fail(err::BAD_PARAMETER);
    if (!st().cur_ledrin_open)
        return fail(err::OPEN);
    if (size < LEDRIN_KEY_SIZE)
        return fail(err::BUFFER_LENGTH);
    if (!st().key_held)
        return fail(err::NO_LEDRIN_KEY);
    get_ledrin_key(out);
    return 0;
}

int get_pack_key_wide(char16_t* out, std::size_t size)
{
    if (out && size)
        out[0] = 0;
    if (!out)
        return fail(err::BAD_PARAMETER);
    char key[LEDRIN_KEY_SIZE];
    // The key is fetched before the wide buffer size is checked, so the local copy is wiped on
    // that failure too. An error from get_pack_key returns 1 with its own code already set.
    if (get_pack_key(key, sizeof key) != 0)
        return 1;
    if (size < LEDRIN_KEY_SIZE) {
        secure_wipe(key, sizeof key);
        return fail(err::BUFFER_LENGTH);
    }
    // Key bytes become the characters of the same value (keys are ASCII when generated).
    for (std::size_t i = 0; i < LEDRIN_KEY_CHARS; ++i)
        out[i] = static_cast<unsigned char>(key[i]);
    out[LEDRIN_KEY_CHARS] = 0;
    secure_wipe(key, sizeof key);
    return 0;
}

int write_key_file(const char16_t* ledrin_login_name, const char16_t* path, const char* key, const char* password)
{
    return key_file_write(ledrin_login_name, path, key, password);
}

int read_key_file(const char16_t* ledrin_login_name, const char16_t* path, char* out, std::size_t size,
                  const char* password)
{
    return key_file_read(ledrin_login_name, path, out, size, password);
}

int load_key_file(const char16_t* ledrin_login_name, const char16_t* path, char16_t* out, std::size_t size,
                  const char16_t* password)
{
    if (out && size)
        out[0] = 0;
    // size must leave room for the terminator after LEDRIN_KEY_CHARS units.
    if (!ledrin_login_name || !*ledrin_login_name || !out || size <= LEDRIN_KEY_CHARS)
        return fail(err::BAD_PARAMETER);
    Secret pass(password);
    char key[LEDRIN_KEY_SIZE];
    // Every read failure is reported as BAD_DATA, whatever the cause, and the partial key is
    // wiped.
    if (read_key_file(ledrin_login_name, path, key, sizeof key, pass.s.c_str()) != 0) {
        secure_wipe(key, sizeof key);
        return fail(err::BAD_DATA);
    }
    for (std::size_t i = 0; i < LEDRIN_KEY_CHARS; ++i)
        out[i] = static_cast<unsigned char>(key[i]);
    out[LEDRIN_KEY_CHARS] = 0;
    secure_wipe(key, sizeof key);
    return 0;
}

int save_key_file_as(const char16_t* ledrin_login_name, const char16_t* target, const char16_t* key,
                     const char16_t* password)
{
    Secret k(key), pass(password);
    // A null key yields an empty Secret, so it fails the length check.
    if (!ledrin_login_name || !*ledrin_login_name || !target || k.s.size() != LEDRIN_KEY_CHARS) {
        show_text_id(err::OPERATION_FAILED, mb::OK | mb::ICONERROR);
        return fail(err::BAD_PARAMETER);
    }
    // A target without an extension (no "." at all, or a separator after the last one) is a
    // folder and gets the name "<vault login name>.OsmundelKey".
    std::u16string t = target;
    std::size_t dot = t.rfind(u'.');
    // For example, "C:\keys.d\vault" has a separator after its last '.', so it is a folder, while
    // "C:\keys\my.key" is a file.
    bool folder = dot == std::u16string::npos || t.find_first_of(u"/\\", dot) != std::u16string::npos;
    char16_t path[PATH_BUF_UNITS];
    if (folder) {
        std::u16string name = std::u16string(ledrin_login_name) + KEY_FILE_EXTENSION;
        if (!path_join(path, target, name.c_str())) {
            show_text_id(err::OPERATION_FAILED, mb::OK | mb::ICONERROR);
            return fail(err::BAD_DATA);
        }
    } else {
        // A file target longer than PATH_MAX_UNITS is refused before it is copied into the fixed
        // buffer.
        if (t.size() > PATH_MAX_UNITS) {
            show_text_id(err::OPERATION_FAILED, mb::OK | mb::ICONERROR);
            return fail(err::BAD_DATA);
        }
        wstr_safe_copy(path, PATH_BUF_UNITS, target);
    }
    if (write_key_file(ledrin_login_name, path, k.s.c_str(), pass.s.c_str()) != 0) {
        // A create failure shows message 16111 with the full path; any other failure shows the
        // generic message. Both return BAD_DATA.
        if (get_error_code() == err::CREATE)
            show_text(rc_format_args(16111, {std::u16string_view(path)}), mb::OK | mb::ICONERROR);
        else
            show_text_id(err::OPERATION_FAILED, mb::OK | mb::ICONERROR);
        return fail(err::BAD_DATA);
    }
    return 0;
}

bool has_ledrin_key_stamp()
{
    KeepErrorCode keep;
    // A stamp in the cached catalog means the vault already has a key, which is why set_ledrin_key
    // refuses to set another.
    return !text_or_empty(st().doc, 0, "DataMan/cur_ledrin/ledrin_catalog/ledrin_key_stamp").empty();
}

int set_ledrin_key(const char16_t* key)
{
    if (has_ledrin_key_stamp()) {
        show_text_id(11121, mb::OK | mb::ICONERROR);
        return fail(11121);
    }
    Secret k(key);
    if (k.s.size() != LEDRIN_KEY_CHARS) {
        show_text_id(err::OPERATION_FAILED, mb::OK | mb::ICONERROR);
        return fail(err::BAD_PARAMETER);
    }
    // The login name is read once here and used both in the request and in the stamp computed from
    // the key.
    std::string ledrin = text_or_empty(st().doc, 0, "DataMan/cur_ledrin/ledrin/ledrin_login_name");
    auto build = [&](xml& request) {
        char stamp[VAULT_KEY_STAMP_SIZE];
        if (vault_key_stamp(k.s.c_str(), ledrin.c_str(), stamp, sizeof stamp) != 0)
            return 1;
        if (request.set_text_h0("Envelope/Body/set_ledrin_key/ledrin_login_name", ledrin.c_str()) != 0 ||
            request.set_text_h0("Envelope/Body/set_ledrin_key/ledrin_key_stamp", stamp) != 0)
            return 1;
        return 0;
    };
    // The key is held only once the server has its stamp: a refused key never encrypts a pack.
    auto take_key = [&](xml&, int rc) {
        if (rc == 0)
            put_ledrin_key(k.s.c_str());
    };
    return run_command("set_ledrin_key", build, take_key, ErrorDisplay{{11121, 11201}, {}});
}

int new_ledrin_key(char16_t* out, std::size_t size)
{
    if (out && size)
        out[0] = 0;
    if (!out || size < LEDRIN_KEY_SIZE)
        return fail(err::BAD_PARAMETER);
    // The wait cursor spans only the generation step and is ended before the result is checked.
    ui_hooks().begin_wait_cursor();
    char key[LEDRIN_KEY_SIZE];
    int rc = vault_key_generate(key, sizeof key);
    ui_hooks().end_wait_cursor();
    if (rc != 0)
        return 1;
    // This copies all LEDRIN_KEY_SIZE units, including the generated terminator, so out must hold
    // LEDRIN_KEY_SIZE units, as checked above.
    for (std::size_t i = 0; i < LEDRIN_KEY_SIZE; ++i)
        out[i] = static_cast<unsigned char>(key[i]);
    secure_wipe(key, sizeof key);
    return 0;
}

} // namespace DataMan
