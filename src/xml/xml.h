// The xml document: one tree of elements and attributes kept in the document's own arena.
//
// Callers never hold node pointers: they address elements with slash paths ("root/list/item")
// relative to one of 40 handles. Each handle has a root element and a cursor that remembers which
// of several same-named siblings the caller works on; paths follow the cursor, and predicates
// ("item[2]", "item[id=7]", "item[=text]"), first/next, append and insert move it.
//
// Every operation returns 0 on success and 1 on failure after set_error_code() (booleans:
// false). Codes: 10102 bad parameter (handle >= 40, null argument, unresolvable predicate, path
// deeper than 16 levels), 10103 buffer too short, 10104 missing element, wrong kind or no free
// handle, 10106 syntax error, 10201 memory, 10302 nothing matched a search.
//
// Two text forms: the standard form (mode 1: declaration, CR LF, two spaces per level) and the
// compact form (any other mode: no white space, a text element written as "<name/>text").
// A document belongs to one thread at a time.
#pragma once

#include "xml/MemBuf.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct SysTime;
struct XmlNode;

class xml {
public:
    using handle_t = uint16_t;
    static constexpr int MAX_HANDLES = 40;
    static constexpr int MAX_LEVELS = 16;          // levels of a path, the root included
    static constexpr handle_t NO_HANDLE = 0xFFFF;  // written to an output handle given none
    static constexpr std::size_t MAX_PATH_CHARS = 384; // paths with predicates
    static constexpr int MAX_PARSE_DEPTH = 256;    // element nesting the parser accepts
    static constexpr int MAX_INDENT_LEVELS = 127;  // indentation of the standard form stops here
    enum : uint8_t { FLAG_ATTR = 0x02, FLAG_TEXT = 0x04 };
    enum : int { MODE_COMPACT = 0, MODE_STANDARD = 1 };
    // Sort flags: descending, byte-wise (case-sensitive) text, numbers as atoi reads them.
    enum : unsigned { SORT_DESCENDING = 2, SORT_CASE_SENSITIVE = 4, SORT_NUMERIC = 8 };
    static const char* const SCHEMA_BASE_URI;

    explicit xml(uint32_t size_hint = 0);
    xml(const char* name, uint32_t size_hint);
    ~xml();
    xml(const xml&) = delete;
    xml& operator=(const xml&) = delete;

    // --- document, handles, cursors ---
    int clear();
    bool is_valid(handle_t h) const;
    int create(handle_t* out, const char* root_name, const char* prefix = nullptr,
               const char* uri = nullptr);
    int open_handle(handle_t* out, handle_t h, const char* path);
    int dup_handle(handle_t* out, handle_t h);
    int create_child(handle_t* out, handle_t h, const char* path, const char* name,
                     const char* prefix, const char* uri);
    int close_handle(handle_t h);
    int get_root_name(handle_t h, char* buf, std::size_t size);
    int get_root_prefix(handle_t h, char* buf, std::size_t size);
    int get_cursor_path(handle_t h, char* buf, std::size_t size);
    int set_namespace(handle_t h, const char* path, const char* prefix, const char* uri);
    int remove_namespace(handle_t h, const char* path);
    void* _alloc_sized(uint32_t n);
    void _free_sized(void* p);

    int create_h0(const char* root_name, const char* prefix = nullptr, const char* uri = nullptr)
    { return create(nullptr, root_name, prefix, uri); }
    bool is_valid_h0() const { return is_valid(0); }
    int open_handle_h0(handle_t* out, const char* path) { return open_handle(out, 0, path); }
    int get_root_name_h0(char* buf, std::size_t size) { return get_root_name(0, buf, size); }

    // --- text forms ---
    // Parses one element tree (the text is read up to its terminator, or length bytes).
    int parse(handle_t* out, const char* text, const char** end_out = nullptr);
    int parse(handle_t* out, const char* text, std::size_t length, const char** end_out);
    // What a text from a peer that is not yet trusted may make the document hold: elements and
    // attributes (each brings a name), and element nesting. Beyond them the parse fails with
    // 10106 as soon as the text reaches them.
    struct ParseLimits {
        uint32_t nodes_max = UINT32_MAX;
        int depth_max = MAX_PARSE_DEPTH;
    };
    int parse(handle_t* out, const char* text, std::size_t length, const char** end_out, const ParseLimits& limits);
    int add_subtree_from_text(handle_t h, const char* path, const char* text);
    // A new heap text (release with mem_free).
    int to_string(handle_t h, const char* path, char** out, int mode);
    int to_buffer(handle_t h, const char* path, char* buf, std::size_t size, int mode);
    // The text form appended to a std::string (for callers that write it elsewhere).
    int to_std_string(handle_t h, const char* path, std::string* out, int mode);
    int parse_h0(const char* text, const char** end_out = nullptr) { return parse(nullptr, text, end_out); }
    int to_string_h0(char** out, int mode) { return to_string(0, nullptr, out, mode); }
    int to_buffer_h0(char* buf, std::size_t size, int mode) { return to_buffer(0, nullptr, buf, size, mode); }

    // --- paths and typed access ---
    // printf into 385 bytes of the temporary ring; longer results are cut to 384 characters.
    static const char* format_path(const char* format, ...) __attribute__((format(printf, 1, 2)));
    bool exists(handle_t h, const char* path);
    int get_text(handle_t h, const char* path, char* buf, std::size_t size);
    int get_wide_text(handle_t h, const char* path, char16_t* buf, std::size_t size);
    int get_text_copy(handle_t h, const char* path, char** out);
    int get_text_size(handle_t h, const char* path, std::size_t* out);
    int get_text_ptr(handle_t h, const char* path, const char** out);
    int get_int(handle_t h, const char* path, int* out);
    int get_uint(handle_t h, const char* path, uint32_t* out);
    bool get_bool(handle_t h, const char* path);
    int get_date(handle_t h, const char* path, SysTime* out);
    int get_attr(handle_t h, const char* path, char* buf, std::size_t size);
    int get_attr_int(handle_t h, const char* path, int* out);
    bool get_attr_bool(handle_t h, const char* path);
    int get_attr_date(handle_t h, const char* path, SysTime* out);
    int get_attr_wide(handle_t h, const char* path, char16_t* buf, std::size_t size);

    int set_text(handle_t h, const char* path, const char* text);
    int set_wide_text(handle_t h, const char* path, const char16_t* text);
    int set_int(handle_t h, const char* path, int value);
    int set_uint(handle_t h, const char* path, uint32_t value);
    int add_int(handle_t h, const char* path, int delta);
    int add_uint(handle_t h, const char* path, uint32_t delta);
    int set_bool(handle_t h, const char* path, bool value);
    int set_date(handle_t h, const char* path, const SysTime* value);
    int set_attr(handle_t h, const char* path, const char* text);
    int set_attr_int(handle_t h, const char* path, int value);
    int set_attr_bool(handle_t h, const char* path, bool value);
    int set_attr_date(handle_t h, const char* path, const SysTime* value);
    int set_attr_wide(handle_t h, const char* path, const char16_t* text);

    bool exists_h0(const char* path) { return exists(0, path); }
    int get_text_h0(const char* path, char* buf, std::size_t size) { return get_text(0, path, buf, size); }
    int get_wide_text_h0(const char* path, char16_t* buf, std::size_t size) { return get_wide_text(0, path, buf, size); }
    int get_text_copy_h0(const char* path, char** out) { return get_text_copy(0, path, out); }
    int get_text_ptr_h0(const char* path, const char** out) { return get_text_ptr(0, path, out); }
    int get_int_h0(const char* path, int* out) { return get_int(0, path, out); }
    int get_uint_h0(const char* path, uint32_t* out) { return get_uint(0, path, out); }
    bool get_bool_h0(const char* path) { return get_bool(0, path); }
    int get_date_h0(const char* path, SysTime* out) { return get_date(0, path, out); }
    int get_attr_h0(const char* path, char* buf, std::size_t size) { return get_attr(0, path, buf, size); }
    bool get_attr_bool_h0(const char* path) { return get_attr_bool(0, path); }
    int get_attr_wide_h0(const char* path, char16_t* buf, std::size_t size) { return get_attr_wide(0, path, buf, size); }
    int set_text_h0(const char* path, const char* text) { return set_text(0, path, text); }
    int set_wide_text_h0(const char* path, const char16_t* text) { return set_wide_text(0, path, text); }
    int set_int_h0(const char* path, int value) { return set_int(0, path, value); }
    int add_int_h0(const char* path, int delta) { return add_int(0, path, delta); }
    int set_uint_h0(const char* path, uint32_t value) { return set_uint(0, path, value); }
    int set_bool_h0(const char* path, bool value) { return set_bool(0, path, value); }
    int set_date_h0(const char* path, const SysTime* value) { return set_date(0, path, value); }
    int set_attr_h0(const char* path, const char* text) { return set_attr(0, path, text); }
    int set_attr_bool_h0(const char* path, bool value) { return set_attr_bool(0, path, value); }
    int set_attr_wide_h0(const char* path, const char16_t* text) { return set_attr_wide(0, path, text); }

    // --- iteration and editing ---
    int first(handle_t h, const char* path);
    int next(handle_t h, const char* path);
    int first_child(handle_t h, const char* path);
    int next_sibling(handle_t h, const char* path);
    int go_to(handle_t h, const char* path, uint32_t index);
    int get_index(handle_t h, const char* path, int* out);
    int count(handle_t h, const char* path, int* out);
    int find(handle_t h, const char* path, const char* key, const char* value);
    int find_pair(handle_t h, const char* path, const char* key1, const char* value1,
                  const char* key2, const char* value2);
    int append(handle_t h, const char* path);
    int insert_before(handle_t h, const char* path);
    int remove(handle_t h, const char* path);
    int remove_and_next(handle_t h, const char* path);
    int copy_subtree(handle_t h, const char* path, xml* source, handle_t source_handle,
                     const char* source_path);
    int sort(handle_t h, const char* path, const char* key, unsigned flags);

    int first_h0(const char* path) { return first(0, path); }
    int next_h0(const char* path) { return next(0, path); }
    int remove_and_next_h0(const char* path) { return remove_and_next(0, path); }
    int count_h0(const char* path, int* out) { return count(0, path, out); }
    int append_h0(const char* path) { return append(0, path); }
    int insert_before_h0(const char* path) { return insert_before(0, path); }
    int find_h0(const char* path, const char* key, const char* value) { return find(0, path, key, value); }
    int go_to_h0(const char* path, uint32_t index) { return go_to(0, path, index); }
    int get_index_h0(const char* path, int* out) { return get_index(0, path, out); }
    int remove_h0(const char* path) { return remove(0, path); }
    int sort_h0(const char* path, const char* key, unsigned flags) { return sort(0, path, key, flags); }
    int copy_subtree_h0(const char* path, xml* source, const char* source_path)
    { return copy_subtree(0, path, source, 0, source_path); }
    int copy_subtree_src_h0(handle_t h, const char* path, xml* source, const char* source_path)
    { return copy_subtree(h, path, source, 0, source_path); }
    int copy_subtree_dst_h0(const char* path, xml* source, handle_t source_handle, const char* source_path)
    { return copy_subtree(0, path, source, source_handle, source_path); }

    // --- document files (implemented with the Crypt library; see xml/XmlFiles.h) ---
    enum : unsigned { SAVE_COMPRESS = 1, SAVE_ENCRYPT = 2 };   // save() flags
    enum : unsigned { LOAD_REQUIRE_ENCRYPTED = 1 };            // load_from_encrypted_file() options
    int load(handle_t* out, const char16_t* path);
    int load_from_encrypted_file(handle_t* out, const char16_t* path, const char* expected_root,
                                 const char* key, unsigned options = 0);
    int write_file(handle_t h, const char16_t* path, int mode);
    int save(handle_t h, const char16_t* path, unsigned flags, const char* key);
    int add_subtree_from_file(handle_t h, const char* path, const char16_t* file);
    int add_subtree_from_encrypted_file(handle_t h, const char* path, const char16_t* file,
                                        const char* expected_root, const char* key);
    int load_h0(const char16_t* path) { return load(nullptr, path); }
    int load_from_encrypted_file_h0(const char16_t* path, const char* expected_root, const char* key,
                                    unsigned options = 0)
    { return load_from_encrypted_file(nullptr, path, expected_root, key, options); }
    int write_file_h0(const char16_t* path, int mode) { return write_file(0, path, mode); }
    int save_h0(const char16_t* path, unsigned flags, const char* key) { return save(0, path, flags, key); }

    // --- change markers ---
    int set_text_diff(handle_t h, xml* ref, handle_t ref_h, const char* path, const char* text);
    int set_wide_text_diff(handle_t h, xml* ref, handle_t ref_h, const char* path, const char16_t* text);
    int set_bool_diff(handle_t h, xml* ref, handle_t ref_h, const char* path, bool value);
    int set_attr_diff(handle_t h, xml* ref, handle_t ref_h, const char* path, const char* text);
    bool is_different(handle_t h, const char* path);
    bool has_diff(handle_t h);
    int remove_diff(handle_t h);
    int set_text_diff_h0(xml* ref, const char* path, const char* text) { return set_text_diff(0, ref, 0, path, text); }
    int set_wide_text_diff_h0(xml* ref, const char* path, const char16_t* text) { return set_wide_text_diff(0, ref, 0, path, text); }
    int set_bool_diff_h0(xml* ref, const char* path, bool value) { return set_bool_diff(0, ref, 0, path, value); }
    int set_attr_diff_h0(xml* ref, const char* path, const char* text) { return set_attr_diff(0, ref, 0, path, text); }
    bool is_different_h0(const char* path) { return is_different(0, path); }
    bool has_diff_h0() { return has_diff(0); }
    int remove_diff_h0() { return remove_diff(0); }

    // For tests and statistics.
    MemBuf& arena() { return arena_; }
    uint32_t size_hint() const { return size_hint_; }
    int cursor_depth(handle_t h) const { return h < MAX_HANDLES ? slots_[h].depth : -1; }

    struct Level {
        XmlNode* node;
        uint32_t ordinal; // index among the same-named children of its parent
    };
    struct Slot {
        XmlNode* root;
        uint8_t depth;
        Level cursor[MAX_LEVELS];
    };
    struct Resolved; // a resolved path with its levels

private:
    // Sibling caches: positions of same-named children under one parent, valid while the
    // document's structure generation is unchanged.
    struct SiblingCache {
        uint64_t gen = 0;
        XmlNode* parent = nullptr;
        const char* name = nullptr;
        XmlNode* last = nullptr; // append: last same-named child
        uint32_t last_k = 0;     //         its count from the first non-attribute one
        bool has_last = false;
        XmlNode* pos = nullptr;  // last indexed position
        uint32_t pos_ordinal = 0;
        bool has_pos = false;
        int32_t count = -1;      // number of same-named children, -1 unknown
    };
    struct KeyIndex;

    void reset_document();
    XmlNode* new_node(uint8_t flags, const char* name, const char* prefix);
    int take_slot(handle_t* out, handle_t skip);
    bool bad_handle(handle_t h) const { return h >= MAX_HANDLES; }
    // Structure changed anywhere: everything remembered is forgotten.
    void touch() { ++gen_; }
    // node was linked into parent's children: only what depends on that list or name is forgotten.
    void touch_child(XmlNode* parent, XmlNode* node);
    void store_value(XmlNode* n, const char* text);
    void value_changed(XmlNode* n);

    // Paths.
    int find_node(handle_t h, const char* path, std::size_t len, Resolved* res) const;
    int find_or_create(handle_t h, const char* path, std::size_t len, bool below_text, XmlNode** out);
    int resolve(handle_t h, const char** path, std::size_t* len, char* buf);
    int node_at(handle_t h, const char* path, XmlNode** out, Resolved* res = nullptr);
    int do_first(handle_t h, const char* path, std::size_t len);
    int do_next(handle_t h, const char* path, std::size_t len);
    int goto_index(handle_t h, const char* path, std::size_t len, uint32_t index);
    int goto_key(handle_t h, const char* path, std::size_t len, const char* key, std::size_t klen,
                 const char* value, std::size_t vlen);
    SiblingCache* sibling_cache(XmlNode* parent, const char* name, bool create);
    void set_cursor(handle_t h, const Resolved& res, int levels, XmlNode* node, uint32_t ordinal);
    void unlink_and_free(XmlNode* parent, XmlNode* e);
    int read_node(handle_t h, const char* path, XmlNode** out);
    int read_text(handle_t h, const char* path, char* buf, std::size_t size);
    int read_attr(handle_t h, const char* path, char* buf, std::size_t size);
    const KeyIndex* key_index(XmlNode* parent, const char* name, const char* key, std::size_t klen);

    // Text forms.
    int parse_into(const char* text, const char* end, XmlNode** root, const char** end_out,
                   const ParseLimits& limits);
    int write_text(handle_t h, const char* path, int mode, class StrBuf& out, std::size_t* total);
    void free_node_tree(XmlNode* n, bool close_roots);

    MemBuf arena_;
    uint32_t size_hint_ = 0;
    handle_t last_handle_ = 0;
    Slot slots_[MAX_HANDLES] = {};

    uint64_t gen_ = 1;
    SiblingCache sib_[8];
    unsigned sib_next_ = 0;
    KeyIndex* keys_ = nullptr;

    friend struct XmlParser;
    friend struct XmlWriter;
    friend class STreeTable; // the shared build: node locks and handle registration

    // Steps shared by the getters, editors and writers.
    enum class Want : uint8_t { LEAF, TEXT, ATTR }; // what a getter reads: see value_node
    struct PlainPath;
    struct PathParent;
    int plain_path(handle_t h, const char* path, PlainPath* out);
    int find_parent(handle_t h, const char* path, std::size_t len, bool room_below, PathParent* out);
    int resolve_parent(handle_t h, const char* path, bool room_below, PathParent* out);
    int need_node(handle_t h, const char* path, std::size_t len, Resolved* res);
    int node_for_write(handle_t h, const char* path, bool below_text, XmlNode** out);
    int resolved_path(handle_t h, const char* path, std::string* out);
    int value_node(handle_t h, const char* path, Want want, XmlNode** out);
    template <typename Char>
    int copy_value(handle_t h, const char* path, Want want, Char* buf, std::size_t size);
    template <std::size_t N, typename T, typename Convert>
    int read_typed(handle_t h, const char* path, Want want, T* out, Convert convert);
    template <typename Reserve>
    int write_joined(handle_t h, const char* path, int mode, Reserve reserve);
};
