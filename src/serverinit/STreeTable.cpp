/*
 * Wraps an xml document (doc_) so that several threads can share it through numbered handles,
 * guarded by named semaphores from SemaphoreTable. Three names are derived from one configured
 * name: the tree lock guards slots_ and node_locks_, the slot lock serialises operations that
 * change handles, and the index lock guards the key indexes. Each registered handle root also gets
 * its own semaphore, named from the tree name and the node's address, counted in node_locks_ and
 * in LockRecords chained at arena root 1, which carry the root's lock path. A typical operation
 * runs lock_handle(h), then the slot semaphore, the tree lock and the arena lock, then the
 * document step and the registration updates, and releases in reverse. Key indexes are sorted
 * arrays that map arena-copied keys to elements and their ancestor paths, so a handle can be
 * opened from a key without resolving a path.
 */
#include "serverinit/STreeTable.h"

#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/Utf8Cut.h"
#include "serverinit/SemaphoreTable.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "xml/xml_node.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

// One record per registered root, chained from arena root 1 through next. uses counts the node
// lock table entries made for this root; the record and its table entry each hold one open of the
// root's semaphore.
struct STreeTable::LockRecord {
    LockRecord* next = nullptr;
    uint16_t uses = 0;
    // lock_handle scans these paths to find registered nodes at or below a root before it takes
    // that root's lock.
    std::vector<XmlNode*> path; // lock path of a handle root, that root last
};

struct STreeTable::PathRecord {
    // Entries whose elements have equal ancestor lists share one record; index_insert compares
    // whole lists to find it.
    std::vector<XmlNode*> nodes; // ancestors of an indexed element, the document root first
};

// key is an arena copy owned by the index. value is either the caller's pointer (index_add) or an
// arena copy (index_add_pair). path points into the owning Index's paths.
struct STreeTable::Entry {
    const char* key;
    const char* value;
    XmlNode* element;
    PathRecord* path;
};

// entries[0..count) stays sorted by strcmp on key, equal keys in insertion order; count never
// exceeds capacity. The array always has at least one slot, even for capacity 0.
struct STreeTable::Index {
    std::vector<std::unique_ptr<PathRecord>> paths;
    uint32_t capacity = 0;
    uint32_t count = 0;
    std::unique_ptr<Entry[]> entries;
};

// Holds a named semaphore of the table for a scope.
class STreeTable::Sem {
public:
    // locked_ records whether the lock succeeded, so the destructor unlocks only a lock it got.
    // name_ is a reference: the string passed in must outlive the Sem, which holds for the member
    // names used here.
    explicit Sem(const std::string& name) : name_(name) { locked_ = SemaphoreTable::lock(name_.c_str()) == 0; }
    ~Sem()
    {
        if (locked_)
            SemaphoreTable::unlock(name_.c_str());
    }
    Sem(const Sem&) = delete;
    Sem& operator=(const Sem&) = delete;

private:
    const std::string& name_;
    bool locked_;
};

namespace {

// base + middle + ext within max bytes: the base is cut (at a character boundary) to make room.
std::string derived_name(const std::string& base, const std::string& tail)
{
    // Example: with a 15-byte tail the base keeps at most MAX_NAME_BYTES - 15 bytes. If the tail
    // alone fills the limit, the base is dropped and only the tail remains.
    std::size_t room = tail.size() < STreeTable::MAX_NAME_BYTES ? STreeTable::MAX_NAME_BYTES - tail.size() : 0;
    return base.substr(0, utf8_cut_length(base.c_str(), room)) + tail;
}

} // namespace

// A name starting with '/' is used as given; any other non-empty id is looked up in the
// configuration. A null or empty id leaves the name empty, which gives "_STreeTable.sem" and
// "_NodeCache.sem".
STreeTable::STreeTable(const char* id) : arena_(nullptr), doc_(SIZE_HINT)
{
    std::string configured;
    if (id && id[0] == '/')
        configured = id;
    else if (id && *id)
        configured = g_config.get_string("shared[id=%s]/semaphore/name", id);
    configured.resize(utf8_cut_length(configured.c_str(), MAX_NAME_BYTES));
    tree_name_ = configured;
    // Example: "/tmp/x.sem" splits into base "/tmp/x" and extension "sem", giving
    // "/tmp/x_STreeTable.sem" and "/tmp/x_NodeCache.sem". A name without a dot gets the extension
    // "sem".
    std::size_t dot = configured.rfind('.');
    std::string base = dot == std::string::npos ? configured : configured.substr(0, dot);
    std::string ext = dot == std::string::npos ? "sem" : configured.substr(dot + 1);
    slot_name_ = derived_name(base, "_STreeTable." + ext);
    index_name_ = derived_name(base, "_NodeCache." + ext);
    SemaphoreTable::open(tree_name_.c_str());
    SemaphoreTable::open(slot_name_.c_str());
    SemaphoreTable::open(index_name_.c_str());
    arena_.set_name(id);
}

STreeTable::~STreeTable()
{
    // clear closes handles 1 and up and unregisters handle 0 while the semaphores are still open,
    // so it must run before the closes at the end.
    if (is_valid(0))
        clear();
    indexes_.clear();
    // Deletes every lock record still chained at arena root 1, including any left by registrations
    // that never ended.
    for (LockRecord* r = reinterpret_cast<LockRecord*>(arena_.get_root(1)); r;) {
        LockRecord* next = r->next;
        delete r;
        r = next;
    }
    SemaphoreTable::close(tree_name_.c_str());
    SemaphoreTable::close(slot_name_.c_str());
    SemaphoreTable::close(index_name_.c_str());
}

// ---------------------------------------------------------------------------------------------
// Locks and registration.

void STreeTable::lock_tree_and_memory(bool slots)
{
    // The order is slot, then tree, then arena; unlock_tree_and_memory releases them in reverse,
    // and every path here takes them in this order.
    if (slots)
        SemaphoreTable::lock(slot_name_.c_str());
    SemaphoreTable::lock(tree_name_.c_str());
    arena_.lock();
}

void STreeTable::unlock_tree_and_memory(bool slots)
{
    arena_.unlock();
    SemaphoreTable::unlock(tree_name_.c_str());
    if (slots)
        SemaphoreTable::unlock(slot_name_.c_str());
}

std::string STreeTable::node_name(const XmlNode* node) const
{
    char number[24];
    // Example: a node at address 4096 gets "<tree name>_4096". Each element therefore has its own
    // semaphore name as long as it stays at that address.
    std::snprintf(number, sizeof number, "_%" PRIuPTR, reinterpret_cast<uintptr_t>(node));
    return derived_name(tree_name_, number);
}

// The node lock table entry of h's root (the slot's hint when it is right), or -1. Under the
// tree lock.
int STreeTable::find_node_lock(handle_t h)
{
    SlotLock& s = slots_[h];
    if (!s.root)
        return -1;
    // The slot's lock_index is only a hint. It is trusted when its table entry still names the
    // same root; otherwise a full scan repairs it.
    if (s.lock_index < MAX_HANDLES && node_locks_[s.lock_index].node == s.root)
        return s.lock_index;
    trace("xml", "Bad semaphore index");
    for (int i = 0; i < MAX_HANDLES; ++i)
        if (node_locks_[i].node == s.root) {
            s.lock_index = uint16_t(i);
            return i;
        }
    return -1;
}

STreeTable::LockRecord* STreeTable::record_ending_at(XmlNode* node)
{
    for (auto* r = reinterpret_cast<LockRecord*>(arena_.get_root(1)); r; r = r->next)
        if (!r->path.empty() && r->path.back() == node)
            return r;
    return nullptr;
}

// Under the tree lock.
void STreeTable::register_node(handle_t h)
{
    SlotLock& s = slots_[h];
    if (!s.root)
        return;
    // A root already in the table only gains a use. The record count and the semaphore opens
    // change only when the root is new to the table.
    for (int i = 0; i < MAX_HANDLES; ++i)
        if (node_locks_[i].node == s.root) {
            ++node_locks_[i].uses;
            s.lock_index = uint16_t(i);
            return;
        }
    const std::string name = node_name(s.root);
    // A record already ending at this root gains a use instead of a second record, so the record
    // list has at most one record per root.
    if (LockRecord* r = record_ending_at(s.root)) {
        ++r->uses;
    } else {
        SemaphoreTable::open(name.c_str());
        auto* rec = new LockRecord;
        rec->uses = 1;
        rec->path = s.path;
        rec->next = reinterpret_cast<LockRecord*>(arena_.get_root(1));
        arena_.set_root(1, reinterpret_cast<uintptr_t>(rec));
    }
    // There are as many table entries as handles, so one is free.
    for (int i = 0; i < MAX_HANDLES; ++i)
        if (!node_locks_[i].node) {
            node_locks_[i] = {s.root, 1};
            s.lock_index = uint16_t(i);
            SemaphoreTable::open(name.c_str());
            return;
        }
}

// Under the tree lock.
void STreeTable::unregister_node(handle_t h)
{
    SlotLock& s = slots_[h];
    int i = find_node_lock(h);
    // The semaphore closes mirror register_node's opens: one for the table entry and one more when
    // the record's last use goes.
    if (i >= 0 && --node_locks_[i].uses == 0) {
        node_locks_[i] = {};
        const std::string name = node_name(s.root);
        SemaphoreTable::close(name.c_str());
        LockRecord* prev = nullptr;
        for (auto* r = reinterpret_cast<LockRecord*>(arena_.get_root(1)); r; prev = r, r = r->next) {
            if (r->path.empty() || r->path.back() != s.root)
                continue;
            if (--r->uses == 0) {
                SemaphoreTable::close(name.c_str());
                if (prev)
                    prev->next = r->next;
                else
                    arena_.set_root(1, reinterpret_cast<uintptr_t>(r->next));
                delete r;
            }
            break;
        }
    }
    // The slot is reset even when no table entry was found, so a handle never keeps a stale root.
    s = SlotLock();
}

// Handles that the document closed (their root was removed) lose their registration. Under the
// tree and memory locks.
void STreeTable::sync_closed_handles()
{
    // A handle counts as closed when the document's slot no longer holds the root recorded here.
    for (int i = 0; i < MAX_HANDLES; ++i)
        if (slots_[i].root && doc_.slots_[i].root != slots_[i].root)
            unregister_node(handle_t(i));
}

// Waits until no other thread holds the semaphore.
void STreeTable::probe(const std::string& name)
{
    // A nonzero return from open means the semaphore is not available, so there is nothing to wait
    // for. Otherwise a blocking lock followed by an unlock waits until the current holder lets go.
    if (SemaphoreTable::open(name.c_str()))
        return;
    if (SemaphoreTable::lock(name.c_str()) == 0)
        SemaphoreTable::unlock(name.c_str());
    SemaphoreTable::close(name.c_str());
}

// The name of the lock of a handle's root; empty when the handle has none.
std::string STreeTable::handle_lock_name(handle_t h)
{
    if (h >= MAX_HANDLES)
        return std::string();
    // find_node_lock may repair the slot's hint, so the tree lock is held for it.
    Sem tree(tree_name_);
    if (find_node_lock(h) < 0)
        return std::string();
    return node_name(slots_[h].root);
}

int STreeTable::lock_handle(handle_t h)
{
    std::string name = handle_lock_name(h);
    if (name.empty())
        return 0;
    // A thread that already holds this root's lock locks it once more and returns without the
    // conflict checks; unlock_handle releases one level again.
    if (SemaphoreTable::is_locked_by_me(name.c_str())) {
        SemaphoreTable::lock(name.c_str());
        return 0;
    }
    for (;;) {
        std::string wait_for;
        bool lost_record = false;
        {
            Sem tree(tree_name_);
            XmlNode* root = slots_[h].root;
            if (!root || find_node_lock(h) < 0)
                return 0; // closed meanwhile: the operation finds a free handle
            // A handle with a table entry but no record ending at its root cannot be checked.
            // Outside the tree lock it is closed, and the caller's operation then fails to find
            // the handle.
            lost_record = !record_ending_at(root);
            if (!lost_record) {
            // At or below the root: every record whose path passes through it.
            for (auto* r = reinterpret_cast<LockRecord*>(arena_.get_root(1)); r && wait_for.empty(); r = r->next)
                if (std::find(r->path.begin(), r->path.end(), root) != r->path.end()) {
                    std::string n = node_name(r->path.back());
                    if (SemaphoreTable::is_locked_by_other(n.c_str()))
                        wait_for = n;
                }
            // Above the root: the ancestors on the lock path that are roots of handles.
            for (std::size_t i = 0; wait_for.empty() && i + 1 < slots_[h].path.size(); ++i)
                if (record_ending_at(slots_[h].path[i])) {
                    std::string n = node_name(slots_[h].path[i]);
                    if (SemaphoreTable::is_locked_by_other(n.c_str()))
                        wait_for = n;
                }
            if (wait_for.empty()) {
                // Nobody works at, above or below the root: take its lock before the tree lock
                // is released, so that no other thread can pass its own check in between.
                SemaphoreTable::lock(name.c_str());
                return 0;
            }
            }
        }
        if (lost_record) {
            close_handle(h); // the operation then finds a free handle
            return 0;
        }
        // The wait happens outside the tree lock, so the holder can finish. After the wait the
        // whole check runs again, since the tree may have changed in the meantime.
        probe(wait_for);
    }
}

int STreeTable::unlock_handle(handle_t h)
{
    // A handle without a registered root, or one whose lock this thread does not hold, is left
    // alone; both cases return 0.
    std::string name = handle_lock_name(h);
    if (name.empty())
        return 0;
    if (SemaphoreTable::is_locked_by_me(name.c_str()))
        SemaphoreTable::unlock(name.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Document and handles.

// After create or parse: the root is published and handle 0 registered. Under the tree and
// memory locks.
void STreeTable::after_new_document(handle_t* out)
{
    XmlNode* root = doc_.slots_[0].root;
    // Arena root 0 publishes the document root. Handle 0's lock path is just that root.
    arena_.set_root(0, reinterpret_cast<uintptr_t>(root));
    slots_[0].root = root;
    slots_[0].path.assign(1, root);
    register_node(0);
    if (out)
        *out = 0;
}

// Runs a step that may replace the document (create, parse, load). A replaced document has new
// elements (possibly at the old addresses), so every registration of the old one ends; a step
// that failed without touching the document keeps its handles.
template <class F>
int STreeTable::replace_document(handle_t* out, F&& step)
{
    Sem slots(slot_name_);
    lock_tree_and_memory();
    // Handle 0 is unregistered only after a successful step, while slots_[0] still names the old
    // root, and before after_new_document overwrites it. sync_closed_handles then drops every
    // other handle the step closed.
    int r = step();
    if (r == 0)
        unregister_node(0);
    sync_closed_handles();
    if (r == 0)
        after_new_document(out);
    unlock_tree_and_memory();
    return r;
}

int STreeTable::create(handle_t* out, const char* root_name, const char* prefix, const char* uri)
{
    return replace_document(out, [&] { return doc_.create(out, root_name, prefix, uri); });
}

int STreeTable::parse(handle_t* out, const char* text, const char** end_out)
{
    return replace_document(out, [&] { return doc_.parse(out, text, end_out); });
}


// A loaded file's document gets blocks of half the file's size. Under the memory lock.
void STreeTable::raise_for_file(const char16_t* path)
{
    uint64_t size = 0;
    // Example: a 10 MB file raises the block size to 5 MB. The value is capped at UINT32_MAX, and
    // a file whose size cannot be read leaves the block size unchanged.
    if (path && file_get_size(path, &size) == 0)
        doc_.arena_.raise_block_size(uint32_t(std::min<uint64_t>(size / 2, UINT32_MAX)));
}

int STreeTable::load(handle_t* out, const char16_t* path)
{
    return replace_document(out, [&] {
        raise_for_file(path);
        return doc_.load(out, path);
    });
}

int STreeTable::load_from_encrypted_file(handle_t* out, const char16_t* path, const char* expected_root,
                                         const char* key, unsigned options)
{
    return replace_document(out, [&] {
        raise_for_file(path);
        return doc_.load_from_encrypted_file(out, path, expected_root, key, options);
    });
}

uint32_t STreeTable::document_block_size()
{
    arena_.lock();
    uint32_t size = doc_.arena_.block_size();
    arena_.unlock();
    return size;
}

int STreeTable::clear()
{
    // Handles 1 and up are closed first, each under its own locks, so only handle 0 is left when
    // the tree lock is taken.
    for (int i = 1; i < MAX_HANDLES; ++i)
        close_handle(handle_t(i));
    Sem slots(slot_name_);
    lock_tree_and_memory();
    unregister_node(0);
    // The document's memory stays as it is until the next create or parse.
    doc_.slots_[0].root = nullptr;
    doc_.slots_[0].depth = 0;
    doc_.touch();
    arena_.set_root(0, 0);
    unlock_tree_and_memory();
    return 0;
}

bool STreeTable::is_valid(handle_t h)
{
    if (h >= MAX_HANDLES)
        return false;
    arena_.lock();
    // The handle's validity comes from the document, read under the memory lock; h is
    // range-checked first because slots_ has only MAX_HANDLES entries.
    bool valid = doc_.is_valid(h);
    arena_.unlock();
    return valid;
}

int STreeTable::close_handle(handle_t h)
{
    // Handle 0 belongs to the document itself and is released only by clear or by a document
    // replacement.
    if (h < 1 || h >= MAX_HANDLES)
        return 0;
    Sem slots(slot_name_);
    lock_tree_and_memory();
    unregister_node(h);
    doc_.close_handle(h);
    unlock_tree_and_memory();
    return 0;
}

int STreeTable::open_handle(handle_t* out, handle_t h, const char* path)
{
    if (!out || h >= MAX_HANDLES || !path) {
        if (out)
            *out = xml::NO_HANDLE;
        return fail(err::BAD_PARAMETER);
    }
    *out = xml::NO_HANDLE;
    // Holding h's lock keeps other threads from working at, above or below h's root while the path
    // is resolved.
    lock_handle(h);
    int r;
    {
        Sem slots(slot_name_);
        lock_tree_and_memory();
        XmlNode* node = nullptr;
        xml::Resolved res;
        handle_t idx = xml::NO_HANDLE;
        r = doc_.node_at(h, path, &node, &res);
        if (r == 0)
            r = doc_.take_slot(&idx, xml::NO_HANDLE);
        if (r == 0) {
            doc_.slots_[idx].root = node;
            doc_.slots_[idx].depth = 0;
            SlotLock& s = slots_[idx];
            s.root = node;
            // The new lock path is h's path without its last entry, followed by the levels the
            // resolution walked through.
            s.path.assign(slots_[h].path.begin(), slots_[h].path.empty() ? slots_[h].path.begin() : slots_[h].path.end() - 1);
            for (int i = 0; i < res.count; ++i)
                s.path.push_back(res.levels[i].node);
            register_node(idx);
            *out = idx;
        }
        unlock_tree_and_memory();
    }
    unlock_handle(h);
    return r;
}

int STreeTable::dup_handle(handle_t* out, handle_t h)
{
    Sem slots(slot_name_);
    lock_tree_and_memory();
    int r = doc_.dup_handle(out, h);
    if (r == 0) {
        slots_[*out] = slots_[h];
        register_node(*out);
    }
    unlock_tree_and_memory();
    return r;
}

int STreeTable::create_child(handle_t* out, handle_t h, const char* path, const char* name, const char* prefix,
                             const char* uri)
{
    if (out)
        *out = xml::NO_HANDLE;
    if (h >= MAX_HANDLES || !path || !name || !prefix)
        return fail(err::BAD_PARAMETER);
    lock_handle(h);
    int r;
    {
        Sem slots(slot_name_);
        lock_tree_and_memory();
        // Resolve the predicates once (they move the cursor); the plain path then follows it.
        char buf[xml::MAX_PATH_CHARS + 1];
        const char* p = path;
        std::size_t len = 0;
        r = doc_.resolve(h, &p, &len, buf);
        std::string plain = r == 0 ? std::string(p, len) : std::string();
        handle_t idx = xml::NO_HANDLE;
        if (r == 0)
            r = doc_.create_child(&idx, h, plain.c_str(), name, prefix, uri);
        if (r == 0) {
            std::string full = plain + "/" + name;
            xml::Resolved res;
            // The plain path plus the new name is looked up again to collect the levels for the
            // new handle's lock path. The root is appended if the lookup did not end on it.
            doc_.find_node(h, full.data(), full.size(), &res);
            SlotLock& s = slots_[idx];
            s.root = doc_.slots_[idx].root;
            s.path.assign(slots_[h].path.begin(), slots_[h].path.empty() ? slots_[h].path.begin() : slots_[h].path.end() - 1);
            for (int i = 0; i < res.count; ++i)
                s.path.push_back(res.levels[i].node);
            if (s.path.empty() || s.path.back() != s.root)
                s.path.push_back(s.root);
            register_node(idx);
            if (out)
                *out = idx;
        }
        // Creating the child may have closed handles in the document, so their registrations end
        // here as well.
        sync_closed_handles();
        unlock_tree_and_memory();
    }
    unlock_handle(h);
    return r;
}

int STreeTable::remove(handle_t h, const char* path)
{
    return call(h, true, [&](xml& d) { return d.remove(h, path); });
}

int STreeTable::remove_and_next(handle_t h, const char* path)
{
    return call(h, true, [&](xml& d) { return d.remove_and_next(h, path); });
}

// ---------------------------------------------------------------------------------------------
// Key index.

char* STreeTable::arena_copy(const char* text)
{
    arena_.lock();
    char* copy = arena_.alloc_string(text);
    arena_.unlock();
    return copy;
}

void STreeTable::arena_free_string(const char* text)
{
    // The membuf's shared empty string is never freed. The byte count passed is the string's
    // length plus its terminator.
    if (text && text != arena_.membuf().empty_string())
        arena_.free(const_cast<char*>(text), uint32_t(std::strlen(text) + 1));
}

int STreeTable::index_create(Index** out, uint32_t capacity)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    auto index = std::make_unique<Index>();
    index->capacity = capacity;
    // The std::nothrow form returns null on allocation failure, and that null is reported as
    // err::MEMORY.
    index->entries.reset(new (std::nothrow) Entry[capacity ? capacity : 1]);
    if (!index->entries)
        return fail(err::MEMORY);
    Sem guard(index_name_);
    *out = index.get();
    indexes_.push_back(std::move(index));
    return 0;
}

int STreeTable::index_find(Index* index, const char* key)
{
    Entry* begin = index->entries.get();
    Entry* end = begin + index->count;
    // lower_bound returns the first of several equal keys, so lookups always reach the oldest
    // entry for a key.
    Entry* it = std::lower_bound(begin, end, key, [](const Entry& e, const char* k) { return std::strcmp(e.key, k) < 0; });
    return it != end && std::strcmp(it->key, key) == 0 ? int(it - begin) : -1;
}

void STreeTable::index_move(Index* index, uint32_t i)
{
    Entry* e = index->entries.get();
    // The entry bubbles forward past smaller keys, then back past larger ones. Moving forward it
    // stops before equal keys; moving back it stops after them.
    while (i + 1 < index->count && std::strcmp(e[i + 1].key, e[i].key) < 0) {
        std::swap(e[i], e[i + 1]);
        ++i;
    }
    while (i > 0 && std::strcmp(e[i - 1].key, e[i].key) > 0) {
        std::swap(e[i], e[i - 1]);
        --i;
    }
}

int STreeTable::index_insert(Index* index, handle_t h, const char* path, char* key, const char* value)
{
    lock_handle(h);
    int r = 0;
    {
        Sem guard(index_name_);
        XmlNode* node = nullptr;
        xml::Resolved res;
        std::vector<XmlNode*> ancestors;
        lock_tree_and_memory();
        r = doc_.node_at(h, path, &node, &res);
        if (r == 0) {
            const std::vector<XmlNode*>& lock_path = slots_[h].path;
            ancestors.assign(lock_path.begin(), lock_path.empty() ? lock_path.begin() : lock_path.end() - 1);
            // The ancestor list leaves out the last resolved level, which is the indexed element
            // itself; index_open_handle appends the element again.
            for (int i = 0; i + 1 < res.count; ++i)
                ancestors.push_back(res.levels[i].node);
        }
        unlock_tree_and_memory();
        if (r == 0 && index->count >= index->capacity) {
            uint64_t cap = index->capacity;
            // Example: capacity 0 grows to 8 and 8 grows to 20. For 20000 the step would reach
            // 30008, a growth of 10008 over 8192, so it becomes (20000 + 30008) / 2 = 25004.
            uint64_t grown = cap * 3 / 2 + 8;
            if (grown - cap > 8192)
                grown = (cap + grown) / 2;
            Entry* bigger = grown <= UINT32_MAX ? new (std::nothrow) Entry[grown] : nullptr;
            if (!bigger) {
                r = fail(err::MEMORY);
            } else {
                std::copy(index->entries.get(), index->entries.get() + index->count, bigger);
                index->entries.reset(bigger);
                index->capacity = uint32_t(grown);
            }
        }
        if (r == 0) {
            PathRecord* rec = nullptr;
            for (auto& p : index->paths)
                if (p->nodes == ancestors) {
                    rec = p.get();
                    break;
                }
            if (!rec) {
                index->paths.push_back(std::make_unique<PathRecord>());
                rec = index->paths.back().get();
                rec->nodes = std::move(ancestors);
            }
            // Behind every entry whose key does not sort after the new one: equal keys keep
            // their insertion order.
            Entry* begin = index->entries.get();
            Entry* end = begin + index->count;
            // upper_bound places the new entry after every equal key. For example, inserting "b"
            // into a, b, c gives a, b, b(new), c.
            Entry* at = std::upper_bound(begin, end, key, [](const char* k, const Entry& e) { return std::strcmp(k, e.key) < 0; });
            std::move_backward(at, end, end + 1);
            *at = Entry{key, value, node, rec};
            ++index->count;
        }
    }
    unlock_handle(h);
    return r;
}

int STreeTable::index_add(Index* index, handle_t h, const char* path, const char* key, const char* value_ref)
{
    if (!index || !key || h >= MAX_HANDLES || !path)
        return fail(err::BAD_PARAMETER);
    // The index keeps the key copy. If the insert fails the copy is freed, and the caller's
    // value_ref is stored as given, without a copy.
    char* k = arena_copy(key);
    if (!k)
        return 1;
    if (index_insert(index, h, path, k, value_ref)) {
        arena_free_string(k);
        return 1;
    }
    return 0;
}

int STreeTable::index_add_pair(Index* index, handle_t h, const char* path, const char* key, const char* value)
{
    if (!index || !key || h >= MAX_HANDLES || !path)
        return fail(err::BAD_PARAMETER);
    char* k = arena_copy(key);
    // A null value is stored as an empty copy. If either copy fails, the key copy made so far is
    // freed again.
    char* v = k ? arena_copy(value ? value : "") : nullptr;
    if (!v) {
        arena_free_string(k);
        return 1;
    }
    if (index_insert(index, h, path, k, v)) {
        arena_free_string(k);
        arena_free_string(v);
        return 1;
    }
    return 0;
}

int STreeTable::index_remove(Index* index, const char* key)
{
    if (!index || !key)
        return fail(err::BAD_PARAMETER);
    Sem guard(index_name_);
    int i = index_find(index, key);
    if (i >= 0) {
        Entry* e = index->entries.get();
        std::move(e + i + 1, e + index->count, e + i);
        --index->count;
    }
    return 0;
}

int STreeTable::index_open_handle(handle_t* out, Index* index, const char* key)
{
    if (!out || !key || !index)
        return fail(err::BAD_PARAMETER);
    *out = xml::NO_HANDLE;
    Sem guard(index_name_);
    int i = index_find(index, key);
    if (i < 0)
        return fail(err::BAD_DATA);
    // The handle is rebuilt from the stored element and ancestors without resolving a path and
    // without h's lock.
    const Entry& e = index->entries[i];
    Sem slots(slot_name_);
    lock_tree_and_memory();
    handle_t idx = xml::NO_HANDLE;
    int r = doc_.take_slot(&idx, xml::NO_HANDLE);
    if (r == 0) {
        doc_.slots_[idx].root = e.element;
        doc_.slots_[idx].depth = 0;
        SlotLock& s = slots_[idx];
        s.root = e.element;
        s.path = e.path->nodes;
        s.path.push_back(e.element);
        register_node(idx);
        *out = idx;
    }
    unlock_tree_and_memory();
    return r;
}

int STreeTable::index_get_value(Index* index, const char* key, char* buf, std::size_t size)
{
    if (!index || !key || !buf || size == 0)
        return fail(err::BAD_PARAMETER);
    Sem guard(index_name_);
    int i = index_find(index, key);
    if (i < 0)
        return fail(err::BAD_DATA);
    const char* v = index->entries[i].value ? index->entries[i].value : "";
    // The value is cut to size - 1 bytes and always terminated. Example: size 4 and value "abcdef"
    // give "abc".
    std::size_t n = std::min(std::strlen(v), size - 1);
    std::memcpy(buf, v, n);
    buf[n] = 0;
    return 0;
}

int STreeTable::index_contains(Index* index, const char* key)
{
    if (!index || !key)
        return fail(err::BAD_PARAMETER);
    Sem guard(index_name_);
    return index_find(index, key) >= 0 ? 0 : fail(err::BAD_DATA);
}

int STreeTable::index_add_dormant(Index* index, handle_t h, const char* path, int n)
{
    // Each successful append adds one entry under DORMANT_KEY with an empty value, for later
    // claims.
    for (int i = 0; i < n; ++i)
        if (append(h, path) == 0)
            index_add_pair(index, h, path, DORMANT_KEY, nullptr);
    return 0;
}

// Gives the first entry keyed from the key to and moves it to its sorted place; its element in
// *element. The caller holds the index lock.
int STreeTable::index_rekey(Index* index, const char* from, const char* to, XmlNode** element)
{
    // index_find returns the first entry with the old key, so with repeated keys the oldest one is
    // renamed.
    int i = index_find(index, from);
    if (i < 0)
        return fail(err::BAD_DATA);
    char* k = arena_copy(to);
    if (!k)
        return 1;
    // The new key is copied before the old one is freed, so a failed copy leaves the entry
    // unchanged.
    arena_free_string(index->entries[i].key);
    index->entries[i].key = k;
    *element = index->entries[i].element;
    index_move(index, uint32_t(i));
    return 0;
}

int STreeTable::index_claim_dormant(Index* index, const char* key)
{
    if (!index || !key)
        return fail(err::BAD_PARAMETER);
    Sem guard(index_name_);
    XmlNode* element;
    // Gives the first dormant entry the new key; its element and children are kept as they are.
    return index_rekey(index, DORMANT_KEY, key, &element);
}

int STreeTable::index_release(Index* index, const char* key)
{
    if (!index || !key)
        return fail(err::BAD_PARAMETER);
    Sem guard(index_name_);
    XmlNode* element;
    if (index_rekey(index, key, DORMANT_KEY, &element))
        return 1;
    Sem slots(slot_name_);
    lock_tree_and_memory();
    // The released element keeps its place in the index but loses all its children. Handles rooted
    // inside them lose their registration through sync_closed_handles.
    while (element->child)
        doc_.unlink_and_free(element, element->child);
    doc_.touch();
    sync_closed_handles();
    unlock_tree_and_memory();
    return 0;
}

uint32_t STreeTable::index_capacity(Index* index)
{
    Sem guard(index_name_);
    return index ? index->capacity : 0;
}

uint32_t STreeTable::index_count(Index* index)
{
    Sem guard(index_name_);
    return index ? index->count : 0;
}

std::vector<std::string> STreeTable::index_keys(Index* index)
{
    Sem guard(index_name_);
    std::vector<std::string> keys;
    for (uint32_t i = 0; index && i < index->count; ++i)
        keys.emplace_back(index->entries[i].key);
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Diagnostics.

std::string STreeTable::node_semaphore_name(handle_t h)
{
    if (h >= MAX_HANDLES)
        return {};
    Sem tree(tree_name_);
    // The name is computed from the slot's root even when no table entry exists, so it may name a
    // semaphore that is not open.
    return slots_[h].root ? node_name(slots_[h].root) : std::string();
}

int STreeTable::node_use_count(handle_t h)
{
    if (h >= MAX_HANDLES)
        return 0;
    Sem tree(tree_name_);
    int i = find_node_lock(h);
    // Returns the table entry's use count, not the lock record's; 0 when the handle has no entry.
    return i < 0 ? 0 : node_locks_[i].uses;
}

int STreeTable::lock_record_count()
{
    Sem tree(tree_name_);
    int n = 0;
    // Counts the records chained at arena root 1, one per registered root.
    for (auto* r = reinterpret_cast<LockRecord*>(arena_.get_root(1)); r; r = r->next)
        ++n;
    return n;
}
