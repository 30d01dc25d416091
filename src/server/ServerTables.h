// The server's shared tables, which the connection threads work on at once:
//
//   sessions  one entry {session_id, ledrin_id, user_id, user_login_name, login_time,
//             last_request_id, last_seen} per login, in memory, found through a hash table on the
//             session id; the administrators see them as the document "ActiveUsers" (snapshot).
//             Session ids are 28 hexadecimal digits from the random generator. A session
//             ends with logout, after idle_seconds without a request, or when its user opens
//             one more than the user's share (that user's oldest goes). A full table takes a
//             new session only in place of one of the same user's; other users' sessions are
//             never ended by somebody's login.
//   accounts  the authentication database (root "authent_database": vaults, users, rights) and
//             the user-state table (root "userstate_table": per user the last logins), loaded
//             from the store and written back into it after every change. Password codes are
//             kept only as salted slow hashes ("authentication/password_hash", PasswordHash.h);
//             raw codes left by the initialisation are replaced when the tables are loaded.
//
// The accounts are kept in shared xml trees (serverinit/STreeTable.h). Work on one session locks
// only that session's entry (the table itself is only read); creating and removing sessions
// lock the whole table, all work on the accounts the whole tree.
#pragma once

#include "Sys/SysTime.h"
#include "serverinit/STreeTable.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

class xml;

namespace server {

class Sessions {
public:
    // table_id: the name the table goes by in traces.
    explicit Sessions(const char* table_id);
    ~Sessions();
    // Creates the empty table and its index.
    int init(int64_t idle_seconds, int max_sessions, int max_per_user = 64);
    // A new session; 1 when the random generator fails or the table is full of other users'
    // live sessions (err::OPERATION_FAILED).
    int create(const std::string& ledrin_id, const std::string& user_id, const std::string& user_login_name,
               std::string* session_id);
    // 0 when the session exists for this vault and user, is not idle too long and request_id is
    // above the last one it saw (which then becomes request_id); else CODE_BAD_SESSION or
    // CODE_BAD_SEQUENCE.
    int check(const std::string& session_id, const std::string& ledrin_id, const std::string& user_id,
              uint64_t request_id);
    void remove(const std::string& session_id);
    // True while the session exists and is not idle too long (nothing changes).
    bool alive(const std::string& session_id);
    // The vault and user of a live session (as alive() sees it); false when there is none.
    bool owner(const std::string& session_id, std::string* ledrin_id, std::string* user_id);
    int count();
    // A copy of the table for the administrators (root "ActiveUsers", one "session" {ledrin_id,
    // user_id, user_login_name, login_time} per session): never the session ids.
    int snapshot(xml* out);

private:
    struct Entry {
        std::string ledrin_id, user_id, user_login_name;
        SysTime login_time;
        uint64_t age = 0;           // creation order
        std::mutex lock;            // guards the two below
        uint64_t last_request_id = 1;
        int64_t last_seen = 0;      // steady seconds
    };
    // Removes a session (shape_ held exclusively).
    void erase(std::unordered_map<std::string, std::unique_ptr<Entry>>::iterator it);
    // Ends the user's oldest session (shape_ held exclusively); false when the user has none.
    bool erase_oldest_of(const std::string& user_id);

    std::string name_;
    std::shared_mutex shape_; // shared: work inside one session; exclusive: add or remove sessions
    std::unordered_map<std::string, std::unique_ptr<Entry>> by_id_;
    std::map<uint64_t, std::string> by_age_; // creation order -> session id, the oldest first
    std::unordered_map<std::string, std::map<uint64_t, std::string>> by_user_; // the same, per user id
    uint64_t next_age_ = 0;
    // The number of sessions, set by whoever changes it (under shape_ exclusive): every request
    // reads it, and reading it must not wait for the table.
    std::atomic<int> count_{0};
    int64_t idle_seconds_ = 3600;
    int max_sessions_ = 10000;
    int max_per_user_ = 64;
};

// The vault the initialisation made. Its administrators, and those of the system vaults
// ("operator", "support", "manager"), administer the server: the statistics, the active users,
// stop, logins, stores and containers, new vaults. The ids are fixed (ids the server makes for
// new vaults always end in digits), so no tenant can take them.
constexpr const char* INSTALLATION_LEDRIN_ID = "Osmundel";
bool is_server_vault_id(const std::string& ledrin_id);

// Wrong passwords in a row after which a user may not log in until an administrator resets the
// counter ("reset_user_password").
constexpr int LOGIN_BAN_FAILURES = 3;

struct LoginInput {
    std::string user_login_name, password_code, ledrin_login_name, ledrin_key_stamp, local_time, address;
};

struct LoginOutcome {
    int code = 0;
    std::string ledrin_id, user_id;
    bool banned_now = false; // this login's wrong password banned the user
};

// The lists of the authentication database.
constexpr const char* USERS = "authent_database/users/user";
constexpr const char* LEDRINS = "authent_database/ledrins/ledrin";
constexpr const char* RIGHTS = "authent_database/rights/user_rights";

class Accounts {
public:
    Accounts(const char* authent_id, const char* state_id);
    // Loads both tables from the store and replaces raw password codes by hashes (saving the
    // database when it did). 1 with the error code when a table cannot be fetched or loaded.
    int load();
    // The login checks: logins enabled (else only "admin", 11101), then the password code, and
    // only after a good one the vault's suspension, the user's suspension, membership and the key
    // stamp. An unknown vault, an unknown user, a wrong password, a code of the wrong length and a
    // banned user (LOGIN_BAN_FAILURES wrong passwords in a row, counted in "login_error_counter" in
    // the database) all get 11120 after the same work: one slow hash, the tables changed in memory
    // only (what changed is saved after the reply, save_later), so that neither the answer nor its
    // time tells which it was. Wrong passwords count up the counter until the user is banned
    // (the ban is logged as a ban); while banned nothing counts, right password or wrong; a
    // successful login sets it to 0. Logins of known users are recorded in their login list.
    ~Accounts();
    LoginOutcome login(const LoginInput& in);
    // Attachment documents (root as named) for a user in a vault; 1 when missing.
    int user_record(const std::string& user_id, xml* out);        // "user", without "authentication"
    int ledrin_record(const std::string& ledrin_id, xml* out);    // "ledrin", users with counter and state
    int rights_record(const std::string& user_id, xml* out);      // "rights"
    int login_list(const std::string& user_id, xml* out);         // "user" with "login" elements
    // The first letter of the user's "ledrin_right" in the vault ('w' when the field is absent or
    // not r/w/-), or 0 when the user has no rights record there.
    char ledrin_right(const std::string& user_id, const std::string& ledrin_id);
    // Whether the user may write at a long path ("/", "/a", "/a/b" ...) of the vault, as the
    // client works it out: the vault's ledrin_right must be 'w', then every directory id along
    // the path is looked up in the user's pack_right list and the first 'r' or '-' ends the walk
    // with no right. A user without a rights record in the vault has no right.
    bool can_write(const std::string& user_id, const std::string& ledrin_id, const std::string& long_path);

    std::atomic<bool> logins_enabled{true};
    static constexpr int LOGIN_LIST_MAX = 30;

    // Saves of the login bookkeeping (the counters of wrong passwords, the login lists) run on a
    // thread of their own once started; before that they wait for flush_saves (or the end).
    void start_saver();
    // Writes what is waiting to be saved now.
    void flush_saves();
    // Saves of either table written so far (migration, logins, record changes).
    uint64_t saves_written() const { return saves_written_.load(); }

    // Lifts a ban: sets the wrong-password counter of the user with that login name to 0 and
    // saves the database. 0; 1 with a message when there is no such user or the save failed.
    int lift_ban(const std::string& user_login_name, std::string* message);

    // Vault and user records
    //
    // read runs on a copy of the authentication database (root "authent_database") taken under
    // the table's lock; its result is returned.
    int read_records(const std::function<int(xml& db)>& read);
    // A change of the authentication database: change works on a copy taken under the table's
    // lock, which stays held until the end. When change returns 0, store_files runs (when given;
    // it writes the store files that belong to the change), then the copy is saved into the store
    // and becomes the table; when that save fails, undo_files runs and the table stays as it
    // was. Returns change's code (nothing saved), or CODE_INTERNAL when a save failed, or 0.
    int change_records(const std::function<int(xml& db)>& change, const std::function<int()>& store_files = {},
                       const std::function<void()>& undo_files = {});

    // Pack and directory rights
    //
    // A user's rights in one vault, read at once: ledrin_right ('w', 'r' or '-'; '-' without a
    // rights record), admin_right and the pack_right list (pack_id -> 'w', 'r' or '-').
    struct RightsView {
        bool member = false;
        bool admin = false;
        char ledrin_right = '-';
        std::unordered_map<std::string, char> packs;
        // The right at a long path ("/" the root, "/a", "/a/b" ...): ledrin_right, lowered by
        // every pack_right of an id along the path ('w' above 'r' above '-'). The walk is the
        // client's: a 'w' below an 'r' or '-' does not raise the right again.
        char at(const std::string& long_path) const;
    };
    int rights_view(const std::string& user_id, const std::string& ledrin_id, RightsView* out);
    // Whether the user has the administrator right in the vault, and whether that makes the
    // session a server administrator (the vault is the installation's or a system vault).
    bool is_vault_admin(const std::string& user_id, const std::string& ledrin_id);
    bool is_server_admin(const std::string& user_id, const std::string& ledrin_id);
    // The users of the vault as its record lists them.
    struct LedrinUser {
        std::string user_id, user_login_name, user_name;
    };
    int ledrin_users(const std::string& ledrin_id, std::vector<LedrinUser>* out);
    // Sets each user's pack_right of pack_id in the vault (users without a rights record there
    // are refused with 10102 before anything changes) and saves the database.
    int set_pack_rights(const std::string& ledrin_id, const std::string& pack_id,
                        const std::vector<std::pair<std::string, char>>& rights);

private:
    int save(STreeTable& tree, std::mutex& m, const char* root, const char* store_name);
    int migrate_password_codes(bool* changed);
    void record_login(const std::string& user_id, const LoginInput& in, int code);
    // Marks a table as changed in memory; the saver (or flush_saves) writes it.
    void save_later(bool authent, bool state);
    void saver();

    STreeTable authent_, state_;
    std::mutex authent_save_, state_save_;
    std::atomic<uint64_t> saves_written_{0};
    std::mutex pending_lock_;
    std::condition_variable pending_cv_;
    bool authent_pending_ = false, state_pending_ = false, saver_stop_ = false;
    std::thread saver_;
};

// A copy of the vault catalog of a vault (root "ledrin_catalog", see VaultCatalog.h); a vault
// without a stored catalog gets one with only its "ledrin_id".
int load_ledrin_catalog(const std::string& ledrin_id, xml* out);
// Replaces the vault catalog by the document in one durable change (see VaultCatalog.h).
int save_ledrin_catalog(const std::string& ledrin_id, xml& catalog);
// The vault catalog's "ledrin_key_stamp" (empty when it has none).
int ledrin_key_stamp(const std::string& ledrin_id, std::string* out);

} // namespace server
