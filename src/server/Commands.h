// What the server does with one request, and one whole exchange on a stream.
//
// Every request is checked in this order: framing and envelope (11001, 11004), session (the
// session id must exist and belong to the vault id and user id the request names, else 11203),
// request number (above the last one the session saw, else 11202), the caller's right (11101),
// the command itself. "login" carries no session fields and starts a session.
//
// Replies: "Envelope/Body/return/code" always (0 on success); a login reply also carries
// "Envelope/Header/response/{ledrin_id, user_id}", "Envelope/Body/return/{session_id, datetime,
// holder_name, server_admin}" (server_admin "yes" when the session may use the server-wide
// commands) and the attachments "ledrin", "user", "user_rights", "login_list",
// "ledrin_catalog" (plain documents: the connection protects them) and "ledrin_key"
// (the user's stored key file as it is, when the store holds one). Commands this server does not
// know are answered with 11001.
//
// Directory commands (new_directory, rename_directory, move_directory, delete_directory) need the
// write right along the directory's long path (Accounts::can_write; else 11441). A missing
// directory is 11441 (11442 for rename_directory); moving a directory into the directory that
// holds it, into itself or below itself is 11445. Deleting a directory deletes everything below
// it. Every change is durable (VaultCatalog.h) before the reply, and the reply carries the whole
// catalog ("ledrin_catalog"), its entries in the byte order of their long paths.
#pragma once

#include "server/RefusalFold.h"
#include "server/ServerTables.h"
#include "server/WireServer.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace server {

class EventLog;
class LoginLane;
class Statistics;

// Which peer address logged in to which session. Detached request blocks are read only from an
// address that holds a live session, and a request with detached files must name a session that
// was opened from the address it came from.
class SessionPeers {
public:
    // Records a new session; the sessions that died are forgotten now and then.
    void add(const std::string& peer, const std::string& session_id, Sessions& sessions);
    // True when some session opened from peer is still alive (dead ones are forgotten).
    bool any_alive(const std::string& peer, Sessions& sessions);
    bool opened_from(const std::string& peer, const std::string& session_id);

private:
    std::mutex lock_;
    std::unordered_map<std::string, std::vector<std::string>> sessions_;
};

// Commands whose requests may carry detached files (an uploaded pack).
bool takes_detached_files(const std::string& command);

struct ServerContext {
    Sessions* sessions = nullptr;
    Accounts* accounts = nullptr;
    std::string holder_name;
    ReaderLimits limits;
    std::atomic<uint64_t> exchanges{0};
    // Held while a command reads, changes and saves a vault catalog.
    std::mutex catalog_lock;
    // The event log and the live statistics (null: not kept).
    EventLog* events = nullptr;
    Statistics* stats = nullptr;
    // The server's temporary folder, shown as the temporary store.
    std::string temp_dir;
    // Asks the server to stop once the running exchanges are answered (empty: it keeps running).
    std::function<void()> stop_server;
    // Held while a store or container command changes the stores.
    std::mutex store_lock;
    // The addresses sessions were opened from, and the detached bytes held by requests being read.
    SessionPeers session_peers;
    TempBudget temp_budget;
    // Where logins run, and what slows down the addresses whose logins fail (null: logins run
    // like any other command).
    LoginLane* logins = nullptr;
    // The most text one vault's catalog may carry (every login and every change sends it whole);
    // a change that would grow it beyond is refused with the vault-quota code 11444.
    uint64_t catalog_max = 48ull << 20;
    // Logins refused for their credentials, and refused requests of strangers (naming no live
    // session), per address, for the logs.
    RefusalFold refused_logins, refused_strangers;
};

// Answers one parsed request into reply. It is logged in the event log, except a refused login or
// a stranger's refused request that RefusalFold only counts; the counts of the folding windows
// that passed are logged after it.
void handle_request(ServerContext& ctx, Request& request, Reply& reply, const std::string& peer_address);
// Writes the counts of folded refusals (RefusalFold) to the server's log and the event log: those
// of the windows that passed, or with all every count (when the server stops).
void log_refusal_counts(ServerContext& ctx, bool all);

// What a request's command is, for where it runs: QUICK does a short, bounded piece of work (a
// session check and a log line, like "ping"), so that handing it to another thread would cost
// more than running it; LOGIN costs a slow password hash and runs apart from the commands of
// logged-in users (LoginLane, in its address's turn); ORDINARY is everything else.
enum class CommandKind { ORDINARY, QUICK, LOGIN };

// Called once the request has been read: runs its command (the listener hands it to the threads
// that run commands, a login to the login lane; the command is empty when the request was
// refused) and returns when it is done. An empty runner: the command runs on the calling thread.
using CommandRunner = std::function<void(const std::function<void()>& command, CommandKind kind)>;

CommandKind command_kind(Request& request);

// Whether the request's command does a short, bounded piece of work (a session check and a log
// line, like "ping"), so that handing it to another thread would cost more than running it.
bool quick_command(Request& request);

// One exchange: reads the request (detached blocks admitted by gate, when given), answers it
// (framing faults with their code, or the gate's code when it refuses the command) through run
// and writes the reply. refused: a refusal decided before (bytes that cannot start a request):
// nothing is read, the reply carries that code. 0 when a reply was written; 1 when the stream
// failed.
int serve_exchange(ServerContext& ctx, CommMan::WireStream& s, const std::string& peer_address,
                   BlockGate* gate = nullptr, const CommandRunner& run = {}, int refused = 0);

} // namespace server
