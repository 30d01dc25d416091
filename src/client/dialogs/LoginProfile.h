// The login profile: what this machine's user has logged in with before (user login names with
// their full names and last server, every server name with its last port, the holder name and
// copies of the vault and user lists the server reported). An xml document with the root
// "login_profile", kept in the user setting "Login"; only the login dialog uses it.
//
// Keys (user login name, server name, vault login name) match exactly, case included. They are
// looked up with xml::find, never spliced into a path, so any text typed as a server name is safe.
#pragma once

#include "xml/xml.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The length of the setting text that a document becomes when it is stored (its compact form,
// enciphered, in Base64); SIZE_MAX when it cannot be made.
std::size_t stored_setting_length(xml& doc);
// Stores doc as the user setting value. While its stored text would be too long for the store to
// read back (SETTINGS_VALUE_MAX), drop_oldest is asked to remove one entry; when it has nothing
// left to remove, nothing is written and the result is 1 (err::BUFFER_LENGTH).
int save_setting_within_limit(const char16_t* value, xml& doc, const std::function<bool(xml&)>& drop_oldest);

class LoginProfile {
public:
    static constexpr std::size_t LOGIN_CHARS = 16;
    static constexpr std::size_t USER_NAME_CHARS = 40;
    static constexpr std::size_t SERVER_CHARS = 120;
    static constexpr std::size_t PORT_CHARS = 8;
    static constexpr std::size_t HOLDER_CHARS = 64;

    LoginProfile();

    // Reads the setting "Login"; a missing or unreadable value gives an empty profile. Always 0.
    int load();
    // Writes the setting "Login". When the profile has grown past what the store reads back, the
    // oldest entries are dropped first (never those of the given current login): oldest users,
    // then oldest vaults, then oldest servers, then the current login's list copies.
    int save(std::u16string_view current_login, std::u16string_view current_server,
             std::u16string_view current_vault);

    xml& document() { return doc_; }

    std::u16string holder_name();
    std::u16string last_login();
    std::vector<std::u16string> user_logins();
    std::vector<std::u16string> server_names();
    // The full name stored for a user login name ("" when unknown or empty).
    std::u16string user_name(std::u16string_view login);
    // The server and port of the user's last login ("" when unknown).
    std::u16string last_server(std::u16string_view login);
    std::u16string last_port(std::u16string_view login);
    // The port last used with a server name; false when the server is not in the profile.
    bool server_port(std::u16string_view server, std::u16string* port);

    // When the profile names no server yet, the last login's server and port become its first
    // server entry (even when empty). In memory only.
    void seed_server_list();

    // The updates of a successful login.
    void record_login(std::u16string_view login, std::u16string_view vault, std::u16string_view server,
                      std::u16string_view port);
    void set_holder_name(std::u16string_view holder);
    // The vault's user list (root "user_list") as the server reported it.
    void set_user_list(std::u16string_view vault, xml& user_list);
    // The user's vault list (root "ledrin_list").
    void set_ledrin_list(std::u16string_view login, xml& ledrin_list);

private:
    bool find_user(std::u16string_view login);
    bool find_server(std::u16string_view server);
    bool find_ledrin(std::u16string_view vault);
    std::u16string text(const char* path, std::size_t chars);

    xml doc_;
};
