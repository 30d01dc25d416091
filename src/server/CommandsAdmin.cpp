// The server administration commands: statistics, active users, server status, stop, logins,
// stores and containers, and the event log.
//
// The commands that act on the whole server (statistics, active users, stop, logins, stores and
// containers) are the server administrators' only (Accounts::is_server_admin: the administrator
// right in the installation's vault or a system vault; else 11101). get_server_status answers
// every session (each client shows whether logins are enabled). get_log answers for the session's
// own vault only; a user without the administrator right there sees only the own entries.
//
// Store and container commands take the store catalog's lock, check the folders an administrator
// names before anything is created (absolute, no "." or ".." parts, ending in "OsmundelContainer",
// no symbolic link anywhere along the existing part, not inside or around another container),
// and answer with the whole store catalog ("store_catalog") once the change is on disk.
#include "server/CommandSupport.h"
#include "server/VaultCatalog.h"

#include "StoreModule/DirContainer.h"
#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "Win/WinSettings.h"
#include "server/EventLog.h"
#include "server/Statistics.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace server {

namespace {

constexpr int CODE_STOPPED = 11000;
constexpr int CODE_NO_STORE = 11460;
constexpr std::size_t NAME_MAX_CHARS = 64;
constexpr std::size_t DOCUMENT_MAX = 256 * 1024;
constexpr std::size_t LOG_EVENTS_MAX = 100000;
constexpr const char16_t* LOGINS_SETTING = u"LoginsEnabled";

// The code a failed store operation answers with: the store's own codes (11002, 11460-11462) as
// they are, an invalid name or id as 11002, anything else as 11201.
int store_code()
{
    int code = get_error_code();
    if (code == 11002 || (code >= 11460 && code <= 11462))
        return code;
    if (code == err::BAD_PARAMETER || code == err::INVALID_DATA)
        return CODE_INCOMPLETE;
    if (code == err::CREATE)
        return CODE_CONTAINER_FOLDER; // the server's log names the folder and the system's reason
    return CODE_INTERNAL;
}

void attach_store_catalog(Reply& reply)
{
    xml catalog;
    if (StoreHandler::copy_catalog(&catalog, true) != 0 || attach_document(reply, "store_catalog", catalog) != 0)
        reply.set_code(CODE_INTERNAL);
}

// A document attachment of the request (compressed and encrypted with the built-in key) with the
// expected root; false when it is missing, too large or does not load.
bool attachment_document(Request& request, const char* type, const char* root, xml* out)
{
    std::string bytes;
    if (!attachment_text(request, type, &bytes, DOCUMENT_MAX))
        return false;
    char16_t path[PATH_BUF_UNITS];
    if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
        return false;
    std::string name = u16_to_utf8(path);
    bool ok = false;
    {
        std::ofstream f(name, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), std::streamsize(bytes.size()));
        ok = bool(f.flush());
    }
    ok = ok && out->load_from_encrypted_file_h0(path, root, nullptr) == 0;
    ::unlink(name.c_str());
    return ok;
}

// Whether the two folders are the same or one lies inside the other.
bool overlaps(const std::string& a, const std::string& b)
{
    return below(a, b) || below(b, a);
}

// A container folder an administrator names: "\" taken as "/", then the container rules, no
// symbolic link along the part that exists (each existing prefix must be its own real path),
// and no overlap with a container of any store. The checked path goes to out.
bool container_path_acceptable(const std::string& given, std::string* out)
{
    std::string p = given;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    while (p.find("//") != std::string::npos)
        p.erase(p.find("//"), 1);
    if (!container_path_valid(utf8_to_u16(p).c_str()))
        return false;
    // Every existing prefix is a real folder reached without a link.
    std::string prefix;
    std::size_t pos = 1;
    while (pos <= p.size()) {
        std::size_t slash = p.find('/', pos);
        if (slash == std::string::npos)
            slash = p.size();
        prefix = p.substr(0, slash);
        pos = slash + 1;
        struct stat st;
        if (::lstat(prefix.c_str(), &st) != 0)
            break; // the rest is created new
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
            return false;
    }
    xml catalog;
    if (StoreHandler::copy_catalog(&catalog, false) != 0)
        return false;
    KeepErrorCode keep;
    const char* stores = "store_catalog/store";
    for (int s = catalog.first_h0(stores); s == 0; s = catalog.next_h0(stores)) {
        const char* list = "store_catalog/store/container";
        for (int w = catalog.first_h0(list); w == 0; w = catalog.next_h0(list)) {
            std::string other;
            field(catalog, "store_catalog/store/container/path", &other, PATH_MAX_CHARS);
            for (char& c : other)
                if (c == '\\')
                    c = '/';
            if (!other.empty() && overlaps(p, other))
                return false;
        }
    }
    *out = p;
    return true;
}

// A clean container element from a received one: "type" "directory", its name, the checked
// path and, when set, the primary flag. false when the name or the path is not acceptable.
bool copy_container(xml& from, const char* from_path, xml& to, const char* to_path)
{
    std::string name, path, primary;
    if (!field(from, (std::string(from_path) + "/name").c_str(), &name, NAME_MAX_CHARS) ||
        !field(from, (std::string(from_path) + "/path").c_str(), &path, PATH_MAX_CHARS) ||
        !field(from, (std::string(from_path) + "/primary").c_str(), &primary))
        return false;
    std::string checked;
    if (!container_path_acceptable(path, &checked))
        return false;
    std::string base = to_path;
    if (to.set_attr_h0((base + "/type").c_str(), "directory") != 0 ||
        to.set_text_h0((base + "/path").c_str(), checked.c_str()) != 0)
        return false;
    if (!name.empty() && to.set_text_h0((base + "/name").c_str(), name.c_str()) != 0)
        return false;
    if (primary == "yes" && to.set_text_h0((base + "/primary").c_str(), "yes") != 0)
        return false;
    return true;
}

// ---- Statistics and status ----------------------------------------------------------------------

void do_get_todays_statistics(ServerContext& ctx, const Caller&, Request&, Reply& reply)
{
    xml stat, usage, catalog;
    if (!ctx.stats) {
        Statistics empty;
        if (empty.stat_document(&stat) != 0 || empty.usage_document(&usage) != 0)
            return reply.set_code(CODE_INTERNAL);
    } else {
        ctx.stats->note_logged_users(ctx.sessions->count());
        if (ctx.stats->stat_document(&stat) != 0 || ctx.stats->usage_document(&usage) != 0) {
            trace_error("server", "statistics not made (error %d)", get_error_code());
            return reply.set_code(CODE_INTERNAL);
        }
    }
    if (StoreHandler::copy_catalog(&catalog, true) != 0 ||
        stat.copy_subtree_h0("Stat/store_catalog", &catalog, "store_catalog") != 0) {
        trace_error("server", "store catalog not copied (error %d)", get_error_code());
        return reply.set_code(CODE_INTERNAL);
    }
    // The server's temporary folder as the temporary store: its drive's size and free space.
    uint64_t total = 0, free = 0;
    if (!ctx.temp_dir.empty() && disk_space_mb(utf8_to_u16(ctx.temp_dir).c_str(), &total, &free) == 0) {
        stat.set_text_h0("Stat/tmp/store/store_id", "tmp");
        stat.set_text_h0("Stat/tmp/store/store_size", std::to_string(total).c_str());
        stat.set_text_h0("Stat/tmp/store/free_space", std::to_string(free).c_str());
        stat.set_text_h0("Stat/tmp/store/undersize", "0");
    }
    stat.set_text_h0("Stat/login_enabled", ctx.accounts->logins_enabled.load() ? "yes" : "no");
    if (attach_document(reply, "today_statistics", stat) != 0 || attach_document(reply, "today_statistics2", usage) != 0) {
        trace_error("server", "statistics not attached (error %d)", get_error_code());
        reply.attachments.clear();
        reply.set_code(CODE_INTERNAL);
    }
}

void do_get_active_users(ServerContext& ctx, const Caller&, Request&, Reply& reply)
{
    xml users;
    if (ctx.sessions->snapshot(&users) != 0)
        return reply.set_code(CODE_INTERNAL);
    KeepErrorCode keep;
    const char* list = "ActiveUsers/session";
    for (int w = users.first_h0(list); w == 0; w = users.next_h0(list)) {
        std::string uid, vid, user_name, vault_name, client;
        field(users, "ActiveUsers/session/user_id", &uid);
        field(users, "ActiveUsers/session/ledrin_id", &vid);
        xml user, vault;
        if (ctx.accounts->user_record(uid, &user) == 0)
            field(user, "user/name", &user_name);
        if (ctx.accounts->ledrin_record(vid, &vault) == 0) {
            field(vault, "ledrin/ledrin_login_name", &vault_name);
            field(vault, "ledrin/client/name", &client);
        }
        users.set_text_h0("ActiveUsers/session/user_name", user_name.c_str());
        users.set_text_h0("ActiveUsers/session/ledrin_login_name", vault_name.c_str());
        users.set_text_h0("ActiveUsers/session/client_name", client.c_str());
    }
    if (attach_document(reply, "active_users", users) != 0)
        reply.set_code(CODE_INTERNAL);
}

void do_get_server_status(ServerContext& ctx, const Caller&, Request&, Reply& reply)
{
    reply.envelope.set_text_h0("Envelope/Body/server_status/login_enabled",
                               ctx.accounts->logins_enabled.load() ? "yes" : "no");
}

void do_stop(ServerContext& ctx, const Caller& c, Request&, Reply& reply)
{
    trace("server", "stop requested by %s", c.user_id.c_str());
    reply.set_code(CODE_STOPPED);
    // The listener finishes the running exchanges (this reply among them) before it stops.
    if (ctx.stop_server)
        ctx.stop_server();
}

void do_enable_logins(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    std::string enable;
    if (!field(request.envelope, "Envelope/Body/enable_logins/enable", &enable) || (enable != "yes" && enable != "no"))
        return reply.set_code(CODE_INCOMPLETE);
    bool on = enable == "yes";
    static std::mutex m;
    std::lock_guard<std::mutex> guard(m);
    // On disk first, so that the state a client was told survives a restart.
    if (save_logins_enabled(on) != 0) {
        trace_error("server", "logins setting not saved (error %d)", get_error_code());
        return reply.set_code(CODE_INTERNAL);
    }
    ctx.accounts->logins_enabled.store(on);
    trace("server", "logins %s by %s", on ? "enabled" : "disabled", c.user_id.c_str());
}

// ---- Stores and containers ----------------------------------------------------------------------

void do_new_store(ServerContext& ctx, const Caller&, Request& request, Reply& reply)
{
    xml given;
    if (!attachment_document(request, "store", "store", &given))
        return reply.set_code(CODE_INCOMPLETE);
    std::string name, size;
    if (!field(given, "store/name", &name, NAME_MAX_CHARS) || !field(given, "store/store_size", &size) ||
        !digits_only(size))
        return reply.set_code(CODE_INCOMPLETE);
    std::lock_guard<std::mutex> guard(ctx.store_lock);
    // Only what an administrator may choose goes into the catalog.
    xml store;
    store.create_h0("store");
    if (!name.empty())
        store.set_text_h0("store/name", name.c_str());
    store.set_text_h0("store/store_size", size.c_str());
    int n = 0;
    {
        KeepErrorCode keep;
        given.count_h0("store/container", &n);
    }
    if (n < 1 || n > STORE_MAX_CONTAINERS)
        return reply.set_code(CODE_INCOMPLETE);
    std::vector<std::string> paths;
    bool primary = false;
    for (int i = 0; i < n; ++i) {
        std::string from = xml::format_path("store/container[%d]", i);
        if (store.append_h0("store/container") != 0 || !copy_container(given, from.c_str(), store, "store/container"))
            return reply.set_code(CODE_INCOMPLETE);
        std::string p, prim;
        field(store, "store/container/path", &p, PATH_MAX_CHARS);
        field(store, "store/container/primary", &prim);
        for (const std::string& q : paths)
            if (overlaps(p, q))
                return reply.set_code(CODE_INCOMPLETE);
        paths.push_back(p);
        if (prim == "yes") {
            if (primary)
                store.remove_h0("store/container/primary"); // exactly one primary
            primary = true;
        }
    }
    if (!primary)
        store.set_text_h0("store/container[0]/primary", "yes");
    if (StoreHandler::new_store(&store) != 0) {
        trace_error("server", "new store refused (error %d)", get_error_code());
        return reply.set_code(store_code());
    }
    attach_store_catalog(reply);
}

void do_delete_store(ServerContext& ctx, const Caller&, Request& request, Reply& reply)
{
    std::string id;
    if (!field(request.envelope, "Envelope/Body/delete_store/store_id", &id, 2) || id.empty())
        return reply.set_code(id.empty() ? CODE_NO_STORE : CODE_INCOMPLETE);
    std::lock_guard<std::mutex> guard(ctx.store_lock);
    if (StoreHandler::delete_store(id.c_str()) != 0)
        return reply.set_code(store_code());
    attach_store_catalog(reply);
}

void do_modify_store(ServerContext& ctx, const Caller&, Request& request, Reply& reply)
{
    std::string id, name;
    xml& req = request.envelope;
    if (!field(req, "Envelope/Body/modify_store/store_id", &id, 2) ||
        !field(req, "Envelope/Body/modify_store/store_name", &name, NAME_MAX_CHARS))
        return reply.set_code(CODE_INCOMPLETE);
    std::lock_guard<std::mutex> guard(ctx.store_lock);
    if (StoreHandler::modify_store(id.c_str(), name.c_str()) != 0)
        return reply.set_code(store_code());
    attach_store_catalog(reply);
}

void do_new_container(ServerContext& ctx, const Caller&, Request& request, Reply& reply)
{
    std::string id;
    if (!field(request.envelope, "Envelope/Body/new_container/store_id", &id, 2))
        return reply.set_code(CODE_INCOMPLETE);
    xml given;
    if (!attachment_document(request, "container", "container", &given))
        return reply.set_code(CODE_INCOMPLETE);
    std::lock_guard<std::mutex> guard(ctx.store_lock);
    xml container;
    container.create_h0("container");
    if (!copy_container(given, "container", container, "container"))
        return reply.set_code(CODE_INCOMPLETE);
    container.remove_h0("container/primary"); // a new copy never takes over at once
    KeepErrorCode keep;
    if (StoreHandler::new_container(id.c_str(), &container) != 0)
        return reply.set_code(store_code());
    attach_store_catalog(reply);
}

void do_delete_container(ServerContext& ctx, const Caller&, Request& request, Reply& reply)
{
    std::string id, cid;
    xml& req = request.envelope;
    if (!field(req, "Envelope/Body/delete_container/store_id", &id, 2) ||
        !field(req, "Envelope/Body/delete_container/container_id", &cid, 16))
        return reply.set_code(CODE_INCOMPLETE);
    std::lock_guard<std::mutex> guard(ctx.store_lock);
    if (StoreHandler::delete_container(id.c_str(), cid.c_str()) != 0)
        return reply.set_code(store_code());
    attach_store_catalog(reply);
}

void do_modify_container(ServerContext& ctx, const Caller&, Request& request, Reply& reply)
{
    std::string id, cid, name;
    xml& req = request.envelope;
    if (!field(req, "Envelope/Body/modify_container/store_id", &id, 2) ||
        !field(req, "Envelope/Body/modify_container/container_id", &cid, 16) ||
        !field(req, "Envelope/Body/modify_container/container_name", &name, NAME_MAX_CHARS))
        return reply.set_code(CODE_INCOMPLETE);
    std::lock_guard<std::mutex> guard(ctx.store_lock);
    if (StoreHandler::modify_container(id.c_str(), cid.c_str(), name.c_str()) != 0)
        return reply.set_code(store_code());
    attach_store_catalog(reply);
}

void do_set_as_primary_container(ServerContext& ctx, const Caller&, Request& request, Reply& reply)
{
    std::string id, cid;
    xml& req = request.envelope;
    if (!field(req, "Envelope/Body/set_as_primary_container/store_id", &id, 2) ||
        !field(req, "Envelope/Body/set_as_primary_container/container_id", &cid, 16))
        return reply.set_code(CODE_INCOMPLETE);
    std::lock_guard<std::mutex> guard(ctx.store_lock);
    if (StoreHandler::set_as_primary_container(id.c_str(), cid.c_str()) != 0)
        return reply.set_code(store_code());
    attach_store_catalog(reply);
}

void do_check_store_consistency(ServerContext& ctx, const Caller&, Request& request, Reply& reply)
{
    std::string id;
    if (!field(request.envelope, "Envelope/Body/check_store_consistency/store_id", &id, 2))
        return reply.set_code(CODE_INCOMPLETE);
    std::lock_guard<std::mutex> guard(ctx.store_lock);
    if (!id.empty()) {
        xml catalog;
        KeepErrorCode keep;
        if (StoreHandler::copy_catalog(&catalog, false) != 0)
            return reply.set_code(CODE_INTERNAL);
        if (catalog.find_h0("store_catalog/store", "store_id", id.c_str()) != 0)
            return reply.set_code(CODE_NO_STORE);
    }
    // The check reads the vault catalogs from the store: they are written there first.
    if (catalog_book().write_all() != 0)
        return reply.set_code(CODE_INTERNAL);
    if (StoreHandler::check_store_consistency(id.c_str()) != 0)
        return reply.set_code(store_code());
    attach_store_catalog(reply);
}

void do_get_store_catalog(ServerContext&, const Caller&, Request&, Reply& reply) { attach_store_catalog(reply); }

// ---- Event log ----------------------------------------------------------------------------------

void do_get_log(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string vault_name, user_name, from_text, to_text;
    if (!field(req, "Envelope/Body/get_log/ledrin_login_name", &vault_name) ||
        !field(req, "Envelope/Body/get_log/user_login_name", &user_name) ||
        !field(req, "Envelope/Body/get_log/from_date", &from_text) ||
        !field(req, "Envelope/Body/get_log/to_date", &to_text))
        return reply.set_code(CODE_INCOMPLETE);
    SysTime from, to;
    if (!time_string_valid(from_text.c_str()) || !time_string_valid(to_text.c_str()) ||
        !time_parse(from_text.c_str(), &from) || !time_parse(to_text.c_str(), &to) || !from.is_set() || !to.is_set())
        return reply.set_code(CODE_INCOMPLETE);
    xml vault;
    if (ctx.accounts->ledrin_record(c.ledrin_id, &vault) != 0)
        return reply.set_code(CODE_INTERNAL);
    std::string own_vault_name;
    field(vault, "ledrin/ledrin_login_name", &own_vault_name);
    // The log of the session's own vault only.
    if (!vault_name.empty() && vault_name != own_vault_name)
        return reply.set_code(CODE_NO_RIGHT);
    std::string own_login = login_name_of(ctx, c.user_id);
    if (!ctx.accounts->is_vault_admin(c.user_id, c.ledrin_id)) {
        if (!user_name.empty() && user_name != own_login)
            return reply.set_code(CODE_NO_RIGHT);
        user_name = own_login;
    }
    // The user asked for: an id of the vault's users (none: only failed logins under that name).
    std::string user_id;
    xml log;
    log.create_h0("logfile");
    {
        KeepErrorCode keep;
        const char* list = "ledrin/user";
        for (int w = vault.first_h0(list); w == 0; w = vault.next_h0(list)) {
            std::string id, login, name;
            field(vault, "ledrin/user/user_id", &id);
            field(vault, "ledrin/user/user_login_name", &login);
            field(vault, "ledrin/user/user_name", &name);
            if (!user_name.empty() && login == user_name)
                user_id = id;
            if (log.exists_h0("logfile/users/user")) // the first user also makes the list
                log.append_h0("logfile/users/user");
            log.set_text_h0("logfile/users/user/user_id", id.c_str());
            log.set_text_h0("logfile/users/user/user_login_name", login.c_str());
            log.set_text_h0("logfile/users/user/user_name", name.c_str());
        }
    }
    // The folded counts of refused logins and requests belong to an address, not to a vault: the
    // server's administrators see them among all users' events.
    const bool server_admin = user_name.empty() && ctx.accounts->is_server_admin(c.user_id, c.ledrin_id);
    auto keep = [&](const LogEvent& e) {
        bool in_vault = e.ledrin_id == c.ledrin_id || (e.ledrin_id.empty() && !e.ledrin_login_name.empty() &&
                                                        e.ledrin_login_name == own_vault_name);
        bool refusal_count = e.ledrin_id.empty() && e.ledrin_login_name.empty() && e.user_id.empty() &&
                             (e.command == "login" || e.command.empty()) && !e.text.empty() && e.error != 0;
        if (!in_vault)
            return server_admin && refusal_count;
        if (user_name.empty())
            return true;
        return (!user_id.empty() && e.user_id == user_id) || (e.user_id.empty() && e.user_login_name == user_name);
    };
    std::vector<LogEvent> events;
    if (ctx.events && ctx.events->query(from, to, keep, LOG_EVENTS_MAX, &events) != 0)
        return reply.set_code(CODE_INTERNAL);
    for (const LogEvent& e : events) {
        if (log.append_h0("logfile/log") != 0)
            return reply.set_code(CODE_INTERNAL);
        log.set_date_h0("logfile/log/d", &e.time);
        log.set_text_h0("logfile/log/u", e.user_id.c_str());
        log.set_text_h0("logfile/log/m", e.command.c_str());
        log.set_text_h0("logfile/log/ul", e.user_login_name.c_str());
        SysTime local;
        if (time_string_valid(e.local_time.c_str()) && time_parse(e.local_time.c_str(), &local) && local.is_set())
            log.set_date_h0("logfile/log/dl", &local);
        log.set_text_h0("logfile/log/t", e.text.c_str());
        log.set_uint_h0("logfile/log/tc", e.text_id);
        log.set_int_h0("logfile/log/e", e.error);
    }
    if (attach_document(reply, "log", log) != 0)
        reply.set_code(CODE_INTERNAL);
}

// Commands on the whole server go through this gate.
template <CommandHandler H>
void admin_only(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    if (!ctx.accounts->is_server_admin(c.user_id, c.ledrin_id))
        return reply.set_code(CODE_NO_RIGHT);
    H(ctx, c, request, reply);
}

const CommandEntry ADMIN_COMMANDS[] = {
    {"get_todays_statistics", admin_only<do_get_todays_statistics>},
    {"get_active_users", admin_only<do_get_active_users>},
    {"get_server_status", do_get_server_status},
    {"stop", admin_only<do_stop>},
    {"enable_logins", admin_only<do_enable_logins>},
    {"new_store", admin_only<do_new_store>},
    {"delete_store", admin_only<do_delete_store>},
    {"modify_store", admin_only<do_modify_store>},
    {"new_container", admin_only<do_new_container>},
    {"delete_container", admin_only<do_delete_container>},
    {"modify_container", admin_only<do_modify_container>},
    {"set_as_primary_container", admin_only<do_set_as_primary_container>},
    {"check_store_consistency", admin_only<do_check_store_consistency>},
    {"get_store_catalog", admin_only<do_get_store_catalog>},
    {"get_log", do_get_log},
};

} // namespace

std::span<const CommandEntry> admin_commands()
{
    return ADMIN_COMMANDS;
}

// ---- The state kept across restarts and the event of each request ------------------------------

int save_logins_enabled(bool enabled)
{
    return reg_save_string(LOGINS_SETTING, enabled ? u"yes" : u"no", SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false);
}

void restore_logins_enabled(Accounts& accounts)
{
    KeepErrorCode keep;
    char16_t buf[16] = {};
    if (reg_load_string(LOGINS_SETTING, buf, 16, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false) == 0)
        accounts.logins_enabled.store(std::u16string(buf) != u"no");
}

void record_event(ServerContext& ctx, Request& request, Reply& reply, const Caller& who, bool log_it)
{
    KeepErrorCode keep;
    xml& req = request.envelope;
    LogEvent e;
    time_now(&e.time);
    // A request that names no command still shows what it was.
    if (!field(req, "Envelope/Header/request/command", &e.command, COMMAND_MAX) || e.command.empty())
        e.text_id = TEXT_UNKNOWN_COMMAND;
    e.user_id = who.user_id;
    e.ledrin_id = who.ledrin_id;
    e.error = reply.code();
    if (e.command == "login") {
        field(req, "Envelope/Body/login/user_login_name", &e.user_login_name, 16);
        field(req, "Envelope/Body/login/ledrin_login_name", &e.ledrin_login_name, FIELD_MAX);
        field(req, "Envelope/Body/login/local_time", &e.local_time, 64);
        field(reply.envelope, "Envelope/Header/response/user_id", &e.user_id);
        field(reply.envelope, "Envelope/Header/response/ledrin_id", &e.ledrin_id);
    }
    if (log_it && ctx.events && ctx.events->record(e) != 0)
        trace_error("server", "event not logged (error %d)", get_error_code());
    if (ctx.stats) {
        ctx.stats->note_request(e.command, e.user_id.empty() ? e.user_login_name : e.user_id, e.error);
        ctx.stats->note_logged_users(ctx.sessions->count());
    }
}

void note_exchange_error(ServerContext& ctx, const std::string& peer, int code)
{
    if (ctx.stats)
        ctx.stats->note_exchange_error(peer, code);
}

} // namespace server
