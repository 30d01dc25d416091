/*
 * Keeps the server's in-memory session table, its two account tables (authentication database and
 * user-state table) and helpers for vault catalogs. Sessions holds entries under a shared mutex in
 * three indexes (by id, by creation age and by user), which erase keeps in step. A per-entry mutex
 * guards each entry's last-seen time and request counter. Accounts loads both tables from
 * encrypted store files at start-up, answers logins and record queries under a TreeRootLock on the
 * table root, and changes the tables only in memory. save_later marks a table dirty, and the saver
 * thread (or flush_saves and the destructor) writes it back whole through a temporary file; the
 * catalog functions at the end go through catalog_book() to read, replace or stamp one vault's
 * catalog.
 */
#include "server/ServerTables.h"

#include "server/VaultCatalog.h"

#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "server/PasswordHash.h"
#include "server/TreeRootLock.h"
#include "server/WireServer.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace server {

namespace {

using handle_t = STreeTable::handle_t;

// Seconds on the monotonic clock; only differences are used, for idle timeouts, so wall-clock
// changes neither expire nor revive sessions.
int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Probing optional elements must not change the error code.
using KeepError = KeepErrorCode;
using RootLock = TreeRootLock;

// Returns the element's text, or an empty string when the element is missing, its size cannot be
// read, or it exceeds 1 MiB (1u << 20 bytes); callers therefore cannot tell missing text from
// empty text.
std::string text_at(STreeTable& t, handle_t h, const char* path)
{
    KeepError keep;
    std::string out;
    if (!t.exists(h, path))
        return out;
    std::size_t n = 0;
    if (t.get_text_size(h, path, &n) != 0 || n > (1u << 20))
        return out;
    // The extra zeroed char keeps the buffer terminated for the conversion to std::string.
    std::vector<char> buf(n + 1, 0);
    if (t.get_text(h, path, buf.data(), buf.size()) == 0)
        out = buf.data();
    return out;
}

// A missing element reads as false; KeepError leaves the caller's error code as it was.
bool bool_at(STreeTable& t, handle_t h, const char* path)
{
    KeepError keep;
    return t.exists(h, path) && t.get_bool(h, path);
}

// Asks the system layer for a fresh temporary file name in UTF-16 and converts it to UTF-8; an
// empty result means failure.
std::string temp_name()
{
    char16_t buf[PATH_BUF_UNITS];
    if (make_temp_file_name(buf, PATH_BUF_UNITS) != 0)
        return std::string();
    return u16_to_utf8(buf);
}

// A copy of the element at path (cursor of h) as a new document.
int copy_element(STreeTable& t, handle_t h, const char* path, xml* out)
{
    std::string text;
    // Serialises the subtree in compact form and parses it again, so out is a separate document;
    // returns 1 if serialisation fails, otherwise the parser's code.
    if (t.to_std_string(h, path, &text, xml::MODE_COMPACT) != 0)
        return 1;
    out->clear();
    return out->parse(nullptr, text.data(), text.size(), nullptr);
}

// Fetches a store file into a temporary file whose UTF-8 path goes to out.
int fetch_store_file(const std::string& name, std::string* out)
{
    std::string tmp = temp_name();
    if (tmp.empty())
        return 1;
    // On a failed fetch the temporary file is removed; on success the caller owns it and must
    // unlink it.
    if (StoreHandler::get_store_file(utf8_to_u16(tmp).c_str(), name.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return 1;
    }
    *out = tmp;
    return 0;
}

} // namespace

// ---- Sessions -------------------------------------------------------------------------------------

Sessions::Sessions(const char* table_id) : name_(table_id ? table_id : "") {}

Sessions::~Sessions() = default;

int Sessions::init(int64_t idle_seconds, int max_sessions, int max_per_user)
{
    std::unique_lock<std::shared_mutex> shape(shape_);
    idle_seconds_ = idle_seconds;
    max_sessions_ = max_sessions;
    // max_per_user is clamped to at least 1, so a user can always hold one session.
    max_per_user_ = std::max(1, max_per_user);
    by_id_.clear();
    by_age_.clear();
    by_user_.clear();
    count_.store(0, std::memory_order_relaxed);
    return 0;
}

// Removes one entry from all three indexes, dropping the user's bucket when it empties, and
// refreshes the relaxed counter; the caller must hold shape_ exclusively. by_id_ is erased last
// because e refers into the entry it owns.
void Sessions::erase(std::unordered_map<std::string, std::unique_ptr<Entry>>::iterator it)
{
    const Entry& e = *it->second;
    by_age_.erase(e.age);
    auto user = by_user_.find(e.user_id);
    if (user != by_user_.end()) {
        user->second.erase(e.age);
        if (user->second.empty())
            by_user_.erase(user);
    }
    by_id_.erase(it);
    count_.store(int(by_id_.size()), std::memory_order_relaxed);
}

int Sessions::create(const std::string& ledrin_id, const std::string& user_id, const std::string& user_login_name,
                     std::string* session_id)
{
    // 14 random bytes give 112 bits, written as 28 lowercase hex characters; for example, byte
    // 0xa7 becomes "a7".
    unsigned char raw[14];
    if (RAND_bytes(raw, sizeof raw) != 1)
        return set_error_code(err::OPERATION_FAILED), 1;
    static const char hex[] = "0123456789abcdef";
    std::string sid;
    for (unsigned char b : raw) {
        sid += hex[b >> 4];
        sid += hex[b & 15];
    }
    // The entry is filled in before the exclusive lock is taken, which keeps the locked section
    // short.
    auto entry = std::make_unique<Entry>();
    entry->ledrin_id = ledrin_id;
    entry->user_id = user_id;
    entry->user_login_name = user_login_name;
    time_now(&entry->login_time);
    std::unique_lock<std::shared_mutex> shape(shape_);
    int64_t now = now_seconds();
    // Idle sessions go.
    for (auto age = by_age_.begin(); age != by_age_.end();) {
        auto it = by_id_.find(age->second);
        // The age iterator advances before erase(it) can remove the entry it refers to, so the
        // sweep stays valid.
        ++age;
        int64_t seen = 0;
        {
            // last_seen is read under the entry's own lock because check updates it while holding
            // only the shared lock.
            std::lock_guard<std::mutex> guard(it->second->lock);
            seen = it->second->last_seen;
        }
        if (now - seen > idle_seconds_)
            erase(it);
    }
    // A user beyond the share, or in a full table, gives up the own oldest session; nobody
    // else's.
    auto mine = by_user_.find(user_id);
    // With max_per_user 3 and three sessions open, a fourth login first drops the oldest of those
    // three.
    if (mine != by_user_.end() && int(mine->second.size()) >= max_per_user_)
        erase_oldest_of(user_id);
    // When the table is full, the user's own oldest session is removed; if the user has none, the
    // login is refused.
    if (int(by_id_.size()) >= max_sessions_ && !erase_oldest_of(user_id)) {
        trace_error("server", "session table %s full: login of %s refused", name_.c_str(), user_id.c_str());
        return set_error_code(err::OPERATION_FAILED), 1;
    }
    if (by_id_.count(sid) != 0) // 112 random bits: never, but a session is never replaced
        return set_error_code(err::OPERATION_FAILED), 1;
    // Ages rise strictly, so by_age_ and each user's bucket iterate oldest first; erase_oldest_of
    // and snapshot rely on that order.
    entry->age = next_age_++;
    entry->last_seen = now;
    by_age_.emplace(entry->age, sid);
    by_user_[user_id].emplace(entry->age, sid);
    by_id_.emplace(sid, std::move(entry));
    count_.store(int(by_id_.size()), std::memory_order_relaxed);
    *session_id = sid;
    return 0;
}

// Removes the user's lowest-age session; returns false when the user has none, which create treats
// as no room.
bool Sessions::erase_oldest_of(const std::string& user_id)
{
    auto mine = by_user_.find(user_id);
    if (mine == by_user_.end() || mine->second.empty())
        return false;
    auto it = by_id_.find(mine->second.begin()->second);
    if (it == by_id_.end())
        return false;
    erase(it);
    return true;
}

// The session must exist, belong to the same ledrin and user, and not be idle. Request ids must
// rise strictly, so id 5 arriving after 7 gives CODE_BAD_SEQUENCE. Only a request that passes
// advances the id and the last-seen time.
int Sessions::check(const std::string& session_id, const std::string& ledrin_id, const std::string& user_id,
                    uint64_t request_id)
{
    if (session_id.empty())
        return CODE_BAD_SESSION;
    // A shared lock suffices because the maps are only read; the entry's mutex serialises
    // concurrent checks of the same session.
    std::shared_lock<std::shared_mutex> shape(shape_);
    auto it = by_id_.find(session_id);
    if (it == by_id_.end())
        return CODE_BAD_SESSION;
    Entry& e = *it->second;
    if (e.ledrin_id != ledrin_id || e.user_id != user_id)
        return CODE_BAD_SESSION;
    int64_t now = now_seconds();
    std::lock_guard<std::mutex> guard(e.lock);
    // An idle session is refused here but stays in the table until a later create sweeps it or
    // remove is called.
    if (now - e.last_seen > idle_seconds_)
        return CODE_BAD_SESSION;
    if (request_id <= e.last_request_id)
        return CODE_BAD_SEQUENCE;
    e.last_request_id = request_id;
    e.last_seen = now;
    return 0;
}

bool Sessions::alive(const std::string& session_id)
{
    return owner(session_id, nullptr, nullptr);
}

// Reports whether the session exists and is not idle, and optionally fills in its ledrin and user;
// it neither refreshes last_seen nor checks request ids.
bool Sessions::owner(const std::string& session_id, std::string* ledrin_id, std::string* user_id)
{
    if (session_id.empty())
        return false;
    std::shared_lock<std::shared_mutex> shape(shape_);
    auto it = by_id_.find(session_id);
    if (it == by_id_.end())
        return false;
    Entry& e = *it->second;
    {
        std::lock_guard<std::mutex> guard(e.lock);
        if (now_seconds() - e.last_seen > idle_seconds_)
            return false;
    }
    if (ledrin_id)
        *ledrin_id = e.ledrin_id;
    if (user_id)
        *user_id = e.user_id;
    return true;
}

void Sessions::remove(const std::string& session_id)
{
    if (session_id.empty())
        return;
    std::unique_lock<std::shared_mutex> shape(shape_);
    auto it = by_id_.find(session_id);
    if (it != by_id_.end())
        erase(it);
}

// Reads, without a lock, the size stored by the last change, so the value may lag a concurrent
// create or erase.
int Sessions::count() { return count_.load(std::memory_order_relaxed); }

// Lists sessions oldest first under ActiveUsers; idle sessions that have not yet been swept are
// included.
int Sessions::snapshot(xml* out)
{
    std::shared_lock<std::shared_mutex> shape(shape_);
    out->clear();
    if (out->create_h0("ActiveUsers") != 0)
        return 1;
    KeepError keep;
    const char* path = "ActiveUsers/session";
    for (const auto& age : by_age_) {
        // at() finds every aged id while the shared lock is held, because create and erase change
        // by_age_ and by_id_ together.
        const Entry& e = *by_id_.at(age.second);
        if (out->append_h0(path) != 0 || out->set_text_h0("ActiveUsers/session/ledrin_id", e.ledrin_id.c_str()) != 0 ||
            out->set_text_h0("ActiveUsers/session/user_id", e.user_id.c_str()) != 0 ||
            out->set_text_h0("ActiveUsers/session/user_login_name", e.user_login_name.c_str()) != 0 ||
            out->set_date_h0("ActiveUsers/session/login_time", &e.login_time) != 0)
            return 1;
    }
    return 0;
}

// ---- Accounts -------------------------------------------------------------------------------------

namespace {

constexpr const char* AUTHENT_FILE = "authent-database-00.adb";
constexpr const char* STATE_FILE = "userstate-table-00.dat";

// Fetches the store file into a temporary file, loads it as an encrypted tree with the given root,
// and removes the temporary file whether or not the load worked.
int load_tree(STreeTable& t, const char* store_name, const char* root)
{
    std::string tmp;
    if (fetch_store_file(store_name, &tmp) != 0)
        return 1;
    handle_t h;
    int rc = t.load_from_encrypted_file(&h, utf8_to_u16(tmp).c_str(), root, nullptr);
    ::unlink(tmp.c_str());
    return rc;
}

bool find_by(STreeTable& t, handle_t h, const char* path, const char* key, const std::string& value)
{
    KeepError keep;
    // An empty value never matches, so an empty login name or id cannot select an element whose
    // key is empty; on a match, callers read the found element through the same list paths.
    return !value.empty() && t.find(h, path, key, value.c_str()) == 0;
}

} // namespace

namespace {

// A hash no password code matches, checked for unknown users so that they cost the same slow
// hash as known ones.
const std::string& stand_in_hash()
{
    // Built once, through static initialisation, from a fixed string of 28 dashes; verifying
    // against it still runs the full slow hash.
    static const std::string hash = [] {
        std::string h;
        KeepError keep;
        hash_password_code(std::string(28, '-'), &h);
        return h;
    }();
    return hash;
}

} // namespace

Accounts::Accounts(const char* authent_id, const char* state_id) : authent_(authent_id), state_(state_id) {}

int Accounts::load()
{
    // Both tables load before the migration, and the authentication database is saved straight
    // away only when some plain code was replaced by a hash.
    if (load_tree(authent_, AUTHENT_FILE, "authent_database") != 0)
        return 1;
    if (load_tree(state_, STATE_FILE, "userstate_table") != 0)
        return 1;
    // The stand-in for unknown users is made now, not at the first unknown user's login (which
    // would then cost two hashes).
    stand_in_hash();
    bool changed = false;
    if (migrate_password_codes(&changed) != 0)
        return 1;
    if (changed && save(authent_, authent_save_, "authent_database", AUTHENT_FILE) != 0)
        return 1;
    return 0;
}

// Replaces each user's stored password_code with a password_hash of it and removes the code. Sets
// *changed when at least one user was converted. Stops at the first failure, leaving the users
// already handled converted in memory.
int Accounts::migrate_password_codes(bool* changed)
{
    RootLock root(authent_, "authent_database");
    if (!root.ok())
        return 1;
    handle_t h = root.h();
    int n = 0;
    {
        KeepError keep;
        // If counting fails, n stays 0 and nothing is migrated.
        authent_.count(h, USERS, &n);
    }
    for (int i = 0; i < n; ++i) {
        if (authent_.go_to(h, USERS, uint32_t(i)) != 0)
            return 1;
        std::string code = text_at(authent_, h, "authent_database/users/user/authentication/password_code");
        if (!authent_.exists(h, "authent_database/users/user/authentication/password_code"))
            continue;
        std::string hash;
        if (hash_password_code(code, &hash) != 0)
            return set_error_code(err::OPERATION_FAILED), 1;
        if (authent_.set_text(h, "authent_database/users/user/authentication/password_hash", hash.c_str()) != 0 ||
            authent_.remove(h, "authent_database/users/user/authentication/password_code") != 0)
            return 1;
        *changed = true;
    }
    return 0;
}

// Copies the table under the root lock, then saves the copy compressed and encrypted to a
// temporary file and puts that file into the store, so the table itself is locked only for the
// copy. The per-table mutex m keeps two saves of the same table from interleaving. in_temp records
// whether the failure happened while writing the temporary file or later in the store.
int Accounts::save(STreeTable& tree, std::mutex& m, const char* root_name, const char* store_name)
{
    std::lock_guard<std::mutex> guard(m);
    xml doc;
    {
        RootLock root(tree, root_name);
        if (!root.ok() || copy_element(tree, root.h(), root_name, &doc) != 0)
            return 1;
    }
    std::string tmp = temp_name();
    if (tmp.empty())
        return 1;
    std::u16string wtmp = utf8_to_u16(tmp);
    int rc = run_apart([&] { return doc.save_h0(wtmp.c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr); });
    bool in_temp = rc != 0;
    if (rc == 0)
        rc = StoreHandler::put_store_file(wtmp.c_str(), store_name);
    ::unlink(tmp.c_str());
    // The table stays as it is in memory; the next save writes it whole.
    if (rc != 0 && get_error_code() == err::DISK_FULL) {
        std::string where = in_temp ? std::filesystem::path(tmp).parent_path().string()
                                    : std::string("the store's containers (see above)");
        trace_error("server", "Saving %s failed: disk full in %s; it is written with its next change", store_name,
                    where.c_str());
    }
    else if (rc != 0)
        trace_error("server", "Saving %s failed (error %d)", store_name, get_error_code());
    else
        saves_written_.fetch_add(1);
    return rc;
}

// Stops the saver thread first, then writes whatever is still pending on this thread, so pending
// changes get one last save at shutdown.
Accounts::~Accounts()
{
    {
        std::lock_guard<std::mutex> guard(pending_lock_);
        saver_stop_ = true;
        pending_cv_.notify_all();
    }
    if (saver_.joinable())
        saver_.join();
    flush_saves();
}

// Starts the background saver once; a second call, or a call after shutdown has begun, does
// nothing.
void Accounts::start_saver()
{
    std::lock_guard<std::mutex> guard(pending_lock_);
    if (saver_.joinable() || saver_stop_)
        return;
    try {
        saver_ = std::thread([this] { saver(); });
    } catch (const std::system_error&) {
        // Without the thread the changes are saved by flush_saves and at the end.
    }
}

// Marks tables dirty and wakes the saver; flags only accumulate, so several changes made before
// the saver runs cost one save.
void Accounts::save_later(bool authent, bool state)
{
    std::lock_guard<std::mutex> guard(pending_lock_);
    authent_pending_ = authent_pending_ || authent;
    state_pending_ = state_pending_ || state;
    pending_cv_.notify_all();
}

void Accounts::flush_saves()
{
    bool authent = false, state = false;
    {
        std::lock_guard<std::mutex> guard(pending_lock_);
        // Swapping takes the flags and clears them in one locked step, so a change marked during
        // the save sets them again and is written in the next round.
        std::swap(authent, authent_pending_);
        std::swap(state, state_pending_);
    }
    // Each save writes the table as it is when it starts: changes made meanwhile are pending again.
    if (authent && save(authent_, authent_save_, "authent_database", AUTHENT_FILE) != 0)
        trace_error("server", "the authentication database (counters of wrong passwords, renewed password hashes) "
                    "was not saved");
    if (state)
        save(state_, state_save_, "userstate_table", STATE_FILE);
}

// Runs on the saver thread: waits for a pending flag or the stop flag, and saves with
// pending_lock_ released so callers of save_later are not blocked during disk work.
void Accounts::saver()
{
    std::unique_lock<std::mutex> lock(pending_lock_);
    for (;;) {
        pending_cv_.wait(lock, [&] { return authent_pending_ || state_pending_ || saver_stop_; });
        if (saver_stop_)
            return; // the destructor writes the rest
        lock.unlock();
        flush_saves();
        lock.lock();
    }
}

// Appends a login record (server time, client local time, status code, address) to the user's
// entry, creating the entry on its first login, and trims the list to LOGIN_LIST_MAX by removing
// its first records. The save is only scheduled.
void Accounts::record_login(const std::string& user_id, const LoginInput& in, int code)
{
    {
        RootLock root(state_, "userstate_table");
        if (!root.ok())
            return;
        handle_t h = root.h();
        KeepError keep;
        if (!find_by(state_, h, "userstate_table/user", "user_id", user_id)) {
            if (state_.append(h, "userstate_table/user") != 0 ||
                state_.set_text(h, "userstate_table/user/user_id", user_id.c_str()) != 0)
                return;
        }
        SysTime now;
        time_now(&now);
        const char* login = "userstate_table/user/login_list/login";
        state_.append(h, login);
        state_.set_date(h, "userstate_table/user/login_list/login/server_time", &now);
        SysTime local;
        // Client time that cannot be parsed is stored as empty text, so every record has the same
        // fields.
        if (time_parse(in.local_time.c_str(), &local))
            state_.set_date(h, "userstate_table/user/login_list/login/local_time", &local);
        else
            state_.set_text(h, "userstate_table/user/login_list/login/local_time", "");
        state_.set_int(h, "userstate_table/user/login_list/login/status_code", code);
        state_.set_text(h, "userstate_table/user/login_list/login/address", in.address.c_str());
        int n = 0;
        state_.count(h, login, &n);
        // With five records over a maximum of three, the first two are removed; a failed removal
        // stops the trimming instead of looping.
        for (; n > LOGIN_LIST_MAX; --n)
            if (state_.first(h, login) != 0 || state_.remove(h, login) != 0)
                break;
    }
    save_later(false, true);
}


// Works in three phases: it reads the user and the vault under the table lock, runs the slow hash
// with no lock held, then locks again and finds the user by user_id to update the failure counter
// and a renewed hash, since the table may have changed in between. Unknown users get only the
// code; known users also get a recorded login.
LoginOutcome Accounts::login(const LoginInput& in)
{
    LoginOutcome out;
    std::string user_id, ledrin_id, hash;
    bool ledrin_known = false, ledrin_suspended = false;
    bool member = false, suspended = false, banned = false;
    {
        RootLock root(authent_, "authent_database");
        if (!root.ok()) {
            out.code = CODE_INTERNAL;
            return out;
        }
        handle_t h = root.h();
        // While logins are disabled, only the login name admin gets past this check, and the
        // answer comes before any hashing.
        if (!logins_enabled.load() && in.user_login_name != "admin") {
            out.code = CODE_NO_RIGHT;
            return out;
        }
        if (find_by(authent_, h, LEDRINS, "ledrin_login_name", in.ledrin_login_name)) {
            ledrin_known = true;
            ledrin_id = text_at(authent_, h, "authent_database/ledrins/ledrin/ledrin_id");
            ledrin_suspended = bool_at(authent_, h, "authent_database/ledrins/ledrin/suspended");
        }
        if (find_by(authent_, h, USERS, "user_login_name", in.user_login_name)) {
            user_id = text_at(authent_, h, "authent_database/users/user/user_id");
            suspended = bool_at(authent_, h, "authent_database/users/user/suspended");
            hash = text_at(authent_, h, "authent_database/users/user/authentication/password_hash");
            KeepError keep;
            int failures = 0;
            const char* counter = "authent_database/users/user/login_error_counter";
            if (authent_.exists(h, counter))
                authent_.get_int(h, counter, &failures);
            // The ban only turns the result into CODE_BAD_PASSWORD; the hash is still checked.
            banned = failures >= LOGIN_BAN_FAILURES;
            int links = 0;
            authent_.count(h, "authent_database/users/user/ledrin", &links);
            // Membership is looked for only when the vault is known, by comparing each of the
            // user's ledrin links with its id.
            for (int i = 0; i < links && !member && ledrin_known; ++i)
                if (authent_.go_to(h, "authent_database/users/user/ledrin", uint32_t(i)) == 0)
                    member = text_at(authent_, h, "authent_database/users/user/ledrin/ledrin_id") == ledrin_id;
        }
    }
    // The slow hash runs without holding the table, on every path: unknown vaults and users, codes
    // of any length and banned users cost the same as a wrong password.
    bool known = !user_id.empty();
    bool matches = verify_password_code(in.password_code, known ? hash : stand_in_hash());
    // Even a matching hash is rejected when the code is not exactly 28 characters long.
    bool good = known && matches && in.password_code.size() == 28;
    int code = 0;
    // The order of the checks decides which reason is reported: a wrong password, a ban and an
    // unknown vault all look alike, and only after them come vault suspension, user suspension,
    // membership and the key stamp.
    if (!good || banned || !ledrin_known)
        code = CODE_BAD_PASSWORD;
    else if (ledrin_suspended)
        code = CODE_LEDRIN_SUSPENDED;
    else if (suspended)
        code = CODE_USER_SUSPENDED;
    else if (!member)
        code = CODE_NOT_MEMBER;
    else if (!in.ledrin_key_stamp.empty()) {
        KeepError keep;
        std::string stamp;
        // An empty stored stamp accepts any stamp the client sends; a client that sends none skips
        // this check.
        if (ledrin_key_stamp(ledrin_id, &stamp) != 0)
            code = CODE_INTERNAL;
        else if (!stamp.empty() && in.ledrin_key_stamp != stamp)
            code = CODE_BAD_KEY;
    }
    if (!known) {
        out.code = code;
        return out;
    }
    // A hash with fewer rounds than a new one gets (written by an older or a test build) is made
    // again from the password this login proved, and saved with the tables.
    std::string renewed;
    // Renewal follows only a successful login; if hashing fails the old hash stays and the login
    // still succeeds.
    if (code == 0 && password_hash_is_weak(hash) && hash_password_code(in.password_code, &renewed) != 0) {
        trace_error("server", "the password hash of user %s not renewed", in.user_login_name.c_str());
        renewed.clear();
    }
    // A wrong password counts until the user is banned; while banned nothing counts, so that a
    // banned user's right and wrong passwords do the same work. Only a login that succeeds
    // clears the count. The tables change in memory here and are saved after the reply.
    bool authent_changed = false;
    int counted = 0;
    {
        RootLock root(authent_, "authent_database");
        if (root.ok() && find_by(authent_, root.h(), USERS, "user_id", user_id)) {
            KeepError keep;
            handle_t h = root.h();
            const char* counter = "authent_database/users/user/login_error_counter";
            int n = 0;
            if (authent_.exists(h, counter))
                authent_.get_int(h, counter, &n);
            // At n = LOGIN_BAN_FAILURES - 1, a wrong password raises the counter to the limit and
            // counted equals it, which reports the ban once; later wrong passwords leave the
            // counter unchanged.
            if (!good && n < LOGIN_BAN_FAILURES) {
                authent_.set_int(h, counter, n + 1);
                authent_changed = true;
                counted = n + 1;
            } else if (code == 0 && n != 0) {
                authent_.set_int(h, counter, 0);
                authent_changed = true;
            }
            // (Only over the hash this login checked: a password changed meanwhile stays.)
            const char* stored = "authent_database/users/user/authentication/password_hash";
            if (!renewed.empty() && text_at(authent_, h, stored) == hash &&
                authent_.set_text(h, stored, renewed.c_str()) == 0) {
                authent_changed = true;
                trace("server", "the password hash of user %s renewed with %d rounds", in.user_login_name.c_str(),
                      PASSWORD_HASH_ITERATIONS);
            }
        }
    }
    if (counted == LOGIN_BAN_FAILURES)
        trace_error("server", "user %s banned after %d wrong passwords in a row (last from %s); an administrator "
                    "resets the counter, or osmundel-server --lift-ban %s on the server machine",
                    in.user_login_name.c_str(), LOGIN_BAN_FAILURES, in.address.c_str(), in.user_login_name.c_str());
    if (authent_changed)
        save_later(true, false);
    // Runs with no authentication lock held; it takes the user-state table's own lock.
    record_login(user_id, in, code);
    out.code = code;
    out.banned_now = counted == LOGIN_BAN_FAILURES;
    if (code == 0) {
        out.user_id = user_id;
        out.ledrin_id = ledrin_id;
    }
    return out;
}

// Resets the user's failure counter and saves the authentication database at once rather than
// through the saver, so any failure can be reported in message.
int Accounts::lift_ban(const std::string& user_login_name, std::string* message)
{
    {
        RootLock root(authent_, "authent_database");
        if (!root.ok() || !find_by(authent_, root.h(), USERS, "user_login_name", user_login_name)) {
            *message = "no user with the login name \"" + user_login_name + "\" in the authentication database";
            return 1;
        }
        KeepError keep;
        if (authent_.set_int(root.h(), "authent_database/users/user/login_error_counter", 0) != 0) {
            *message = "the counter of wrong passwords could not be changed";
            return 1;
        }
    }
    if (save(authent_, authent_save_, "authent_database", AUTHENT_FILE) != 0) {
        *message = "the authentication database could not be saved (error " + std::to_string(get_error_code()) + ")";
        return 1;
    }
    trace("server", "ban of user %s lifted on the server machine", user_login_name.c_str());
    return 0;
}

// Copies the user's element and strips every authentication child, so the copy carries no password
// hash; sets NO_DATA when the user is unknown.
int Accounts::user_record(const std::string& user_id, xml* out)
{
    RootLock root(authent_, "authent_database");
    if (!root.ok() || !find_by(authent_, root.h(), USERS, "user_id", user_id) ||
        copy_element(authent_, root.h(), USERS, out) != 0)
        return set_error_code(err::NO_DATA), 1;
    KeepError keep;
    // Removes repeated authentication elements one at a time and stops if a removal fails.
    while (out->exists_h0("user/authentication"))
        if (out->remove_h0("user/authentication") != 0)
            break;
    return 0;
}

// Copies the vault's element and adds, for each listed user, the failure counter and suspended
// flag from that user's own record; users who are not found get 0 and "no".
int Accounts::ledrin_record(const std::string& ledrin_id, xml* out)
{
    RootLock root(authent_, "authent_database");
    if (!root.ok() || !find_by(authent_, root.h(), LEDRINS, "ledrin_id", ledrin_id) ||
        copy_element(authent_, root.h(), LEDRINS, out) != 0)
        return set_error_code(err::NO_DATA), 1;
    KeepError keep;
    handle_t h = root.h();
    int n = 0;
    out->count_h0("ledrin/user", &n);
    for (int i = 0; i < n; ++i) {
        out->go_to_h0("ledrin/user", uint32_t(i));
        char uid[64] = {};
        out->get_text_h0("ledrin/user/user_id", uid, sizeof uid);
        int counter = 0;
        bool suspended = false;
        if (find_by(authent_, h, USERS, "user_id", uid)) {
            std::string c = text_at(authent_, h, "authent_database/users/user/login_error_counter");
            // atoi turns missing or non-numeric text into 0.
            counter = std::atoi(c.c_str());
            suspended = bool_at(authent_, h, "authent_database/users/user/suspended");
        }
        out->set_int_h0("ledrin/user/login_error_counter", counter);
        out->set_text_h0("ledrin/user/suspended", suspended ? "yes" : "no");
    }
    return 0;
}

// Collects every user_rights entry for the user; a table that cannot be locked gives 1, while a
// user with no entries gets a document holding only user_id.
int Accounts::rights_record(const std::string& user_id, xml* out)
{
    RootLock root(authent_, "authent_database");
    if (!root.ok())
        return 1;
    handle_t h = root.h();
    out->clear();
    out->create_h0("rights");
    out->set_text_h0("rights/user_id", user_id.c_str());
    KeepError keep;
    int n = 0;
    authent_.count(h, RIGHTS, &n);
    for (int i = 0; i < n; ++i) {
        if (authent_.go_to(h, RIGHTS, uint32_t(i)) != 0 ||
            text_at(authent_, h, "authent_database/rights/user_rights/user_id") != user_id)
            continue;
        xml one;
        if (copy_element(authent_, h, RIGHTS, &one) == 0) {
            out->append_h0("rights/user_rights");
            out->copy_subtree_h0("rights/user_rights", &one, "user_rights");
        }
    }
    return 0;
}

int Accounts::login_list(const std::string& user_id, xml* out)
{
    RootLock root(state_, "userstate_table");
    out->clear();
    out->create_h0("user");
    out->set_text_h0("user/user_id", user_id.c_str());
    if (!root.ok())
        return 0;
    KeepError keep;
    handle_t h = root.h();
    if (!find_by(state_, h, "userstate_table/user", "user_id", user_id))
        return 0;
    int n = 0;
    state_.count(h, "userstate_table/user/login_list/login", &n);
    for (int i = 0; i < n; ++i) {
        xml one;
        if (state_.go_to(h, "userstate_table/user/login_list/login", uint32_t(i)) == 0 &&
            copy_element(state_, h, "userstate_table/user/login_list/login", &one) == 0) {
            out->append_h0("user/login");
            out->copy_subtree_h0("user/login", &one, "login");
        }
    }
    return 0;
}

// Returns the user's right over the vault as 'r', '-' or 'w', where an empty value or any other
// letter counts as 'w'. Returns 0 when no entry matches or the table cannot be locked. Only the
// first matching entry counts.
char Accounts::ledrin_right(const std::string& user_id, const std::string& ledrin_id)
{
    RootLock root(authent_, "authent_database");
    if (!root.ok())
        return 0;
    KeepError keep;
    handle_t h = root.h();
    int n = 0;
    authent_.count(h, RIGHTS, &n);
    for (int i = 0; i < n; ++i) {
        if (authent_.go_to(h, RIGHTS, uint32_t(i)) != 0 ||
            text_at(authent_, h, "authent_database/rights/user_rights/user_id") != user_id ||
            text_at(authent_, h, "authent_database/rights/user_rights/ledrin_id") != ledrin_id)
            continue;
        std::string r = text_at(authent_, h, "authent_database/rights/user_rights/ledrin_right");
        char c = r.empty() ? 'w' : r[0];
        return (c == 'r' || c == '-') ? c : 'w';
    }
    return 0;
}

// Writing needs a rights entry for the user and vault whose vault right is not 'r' or '-', and no
// pack right of 'r' or '-' on any component of long_path. For "a/b//c", a, b and c are checked and
// the empty component is skipped. Without a matching entry the answer is false.
bool Accounts::can_write(const std::string& user_id, const std::string& ledrin_id, const std::string& long_path)
{
    RootLock root(authent_, "authent_database");
    if (!root.ok())
        return false;
    KeepError keep;
    handle_t h = root.h();
    int n = 0;
    authent_.count(h, RIGHTS, &n);
    for (int i = 0; i < n; ++i) {
        if (authent_.go_to(h, RIGHTS, uint32_t(i)) != 0 ||
            text_at(authent_, h, "authent_database/rights/user_rights/user_id") != user_id ||
            text_at(authent_, h, "authent_database/rights/user_rights/ledrin_id") != ledrin_id)
            continue;
        std::string r = text_at(authent_, h, "authent_database/rights/user_rights/ledrin_right");
        if (!r.empty() && (r[0] == 'r' || r[0] == '-'))
            return false;
        // The user's pack rights: id -> right.
        std::vector<std::pair<std::string, std::string>> rights;
        const char* list = "authent_database/rights/user_rights/pack_right";
        // Pack rights are collected first, so the path walk needs no further table lookups.
        for (int w = authent_.first(h, list); w == 0; w = authent_.next(h, list))
            rights.emplace_back(text_at(authent_, h, "authent_database/rights/user_rights/pack_right/pack_id"),
                                text_at(authent_, h, "authent_database/rights/user_rights/pack_right/right"));
        std::size_t pos = 0;
        while (pos < long_path.size()) {
            std::size_t slash = long_path.find('/', pos);
            if (slash == std::string::npos)
                slash = long_path.size();
            std::string component = long_path.substr(pos, slash - pos);
            pos = slash + 1;
            if (component.empty())
                continue;
            for (const auto& [id, right] : rights)
                if (id == component && !right.empty() && (right[0] == 'r' || right[0] == '-'))
                    return false;
        }
        return true;
    }
    return false;
}

int load_ledrin_catalog(const std::string& ledrin_id, xml* out)
{
    out->clear();
    // The shared pointer keeps the catalog text alive while it is parsed.
    return catalog_book().with(ledrin_id, [&](VaultCatalog& v) {
        std::shared_ptr<const std::string> text = v.text();
        return out->parse(nullptr, text->data(), text->size(), nullptr);
    });
}

int save_ledrin_catalog(const std::string& ledrin_id, xml& catalog)
{
    // The whole document replaces the catalog in one change.
    xml copy;
    // Works on a reparsed copy because the pack elements are removed from it as they are read.
    std::string text;
    if (catalog.to_std_string(0, nullptr, &text, xml::MODE_COMPACT) != 0 ||
        copy.parse(nullptr, text.data(), text.size(), nullptr) != 0)
        return 1;
    std::vector<CatalogEntry> entries;
    {
        KeepError keep;
        const char* list = "ledrin_catalog/pack";
        // remove_and_next_h0 consumes each pack, so after the loop the copy holds only the
        // catalog's other parts, which become the head.
        for (int w = copy.first_h0(list); w == 0; w = copy.remove_and_next_h0(list)) {
            CatalogEntry e;
            std::pair<const char*, std::string*> fields[] = {
                {"pack_id", &e.pack_id},       {"path", &e.path},
                {"pack_type", &e.pack_type},   {"pack_subtype", &e.pack_subtype},
                {"size", &e.size},             {"created_on", &e.created_on},
                {"created_by", &e.created_by}, {"encrypted_pack_info", &e.encrypted_pack_info},
                {"store_file_id", &e.store_file_id}};
            for (auto& [name, value] : fields) {
                std::string path = std::string(list) + "/" + name;
                const char* t = nullptr;
                // Missing fields stay empty; a pack without a pack_id is dropped.
                if (copy.exists_h0(path.c_str()) && copy.get_text_ptr_h0(path.c_str(), &t) == 0 && t)
                    *value = t;
            }
            if (!e.pack_id.empty())
                entries.push_back(std::move(e));
        }
    }
    std::string rest;
    if (copy.to_std_string(0, nullptr, &rest, xml::MODE_COMPACT) != 0)
        return 1;
    CatalogChange whole;
    // The head and every pack go into one change, so the vault catalog is replaced in a single
    // apply.
    whole.reset(catalog_head(rest));
    for (CatalogEntry& e : entries)
        whole.put(std::move(e));
    int rc = catalog_book().with(ledrin_id, [&](VaultCatalog& v) { return v.apply(whole); });
    if (rc != 0)
        trace_error("server", "Saving the catalog of %s failed (error %d)", ledrin_id.c_str(), get_error_code());
    return rc;
}

// Clears out first and returns the code of catalog_book().with; the stamp comes from the vault
// catalog's key_stamp.
int ledrin_key_stamp(const std::string& ledrin_id, std::string* out)
{
    out->clear();
    return catalog_book().with(ledrin_id, [&](VaultCatalog& v) {
        *out = v.key_stamp();
        return 0;
    });
}

} // namespace server
