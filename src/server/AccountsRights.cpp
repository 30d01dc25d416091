// The rights of users on the packs and directories of a vault, kept in the authentication
// database: "authent_database/rights/user_rights" {user_id, ledrin_id, admin_right,
// ledrin_right, pack_right* {pack_id, right}}.
#include "server/ServerTables.h"

#include "server/TreeRootLock.h"

#include "Sys/SysError.h"
#include "xml/xml.h"

#include <vector>

namespace server {

namespace {

using handle_t = STreeTable::handle_t;

constexpr const char* AUTHENT_STORE_FILE = "authent-database-00.adb";
constexpr const char* RIGHTS_LIST = "authent_database/rights/user_rights";
constexpr const char* LEDRIN_LIST = "authent_database/ledrins/ledrin";

std::string text(STreeTable& t, handle_t h, const char* path)
{
    KeepErrorCode keep;
    if (!t.exists(h, path))
        return {};
    std::size_t n = 0;
    if (t.get_text_size(h, path, &n) != 0 || n > 4096)
        return {};
    std::vector<char> buf(n + 1, 0);
    return t.get_text(h, path, buf.data(), buf.size()) == 0 ? std::string(buf.data()) : std::string();
}

char right_letter(const std::string& r, char absent)
{
    if (r.empty())
        return absent;
    return (r[0] == 'r' || r[0] == '-') ? r[0] : 'w';
}

bool yes(const std::string& v)
{
    std::string l;
    for (char c : v)
        l += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return l == "y" || l == "yes" || l == "true";
}

// Positions the cursor of h on the user's rights record in the vault.
bool find_record(STreeTable& t, handle_t h, const std::string& user_id, const std::string& ledrin_id)
{
    KeepErrorCode keep;
    int n = 0;
    t.count(h, RIGHTS_LIST, &n);
    for (int i = 0; i < n; ++i)
        if (t.go_to(h, RIGHTS_LIST, uint32_t(i)) == 0 &&
            text(t, h, "authent_database/rights/user_rights/user_id") == user_id &&
            text(t, h, "authent_database/rights/user_rights/ledrin_id") == ledrin_id)
            return true;
    return false;
}

int rank(char r)
{
    return r == 'w' ? 2 : r == 'r' ? 1 : 0;
}

} // namespace

char Accounts::RightsView::at(const std::string& long_path) const
{
    char right = ledrin_right;
    std::size_t pos = 0;
    while (pos < long_path.size() && right != '-') {
        std::size_t slash = long_path.find('/', pos);
        if (slash == std::string::npos)
            slash = long_path.size();
        if (slash > pos) {
            auto it = packs.find(long_path.substr(pos, slash - pos));
            if (it != packs.end() && rank(it->second) < rank(right))
                right = it->second;
        }
        pos = slash + 1;
    }
    return right;
}

int Accounts::rights_view(const std::string& user_id, const std::string& ledrin_id, RightsView* out)
{
    *out = RightsView{};
    TreeRootLock root(authent_, "authent_database");
    if (!root.ok())
        return 1;
    handle_t h = root.h();
    if (!find_record(authent_, h, user_id, ledrin_id))
        return 0;
    KeepErrorCode keep;
    out->member = true;
    out->admin = yes(text(authent_, h, "authent_database/rights/user_rights/admin_right"));
    out->ledrin_right = right_letter(text(authent_, h, "authent_database/rights/user_rights/ledrin_right"), 'w');
    const char* list = "authent_database/rights/user_rights/pack_right";
    for (int w = authent_.first(h, list); w == 0; w = authent_.next(h, list)) {
        std::string id = text(authent_, h, "authent_database/rights/user_rights/pack_right/pack_id");
        if (!id.empty())
            out->packs[id] =
                right_letter(text(authent_, h, "authent_database/rights/user_rights/pack_right/right"), 'w');
    }
    return 0;
}

bool is_server_vault_id(const std::string& ledrin_id)
{
    return ledrin_id == INSTALLATION_LEDRIN_ID || ledrin_id == "operator" || ledrin_id == "support" ||
           ledrin_id == "manager";
}

bool Accounts::is_vault_admin(const std::string& user_id, const std::string& ledrin_id)
{
    KeepErrorCode keep;
    RightsView view;
    return rights_view(user_id, ledrin_id, &view) == 0 && view.member && view.admin;
}

bool Accounts::is_server_admin(const std::string& user_id, const std::string& ledrin_id)
{
    return is_server_vault_id(ledrin_id) && is_vault_admin(user_id, ledrin_id);
}

int Accounts::ledrin_users(const std::string& ledrin_id, std::vector<LedrinUser>* out)
{
    out->clear();
    TreeRootLock root(authent_, "authent_database");
    if (!root.ok())
        return 1;
    handle_t h = root.h();
    KeepErrorCode keep;
    if (ledrin_id.empty() || authent_.find(h, LEDRIN_LIST, "ledrin_id", ledrin_id.c_str()) != 0)
        return 0;
    const char* list = "authent_database/ledrins/ledrin/user";
    for (int w = authent_.first(h, list); w == 0; w = authent_.next(h, list))
        out->push_back({text(authent_, h, "authent_database/ledrins/ledrin/user/user_id"),
                        text(authent_, h, "authent_database/ledrins/ledrin/user/user_login_name"),
                        text(authent_, h, "authent_database/ledrins/ledrin/user/user_name")});
    return 0;
}

int Accounts::set_pack_rights(const std::string& ledrin_id, const std::string& pack_id,
                              const std::vector<std::pair<std::string, char>>& rights)
{
    {
        TreeRootLock root(authent_, "authent_database");
        if (!root.ok())
            return 1;
        handle_t h = root.h();
        for (const auto& [user_id, right] : rights)
            if ((right != 'w' && right != 'r' && right != '-') || !find_record(authent_, h, user_id, ledrin_id))
                return set_error_code(err::BAD_PARAMETER), 1;
        for (const auto& [user_id, right] : rights) {
            if (!find_record(authent_, h, user_id, ledrin_id))
                return set_error_code(err::BAD_PARAMETER), 1;
            const char* list = "authent_database/rights/user_rights/pack_right";
            bool found = false;
            {
                KeepErrorCode keep;
                const char* id_path = "authent_database/rights/user_rights/pack_right/pack_id";
                int w = authent_.first(h, list);
                while (w == 0 && !(found = text(authent_, h, id_path) == pack_id))
                    w = authent_.next(h, list);
            }
            if (!found && (authent_.append(h, list) != 0 ||
                           authent_.set_text(h, "authent_database/rights/user_rights/pack_right/pack_id",
                                             pack_id.c_str()) != 0))
                return 1;
            const char value[2] = {right, 0};
            if (authent_.set_text(h, "authent_database/rights/user_rights/pack_right/right", value) != 0)
                return 1;
        }
    }
    return save(authent_, authent_save_, "authent_database", AUTHENT_STORE_FILE);
}

} // namespace server
