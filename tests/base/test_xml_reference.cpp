// The xml text forms checked against real XML tools: xmllint must accept both forms of random
// documents built through the xml interface, pugixml must read them as the same tree, and
// documents that pugixml writes must read back as the same tree through our parser.
#include "xml/xml.h"

#include "Sys/SysMem.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef OSM_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// A model of a document as the xml interface builds it.

struct Attr {
    std::string prefix, name, value;
    bool operator==(const Attr&) const = default;
};

struct MNode {
    std::string prefix, name;
    bool is_text = false;
    std::string text;
    std::vector<Attr> attrs;
    std::vector<MNode> kids;
    std::string uri; // set for elements that declare their own prefix
    bool declares = false;
};

std::string qualified(const std::string& prefix, const std::string& name)
{
    return prefix.empty() ? name : prefix + ":" + name;
}

const char* const kLeafNames[] = {"item", "t", "größe", "v"};
const char* const kGroupNames[] = {"list", "group", "g"};
const char* const kAttrNames[] = {"id", "key", "état", "x-y", "a.b", "n"};
const char* const kTextPieces[] = {"a",  "Zq", "0", "42", " ",  "&",  "<",  ">",    "\"",  "'",
                                   "é", "日本", "€", "😀", "\t", "\n", "\r", "&amp;", "]]>", "x y"};

class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }

    std::string text(bool allow_empty = true)
    {
        if (allow_empty && chance(15))
            return {};
        std::string s;
        int n = 1 + pick(6);
        for (int i = 0; i < n; ++i)
            s += kTextPieces[pick(int(std::size(kTextPieces)))];
        return s;
    }

    // A random element (not yet ordered as the interface orders same-named children).
    MNode element(const std::string& name, const std::string& prefix, int level, bool leaf)
    {
        MNode n;
        n.name = name;
        n.prefix = prefix;
        if (chance(40)) {
            std::vector<int> used;
            int k = 1 + pick(3);
            for (int i = 0; i < k; ++i) {
                int a = pick(int(std::size(kAttrNames)));
                if (std::find(used.begin(), used.end(), a) != used.end())
                    continue;
                used.push_back(a);
                n.attrs.push_back({"", kAttrNames[a], text()});
            }
        }
        if (leaf) {
            n.is_text = true;
            n.text = text();
            return n;
        }
        if (level >= 5)
            return n;
        int kids = pick(6);
        for (int i = 0; i < kids; ++i) {
            if (chance(10)) {
                std::string ns = "ns" + std::to_string(++ns_counter_);
                std::string p = "p" + std::to_string(ns_counter_);
                MNode k = element(ns, p, level + 1, chance(30));
                k.declares = true;
                k.uri = "urn:test:" + p;
                n.kids.push_back(std::move(k));
            } else if (chance(55)) {
                n.kids.push_back(element(kLeafNames[pick(int(std::size(kLeafNames)))], prefix,
                                         level + 1, true));
            } else {
                n.kids.push_back(element(kGroupNames[pick(int(std::size(kGroupNames)))], prefix,
                                         level + 1, false));
            }
        }
        order_kids(n);
        return n;
    }

    // Appending links a child behind the last same-named one, so the model takes that order.
    static void order_kids(MNode& n)
    {
        std::vector<MNode> out;
        for (MNode& k : n.kids) {
            auto at = out.end();
            for (auto it = out.begin(); it != out.end(); ++it)
                if (it->name == k.name)
                    at = it + 1;
            out.insert(at, std::move(k));
        }
        n.kids = std::move(out);
    }

    MNode document()
    {
        MNode root = element("root", chance(25) ? "r" : "", 0, false);
        if (!root.prefix.empty()) {
            root.declares = true;
            root.uri = "urn:test:root";
        }
        return root;
    }

private:
    std::mt19937 rng_;
    int ns_counter_ = 0;
};

// A chain of nested groups deeper than the indentation of the standard form goes.
MNode deep_chain(int levels)
{
    MNode root;
    root.name = "root";
    MNode* at = &root;
    for (int i = 0; i < levels; ++i) {
        at->kids.push_back(MNode{});
        at = &at->kids.back();
        at->name = "g";
    }
    at->attrs.push_back({"", "id", "bottom & <end>"});
    MNode leaf;
    leaf.name = "t";
    leaf.is_text = true;
    leaf.text = "deep 'text'";
    at->kids.push_back(leaf);
    MNode empty;
    empty.name = "g";
    empty.attrs.push_back({"", "n", "only attributes"});
    at->kids.push_back(empty);
    return root;
}

// Builds the element at handle h (its root is the element) and its subtree through paths.
void build_into(xml& doc, xml::handle_t h, MNode& m)
{
    for (const Attr& a : m.attrs) {
        if (a.prefix.empty()) {
            ASSERT_EQ(0, doc.set_attr(h, (m.name + "/" + a.name).c_str(), a.value.c_str()));
        }
    }
    if (m.is_text) {
        ASSERT_EQ(0, doc.set_text(h, m.name.c_str(), m.text.c_str()));
    }
    for (MNode& k : m.kids) {
        xml::handle_t hk;
        if (k.declares) {
            ASSERT_EQ(0, doc.create_child(&hk, h, m.name.c_str(), k.name.c_str(), k.prefix.c_str(),
                                          k.uri.c_str()));
            k.declares = false; // create_child has written the declaration
            k.attrs.insert(k.attrs.begin(), Attr{"xmlns", k.prefix, k.uri});
        } else {
            std::string path = m.name + "/" + k.name;
            ASSERT_EQ(0, doc.append(h, path.c_str()));
            ASSERT_EQ(0, doc.open_handle(&hk, h, path.c_str()));
        }
        build_into(doc, hk, k);
        doc.close_handle(hk);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

// A deep chain cannot hold a handle per level: it walks down with two.
void build_chain(xml& doc, MNode& root)
{
    ASSERT_EQ(0, doc.create(nullptr, root.name.c_str()));
    xml::handle_t h = 0;
    MNode* m = &root;
    while (m->kids.size() == 1) {
        MNode& k = m->kids[0];
        std::string path = m->name + "/" + k.name;
        xml::handle_t hk;
        ASSERT_EQ(0, doc.append(h, path.c_str()));
        ASSERT_EQ(0, doc.open_handle(&hk, h, path.c_str()));
        doc.close_handle(h);
        h = hk;
        m = &k;
    }
    build_into(doc, h, *m);
    doc.close_handle(h);
}

void build_document(xml& doc, MNode& root)
{
    if (root.declares) {
        ASSERT_EQ(0, doc.create(nullptr, root.name.c_str(), root.prefix.c_str(), root.uri.c_str()));
        root.declares = false;
        root.attrs.insert(root.attrs.begin(), Attr{"xmlns", root.prefix, root.uri});
    } else {
        ASSERT_EQ(0, doc.create(nullptr, root.name.c_str()));
    }
    build_into(doc, 0, root);
}

std::string text_form(xml& doc, int mode)
{
    std::string s;
    EXPECT_EQ(0, doc.to_std_string(0, nullptr, &s, mode));
    return s;
}

// ---------------------------------------------------------------------------------------------
// What a reference parser sees of an element: a text, nothing, or child elements.

struct Seen {
    enum Kind { EMPTY, TEXT, CHILDREN } kind = EMPTY;
    std::string qname;
    std::vector<Attr> attrs;
    std::string text;
    std::vector<Seen> kids;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    os << "<" << s.qname;
    for (const Attr& a : s.attrs)
        os << " " << qualified(a.prefix, a.name) << "=[" << a.value << "]";
    os << ">";
    if (s.kind == Seen::TEXT)
        os << "[" << s.text << "]";
    for (const Seen& k : s.kids)
        os << k;
    return os << "</" << s.qname << ">";
}

std::string indentation(int level)
{
    return std::string(std::size_t(std::min(level, xml::MAX_INDENT_LEVELS)) * 2, ' ');
}

// What the standard form of m means to an XML parser that keeps a lone white-space text: an
// element with attributes and no children has its line break and indentation as text.
Seen expect_standard(const MNode& m, int level)
{
    Seen s;
    s.qname = qualified(m.prefix, m.name);
    s.attrs = m.attrs;
    if (m.is_text) {
        s.kind = m.text.empty() ? Seen::EMPTY : Seen::TEXT;
        s.text = m.text;
    } else if (!m.kids.empty()) {
        s.kind = Seen::CHILDREN;
        for (const MNode& k : m.kids)
            s.kids.push_back(expect_standard(k, level + 1));
    } else if (!m.attrs.empty()) {
        s.kind = Seen::TEXT;
        s.text = "\r\n" + indentation(level);
    }
    return s;
}

Seen expect_compact(const MNode& m)
{
    Seen s;
    s.qname = qualified(m.prefix, m.name);
    s.attrs = m.attrs;
    if (m.is_text) {
        s.kind = m.text.empty() ? Seen::EMPTY : Seen::TEXT;
        s.text = m.text;
    } else if (!m.kids.empty()) {
        s.kind = Seen::CHILDREN;
        for (const MNode& k : m.kids)
            s.kids.push_back(expect_compact(k));
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// xmllint

std::string shell_quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

TEST(XmlReference, XmllintAcceptsBothFormsOfRandomDocuments)
{
    if (!command_exists("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    TempDir dir;
    std::string files;
    auto store = [&](const std::string& name, const std::string& text) {
        write_file_text(dir / name, text);
        files += " " + shell_quote((dir / name).string());
    };
    for (unsigned seed = 1; seed <= 60; ++seed) {
        Generator gen(seed);
        MNode model = gen.document();
        xml doc;
        build_document(doc, model);
        ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
        store("std_" + std::to_string(seed) + ".xml", text_form(doc, xml::MODE_STANDARD));
        store("compact_" + std::to_string(seed) + ".xml", text_form(doc, xml::MODE_COMPACT));
    }
    MNode chain = deep_chain(150);
    xml deep;
    build_chain(deep, chain);
    ASSERT_FALSE(HasFatalFailure());
    store("deep_std.xml", text_form(deep, xml::MODE_STANDARD));
    store("deep_compact.xml", text_form(deep, xml::MODE_COMPACT));

    std::string output;
    int status = run_command("xmllint --noout" + files + " 2>&1", &output);
    EXPECT_EQ(0, status) << output;
    EXPECT_EQ("", output);
}

// ---------------------------------------------------------------------------------------------
// pugixml

// Hundreds of distinct names: the table of interned names grows many times between nodes and
// values of odd sizes in the arena (the sanitizer build checks the alignment of its entries).
TEST(XmlReference, ManyDistinctNamesReadAndWriteBack)
{
    std::string text = "<root>";
    for (int i = 0; i < 300; ++i)
        text += "<e" + std::to_string(i) + " a" + std::to_string(i) + "=\"" + std::string(std::size_t(i % 7), 'v') +
                "\">" + std::to_string(i) + "</e" + std::to_string(i) + ">";
    text += "</root>";
    xml doc;
    ASSERT_EQ(0, doc.parse(nullptr, text.c_str()));
    std::string compact = text_form(doc, xml::MODE_COMPACT);
    xml back;
    ASSERT_EQ(0, back.parse(nullptr, compact.c_str()));
    EXPECT_EQ(compact, text_form(back, xml::MODE_COMPACT));
    char buf[16];
    ASSERT_EQ(0, doc.get_text(0, "root/e299", buf, sizeof buf));
    EXPECT_STREQ("299", buf);
    ASSERT_EQ(0, doc.get_attr(0, "root/e150/a150", buf, sizeof buf));
    EXPECT_STREQ("vvv", buf); // 150 % 7 letters
}

#ifdef OSM_HAVE_PUGIXML

// Standard form: the formatting white space between elements is dropped, a lone text is kept.
constexpr unsigned kStandardOptions = pugi::parse_escapes | pugi::parse_ws_pcdata_single;
// Compact form: there is no formatting white space, so every text counts.
constexpr unsigned kCompactOptions = pugi::parse_escapes | pugi::parse_ws_pcdata;

std::vector<Attr> attrs_of(const pugi::xml_node& n)
{
    std::vector<Attr> out;
    for (const pugi::xml_attribute& a : n.attributes()) {
        std::string q = a.name();
        auto colon = q.rfind(':');
        if (colon == std::string::npos)
            out.push_back({"", q, a.value()});
        else
            out.push_back({q.substr(0, colon), q.substr(colon + 1), a.value()});
    }
    return out;
}

// Reads an element as an XML parser sees the standard form (or any ordinary document).
Seen seen_standard(const pugi::xml_node& n)
{
    Seen s;
    s.qname = n.name();
    s.attrs = attrs_of(n);
    for (const pugi::xml_node& c : n.children()) {
        if (c.type() == pugi::node_pcdata) {
            s.kind = Seen::TEXT;
            s.text += c.value();
        } else if (c.type() == pugi::node_element) {
            s.kind = Seen::CHILDREN;
            s.kids.push_back(seen_standard(c));
        } else {
            ADD_FAILURE() << "unexpected node of type " << c.type();
        }
    }
    if (s.kind == Seen::CHILDREN && !s.text.empty())
        ADD_FAILURE() << "mixed content in " << s.qname;
    return s;
}

// Reads an element of the compact form: "<a/>text" is the text element a with that text.
Seen seen_compact(const pugi::xml_node& n)
{
    Seen s;
    s.qname = n.name();
    s.attrs = attrs_of(n);
    for (const pugi::xml_node& c : n.children()) {
        if (c.type() == pugi::node_element) {
            s.kind = Seen::CHILDREN;
            s.kids.push_back(seen_compact(c));
        } else if (c.type() == pugi::node_pcdata) {
            pugi::xml_node before = c.previous_sibling();
            if (!before || before.type() != pugi::node_element || before.first_child()) {
                ADD_FAILURE() << "text not behind an empty element in " << s.qname;
                continue;
            }
            s.kids.back().kind = Seen::TEXT;
            s.kids.back().text = c.value();
        } else {
            ADD_FAILURE() << "unexpected node of type " << c.type();
        }
    }
    return s;
}

Seen pugi_read(const std::string& text, unsigned options, bool compact)
{
    pugi::xml_document d;
    pugi::xml_parse_result r = d.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    EXPECT_TRUE(r) << r.description() << " at " << r.offset;
    pugi::xml_node root = d.document_element();
    return compact ? seen_compact(root) : seen_standard(root);
}

TEST(XmlReference, PugixmlReadsTheSameTreeFromBothForms)
{
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator gen(seed);
        MNode model = gen.document();
        xml doc;
        build_document(doc, model);
        ASSERT_FALSE(HasFatalFailure());
        std::string standard = text_form(doc, xml::MODE_STANDARD);
        std::string compact = text_form(doc, xml::MODE_COMPACT);
        EXPECT_EQ(expect_standard(model, 0), pugi_read(standard, kStandardOptions, false));
        EXPECT_EQ(expect_compact(model), pugi_read(compact, kCompactOptions, true));

        // Our own parser reads the compact form back to a document that writes the same bytes
        // in both forms. The standard form writes a text element with an empty value as start
        // tag and end tag, which reads back as a plain element; with attributes that one is
        // written across two lines, so the standard form is stable from its second reading on.
        xml back;
        ASSERT_EQ(0, back.parse(nullptr, standard.c_str()));
        std::string again = text_form(back, xml::MODE_STANDARD);
        ASSERT_EQ(0, back.parse(nullptr, again.c_str()));
        EXPECT_EQ(again, text_form(back, xml::MODE_STANDARD));
        ASSERT_EQ(0, back.parse(nullptr, compact.c_str()));
        EXPECT_EQ(compact, text_form(back, xml::MODE_COMPACT));
        EXPECT_EQ(standard, text_form(back, xml::MODE_STANDARD));
        if (HasFailure())
            break;
    }
}

TEST(XmlReference, PugixmlReadsADeepChain)
{
    MNode chain = deep_chain(200);
    xml doc;
    build_chain(doc, chain);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(expect_standard(chain, 0),
              pugi_read(text_form(doc, xml::MODE_STANDARD), kStandardOptions, false));
    EXPECT_EQ(expect_compact(chain),
              pugi_read(text_form(doc, xml::MODE_COMPACT), kCompactOptions, true));
}

// Random documents written by pugixml without formatting: no mixed content, texts without
// control characters in attributes (pugixml writes those as character references by number,
// which this parser keeps as they stand).
void random_pugi_element(Generator& gen, pugi::xml_node n, int level)
{
    static const char* const names[] = {"item", "p:item", "list", "größe", "x-y"};
    int attrs = gen.pick(4);
    for (int i = 0; i < attrs; ++i) {
        std::string name = std::string(i % 2 ? "q:" : "") + kAttrNames[gen.pick(6)] + std::to_string(i);
        std::string value = gen.text();
        for (char& c : value)
            if (c == '\t' || c == '\n' || c == '\r')
                c = '_';
        n.append_attribute(name.c_str()).set_value(value.c_str());
    }
    int shape = gen.pick(3);
    if (shape == 0 || level >= 6) {
        n.append_child(pugi::node_pcdata).set_value(gen.text(false).c_str());
    } else if (shape == 1) {
        for (int i = 0, k = 1 + gen.pick(5); i < k; ++i)
            random_pugi_element(gen, n.append_child(names[gen.pick(int(std::size(names)))]), level + 1);
    } // shape 2: an empty element
}

// Our parser's tree as seen through the interface: names, prefixes, attribute values and texts,
// walking the children with first_child/next_sibling.
void walk_ours(xml& doc, xml::handle_t h, const pugi::xml_node& expected)
{
    char buf[4096];
    ASSERT_EQ(0, doc.get_root_name(h, buf, sizeof buf));
    std::string name = buf;
    ASSERT_EQ(0, doc.get_root_prefix(h, buf, sizeof buf));
    EXPECT_EQ(std::string(expected.name()), qualified(buf, name));
    for (const pugi::xml_attribute& a : expected.attributes()) {
        std::string q = a.name();
        std::string path = name + "/" + q.substr(q.rfind(':') + 1);
        ASSERT_EQ(0, doc.get_attr(h, path.c_str(), buf, sizeof buf)) << path;
        EXPECT_EQ(std::string(a.value()), buf) << path;
    }
    pugi::xml_node first = expected.first_child();
    if (first.type() == pugi::node_pcdata) {
        ASSERT_EQ(0, doc.get_text(h, name.c_str(), buf, sizeof buf));
        EXPECT_EQ(std::string(first.value()), buf);
        return;
    }
    if (!first) { // "<a />" reads as a text element with an empty value
        ASSERT_EQ(0, doc.get_text(h, name.c_str(), buf, sizeof buf));
        EXPECT_EQ("", std::string(buf));
        return;
    }
    int rc = doc.first_child(h, name.c_str());
    for (const pugi::xml_node& c : expected.children()) {
        ASSERT_EQ(0, rc) << "missing child " << c.name();
        ASSERT_EQ(0, doc.get_cursor_path(h, buf, sizeof buf));
        xml::handle_t hk;
        ASSERT_EQ(0, doc.open_handle(&hk, h, buf));
        walk_ours(doc, hk, c);
        doc.close_handle(hk);
        rc = doc.next_sibling(h, name.c_str());
    }
    EXPECT_NE(0, rc) << "extra child under " << name;
}

TEST(XmlReference, OurParserReadsDocumentsWrittenByPugixml)
{
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator gen(seed);
        pugi::xml_document d;
        random_pugi_element(gen, d.append_child("root"), 0);
        std::ostringstream os;
        d.save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        std::string text = os.str();

        xml doc;
        ASSERT_EQ(0, doc.parse(nullptr, text.c_str())) << text;
        walk_ours(doc, 0, d.document_element());
        // Written back in the standard form, pugixml sees the tree it wrote.
        EXPECT_EQ(seen_standard(d.document_element()),
                  pugi_read(text_form(doc, xml::MODE_STANDARD), kStandardOptions, false));
        if (HasFailure())
            break;
    }
}

#endif // OSM_HAVE_PUGIXML

} // namespace
