/*
 * Keeps the login profile as one xml document in memory. load reads it from the "Login" setting,
 * the getters and the record and set methods read and update it, and save writes it back. Each
 * find helper, or an append_h0, is called just before the ".../user/...", ".../server/..." or
 * ".../ledrin/..." paths that follow, so that those paths address the matched or new entry. save
 * leaves the fitting to save_setting_within_limit, which measures the enciphered form again after
 * each entry drop_oldest removes.
 */
#include "client/dialogs/LoginProfile.h"

#include "Crypt/AesFile.h"
#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr const char* USERS = "login_profile/users/user";
constexpr const char* SERVERS = "login_profile/servers/server";
constexpr const char* LEDRINS = "login_profile/ledrins/ledrin";

std::string utf8(std::u16string_view text) { return u16_to_utf8(text); }

} // namespace

// Measures by really serialising the document compactly and enciphering it; a failure at either
// step gives SIZE_MAX.
std::size_t stored_setting_length(xml& doc)
{
    std::string plain;
    if (doc.to_std_string(0, nullptr, &plain, xml::MODE_COMPACT) != 0)
        return SIZE_MAX;
    char* coded = nullptr;
    int rc = aes_encrypt_string(plain.c_str(), &coded, nullptr);
    std::size_t length = rc == 0 && coded ? std::strlen(coded) : 0;
    if (coded)
        mem_free(coded);
    // A failed encipher gives SIZE_MAX even when coded was allocated; it is freed first.
    return rc == 0 ? length : SIZE_MAX;
}

int save_setting_within_limit(const char16_t* value, xml& doc, const std::function<bool(xml&)>& drop_oldest)
{
    // Each pass measures the whole document again, so every removed entry costs a full serialise
    // and encipher.
    for (;;) {
        std::size_t length = stored_setting_length(doc);
        if (length == SIZE_MAX)
            return 1;
        // The store refuses to read a value of SETTINGS_VALUE_MAX characters or more.
        if (length < SETTINGS_VALUE_MAX - 1)
            return reg_save_xml(value, &doc);
        // An empty drop_oldest, or one with nothing left to remove, ends with nothing written;
        // entries already removed stay removed in memory.
        if (!drop_oldest || !drop_oldest(doc)) {
            set_error_code(err::BUFFER_LENGTH);
            return 1;
        }
    }
}

LoginProfile::LoginProfile()
{
    // An empty root from the start lets the getters work before load.
    doc_.create_h0("login_profile");
}

int LoginProfile::load()
{
    // A failed read or an invalid document leaves an empty root. load returns 0 in both cases, so
    // a caller cannot tell a fresh profile from a read one.
    if (reg_load_xml(u"Login", &doc_, "login_profile") != 0 || !doc_.is_valid_h0()) {
        doc_.clear();
        doc_.create_h0("login_profile");
    }
    return 0;
}

std::u16string LoginProfile::text(const char* path, std::size_t chars)
{
    // chars + 1 units leave room for the terminator. A failed read gives "", and the result ends
    // at the first null.
    std::vector<char16_t> buf(chars + 1);
    if (doc_.get_wide_text_h0(path, buf.data(), buf.size()) != 0)
        return {};
    return buf.data();
}

bool LoginProfile::find_user(std::u16string_view login)
{
    // An empty key never matches. The key is compared in UTF-8, exactly, case included.
    return !login.empty() && doc_.find_h0(USERS, "user_login_name", utf8(login).c_str()) == 0;
}

bool LoginProfile::find_server(std::u16string_view server)
{
    return !server.empty() && doc_.find_h0(SERVERS, "server_name", utf8(server).c_str()) == 0;
}

bool LoginProfile::find_ledrin(std::u16string_view vault)
{
    return !vault.empty() && doc_.find_h0(LEDRINS, "ledrin_login_name", utf8(vault).c_str()) == 0;
}

std::u16string LoginProfile::holder_name()
{
    return text("login_profile/holder_name", HOLDER_CHARS);
}

std::u16string LoginProfile::last_login()
{
    return text("login_profile/last_login/user_login_name", LOGIN_CHARS);
}

std::vector<std::u16string> LoginProfile::user_logins()
{
    std::vector<std::u16string> out;
    // Document order; entries whose login name is empty are skipped.
    for (int rc = doc_.first_h0(USERS); rc == 0; rc = doc_.next_h0(USERS)) {
        std::u16string name = text("login_profile/users/user/user_login_name", LOGIN_CHARS);
        if (!name.empty())
            out.push_back(name);
    }
    return out;
}

std::vector<std::u16string> LoginProfile::server_names()
{
    std::vector<std::u16string> out;
    for (int rc = doc_.first_h0(SERVERS); rc == 0; rc = doc_.next_h0(SERVERS)) {
        std::u16string name = text("login_profile/servers/server/server_name", SERVER_CHARS);
        if (!name.empty())
            out.push_back(name);
    }
    return out;
}

std::u16string LoginProfile::user_name(std::u16string_view login)
{
    // find_user must run first so that the user path addresses the matched entry.
    return find_user(login) ? text("login_profile/users/user/user_name", USER_NAME_CHARS) : std::u16string();
}

std::u16string LoginProfile::last_server(std::u16string_view login)
{
    return find_user(login) ? text("login_profile/users/user/last_login/server_name", SERVER_CHARS)
                            : std::u16string();
}

std::u16string LoginProfile::last_port(std::u16string_view login)
{
    return find_user(login) ? text("login_profile/users/user/last_login/server_port", PORT_CHARS) : std::u16string();
}

bool LoginProfile::server_port(std::u16string_view server, std::u16string* port)
{
    // port is cleared first, so a false result leaves it empty.
    port->clear();
    if (!find_server(server))
        return false;
    *port = text("login_profile/servers/server/server_port", PORT_CHARS);
    return true;
}

void LoginProfile::seed_server_list()
{
    // Runs only when no server entry exists.
    if (doc_.exists_h0(SERVERS))
        return;
    // With no last login, last_server("") and last_port("") give "" because find_user rejects an
    // empty key, so an entry with an empty name and port is appended.
    std::u16string login = last_login();
    std::u16string server = last_server(login), port = last_port(login);
    doc_.append_h0(SERVERS);
    doc_.set_wide_text_h0("login_profile/servers/server/server_name", server.c_str());
    doc_.set_wide_text_h0("login_profile/servers/server/server_port", port.c_str());
}

void LoginProfile::record_login(std::u16string_view login, std::u16string_view vault, std::u16string_view server,
                                std::u16string_view port)
{
    std::u16string l(login), v(vault), s(server), p(port);
    // Written first, so the last login name changes even before its user entry exists.
    doc_.set_wide_text_h0("login_profile/last_login/user_login_name", l.c_str());
    // Each group of sets follows the find or append of its own list, so it lands in the matched or
    // new entry.
    if (!find_user(login)) {
        doc_.append_h0(USERS);
        doc_.set_wide_text_h0("login_profile/users/user/user_login_name", l.c_str());
    }
    doc_.set_wide_text_h0("login_profile/users/user/last_login/ledrin_login_name", v.c_str());
    doc_.set_wide_text_h0("login_profile/users/user/last_login/server_name", s.c_str());
    doc_.set_wide_text_h0("login_profile/users/user/last_login/server_port", p.c_str());
    if (!find_server(server)) {
        doc_.append_h0(SERVERS);
        doc_.set_wide_text_h0("login_profile/servers/server/server_name", s.c_str());
    }
    // Written for an existing or a new server, so a server's port is the one last used with it.
    doc_.set_wide_text_h0("login_profile/servers/server/server_port", p.c_str());
}

void LoginProfile::set_holder_name(std::u16string_view holder)
{
    // An empty holder keeps the stored one; a longer one is cut to HOLDER_CHARS units.
    if (holder.empty())
        return;
    std::u16string h(holder.substr(0, HOLDER_CHARS));
    doc_.set_wide_text_h0("login_profile/holder_name", h.c_str());
}

void LoginProfile::set_user_list(std::u16string_view vault, xml& user_list)
{
    std::u16string v(vault);
    // A known vault loses its old user list before the copy; an unknown one gets a new entry with
    // its name.
    if (find_ledrin(vault)) {
        doc_.remove_h0("login_profile/ledrins/ledrin/user_list");
    } else {
        doc_.append_h0(LEDRINS);
        doc_.set_wide_text_h0("login_profile/ledrins/ledrin/ledrin_login_name", v.c_str());
    }
    // The client name is set even when the list is invalid or lacks it, overwriting an older name
    // with "".
    std::string client;
    if (user_list.is_valid_h0()) {
        const char* p = nullptr;
        if (user_list.get_text_ptr_h0("user_list/client_name", &p) == 0 && p)
            client = p;
    }
    doc_.set_text_h0("login_profile/ledrins/ledrin/client_name", client.c_str());
    // An invalid list leaves the entry with no list copy.
    if (user_list.is_valid_h0())
        doc_.copy_subtree_h0("login_profile/ledrins/ledrin/user_list", &user_list, "user_list");
}

void LoginProfile::set_ledrin_list(std::u16string_view login, xml& ledrin_list)
{
    std::u16string l(login);
    // Same pattern as set_user_list: an old vault list is removed or a user entry is appended, and
    // user_name is overwritten with "" when the list lacks it.
    if (find_user(login)) {
        doc_.remove_h0("login_profile/users/user/ledrin_list");
    } else {
        doc_.append_h0(USERS);
        doc_.set_wide_text_h0("login_profile/users/user/user_login_name", l.c_str());
    }
    std::string name;
    if (ledrin_list.is_valid_h0()) {
        const char* p = nullptr;
        if (ledrin_list.get_text_ptr_h0("ledrin_list/user_name", &p) == 0 && p)
            name = p;
    }
    doc_.set_text_h0("login_profile/users/user/user_name", name.c_str());
    if (ledrin_list.is_valid_h0())
        doc_.copy_subtree_h0("login_profile/users/user/ledrin_list", &ledrin_list, "ledrin_list");
}

int LoginProfile::save(std::u16string_view current_login, std::u16string_view current_server,
                       std::u16string_view current_vault)
{
    // The keys are converted once to UTF-8, so the comparisons below match what find_user and the
    // other find helpers compare.
    std::string login = utf8(current_login), server = utf8(current_server), vault = utf8(current_vault);
    // Removes the first entry of the list whose key is not the current one.
    auto drop_first_other = [](xml& doc, const char* list, const char* key, const std::string& keep) {
        std::string path = std::string(list) + "/" + key;
        for (int rc = doc.first_h0(list); rc == 0; rc = doc.next_h0(list)) {
            const char* value = nullptr;
            // An entry whose key cannot be read counts as another one and is dropped too. The
            // first in document order is the oldest, since new entries are appended.
            if (doc.get_text_ptr_h0(path.c_str(), &value) != 0 || !value || keep != value) {
                doc.remove_h0(list);
                return true;
            }
        }
        return false;
    };
    // Each call removes exactly one entry or one list copy and returns true, so the length is
    // measured again after every removal. With users A (current), B and C, B goes first, then C.
    auto drop_oldest = [&](xml& doc) {
        if (drop_first_other(doc, USERS, "user_login_name", login) ||
            drop_first_other(doc, LEDRINS, "ledrin_login_name", vault) ||
            drop_first_other(doc, SERVERS, "server_name", server))
            return true;
        // Only the current login's own entries are left: its list copies go last.
        if (doc.find_h0(USERS, "user_login_name", login.c_str()) == 0 &&
            doc.exists_h0("login_profile/users/user/ledrin_list")) {
            doc.remove_h0("login_profile/users/user/ledrin_list");
            return true;
        }
        if (doc.find_h0(LEDRINS, "ledrin_login_name", vault.c_str()) == 0 &&
            doc.exists_h0("login_profile/ledrins/ledrin/user_list")) {
            doc.remove_h0("login_profile/ledrins/ledrin/user_list");
            return true;
        }
        // Returning false here makes the save fail with err::BUFFER_LENGTH.
        return false;
    };
    // Returns reg_save_xml's result when the profile fits, and 1 otherwise.
    return save_setting_within_limit(u"Login", doc_, drop_oldest);
}
