// DataMan: the server administration commands (statistics, logins, stop, stores and containers,
// the event log) and the event log's conversion into the viewer's text file.
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"
#include "VelmoraCommon/ServerInterface/LogField.h"

#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

namespace DataMan {

using namespace detail;

namespace {

// The three cached parts of the statistics cache, one path for each mask bit group of DataMan.h;
// each is removed or refilled whole.
constexpr const char* STAT = "DataMan/admin/Stat";
constexpr const char* ACTIVE_USERS = "DataMan/admin/ActiveUsers";
constexpr const char* SERVER_STATUS = "DataMan/admin/server_status";
// A reply with this code means another exchange is running; requests with silent_when_busy give
// way to it without a message.
constexpr int CODE_BUSY = 10403;
// The code the server answers "stop" with; run_admin turns it into success only for that command.
constexpr int CODE_STOPPED = 11000;

// With no own or record codes, only the codes show_command_error always names keep their own text
// here; any other code shows the generic text.
const ErrorDisplay STATISTICS{};
const ErrorDisplay PLAIN{};
// Braced lists fill own_codes and then record_codes; sequence_text stays 10319.
const ErrorDisplay NEW_STORE{{11002, 11463}, {11003, 11004}};
const ErrorDisplay DELETE_STORE{{11002}, {11003, 11004}};
const ErrorDisplay MODIFY_STORE{{11460}, {}};
const ErrorDisplay NEW_CONTAINER{{11002, 11460, 11463}, {11003, 11004}};
const ErrorDisplay DELETE_CONTAINER{{11002, 11460, 11461, 11462}, {}};
const ErrorDisplay CONTAINER{{11460, 11461}, {}};
const ErrorDisplay CHECK_STORE{{11460}, {}};

// Probes the module document without touching the caller's error code; a document not yet built
// (before login, after logout) counts as not having the path.
bool exists(const char* path)
{
    KeepErrorCode keep;
    State& s = st();
    return s.doc.is_valid_h0() && s.doc.exists_h0(path);
}

// remove_h0 is called until the path is gone; a failed removal ends the loop, which would
// otherwise never end.
void remove_path(const char* path)
{
    KeepErrorCode keep;
    State& s = st();
    while (s.doc.is_valid_h0() && s.doc.exists_h0(path))
        if (s.doc.remove_h0(path) != 0)
            break;
}

// target: a new document with the root and a copy of the cached part.
int copy_part(xml* target, const char* root, const char* path)
{
    // target is emptied and given its root first, so a part that is not cached still yields 0 and
    // a document holding only the root.
    State& s = st();
    target->clear();
    if (target->create_h0(root) != 0)
        return 1;
    if (!exists(path))
        return 0;
    return target->copy_subtree_h0(root, &s.doc, path);
}

// Every command of this file but the vault's own log and the server status needs a server
// administrator.
bool server_wide(const char* command)
{
    // Only "get_log" and "get_server_status" answer false; run_admin uses this to decide when an
    // 11101 reply withdraws the server-admin flag.
    return std::strcmp(command, "get_log") != 0 && std::strcmp(command, "get_server_status") != 0;
}

struct RunOptions {
    bool silent_when_busy = false; // 10403 fails without a message
    int success_code = 0;          // a result code that counts as success
};

// run_command with two additions of the administration commands: a code that counts as success
// ("stop") and statistics requests that give way silently to a running exchange.
int run_admin(const char* command, const std::function<int(xml&)>& build,
              const std::function<void(xml&, int)>& on_reply, const ErrorDisplay& display, RunOptions options = {})
{
    // The area check comes before any request, so a closed admin area never reaches the server.
    if (!st().admin_open)
        return refuse(err::OPEN, display);
    // Each pass makes a fresh request; a pass repeats only after a successful re-login.
    for (;;) {
        // Checked again on each pass, so a repeat after a re-login also gives way to an exchange
        // that has started meanwhile.
        if (options.silent_when_busy && RequestEnvelope::session().busy)
            return fail(CODE_BUSY);
        xml request, response;
        if (RequestEnvelope::create(&request, &response, command) != 0)
            return 1;
        // Whatever build attached (attach_document's temporary files) is cleaned up, and build's
        // own code is returned rather than one of the cleanup.
        if (build && build(request) != 0) {
            int code = get_error_code();
            RequestEnvelope::delete_attachments(&request, &response);
            return fail(code);
        }
        int rc = RequestEnvelope::send(&request, &response, {});
        // Read right after the send, before process_reply and on_reply can set other codes.
        int code = get_error_code();
        note_server_reach(rc, code);
        // Example: "stop" sends, rc 1 with code 11000; rc becomes 0, so the reply is processed as
        // a success and the function returns 0 with the code cleared.
        if (rc != 0 && options.success_code != 0 && code == options.success_code)
            rc = 0;
        // The reply is processed for both outcomes, so the server's messages and forms show even
        // with a failure.
        process_reply(&response, true);
        // on_reply runs before the attachments are deleted, so it must load any attachment file it
        // needs here (get_store_catalog, get_log).
        if (on_reply)
            on_reply(response, rc);
        RequestEnvelope::delete_attachments(&request, &response);
        if (rc == 0) {
            set_error_code(0);
            return 0;
        }
        // The server's own busy answer to a background request is not shown either.
        if (code == CODE_BUSY && options.silent_when_busy)
            return fail(code);
        // The server says this session does not administer it (any more): the client stops
        // offering what needs it. Only the vault's own log and the status are every user's.
        if (code == 11101 && server_wide(command)) {
            // Writing "no" must not replace the 11101 code that the function is about to return.
            KeepErrorCode keep;
            st().doc.set_text_h0(SERVER_ADMIN_PATH, "no");
        }
        if (code == 11203) {
            if (ask_relogin() != 0)
                return fail(code);
            // A background refresh that the renewed session may no longer ask goes quietly.
            if (options.silent_when_busy && server_wide(command) && !is_server_admin())
                return fail(11101);
            continue;
        }
        // Re-login refused or any other failure: shown once through the command's display, then
        // returned.
        show_command_error(code, display);
        return fail(code);
    }
}

// Saves doc (compressed, encrypted with the built-in key) into a new temporary file and adds it
// to the request as the attachment of that type.
int attach_document(xml& request, const char* type, xml& doc)
{
    // The temporary file's name serves twice: UTF-16 for saving, UTF-8 for the request and for
    // unlink.
    char16_t path[PATH_BUF_UNITS];
    if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
        return 1;
    std::string name = u16_to_utf8(path);
    // A failed save may leave a partial file; it is removed while the save's error code is kept.
    if (doc.save_h0(path, xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr) != 0) {
        KeepErrorCode keep;
        ::unlink(name.c_str());
        return 1;
    }
    // The three calls short-circuit; any failure removes the file, so the request never names a
    // file it did not get, and no unnamed file stays behind. On success the file stays on disk,
    // named in the request.
    if (request.append_h0("Envelope/Body/attachment") != 0 ||
        request.set_text_h0("Envelope/Body/attachment/type", type) != 0 ||
        request.set_text_h0("Envelope/Body/attachment/file_name", name.c_str()) != 0) {
        KeepErrorCode keep;
        ::unlink(name.c_str());
        return 1;
    }
    return 0;
}

// Loads the reply's attachment of that type (any root when root is null) into target; the code
// of the failure otherwise (10302 when the reply has none).
int load_attachment(xml& response, const char* type, const char* root, xml* target)
{
    // Selects the attachment by its type, e.g. "Envelope/Body/attachment[type=log]/file_name".
    std::string path = std::string("Envelope/Body/attachment[type=") + type + "]/file_name";
    std::string name;
    {
        KeepErrorCode keep;
        // A missing or empty file name is reported as the returned code without disturbing the
        // error code already set.
        if (!read_text(response, 0, path.c_str(), &name) || name.empty())
            return err::NO_DATA;
    }
    target->clear();
    // A load that fails without setting an error code still returns a nonzero code
    // (err::BAD_DATA), so callers can tell it from success.
    if (target->load_from_encrypted_file_h0(utf8_to_u16(name).c_str(), root, nullptr) != 0)
        return get_error_code() ? get_error_code() : err::BAD_DATA;
    return 0;
}

// ---- The event log's text ----------------------------------------------------------------------

struct CommandText {
    const char* command;
    uint32_t text_id;
};

// Searched linearly by command_text_id, so the order does not matter; with a duplicate name the
// first entry would win.
const CommandText COMMAND_TEXTS[] = {
    {"add_user", 26660},
    {"check_store_consistency", 26661},
    {"copy_pack", 26662},
    {"delete_container", 26666},
    {"delete_directory", 26664},
    {"delete_pack", 26665},
    {"delete_store", 26667},
    {"delete_ledrin", 26663},
    {"delete_user", 26668},
    {"enable_logins", 26669},
    {"get_active_users", 26670},
    {"get_all_ledrins", 26671},
    {"get_all_users", 26672},
    {"get_directory_right", 26674},
    {"get_log", 26675},
    {"get_pack", 26676},
    {"get_pack_right", 26677},
    {"get_store_catalog", 26678},
    {"get_todays_statistics", 26679},
    {"get_ledrin_catalog", 26680},
    {"get_ledrin_data", 26673},
    {"get_server_status", 26714},
    {"get_user_data", 26681},
    {"init_user_password", 26682},
    {"login", 26683},
    {"logout", 26684},
    {"modify_container", 26689},
    {"modify_directory_right", 26686},
    {"modify_pack_right", 26687},
    {"modify_store", 26688},
    {"modify_ledrin_data", 26685},
    {"modify_user_data", 26690},
    {"modify_user_password", 26691},
    {"modify_user_rights", 26692},
    {"move_directory", 26693},
    {"move_pack", 26694},
    {"new_container", 26699},
    {"new_directory", 26696},
    {"new_pack", 26697},
    {"new_store", 26698},
    {"new_ledrin", 26695},
    {"new_user", 26700},
    {"permit_user", 26701},
    {"ping", 26707},
    {"rename_directory", 26702},
    {"rename_pack", 26703},
    {"replace_pack", 26704},
    {"reset_user_password", 26705},
    {"set_as_primary_container", 26706},
    {"set_ledrin_key", 26708},
    {"stop", 26709},
    {"suspend_user", 26710},
};

// At most n UTF-16 units of a UTF-8 text.
std::string cut_units(const std::string& s, std::size_t n)
{
    // A text that fits is returned unchanged; a longer one is converted back after cutting.
    // Example: "ÄÄÄ" (6 bytes, 3 units) with n 2 becomes "ÄÄ".
    std::u16string w = utf8_to_u16(s);
    if (w.size() <= n)
        return s;
    return u16_to_utf8(w.substr(0, n));
}

// A missing element gives the empty text; the result of read_text is not checked.
std::string text_at(xml& doc, const std::string& path)
{
    std::string out;
    read_text(doc, 0, path.c_str(), &out);
    return out;
}

// The server's own texts of an event that the viewer shows in the chosen language: a ban and the
// folded counts of refused logins and requests. In a pattern "#n" stands for a number and "@n" for
// an address (a word without blanks), each the n-th argument of the text's format.
struct ServerTextForm {
    std::string_view pattern;
    uint32_t text_id;
    // Only the ban form has a status text of its own; the folded counts keep the status of the
    // event's code.
    uint32_t status_id; // the status column's text instead of the event's code, 0: the code's
};

const ServerTextForm SERVER_TEXTS[] = {
    {"banned after #0 wrong passwords in a row, the last from @1", 26715, 26716},
    {"#0 more refused logins from @1 in #2 s", 26717, 0},
    {"#0 more refused requests from @1 in #2 s", 26718, 0},
};

// A longer text cannot be one of the forms above, and an unknown text appended to an action is cut
// to this many units.
constexpr std::size_t SERVER_TEXT_MAX = 256; // what the server keeps of an event's text
constexpr std::size_t ARG_MAX = 64;          // a number or an address

// The form text matches, with its arguments; null when none does.
const ServerTextForm* read_server_text(std::string_view text, std::string (&args)[3])
{
    // Too long to be a server form, so no pattern is tried.
    if (text.size() > SERVER_TEXT_MAX)
        return nullptr;
    for (const ServerTextForm& form : SERVER_TEXTS) {
        std::string_view p = form.pattern, t = text;
        bool ok = true;
        // The arguments are cleared for each form so a failed match leaves none behind.
        for (std::string& a : args)
            a.clear();
        while (ok && !p.empty()) {
            // "#" or "@" followed by a digit 0 to 2 is a placeholder; any other "#" or "@" is
            // matched literally below.
            if ((p[0] == '#' || p[0] == '@') && p.size() > 1 && p[1] >= '0' && p[1] <= '2') {
                std::string& arg = args[p[1] - '0'];
                const bool number = p[0] == '#';
                std::size_t n = 0;
                // A number takes digits; an address takes any characters above 0x20 but not
                // spaces, commas included. Both stop at ARG_MAX characters.
                while (n < t.size() && n < ARG_MAX &&
                       (number ? t[n] >= '0' && t[n] <= '9' : t[n] != ' ' && static_cast<unsigned char>(t[n]) > 0x20))
                    ++n;
                // An argument must be non-empty and end at the text's end, a space or a comma; a
                // 65-digit number fails, since its 65th character is neither.
                ok = n > 0 && (n == t.size() || t[n] == ' ' || t[n] == ',');
                arg.assign(t.substr(0, n));
                t.remove_prefix(n);
                p.remove_prefix(2);
                continue;
            }
            // A literal character must match exactly; a mismatch stops this form and the next one
            // is tried.
            ok = !t.empty() && t[0] == p[0];
            t.remove_prefix(ok ? 1 : 0);
            p.remove_prefix(1);
        }
        // Both the pattern and the text must be used up. Example: "12 more refused logins from gw
        // in 30 s" matches the second form with args "12", "gw" and "30".
        if (ok && t.empty())
            return &form;
    }
    return nullptr;
}

// The four fields of the index-th "logfile/log".
std::string event_line(xml& log, int index)
{
    KeepErrorCode keep;
    // Prefix of this event's fields, e.g. "logfile/log[3]/" for the element format_path selects
    // with index 3.
    const std::string e = std::string(xml::format_path("logfile/log[%d]", index)) + "/";
    // Server time, shown in local time.
    std::string when;
    SysTime d;
    // An event without a readable, set date keeps an empty time column.
    if (log.get_date_h0((e + "d").c_str(), &d) == 0 && d.is_set()) {
        char buf[64];
        time_to_local(&d);
        time_format(&d, buf, "date time");
        when = buf;
    }
    // The user: login name (and name) from the log's user list, else the id. A refused login has
    // no user id: it goes by the login name it tried.
    std::string id = text_at(log, e + "u");
    std::string ul = text_at(log, e + "ul");
    // With no user id the tried login name, cut to 16 units, is looked up by user_login_name
    // instead of user_id.
    std::string user = id.empty() ? cut_units(ul, 16) : id;
    // On a match the login name (16 units) replaces the id and the name (40 units) follows in
    // parentheses, e.g. "ops (Operator)"; without a match the id or tried login name stays.
    if (!user.empty() && log.find_h0("logfile/users/user", id.empty() ? "user_login_name" : "user_id", user.c_str()) == 0) {
        std::string login = cut_units(text_at(log, "logfile/users/user/user_login_name"), 16);
        std::string name = cut_units(text_at(log, "logfile/users/user/user_name"), 40);
        if (!login.empty())
            user = login;
        if (!name.empty())
            user += " (" + name + ")";
    }
    // A text of the server's own that the viewer knows.
    std::string t = text_at(log, e + "t");
    std::string args[3];
    // Matched once here and used three times: as the action of an event with a command, as the
    // text of one without, and for the status.
    const ServerTextForm* known = read_server_text(t, args);
    std::string known_text;
    if (known)
        known_text = u16_to_utf8(rc_format_args(known->text_id, {utf8_to_u16(args[0]), utf8_to_u16(args[1]),
                                                                  utf8_to_u16(args[2])}));
    // The action.
    std::string action;
    std::string m = text_at(log, e + "m");
    // Events with a command: a known server text replaces everything; a known command gets its
    // display name with the tried login name and the dl date in parentheses, then ": " and the
    // event's text.
    if (!m.empty()) {
        if (known) {
            action = known_text;
        } else if (uint32_t command = command_text_id(m)) {
            action = rc_text_utf8(command);
            SysTime dl;
            bool has_dl = log.get_date_h0((e + "dl").c_str(), &dl) == 0 && dl.is_set();
            if (!ul.empty() || has_dl) {
                action += " (";
                // Labels come from texts 26712 and 26713; with both, the result reads like
                // (label="name", label="date").
                if (!ul.empty())
                    action += std::string(rc_text_utf8(26712)) + "=\"" + ul;
                if (has_dl) {
                    char buf[64];
                    time_format(&dl, buf, "date shorttime");
                    if (!ul.empty())
                        action += "\", ";
                    action += std::string(rc_text_utf8(26713)) + "=\"" + buf;
                }
                action += "\")";
            }
            if (!t.empty())
                action += ": " + cut_units(t, SERVER_TEXT_MAX);
        } else {
            // A command this table does not know keeps its name.
            action = std::string(rc_text_utf8(26711)) + " \"" + cut_units(m, 64) + "\"";
        }
    } else {
        uint32_t tc = 0;
        if (known)
            t = known_text;
        else if (t.empty() && log.exists_h0((e + "tc").c_str()) && log.get_uint_h0((e + "tc").c_str(), &tc) == 0 && tc)
            t = rc_text_utf8(tc);
        // An event text naming both "session" and "killed" leaves the action column empty.
        if (!(t.find("session") != std::string::npos && t.find("killed") != std::string::npos))
            action = t;
    }
    // The status: the refusal's text (a ban's own), or "OK" for a success.
    std::string status;
    int code = 0;
    if (known && known->status_id)
        status = rc_text_utf8(known->status_id);
    else if (log.exists_h0((e + "e").c_str()) && log.get_int_h0((e + "e").c_str(), &code) == 0 && code >= 0)
        status = rc_text_utf8(uint32_t(code));
    // Always four tab-separated fields and a line break, so a line with empty fields still keeps
    // its columns.
    return escape_log_field(when) + "\t" + escape_log_field(user) + "\t" + escape_log_field(action) + "\t" + escape_log_field(status) +
           "\n";
}

} // namespace

uint32_t command_text_id(std::string_view command)
{
    // Exact, case-sensitive comparison with each entry of COMMAND_TEXTS.
    auto it = std::find_if(std::begin(COMMAND_TEXTS), std::end(COMMAND_TEXTS),
                           [&](const CommandText& c) { return command == c.command; });
    return it == std::end(COMMAND_TEXTS) ? 0 : it->text_id;
}

// ---- Cache --------------------------------------------------------------------------------------

bool is_admin_cached(unsigned mask)
{
    // Any bit of 0x1f is enough to need "Stat"; a mask of 0 asks for nothing and returns true.
    if ((mask & ADMIN_CACHE_STAT) && !exists(STAT))
        return false;
    if ((mask & ADMIN_CACHE_ACTIVE_USERS) && !exists(ACTIVE_USERS))
        return false;
    if ((mask & ADMIN_CACHE_SERVER_STATUS) && !exists(SERVER_STATUS))
        return false;
    return true;
}

int clear_admin_cache(unsigned mask)
{
    // Unlike the check above, "Stat" goes only when all five bits are set; a mask of 0x01 removes
    // nothing.
    if ((mask & ADMIN_CACHE_STAT) == ADMIN_CACHE_STAT)
        remove_path(STAT);
    if (mask & ADMIN_CACHE_ACTIVE_USERS)
        remove_path(ACTIVE_USERS);
    if (mask & ADMIN_CACHE_SERVER_STATUS)
        remove_path(SERVER_STATUS);
    return 0;
}

// ---- Statistics and status ----------------------------------------------------------------------

int get_todays_statistics(xml* target)
{
    // A null target always refreshes; a target with "Stat" cached is answered from it with no
    // request. A busy exchange returns 1 silently.
    if (!target || !exists(STAT))
        if (run_admin("get_todays_statistics", nullptr, nullptr, STATISTICS, {true, 0}) != 0)
            return 1;
    return target ? copy_part(target, "Stat", STAT) : 0;
}

int get_active_users(xml* target)
{
    if (!target || !exists(ACTIVE_USERS))
        if (run_admin("get_active_users", nullptr, nullptr, STATISTICS, {true, 0}) != 0)
            return 1;
    return target ? copy_part(target, "ActiveUsers", ACTIVE_USERS) : 0;
}

int get_server_status(xml* target)
{
    State& s = st();
    // A refresh first takes the login state from the statistics, whose login_enabled replaces a
    // cached one; when "Stat" has none, the cached one is dropped and the server is asked.
    if (!target && s.doc.is_valid_h0()) {
        // The statistics carry the current login state.
        KeepErrorCode keep;
        remove_path("DataMan/admin/server_status/login_enabled");
        if (exists("DataMan/admin/Stat/login_enabled"))
            s.doc.copy_subtree_h0("DataMan/admin/server_status/login_enabled", &s.doc, "DataMan/admin/Stat/login_enabled");
    }
    // Example: a null target and "Stat/login_enabled" cached make the copy above, so no request is
    // sent and 0 is returned.
    if (!exists("DataMan/admin/server_status/login_enabled")) {
        auto on_reply = [&](xml& response, int rc) {
            if (rc != 0 || !s.doc.is_valid_h0())
                return;
            KeepErrorCode keep;
            // The reply replaces the whole cached status, not just login_enabled.
            remove_path(SERVER_STATUS);
            if (response.exists_h0("Envelope/Body/server_status"))
                s.doc.copy_subtree_h0(SERVER_STATUS, &response, "Envelope/Body/server_status");
            // The copy in "Stat" is older than this answer; removing it keeps the next refresh
            // from copying it back over the newer status.
            remove_path("DataMan/admin/Stat/login_enabled");
        };
        if (run_admin("get_server_status", nullptr, on_reply, STATISTICS, {true, 0}) != 0)
            return 1;
    }
    return target ? copy_part(target, "server_status", SERVER_STATUS) : 0;
}

int stop()
{
    // Never silent when busy, and 11000 counts as success.
    return run_admin("stop", nullptr, nullptr, PLAIN, {false, CODE_STOPPED});
}

int enable_logins(bool enable)
{
    return run_admin(
        "enable_logins",
        [&](xml& r) { return r.set_text_h0("Envelope/Body/enable_logins/enable", enable ? "yes" : "no"); }, nullptr,
        PLAIN);
}

// ---- Stores and containers ----------------------------------------------------------------------

int new_store(xml* store)
{
    if (!store || !store->is_valid_h0())
        return refuse(err::BAD_PARAMETER, NEW_STORE);
    return run_admin(
        "new_store",
        [&](xml& r) { return r.set_text_h0("Envelope/Body/new_store", "") || attach_document(r, "store", *store); },
        nullptr, NEW_STORE);
}

int delete_store(const char* store_id)
{
    // A null id is sent as empty text. The string is copied once, so every run of build (also
    // after a re-login) sends the same text.
    std::string id = store_id ? store_id : "";
    return run_admin(
        "delete_store", [&](xml& r) { return r.set_text_h0("Envelope/Body/delete_store/store_id", id.c_str()); },
        nullptr, DELETE_STORE);
}

int modify_store(const char* store_id, const char16_t* store_name)
{
    // The new name is converted to UTF-8 once and sent with the id on each build.
    std::string id = store_id ? store_id : "", name = utf8(store_name);
    return run_admin(
        "modify_store",
        [&](xml& r) {
            return r.set_text_h0("Envelope/Body/modify_store/store_id", id.c_str()) ||
                   r.set_text_h0("Envelope/Body/modify_store/store_name", name.c_str());
        },
        nullptr, MODIFY_STORE);
}

int new_container(const char* store_id, xml* container)
{
    if (!container || !container->is_valid_h0())
        return refuse(err::BAD_PARAMETER, NEW_CONTAINER);
    std::string id = store_id ? store_id : "";
    return run_admin(
        "new_container",
        [&](xml& r) {
            return r.set_text_h0("Envelope/Body/new_container/store_id", id.c_str()) ||
                   attach_document(r, "container", *container);
        },
        nullptr, NEW_CONTAINER);
}

int delete_container(const char* store_id, const char* container_id)
{
    std::string id = store_id ? store_id : "", cid = container_id ? container_id : "";
    return run_admin(
        "delete_container",
        [&](xml& r) {
            return r.set_text_h0("Envelope/Body/delete_container/store_id", id.c_str()) ||
                   r.set_text_h0("Envelope/Body/delete_container/container_id", cid.c_str());
        },
        nullptr, DELETE_CONTAINER);
}

int modify_container(const char* store_id, const char* container_id, const char16_t* container_name)
{
    std::string id = store_id ? store_id : "", cid = container_id ? container_id : "", name = utf8(container_name);
    return run_admin(
        "modify_container",
        [&](xml& r) {
            return r.set_text_h0("Envelope/Body/modify_container/store_id", id.c_str()) ||
                   r.set_text_h0("Envelope/Body/modify_container/container_id", cid.c_str()) ||
                   r.set_text_h0("Envelope/Body/modify_container/container_name", name.c_str());
        },
        nullptr, CONTAINER);
}

int set_as_primary_container(const char* store_id, const char* container_id)
{
    std::string id = store_id ? store_id : "", cid = container_id ? container_id : "";
    return run_admin(
        "set_as_primary_container",
        [&](xml& r) {
            return r.set_text_h0("Envelope/Body/set_as_primary_container/store_id", id.c_str()) ||
                   r.set_text_h0("Envelope/Body/set_as_primary_container/container_id", cid.c_str());
        },
        nullptr, CONTAINER);
}

int check_store_consistency(const char* store_id)
{
    std::string id = store_id ? store_id : "";
    return run_admin(
        "check_store_consistency",
        [&](xml& r) {
            // With an empty id no store_id element is written, and the request asks about every
            // store.
            return id.empty() ? 0 : r.set_text_h0("Envelope/Body/check_store_consistency/store_id", id.c_str());
        },
        nullptr, CHECK_STORE);
}

int get_store_catalog(xml* target)
{
    int loaded = 0;
    auto on_reply = [&](xml& response, int rc) {
        // The catalog is loaded only for a target; with a null target the command still runs, and
        // the reply processing files the catalog.
        if (rc == 0 && target)
            loaded = load_attachment(response, "store_catalog", "store_catalog", target);
    };
    if (run_admin("get_store_catalog", nullptr, on_reply, CONTAINER) != 0)
        return 1;
    // The command succeeded but the attachment could not be loaded: this is shown through the same
    // display and returned as failure.
    if (loaded != 0)
        return refuse(loaded, CONTAINER);
    return 0;
}

// ---- Event log ----------------------------------------------------------------------------------

int write_log_text(xml& logfile, const char16_t* path)
{
    // A missing path fails without a message; get_log checks the path before it calls this.
    if (!path || !*path)
        return fail(err::BAD_PARAMETER);
    FileHandle f;
    if (file_create(&f, path) != 0)
        return fail(err::CREATE);
    int rc = 0;
    {
        KeepErrorCode keep;
        int n = 0;
        // When the count cannot be read, n stays 0 and an empty file is written with success.
        logfile.count_h0("logfile/log", &n);
        for (int i = 0; i < n && rc == 0; ++i) {
            std::string line = event_line(logfile, i);
            // The first failed write stops the loop; later events are not converted.
            if (file_write(f, line.data(), line.size()) != 0)
                rc = 1;
        }
    }
    // The file is closed before it is deleted, so the delete is not attempted on an open file.
    file_close(&f);
    if (rc != 0) {
        file_delete(path);
        return fail(err::WRITE);
    }
    return 0;
}

int get_log(const char16_t* result_file, const char16_t* ledrin_login_name, const char16_t* user_login_name,
            SysTime* from, SysTime* to)
{
    const ErrorDisplay& display = PLAIN;
    // Arguments are checked before the dates are changed in place.
    if (!result_file || !*result_file || !from || !to)
        return refuse(err::BAD_PARAMETER, display);
    time_date_only(from);
    time_date_only(to);
    std::string vault = utf8(ledrin_login_name), user = utf8(user_login_name);
    char from_text[64], to_text[64];
    // A null format asks time_format for its default form; the texts are made once and reused by
    // every run of build.
    time_format(from, from_text, nullptr);
    time_format(to, to_text, nullptr);
    xml log;
    int loaded = 0;
    auto build = [&](xml& r) {
        return r.set_text_h0("Envelope/Body/get_log/ledrin_login_name", vault.c_str()) ||
               r.set_text_h0("Envelope/Body/get_log/user_login_name", user.c_str()) ||
               r.set_text_h0("Envelope/Body/get_log/from_date", from_text) ||
               r.set_text_h0("Envelope/Body/get_log/to_date", to_text);
    };
    auto on_reply = [&](xml& response, int rc) {
        // The log is loaded inside on_reply because run_admin deletes the attachment files right
        // after it returns; any root is accepted.
        if (rc == 0)
            loaded = load_attachment(response, "log", nullptr, &log);
    };
    if (run_admin("get_log", build, on_reply, display) != 0)
        return 1;
    if (loaded != 0)
        return refuse(loaded, display);

    State& s = st();
    // With a vault named, each user record of the current vault is added to the log's user list,
    // so event_line can show login names and names instead of ids.
    if (!vault.empty() && s.doc.is_valid_h0()) {
        KeepErrorCode keep;
        int n = 0;
        s.doc.count_h0("DataMan/cur_ledrin/ledrin/user", &n);
        for (int i = 0; i < n; ++i) {
            std::string from_path = xml::format_path("DataMan/cur_ledrin/ledrin/user[%d]", i);
            // The first record is copied onto the path directly; later ones get a new element
            // appended first, and a failed append skips that record.
            if (!log.exists_h0("logfile/users/user") || log.append_h0("logfile/users/user") == 0)
                log.copy_subtree_h0("logfile/users/user", &s.doc, from_path.c_str());
        }
    }
    UiHooks& ui = ui_hooks();
    ui.begin_wait_cursor();
    int rc = write_log_text(log, result_file);
    // The code is read before end_wait_cursor, so the cursor call cannot replace it.
    int code = get_error_code();
    ui.end_wait_cursor();
    if (rc != 0)
        return refuse(code, ErrorDisplay{{err::CREATE, err::WRITE}, {}});
    return 0;
}

} // namespace DataMan
