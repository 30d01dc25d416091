// The shared xml tree: one xml document that many threads work on at once, each through its own
// handles, with a lock per element that is the root of an open handle and a key index over
// elements.
//
// Every operation of the xml document exists here with the same arguments, results and error
// codes. Around each one the handle's root element is locked (lock_handle): a thread works below
// a handle only while no other thread works at, above or below that handle's root. A thread may
// hold that lock across several operations by calling lock_handle()/unlock_handle() itself (the
// lock counts its nesting). Handles are not locked against each other: each thread uses its own.
//
// Semaphores, all in the semaphore table (SemaphoreTable.h), named after the tree's name N
// (base = N up to its last ".", extension = what follows, "sem" when N has no "."):
//   N                            the node lock table and the lock records
//   base + "_STreeTable." + ext  taking and changing handle slots
//   base + "_NodeCache." + ext   the key index
//   base + "_MemBuf.sem"         the memory of the tree (arena and document)
//   N + "_" + element address    one per element that is the root of an open handle
// They are always taken in the order: element, index, slot table, tree, memory.
//
// Each handle's lock path runs from the document root to the handle's root, also for handles
// opened from other handles, so locks see every thread working above or below them.
//
// The key index keeps (key, value, element) entries sorted by key (strcmp; equal keys keep their
// insertion order) and opens handles on elements directly; "{dormant}" entries are a pool of
// pre-made elements that index_claim_dormant() hands out under a new key.
#pragma once

#include "serverinit/SharedMemBuf.h"
#include "xml/xml.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct XmlNode;

class STreeTable {
public:
    using handle_t = xml::handle_t;
    static constexpr int MAX_HANDLES = xml::MAX_HANDLES;
    static constexpr uint32_t SIZE_HINT = 8192;
    static constexpr std::size_t MAX_NAME_BYTES = 128;
    static constexpr const char* DORMANT_KEY = "{dormant}";

    struct Index;

    // id: a tree name beginning with "/", or the id of a shared table of the configuration.
    explicit STreeTable(const char* id);
    ~STreeTable();
    STreeTable(const STreeTable&) = delete;
    STreeTable& operator=(const STreeTable&) = delete;

    // --- document and handles ---
    int create(handle_t* out, const char* root_name, const char* prefix = nullptr, const char* uri = nullptr);
    int parse(handle_t* out, const char* text, const char** end_out = nullptr);
    int clear();
    bool is_valid(handle_t h);
    int open_handle(handle_t* out, handle_t h, const char* path);
    int dup_handle(handle_t* out, handle_t h);
    int create_child(handle_t* out, handle_t h, const char* path, const char* name, const char* prefix,
                     const char* uri);
    int close_handle(handle_t h);
    int remove(handle_t h, const char* path);
    int remove_and_next(handle_t h, const char* path);

    // Document files (xml/XmlFiles.h). Loading replaces the document like parse(); it first
    // raises the document's block size to half the file's size.
    int load(handle_t* out, const char16_t* path);
    int load_from_encrypted_file(handle_t* out, const char16_t* path, const char* expected_root, const char* key,
                                 unsigned options = 0);

    // The handle's element lock (handles 40 or above: nothing). Always 0.
    int lock_handle(handle_t h);
    int unlock_handle(handle_t h);

    // --- key index ---
    int index_create(Index** out, uint32_t capacity);
    int index_add(Index* index, handle_t h, const char* path, const char* key, const char* value_ref);
    int index_add_pair(Index* index, handle_t h, const char* path, const char* key, const char* value);
    int index_remove(Index* index, const char* key);
    int index_open_handle(handle_t* out, Index* index, const char* key);
    int index_get_value(Index* index, const char* key, char* buf, std::size_t size);
    int index_contains(Index* index, const char* key);
    int index_add_dormant(Index* index, handle_t h, const char* path, int n);
    int index_claim_dormant(Index* index, const char* key);
    int index_release(Index* index, const char* key);
    int index_noop(Index*) { return 0; }
    // For tests and statistics: capacity and count of an index, and its keys in order.
    uint32_t index_capacity(Index* index);
    uint32_t index_count(Index* index);
    std::vector<std::string> index_keys(Index* index);

    // --- the other xml operations, each under the handle's lock ---
#define OSM_STREE_FORWARD(name)                                                                    \
    template <class... A>                                                                          \
    auto name(handle_t h, A&&... a)                                                                \
    {                                                                                              \
        return call(h, false, [&](xml& d) { return d.name(h, std::forward<A>(a)...); });          \
    }
#define OSM_STREE_FORWARD_CHANGE(name)                                                             \
    template <class... A>                                                                          \
    auto name(handle_t h, A&&... a)                                                                \
    {                                                                                              \
        return call(h, true, [&](xml& d) { return d.name(h, std::forward<A>(a)...); });           \
    }
    OSM_STREE_FORWARD(get_root_name)
    OSM_STREE_FORWARD(get_root_prefix)
    OSM_STREE_FORWARD(get_cursor_path)
    OSM_STREE_FORWARD(to_string)
    OSM_STREE_FORWARD(to_buffer)
    OSM_STREE_FORWARD(to_std_string)
    OSM_STREE_FORWARD(exists)
    OSM_STREE_FORWARD(get_text)
    OSM_STREE_FORWARD(get_wide_text)
    OSM_STREE_FORWARD(get_text_copy)
    OSM_STREE_FORWARD(get_text_size)
    // The text stays valid only while the caller holds the handle's lock.
    OSM_STREE_FORWARD(get_text_ptr)
    OSM_STREE_FORWARD(get_int)
    OSM_STREE_FORWARD(get_uint)
    OSM_STREE_FORWARD(get_bool)
    OSM_STREE_FORWARD(get_date)
    OSM_STREE_FORWARD(get_attr)
    OSM_STREE_FORWARD(get_attr_int)
    OSM_STREE_FORWARD(get_attr_bool)
    OSM_STREE_FORWARD(get_attr_date)
    OSM_STREE_FORWARD(get_attr_wide)
    OSM_STREE_FORWARD(first)
    OSM_STREE_FORWARD(next)
    OSM_STREE_FORWARD(first_child)
    OSM_STREE_FORWARD(next_sibling)
    OSM_STREE_FORWARD(go_to)
    OSM_STREE_FORWARD(get_index)
    OSM_STREE_FORWARD(count)
    OSM_STREE_FORWARD(find)
    OSM_STREE_FORWARD(find_pair)
    OSM_STREE_FORWARD(is_different)
    OSM_STREE_FORWARD(has_diff)
    OSM_STREE_FORWARD(write_file)
    OSM_STREE_FORWARD(save)
    OSM_STREE_FORWARD_CHANGE(add_subtree_from_file)
    OSM_STREE_FORWARD_CHANGE(add_subtree_from_encrypted_file)
    OSM_STREE_FORWARD_CHANGE(set_namespace)
    OSM_STREE_FORWARD_CHANGE(remove_namespace)
    OSM_STREE_FORWARD_CHANGE(add_subtree_from_text)
    OSM_STREE_FORWARD_CHANGE(set_text)
    OSM_STREE_FORWARD_CHANGE(set_wide_text)
    OSM_STREE_FORWARD_CHANGE(set_int)
    OSM_STREE_FORWARD_CHANGE(set_uint)
    OSM_STREE_FORWARD_CHANGE(add_int)
    OSM_STREE_FORWARD_CHANGE(add_uint)
    OSM_STREE_FORWARD_CHANGE(set_bool)
    OSM_STREE_FORWARD_CHANGE(set_date)
    OSM_STREE_FORWARD_CHANGE(set_attr)
    OSM_STREE_FORWARD_CHANGE(set_attr_int)
    OSM_STREE_FORWARD_CHANGE(set_attr_bool)
    OSM_STREE_FORWARD_CHANGE(set_attr_date)
    OSM_STREE_FORWARD_CHANGE(set_attr_wide)
    OSM_STREE_FORWARD_CHANGE(append)
    OSM_STREE_FORWARD_CHANGE(insert_before)
    OSM_STREE_FORWARD_CHANGE(copy_subtree)
    OSM_STREE_FORWARD_CHANGE(sort)
    OSM_STREE_FORWARD_CHANGE(set_text_diff)
    OSM_STREE_FORWARD_CHANGE(set_wide_text_diff)
    OSM_STREE_FORWARD_CHANGE(set_bool_diff)
    OSM_STREE_FORWARD_CHANGE(set_attr_diff)
    OSM_STREE_FORWARD_CHANGE(remove_diff)
#undef OSM_STREE_FORWARD
#undef OSM_STREE_FORWARD_CHANGE

    // --- names and state, for tests and diagnostics ---
    const char* tree_name() const { return tree_name_.c_str(); }
    const char* slot_table_name() const { return slot_name_.c_str(); }
    const char* index_name() const { return index_name_.c_str(); }
    SharedMemBuf& arena() { return arena_; }
    uint32_t document_block_size();
    // The semaphore name of the element that is h's root ("" when h is not open).
    std::string node_semaphore_name(handle_t h);
    // Use count of the node lock table entry of h's root (0 when none), and the number of lock
    // records.
    int node_use_count(handle_t h);
    int lock_record_count();

private:
    struct LockRecord;
    struct PathRecord;
    struct Entry;
    struct SlotLock {
        XmlNode* root = nullptr;
        std::vector<XmlNode*> path; // document root .. root
        uint16_t lock_index = 0xFFFF;
    };
    struct NodeLock {
        XmlNode* node = nullptr;
        uint8_t uses = 0;
    };
    class Sem; // RAII lock of a named semaphore

    template <class F>
    auto call(handle_t h, bool changes, F&& f)
    {
        lock_handle(h);
        auto result = locked_call(changes, f);
        unlock_handle(h);
        return result;
    }
    template <class F>
    auto locked_call(bool changes, F& f)
    {
        // Changes may close handles (removed roots), which changes slots.
        lock_tree_and_memory(changes);
        auto result = f(doc_);
        if (changes)
            sync_closed_handles();
        unlock_tree_and_memory(changes);
        return result;
    }
    void lock_tree_and_memory(bool slots = false);
    void unlock_tree_and_memory(bool slots = false);

    std::string node_name(const XmlNode* node) const;
    int find_node_lock(handle_t h);
    LockRecord* record_ending_at(XmlNode* node);
    void register_node(handle_t h);
    void unregister_node(handle_t h);
    void sync_closed_handles();
    void after_new_document(handle_t* out);
    template <class F>
    int replace_document(handle_t* out, F&& step);
    void raise_for_file(const char16_t* path);
    void probe(const std::string& name);
    std::string handle_lock_name(handle_t h);
    int index_insert(Index* index, handle_t h, const char* path, char* key, const char* value);
    int index_find(Index* index, const char* key); // the first entry with the key, or -1
    void index_move(Index* index, uint32_t i);
    int index_rekey(Index* index, const char* from, const char* to, XmlNode** element);
    char* arena_copy(const char* text);
    void arena_free_string(const char* text);

    SharedMemBuf arena_;
    xml doc_;
    std::string tree_name_, slot_name_, index_name_;
    SlotLock slots_[MAX_HANDLES];
    NodeLock node_locks_[MAX_HANDLES];
    std::vector<std::unique_ptr<Index>> indexes_;
};
