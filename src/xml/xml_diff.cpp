// Change markers: attributes "__different__" (elements) and "<name>__different__" (attributes)
// with the value "yes" mark what a working document changed against a reference document.
#include "xml/xml.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"
#include "xml/xml_node.h"

#include <cstring>
#include <string>
#include <vector>

using namespace xmlimpl;

namespace {

const char MARK[] = "__different__";

// A marker is any attribute whose name contains the marker text anywhere and whose value is
// exactly "yes"; a marker holding any other value does not count.
bool is_mark(const XmlNode* n)
{
    return is_attr(n) && n->name && std::strstr(n->name, MARK) && n->text &&
           std::strcmp(n->text, "yes") == 0;
}

// Searches e's children and their subtrees recursively and stops at the first marker found.
bool tree_has_mark(const XmlNode* e)
{
    for (const XmlNode* c = e->child; c; c = c->next)
        if (is_mark(c) || (c->child && tree_has_mark(c)))
            return true;
    return false;
}

} // namespace

int xml::set_text_diff(handle_t h, xml* ref, handle_t ref_h, const char* path, const char* text)
{
    if (bad_handle(h) || !ref || !path)
        return fail(err::BAD_PARAMETER);
    std::string plain;
    // The path is resolved once so that the marker and the written value address the same element;
    // the reference lookup still uses the caller's path with ref_h.
    if (resolved_path(h, path, &plain))
        return 1;
    std::string mark = plain + "/" + MARK;
    if (!text)
        text = "";
    char* old = nullptr;
    // Any non-zero result from the reference lookup just means the value is absent there, not an
    // error for this call.
    bool in_ref = quietly([&] { return ref->get_text_copy(ref_h, path, &old); }) == 0;
    bool equal = in_ref && std::strcmp(old ? old : "", text) == 0;
    mem_free(old);
    if (equal) {
        // Back to the reference value: unmarked, and the working document holds that value.
        if (remove(h, mark.c_str()))
            return 1;
        // An empty text that matches the reference creates no element; an existing element or a
        // non-empty text is rewritten to the reference value.
        return exists(h, plain.c_str()) || *text ? set_text(h, plain.c_str(), text) : 0;
    }
    // The value differs: if the reference has it or the new text is non-empty, the text is written
    // and marked; otherwise both sides are empty and only a stale marker is removed.
    if (in_ref || *text) {
        if (set_text(h, plain.c_str(), text))
            return 1;
        return set_attr_bool(h, mark.c_str(), true);
    }
    return remove(h, mark.c_str());
}

int xml::set_wide_text_diff(handle_t h, xml* ref, handle_t ref_h, const char* path,
                            const char16_t* text)
{
    return with_utf8(text, [&](const char* utf8) { return set_text_diff(h, ref, ref_h, path, utf8); });
}

int xml::set_bool_diff(handle_t h, xml* ref, handle_t ref_h, const char* path, bool value)
{
    return set_text_diff(h, ref, ref_h, path, value ? "yes" : "no");
}

int xml::set_attr_diff(handle_t h, xml* ref, handle_t ref_h, const char* path, const char* text)
{
    if (bad_handle(h) || !ref || !path)
        return fail(err::BAD_PARAMETER);
    std::string plain;
    if (resolved_path(h, path, &plain))
        return 1;
    // The attribute marker appends the marker text directly to the attribute path, with no "/" in
    // between, unlike the element marker.
    std::string mark = plain + MARK;
    if (!text)
        text = "";
    char value[257];
    bool in_ref = quietly([&] { return ref->get_attr(ref_h, path, value, sizeof value); }) == 0;
    // Unlike set_text_diff, any differing value is written and marked, even an empty one that the
    // reference lacks.
    if (in_ref && std::strcmp(value, text) == 0) {
        if (remove(h, mark.c_str()))
            return 1;
        return exists(h, plain.c_str()) ? set_attr(h, plain.c_str(), text) : 0;
    }
    if (set_attr(h, plain.c_str(), text))
        return 1;
    return set_attr_bool(h, mark.c_str(), true);
}

bool xml::is_different(handle_t h, const char* path)
{
    if (bad_handle(h) || !path) {
        fail(err::BAD_PARAMETER);
        return false;
    }
    // The element form of the marker is checked first; only when it is absent is the attribute
    // form, path plus marker, read.
    std::string element_mark = std::string(path) + "/" + MARK;
    if (quietly([&] { return exists(h, element_mark.c_str()); }))
        return get_attr_bool(h, element_mark.c_str());
    return get_attr_bool(h, (std::string(path) + MARK).c_str());
}

bool xml::has_diff(handle_t h)
{
    // An invalid handle or an empty document reports no differences and sets no error.
    if (bad_handle(h) || !slots_[h].root)
        return false;
    return tree_has_mark(slots_[h].root);
}

int xml::remove_diff(handle_t h)
{
    if (bad_handle(h))
        return fail(err::BAD_PARAMETER);
    if (!slots_[h].root)
        return fail(err::BAD_DATA);
    // Depth-first with an explicit stack of parents.
    std::vector<XmlNode*> todo{slots_[h].root};
    while (!todo.empty()) {
        XmlNode* e = todo.back();
        todo.pop_back();
        for (XmlNode* c = e->child; c;) {
            // next is saved first because unlink_and_free frees the marker node c.
            XmlNode* next = c->next;
            if (is_mark(c))
                unlink_and_free(e, c);
            else if (c->child)
                todo.push_back(c);
            c = next;
        }
    }
    return 0;
}
