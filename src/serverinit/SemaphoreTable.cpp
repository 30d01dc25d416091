#include "serverinit/SemaphoreTable.h"

#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/Utf8Cut.h"
#include "Sys/SysError.h"
#include "xml/StrUtil.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

// Everything below is guarded by one mutex, the table's sync lock. A thread that must wait for
// an entry's semaphore waits on that entry's condition variable, which releases the sync lock
// while it waits; so owners, counters and names only ever change under the lock. Each entry has
// a generation that changes when its semaphore is deleted: a waiter whose semaphore was deleted
// (the name closed by its last user, or the table destroyed) gives up with 10401.

namespace {

using Owner = uint64_t;
constexpr Owner READERS = 0; // owner of a "/w-" semaphore taken on behalf of all readers

Owner this_thread_owner()
{
    static std::atomic<Owner> next{1};
    thread_local Owner id = next.fetch_add(1);
    return id;
}

struct Entry {
    bool open = false;      // a semaphore exists for this entry (uUseCtr > 0)
    char name[SemaphoreTable::MAX_NAME_BYTES + 1] = {};
    uint16_t hash = 0;
    Owner owner = 0;        // the thread that last acquired the semaphore
    uint32_t use_ctr = 0;   // opens
    uint32_t lock_ctr = 0;  // nesting of the owner's locks; 0: the semaphore is free
    uint32_t readers = 0;   // readers-writer lock: readers holding the resource
    uint32_t waiting = 0;   // threads waiting for the semaphore
    uint64_t generation = 0;
};

struct Table {
    Entry entries[SemaphoreTable::MAX_ENTRIES];
    int count = 0;
};

std::mutex g_sync;
std::condition_variable g_wake[SemaphoreTable::MAX_ENTRIES];
Table* g_table = nullptr;
uint64_t g_generation = 0; // advanced for every entry life, across tables

uint16_t name_hash(const char* name)
{
    unsigned sum = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        sum += *p;
    return uint16_t(sum);
}

// The stored form of a name or id: 0, or 10102 for an empty one.
int resolve_name(const char* name, char* out)
{
    if (!name || !*name)
        return err::BAD_PARAMETER;
    std::string configured;
    if (name[0] != '/') {
        configured = g_config.get_string("shared[id=%s]/semaphore/name", name);
        name = configured.c_str();
    }
    char cut[SemaphoreTable::MAX_NAME_BYTES + 1];
    utf8_copy_cut(cut, name, SemaphoreTable::MAX_NAME_BYTES);
    const char* stored = cut[0] == '/' ? cut + 1 : cut;
    if (!*stored)
        return err::BAD_PARAMETER;
    std::strcpy(out, stored);
    return 0;
}

// The entry of a stored name, or -1. Called under the sync lock.
int find_entry(const char* name, uint16_t hash)
{
    if (!g_table)
        return -1;
    for (int i = 0; i < g_table->count; ++i) {
        const Entry& e = g_table->entries[i];
        if (e.open && e.hash == hash && std::strcmp(e.name, name) == 0)
            return i;
    }
    return -1;
}

struct Resolved {
    char name[SemaphoreTable::MAX_NAME_BYTES + 1];
    uint16_t hash;
};

int resolve(const char* name, Resolved* r)
{
    if (int code = resolve_name(name, r->name))
        return code;
    r->hash = name_hash(r->name);
    return 0;
}

// Waits for the entry's semaphore and takes it for owner. The caller holds the lock; it is
// released while waiting. 0, or 10401 when the semaphore was deleted meanwhile.
int acquire(std::unique_lock<std::mutex>& lock, int index, Owner owner)
{
    Table* table = g_table;
    Entry* e = &table->entries[index];
    const uint64_t generation = e->generation;
    auto done = [&] { return g_table != table || e->generation != generation || e->lock_ctr == 0; };
    if (!done()) {
        ++e->waiting;
        g_wake[index].wait(lock, done);
        if (g_table != table || e->generation != generation)
            return err::LOCK;
        --e->waiting;
    }
    e->owner = owner;
    e->lock_ctr = 1;
    return 0;
}

void release(int index)
{
    Entry& e = g_table->entries[index];
    if (e.lock_ctr && --e.lock_ctr == 0)
        g_wake[index].notify_all();
}

void delete_semaphore(int index)
{
    Entry& e = g_table->entries[index];
    e = Entry();
    e.generation = ++g_generation;
    g_wake[index].notify_all();
}

// Locks a resolved name for owner (re-entrant when owner already holds it).
int lock_resolved(const Resolved& r, Owner owner)
{
    std::unique_lock<std::mutex> lock(g_sync);
    int i = find_entry(r.name, r.hash);
    if (i < 0)
        return fail(err::LOCK);
    Entry& e = g_table->entries[i];
    if (e.lock_ctr && e.owner == owner && owner != READERS) {
        if (e.lock_ctr == UINT32_MAX)
            return fail(err::LOCK);
        ++e.lock_ctr;
        return 0;
    }
    if (int code = acquire(lock, i, owner))
        return fail(code);
    return 0;
}

// Unlocks a resolved name held by owner; 10402 when it is not open or owner does not hold it.
int unlock_resolved(const Resolved& r, Owner owner)
{
    std::lock_guard<std::mutex> lock(g_sync);
    int i = find_entry(r.name, r.hash);
    if (i < 0)
        return fail(err::UNLOCK);
    Entry& e = g_table->entries[i];
    if (e.lock_ctr == 0 || e.owner != owner)
        return fail(err::UNLOCK);
    release(i);
    return 0;
}

// look(entry) of the open entry of name, under the sync lock; missing when the name is not valid
// or not open.
template <class T, class Look>
T look_up(const char* name, T missing, Look look)
{
    Resolved r;
    if (resolve(name, &r))
        return missing;
    std::lock_guard<std::mutex> lock(g_sync);
    int i = find_entry(r.name, r.hash);
    return i < 0 ? missing : T(look(g_table->entries[i]));
}

// Locks first, then second; when second fails, first is unlocked again.
int lock_both(const Resolved& first, const Resolved& second, Owner owner)
{
    if (lock_resolved(first, owner))
        return 1;
    if (lock_resolved(second, owner)) {
        unlock_resolved(first, owner);
        return 1;
    }
    return 0;
}

// The three names of a resource's readers-writer lock.
struct RwNames {
    Resolved a, r, w;
};

int rw_names(const char16_t* resource, RwNames* out)
{
    if (!resource || !*resource)
        return err::BAD_PARAMETER;
    std::string narrow = u16_to_utf8(resource);
    narrow.resize(utf8_cut_length(narrow.c_str(), SemaphoreTable::MAX_RW_NAME));
    for (auto [prefix, target] : {std::pair{"/a-", &out->a}, std::pair{"/r-", &out->r}, std::pair{"/w-", &out->w}})
        if (int code = resolve((prefix + narrow).c_str(), target))
            return code;
    return 0;
}

} // namespace

int SemaphoreTable::create()
{
    destroy();
    auto* table = new Table();
    std::lock_guard<std::mutex> lock(g_sync);
    g_table = table;
    return 0;
}

void SemaphoreTable::destroy()
{
    Table* table;
    {
        std::lock_guard<std::mutex> lock(g_sync);
        table = g_table;
        g_table = nullptr;
        ++g_generation;
    }
    if (!table)
        return;
    for (auto& cv : g_wake)
        cv.notify_all();
    // Waiters look at g_table (now null) before they touch their entry again; they re-take the
    // sync lock first, so taking it once more here orders the delete after them.
    std::lock_guard<std::mutex> lock(g_sync);
    delete table;
}

bool SemaphoreTable::exists()
{
    std::lock_guard<std::mutex> lock(g_sync);
    return g_table != nullptr;
}

int SemaphoreTable::open(const char* name)
{
    Resolved r;
    if (int code = resolve(name, &r))
        return fail(code);
    std::lock_guard<std::mutex> lock(g_sync);
    if (!g_table)
        return fail(err::CREATE);
    int i = find_entry(r.name, r.hash);
    if (i >= 0) {
        ++g_table->entries[i].use_ctr;
        return 0;
    }
    for (i = 0; i < MAX_ENTRIES; ++i)
        if (!g_table->entries[i].open)
            break;
    if (i == MAX_ENTRIES)
        return fail(err::CREATE);
    Entry& e = g_table->entries[i];
    e = Entry();
    e.open = true;
    std::strcpy(e.name, r.name);
    e.hash = r.hash;
    e.use_ctr = 1;
    e.generation = ++g_generation;
    if (g_table->count < i + 1)
        g_table->count = i + 1;
    return 0;
}

int SemaphoreTable::close(const char* name)
{
    Resolved r;
    if (int code = resolve(name, &r))
        return fail(code);
    std::lock_guard<std::mutex> lock(g_sync);
    int i = find_entry(r.name, r.hash);
    if (i < 0)
        return fail(err::UNLOCK);
    if (--g_table->entries[i].use_ctr == 0) {
        delete_semaphore(i);
        if (i == g_table->count - 1)
            --g_table->count;
    }
    return 0;
}

int SemaphoreTable::lock(const char* name)
{
    Resolved r;
    if (int code = resolve(name, &r))
        return fail(code);
    return lock_resolved(r, this_thread_owner());
}

int SemaphoreTable::unlock(const char* name)
{
    Resolved r;
    if (int code = resolve(name, &r))
        return fail(code);
    return unlock_resolved(r, this_thread_owner());
}

bool SemaphoreTable::is_locked_by_other(const char* name)
{
    return look_up(name, false, [](const Entry& e) { return e.lock_ctr && e.owner != this_thread_owner(); });
}

bool SemaphoreTable::is_locked_by_me(const char* name)
{
    return look_up(name, false, [](const Entry& e) { return e.lock_ctr && e.owner == this_thread_owner(); });
}

void SemaphoreTable::trace()
{
    std::lock_guard<std::mutex> lock(g_sync);
    if (!g_table)
        return;
    ::trace("semaphore table", "::trc len=%d", g_table->count);
    for (int i = 0; i < g_table->count; ++i) {
        const Entry& e = g_table->entries[i];
        ::trace("semaphore table", "::trc i=%d uUseCtr=%02u uLockCtr=%02u name=%s", i, e.use_ctr,
                e.lock_ctr, e.name);
    }
}

int SemaphoreTable::open_rw(const char16_t* resource)
{
    RwNames n;
    if (int code = rw_names(resource, &n))
        return fail(code);
    for (const Resolved* r : {&n.a, &n.r, &n.w})
        if (open((std::string("/") + r->name).c_str()))
            return 1;
    return 0;
}

int SemaphoreTable::close_rw(const char16_t* resource)
{
    RwNames n;
    if (int code = rw_names(resource, &n))
        return fail(code);
    int result = 0;
    for (const Resolved* r : {&n.a, &n.r, &n.w})
        result |= close((std::string("/") + r->name).c_str());
    return result;
}

int SemaphoreTable::write_lock(const char16_t* resource)
{
    RwNames n;
    if (int code = rw_names(resource, &n))
        return fail(code);
    return lock_both(n.a, n.w, this_thread_owner());
}

int SemaphoreTable::write_unlock(const char16_t* resource)
{
    RwNames n;
    if (int code = rw_names(resource, &n))
        return fail(code);
    const Owner me = this_thread_owner();
    int result = unlock_resolved(n.w, me);
    result |= unlock_resolved(n.a, me);
    return result;
}

int SemaphoreTable::read_lock(const char16_t* resource)
{
    RwNames n;
    if (int code = rw_names(resource, &n))
        return fail(code);
    const Owner me = this_thread_owner();
    if (lock_both(n.a, n.r, me))
        return 1;
    int result = 0;
    {
        std::unique_lock<std::mutex> lock(g_sync);
        int ri = find_entry(n.r.name, n.r.hash);
        int wi = find_entry(n.w.name, n.w.hash);
        if (ri < 0 || wi < 0) {
            result = fail(err::LOCK);
        } else if (++g_table->entries[ri].readers == 1) {
            // The first reader takes the writers' semaphore for all readers.
            if (int code = acquire(lock, wi, READERS)) {
                if (g_table && (ri = find_entry(n.r.name, n.r.hash)) >= 0)
                    --g_table->entries[ri].readers;
                result = fail(code);
            }
        }
    }
    unlock_resolved(n.r, me);
    unlock_resolved(n.a, me);
    return result;
}

int SemaphoreTable::read_unlock(const char16_t* resource)
{
    RwNames n;
    if (int code = rw_names(resource, &n))
        return fail(code);
    const Owner me = this_thread_owner();
    if (lock_resolved(n.r, me))
        return 1;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(g_sync);
        int ri = find_entry(n.r.name, n.r.hash);
        int wi = find_entry(n.w.name, n.w.hash);
        if (ri < 0 || wi < 0 || g_table->entries[ri].readers == 0) {
            result = fail(err::UNLOCK);
        } else if (--g_table->entries[ri].readers == 0) {
            Entry& w = g_table->entries[wi];
            if (w.lock_ctr && w.owner == READERS)
                release(wi);
        }
    }
    unlock_resolved(n.r, me);
    return result;
}

int SemaphoreTable::count()
{
    std::lock_guard<std::mutex> lock(g_sync);
    return g_table ? g_table->count : 0;
}

const char* SemaphoreTable::entry_name(int index, char* buf, std::size_t size)
{
    std::lock_guard<std::mutex> lock(g_sync);
    const char* name = g_table && index >= 0 && index < MAX_ENTRIES ? g_table->entries[index].name : "";
    str_safe_copy(buf, size, name);
    return buf;
}

int SemaphoreTable::use_count(const char* name)
{
    return look_up(name, 0, [](const Entry& e) { return int(e.use_ctr); });
}

int SemaphoreTable::lock_count(const char* name)
{
    return look_up(name, 0, [](const Entry& e) { return int(e.lock_ctr); });
}

int SemaphoreTable::waiting(const char* name)
{
    return look_up(name, 0, [](const Entry& e) { return int(e.waiting); });
}
