/*
 * Builds and reads the process-wide configuration document behind one recursive mutex, and keeps
 * the short login session texts beside it. create() fills a fresh "Config" document with the
 * program, holder and module elements and makes the home folder's subfolders. get() and
 * get_string() format a path, put "Config/" in front of it and read the element's text through
 * vget(), which leaves the error code as it was when the element is missing. set_session and
 * get_session copy fixed-size buffers: the password is cut by UTF-16 units, and it is wiped when
 * replaced and in the destructor.
 */
#include "VelmoraCommon/ServerInterface/Config.h"

#include "VelmoraCommon/ServerInterface/Utf8Cut.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

// The single instance the program reads and writes; its destructor wipes the stored password at
// static destruction.
Config g_config;

namespace {

void copy_session_text(char* dst, const char* src)
{
    // A null source leaves the previous text in place, which set_session relies on for arguments
    // it does not change.
    if (src)
        utf8_copy_cut(dst, src, Config::SESSION_CHARS);
}

// The bytes of text that hold at most max_units UTF-16 characters (a character of four UTF-8
// bytes counts two); never inside a character.
std::size_t utf8_cut_units(const char* text, std::size_t max_units)
{
    // Walks whole characters until the next one would pass max_units. For example, "aé😀" with
    // max_units 3 gives 'a' (1 byte, 1 unit) and 'é' (2 bytes, 1 unit); the emoji (4 bytes, 2
    // units) would make 4 units, so the walk stops at 3 bytes.
    std::size_t bytes = 0, units = 0;
    while (text[bytes]) {
        auto lead = static_cast<unsigned char>(text[bytes]);
        // Length from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
        // 4; a stray continuation byte or a byte 0xF8 and above counts as one byte.
        std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
        std::size_t k = 1;
        // The terminating NUL fails the 10xxxxxx test, so a sequence cut short by the end of the
        // text is never read past its NUL.
        while (k < len && (static_cast<unsigned char>(text[bytes + k]) & 0xC0) == 0x80)
            ++k;
        if (k != len)
            len = 1; // a broken sequence counts byte by byte
        // A four-byte sequence is a surrogate pair in UTF-16 and so takes two units.
        std::size_t u = len == 4 ? 2 : 1;
        if (units + u > max_units)
            break;
        units += u;
        bytes += len;
    }
    return bytes;
}

void wipe(char* buf, std::size_t n)
{
    // The writes go through a volatile pointer so the compiler cannot drop them as dead stores
    // before the buffer is freed.
    volatile char* p = buf;
    for (std::size_t i = 0; i < n; ++i)
        p[i] = 0;
}

} // namespace

Config::Config() = default;

Config::~Config()
{
    doc_.clear();
    wipe(password_, sizeof password_);
}

int Config::create(const char* program_name, const char* home_folder_name, const char16_t* holder_name)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    char16_t temp[PATH_BUF_UNITS] = {};
    char16_t work[PATH_BUF_UNITS] = {};
    // The home folder is built from the temporary folder, and the working folder goes into the
    // temp_dir element.
    get_temp_dir(temp, PATH_BUF_UNITS);
    get_work_dir(work, PATH_BUF_UNITS);
    std::string home = u16_to_utf8(temp);
    // Trailing separators are stripped so exactly one '/' joins; for example "C:\Temp\" plus "App"
    // gives "C:\Temp/App".
    while (!home.empty() && (home.back() == '/' || home.back() == '\\'))
        home.pop_back();
    home += '/';
    home += home_folder_name ? home_folder_name : "";

    doc_.create_h0("Config");
    doc_.set_text_h0("Config/program/name", program_name ? program_name : "");
    doc_.set_text_h0("Config/program/home_dir", home.c_str());
    doc_.set_text_h0("Config/program/temp_dir", u16_to_utf8(work).c_str());
    doc_.set_text_h0("Config/holder/holder_name", holder_name ? u16_to_utf8(holder_name).c_str() : "");
    // Each row is a module name and its subfolder; Store, Authent and Control share the Control
    // folder.
    static const char* const modules[5][2] = {
        {"Log", "Log"}, {"Store", "Control"}, {"Authent", "Control"}, {"Control", "Control"}, {"State", "State"}};
    for (const auto& m : modules) {
        doc_.append_h0("Config/module");
        doc_.set_text_h0("Config/module/name", m[0]);
        doc_.set_text_h0("Config/module/home_dir", (home + '/' + m[1]).c_str());
    }
    // Only the three distinct subfolders are made, and dir_create's result is not checked.
    for (const char* sub : {"Log", "Control", "State"})
        dir_create(utf8_to_u16(home + '/' + sub).c_str());
    return 0;
}

const char* Config::get(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const char* text = vget(format, args);
    va_end(args);
    return text;
}

std::string Config::get_string(const char* format, ...)
{
    // The lock is held until the text has been copied, so another thread cannot change the
    // document before the copy is made; being recursive, the mutex lets vget lock it again on this
    // thread.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    va_list args;
    va_start(args, format);
    std::string text = vget(format, args);
    va_end(args);
    return text;
}

const char* Config::vget(const char* format, va_list args)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!doc_.is_valid(0)) {
        fatal_error("Config", "Invalid config...");
        return "";
    }
    if (!format)
        return "";
    // vsnprintf cuts an over-long result to the buffer, and utf8_cut_length then keeps at most
    // MAX_PATH_FORMAT bytes; for example, get("module[%d]/name", 2) reads "Config/module[2]/name".
    char formatted[MAX_PATH_FORMAT + 4];
    std::vsnprintf(formatted, sizeof formatted, format, args);
    std::string path = "Config/";
    path.append(formatted, utf8_cut_length(formatted, MAX_PATH_FORMAT));
    const char* text = nullptr;
    // The error code is saved so that a missing element leaves the caller's error code unchanged.
    int saved = get_error_code();
    if (doc_.get_text_ptr(0, path.c_str(), &text) || !text) {
        set_error_code(saved); // a missing element is no error
        return "";
    }
    return text;
}

void Config::set_session(const char* ledrin_login_name, const char* user_login_name, const char* user_id,
                         const char* password)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    copy_session_text(ledrin_login_name_, ledrin_login_name);
    copy_session_text(user_login_name_, user_login_name);
    copy_session_text(user_id_, user_id);
    if (password) {
        // The whole old buffer is zeroed first, so no bytes of a longer earlier password remain
        // after the new NUL.
        wipe(password_, sizeof password_);
        // At most 16 units of up to 3 bytes each (a 4-byte character counts 2 units), so n is at
        // most 48 and the NUL fits in the 49-byte buffer.
        std::size_t n = utf8_cut_units(password, SESSION_PASSWORD_CHARS);
        std::memcpy(password_, password, n);
        password_[n] = 0;
    }
}

void Config::get_session(char* ledrin_login_name, char* user_login_name, char* user_id, char* password) const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Whole buffers are copied, trailing zeros included, so each destination must hold SESSION_BUF
    // bytes, and the password destination SESSION_PASSWORD_BUF bytes.
    if (ledrin_login_name)
        std::memcpy(ledrin_login_name, ledrin_login_name_, SESSION_BUF);
    if (user_login_name)
        std::memcpy(user_login_name, user_login_name_, SESSION_BUF);
    if (user_id)
        std::memcpy(user_id, user_id_, SESSION_BUF);
    if (password)
        std::memcpy(password, password_, SESSION_PASSWORD_BUF);
}

int Config::copy_to(xml* target)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // A null target sets BAD_PARAMETER and returns 1.
    if (!target)
        return set_error_code(err::BAD_PARAMETER), 1;
    if (target->create_h0("Config"))
        return 1;
    return target->copy_subtree_h0("Config", &doc_, "Config");
}

int Config::to_string(char** out)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return doc_.to_string_h0(out, xml::MODE_STANDARD);
}
