// Iteration over same-named siblings, editing, copying and sorting.
#include "xml/xml.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"
#include "xml/xml_node.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace xmlimpl;

namespace {

// The node reached from e along a key path ("/" separated, repeated "/" skipped), each step
// taking the first child of that name; null when a step finds nothing.
XmlNode* follow_key(const MemBuf& arena, XmlNode* e, const char* key)
{
    if (!key)
        return e;
    const char* c = key;
    while (*c) {
        if (*c == '/') {
            ++c;
            continue;
        }
        const char* end = std::strchr(c, '/');
        std::size_t n = end ? std::size_t(end - c) : std::strlen(c);
        // Each step is a slice of key bounded by the next '/', so it is looked up with its length;
        // c then moves to that '/' or to the end.
        e = first_named(e, arena.find_interned(c, n));
        if (!e)
            return nullptr;
        c += n;
    }
    return e;
}

// A node without text matches only the empty string; a null node never matches.
bool text_equals(const XmlNode* n, const char* value)
{
    return n && std::strcmp(n->text ? n->text : "", value) == 0;
}

} // namespace

int xml::first(handle_t h, const char* path)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    PlainPath pp;
    if (plain_path(h, path, &pp))
        return 1;
    return do_first(h, pp.path, pp.len);
}

int xml::next(handle_t h, const char* path)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    // Unlike first, the path goes to do_next as given, without plain_path resolution.
    return do_next(h, path, std::strlen(path));
}

int xml::first_child(handle_t h, const char* path)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    Resolved r;
    XmlNode* e;
    if (node_at(h, path, &e, &r))
        return 1;
    // Attribute nodes sit among the children, so the first non-attribute child is taken and the
    // cursor is set on it with ordinal 0.
    XmlNode* c = e->child;
    while (c && is_attr(c))
        c = c->next;
    if (!c)
        return fail(err::BAD_DATA);
    // The new cursor level goes at index r.count, which must still fit in the cursor array.
    if (r.count >= MAX_LEVELS)
        return fail(err::BAD_PARAMETER);
    set_cursor(h, r, r.count, c, 0);
    return 0;
}

int xml::next_sibling(handle_t h, const char* path)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    Resolved r;
    XmlNode* e;
    if (node_at(h, path, &e, &r))
        return 1;
    Slot& s = slots_[h];
    // The cursor must already reach one level below path and agree with every resolved level of
    // path; otherwise BAD_DATA.
    if (s.depth < r.count + 1)
        return fail(err::BAD_DATA);
    for (int i = 0; i < r.count; ++i)
        if (s.cursor[i].node != r.levels[i].node)
            return fail(err::BAD_DATA);
    Level& below = s.cursor[r.count];
    XmlNode* n = below.node->next;
    while (n && is_attr(n))
        n = n->next;
    if (!n)
        return fail(err::BAD_DATA);
    // The ordinal grows by one for each non-attribute sibling stepped to, and the cursor is cut
    // back to end at this level.
    below = {n, below.ordinal + 1};
    s.depth = uint8_t(r.count + 1);
    return 0;
}

int xml::go_to(handle_t h, const char* path, uint32_t index)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    PlainPath pp;
    if (plain_path(h, path, &pp))
        return 1;
    if (do_first(h, pp.path, pp.len))
        return 1;
    // Index 0 means the first node itself; any other index is handed to goto_index.
    if (index == 0 || goto_index(h, pp.path, pp.len, index) == 0)
        return 0;
    // Fewer siblings: like next applied until it fails, the cursor ends on the last one.
    while (do_next(h, pp.path, pp.len) == 0) {
    }
    // Returns 1 without calling fail, leaving the cursor on the last sibling.
    return 1;
}

int xml::get_index(handle_t h, const char* path, int* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = 0;
    // out is already zeroed here, so every later failure leaves it at 0.
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    Resolved r;
    XmlNode* e;
    if (node_at(h, path, &e, &r))
        return 1;
    const Slot& s = slots_[h];
    // L is the cursor level of path's last node. Example: a path resolved to three levels gives L
    // 2, and the ordinal stored at cursor[2] is returned if that level exists and holds e.
    int L = r.count - 1;
    if (L >= s.depth || s.cursor[L].node != e)
        return fail(err::BAD_DATA);
    *out = int(s.cursor[L].ordinal);
    return 0;
}

int xml::count(handle_t h, const char* path, int* out)
{
    if (!out || bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    *out = 0;
    PathParent pp;
    if (resolve_parent(h, path, false, &pp))
        return 1;
    // A name missing from the intern table matches no child by pointer, so the count is 0 with
    // success.
    const char* iname = arena_.find_interned(pp.name, pp.name_len);
    if (!iname)
        return 0;
    SiblingCache* sc = sibling_cache(pp.node(), iname, true);
    // A negative cached count means not yet computed; the scan counts every child with the name,
    // attribute nodes included, and keeps the result for later calls.
    if (sc->count < 0) {
        int n = 0;
        for (XmlNode* c = pp.node()->child; c; c = c->next)
            if (c->name == iname)
                ++n;
        sc->count = n;
    }
    *out = sc->count;
    return 0;
}

int xml::find(handle_t h, const char* path, const char* key, const char* value)
{
    // A null or empty value is rejected before anything is resolved.
    if (bad_handle(h) || !path || !value || !*value)
        return fail(err::BAD_PARAMETER);
    PathParent pp;
    if (resolve_parent(h, path, true, &pp))
        return 1;
    const char* iname = arena_.find_interned(pp.name, pp.name_len);
    if (!first_named(pp.node(), iname))
        return fail(err::BAD_DATA);
    const char* k = key ? key : "";
    // A null key is treated as the empty key with length 0.
    const KeyIndex* index = key_index(pp.node(), iname, k, std::strlen(k));
    const KeyIndex::Entry* e = index->lookup(value, std::strlen(value));
    if (!e)
        return fail(err::NO_DATA);
    // The cursor gets a new level below the parent, on the entry's node with the entry's stored
    // ordinal.
    set_cursor(h, pp.at, pp.at.count, e->node, e->ordinal);
    return 0;
}

int xml::find_pair(handle_t h, const char* path, const char* key1, const char* value1,
                   const char* key2, const char* value2)
{
    if (bad_handle(h) || !path || !key1 || !key2 || !value1 || !*value1 || !value2 || !*value2)
        return fail(err::BAD_PARAMETER);
    PathParent pp;
    if (resolve_parent(h, path, true, &pp))
        return 1;
    const char* iname = arena_.find_interned(pp.name, pp.name_len);
    if (!first_named(pp.node(), iname))
        return fail(err::BAD_DATA);
    // ordinal counts only children with the target name, so it is the match's position among them.
    uint32_t ordinal = 0;
    for (XmlNode* c = pp.node()->child; c; c = c->next) {
        if (c->name != iname)
            continue;
        // Both key paths must reach nodes with exactly these texts; a key path that finds nothing
        // fails the match.
        if (text_equals(follow_key(arena_, c, key1), value1) &&
            text_equals(follow_key(arena_, c, key2), value2)) {
            set_cursor(h, pp.at, pp.at.count, c, ordinal);
            return 0;
        }
        ++ordinal;
    }
    return fail(err::NO_DATA);
}

int xml::append(handle_t h, const char* path)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    PathParent pp;
    if (resolve_parent(h, path, true, &pp))
        return 1;
    XmlNode* parent = pp.node();
    // Unlike count and find, the name is interned here, since append may create the first node of
    // that name.
    const char* iname = arena_.intern(pp.name, pp.name_len);
    if (!iname)
        return fail(err::MEMORY);
    SiblingCache* sc = sibling_cache(parent, iname, false);
    XmlNode* last = nullptr;
    uint32_t k = 0;
    // A cached last sibling avoids the scan; otherwise the scan starts at the first non-attribute
    // child with the name, then counts it and every later child with the name into k, keeping the
    // last one.
    if (sc && sc->has_last) {
        last = sc->last;
        k = sc->last_k;
    } else {
        XmlNode* c = parent->child;
        while (c && (c->name != iname || is_attr(c)))
            c = c->next;
        for (; c; c = c->next)
            if (c->name == iname) {
                last = c;
                ++k;
            }
    }
    XmlNode* node;
    uint32_t ordinal;
    // The new node copies flags and prefix from the last sibling and goes straight after it, with
    // ordinal k. Example: three siblings give k 3 and ordinal 3. With no sibling it takes the
    // parent's flags and prefix and goes at the end of the children.
    if (last) {
        node = new_node(last->flags, iname, last->prefix);
        if (!node)
            return fail(err::MEMORY);
        node->next = last->next;
        last->next = node;
        ordinal = k;
    } else {
        node = new_node(parent->flags, iname, parent->prefix);
        if (!node)
            return fail(err::MEMORY);
        append_child(parent, node);
        ordinal = 0;
    }
    // Appending behind every same-named sibling keeps the positions known so far.
    SiblingCache keep = sc ? *sc : SiblingCache();
    // The cache contents are saved before touch_child and written back after it with the current
    // gen_, so the known count survives the change.
    touch_child(parent, node);
    sc = sibling_cache(parent, iname, true);
    *sc = keep;
    sc->gen = gen_;
    sc->parent = parent;
    sc->name = iname;
    sc->last = node;
    // last_k is the number of same-named siblings up to and including the new node.
    sc->last_k = ordinal + 1;
    // has_last is false only for an attribute-flagged node created with no earlier sibling.
    sc->has_last = !is_attr(node) || last;
    // A known count grows by one; a negative, not yet computed count stays negative.
    if (sc->count >= 0)
        ++sc->count;
    set_cursor(h, pp.at, pp.at.count, node, ordinal);
    return 0;
}

int xml::insert_before(handle_t h, const char* path)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    PathParent pp;
    if (resolve_parent(h, path, true, &pp))
        return 1;
    XmlNode* parent = pp.node();
    Resolved r;
    // When path names an existing node directly under the parent, the new node copies its name,
    // flags and prefix, is linked just before it and takes its ordinal.
    if (find_node(h, pp.path, pp.len, &r) == FOUND && r.count == pp.at.count + 1) {
        XmlNode* e = r.node();
        XmlNode* node = new_node(e->flags, e->name, e->prefix);
        if (!node)
            return fail(err::MEMORY);
        bool found;
        link_after(parent, child_before(parent, e, &found), node);
        touch();
        set_cursor(h, r, r.count - 1, node, r.levels[r.count - 1].ordinal);
        return 0;
    }
    // Otherwise the node is appended at the end of the parent's children with the parent's flags
    // and prefix and ordinal 0.
    const char* iname = arena_.intern(pp.name, pp.name_len);
    XmlNode* node = iname ? new_node(parent->flags, iname, parent->prefix) : nullptr;
    if (!node)
        return fail(err::MEMORY);
    append_child(parent, node);
    touch();
    set_cursor(h, pp.at, pp.at.count, node, 0);
    return 0;
}

// Frees a detached subtree: values, children and records go back to the arena. Handles rooted
// anywhere inside it are closed, so no slot keeps a freed node.
void xml::free_node_tree(XmlNode* n, bool close_roots)
{
    // The walk follows next from n, so a caller freeing a single node clears its next first; each
    // text is freed with its length plus the terminator, and slot 0 is never closed here.
    while (n) {
        XmlNode* next = n->next;
        if (close_roots)
            for (int i = 1; i < MAX_HANDLES; ++i)
                if (slots_[i].root == n)
                    close_handle(handle_t(i));
        if (n->child)
            free_node_tree(n->child, close_roots);
        if (n->text)
            arena_.free(n->text, uint32_t(std::strlen(n->text) + 1));
        arena_.free(n, sizeof(XmlNode));
        n = next;
    }
}

// Unlinks e from parent's children and frees it; every handle stays consistent: handles rooted
// at or inside e are closed, cursors standing on e move to its next same-named sibling (same
// ordinal) or end above it, and cursors on later same-named siblings count one less.
void xml::unlink_and_free(XmlNode* parent, XmlNode* e)
{
    bool found;
    XmlNode* prev = child_before(parent, e, &found);
    if (!found)
        return;
    // same is the next sibling with e's name; an unnamed e never gets one.
    XmlNode* same = e->next;
    while (same && (same->name != e->name || !e->name))
        same = same->next;
    // Cursors on later same-named siblings count one less.
    bool later_on_cursor = false;
    // This pass only checks whether any cursor stands on another same-named child of parent, so
    // the renumbering below runs only when needed.
    for (Slot& s : slots_)
        for (int j = 1; j < s.depth; ++j)
            if (s.cursor[j - 1].node == parent && e->name && s.cursor[j].node != e &&
                s.cursor[j].node->name == e->name)
                later_on_cursor = true;
    if (later_on_cursor)
        for (XmlNode* c = e->next; c; c = c->next) {
            if (c->name != e->name)
                continue;
            // Example: same-named siblings at ordinals 0, 1 and 2 with e at 1: a cursor on the one
            // at 2 becomes 1, while one at 0 keeps its ordinal.
            for (Slot& s : slots_)
                for (int j = 1; j < s.depth; ++j)
                    if (s.cursor[j].node == c && s.cursor[j - 1].node == parent &&
                        s.cursor[j].ordinal > 0)
                        --s.cursor[j].ordinal;
        }
    for (int i = 0; i < MAX_HANDLES; ++i) {
        Slot& s = slots_[i];
        if (!s.root)
            continue;
        // Only a handle rooted at e itself is closed here; handles rooted deeper inside e are
        // closed by free_node_tree.
        if (s.root == e) {
            close_handle(handle_t(i));
            continue;
        }
        // A cursor on e moves to same and is cut to end there, keeping e's ordinal since same
        // takes e's place; without same it ends at the parent level.
        for (int j = 1; j < s.depth; ++j) {
            if (s.cursor[j].node == e) {
                if (same) {
                    s.cursor[j].node = same;
                    s.depth = uint8_t(j + 1);
                } else {
                    s.depth = uint8_t(j);
                }
                break;
            }
        }
    }
    if (prev)
        prev->next = e->next;
    else
        parent->child = e->next;
    // Clearing next keeps free_node_tree from walking into e's former siblings.
    e->next = nullptr;
    touch();
    free_node_tree(e, true);
}

int xml::remove(handle_t h, const char* path)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    PlainPath pp;
    if (plain_path(h, path, &pp))
        return 1;
    Resolved r;
    int st = find_node(h, pp.path, pp.len, &r);
    if (st == TOO_DEEP)
        return fail(err::BAD_PARAMETER);
    // A missing node counts as already removed.
    if (st == MISSING)
        return 0;
    // The root level, with no parent above it, cannot be removed.
    if (r.count == 1)
        return fail(err::BAD_DATA);
    unlink_and_free(r.levels[r.count - 2].node, r.node());
    return 0;
}

int xml::remove_and_next(handle_t h, const char* path)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    Resolved r;
    if (need_node(h, path, std::strlen(path), &r))
        return 1;
    Slot& s = slots_[h];
    int i = r.count - 1;
    XmlNode* e = r.node();
    // The cursor must stand on the node at path, below the root level.
    if (i < 1 || i >= s.depth || s.cursor[i].node != e)
        return fail(err::BAD_DATA);
    unlink_and_free(r.levels[i - 1].node, e);
    // Success means unlink_and_free moved the cursor onto the next same-named sibling; with no
    // such sibling the cursor ends above it and BAD_DATA signals the end of the run.
    if (s.depth == i + 1 && s.cursor[i].node != e)
        return 0;
    return fail(err::BAD_DATA);
}

namespace {

// A null name stays null; a failed intern sets *failed and returns null, and no call here clears
// an earlier failure.
const char* intern_or_null(MemBuf& arena, const char* name, bool* failed)
{
    if (!name)
        return nullptr;
    const char* r = arena.intern(name);
    if (!r)
        *failed = true;
    return r;
}

} // namespace

// A deep copy of a list of source nodes, built in this document's arena.
static XmlNode* copy_list(MemBuf& arena, const XmlNode* src, bool* failed)
{
    XmlNode* head = nullptr;
    XmlNode* tail = nullptr;
    // After a failure the loop stops, but nodes already built stay linked from head so the caller
    // can free them in one call.
    for (; src && !*failed; src = src->next) {
        auto* n = static_cast<XmlNode*>(arena.alloc(nullptr, sizeof(XmlNode)));
        if (!n) {
            *failed = true;
            break;
        }
        n->flags = src->flags;
        n->name = intern_or_null(arena, src->name, failed);
        n->prefix = intern_or_null(arena, src->prefix, failed);
        n->next = nullptr;
        n->child = nullptr;
        n->text = nullptr;
        if (src->text) {
            n->text = arena.copy_string(src->text);
            if (!n->text)
                *failed = true;
        }
        if (tail)
            tail->next = n;
        else
            head = n;
        tail = n;
        // Children are copied recursively, so the depth of the source tree sets the recursion
        // depth.
        if (src->child)
            n->child = copy_list(arena, src->child, failed);
    }
    return head;
}

int xml::copy_subtree(handle_t h, const char* path, xml* source, handle_t source_handle,
                      const char* source_path)
{
    if (!source || bad_handle(h) || source->bad_handle(source_handle) || !path || !source_path)
        return fail(err::BAD_PARAMETER);
    XmlNode* src;
    {
        PlainPath sp;
        if (source->plain_path(source_handle, source_path, &sp))
            return 1;
        Resolved sr;
        int st = source->find_node(source_handle, sp.path, sp.len, &sr);
        if (st == TOO_DEEP)
            return fail(err::BAD_PARAMETER);
        if (st == MISSING)
            return 0;
        src = sr.node();
    }
    XmlNode* dest;
    if (node_for_write(h, path, false, &dest))
        return 1;
    // Copy first: the source may lie inside the destination or the other way round.
    bool failed = false;
    XmlNode* children = copy_list(arena_, src->child, &failed);
    const char* prefix = intern_or_null(arena_, src->prefix, &failed);
    // The value is copied even when the source has no text, so dest always ends with a text,
    // possibly empty.
    char* value = failed ? nullptr : arena_.copy_string(src->text ? src->text : "");
    if (failed || !value) {
        free_node_tree(children, false);
        return fail(err::MEMORY);
    }
    // The previous children are dropped: cursors below the destination end at it.
    for (Slot& s : slots_)
        for (int j = 0; j + 1 < s.depth; ++j)
            if (s.cursor[j].node == dest) {
                s.depth = uint8_t(j + 1);
                break;
            }
    // The old children and value are kept until dest holds the new ones, then freed; handles
    // rooted inside the old children are closed.
    XmlNode* old_children = dest->child;
    char* old_value = dest->text;
    dest->child = children;
    dest->flags = src->flags;
    dest->prefix = prefix;
    dest->text = value;
    value_changed(dest);
    touch();
    free_node_tree(old_children, true);
    if (old_value)
        arena_.free(old_value, uint32_t(std::strlen(old_value) + 1));
    return 0;
}

int xml::sort(handle_t h, const char* path, const char* key, unsigned flags)
{
    if (bad_handle(h) || !path)
        return fail(err::BAD_PARAMETER);
    PathParent pp;
    if (resolve_parent(h, path, false, &pp))
        return 1;
    XmlNode* parent = pp.node();
    const char* iname = arena_.find_interned(pp.name, pp.name_len);
    // A name missing from the intern table has no children to sort.
    if (!iname)
        return 0;
    std::size_t n = 0;
    for (XmlNode* c = parent->child; c; c = c->next)
        if (c->name == iname)
            ++n;
    if (n <= 1)
        return 0;
    struct Pair {
        const char* key;
        XmlNode* node;
    };
    // A failed allocation is reported through fatal_error before MEMORY is returned.
    auto* pairs = static_cast<Pair*>(heap_request(n * sizeof(Pair)));
    if (!pairs) {
        fatal_error("xml", "Not enough memory");
        return fail(err::MEMORY);
    }
    // Collect in document order; the run goes behind the last other child before the last one.
    std::size_t k = 0;
    XmlNode* anchor = nullptr;
    XmlNode* last_other = nullptr;
    XmlNode* others = nullptr;
    // Every child is unhooked: same-named ones go to pairs in document order, the rest are
    // relinked in order as a chain starting at others, and anchor ends as the last other child
    // seen before the last same-named one.
    for (XmlNode* c = parent->child; c;) {
        XmlNode* next = c->next;
        c->next = nullptr;
        if (c->name == iname) {
            XmlNode* kn = follow_key(arena_, c, key);
            // A sibling whose key path finds nothing gets a null key.
            pairs[k++] = {kn ? kn->text : nullptr, c};
            anchor = last_other;
        } else {
            if (last_other)
                last_other->next = c;
            else
                others = c;
            last_other = c;
        }
        c = next;
    }
    const bool numeric = flags & SORT_NUMERIC;
    const bool exact = flags & SORT_CASE_SENSITIVE;
    const bool descending = flags & SORT_DESCENDING;
    auto compare = [&](const Pair& a, const Pair& b) {
        int c;
        // Null keys sort after every present key and equal each other; with SORT_DESCENDING the
        // sign flips, so they come first.
        if (!a.key || !b.key)
            c = (!a.key) - (!b.key);
        else if (numeric) {
            // Numeric mode compares the decimal values read from the keys, converted to int.
            // Example: "9" sorts before "10", unlike text order.
            int x = int(read_decimal(a.key)), y = int(read_decimal(b.key));
            c = x < y ? -1 : x > y;
        } else if (exact)
            c = std::strcmp(a.key, b.key);
        else
            c = str_icmp(a.key, b.key);
        return descending ? -c : c;
    };
    // std::sort is not stable, so siblings with equal keys may change their relative order.
    std::sort(pairs, pairs + n, [&](const Pair& a, const Pair& b) { return compare(a, b) < 0; });
    // The sorted nodes are chained and the run is spliced back after anchor. Example: children A x
    // B y, with x and y sorting as y x, end as A B y x.
    for (std::size_t i = 0; i + 1 < n; ++i)
        pairs[i].node->next = pairs[i + 1].node;
    // parent->child first takes the chain of other children; it is replaced below when no other
    // child comes before the run.
    parent->child = others;
    pairs[n - 1].node->next = anchor ? anchor->next : others;
    if (anchor)
        anchor->next = pairs[0].node;
    else
        parent->child = pairs[0].node;
    // Cursors on the sorted siblings take their new ordinals.
    for (Slot& s : slots_)
        for (int j = 1; j < s.depth; ++j)
            if (s.cursor[j - 1].node == parent && s.cursor[j].node->name == iname)
                for (std::size_t i = 0; i < n; ++i)
                    if (pairs[i].node == s.cursor[j].node)
                        s.cursor[j].ordinal = uint32_t(i);
    mem_free(pairs);
    touch();
    return 0;
}
