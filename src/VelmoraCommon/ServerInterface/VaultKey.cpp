#include "VelmoraCommon/ServerInterface/VaultKey.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"

#include "Crypt/AES.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <openssl/rand.h>

#include <cstring>
#include <string>

namespace {

// Draws one symbol index below n (n <= 256) without bias: bytes at or above the largest multiple
// of n are drawn again. 1 when the random generator fails.
int draw_below(unsigned n, unsigned* out)
{
    const unsigned limit = 256 - 256 % n;
    for (;;) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1)
            return 1;
        if (byte < limit) {
            *out = byte % n;
            return 0;
        }
    }
}

} // namespace

// Overwrites the text of an element in the document's arena (a masked key must not linger there).
void wipe_document_text(xml& doc, const char* path)
{
    int saved = get_error_code();
    const char* text = nullptr;
    if (doc.is_valid_h0() && doc.exists_h0(path) && doc.get_text_ptr_h0(path, &text) == 0 && text)
        secure_wipe(const_cast<char*>(text), std::strlen(text));
    set_error_code(saved);
}

int vault_key_generate(char* out, std::size_t size)
{
    if (!out || size < VAULT_KEY_SIZE)
        return fail(err::BAD_PARAMETER);
    static_assert(sizeof VAULT_KEY_ALPHABET - 1 == 34, "34 key symbols");
    for (std::size_t i = 0; i < VAULT_KEY_CHARS; ++i) {
        // Positions 3, 6, ..., 30 are digits.
        const unsigned n = (i > 0 && i % 3 == 0) ? 10 : 34;
        unsigned v = 0;
        if (draw_below(n, &v) != 0) {
            secure_wipe(out, VAULT_KEY_SIZE);
            out[0] = 0;
            return fail(err::BAD_PARAMETER);
        }
        out[i] = VAULT_KEY_ALPHABET[v];
    }
    out[VAULT_KEY_CHARS] = 0;
    return 0;
}

int vault_key_stamp(const char* key, const char* ledrin_login_name, char* out, std::size_t size)
{
    if (out && size)
        out[0] = 0;
    if (!key || !ledrin_login_name || !out || strnlen(key, VAULT_KEY_SIZE) != VAULT_KEY_CHARS)
        return fail(err::BAD_PARAMETER);
    if (size < VAULT_KEY_STAMP_SIZE) // the text is always terminated
        return fail(err::BUFFER_LENGTH);
    return sha1_base64_joined(key, VAULT_KEY_CHARS, ledrin_login_name, std::strlen(ledrin_login_name), out, size);
}

int key_file_write(const char16_t* ledrin_login_name, const char16_t* path, const char* key, const char* password)
{
    if (!ledrin_login_name || !*ledrin_login_name || !path || !key || strnlen(key, VAULT_KEY_SIZE) != VAULT_KEY_CHARS)
        return fail(err::BAD_PARAMETER);
    // Character i is the code point (byte XOR mask), U+0001 to U+00FF; a byte equal to the mask
    // would give U+0000, which no document text can hold.
    char16_t masked[VAULT_KEY_SIZE];
    for (std::size_t i = 0; i < VAULT_KEY_CHARS; ++i) {
        unsigned char b = static_cast<unsigned char>(key[i]) ^ VAULT_KEY_MASK;
        if (b == 0) {
            secure_wipe(masked, sizeof masked);
            return fail(err::BAD_PARAMETER);
        }
        masked[i] = b;
    }
    masked[VAULT_KEY_CHARS] = 0;

    xml doc;
    SysTime now;
    time_now(&now);
    int rc = 1;
    if (doc.create_h0("KeyFile") == 0 && doc.set_date_h0("KeyFile/created_on", &now) == 0 &&
        doc.set_wide_text_h0("KeyFile/ledrin_login_name", ledrin_login_name) == 0 &&
        doc.set_wide_text_h0("KeyFile/key", masked) == 0)
        rc = doc.save_h0(path, xml::SAVE_ENCRYPT, password);
    secure_wipe(masked, sizeof masked);
    wipe_document_text(doc, "KeyFile/key");
    if (rc != 0)
        return 1;
    unsigned attr = 0;
    if (file_get_attr(path, &attr) != 0 || file_set_attr(path, attr | FILE_ATTR_READONLY) != 0)
        return 1;
    return 0;
}

int key_file_read(const char16_t* ledrin_login_name, const char16_t* path, char* out, std::size_t size,
                  const char* password)
{
    if (out && size)
        out[0] = 0;
    if (!out || size <= VAULT_KEY_CHARS || !path || !ledrin_login_name)
        return fail(err::BAD_PARAMETER);

    char16_t file[PATH_BUF_UNITS];
    if (dir_exists(path)) {
        std::u16string name = std::u16string(ledrin_login_name) + KEY_FILE_EXTENSION;
        if (!path_join(file, path, name.c_str()))
            return 1;
    } else if (file_exists(path)) {
        wstr_safe_copy(file, PATH_BUF_UNITS, path);
    } else {
        return 1; // nothing there: the error code stays as it was
    }

    xml doc;
    if (doc.load_from_encrypted_file_h0(file, "KeyFile", password, xml::LOAD_REQUIRE_ENCRYPTED) != 0)
        return 1;
    char16_t name[256];
    if (doc.get_wide_text_h0("KeyFile/ledrin_login_name", name, sizeof name / sizeof name[0]) != 0 ||
        std::u16string_view(name) != std::u16string_view(ledrin_login_name))
        return fail(err::BAD_PARAMETER);

    // One character more than a key has, to see a longer one.
    char16_t masked[VAULT_KEY_SIZE + 1] = {};
    int rc = doc.get_wide_text_h0("KeyFile/key", masked, sizeof masked / sizeof masked[0]);
    if (rc == 0 && wstr_len(masked) != VAULT_KEY_CHARS)
        rc = fail(err::BAD_DATA);
    for (std::size_t i = 0; rc == 0 && i < VAULT_KEY_CHARS; ++i) {
        if (masked[i] > 0xFF || (masked[i] ^ VAULT_KEY_MASK) == 0)
            rc = fail(err::BAD_DATA);
        else
            out[i] = static_cast<char>(masked[i] ^ VAULT_KEY_MASK);
    }
    secure_wipe(masked, sizeof masked);
    wipe_document_text(doc, "KeyFile/key");
    if (rc != 0) {
        secure_wipe(out, VAULT_KEY_CHARS);
        out[0] = 0;
        return 1;
    }
    out[VAULT_KEY_CHARS] = 0;
    return 0;
}
