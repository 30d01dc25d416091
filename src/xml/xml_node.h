// Internal record of the xml library: one record serves elements and attributes. Records,
// values and names live in the document's arena; nothing there is aligned, so the record is
// packed.
#pragma once

#include "xml/xml.h"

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

// Reads a decimal number the way atoi does, wrapping modulo 2^32.
uint32_t read_decimal(const char* s);
bool text_is_true(const char* s);
int fail(int code);

} // namespace xmlimpl
