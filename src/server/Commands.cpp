/*
 * Answers one request per exchange: serve_exchange reads the request from the wire stream, lets
 * the connection's gate admit it, and runs handle_request either directly or through the runner
 * before writing the reply. handle_request sends a login to do_login. It checks every other
 * request's session and sequence against the session table, then answers ping, logout and
 * get_ledrin_catalog itself and hands anything else to the first entry of the four command tables
 * whose name matches. SessionPeers records which sessions each peer address opened, so detached
 * files are only taken from that address. Refused logins and strangers' requests are counted in
 * RefusalFold objects, and log_refusal_counts turns those counts into trace lines and events.
 */
#include "server/Commands.h"

#include "server/CommandSupport.h"
#include "server/EventLog.h"
#include "server/LoginLane.h"
#include "Sys/SysError.h"
#include "Sys/SysTime.h"
#include "xml/xml.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace server {

namespace {

// Opens a session for valid credentials and attaches what the client starts with: the vault, user,
// rights and login list documents, the visible catalog and the user's key file. folded can only
// become true for a wrong password.
void do_login(ServerContext& ctx, xml& req, Reply& reply, const std::string& peer, bool* folded)
{
    LoginInput in;
    // A field longer than FIELD_MAX fails here and is treated as a malformed request.
    if (!field(req, "Envelope/Body/login/user_login_name", &in.user_login_name) ||
        !field(req, "Envelope/Body/login/password_code", &in.password_code) ||
        !field(req, "Envelope/Body/login/ledrin_login_name", &in.ledrin_login_name) ||
        !field(req, "Envelope/Body/login/ledrin_key_stamp", &in.ledrin_key_stamp) ||
        !field(req, "Envelope/Body/login/local_time", &in.local_time)) {
        reply.set_code(CODE_INVALID_REQUEST);
        // It held a place in the login lane as a wrong password does: it ranks its address the same.
        if (ctx.logins)
            ctx.logins->note_failure(peer);
        return;
    }
    // The key stamp and local time may be empty, but the two login names and the password code may
    // not.
    if (in.user_login_name.empty() || in.ledrin_login_name.empty() || in.password_code.empty()) {
        reply.set_code(CODE_INCOMPLETE);
        if (ctx.logins)
            ctx.logins->note_failure(peer);
        return;
    }
    in.address = peer;
    LoginOutcome out = ctx.accounts->login(in);
    // Refusals for the credentials slow their address down and are logged folded.
    if (out.code == CODE_BAD_PASSWORD) {
        if (ctx.logins)
            ctx.logins->note_failure(peer);
        *folded = !out.banned_now && !ctx.refused_logins.note(peer, CODE_BAD_PASSWORD);
    }
    if (!*folded)
        trace("server", "login %s@%s from %s: %d", in.user_login_name.c_str(), in.ledrin_login_name.c_str(),
              peer.c_str(), out.code);
    if (out.banned_now && ctx.events) {
        LogEvent e;
        time_now(&e.time);
        e.command = "login";
        // Only the first 16 characters of the user name the client sent go into the event.
        e.user_login_name = in.user_login_name.substr(0, 16);
        e.ledrin_login_name = in.ledrin_login_name;
        e.text = "banned after " + std::to_string(LOGIN_BAN_FAILURES) + " wrong passwords in a row, the last from " + peer;
        e.error = CODE_BAD_PASSWORD;
        ctx.events->record(e);
    }
    if (out.code != 0) {
        reply.set_code(out.code);
        return;
    }
    std::string sid;
    if (ctx.sessions->create(out.ledrin_id, out.user_id, in.user_login_name, &sid) != 0) {
        reply.set_code(CODE_INTERNAL);
        return;
    }
    // Recorded so that later requests of this session may carry detached files, and only from this
    // address.
    ctx.session_peers.add(peer, sid, *ctx.sessions);
    xml ledrin, user, rights, logins;
    // If any record or attachment fails, the new session is removed and the attachments are
    // cleared, so the client gets neither a partial reply nor a session it was never told about.
    if (ctx.accounts->ledrin_record(out.ledrin_id, &ledrin) != 0 ||
        ctx.accounts->user_record(out.user_id, &user) != 0 || ctx.accounts->rights_record(out.user_id, &rights) != 0 ||
        ctx.accounts->login_list(out.user_id, &logins) != 0 || attach_document(reply, "ledrin", ledrin) != 0 ||
        attach_document(reply, "user", user) != 0 || attach_document(reply, "user_rights", rights) != 0 ||
        attach_document(reply, "login_list", logins) != 0 ||
        attach_catalog(reply, *ctx.accounts, out.user_id, out.ledrin_id) != 0 ||
        attach_key_file(reply, out.user_id) != 0) {
        trace_error("server", "login reply of %s failed (error %d)", out.user_id.c_str(), get_error_code());
        ctx.sessions->remove(sid);
        reply.attachments.clear();
        reply.set_code(CODE_INTERNAL);
        return;
    }
    SysTime now;
    time_now(&now);
    xml& env = reply.envelope;
    env.set_text_h0("Envelope/Header/response/ledrin_id", out.ledrin_id.c_str());
    env.set_text_h0("Envelope/Header/response/user_id", out.user_id.c_str());
    env.set_text_h0("Envelope/Body/return/session_id", sid.c_str());
    env.set_date_h0("Envelope/Body/return/datetime", &now);
    env.set_text_h0("Envelope/Body/return/holder_name", ctx.holder_name.c_str());
    // Whether the session may use the server-wide commands: the client shows those only then.
    env.set_text_h0("Envelope/Body/return/server_admin",
                    ctx.accounts->is_server_admin(out.user_id, out.ledrin_id) ? "yes" : "no");
}

} // namespace

// Once an address's list holds 16 ids, its dead sessions are dropped before the new id is added,
// so a list grows past 16 only while all its sessions are alive.
void SessionPeers::add(const std::string& peer, const std::string& session_id, Sessions& sessions)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string>& ids = sessions_[peer];
    if (ids.size() >= 16)
        std::erase_if(ids, [&](const std::string& id) { return !sessions.alive(id); });
    ids.push_back(session_id);
    // With more than 1024 addresses, each addition that leaves the count at a multiple of 256
    // (1280, 1536, ...) sweeps every list and forgets the addresses left without a live session.
    if (sessions_.size() > 1024 && sessions_.size() % 256 == 0)
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            std::erase_if(it->second, [&](const std::string& id) { return !sessions.alive(id); });
            it = it->second.empty() ? sessions_.erase(it) : std::next(it);
        }
}

// Prunes the address's dead sessions along the way and forgets the address once none are left.
bool SessionPeers::any_alive(const std::string& peer, Sessions& sessions)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end())
        return false;
    std::vector<std::string>& ids = it->second;
    std::erase_if(ids, [&](const std::string& id) { return !sessions.alive(id); });
    if (ids.empty()) {
        sessions_.erase(it);
        return false;
    }
    return true;
}

// Checks only the recorded ids and does not ask whether the session is still alive.
bool SessionPeers::opened_from(const std::string& peer, const std::string& session_id)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sessions_.find(peer);
    return it != sessions_.end() &&
           std::find(it->second.begin(), it->second.end(), session_id) != it->second.end();
}

// Only these three commands may bring detached files; dispatch refuses them on every other
// command.
bool takes_detached_files(const std::string& command)
{
    // rename_pack: the pack information of a pack of many files can pass one wire block.
    return command == "new_pack" || command == "replace_pack" || command == "rename_pack";
}

namespace {

// Answers the request; the session's caller goes to who once the session has been checked.
// folded: a refused login that is only counted in the logs (RefusalFold).
void dispatch(ServerContext& ctx, Request& request, Reply& reply, const std::string& peer, Caller* who, bool* folded)
{
    // Every refusal before the session check leaves who empty, and handle_request counts such a
    // refusal as a stranger's.
    xml& req = request.envelope;
    std::string command, session_id, ledrin_id, user_id, request_id;
    if (!field(req, "Envelope/Header/request/command", &command, COMMAND_MAX) || command.empty()) {
        reply.set_code(CODE_INVALID_REQUEST);
        return;
    }
    // A login that brings detached files is refused before its credentials are read.
    if (command == "login") {
        if (!request.files.empty())
            reply.set_code(CODE_ATTACHMENT);
        else
            do_login(ctx, req, reply, peer, folded);
        return;
    }
    // A session field that is too long is refused as a bad session, just as an empty one is below.
    if (!field(req, "Envelope/Header/request/session_id", &session_id) ||
        !field(req, "Envelope/Header/request/ledrin_id", &ledrin_id) ||
        !field(req, "Envelope/Header/request/user_id", &user_id) ||
        !field(req, "Envelope/Header/request/request_id", &request_id)) {
        reply.set_code(CODE_BAD_SESSION);
        return;
    }
    if (session_id.empty() || ledrin_id.empty() || user_id.empty()) {
        reply.set_code(CODE_BAD_SESSION);
        return;
    }
    // At most 18 digits always fits in 64 bits, so strtoull below cannot overflow.
    if (!digits_only(request_id)) {
        reply.set_code(CODE_BAD_SEQUENCE);
        return;
    }
    // A nonzero answer refuses the request for its session fields or its sequence number.
    int code = ctx.sessions->check(session_id, ledrin_id, user_id, std::strtoull(request_id.c_str(), nullptr, 10));
    if (code != 0) {
        // Refused for its sequence (a replay) or for fields that are not the session's: when the
        // session it names is live, the refusal is that session's and is logged with its user.
        ctx.sessions->owner(session_id, &who->ledrin_id, &who->user_id);
        reply.set_code(code);
        return;
    }
    *who = Caller{user_id, ledrin_id, session_id};
    // Detached files only for the commands that take them, from where the session was opened.
    if (!request.files.empty() &&
        (!takes_detached_files(command) || !ctx.session_peers.opened_from(peer, session_id))) {
        reply.set_code(CODE_ATTACHMENT);
        return;
    }
    // Once the session checks pass, ping is answered with code 0 and nothing attached.
    if (command == "ping")
        return;
    if (command == "logout") {
        ctx.sessions->remove(session_id);
        return;
    }
    if (command == "get_ledrin_catalog") {
        // Both 0 and '-' are answered with CODE_NO_RIGHT before the catalog is read.
        char right = ctx.accounts->ledrin_right(user_id, ledrin_id);
        if (right == 0 || right == '-') {
            reply.set_code(CODE_NO_RIGHT);
            return;
        }
        if (attach_catalog(reply, *ctx.accounts, user_id, ledrin_id) != 0)
            reply.set_code(CODE_INTERNAL);
        return;
    }
    const Caller caller{user_id, ledrin_id, session_id};
    // The groups are searched in this order, and the first entry carrying the command's name
    // handles it.
    for (auto group : {directory_commands(), pack_commands(), ledrin_commands(), admin_commands()})
        for (const CommandEntry& entry : group)
            if (command == entry.name) {
                entry.handler(ctx, caller, request, reply);
                return;
            }
    trace("server", "unknown command \"%s\" from %s", command.c_str(), peer.c_str());
    reply.set_code(CODE_INVALID_REQUEST);
}

} // namespace

bool quick_command(Request& request)
{
    return command_kind(request) == CommandKind::QUICK;
}

// A request with detached files, or whose command field is too long, is ORDINARY even when it
// names ping or login. A missing command reads as an empty name and is ORDINARY as well.
CommandKind command_kind(Request& request)
{
    std::string command;
    KeepErrorCode keep;
    if (!request.files.empty() || !field(request.envelope, "Envelope/Header/request/command", &command, COMMAND_MAX))
        return CommandKind::ORDINARY;
    return command == "ping"    ? CommandKind::QUICK
           : command == "login" ? CommandKind::LOGIN
                                : CommandKind::ORDINARY;
}

namespace {

// A request refused that names no live session, for its form or its session: what a stranger
// gets for pings, unknown commands and the like without logging in.
bool stranger_refusal(const Caller& who, int code)
{
    // A refusal for a live session's fields or sequence fills who.user_id through owner, so it is
    // never counted as a stranger's.
    return who.user_id.empty() && (code == CODE_INVALID_REQUEST || code == CODE_INCOMPLETE ||
                                   code == CODE_ATTACHMENT || code == CODE_BAD_SEQUENCE || code == CODE_BAD_SESSION);
}

} // namespace

// A login refusal already folded by do_login is not noted a second time. Otherwise a stranger's
// refusal is folded when refused_strangers.note answers false. record_event receives !folded, and
// every request ends by flushing whatever counts take(false) gives.
void handle_request(ServerContext& ctx, Request& request, Reply& reply, const std::string& peer)
{
    Caller who;
    bool folded = false;
    dispatch(ctx, request, reply, peer, &who, &folded);
    if (!folded && stranger_refusal(who, reply.code()))
        folded = !ctx.refused_strangers.note(peer, reply.code());
    record_event(ctx, request, reply, who, !folded);
    log_refusal_counts(ctx, false);
}

// all is passed on to take. Each count becomes a trace line and an event carrying the count's
// code; for example, more 5 and seconds 60 give "5 more refused logins from <peer> in 60 s".
// Counts of strangers' requests carry an empty command.
void log_refusal_counts(ServerContext& ctx, bool all)
{
    struct Fold {
        RefusalFold& fold;
        const char* command; // the name the count's event goes by
        const char* what;
    };
    for (const Fold& f : {Fold{ctx.refused_logins, "login", "logins"}, Fold{ctx.refused_strangers, "", "requests"}})
        for (const RefusalFold::Count& n : f.fold.take(all)) {
            std::string text = std::to_string(n.more) + " more refused " + f.what + " from " + n.peer + " in " +
                               std::to_string(n.seconds) + " s";
            trace("server", "%s", text.c_str());
            LogEvent e;
            time_now(&e.time);
            e.command = f.command;
            e.text = text;
            e.error = n.code;
            if (ctx.events && ctx.events->record(e) != 0)
                trace_error("server", "event not logged (error %d)", get_error_code());
        }
}

int serve_exchange(ServerContext& ctx, CommMan::WireStream& s, const std::string& peer, BlockGate* gate,
                   const CommandRunner& run, int refused)
{
    Request request;
    Reply reply;
    ctx.exchanges.fetch_add(1);
    // A nonzero refused skips reading entirely and is handled like a read that failed with that
    // code.
    if (refused ? (set_error_code(refused), 1) : read_request(s, &request, ctx.limits, gate)) {
        int code = get_error_code();
        // Codes from 11001 to 11500 are reply codes and get an answer; any other code means the
        // stream itself failed.
        if (code < 11001 || code > 11500) {
            note_exchange_error(ctx, peer, code);
            return 1; // the stream failed: nobody to answer
        }
        trace("server", "request from %s refused: %d", peer.c_str(), code);
        note_exchange_error(ctx, peer, code);
        reply.set_code(code);
        // For a request refused this way, run is called with no work, in place of the handler.
        if (run)
            run(nullptr, CommandKind::ORDINARY);
    } else if (int code = gate ? gate->admit_command(request) : 0) {
        trace("server", "request from %s refused by the connection's limits: %d", peer.c_str(), code);
        reply.set_code(code);
        if (run)
            run(nullptr, CommandKind::ORDINARY);
    } else if (run) {
        // The work handed to run captures request and reply by reference, together with the kind
        // command_kind gives.
        run([&] { handle_request(ctx, request, reply, peer); }, command_kind(request));
    } else {
        handle_request(ctx, request, reply, peer);
    }
    // The request's temporary files are gone before the client can see the reply.
    request.drop_files();
    return write_reply(s, reply);
}

} // namespace server
