// The server's event log: one entry per answered command (time, vault, user, command, the login
// name and local time a login gave, a free text and the result code), kept in the server's home
// as one file per UTC day ("events-yyyy-mm-dd.log"). Each entry is one line of tab-separated
// fields; a tab, a line break or a backslash inside a field is written as "\t", "\n", "\r" or
// "\\", so an entry is always exactly one line. Every entry is on disk (fdatasync) before
// record() returns (a "ping", which changes nothing, goes to disk with the next flush instead);
// entries recorded at the same time share one flush. Day files older than the kept number of days are deleted when a new day
// starts and when the log is opened.
//
// The log is locked: any thread may record and query.
#pragma once

#include "Sys/SysTime.h"
#include "VelmoraCommon/ServerInterface/LogField.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct LogEvent {
    SysTime time;                   // server time (UTC)
    std::string ledrin_id;          // the session's vault (empty when unknown)
    std::string ledrin_login_name;  // the vault login name a login named
    std::string user_id;            // the session's user (empty when unknown)
    std::string command;            // at most 64 characters
    std::string user_login_name;    // given at login, at most 16
    std::string local_time;         // given at login, a time value text
    std::string text;               // free text, at most 256
    uint32_t text_id = 0;
    int error = 0;                  // the reply's code
};

// A field as written in a day file, and back.
using ::escape_log_field;
using ::unescape_log_field;
// One entry as a line without its "\n", and back (false for a line that is not an entry).
std::string format_log_line(const LogEvent& e);
bool parse_log_line(std::string_view line, LogEvent* out);

class EventLog {
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Uses dir (created 0700 when missing) and deletes day files older than keep_days. 0/1.
    int open(const std::string& dir, int keep_days = 400);
    void close();
    // Appends the entry to its day file and flushes it to disk. 0/1.
    int record(const LogEvent& e);
    // The entries of the days from..to (both dates, whole days, UTC; at most MAX_DAYS days from
    // "from"), in the order they were recorded, that keep accepts; at most max entries (the
    // first ones). 0, or 1 when a day file exists but cannot be read.
    int query(const SysTime& from, const SysTime& to, const std::function<bool(const LogEvent&)>& keep,
              std::size_t max, std::vector<LogEvent>* out);

    static constexpr int MAX_DAYS = 400;

private:
    std::string day_file(const std::string& day) const;
    void prune();

    std::mutex mutex_;
    std::condition_variable flushed_;
    std::string dir_;
    int keep_days_ = 400;
    int fd_ = -1;
    std::string day_;
    uint64_t written_ = 0, synced_ = 0; // entries written, and those known to be on disk
    bool syncing_ = false;              // a thread flushes the day file outside the lock
};

struct ServerContext;
struct Request;
struct Reply;
struct Caller;
class Accounts;

// Records an answered request in the event log and the statistics: its command, the checked
// session's vault and user (a login: the ones it found, the login name and local time it gave),
// and the reply's code. Without log_it only the statistics take it.
void record_event(ServerContext& ctx, Request& request, Reply& reply, const Caller& who, bool log_it = true);
// An exchange that failed before a request could be answered (a stream failure, or a framing
// code 11001-11500).
void note_exchange_error(ServerContext& ctx, const std::string& peer, int code);
// Whether logins are enabled, kept in the machine setting "LoginsEnabled" ("yes"/"no") of the
// server's key (written to disk before it returns); restore reads it into the accounts at
// start-up (a missing setting leaves logins enabled).
int save_logins_enabled(bool enabled);
void restore_logins_enabled(Accounts& accounts);

} // namespace server
