// The document model, handles and cursors, path resolution and typed access.
#include "xml/xml.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"
#include "xml/xml_node.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace xmlimpl;

// Default namespace URI base: when no URI is given, the declaration's value is this base followed
// by the element's name, so a root named cfg gets the base plus "cfg".
const char* const xml::SCHEMA_BASE_URI = "urn:osmundel:schema:";

namespace xmlimpl {

// Skips leading whitespace, takes one optional sign, then reads digits up to the first non-digit;
// text with no digits gives 0. Accumulation is unsigned, so overlong input wraps modulo 2^32. A
// minus sign returns the two's-complement value: "-12" gives 0u - 12, which reads back as -12 once
// converted to int.
uint32_t read_decimal(const char* s)
{
    while (char_is_space(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    uint32_t v = 0;
    while (char_is_digit(*s))
        v = v * 10 + uint32_t(*s++ - '0');
    return negative ? 0u - v : v;
}

// Only y, yes and true (compared through str_icmp) count as true; "1", "on" or an empty string are
// false.
bool text_is_true(const char* s)
{
    return str_icmp(s, "y") == 0 || str_icmp(s, "yes") == 0 || str_icmp(s, "true") == 0;
}

// The caller must pass size >= 1, because size - 1 is the room left for text. The result is always
// terminated: with size 4, "hello" becomes "hel". A null text copies as an empty string.
void copy_cut(char* buf, std::size_t size, const char* text)
{
    if (!text)
        text = "";
    std::size_t n = std::strlen(text);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(buf, text, n);
    buf[n] = 0;
}

// The whole UTF-8 text is converted first and then cut, so size counts char16_t units rather than
// bytes, and one unit is kept for the terminator.
void copy_cut(char16_t* buf, std::size_t size, const char* text)
{
    std::u16string w = utf8_to_u16(text ? text : "");
    std::size_t n = w.size() < size - 1 ? w.size() : size - 1;
    std::memcpy(buf, w.data(), n * sizeof(char16_t));
    buf[n] = 0;
}

} // namespace xmlimpl

namespace {

// Matches only when the first n chars of p equal name and name ends exactly there, so component
// "item" in "item/x" with n 4 matches "item", but not "items". A null name never matches.
bool name_equals(const char* name, const char* p, std::size_t n)
{
    return name && std::strncmp(name, p, n) == 0 && name[n] == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Key index: the first same-named sibling (in document order) for each text of a key path.

// ---------------------------------------------------------------------------------------------
// Document, handles.

xml::xml(uint32_t size_hint) : arena_(8192), size_hint_(size_hint < 2048 ? 0 : size_hint) {}

// The string argument is ignored; this delegates to the hint-only constructor, which stores hints
// below 2048 as 0 so that create leaves the arena's block size alone.
xml::xml(const char*, uint32_t size_hint) : xml(size_hint) {}

xml::~xml()
{
    // Nodes and strings live in arena_ and are not freed one by one; only the lazily allocated
    // key-index array is owned directly.
    delete[] keys_;
}

void xml::reset_document()
{
    // Resetting the arena releases every node at once, so each slot's root would dangle; clearing
    // all slots makes every handle, including handle 0, invalid until create runs again.
    arena_.reset();
    for (Slot& s : slots_) {
        s.root = nullptr;
        s.depth = 0;
    }
    touch();
}

int xml::clear()
{
    // Always succeeds and returns 0.
    reset_document();
    return 0;
}

bool xml::is_valid(handle_t h) const
{
    return h < MAX_HANDLES && slots_[h].root;
}

// Arena memory comes back uninitialised, so every field is set here. name and prefix are stored as
// given; callers pass interned strings, which lets the lookups compare names by pointer. Returns
// null when the arena is exhausted.
XmlNode* xml::new_node(uint8_t flags, const char* name, const char* prefix)
{
    auto* n = static_cast<XmlNode*>(arena_.alloc(nullptr, sizeof(XmlNode)));
    if (!n)
        return nullptr;
    n->flags = flags;
    n->name = name;
    n->prefix = prefix;
    n->next = nullptr;
    n->child = nullptr;
    n->text = nullptr;
    return n;
}

int xml::create(handle_t* out, const char* root_name, const char* prefix, const char* uri)
{
    // The document is reset before the arguments are checked, so even a failing create leaves an
    // empty document and no valid handle.
    reset_document();
    if (!root_name)
        return fail(err::BAD_PARAMETER);
    const char* name = arena_.intern(root_name);
    const char* pfx = prefix ? arena_.intern(prefix) : nullptr;
    // The root is built only if its name was interned and, when a prefix was asked for, the prefix
    // was interned too.
    XmlNode* root = name && (pfx || !prefix) ? new_node(0, name, pfx) : nullptr;
    if (!root)
        return fail(err::MEMORY);
    // The namespace declaration is an attribute node named after the prefix, with prefix "xmlns"
    // (xmlns:c for prefix c). It becomes the root's first child; for example, create(&h, "cfg",
    // "c", nullptr) gives a root c:cfg declaring the base URI plus "cfg".
    if (prefix) {
        std::string value = uri ? uri : std::string(SCHEMA_BASE_URI) + root_name;
        XmlNode* a = new_node(FLAG_ATTR, arena_.intern(prefix), arena_.intern("xmlns"));
        char* v = a ? arena_.copy_string(value.c_str()) : nullptr;
        if (!v)
            return fail(err::MEMORY);
        a->text = v;
        root->child = a;
    }
    // The new root always goes into slot 0, so the first handle of a document is 0.
    slots_[0].root = root;
    slots_[0].depth = 0;
    if (out)
        *out = 0;
    // The block size is raised only after the root is built, so the first allocations still use
    // the default block.
    if (size_hint_)
        arena_.raise_block_size(size_hint_);
    return 0;
}

// Searches round-robin from the slot after last_handle_, visiting each index once and reaching
// last_handle_ itself last. Example: with last_handle_ 3 it tries 4, 5 and so on, wrapping to 0
// and ending at 3. The slot equal to skip and occupied slots are passed over; finding no free slot
// is err::BAD_DATA.
int xml::take_slot(handle_t* out, handle_t skip)
{
    for (int i = 1; i <= MAX_HANDLES; ++i) {
        int idx = (last_handle_ + i) % MAX_HANDLES;
        if (idx == skip || slots_[idx].root)
            continue;
        last_handle_ = handle_t(idx);
        *out = handle_t(idx);
        return 0;
    }
    return fail(err::BAD_DATA);
}

int xml::open_handle(handle_t* out, handle_t h, const char* path)
{
    // When out is given it is set to NO_HANDLE before the error is returned, so callers never see
    // a stale handle.
    if (!out || bad_handle(h) || !path)
        return out ? (*out = NO_HANDLE, fail(err::BAD_PARAMETER)) : fail(err::BAD_PARAMETER);
    *out = NO_HANDLE;
    XmlNode* node;
    // Resolving the path may move h's cursor when the path has predicates.
    if (int r = node_at(h, path, &node))
        return r;
    handle_t idx;
    if (take_slot(&idx, NO_HANDLE))
        return 1;
    // The new handle's root is the found node, and its cursor starts empty, so paths through it
    // begin with that node's name.
    slots_[idx].root = node;
    slots_[idx].depth = 0;
    *out = idx;
    return 0;
}

int xml::dup_handle(handle_t* out, handle_t h)
{
    if (!out || bad_handle(h))
        return fail(err::BAD_PARAMETER);
    *out = NO_HANDLE;
    if (!slots_[h].root)
        return fail(err::BAD_DATA);
    handle_t idx;
    if (take_slot(&idx, h))
        return 1;
    // The whole slot is copied, cursor included, so the duplicate resolves paths from the same
    // position as h.
    slots_[idx] = slots_[h];
    *out = idx;
    return 0;
}

int xml::create_child(handle_t* out, handle_t h, const char* path, const char* name,
                      const char* prefix, const char* uri)
{
    if (out)
        *out = NO_HANDLE;
    if (bad_handle(h) || !path || !name || !prefix)
        return fail(err::BAD_PARAMETER);
    std::string full;
    // Predicates in path are resolved against h's cursor first; the new element's name is then
    // appended as the last step.
    if (resolved_path(h, path, &full))
        return 1;
    full += '/';
    full += name;
    Resolved res;
    int r = find_node(h, full.data(), full.size(), &res);
    // An element that already exists at that path is refused with err::BAD_DATA, and a path deeper
    // than MAX_LEVELS with err::BAD_PARAMETER.
    if (r == TOO_DEEP)
        return fail(err::BAD_PARAMETER);
    if (r == FOUND)
        return fail(err::BAD_DATA);
    handle_t idx = NO_HANDLE;
    // Checks for a free slot before anything is created, so running out of handles leaves the
    // document unchanged; idx only marks that a slot exists, and the slot itself is taken after
    // the node is built.
    for (int i = 1; i <= MAX_HANDLES && idx == NO_HANDLE; ++i)
        if (!slots_[(last_handle_ + i) % MAX_HANDLES].root)
            idx = 0;
    if (idx == NO_HANDLE)
        return fail(err::BAD_DATA);
    XmlNode* node;
    // Missing ancestors are created as well. New elements inherit their parent's prefix, which is
    // then replaced by the given one.
    if (find_or_create(h, full.data(), full.size(), false, &node))
        return 1;
    const char* pfx = arena_.intern(prefix);
    std::string value = uri ? uri : std::string(SCHEMA_BASE_URI) + name;
    // The xmlns declaration is put in front of the element's existing children, matching how
    // create places it on the root.
    XmlNode* a = new_node(FLAG_ATTR, pfx, arena_.intern("xmlns"));
    char* v = a && pfx ? arena_.copy_string(value.c_str()) : nullptr;
    if (!v)
        return fail(err::MEMORY);
    a->text = v;
    node->prefix = pfx;
    a->next = node->child;
    node->child = a;
    touch();
    take_slot(&idx, NO_HANDLE);
    slots_[idx].root = node;
    slots_[idx].depth = 0;
    if (out)
        *out = idx;
    return 0;
}

int xml::close_handle(handle_t h)
{
    // Handle 0, the document root, is never released here, and out-of-range handles are ignored;
    // the call always returns 0 and leaves the nodes in the document.
    if (h >= 1 && h < MAX_HANDLES) {
        slots_[h].root = nullptr;
        slots_[h].depth = 0;
    }
    return 0;
}

int xml::get_root_name(handle_t h, char* buf, std::size_t size)
{
    if (bad_handle(h) || !buf || size < 1)
        return fail(err::BAD_PARAMETER);
    // The buffer is emptied before the slot check, so a caller sees an empty string on
    // err::BAD_DATA. A name longer than the buffer is cut silently.
    buf[0] = 0;
    if (!slots_[h].root)
        return fail(err::BAD_DATA);
    copy_cut(buf, size, slots_[h].root->name);
    return 0;
}

int xml::get_root_prefix(handle_t h, char* buf, std::size_t size)
{
    if (bad_handle(h) || !buf || size < 1)
        return fail(err::BAD_PARAMETER);
    buf[0] = 0;
    if (!slots_[h].root)
        return fail(err::BAD_DATA);
    copy_cut(buf, size, slots_[h].root->prefix);
    return 0;
}

// Joins the names of cursor levels 0 to depth-1 with '/': a cursor on cfg, items and the third
// item gives "cfg/items/item", because ordinals are not written. Unlike the getters, a buffer that
// is too small is err::BUFFER_LENGTH rather than a cut copy.
int xml::get_cursor_path(handle_t h, char* buf, std::size_t size)
{
    if (bad_handle(h) || !buf || size < 1)
        return fail(err::BAD_PARAMETER);
    buf[0] = 0;
    const Slot& s = slots_[h];
    if (!s.root)
        return fail(err::BAD_DATA);
    std::string path;
    for (int i = 0; i < s.depth; ++i) {
        if (i)
            path += '/';
        if (s.cursor[i].node->name)
            path += s.cursor[i].node->name;
    }
    if (path.size() + 1 > size)
        return fail(err::BUFFER_LENGTH);
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

void* xml::_alloc_sized(uint32_t n)
{
    // A 4-byte length header is stored in front of the returned block so that _free_sized can
    // recover the size without the caller keeping it.
    auto* p = static_cast<unsigned char*>(arena_.alloc(nullptr, n + 4));
    if (!p)
        return nullptr;
    std::memcpy(p, &n, 4);
    return p + 4;
}

void xml::_free_sized(void* p)
{
    if (!p)
        return;
    uint32_t n;
    // Reads back the length that _alloc_sized stored just in front of the block.
    std::memcpy(&n, static_cast<unsigned char*>(p) - 4, 4);
    arena_.free(p, n);
}

// ---------------------------------------------------------------------------------------------
// Namespaces.

namespace {

// Gives prefix to every unprefixed non-attribute node below parent. A node that already has a
// prefix keeps it, and its subtree is left alone, so nested namespaces survive.
void apply_prefix(XmlNode* parent, const char* prefix)
{
    for (XmlNode* c = parent->child; c; c = c->next) {
        if (is_attr(c) || c->prefix)
            continue;
        c->prefix = prefix;
        if (!is_text(c))
            apply_prefix(c, prefix);
    }
}

// Clears prefix only on nodes carrying exactly this prefix and descends only through them, so a
// child in another namespace shields its whole subtree.
void strip_prefix(XmlNode* parent, const char* prefix)
{
    for (XmlNode* c = parent->child; c; c = c->next) {
        if (is_attr(c) || !c->prefix || std::strcmp(c->prefix, prefix) != 0)
            continue;
        c->prefix = nullptr;
        if (!is_text(c))
            strip_prefix(c, prefix);
    }
}

} // namespace

int xml::remove_namespace(handle_t h, const char* path)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    XmlNode* e;
    if (int r = node_at(h, path, &e))
        return r;
    // An element outside any namespace is left as it is, and the call reports success.
    if (!e->prefix)
        return 0;
    const char* p = e->prefix;
    XmlNode* prev = nullptr;
    for (XmlNode* c = e->child; c;) {
        // next is saved before the node can be unlinked and freed.
        XmlNode* next = c->next;
        // Only the xmlns:p declaration held on this element is removed. Declarations of the same
        // prefix further down stay in place because the strip passes skip attributes.
        if (is_attr(c) && c->prefix && std::strcmp(c->prefix, "xmlns") == 0 && c->name &&
            std::strcmp(c->name, p) == 0) {
            unlink_and_free(e, c);
            c = next;
            continue;
        }
        if (c->prefix && std::strcmp(c->prefix, p) == 0) {
            c->prefix = nullptr;
            if (!is_text(c))
                strip_prefix(c, p);
        }
        prev = c;
        c = next;
    }
    (void)prev;
    e->prefix = nullptr;
    return 0;
}

int xml::set_namespace(handle_t h, const char* path, const char* prefix, const char* uri)
{
    if (bad_handle(h) || !path || !prefix)
        return fail(err::BAD_PARAMETER);
    XmlNode* e;
    if (int r = node_at(h, path, &e))
        return r;
    // An existing namespace is removed first, declaration and descendant prefixes included, before
    // the new one is declared.
    if (e->prefix && remove_namespace(h, path))
        return 1;
    const char* pfx = arena_.intern(prefix);
    // Without a URI the value is the base followed by the element's name, or the bare base for an
    // unnamed element.
    std::string value = uri ? uri : std::string(SCHEMA_BASE_URI) + (e->name ? e->name : "");
    XmlNode* a = pfx ? new_node(FLAG_ATTR, pfx, arena_.intern("xmlns")) : nullptr;
    char* v = a ? arena_.copy_string(value.c_str()) : nullptr;
    if (!v)
        return fail(err::MEMORY);
    a->text = v;
    a->next = e->child;
    e->child = a;
    e->prefix = pfx;
    // Only descendants without a prefix join the new namespace; those already in another namespace
    // keep theirs.
    apply_prefix(e, pfx);
    touch();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Path resolution.

int xml::find_node(handle_t h, const char* path, std::size_t len, Resolved* res) const
{
    // Returns FOUND, MISSING or TOO_DEEP without reporting an error, so callers choose what a miss
    // means. The first component must equal the handle's root name, and res->levels[i] receives
    // the node for component i along with its ordinal among same-named siblings.
    const Slot& s = slots_[h];
    if (!s.root || !path)
        return MISSING;
    const char* end = path + len;
    res->count = 1;
    res->levels[0] = {s.root, 0};
    const char* slash = find_char(path, end, '/');
    if (!slash)
        return FOUND;
    if (!name_equals(s.root->name, path, std::size_t(slash - path)))
        return MISSING;
    XmlNode* cur = s.root;
    bool following = true;
    int level = 1;
    for (const char* c = slash + 1; c != end;) {
        const char* e = find_char(c, end, '/');
        if (!e)
            e = end;
        if (level >= MAX_LEVELS)
            return TOO_DEEP;
        // Names are interned, so equality is a pointer test. A component that was never interned
        // cannot name any element.
        const char* iname = arena_.find_interned(c, std::size_t(e - c));
        uint32_t ordinal = 0;
        // While each component matches the cursor's node at that level, the cursor's node is used
        // even when it is not the first sibling. After "cfg/item[2]" has moved the cursor,
        // "cfg/item/port" therefore continues under the third item. Once a step differs, the first
        // same-named child is taken at every later level.
        if (following && level < s.depth && iname && s.cursor[level].node->name == iname) {
            cur = s.cursor[level].node;
            ordinal = s.cursor[level].ordinal;
        } else {
            following = false;
            cur = first_named(cur, iname);
            if (!cur)
                return MISSING;
        }
        res->levels[level] = {cur, ordinal};
        res->count = ++level;
        if (e == end)
            break;
        c = e + 1;
    }
    return FOUND;
}

int xml::find_or_create(handle_t h, const char* path, std::size_t len, bool below_text,
                        XmlNode** out)
{
    const Slot& s = slots_[h];
    if (!s.root)
        return fail(err::BAD_DATA);
    const char* end = path + len;
    const char* slash = find_char(path, end, '/');
    if (!slash) {
        *out = s.root;
        return 0;
    }
    // The depth is checked before anything is created.
    int components = 1;
    // Counts the components so a path that is too deep fails before anything is created. For
    // "a/b/c" the count is 3, and a trailing slash as in "a/b/" adds nothing.
    for (const char* c = slash; c; c = find_char(c + 1, end, '/'))
        if (c + 1 != end)
            ++components;
    if (components > MAX_LEVELS)
        return fail(err::BAD_PARAMETER);
    if (!name_equals(s.root->name, path, std::size_t(slash - path)))
        return fail(err::BAD_DATA);
    XmlNode* cur = s.root;
    bool following = true;
    int level = 1;
    for (const char* c = slash + 1; c != end;) {
        const char* e = find_char(c, end, '/');
        if (!e)
            e = end;
        // last also holds for a final component followed only by a trailing slash.
        bool last = e == end || e + 1 == end;
        if (is_attr(cur))
            return fail(err::BAD_DATA);
        // Nothing can be created below an attribute. Below a text element only the final step may
        // be created, and only when below_text is set, which lets set_attr put an attribute on a
        // text element.
        if (is_text(cur) && !(below_text && last))
            return fail(err::BAD_DATA);
        std::size_t n = std::size_t(e - c);
        const char* iname = arena_.find_interned(c, n);
        XmlNode* next = nullptr;
        // Uses the same cursor-following rule as find_node, so a write after a predicate lands
        // under the sibling that predicate selected.
        if (following && level < s.depth && iname && s.cursor[level].node->name == iname) {
            next = s.cursor[level].node;
        } else {
            following = false;
            next = first_named(cur, iname);
        }
        if (!next) {
            if (!iname)
                iname = arena_.intern(c, n);
            // A created element takes its parent's prefix, so new children stay in the parent's
            // namespace.
            next = iname ? new_node(0, iname, cur->prefix) : nullptr;
            if (!next)
                return fail(err::MEMORY);
            append_child(cur, next);
            // The new child can change which sibling comes first for that name, or what a key
            // index holds, so the caches built on this parent are invalidated.
            touch_child(cur, next);
        }
        cur = next;
        ++level;
        if (e == end)
            break;
        c = e + 1;
    }
    *out = cur;
    return 0;
}

// resolve with the plain path and its room in one place.
int xml::plain_path(handle_t h, const char* path, PlainPath* out)
{
    // On success out->path is either the caller's string or out->buf, so the result must not
    // outlive out.
    out->path = path;
    return resolve(h, &out->path, &out->len, out->buf);
}

int xml::resolved_path(handle_t h, const char* path, std::string* out)
{
    PlainPath pp;
    if (plain_path(h, path, &pp))
        return 1;
    // Copied into the string because pp and its buffer are local to this call.
    out->assign(pp.path, pp.len);
    return 0;
}

// The element a setter writes, created with its missing ancestors (see find_or_create).
int xml::node_for_write(handle_t h, const char* path, bool below_text, XmlNode** out)
{
    PlainPath pp;
    if (plain_path(h, path, &pp))
        return 1;
    return find_or_create(h, pp.path, pp.len, below_text, out);
}

// Finds the parent of a plain path's last step: a path without a slash or a missing parent is
// err::BAD_DATA, a path too deep (with room_below: a parent with no level left below it)
// err::BAD_PARAMETER.
int xml::find_parent(handle_t h, const char* path, std::size_t len, bool room_below,
                     PathParent* out)
{
    // path and len are recorded even on failure, so the caller's PathParent always names the path
    // that was looked up.
    out->path = path;
    out->len = len;
    const char* slash = find_last_slash(path, len);
    if (!slash)
        return fail(err::BAD_DATA);
    int st = find_node(h, path, std::size_t(slash - path), &out->at);
    // room_below rejects a parent already at MAX_LEVELS, since one more level for its child would
    // not fit in the cursor.
    if (st == TOO_DEEP || (st == FOUND && room_below && out->at.count >= MAX_LEVELS))
        return fail(err::BAD_PARAMETER);
    if (st == MISSING)
        return fail(err::BAD_DATA);
    // name points into path itself, so it is valid only while path is.
    out->name = slash + 1;
    out->name_len = std::size_t(path + len - out->name);
    return 0;
}

// find_parent after the path's predicates are resolved (moving the cursor).
int xml::resolve_parent(handle_t h, const char* path, bool room_below, PathParent* out)
{
    if (plain_path(h, path, out))
        return 1;
    return find_parent(h, out->path, out->len, room_below, out);
}

int xml::node_at(handle_t h, const char* path, XmlNode** out, Resolved* res)
{
    // Predicates are resolved first, moving the cursor, and then the plain path must lead to an
    // existing node. res is optional and lets callers keep the levels.
    PlainPath pp;
    if (plain_path(h, path, &pp))
        return 1;
    Resolved local;
    if (!res)
        res = &local;
    if (need_node(h, pp.path, pp.len, res))
        return 1;
    *out = res->node();
    return 0;
}

// find_node for a plain path that must lead somewhere: too deep is err::BAD_PARAMETER, missing
// err::BAD_DATA.
int xml::need_node(handle_t h, const char* path, std::size_t len, Resolved* res)
{
    int st = find_node(h, path, len, res);
    if (st == TOO_DEEP)
        return fail(err::BAD_PARAMETER);
    if (st == MISSING)
        return fail(err::BAD_DATA);
    return 0;
}

xml::SiblingCache* xml::sibling_cache(XmlNode* parent, const char* name, bool create)
{
    // A small fixed ring keyed by parent and name. Entries from an older gen_ never match, so a
    // generation change retires them all at once.
    for (SiblingCache& c : sib_)
        if (c.gen == gen_ && c.parent == parent && c.name == name)
            return &c;
    if (!create)
        return nullptr;
    // When nothing matches, the next entry in round-robin order is overwritten. It is reset to
    // defaults, so it holds no position until goto_index records one.
    SiblingCache& c = sib_[sib_next_++ % (sizeof sib_ / sizeof sib_[0])];
    c = SiblingCache();
    c.gen = gen_;
    c.parent = parent;
    c.name = name;
    return &c;
}

// Copies the first levels entries of res and puts node at index levels, so depth becomes levels +
// 1 and any deeper cursor entries are dropped. Example: levels 2 copies cursor[0] and cursor[1]
// and sets cursor[2], giving depth 3.
void xml::set_cursor(handle_t h, const Resolved& res, int levels, XmlNode* node, uint32_t ordinal)
{
    Slot& s = slots_[h];
    for (int i = 0; i < levels; ++i)
        s.cursor[i] = res.levels[i];
    s.cursor[levels] = {node, ordinal};
    s.depth = uint8_t(levels + 1);
}

int xml::do_first(handle_t h, const char* path, std::size_t len)
{
    PathParent pp;
    // room_below is true because the child takes the level below the parent.
    if (find_parent(h, path, len, true, &pp))
        return 1;
    XmlNode* child = first_named(pp.node(), arena_.find_interned(pp.name, pp.name_len));
    if (!child)
        return fail(err::BAD_DATA);
    set_cursor(h, pp.at, pp.at.count, child, 0);
    return 0;
}

int xml::do_next(handle_t h, const char* path, std::size_t len)
{
    Resolved r;
    // The element must be the node the cursor already holds at its level, which means it was
    // reached through the cursor; otherwise the call is err::BAD_DATA.
    if (need_node(h, path, len, &r))
        return 1;
    Slot& s = slots_[h];
    int i = r.count - 1;
    XmlNode* e = r.node();
    if (i >= s.depth || s.cursor[i].node != e)
        return fail(err::BAD_DATA);
    // Steps to the next sibling with the same interned name, skipping other names between them. At
    // the last such sibling this is err::BAD_DATA and the cursor is unchanged.
    XmlNode* n = e->next;
    while (n && n->name != e->name)
        n = n->next;
    if (!n || !e->name)
        return fail(err::BAD_DATA);
    // The ordinal advances by one and deeper levels are dropped, since they belonged to the
    // previous sibling.
    s.cursor[i] = {n, s.cursor[i].ordinal + 1};
    s.depth = uint8_t(i + 1);
    return 0;
}

// Moves the cursor to the index-th same-named sibling of the element the path resolves to, the
// way first and then next index times would (next only the missing steps when the element is
// already on the cursor at a smaller index).
int xml::goto_index(handle_t h, const char* path, std::size_t len, uint32_t index)
{
    // Failures return 1 without reporting, so that resolve reports them as one err::BAD_PARAMETER.
    Resolved r;
    if (find_node(h, path, len, &r) != FOUND)
        return 1;
    int L = r.count - 1;
    // The handle's root has no siblings to index.
    if (L == 0)
        return 1;
    Slot& s = slots_[h];
    XmlNode* e = r.node();
    XmlNode* node;
    uint32_t ord;
    // The walk starts at the cursor's node when it is at or before index; otherwise it starts from
    // the first same-named child.
    if (L < s.depth && s.cursor[L].node == e && s.cursor[L].ordinal <= index) {
        node = e;
        ord = s.cursor[L].ordinal;
    } else {
        node = first_named(r.levels[L - 1].node, e->name);
        ord = 0;
    }
    SiblingCache* sc = sibling_cache(r.levels[L - 1].node, e->name, true);
    // A cached position is used when it lies between the start and the target. Example: cursor at
    // ordinal 2, cache at 5 and index 7 start from 5 and take two steps.
    if (sc->has_pos && sc->pos_ordinal <= index && sc->pos_ordinal > ord) {
        node = sc->pos;
        ord = sc->pos_ordinal;
    }
    while (node && ord < index) {
        do
            node = node->next;
        while (node && node->name != e->name);
        ++ord;
    }
    if (!node)
        return 1;
    // The reached position is cached, so a later index on the same parent and name can start from
    // it.
    sc->pos = node;
    sc->pos_ordinal = ord;
    sc->has_pos = true;
    set_cursor(h, r, L, node, ord);
    return 0;
}

const xml::KeyIndex* xml::key_index(XmlNode* parent, const char* name, const char* key,
                                    std::size_t klen)
{
    // Four indexes are allocated the first time one is needed and freed in the destructor.
    if (!keys_)
        keys_ = new KeyIndex[4];
    KeyIndex* slot = nullptr;
    // An index that is valid for the current generation and has the same parent, name and key text
    // is reused. Otherwise the first invalid or stale entry is taken; failing that, one is evicted
    // in round-robin order.
    for (int i = 0; i < 4; ++i) {
        KeyIndex& k = keys_[i];
        if (k.valid && k.gen == gen_ && k.parent == parent && k.name == name &&
            k.key.size() == klen && std::memcmp(k.key.data(), key, klen) == 0)
            return &k;
        if (!slot && (!k.valid || k.gen != gen_))
            slot = &k;
    }
    if (!slot) {
        slot = &keys_[sib_next_ % 4];
        ++sib_next_;
    }
    KeyIndex& k = *slot;
    k.valid = true;
    k.gen = gen_;
    k.parent = parent;
    k.name = name;
    k.key.assign(key, klen);
    k.key_last_name = nullptr;
    // Components of the key path below the element.
    std::vector<const char*>& names = k.names;
    names.clear();
    bool missing = false;
    const char* end = key + klen;
    for (const char* c = key; c < end;) {
        const char* e = find_char(c, end, '/');
        if (!e)
            e = end;
        const char* iname = arena_.find_interned(c, std::size_t(e - c));
        // A key component that was never interned cannot exist in the document. The index is then
        // marked incomplete and left with an empty table, so every lookup misses.
        if (!iname)
            missing = true;
        names.push_back(iname);
        k.key_last_name = iname;
        c = e + 1;
    }
    k.incomplete = missing;
    std::size_t n = 0;
    for (XmlNode* c = parent->child; c; c = c->next)
        if (c->name == name)
            ++n;
    // Capacity is a power of two, at least 16 and at least twice the sibling count, which keeps
    // the load at one half or below. Example: 20 siblings give 16, then 32, then 64.
    std::size_t cap = 16;
    while (cap < n * 2)
        cap *= 2;
    k.table.assign(cap, KeyIndex::Entry{nullptr, 0, 0, nullptr, 0});
    if (missing)
        return &k;
    uint32_t ordinal = 0;
    for (XmlNode* c = parent->child; c; c = c->next) {
        if (c->name != name)
            continue;
        XmlNode* kn = c;
        for (const char* iname : names) {
            kn = first_named(kn, iname);
            if (!kn)
                break;
        }
        if (kn) {
            const char* t = kn->text ? kn->text : "";
            std::size_t tl = std::strlen(t);
            // Only the first sibling in document order with a given key text is entered. ordinal
            // counts every same-named sibling, including those without the key, so it matches the
            // ordinal that goto_index gives.
            if (!k.lookup(t, tl)) {
                uint32_t hv = KeyIndex::hash(t, tl);
                std::size_t mask = k.table.size() - 1;
                std::size_t i = hv & mask;
                while (k.table[i].node)
                    i = (i + 1) & mask;
                // The entry points at the node's own text rather than a copy; value_changed and
                // touch_child drop the index before that text can change.
                k.table[i] = {t, uint32_t(tl), hv, c, ordinal};
            }
        }
        ++ordinal;
    }
    return &k;
}

void xml::touch_child(XmlNode* parent, XmlNode* node)
{
    // Sibling caches for this parent and name are retired by zeroing their generation.
    for (SiblingCache& c : sib_)
        if (c.parent == parent && c.name == node->name)
            c.gen = 0;
    if (!keys_)
        return;
    for (int i = 0; i < 4; ++i) {
        KeyIndex& k = keys_[i];
        if (!k.valid)
            continue;
        // An incomplete index is dropped as well, because the new node may introduce a key name it
        // could not find before.
        if (k.parent == parent || k.incomplete) {
            k.valid = false;
            continue;
        }
        for (const char* nm : k.names)
            if (nm == node->name)
                k.valid = false;
    }
}

void xml::value_changed(XmlNode* n)
{
    if (!keys_)
        return;
    for (int i = 0; i < 4; ++i)
        if (keys_[i].valid && keys_[i].key_last_name == n->name)
            keys_[i].valid = false;
}

int xml::goto_key(handle_t h, const char* path, std::size_t len, const char* key, std::size_t klen,
                  const char* value, std::size_t vlen)
{
    Resolved r;
    if (find_node(h, path, len, &r) != FOUND)
        return 1;
    // Does it hold at the current position?
    std::string kp(path, len);
    // With an empty key the element's own text is the key, as in "list/item[=x]"; the key path is
    // then the path itself.
    if (klen) {
        kp += '/';
        kp.append(key, klen);
    }
    Resolved kr;
    // When the element the cursor already reaches has the wanted value, the cursor stays, keeping
    // a later duplicate selected instead of jumping back to the first.
    if (find_node(h, kp.data(), kp.size(), &kr) == FOUND) {
        const char* t = kr.node()->text ? kr.node()->text : "";
        if (std::strlen(t) == vlen && std::memcmp(t, value, vlen) == 0)
            return 0;
    }
    int L = r.count - 1;
    if (L == 0)
        return 1;
    const KeyIndex* k = key_index(r.levels[L - 1].node, r.node()->name, key, klen);
    const KeyIndex::Entry* e = k->lookup(value, vlen);
    if (!e)
        return 1;
    // Otherwise the cursor moves to the first sibling with that value, with its ordinal among all
    // same-named siblings.
    set_cursor(h, r, L, e->node, e->ordinal);
    return 0;
}

// Resolves the predicates of a path, moving the cursor; the result is the plain path (the
// original when it has no predicate, else a copy in buf).
int xml::resolve(handle_t h, const char** path, std::size_t* len, char* buf)
{
    const char* p = *path;
    if (!p)
        return fail(err::BAD_PARAMETER);
    std::size_t n = std::strlen(p);
    // A path without '[' is returned as it is, with no copy and no length limit.
    if (!std::memchr(p, '[', n)) {
        *len = n;
        return 0;
    }
    if (n > MAX_PATH_CHARS)
        return fail(err::BAD_PARAMETER);
    // buf must hold MAX_PATH_CHARS + 1 bytes.
    std::memcpy(buf, p, n + 1);
    std::size_t from = 0;
    for (;;) {
        char* lb = static_cast<char*>(std::memchr(buf + from, '[', n - from));
        if (!lb)
            break;
        // Each predicate is applied to the prefix before its '[', so "cfg/item[2]/port" calls
        // goto_index on "cfg/item" with index 2.
        std::size_t so_far = std::size_t(lb - buf);
        char* rb = static_cast<char*>(std::memchr(lb + 1, ']', n - so_far - 1));
        if (!rb)
            return fail(err::BAD_PARAMETER);
        std::size_t after = std::size_t(rb - buf) + 1;
        // A predicate ends its component: a "]" inside a value, or two predicates in a row,
        // would leave text behind it.
        if (after < n && buf[after] != '/')
            return fail(err::BAD_PARAMETER);
        const char* content = lb + 1;
        std::size_t clen = std::size_t(rb - lb - 1);
        if (std::memchr(content, '[', clen))
            return fail(err::BAD_PARAMETER);
        const char* eq = static_cast<const char*>(std::memchr(content, '=', clen));
        int r;
        if (!eq) {
            uint64_t index = 0;
            for (std::size_t i = 0; i < clen; ++i) {
                if (!char_is_digit(content[i]))
                    return fail(err::BAD_PARAMETER);
                index = index * 10 + uint64_t(content[i] - '0');
                // Indexes are limited to 32 bits; a larger value is err::BAD_PARAMETER.
                if (index > 0xFFFFFFFFu)
                    return fail(err::BAD_PARAMETER);
            }
            r = goto_index(h, buf, so_far, uint32_t(index));
        } else {
            r = goto_key(h, buf, so_far, content, std::size_t(eq - content), eq + 1,
                         std::size_t(rb - eq - 1));
        }
        // Any failed predicate is err::BAD_PARAMETER, although earlier predicates may already have
        // moved the cursor.
        if (r)
            return fail(err::BAD_PARAMETER);
        // Removes the predicate along with the terminator's move, so "cfg/item[2]/port" becomes
        // "cfg/item/port", and the search resumes at so_far so later predicates see the cursor
        // just set.
        std::memmove(lb, rb + 1, n - after + 1);
        n -= after - so_far;
        from = so_far;
    }
    *path = buf;
    *len = n;
    return 0;
}

const char* xml::format_path(const char* format, ...)
{
    // The result comes from temp_alloc, and vsnprintf cuts it to MAX_PATH_CHARS characters.
    auto* out = static_cast<char*>(temp_alloc(MAX_PATH_CHARS + 1));
    va_list args;
    va_start(args, format);
    std::vsnprintf(out, MAX_PATH_CHARS + 1, format, args);
    va_end(args);
    return out;
}

bool xml::exists(handle_t h, const char* path)
{
    if (bad_handle(h) || !path) {
        fail(err::BAD_PARAMETER);
        return false;
    }
    XmlNode* n;
    // Predicates in path are resolved, so checking existence can move the cursor.
    return node_at(h, path, &n) == 0;
}

// ---------------------------------------------------------------------------------------------
// Reading.

int xml::read_node(handle_t h, const char* path, XmlNode** out)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    return node_at(h, path, out);
}

// The node a getter reads, of the kind it accepts: LEAF an element without child elements
// (a text element or an empty one), TEXT a text element, ATTR an attribute; else err::BAD_DATA.
int xml::value_node(handle_t h, const char* path, Want want, XmlNode** out)
{
    // Kinds are checked after resolution, so a path that is present but of the wrong kind is
    // err::BAD_DATA as well.
    if (read_node(h, path, out))
        return 1;
    const XmlNode* n = *out;
    bool fits;
    switch (want) {
    // For LEAF, an element without children and without the text flag is accepted and reads as
    // empty.
    case Want::LEAF: fits = !is_attr(n) && (is_text(n) || !n->child); break;
    case Want::TEXT: fits = is_text(n) && !is_attr(n); break;
    default: fits = is_attr(n); break;
    }
    return fits ? 0 : fail(err::BAD_DATA);
}

int xml::read_text(handle_t h, const char* path, char* buf, std::size_t size)
{
    return copy_value(h, path, Want::LEAF, buf, size);
}

int xml::get_text(handle_t h, const char* path, char* buf, std::size_t size)
{
    return read_text(h, path, buf, size);
}

int xml::get_wide_text(handle_t h, const char* path, char16_t* buf, std::size_t size)
{
    // Wide reads need a text element, unlike read_text, so an empty element that was never set is
    // err::BAD_DATA here.
    return copy_value(h, path, Want::TEXT, buf, size);
}

int xml::get_text_copy(handle_t h, const char* path, char** out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = nullptr;
    XmlNode* n;
    if (value_node(h, path, Want::LEAF, &n))
        return 1;
    // A node without text succeeds with *out left null. A non-null copy comes from heap_request
    // and belongs to the caller.
    if (!n->text)
        return 0;
    std::size_t len = std::strlen(n->text) + 1;
    auto* copy = static_cast<char*>(heap_request(len));
    if (!copy)
        return fail(err::MEMORY);
    std::memcpy(copy, n->text, len);
    *out = copy;
    return 0;
}

int xml::get_text_size(handle_t h, const char* path, std::size_t* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = 0;
    XmlNode* n;
    if (value_node(h, path, Want::TEXT, &n))
        return 1;
    *out = n->text ? std::strlen(n->text) + 1 : 0;
    return 0;
}

int xml::get_text_ptr(handle_t h, const char* path, const char** out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = nullptr;
    XmlNode* n;
    if (value_node(h, path, Want::TEXT, &n))
        return 1;
    *out = n->text;
    return 0;
}

namespace {

// Never fails: text without digits converts to 0, and a negative value reaches unsigned types as
// its two's-complement value.
template <typename T>
int convert_decimal(const char* text, T* out)
{
    *out = T(read_decimal(text));
    return 0;
}

} // namespace

int xml::get_int(handle_t h, const char* path, int* out)
{
    return read_typed<128>(h, path, Want::LEAF, out, convert_decimal<int>);
}

int xml::get_uint(handle_t h, const char* path, uint32_t* out)
{
    return read_typed<128>(h, path, Want::LEAF, out, convert_decimal<uint32_t>);
}

bool xml::get_bool(handle_t h, const char* path)
{
    char buf[16];
    // Any read failure, including a missing node, gives false.
    return read_text(h, path, buf, sizeof buf) == 0 && text_is_true(buf);
}

int xml::read_attr(handle_t h, const char* path, char* buf, std::size_t size)
{
    return copy_value(h, path, Want::ATTR, buf, size);
}

int xml::get_attr(handle_t h, const char* path, char* buf, std::size_t size)
{
    return read_attr(h, path, buf, size);
}

int xml::get_attr_int(handle_t h, const char* path, int* out)
{
    return read_typed<16>(h, path, Want::ATTR, out, convert_decimal<int>);
}

bool xml::get_attr_bool(handle_t h, const char* path)
{
    char buf[16];
    return read_attr(h, path, buf, sizeof buf) == 0 && text_is_true(buf);
}

int xml::get_attr_wide(handle_t h, const char* path, char16_t* buf, std::size_t size)
{
    return copy_value(h, path, Want::ATTR, buf, size);
}

// ---------------------------------------------------------------------------------------------
// Writing.

void xml::store_value(XmlNode* n, const char* text)
{
    // Key indexes keyed by this name are invalidated first, since an entry may point at the text
    // about to be freed.
    value_changed(n);
    // A null text stores the shared empty string after the old text is freed.
    if (!text) {
        if (n->text)
            arena_.free(n->text, uint32_t(std::strlen(n->text) + 1));
        n->text = const_cast<char*>(arena_.empty_string());
        return;
    }
    std::size_t len = std::strlen(text) + 1;
    if (n->text) {
        std::size_t old = std::strlen(n->text) + 1;
        // Text of 7 bytes or fewer is overwritten in place when the new one fits, but never the
        // shared empty string. Example: old "12345" (6 bytes) taking "99" is reused, while old
        // "abcdefgh" (9 bytes) is freed.
        if (old <= 7 && old >= len && n->text != arena_.empty_string()) {
            std::memcpy(n->text, text, len);
            return;
        }
        arena_.free(n->text, uint32_t(old));
        n->text = nullptr;
    }
    // Empty text takes the shared empty string rather than an allocation. A failed allocation
    // leaves text null, which the setters report as err::MEMORY.
    n->text = len == 1 ? const_cast<char*>(arena_.empty_string())
                       : static_cast<char*>(arena_.alloc(text, uint32_t(len)));
}

int xml::set_text(handle_t h, const char* path, const char* text)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    XmlNode* n;
    // Missing elements along the path are created, and below_text is false, so nothing is created
    // under a text element.
    if (node_for_write(h, path, false, &n))
        return 1;
    if (is_attr(n))
        return fail(err::BAD_DATA);
    // The text flag is added to the existing flags, so an element set once reads as a text element
    // from then on.
    n->flags |= FLAG_TEXT;
    store_value(n, text);
    if (!n->text)
        return fail(err::MEMORY);
    return 0;
}

int xml::set_wide_text(handle_t h, const char* path, const char16_t* text)
{
    // The conversion takes exactly the room it needs from the ring (or its overflow block).
    return set_text(h, path, wide_to_utf8(text));
}

int xml::set_int(handle_t h, const char* path, int value)
{
    char buf[16];
    // 16 bytes hold any 32-bit int, sign included.
    std::snprintf(buf, sizeof buf, "%d", value);
    return set_text(h, path, buf);
}

int xml::set_uint(handle_t h, const char* path, uint32_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", value);
    return set_text(h, path, buf);
}

// A missing or unreadable value counts as 0.
int xml::add_int(handle_t h, const char* path, int delta)
{
    int v = 0;
    quietly([&] { return get_int(h, path, &v); });
    // The sum is taken in unsigned arithmetic so overflow wraps instead of being undefined:
    // INT_MAX + 1 stores INT_MIN.
    return set_int(h, path, int(uint32_t(v) + uint32_t(delta)));
}

int xml::add_uint(handle_t h, const char* path, uint32_t delta)
{
    uint32_t v = 0;
    quietly([&] { return get_uint(h, path, &v); });
    return set_int(h, path, int(v + delta));
}

int xml::set_bool(handle_t h, const char* path, bool value)
{
    // "yes" and "no" are written so that text_is_true reads the value back correctly.
    return set_text(h, path, value ? "yes" : "no");
}

int xml::set_attr(handle_t h, const char* path, const char* text)
{
    // Unlike set_text, a null text is rejected.
    if (bad_handle(h) || !path || !text)
        return fail(err::BAD_PARAMETER);
    XmlNode* n;
    // below_text is true, so an attribute may be created as the last step under a text element.
    if (node_for_write(h, path, true, &n))
        return 1;
    if (is_text(n))
        return fail(err::BAD_DATA);
    // The flags are replaced as a whole, turning a plain element into an attribute; touch() runs
    // only when the kind actually changes.
    if (n->flags != FLAG_ATTR) {
        n->flags = FLAG_ATTR;
        touch();
    }
    // Attributes written here never carry a prefix.
    n->prefix = nullptr;
    store_value(n, text);
    if (!n->text)
        return fail(err::MEMORY);
    return 0;
}

int xml::set_attr_int(handle_t h, const char* path, int value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", value);
    return set_attr(h, path, buf);
}

int xml::set_attr_bool(handle_t h, const char* path, bool value)
{
    return set_attr(h, path, value ? "yes" : "no");
}

int xml::set_attr_wide(handle_t h, const char* path, const char16_t* text)
{
    // with_utf8 converts the text and passes the UTF-8 form to set_attr, whose result is returned.
    return with_utf8(text, [&](const char* utf8) { return set_attr(h, path, utf8); });
}
