// The xml editing calls under a fuzz-chosen sequence of edits on a small document: each step is
// an operation byte, a path byte (elements a, b, c, d nested up to four deep, with "[n]" and
// "[=text]" predicates), and for texts a length byte and that many bytes mapped onto an alphabet
// that holds the markup characters. A value that was set must read back at once; at the end the
// document must write in both forms, and each form must read back to the same text. The copy step
// may copy the document into itself, doubling it; it copies only while the document's text is
// within a budget, so the document stays small and a slow run means a slow library.
#include "Sys/SysMem.h"
#include "Sys/SysTime.h"
#include "xml/xml.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const PATHS[] = {
    "r",         "r/a",       "r/b",     "r/a/c",   "r/b/c",   "r/a/c/d", "r/a[2]",    "r/a[1]/c",
    "r/b[=x<]",  "r/c[3]",    "r/a/a",   "r/d/d/d", "r/b[2]/c", "r/a[id=1]", "r/c",     "r/b/d",
};
constexpr std::size_t PATH_COUNT = sizeof PATHS / sizeof *PATHS;
const char ALPHABET[] = "ab1 <>&\"';=#x\n\t";
// The copy step copies only while the compact text is at most this long (the document then stays
// below twice the budget plus what one step adds).
constexpr std::size_t COPY_BUDGET = 16 << 10;

struct Input {
    const uint8_t* p;
    std::size_t n;
    int byte() { return n ? (--n, *p++) : -1; }
    std::string text()
    {
        int len = byte();
        std::string t;
        for (int i = 0; i < (len < 0 ? 0 : len % 24); ++i) {
            int b = byte();
            if (b < 0)
                break;
            // Now and then a character of two bytes.
            if (b == 255)
                t += "\xc3\xa9";
            else
                t += ALPHABET[b % (sizeof ALPHABET - 1)];
        }
        return t;
    }
};

[[noreturn]] void fault(const char* what, const std::string& a, const std::string& b)
{
    std::fprintf(stderr, "%s\n--- expected\n%s\n--- got\n%s\n", what, a.c_str(), b.c_str());
    std::abort();
}

// The compact text with every "<x></x>" written as "<x/>".
std::string without_empty_pairs(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t close = text.find('>', i);
        if (text[i] == '<' && close != std::string::npos && text[i + 1] != '/' && text[close - 1] != '/') {
            std::string name = text.substr(i + 1, close - i - 1);
            std::string end = "</" + name + ">";
            if (name.find(' ') == std::string::npos && text.compare(close + 1, end.size(), end) == 0) {
                out += "<" + name + "/>";
                i = close + 1 + end.size();
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

std::string written(xml& doc, int mode)
{
    std::string s;
    if (doc.to_std_string(0, nullptr, &s, mode) != 0)
        fault("the edited document cannot be written", "", "");
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in{data, size};
    xml doc;
    if (doc.create_h0("r") != 0)
        std::abort();
    int steps = 0;
    for (int op; (op = in.byte()) >= 0 && steps < 64; ++steps) {
        int pb = in.byte();
        const std::string path = PATHS[(pb < 0 ? 0 : pb) % PATH_COUNT];
        // A value set through a path that selects by value may leave that path's selection.
        const bool stable = path.find('=') == std::string::npos;
        switch (op % 14) {
        case 0: {
            std::string t = in.text();
            char* got = nullptr;
            if (doc.set_text_h0(path.c_str(), t.c_str()) == 0 && stable) {
                if (doc.get_text_copy_h0(path.c_str(), &got) != 0 || std::string(got ? got : "") != t)
                    fault("a text set does not read back", t, got ? got : "(none)");
            }
            mem_free(got);
            break;
        }
        case 1: doc.append_h0(path.c_str()); break;
        case 2: doc.insert_before_h0(path.c_str()); break;
        case 3: doc.remove_h0(path.c_str()); break;
        case 4: {
            std::string t = in.text();
            std::string attr = path + "/id";
            char got[256] = "";
            if (doc.set_attr_h0(attr.c_str(), t.c_str()) == 0 && stable &&
                (doc.get_attr_h0(attr.c_str(), got, sizeof got) != 0 || t != got))
                fault("an attribute set does not read back", t, got);
            break;
        }
        case 5: {
            int v = in.byte() * 1000003 - 7;
            int got = 0;
            if (doc.set_int_h0(path.c_str(), v) == 0 && stable && (doc.get_int_h0(path.c_str(), &got) != 0 || got != v))
                fault("a number set does not read back", std::to_string(v), std::to_string(got));
            break;
        }
        case 6: doc.add_int_h0(path.c_str(), in.byte() - 128); break;
        case 7: doc.first_h0(path.c_str()); break;
        case 8: doc.next_h0(path.c_str()); break;
        case 9: {
            xml copy;
            std::string text = written(doc, xml::MODE_COMPACT);
            const char* from = PATHS[std::size_t(in.byte() + 1) % PATH_COUNT];
            if (text.size() > COPY_BUDGET)
                break;
            if (copy.parse(nullptr, text.c_str()) != 0)
                fault("a written document does not parse", text, "");
            doc.copy_subtree_h0(path.c_str(), &copy, from);
            break;
        }
        case 10: doc.sort_h0(path.c_str(), "c", unsigned(in.byte()) & 14u); break;
        case 11: doc.remove_and_next_h0(path.c_str()); break;
        case 12: doc.go_to_h0(path.c_str(), uint32_t(in.byte() & 7)); break;
        case 13: {
            // Whole seconds from 1970 on, as the date form keeps them.
            uint64_t secs = uint64_t(in.byte() & 0x7F) << 24 | uint64_t(in.byte() & 0xFF) << 8;
            SysTime t = SysTime::from_filetime((11644473600ull + secs) * 10000000ull), got;
            if (doc.set_date_h0(path.c_str(), &t) == 0 && stable &&
                (doc.get_date_h0(path.c_str(), &got) != 0 || got.to_filetime() != t.to_filetime()))
                fault("a date set does not read back", std::to_string(t.to_filetime()),
                      std::to_string(got.to_filetime()));
            break;
        }
        }
    }
    // The compact form reads back to the same document. (An element without text may come
    // back as one with empty text: the same document.)
    const std::string compact = written(doc, xml::MODE_COMPACT);
    xml back;
    if (back.parse(nullptr, compact.c_str()) != 0)
        fault("the edited document's compact text does not parse", compact, "");
    const std::string again = written(back, xml::MODE_COMPACT);
    if (without_empty_pairs(again) != without_empty_pairs(compact))
        fault("the edited document does not read back", compact, again);
    // The standard form reads back, and what it reads back to writes the same standard text
    // from then on. (Its line breaks and indentation may become the text of an element that has
    // attributes but no children, so the first reading is not compared with the edited one.)
    std::string standard = written(doc, xml::MODE_STANDARD);
    for (int round = 0; round < 2; ++round) {
        xml reread;
        if (reread.parse(nullptr, standard.c_str()) != 0)
            fault("a standard text does not parse", standard, "");
        std::string next = written(reread, xml::MODE_STANDARD);
        if (round == 1 && next != standard)
            fault("a standard text read back does not reach a fixed point", standard, next);
        standard = next;
    }
    return 0;
}
