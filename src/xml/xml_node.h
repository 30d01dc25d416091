// Internal record of the xml library: one record serves elements and attributes. Records,
// values and names live in the document's arena; nothing there is aligned, so the record is
// packed.
#pragma once

#include "xml/xml.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"

#include <cstring>
#include <string>
#include <vector>

struct __attribute__((packed)) XmlNode {
    uint8_t flags;      // xml::FLAG_ATTR, xml::FLAG_TEXT or 0
    const char* name;   // interned; null for the placeholder a comment leaves
    const char* prefix; // interned namespace prefix or null
    XmlNode* next;      // next sibling
    XmlNode* child;     // first child (attributes and elements share the list)
    char* text;         // NUL-terminated UTF-8 value or null
};

struct xml::Resolved {
    int count = 0; // levels, the root's included
    Level levels[MAX_LEVELS];
    XmlNode* node() const { return levels[count - 1].node; }
};

// A path with its predicates resolved.
struct xml::PlainPath {
    char buf[MAX_PATH_CHARS + 1]; // the plain path when the given one had predicates
    const char* path = nullptr;   // the plain path, len bytes
    std::size_t len = 0;
};

// A plain path split at its last slash, with the element above that slash found.
struct xml::PathParent : xml::PlainPath {
    Resolved at;                  // levels down to the parent
    const char* name = nullptr;   // the last step, name_len bytes
    std::size_t name_len = 0;
    XmlNode* node() const { return at.node(); }
};

// The first same-named sibling (in document order) for each text of a key path.
struct xml::KeyIndex {
    bool valid = false;
    uint64_t gen = 0;
    XmlNode* parent = nullptr;
    const char* name = nullptr;
    std::string key;
    const char* key_last_name = nullptr; // the name whose value changes invalidate the index
    std::vector<const char*> names;      // the key path's components
    bool incomplete = false;             // a component name does not exist yet
    struct Entry {
        const char* text;
        uint32_t length;
        uint32_t hash;
        XmlNode* node;
        uint32_t ordinal;
    };
    std::vector<Entry> table;

    static uint32_t hash(const char* s, std::size_t n)
    {
        uint32_t h = 2166136261u;
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ (unsigned char)s[i]) * 16777619u;
        return h;
    }
    const Entry* lookup(const char* v, std::size_t n) const
    {
        if (table.empty())
            return nullptr;
        uint32_t h = hash(v, n);
        std::size_t mask = table.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const Entry& e = table[i];
            if (!e.node)
                return nullptr;
            if (e.hash == h && e.length == n && std::memcmp(e.text, v, n) == 0)
                return &e;
        }
    }
};

namespace xmlimpl {

enum { FOUND = 0, MISSING = 1, TOO_DEEP = 2 };

inline bool is_attr(const XmlNode* n) { return n->flags & xml::FLAG_ATTR; }
inline bool is_text(const XmlNode* n) { return n->flags & xml::FLAG_TEXT; }

inline XmlNode* first_named(XmlNode* parent, const char* iname)
{
    if (!iname)
        return nullptr;
    for (XmlNode* n = parent->child; n; n = n->next)
        if (n->name == iname)
            return n;
    return nullptr;
}

// Links node at the end of parent's children.
inline void append_child(XmlNode* parent, XmlNode* node)
{
    XmlNode* c = parent->child;
    if (!c) {
        parent->child = node;
        return;
    }
    while (c->next)
        c = c->next;
    c->next = node;
}

// Links node behind after, or first in parent's list when after is null.
inline void link_after(XmlNode* parent, XmlNode* after, XmlNode* node)
{
    if (after) {
        node->next = after->next;
        after->next = node;
    } else {
        node->next = parent->child;
        parent->child = node;
    }
}

// The child before e in parent's list (null when e is first); *found tells whether e is there.
inline XmlNode* child_before(XmlNode* parent, XmlNode* e, bool* found)
{
    XmlNode* prev = nullptr;
    for (XmlNode* c = parent->child; c; prev = c, c = c->next)
        if (c == e) {
            *found = true;
            return prev;
        }
    *found = false;
    return nullptr;
}

inline const char* find_char(const char* p, const char* end, char c)
{
    return static_cast<const char*>(std::memchr(p, c, std::size_t(end - p)));
}

inline const char* find_last_slash(const char* p, std::size_t n)
{
    for (std::size_t i = n; i-- > 0;)
        if (p[i] == '/')
            return p + i;
    return nullptr;
}

// Reads a decimal number the way atoi does, wrapping modulo 2^32.
uint32_t read_decimal(const char* s);
bool text_is_true(const char* s);
using ::fail;

// text (null reads as empty) into buf, cut to size - 1 characters; size is at least 1.
void copy_cut(char* buf, std::size_t size, const char* text);
void copy_cut(char16_t* buf, std::size_t size, const char* text);

// Runs a probe whose failure is an answer rather than an error: the error code stays as it was.
template <typename Probe>
auto quietly(Probe probe)
{
    int saved = get_error_code();
    auto result = probe();
    set_error_code(saved);
    return result;
}

// Calls use with text converted to UTF-8 in a heap block (null text reads as empty); fails with
// err::MEMORY when the block cannot be had.
template <typename Use>
int with_utf8(const char16_t* text, Use use)
{
    std::size_t n = text ? wstr_len(text) : 0;
    auto* buf = static_cast<char*>(heap_request(3 * n + 1));
    if (!buf)
        return fail(err::MEMORY);
    std::string u = u16_to_utf8(text ? std::u16string_view(text, n) : std::u16string_view());
    std::memcpy(buf, u.c_str(), u.size() + 1); // at most 3 bytes per UTF-16 unit
    int r = use(static_cast<const char*>(buf));
    mem_free(buf);
    return r;
}

} // namespace xmlimpl

// A getter's text into buf: a bad buffer fails first, and buf holds an empty text unless the
// value is copied.
template <typename Char>
int xml::copy_value(handle_t h, const char* path, Want want, Char* buf, std::size_t size)
{
    if (!buf || size < 1)
        return xmlimpl::fail(err::BAD_PARAMETER);
    buf[0] = 0;
    XmlNode* n;
    if (value_node(h, path, want, &n))
        return 1;
    xmlimpl::copy_cut(buf, size, n->text);
    return 0;
}

// A typed getter: out is checked and cleared, the value is read as text into N bytes (longer
// texts are cut), then convert(text, out) sets it and gives the result.
template <std::size_t N, typename T, typename Convert>
int xml::read_typed(handle_t h, const char* path, Want want, T* out, Convert convert)
{
    if (!out)
        return xmlimpl::fail(err::BAD_PARAMETER);
    *out = T();
    char buf[N];
    if (copy_value(h, path, want, buf, N))
        return 1;
    return convert(static_cast<const char*>(buf), out);
}
