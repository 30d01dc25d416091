// The vault and user administration commands: the records of vaults ("ledrin"), users ("user")
// and their rights ("rights"), and users' passwords.
//
// Who may do what (all checked here, on the records as they are when the change is made):
//   - reach a vault: the admin right in that vault; or a session in the system vault "manager"
//     or "support", which reaches every vault that is not a system vault, and, with the admin
//     right there, the system vaults too.
//   - control a user: reach every vault the user belongs to (a suspension, a password or a
//     deletion acts in all of them).
//   - read a vault's record: its members and whoever reaches it; a user's record: the user and
//     whoever reaches one of the vaults named.
//   - the own password needs the old one; an initial password needs control of the user, or the
//     key-manager right in every vault of the user.
//   - nobody changes the own rights, deletes the own membership or suspends the user "admin".
//   - add_user links a user of a vault the caller reaches into another one the caller reaches.
//   - new vaults and deleting vaults: server administrators only (Accounts::is_server_admin);
//     the installation's vault and the system vaults are never deleted.
//   - a vault's first key (set_ledrin_key): its administrator or key manager, in a session of
//     that vault.
// Change requests carry the client's change markers: only marked values are taken, and only the
// fields a dialog edits (personal data, the owner's data, the three rights of a vault). New
// users and vaults take those fields whether marked or not. Ids are made by the server.
// Passwords arrive as password codes and are kept only as salted hashes; a password change or an
// initial password must bring the user's new key file ("ledrin_key"), which the store keeps as
// "<user_id>-00.ldk" and the login hands out. Every change is in the store before the reply.
#include "server/CommandSupport.h"
#include "server/VaultCatalog.h"

#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "server/PasswordHash.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <cstring>
#include <fstream>
#include <set>
#include <unistd.h>
#include <vector>

namespace server {

namespace {

constexpr int CODE_LEDRIN_USED = 11115;
constexpr int CODE_USER_USED = 11116;

constexpr std::size_t RECORD_MAX = 1 << 20;       // bytes of a record attachment
constexpr std::size_t KEY_FILE_MAX = 64 * 1024;   // bytes of a key file
constexpr std::size_t LOGIN_CHARS_MAX = 16;        // characters of a login name
constexpr std::size_t CODE_CHARS = 28;
constexpr int PHONES_MAX = 16;

// ---- Reading the records ------------------------------------------------------------------------

std::string at(const std::string& list, int i)
{
    return list + "[" + std::to_string(i) + "]";
}

std::string text(xml& d, const std::string& path)
{
    std::string out;
    field(d, path.c_str(), &out, RECORD_MAX);
    return out;
}

std::string attr(xml& d, const std::string& path)
{
    KeepErrorCode keep;
    char buf[FIELD_MAX + 1] = "";
    if (d.get_attr_h0(path.c_str(), buf, sizeof buf) != 0)
        return std::string();
    return buf;
}

bool flag(xml& d, const std::string& path)
{
    KeepErrorCode keep;
    return d.exists_h0(path.c_str()) && d.get_bool_h0(path.c_str());
}

bool marked(xml& d, const std::string& path)
{
    KeepErrorCode keep;
    return d.is_different_h0(path.c_str());
}

int count(xml& d, const std::string& list)
{
    KeepErrorCode keep;
    int n = 0;
    if (d.count_h0(list.c_str(), &n) != 0)
        return 0;
    return n;
}

// Index of the first element of list whose child key has the text value; -1 when none.
int find(xml& d, const std::string& list, const char* key, const std::string& value)
{
    if (value.empty())
        return -1;
    int n = count(d, list);
    for (int i = 0; i < n; ++i)
        if (text(d, at(list, i) + "/" + key) == value)
            return i;
    return -1;
}

int find_attr(xml& d, const std::string& list, const char* name, const std::string& value)
{
    if (value.empty())
        return -1;
    int n = count(d, list);
    for (int i = 0; i < n; ++i)
        if (attr(d, at(list, i) + "/" + name) == value)
            return i;
    return -1;
}

bool is_system_name(const std::string& s)
{
    return s == "operator" || s == "support" || s == "manager";
}

struct Db {
    xml& d;

    std::string L(int i) const { return at(LEDRINS, i); }
    std::string U(int i) const { return at(USERS, i); }
    std::string R(int i) const { return at(RIGHTS, i); }

    int ledrin_by_id(const std::string& id) { return find(d, LEDRINS, "ledrin_id", id); }
    int ledrin_by_name(const std::string& name) { return find(d, LEDRINS, "ledrin_login_name", name); }
    int user_by_id(const std::string& id) { return find(d, USERS, "user_id", id); }
    int user_by_login(const std::string& name) { return find(d, USERS, "user_login_name", name); }
    std::string ledrin_id(int v) { return text(d, L(v) + "/ledrin_id"); }
    std::string user_id(int u) { return text(d, U(u) + "/user_id"); }

    int rights_of(const std::string& uid, const std::string& lid)
    {
        int n = count(d, RIGHTS);
        for (int i = 0; i < n; ++i)
            if (text(d, R(i) + "/user_id") == uid && text(d, R(i) + "/ledrin_id") == lid)
                return i;
        return -1;
    }
    bool admin_in(const std::string& uid, const std::string& lid)
    {
        int r = rights_of(uid, lid);
        return r >= 0 && flag(d, R(r) + "/admin_right");
    }
    bool key_manager_in(const std::string& uid, const std::string& lid)
    {
        int r = rights_of(uid, lid);
        return r >= 0 && flag(d, R(r) + "/key_manager_right");
    }
    // The vault ids the user is linked to.
    std::vector<std::string> vaults_of(int u)
    {
        std::vector<std::string> out;
        std::string list = U(u) + "/ledrin";
        int n = count(d, list);
        for (int i = 0; i < n; ++i)
            out.push_back(text(d, at(list, i) + "/ledrin_id"));
        return out;
    }
    bool member(int u, const std::string& lid)
    {
        for (const std::string& v : vaults_of(u))
            if (v == lid)
                return true;
        return false;
    }
    bool system_vault(int v)
    {
        return is_system_name(ledrin_id(v)) || is_system_name(text(d, L(v) + "/ledrin_login_name"));
    }
};

// The caller as the records know it.
struct Who {
    std::string user_id, ledrin_id;
    int user = -1;
    bool system = false;       // session in "manager" or "support"
    bool system_admin = false; // ... with the admin right there
    bool server_admin = false; // the admin right in the installation's vault or a system vault
};

int who(Db& db, const Caller& c, Who* w)
{
    w->user_id = c.user_id;
    w->ledrin_id = c.ledrin_id;
    w->user = db.user_by_id(c.user_id);
    int v = db.ledrin_by_id(c.ledrin_id);
    if (w->user < 0 || v < 0 || flag(db.d, db.U(w->user) + "/suspended"))
        return CODE_NO_RIGHT;
    std::string id = db.ledrin_id(v), name = text(db.d, db.L(v) + "/ledrin_login_name");
    w->system = id == "manager" || id == "support" || name == "manager" || name == "support";
    w->system_admin = w->system && db.admin_in(c.user_id, c.ledrin_id);
    w->server_admin = is_server_vault_id(id) && db.admin_in(c.user_id, c.ledrin_id);
    return 0;
}

bool reaches(Db& db, const Who& w, int v)
{
    if (v < 0)
        return false;
    if (db.system_vault(v))
        return w.system_admin;
    return w.system || db.admin_in(w.user_id, db.ledrin_id(v));
}

// The caller and a vault named by its login name: 0, or the refusal (who's, or 11112).
int caller_and_vault(Db& db, const Caller& c, const std::string& name, Who* w, int* v)
{
    if (int rc = who(db, c, w))
        return rc;
    *v = db.ledrin_by_name(name);
    return *v < 0 ? int(CODE_UNKNOWN_LEDRIN) : 0;
}

// Reaches every vault of the user (a user without any vault: only system sessions).
bool controls(Db& db, const Who& w, int u)
{
    std::vector<std::string> vaults = db.vaults_of(u);
    if (vaults.empty())
        return w.system;
    for (const std::string& id : vaults)
        if (!reaches(db, w, db.ledrin_by_id(id)))
            return false;
    return true;
}

// A key manager may hand a user the key of the vaults where the caller is key manager.
bool may_give_key(Db& db, const Who& w, int u)
{
    if (controls(db, w, u))
        return true;
    std::vector<std::string> vaults = db.vaults_of(u);
    if (vaults.empty())
        return false;
    for (const std::string& id : vaults) {
        int v = db.ledrin_by_id(id);
        if (v < 0 || db.system_vault(v) || !db.key_manager_in(w.user_id, id))
            return false;
    }
    return true;
}

// A vault and one of its members named by login names.
int lookup(Db& db, const std::string& vault_name, const std::string& user_login, int* v, int* u)
{
    *v = db.ledrin_by_name(vault_name);
    if (*v < 0)
        return CODE_UNKNOWN_LEDRIN;
    *u = db.user_by_login(user_login);
    if (*u < 0 || !db.member(*u, db.ledrin_id(*v)))
        return CODE_UNKNOWN_USER;
    return 0;
}

// ---- Request input ------------------------------------------------------------------------------

// 1 to 16 characters, no control characters and no "/" (the password code joins the login name
// and the password with "/").
bool login_name_valid(const std::string& s)
{
    std::size_t chars = 0;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f || c == '/')
            return false;
        if ((c & 0xC0) != 0x80)
            ++chars;
    }
    return chars >= 1 && chars <= LOGIN_CHARS_MAX;
}

bool code_valid(const std::string& s)
{
    if (s.size() != CODE_CHARS)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/' ||
              c == '='))
            return false;
    return true;
}

// Text fields of the request body: 11001 for one that is too long.
struct Fields {
    xml& req;
    std::string base;
    bool ok = true;
    std::string operator()(const char* name, std::size_t max = FIELD_MAX)
    {
        std::string out;
        if (!field(req, (base + "/" + name).c_str(), &out, max))
            ok = false;
        return out;
    }
};

Fields fields(Request& r, const char* command)
{
    return Fields{r.envelope, std::string("Envelope/Body/") + command};
}

// A record attachment (compressed and encrypted with the built-in key) loaded as a document with
// the given root: 11002 when it is missing or too large, 11004 when it does not load.
int record_attachment_document(Request& r, const char* type, const char* root, xml* out)
{
    std::string bytes;
    if (!attachment_text(r, type, &bytes, RECORD_MAX) || bytes.empty())
        return CODE_INCOMPLETE;
    char16_t path[PATH_BUF_UNITS];
    if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
        return CODE_INTERNAL;
    std::string name = u16_to_utf8(path);
    {
        std::ofstream f(name, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), std::streamsize(bytes.size()));
        if (!f.flush()) {
            f.close();
            ::unlink(name.c_str());
            return CODE_INTERNAL;
        }
    }
    KeepErrorCode keep;
    int rc = out->load_from_encrypted_file_h0(path, root, nullptr, xml::LOAD_REQUIRE_ENCRYPTED);
    ::unlink(name.c_str());
    return rc == 0 ? 0 : CODE_ATTACHMENT;
}

// ---- Writing the records ------------------------------------------------------------------------

const char* const PERSON_FIELDS[] = {"name", "postal_address/country", "postal_address/zip", "postal_address/city",
                                     "postal_address/street", "email"};

std::string phone_type_of(const std::string& t)
{
    return (t == "mobile" || t == "home" || t == "office" || t == "fax") ? t : "mobile";
}

// Copies the contact data of src (request document) to dst (database): with only_marked the
// values carrying a change marker, else every non-empty one. Phones are matched by their
// "__id__"; a phone the server does not know gets an id of its own. 11001 for an oversized value.
int copy_person(xml& req, const std::string& src, xml& d, const std::string& dst, bool only_marked)
{
    for (const char* f : PERSON_FIELDS) {
        std::string from = src + "/" + f;
        if (only_marked ? !marked(req, from) : !req.exists_h0(from.c_str()))
            continue;
        std::string value;
        if (!field(req, from.c_str(), &value, FIELD_MAX))
            return CODE_INVALID_REQUEST;
        if (!only_marked && value.empty())
            continue;
        if (d.set_text_h0((dst + "/" + f).c_str(), value.c_str()) != 0)
            return CODE_INTERNAL;
    }
    std::string phones = src + "/phone", stored = dst + "/phone";
    int n = std::min(count(req, phones), PHONES_MAX);
    for (int j = 0; j < n; ++j) {
        std::string p = at(phones, j);
        bool number_marked = !only_marked || marked(req, p + "/phone_number");
        bool type_marked = !only_marked || marked(req, p + "/phone_type");
        if (!number_marked && !type_marked)
            continue;
        std::string number;
        if (!field(req, (p + "/phone_number").c_str(), &number, FIELD_MAX))
            return CODE_INVALID_REQUEST;
        std::string type = phone_type_of(attr(req, p + "/phone_type"));
        std::string id = attr(req, p + "/__id__");
        int k = (id.empty() || id[0] == '?') ? -1 : find_attr(d, stored, "__id__", id);
        if (k < 0) {
            if (number.empty() || count(d, stored) >= PHONES_MAX)
                continue;
            std::string fresh;
            for (int i = 1; fresh.empty(); ++i)
                if (find_attr(d, stored, "__id__", "p" + std::to_string(i)) < 0)
                    fresh = "p" + std::to_string(i);
            k = count(d, stored);
            if (d.append_h0(stored.c_str()) != 0 ||
                d.set_attr_h0((at(stored, k) + "/__id__").c_str(), fresh.c_str()) != 0)
                return CODE_INTERNAL;
            number_marked = type_marked = true;
        }
        std::string to = at(stored, k);
        if ((number_marked && d.set_text_h0((to + "/phone_number").c_str(), number.c_str()) != 0) ||
            (type_marked && d.set_attr_h0((to + "/phone_type").c_str(), type.c_str()) != 0))
            return CODE_INTERNAL;
    }
    return 0;
}

// A new id made of the letters and digits of a login name (at most 12, lower case) and a
// number; base stands in when the name has none. taken says whether an id is in use.
template <class Taken>
std::string new_id(const std::string& login, const char* base, Taken taken)
{
    std::string stem;
    for (char c : login)
        if (stem.size() < 12 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
            stem += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (stem.empty())
        stem = base;
    for (int i = 1; i < 10000; ++i) {
        std::string id = stem + (i < 10 ? "0" : "") + std::to_string(i);
        if (!taken(id))
            return id;
    }
    return std::string();
}

std::string right_flag(xml& req, const std::string& path)
{
    return flag(req, path) ? "yes" : "no";
}

std::string ledrin_right_of(const std::string& r)
{
    return (r == "r" || r == "-") ? r : "w";
}

// The rights of a user in a vault: a new record {user_id, ledrin_id, admin_right,
// key_manager_right, ledrin_right}.
// The directories and packs of vault lid on which some member's right is narrower than write:
// they were closed to others, so a newcomer does not get the default (write) on them.
std::set<std::string> closed_entries(Db& db, const std::string& lid)
{
    std::set<std::string> closed;
    int n = count(db.d, RIGHTS);
    for (int i = 0; i < n; ++i) {
        if (text(db.d, db.R(i) + "/ledrin_id") != lid)
            continue;
        std::string list = db.R(i) + "/pack_right";
        int m = count(db.d, list);
        for (int k = 0; k < m; ++k) {
            std::string id = text(db.d, at(list, k) + "/pack_id"), right = text(db.d, at(list, k) + "/right");
            if (!id.empty() && !right.empty() && (right[0] == 'r' || right[0] == '-'))
                closed.insert(id);
        }
    }
    return closed;
}

// A rights record of user uid in vault lid. The user gets no access to what is closed to others
// (closed_entries) until an administrator opens it explicitly; everything else keeps the default.
int add_rights(Db& db, const std::string& uid, const std::string& lid, const std::string& admin,
               const std::string& key_manager, const std::string& ledrin_right)
{
    std::set<std::string> closed = closed_entries(db, lid);
    int r = count(db.d, RIGHTS);
    std::string p = db.R(r);
    if (db.d.append_h0(RIGHTS) != 0 || db.d.set_text_h0((p + "/user_id").c_str(), uid.c_str()) != 0 ||
        db.d.set_text_h0((p + "/ledrin_id").c_str(), lid.c_str()) != 0 ||
        db.d.set_text_h0((p + "/admin_right").c_str(), admin.c_str()) != 0 ||
        db.d.set_text_h0((p + "/key_manager_right").c_str(), key_manager.c_str()) != 0 ||
        db.d.set_text_h0((p + "/ledrin_right").c_str(), ledrin_right.c_str()) != 0)
        return CODE_INTERNAL;
    std::string list = p + "/pack_right";
    int k = 0;
    for (const std::string& id : closed) {
        std::string e = at(list, k++);
        if (db.d.append_h0(list.c_str()) != 0 || db.d.set_text_h0((e + "/pack_id").c_str(), id.c_str()) != 0 ||
            db.d.set_text_h0((e + "/right").c_str(), "-") != 0)
            return CODE_INTERNAL;
    }
    return 0;
}

// Links user u and vault v both ways (the user's "ledrin" link, the vault's "user" entry).
int link(Db& db, int u, int v)
{
    std::string lp = db.U(u) + "/ledrin", up = db.L(v) + "/user";
    int k = count(db.d, lp), m = count(db.d, up);
    std::string l = at(lp, k), e = at(up, m);
    xml& d = db.d;
    if (d.append_h0(lp.c_str()) != 0 || d.set_text_h0((l + "/ledrin_id").c_str(), db.ledrin_id(v).c_str()) != 0 ||
        d.set_text_h0((l + "/ledrin_login_name").c_str(), text(d, db.L(v) + "/ledrin_login_name").c_str()) != 0 ||
        d.set_text_h0((l + "/client_name").c_str(), text(d, db.L(v) + "/client/name").c_str()) != 0 ||
        d.append_h0(up.c_str()) != 0 || d.set_text_h0((e + "/user_id").c_str(), db.user_id(u).c_str()) != 0 ||
        d.set_text_h0((e + "/user_login_name").c_str(), text(d, db.U(u) + "/user_login_name").c_str()) != 0 ||
        d.set_text_h0((e + "/user_name").c_str(), text(d, db.U(u) + "/name").c_str()) != 0)
        return CODE_INTERNAL;
    return 0;
}

// Removes the elements of list whose child key is value (from the last one).
void remove_where(xml& d, const std::string& list, const char* key, const std::string& value)
{
    KeepErrorCode keep;
    for (int i = count(d, list) - 1; i >= 0; --i)
        if (text(d, at(list, i) + "/" + key) == value)
            d.remove_h0(at(list, i).c_str());
}

// Ends the membership of user u in vault v: links and rights.
void unlink(Db& db, int u, int v)
{
    std::string uid = db.user_id(u), lid = db.ledrin_id(v);
    remove_where(db.d, db.U(u) + "/ledrin", "ledrin_id", lid);
    remove_where(db.d, db.L(v) + "/user", "user_id", uid);
    KeepErrorCode keep;
    for (int i = count(db.d, RIGHTS) - 1; i >= 0; --i)
        if (text(db.d, db.R(i) + "/user_id") == uid && text(db.d, db.R(i) + "/ledrin_id") == lid)
            db.d.remove_h0(db.R(i).c_str());
}

// Copies of a user's display name and a vault's owner name kept in the other records.
void update_names(Db& db, const std::string& uid, const std::string& name)
{
    int n = count(db.d, LEDRINS);
    for (int v = 0; v < n; ++v) {
        std::string list = db.L(v) + "/user";
        int k = find(db.d, list, "user_id", uid);
        if (k >= 0)
            db.d.set_text_h0((at(list, k) + "/user_name").c_str(), name.c_str());
    }
}

void update_client_names(Db& db, const std::string& lid, const std::string& name)
{
    int n = count(db.d, USERS);
    for (int u = 0; u < n; ++u) {
        std::string list = db.U(u) + "/ledrin";
        int k = find(db.d, list, "ledrin_id", lid);
        if (k >= 0)
            db.d.set_text_h0((at(list, k) + "/client_name").c_str(), name.c_str());
    }
}

// ---- Store files that go with a change -----------------------------------------------------------

std::string key_file_name(const std::string& user_id)
{
    return user_id + "-00.ldk";
}

// Writes a user's new key file into the store, keeping the old one for undo().
class KeyFileChange {
public:
    KeyFileChange(std::string user_id, std::string bytes) : name_(key_file_name(user_id)), bytes_(std::move(bytes)) {}
    ~KeyFileChange()
    {
        if (!backup_.empty())
            ::unlink(backup_.c_str());
    }
    int write()
    {
        if (StoreHandler::store_file_exists(name_.c_str())) {
            std::string tmp;
            if (temp_with(std::string(), &tmp) != 0 ||
                StoreHandler::get_store_file(utf8_to_u16(tmp).c_str(), name_.c_str()) != 0) {
                if (!tmp.empty())
                    ::unlink(tmp.c_str());
                return 1;
            }
            backup_ = tmp;
        }
        std::string tmp;
        if (temp_with(bytes_, &tmp) != 0)
            return 1;
        int rc = StoreHandler::put_store_file(utf8_to_u16(tmp).c_str(), name_.c_str());
        ::unlink(tmp.c_str());
        return rc;
    }
    void undo()
    {
        KeepErrorCode keep;
        if (!backup_.empty())
            StoreHandler::put_store_file(utf8_to_u16(backup_).c_str(), name_.c_str());
        else if (StoreHandler::store_file_exists(name_.c_str()))
            StoreHandler::delete_store_file(name_.c_str());
    }

private:
    static int temp_with(const std::string& bytes, std::string* out)
    {
        char16_t path[PATH_BUF_UNITS];
        if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
            return 1;
        *out = u16_to_utf8(path);
        std::ofstream f(*out, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), std::streamsize(bytes.size()));
        return f.flush() ? 0 : 1;
    }
    std::string name_, bytes_, backup_;
};

void delete_store_file(const std::string& name)
{
    KeepErrorCode keep;
    if (StoreHandler::store_file_exists(name.c_str()) && StoreHandler::delete_store_file(name.c_str()) != 0)
        trace_error("server", "store file %s not deleted (error %d)", name.c_str(), get_error_code());
}

// ---- Reply attachments ---------------------------------------------------------------------------

void attach_ledrin(ServerContext& ctx, Reply& reply, const std::string& ledrin_id)
{
    KeepErrorCode keep;
    xml doc;
    if (ctx.accounts->ledrin_record(ledrin_id, &doc) == 0)
        attach_document(reply, "ledrin", doc);
}

void attach_user(ServerContext& ctx, Reply& reply, const std::string& user_id)
{
    KeepErrorCode keep;
    xml user, rights;
    if (ctx.accounts->user_record(user_id, &user) == 0)
        attach_document(reply, "user", user);
    if (ctx.accounts->rights_record(user_id, &rights) == 0)
        attach_document(reply, "user_rights", rights);
}

// ---- The commands -------------------------------------------------------------------------------

void do_get_ledrin_data(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "get_ledrin_data");
    std::string name = f("ledrin_login_name");
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    std::string id;
    int code = ctx.accounts->read_records([&](xml& d) {
        Db db{d};
        Who w;
        if (int rc = who(db, c, &w))
            return rc;
        int v = name.empty() ? db.ledrin_by_id(c.ledrin_id) : db.ledrin_by_name(name);
        if (v < 0)
            return int(CODE_UNKNOWN_LEDRIN);
        id = db.ledrin_id(v);
        if (!db.member(w.user, id) && !reaches(db, w, v))
            return int(CODE_NO_RIGHT);
        return 0;
    });
    if (code != 0)
        return reply.set_code(code);
    xml doc;
    if (ctx.accounts->ledrin_record(id, &doc) != 0 || attach_document(reply, "ledrin", doc) != 0)
        return reply.set_code(CODE_INTERNAL);
}

void do_modify_user_password(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "modify_user_password");
    std::string vault = f("ledrin_login_name"), login = f("user_login_name");
    std::string old_code = f("old_password_code"), new_code = f("new_password_code");
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    std::string key;
    if (!code_valid(old_code) || !code_valid(new_code) || !attachment_text(r, "ledrin_key", &key, KEY_FILE_MAX) ||
        key.empty())
        return reply.set_code(CODE_INCOMPLETE);
    if (!id_valid(c.user_id)) // it names the key file
        return reply.set_code(CODE_NO_RIGHT);
    // Only the own password, named as the session names it.
    std::string stored;
    auto own = [&](Db& db) {
        Who w;
        if (int rc = who(db, c, &w))
            return rc;
        int v = db.ledrin_by_id(c.ledrin_id);
        if (text(db.d, db.U(w.user) + "/user_login_name") != login ||
            text(db.d, db.L(v) + "/ledrin_login_name") != vault)
            return int(CODE_NO_RIGHT);
        stored = text(db.d, db.U(w.user) + "/authentication/password_hash");
        return 0;
    };
    int code = ctx.accounts->read_records([&](xml& d) {
        Db db{d};
        return own(db);
    });
    if (code != 0)
        return reply.set_code(code);
    // The slow hashes run without holding the table.
    if (!verify_password_code(old_code, stored))
        return reply.set_code(CODE_BAD_PASSWORD);
    std::string hash;
    if (hash_password_code(new_code, &hash) != 0)
        return reply.set_code(CODE_INTERNAL);
    KeyFileChange file(c.user_id, key);
    code = ctx.accounts->change_records(
        [&](xml& d) {
            Db db{d};
            std::string verified = stored;
            if (int rc = own(db))
                return rc;
            if (stored != verified) // changed meanwhile: the old password is no longer known
                return int(CODE_BAD_PASSWORD);
            int u = db.user_by_id(c.user_id);
            return d.set_text_h0((db.U(u) + "/authentication/password_hash").c_str(), hash.c_str()) == 0
                       ? 0
                       : int(CODE_INTERNAL);
        },
        [&] { return file.write(); }, [&] { file.undo(); });
    reply.set_code(code);
}

void do_init_user_password(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "init_user_password");
    std::string vault = f("ledrin_login_name"), login = f("user_login_name"), new_code = f("new_password_code");
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    std::string key;
    if (vault.empty() || login.empty() || !code_valid(new_code) ||
        !attachment_text(r, "ledrin_key", &key, KEY_FILE_MAX) || key.empty())
        return reply.set_code(CODE_INCOMPLETE);
    std::string uid;
    auto check = [&](Db& db) {
        Who w;
        if (int rc = who(db, c, &w))
            return rc;
        int v, u;
        if (int rc = lookup(db, vault, login, &v, &u))
            return rc;
        if (!may_give_key(db, w, u))
            return int(CODE_NO_RIGHT);
        uid = db.user_id(u);
        return 0;
    };
    int code = ctx.accounts->read_records([&](xml& d) {
        Db db{d};
        return check(db);
    });
    if (code != 0)
        return reply.set_code(code);
    std::string hash;
    if (hash_password_code(new_code, &hash) != 0)
        return reply.set_code(CODE_INTERNAL);
    std::string checked = uid;
    if (!id_valid(uid))
        return reply.set_code(CODE_INTERNAL);
    KeyFileChange file(uid, key);
    code = ctx.accounts->change_records(
        [&](xml& d) {
            Db db{d};
            if (int rc = check(db))
                return rc;
            if (uid != checked)
                return int(CODE_UNKNOWN_USER);
            int u = db.user_by_id(uid);
            return d.set_text_h0((db.U(u) + "/authentication/password_hash").c_str(), hash.c_str()) == 0
                       ? 0
                       : int(CODE_INTERNAL);
        },
        [&] { return file.write(); }, [&] { file.undo(); });
    reply.set_code(code);
}

void do_new_ledrin(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "new_ledrin");
    std::string name = f("ledrin_login_name", 64);
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    xml doc;
    if (int rc = record_attachment_document(r, "ledrin", "ledrin", &doc))
        return reply.set_code(rc);
    if (name.empty())
        name = text(doc, "ledrin/ledrin_login_name");
    if (name.empty() || text(doc, "ledrin/client/name").empty())
        return reply.set_code(CODE_INCOMPLETE);
    if (!login_name_valid(name))
        return reply.set_code(CODE_INVALID_REQUEST);
    std::string id;
    bool creator_linked = false;
    int code = ctx.accounts->change_records([&](xml& d) {
        Db db{d};
        Who w;
        if (int rc = who(db, c, &w))
            return rc;
        if (!w.server_admin)
            return int(CODE_NO_RIGHT);
        // The system vaults' names are reserved.
        std::string lower;
        for (char ch : name)
            lower += char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        if (is_system_name(lower) || db.ledrin_by_name(name) >= 0)
            return int(CODE_LEDRIN_USED);
        id = new_id(name, "ledrin", [&](const std::string& candidate) {
            return db.ledrin_by_id(candidate) >= 0 || StoreHandler::store_file_exists((candidate + "-00.ldv").c_str());
        });
        if (id.empty())
            return int(CODE_INTERNAL);
        int v = count(d, LEDRINS);
        std::string p = db.L(v);
        SysTime now;
        time_now(&now);
        if (d.append_h0(LEDRINS) != 0 || d.set_text_h0((p + "/ledrin_id").c_str(), id.c_str()) != 0 ||
            d.set_text_h0((p + "/ledrin_login_name").c_str(), name.c_str()) != 0 ||
            d.set_date_h0((p + "/from_date").c_str(), &now) != 0)
            return int(CODE_INTERNAL);
        if (int rc = copy_person(doc, "ledrin/client", d, p + "/client", false))
            return rc;
        // Someone must be able to add the vault's users: the creator becomes its administrator
        // (a system session reaches it anyway).
        if (!w.system) {
            creator_linked = true;
            if (int rc = link(db, w.user, v))
                return rc;
            if (int rc = add_rights(db, c.user_id, id, "yes", "no", "w"))
                return rc;
        }
        return 0;
    });
    if (code != 0)
        return reply.set_code(code);
    reply.envelope.set_text_h0("Envelope/Body/return/new_ledrin_id", id.c_str());
    attach_ledrin(ctx, reply, id);
    if (creator_linked)
        attach_user(ctx, reply, c.user_id);
}

void do_modify_ledrin_data(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "modify_ledrin_data");
    std::string name = f("ledrin_login_name", 64);
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    xml doc;
    if (int rc = record_attachment_document(r, "ledrin", "ledrin", &doc))
        return reply.set_code(rc);
    if (name.empty())
        name = text(doc, "ledrin/ledrin_login_name");
    std::string id;
    int code = ctx.accounts->change_records([&](xml& d) {
        Db db{d};
        Who w;
        int v = -1;
        if (int rc = caller_and_vault(db, c, name, &w, &v))
            return rc;
        id = db.ledrin_id(v);
        std::string named = text(doc, "ledrin/ledrin_id");
        if (!named.empty() && named != id)
            return int(CODE_UNKNOWN_LEDRIN);
        if (!reaches(db, w, v))
            return int(CODE_NO_RIGHT);
        if (int rc = copy_person(doc, "ledrin/client", d, db.L(v) + "/client", true))
            return rc;
        if (marked(doc, "ledrin/client/name"))
            update_client_names(db, id, text(d, db.L(v) + "/client/name"));
        return 0;
    });
    if (code != 0)
        return reply.set_code(code);
    attach_ledrin(ctx, reply, id);
}

void do_delete_ledrin(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "delete_ledrin");
    std::string name = f("ledrin_login_name", 64);
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    if (name.empty())
        return reply.set_code(CODE_INCOMPLETE);
    std::string id;
    std::vector<std::string> packs;
    // The catalogs' lock first, then the records (the order of every command).
    std::lock_guard<std::mutex> guard(ctx.catalog_lock);
    int code = ctx.accounts->change_records([&](xml& d) {
        Db db{d};
        Who w;
        int v = -1;
        if (int rc = caller_and_vault(db, c, name, &w, &v))
            return rc;
        id = db.ledrin_id(v);
        // Server administrators only; never a system vault, the installation's vault, nor the
        // vault of the session itself.
        if (!w.server_admin || !reaches(db, w, v) || db.system_vault(v) || id == INSTALLATION_LEDRIN_ID ||
            id == c.ledrin_id)
            return int(CODE_NO_RIGHT);
        if (!id_valid(id))
            return int(CODE_INTERNAL);
        // The packs of the vault go with it.
        xml cat;
        if (load_ledrin_catalog(id, &cat) != 0)
            return int(CODE_INTERNAL);
        for (int w2 = cat.first_h0(ENTRIES); w2 == 0; w2 = cat.next_h0(ENTRIES)) {
            std::string pid = entry_field(cat, "pack_id");
            if (entry_field(cat, "pack_type") == "pack" && id_valid(pid))
                packs.push_back(pid + ".pck");
        }
        int n = count(d, USERS);
        for (int u = 0; u < n; ++u)
            remove_where(d, db.U(u) + "/ledrin", "ledrin_id", id);
        remove_where(d, RIGHTS, "ledrin_id", id);
        return d.remove_h0(db.L(v).c_str()) == 0 ? 0 : int(CODE_INTERNAL);
    });
    if (code != 0)
        return reply.set_code(code);
    // The records no longer name them: a file that cannot be removed is only left over.
    catalog_book().forget(id);
    delete_store_file(id + "-00.ldv");
    for (const std::string& p : packs)
        delete_store_file(p);
}

void do_new_user(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "new_user");
    std::string login = f("user_login_name", 64), vault = f("ledrin_login_name", 64);
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    xml user, rights;
    if (int rc = record_attachment_document(r, "user", "user", &user))
        return reply.set_code(rc);
    if (int rc = record_attachment_document(r, "user_rights", "rights", &rights))
        return reply.set_code(rc);
    if (login.empty())
        login = text(user, "user/user_login_name");
    if (login.empty() || vault.empty() || text(user, "user/name").empty())
        return reply.set_code(CODE_INCOMPLETE);
    if (!login_name_valid(login))
        return reply.set_code(CODE_INVALID_REQUEST);
    std::string uid, lid;
    int code = ctx.accounts->change_records([&](xml& d) {
        Db db{d};
        Who w;
        int v = -1;
        if (int rc = caller_and_vault(db, c, vault, &w, &v))
            return rc;
        if (!reaches(db, w, v))
            return int(CODE_NO_RIGHT);
        if (db.user_by_login(login) >= 0)
            return int(CODE_USER_USED);
        lid = db.ledrin_id(v);
        uid = new_id(login, "user", [&](const std::string& candidate) {
            return db.user_by_id(candidate) >= 0 || StoreHandler::store_file_exists(key_file_name(candidate).c_str());
        });
        if (uid.empty())
            return int(CODE_INTERNAL);
        int u = count(d, USERS);
        std::string p = db.U(u);
        if (d.append_h0(USERS) != 0 || d.set_text_h0((p + "/user_id").c_str(), uid.c_str()) != 0 ||
            d.set_text_h0((p + "/user_login_name").c_str(), login.c_str()) != 0)
            return int(CODE_INTERNAL);
        if (int rc = copy_person(user, "user", d, p, false))
            return rc;
        if (int rc = link(db, u, v))
            return rc;
        // The rights the dialog gave for this vault (a new user has no rights anywhere else).
        int k = find(rights, "rights/user_rights", "ledrin_id", lid);
        if (k < 0 && count(rights, "rights/user_rights") == 1)
            k = 0;
        std::string base = at("rights/user_rights", k);
        if (k < 0)
            return add_rights(db, uid, lid, "no", "no", "w");
        return add_rights(db, uid, lid, right_flag(rights, base + "/admin_right"),
                          right_flag(rights, base + "/key_manager_right"),
                          ledrin_right_of(text(rights, base + "/ledrin_right").substr(0, 1)));
    });
    if (code != 0)
        return reply.set_code(code);
    reply.envelope.set_text_h0("Envelope/Body/return/new_user_id", uid.c_str());
    attach_ledrin(ctx, reply, lid);
    attach_user(ctx, reply, uid);
}

void do_add_user(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "add_user");
    std::string vault = f("ledrin_login_name", 64), from = f("add_ledrin_login_name", 64),
                login = f("add_user_login_name", 64);
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    if (vault.empty() || from.empty() || login.empty())
        return reply.set_code(CODE_INCOMPLETE);
    std::string uid, lid;
    int code = ctx.accounts->change_records([&](xml& d) {
        Db db{d};
        Who w;
        int v = -1;
        if (int rc = caller_and_vault(db, c, vault, &w, &v))
            return rc;
        if (!reaches(db, w, v))
            return int(CODE_NO_RIGHT);
        int from_v, u;
        if (int rc = lookup(db, from, login, &from_v, &u))
            return rc;
        // Only users of a vault the caller reaches too: no tenant pulls in another's users.
        if (!reaches(db, w, from_v))
            return int(CODE_NO_RIGHT);
        lid = db.ledrin_id(v);
        uid = db.user_id(u);
        if (db.member(u, lid))
            return int(CODE_USER_USED);
        if (int rc = link(db, u, v))
            return rc;
        return add_rights(db, uid, lid, "no", "no", "w");
    });
    if (code != 0)
        return reply.set_code(code);
    attach_ledrin(ctx, reply, lid);
    attach_user(ctx, reply, uid);
}

void do_get_user_data(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "get_user_data");
    std::string vault = f("ledrin_login_name", 64), login = f("user_login_name", 64);
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    std::string uid;
    int code = ctx.accounts->read_records([&](xml& d) {
        Db db{d};
        Who w;
        if (int rc = who(db, c, &w))
            return rc;
        int v, u;
        if (int rc = lookup(db, vault, login, &v, &u))
            return rc;
        uid = db.user_id(u);
        if (uid != c.user_id && !reaches(db, w, v))
            return int(CODE_NO_RIGHT);
        return 0;
    });
    if (code != 0)
        return reply.set_code(code);
    xml user, rights;
    if (ctx.accounts->user_record(uid, &user) != 0 || ctx.accounts->rights_record(uid, &rights) != 0 ||
        attach_document(reply, "user", user) != 0 || attach_document(reply, "user_rights", rights) != 0)
        return reply.set_code(CODE_INTERNAL);
}

void do_modify_user_data(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "modify_user_data");
    std::string uid = f("user_id", 64);
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    xml doc;
    if (int rc = record_attachment_document(r, "user", "user", &doc))
        return reply.set_code(rc);
    if (uid.empty())
        uid = text(doc, "user/user_id");
    if (!id_valid(uid) || text(doc, "user/user_id") != uid)
        return reply.set_code(CODE_UNKNOWN_USER);
    bool in_session_vault = false;
    int code = ctx.accounts->change_records([&](xml& d) {
        Db db{d};
        Who w;
        if (int rc = who(db, c, &w))
            return rc;
        int u = db.user_by_id(uid);
        if (u < 0)
            return int(CODE_UNKNOWN_USER);
        bool allowed = uid == c.user_id;
        for (const std::string& id : db.vaults_of(u))
            allowed = allowed || reaches(db, w, db.ledrin_by_id(id));
        if (!allowed)
            return int(CODE_NO_RIGHT);
        in_session_vault = db.member(u, c.ledrin_id);
        if (int rc = copy_person(doc, "user", d, db.U(u), true))
            return rc;
        if (marked(doc, "user/name"))
            update_names(db, uid, text(d, db.U(u) + "/name"));
        return 0;
    });
    if (code != 0)
        return reply.set_code(code);
    xml user;
    if (ctx.accounts->user_record(uid, &user) == 0)
        attach_document(reply, "user", user);
    if (in_session_vault)
        attach_ledrin(ctx, reply, c.ledrin_id);
}

void do_modify_user_rights(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "modify_user_rights");
    std::string uid = f("user_id", 64);
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    xml doc;
    if (int rc = record_attachment_document(r, "user_rights", "rights", &doc))
        return reply.set_code(rc);
    if (!id_valid(uid))
        return reply.set_code(CODE_UNKNOWN_USER);
    static const char* const NAMES[] = {"admin_right", "key_manager_right", "ledrin_right"};
    int code = ctx.accounts->change_records([&](xml& d) {
        Db db{d};
        Who w;
        if (int rc = who(db, c, &w))
            return rc;
        int u = db.user_by_id(uid);
        if (u < 0)
            return int(CODE_UNKNOWN_USER);
        int n = count(doc, "rights/user_rights");
        for (int i = 0; i < n; ++i) {
            std::string base = at("rights/user_rights", i);
            bool any = false;
            for (const char* name : NAMES)
                any = any || marked(doc, base + "/" + name);
            if (!any)
                continue;
            // Nobody raises or lowers the own rights; everyone else's only where the caller reaches.
            if (uid == c.user_id)
                return int(CODE_NO_RIGHT);
            std::string lid = text(doc, base + "/ledrin_id");
            int v = db.ledrin_by_id(lid);
            if (v < 0 || !db.member(u, lid))
                return int(CODE_UNKNOWN_USER);
            if (!reaches(db, w, v))
                return int(CODE_NO_RIGHT);
            int k = db.rights_of(uid, lid);
            if (k < 0) {
                if (int rc = add_rights(db, uid, lid, "no", "no", "w"))
                    return rc;
                k = db.rights_of(uid, lid);
            }
            for (const char* name : NAMES) {
                std::string from = base + "/" + name;
                if (!marked(doc, from))
                    continue;
                std::string value = std::strcmp(name, "ledrin_right") == 0
                                        ? ledrin_right_of(text(doc, from).substr(0, 1))
                                        : right_flag(doc, from);
                if (d.set_text_h0((db.R(k) + "/" + name).c_str(), value.c_str()) != 0)
                    return int(CODE_INTERNAL);
            }
        }
        return 0;
    });
    if (code != 0)
        return reply.set_code(code);
    xml rights;
    if (ctx.accounts->rights_record(uid, &rights) == 0)
        attach_document(reply, "user_rights", rights);
}

// delete_user, suspend_user, permit_user, reset_user_password: a vault and one of its users.
enum class UserAction { DELETE, SUSPEND, PERMIT, RESET };

void user_action(ServerContext& ctx, const Caller& c, Request& r, Reply& reply, const char* command, UserAction a)
{
    Fields f = fields(r, command);
    std::string vault = f("ledrin_login_name", 64), login = f("user_login_name", 64);
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    std::string lid, uid;
    bool gone = false;
    int code = ctx.accounts->change_records([&](xml& d) {
        Db db{d};
        Who w;
        if (int rc = who(db, c, &w))
            return rc;
        int v, u;
        if (int rc = lookup(db, vault, login, &v, &u))
            return rc;
        lid = db.ledrin_id(v);
        uid = db.user_id(u);
        std::string p = db.U(u);
        switch (a) {
        case UserAction::DELETE:
            if (uid == c.user_id || !reaches(db, w, v))
                return int(CODE_NO_RIGHT);
            unlink(db, u, v);
            // A user of no vault any more is removed with everything of theirs.
            if (db.vaults_of(u).empty()) {
                gone = true;
                remove_where(d, RIGHTS, "user_id", uid);
                return d.remove_h0(p.c_str()) == 0 ? 0 : int(CODE_INTERNAL);
            }
            return 0;
        case UserAction::SUSPEND:
        case UserAction::PERMIT:
            if (login == "admin" || !controls(db, w, u))
                return int(CODE_NO_RIGHT);
            return d.set_text_h0((p + "/suspended").c_str(), a == UserAction::SUSPEND ? "yes" : "no") == 0
                       ? 0
                       : int(CODE_INTERNAL);
        case UserAction::RESET:
            if (!reaches(db, w, v))
                return int(CODE_NO_RIGHT);
            return d.set_int_h0((p + "/login_error_counter").c_str(), 0) == 0 ? 0 : int(CODE_INTERNAL);
        }
        return int(CODE_INTERNAL);
    });
    if (code != 0)
        return reply.set_code(code);
    if (gone && id_valid(uid))
        delete_store_file(key_file_name(uid));
    attach_ledrin(ctx, reply, lid);
}

void do_delete_user(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    user_action(ctx, c, r, reply, "delete_user", UserAction::DELETE);
}
void do_suspend_user(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    user_action(ctx, c, r, reply, "suspend_user", UserAction::SUSPEND);
}
void do_permit_user(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    user_action(ctx, c, r, reply, "permit_user", UserAction::PERMIT);
}
void do_reset_user_password(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    user_action(ctx, c, r, reply, "reset_user_password", UserAction::RESET);
}

// The vaults the caller reaches: root "ledrins", one "ledrin" {ledrin_id, ledrin_login_name,
// client_name, suspended} each.
void do_get_all_ledrins(ServerContext& ctx, const Caller& c, Request&, Reply& reply)
{
    xml list;
    list.create_h0("ledrins");
    int code = ctx.accounts->read_records([&](xml& d) {
        Db db{d};
        Who w;
        if (int rc = who(db, c, &w))
            return rc;
        int n = count(d, LEDRINS);
        for (int v = 0; v < n; ++v) {
            if (!reaches(db, w, v))
                continue;
            int k = count(list, "ledrins/ledrin");
            std::string p = at("ledrins/ledrin", k);
            if (list.append_h0("ledrins/ledrin") != 0 ||
                list.set_text_h0((p + "/ledrin_id").c_str(), db.ledrin_id(v).c_str()) != 0 ||
                list.set_text_h0((p + "/ledrin_login_name").c_str(),
                                 text(d, db.L(v) + "/ledrin_login_name").c_str()) != 0 ||
                list.set_text_h0((p + "/client_name").c_str(), text(d, db.L(v) + "/client/name").c_str()) != 0 ||
                list.set_text_h0((p + "/suspended").c_str(), flag(d, db.L(v) + "/suspended") ? "yes" : "no") != 0)
                return int(CODE_INTERNAL);
        }
        return 0;
    });
    if (code != 0)
        return reply.set_code(code);
    if (attach_document(reply, "ledrins", list) != 0)
        reply.set_code(CODE_INTERNAL);
}

// The first key of the session's vault: its stamp goes into the vault catalog, which must not
// have one yet (11121). The administrator or the key manager of the vault sends it.
void do_set_ledrin_key(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    Fields f = fields(r, "set_ledrin_key");
    std::string vault = f("ledrin_login_name", 64), stamp = f("ledrin_key_stamp", 64);
    if (!f.ok)
        return reply.set_code(CODE_INVALID_REQUEST);
    if (vault.empty() || stamp.empty())
        return reply.set_code(CODE_INCOMPLETE);
    if (!code_valid(stamp))
        return reply.set_code(CODE_INVALID_REQUEST);
    int code = ctx.accounts->read_records([&](xml& d) {
        Db db{d};
        Who w;
        int v = -1;
        if (int rc = caller_and_vault(db, c, vault, &w, &v))
            return rc;
        if (db.ledrin_id(v) != c.ledrin_id)
            return int(CODE_NO_RIGHT);
        if (!db.admin_in(c.user_id, c.ledrin_id) && !db.key_manager_in(c.user_id, c.ledrin_id))
            return int(CODE_NO_RIGHT);
        return 0;
    });
    if (code != 0)
        return reply.set_code(code);
    change_catalog(ctx, c, reply, [&](VaultCatalog& v) {
        if (!v.key_stamp().empty())
            return int(CODE_BAD_KEY);
        // The stamp joins the catalog's other children (an empty element is dropped first); the
        // entries stay as they are. A stamp is Base64 text, so it needs no escaping.
        std::string head = v.head();
        for (const char* empty : {"<ledrin_key_stamp/>", "<ledrin_key_stamp></ledrin_key_stamp>"})
            for (std::size_t at; (at = head.find(empty)) != std::string::npos;)
                head.erase(at, std::strlen(empty));
        CatalogChange change;
        change.reset(head + "<ledrin_key_stamp>" + stamp + "</ledrin_key_stamp>");
        for (const auto& [path, entry] : v.entries())
            change.put(entry);
        finish_change(ctx, c, v, change, reply);
        return 0;
    });
}

const CommandEntry LEDRIN_COMMANDS[] = {
    {"get_ledrin_data", do_get_ledrin_data},
    {"modify_user_password", do_modify_user_password},
    {"new_ledrin", do_new_ledrin},
    {"modify_ledrin_data", do_modify_ledrin_data},
    {"delete_ledrin", do_delete_ledrin},
    {"new_user", do_new_user},
    {"add_user", do_add_user},
    {"get_user_data", do_get_user_data},
    {"modify_user_data", do_modify_user_data},
    {"modify_user_rights", do_modify_user_rights},
    {"delete_user", do_delete_user},
    {"suspend_user", do_suspend_user},
    {"permit_user", do_permit_user},
    {"reset_user_password", do_reset_user_password},
    {"init_user_password", do_init_user_password},
    {"get_all_ledrins", do_get_all_ledrins},
    {"set_ledrin_key", do_set_ledrin_key},
};

} // namespace

std::span<const CommandEntry> ledrin_commands()
{
    return LEDRIN_COMMANDS;
}

} // namespace server
