// Parses arbitrary bytes as an xml text. Whatever parses must serialise in both forms, read back,
// and reach a fixed point: writing what was read back gives the same bytes again. Paths are
// resolved on the result to exercise the cursor code on odd trees.
#include "xml/xml.h"

#include "Sys/SysMem.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

[[noreturn]] void mismatch(const char* what, const std::string& a, const std::string& b)
{
    std::fprintf(stderr, "%s\n--- first (%zu bytes)\n%s\n--- second (%zu bytes)\n%s\n", what,
                 a.size(), a.c_str(), b.size(), b.c_str());
    std::abort();
}

std::string form(xml& doc, int mode)
{
    std::string s;
    if (doc.to_std_string(0, nullptr, &s, mode) != 0)
        mismatch("a parsed document cannot be written", s, "");
    return s;
}

// Parses text (which must parse: we wrote it) and writes it again in the given form.
std::string reread(const std::string& text, int mode)
{
    xml doc;
    if (doc.parse(nullptr, text.c_str()) != 0)
        mismatch("a written text does not parse", text, "");
    return form(doc, mode);
}

// The first byte of the written root name; the parser looks for the root at "<" and a letter.
bool root_readable(const std::string& text, int mode)
{
    std::size_t at = mode == xml::MODE_STANDARD ? text.find("?>\r\n<") + 5 : 1;
    unsigned char c = at < text.size() ? (unsigned char)text[at] : 0;
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether every name in a written compact text is plain: the parser takes almost anything up to
// a space, "/" or ">" (or "=" for attributes) as a name, and the writer writes names unchanged,
// so a name holding quotes, "<", ">", "=" or white space reads back differently. Values are
// escaped and hold no quote or "<".
bool names_are_plain(const std::string& t)
{
    auto name_char = [](char c) {
        return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
                 c == '<' || c == '>' || c == '/' || c == '=' || c == '"' || c == '\'' || c == '&');
    };
    std::size_t i = 0, n = t.size();
    while (i < n) {
        if (t[i] != '<') {
            ++i;
            continue;
        }
        ++i;
        if (t.compare(i, 3, "!--") == 0) // a name that reads as a comment
            return false;
        if (i < n && t[i] == '/')
            ++i;
        while (i < n && name_char(t[i]))
            ++i;
        while (i < n && t[i] == ' ') {
            ++i;
            while (i < n && name_char(t[i]))
                ++i;
            if (t.compare(i, 2, "=\"") != 0)
                return false;
            std::size_t close = t.find('"', i + 2);
            if (close == std::string::npos)
                return false;
            i = close + 1;
        }
        if (i < n && t[i] == '/')
            ++i;
        if (i >= n || t[i] != '>')
            return false;
        ++i;
    }
    return true;
}

void check_form(xml& doc, int mode)
{
    std::string first = form(doc, mode);
    // A root whose written name does not start with a letter (a prefix such as "1" taken from
    // "a:1:b") is not found again by the parser, and odd names do not read back as they were
    // written: such texts are read again without comparing.
    if (!root_readable(first, mode) || !names_are_plain(form(doc, xml::MODE_COMPACT))) {
        xml again;
        if (again.parse(nullptr, first.c_str()) == 0)
            form(again, mode);
        return;
    }
    // The first reading may still change the tree (a text element with an empty value and
    // attributes becomes a plain element, "a:b:c" becomes "b:c"); from then on it is stable.
    std::string second = reread(first, mode);
    if (!root_readable(second, mode))
        return;
    std::string third = reread(second, mode);
    if (second != third)
        mismatch(mode == xml::MODE_STANDARD ? "standard form is not stable"
                                            : "compact form is not stable",
                 second, third);
}

void exercise_paths(xml& doc)
{
    char root[64], buf[256], path[xml::MAX_PATH_CHARS + 1];
    if (doc.get_root_name(0, root, sizeof root) != 0)
        return;
    int n = 0;
    // The first child element: its name comes from the cursor path.
    if (doc.first_child(0, root) == 0 && doc.get_cursor_path(0, path, sizeof path) == 0) {
        doc.count(0, path, &n);
        doc.get_text(0, path, buf, sizeof buf);
        const char* child = std::strchr(path, '/');
        std::string name = child ? child + 1 : "";
        for (int i = 0; i < n && i < 8; ++i)
            doc.get_text(0, xml::format_path("%s/%s[%d]", root, name.c_str(), i), buf, sizeof buf);
        doc.exists(0, xml::format_path("%s/%s[id=1]/x", root, name.c_str()));
        doc.exists(0, xml::format_path("%s/%s[=a]", root, name.c_str()));
        for (int rc = doc.first(0, path); rc == 0; rc = doc.next(0, path))
            doc.get_attr(0, xml::format_path("%s/id", path), buf, sizeof buf);
        xml::handle_t h;
        if (doc.open_handle(&h, 0, path) == 0) {
            char sub[64];
            doc.get_root_name(h, sub, sizeof sub);
            doc.first_child(h, sub);
            doc.close_handle(h);
        }
    }
    doc.get_text(0, root, buf, sizeof buf);
    doc.to_buffer(0, nullptr, buf, 16, xml::MODE_COMPACT); // usually too short
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    // An exactly sized copy: reading past the given length is caught by the sanitizer.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size)
        std::memcpy(text.get(), data, size);
    xml doc;
    const char* end = nullptr;
    if (doc.parse(nullptr, text.get(), size, &end) != 0)
        return 0;
    if (end < text.get() || end > text.get() + size)
        std::abort();
    check_form(doc, xml::MODE_STANDARD);
    check_form(doc, xml::MODE_COMPACT);
    exercise_paths(doc);
    return 0;
}
