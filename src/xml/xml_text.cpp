// The two text forms: parsing and serialising.
#include "xml/xml.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "xml/StrBuf.h"
#include "xml/StrUtil.h"
#include "xml/xml_node.h"

#include <cstring>
#include <string_view>

using namespace xmlimpl;

struct XmlParser {
    xml& doc;
    const char* end;
    int error = 0;
    int depth = 0;
    xml::ParseLimits limits;
    uint32_t nodes = 0;

    // Counts one more element or attribute against the limit.
    bool take_node()
    {
        // Counting happens before anything is built, so a document holding exactly nodes_max
        // elements and attributes still parses, and the next one fails with err::SYNTAX.
        if (nodes >= limits.nodes_max) {
            fail_with(err::SYNTAX);
            return false;
        }
        ++nodes;
        return true;
    }

    // Only the first code is kept, so a later failure on the way back up the recursion cannot
    // replace the cause; the nullptr return lets callers fail in one statement.
    XmlNode* fail_with(int code)
    {
        if (!error)
            error = code;
        return nullptr;
    }

    void skip_space(const char*& p)
    {
        while (p < end && char_is_space(*p))
            ++p;
    }

    // Interns a name; a ":" splits off the prefix (with several, the part between the last two).
    bool split_name(const char* s, const char* e, const char** name, const char** prefix)
    {
        // Keeps the last colon and the one before it: "a:b:c" gives prefix "b" and name "c", "x:y"
        // gives prefix "x" and name "y", and "n" gives no prefix.
        const char* colon = nullptr;
        const char* before = nullptr;
        for (const char* q = s; q < e; ++q)
            if (*q == ':') {
                before = colon;
                colon = q;
            }
        // Names come from the arena's intern table, so equal names share one pointer, which is
        // what lets lookups such as first_named compare names by address.
        MemBuf& arena = doc.arena_;
        if (colon) {
            const char* ps = before ? before + 1 : s;
            *prefix = arena.intern(ps, std::size_t(colon - ps));
            *name = arena.intern(colon + 1, std::size_t(e - colon - 1));
            return *prefix && *name;
        }
        *prefix = nullptr;
        *name = arena.intern(s, std::size_t(e - s));
        return *name != nullptr;
    }

    // The value of n bytes with the five entity references decoded (one pass).
    char* decode(const char* s, std::size_t n)
    {
        MemBuf& arena = doc.arena_;
        // An empty value gets the arena's shared empty string and allocates nothing.
        if (n == 0)
            return const_cast<char*>(arena.empty_string());
        // Decoding never makes the text longer, so n bytes plus the terminator always suffice.
        auto* out = static_cast<char*>(arena.alloc(nullptr, uint32_t(n + 1)));
        if (!out)
            return nullptr;
        const char* e = s + n;
        char* o = out;
        while (s < e) {
            const char* amp = find_char(s, e, '&');
            if (!amp) {
                std::memcpy(o, s, std::size_t(e - s));
                o += e - s;
                break;
            }
            std::memcpy(o, s, std::size_t(amp - s));
            o += amp - s;
            // From here s is at an '&': a known reference becomes its character, and any other '&'
            // is copied as one plain byte.
            s = amp;
            struct Ref {
                const char* text;
                std::size_t len;
                char c;
            };
            static const Ref refs[] = {{"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'},
                                       {"&quot;", 6, '"'}, {"&apos;", 6, '\''}};
            // One pass only: "&amp;lt;" becomes "&lt;", not "<".
            bool done = false;
            for (const Ref& r : refs)
                if (std::size_t(e - s) >= r.len && std::memcmp(s, r.text, r.len) == 0) {
                    *o++ = r.c;
                    s += r.len;
                    done = true;
                    break;
                }
            if (!done)
                *o++ = *s++;
        }
        *o = 0;
        return out;
    }

    XmlNode* element(const char*& p)
    {
        if (p >= end || *p != '<')
            return fail_with(err::SYNTAX);
        // The depth is counted on the way in and checked against both the fixed MAX_PARSE_DEPTH
        // and the caller's depth_max; a comment placeholder counts as a node too.
        if (++depth > xml::MAX_PARSE_DEPTH || depth > limits.depth_max || !take_node())
            return fail_with(err::SYNTAX);
        XmlNode* node = element_body(p);
        --depth;
        return node;
    }

    XmlNode* element_body(const char*& p)
    {
        // A comment becomes a nameless node with no text, which the caller links like any other
        // child.
        if (end - p >= 4 && p[1] == '!' && p[2] == '-' && p[3] == '-') {
            const char* close = static_cast<const char*>(memmem(p, std::size_t(end - p), "-->", 3));
            if (!close)
                return fail_with(err::MEMORY);
            p = close + 3;
            XmlNode* n = doc.new_node(0, nullptr, nullptr);
            return n ? n : fail_with(err::MEMORY);
        }
        const char* s = p + 1;
        const char* q = s;
        // The element name runs up to a space, '/' or '>'.
        while (q < end && *q != ' ' && *q != '/' && *q != '>')
            ++q;
        const char *name, *prefix;
        if (!split_name(s, q, &name, &prefix))
            return fail_with(err::MEMORY);
        XmlNode* node = doc.new_node(0, name, prefix);
        if (!node)
            return fail_with(err::MEMORY);
        p = q;
        skip_space(p);
        // Attributes and child elements share one list, and tail keeps both in document order
        // without walking the list for each link.
        XmlNode* tail = nullptr; // last child linked so far
        // Each pass reads one attribute of the form name = "value" or name = 'value', with spaces
        // allowed around '='.
        while (p < end && *p != '/' && *p != '>') {
            if (!take_node())
                return nullptr;
            const char* a = p;
            while (p < end && *p != '=' && !char_is_space(*p))
                ++p;
            const char *aname, *aprefix;
            if (!split_name(a, p, &aname, &aprefix))
                return fail_with(err::MEMORY);
            skip_space(p);
            if (p >= end || *p != '=')
                return fail_with(err::SYNTAX);
            ++p;
            skip_space(p);
            if (p >= end || (*p != '"' && *p != '\''))
                return fail_with(err::SYNTAX);
            char quote = *p++;
            const char* close = find_char(p, end, quote);
            if (!close)
                return fail_with(err::SYNTAX);
            XmlNode* attr = doc.new_node(xml::FLAG_ATTR, aname, aprefix);
            if (!attr || !(attr->text = decode(p, std::size_t(close - p))))
                return fail_with(err::MEMORY);
            link_after(node, tail, attr);
            tail = attr;
            p = close + 1;
            skip_space(p);
        }
        if (p >= end) // the text ends inside the start tag
            return fail_with(err::SYNTAX);
        // "<name .../>" followed by text is the form XmlWriter produces outside standard mode: the
        // text after the tag, up to the next '<' or the end of input, becomes the element's value.
        if (*p == '/') {
            node->flags = xml::FLAG_TEXT;
            ++p;
            skip_space(p);
            if (p >= end || *p != '>')
                return fail_with(err::SYNTAX);
            ++p;
            const char* lt = find_char(p, end, '<');
            if (!lt)
                lt = end;
            if (!(node->text = decode(p, std::size_t(lt - p))))
                return fail_with(err::MEMORY);
            p = lt;
            return node;
        }
        ++p; // '>'
        const char* lt = find_char(p, end, '<');
        // A '>' followed directly by a closing tag holds text; "<a></a>" stays a plain element
        // with no value.
        if (lt && lt + 1 < end && lt[1] == '/') {
            if (lt > p) {
                node->flags = xml::FLAG_TEXT;
                if (!(node->text = decode(p, std::size_t(lt - p))))
                    return fail_with(err::MEMORY);
            }
            p = lt;
        } else {
            // Otherwise children are read one by one, and any characters between them are skipped
            // by jumping to the next '<'.
            p = lt ? lt : end;
            while (p < end && *p == '<' && !(p + 1 < end && p[1] == '/')) {
                XmlNode* child = element(p);
                if (!child)
                    return nullptr;
                link_after(node, tail, child);
                tail = child;
                const char* next = find_char(p, end, '<');
                p = next ? next : end;
            }
            // Running out of input before a closing tag means the element was never closed.
            if (p >= end)
                return fail_with(err::SYNTAX);
        }
        // The end tag is passed over up to its '>'; if there is none, parsing stops at the end of
        // input.
        const char* gt = find_char(p, end, '>');
        p = gt ? gt + 1 : end;
        return node;
    }
};

int xml::parse_into(const char* text, const char* end, XmlNode** root, const char** end_out,
                    const ParseLimits& limits)
{
    const char* p = text;
    // Skips leading text, the "<?xml ...?>" declaration and comments, stopping at the first '<'
    // followed by a letter; with no such '<', p reaches end and element() fails with err::SYNTAX.
    for (;;) {
        const char* lt = find_char(p, end, '<');
        if (!lt) {
            p = end;
            break;
        }
        if (lt + 1 < end && char_is_alpha(lt[1])) {
            p = lt;
            break;
        }
        p = lt + 1;
    }
    // Limits are set after construction because the aggregate initialiser gives only the document
    // and the end.
    XmlParser parser{*this, end};
    parser.limits = limits;
    XmlNode* node = parser.element(p);
    if (!node)
        return fail(parser.error ? parser.error : err::SYNTAX);
    *root = node;
    // end_out receives the first character after the root's end tag, so trailing text can be
    // handled by the caller.
    if (end_out)
        *end_out = p;
    return 0;
}

int xml::parse(handle_t* out, const char* text, const char** end_out)
{
    return parse(out, text, text ? std::strlen(text) : 0, end_out);
}

int xml::parse(handle_t* out, const char* text, std::size_t length, const char** end_out)
{
    return parse(out, text, length, end_out, ParseLimits());
}

int xml::parse(handle_t* out, const char* text, std::size_t length, const char** end_out, const ParseLimits& limits)
{
    // The previous document is cleared before the arguments are checked, so even a failing call
    // leaves no old tree, and *out stays NO_HANDLE unless the parse succeeds.
    reset_document();
    if (out)
        *out = NO_HANDLE;
    if (!text)
        return fail(err::BAD_PARAMETER);
    XmlNode* root;
    if (parse_into(text, text + length, &root, end_out, limits))
        return 1;
    // A parsed document always lives in slot 0, which is why the handle given back is 0.
    slots_[0].root = root;
    slots_[0].depth = 0;
    if (out)
        *out = 0;
    return 0;
}

int xml::add_subtree_from_text(handle_t h, const char* path, const char* text)
{
    if (bad_handle(h) || !path || !text)
        return fail(err::BAD_PARAMETER);
    XmlNode* parent;
    if (node_for_write(h, path, false, &parent))
        return 1;
    // An attribute or a text element cannot take children, so the parent must be a plain element.
    if (is_attr(parent) || is_text(parent))
        return fail(err::BAD_DATA);
    XmlNode* root;
    // Trailing text after the root of the added text is ignored because no end pointer is asked
    // for.
    if (parse_into(text, text + std::strlen(text), &root, nullptr, ParseLimits()))
        return 1;
    // The new subtree goes after all existing children.
    append_child(parent, root);
    touch();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Serialising: pieces are gathered in a staging area and handed to the string buffer in runs.

struct XmlWriter {
    StrBuf& out;
    bool standard;
    std::size_t total = 0;
    bool failed = false;
    std::size_t used = 0;
    // Pieces are collected here so the string buffer sees a few large appends instead of many
    // small ones.
    char stage[8192];

    void flush()
    {
        if (used && !out.append(stage, used))
            failed = true;
        used = 0;
    }

    void put(const char* s, std::size_t n)
    {
        // total counts every byte asked for, even after an append failed, and write_text only
        // reports it when nothing failed.
        total += n;
        if (used + n > sizeof stage) {
            flush();
            // A piece larger than the whole stage is appended directly after the staged bytes are
            // flushed, which keeps the output in order.
            if (n > sizeof stage) {
                if (!out.append(s, n))
                    failed = true;
                return;
            }
        }
        std::memcpy(stage + used, s, n);
        used += n;
    }
    void put(const char* s) { put(s, std::strlen(s)); }

    void escaped(const char* s)
    {
        if (!s)
            return;
        // The table of the five escaped characters is built once, on first use.
        static const bool* special = [] {
            static bool t[256] = {};
            for (unsigned char c : std::string_view("&<>\"'"))
                t[c] = true;
            return t;
        }();
        // run marks the start of the stretch with nothing to escape, so each plain stretch is
        // written with a single put.
        const char* run = s;
        for (;; ++s) {
            unsigned char c = (unsigned char)*s;
            if (c == 0)
                break;
            if (!special[c])
                continue;
            put(run, std::size_t(s - run));
            switch (c) {
            case '&': put("&amp;", 5); break;
            case '<': put("&lt;", 4); break;
            case '>': put("&gt;", 4); break;
            case '"': put("&quot;", 6); break;
            default: put("&apos;", 6); break;
            }
            run = s + 1;
        }
        put(run, std::size_t(s - run));
    }

    void indent(int level)
    {
        static const char spaces[] = "                                                                ";
        if (!standard)
            return;
        // Two spaces per level, capped at MAX_INDENT_LEVELS, written in pieces of at most 64, the
        // length of spaces.
        std::size_t n = std::size_t(level > xml::MAX_INDENT_LEVELS ? xml::MAX_INDENT_LEVELS : level) * 2;
        while (n) {
            std::size_t k = n < 64 ? n : 64;
            put(spaces, k);
            n -= k;
        }
    }

    void qualified(const XmlNode* n)
    {
        if (n->prefix && *n->prefix) {
            put(n->prefix);
            put(":", 1);
        }
        if (n->name)
            put(n->name);
    }

    void element(const XmlNode* e, int level)
    {
        indent(level);
        put("<", 1);
        qualified(e);
        for (const XmlNode* a = e->child; a; a = a->next) {
            if (!is_attr(a))
                continue;
            put(" ", 1);
            qualified(a);
            put("=\"", 2);
            escaped(a->text);
            put("\"", 1);
        }
        bool text = is_text(e);
        // Outside standard mode a text element is written as "<name/>value", with no end tag,
        // matching what the parser reads back.
        if (text && !standard)
            put("/>", 2);
        else
            put(">", 1);
        if (text) {
            escaped(e->text);
            if (!standard)
                return;
        } else if (e->child) {
            if (standard)
                put("\r\n", 2);
            // Attributes sit in the same list and were written inside the start tag, so they are
            // skipped here.
            for (const XmlNode* c = e->child; c; c = c->next)
                if (!is_attr(c))
                    element(c, level + 1);
            indent(level);
        }
        put("</", 2);
        qualified(e);
        put(">", 1);
        if (standard)
            put("\r\n", 2);
    }
};

int xml::write_text(handle_t h, const char* path, int mode, StrBuf& out, std::size_t* total)
{
    if (bad_handle(h))
        return fail(err::BAD_PARAMETER);
    XmlNode* node = slots_[h].root;
    if (path && node_at(h, path, &node))
        return 1;
    // The stage starts zeroed, and the standard flag selects the declaration, indentation and CRLF
    // line ends.
    XmlWriter w{out, mode == MODE_STANDARD, 0, false, 0, {}};
    if (w.standard)
        w.put("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n");
    // With no node only the declaration (in standard mode) or nothing at all is written.
    if (node)
        w.element(node, 0);
    w.flush();
    if (w.failed)
        return fail(err::MEMORY);
    *total = w.total;
    return 0;
}

namespace {
void join(StrBuf& sb, char* dst)
{
    // Copies each piece the string buffer holds in order; dst must have room for all of them plus
    // the terminator.
    for (const char* s = sb.first(); s; s = sb.next()) {
        std::size_t n = std::strlen(s);
        std::memcpy(dst, s, n);
        dst += n;
    }
    *dst = 0;
}
} // namespace

// Writes the text form and joins it, with its terminator, into the room reserve(total) gives
// for total + 1 bytes; reserve returns null after setting the error code.
template <typename Reserve>
int xml::write_joined(handle_t h, const char* path, int mode, Reserve reserve)
{
    StrBuf sb(16384);
    std::size_t total;
    if (write_text(h, path, mode, sb, &total))
        return 1;
    // reserve sees the exact text length, and join then writes total + 1 bytes.
    char* dst = reserve(total);
    if (!dst)
        return 1;
    join(sb, dst);
    return 0;
}

int xml::to_string(handle_t h, const char* path, char** out, int mode)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = nullptr;
    return write_joined(h, path, mode, [&](std::size_t total) -> char* {
        // The caller owns the heap block; on failure *out stays null and the error code is
        // err::MEMORY.
        auto* text = static_cast<char*>(heap_request(total + 1));
        if (!text)
            fail(err::MEMORY);
        return *out = text;
    });
}

int xml::to_buffer(handle_t h, const char* path, char* buf, std::size_t size, int mode)
{
    if (!buf)
        return fail(err::BAD_PARAMETER);
    return write_joined(h, path, mode, [&](std::size_t total) -> char* {
        // The buffer must hold the text and its terminator: a 10-byte text needs size of at least
        // 11.
        if (total + 1 > size) {
            fail(err::BUFFER_LENGTH);
            return nullptr;
        }
        return buf;
    });
}

int xml::to_std_string(handle_t h, const char* path, std::string* out, int mode)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    // The text is appended after what out already holds: with "ab" and a 5-byte text, out grows to
    // 8, the text and terminator fill bytes 2 to 7, and pop_back leaves size 7.
    std::size_t at = out->size();
    if (write_joined(h, path, mode, [&](std::size_t total) {
            out->resize(at + total + 1);
            return out->data() + at;
        }))
        return 1;
    out->pop_back(); // the terminator join wrote
    return 0;
}
