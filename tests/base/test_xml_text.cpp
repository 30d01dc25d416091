/*
 * Tests turning documents into text and back. The compact form (mode 0) writes a text element as
 * "<name/>text" with no white space. The standard form (mode 1) adds an XML declaration, CRLF line
 * ends and two-space indentation. Golden strings pin both forms, and the tests check escaping and
 * the parser's forms and error codes. They also cover nesting limits, subtree insertion from text,
 * and writing a subtree chosen by handle and path.
 */
#include "xml/xml.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Serialises the subtree at handle h and optional path in the given mode, and expects success.
std::string text_of(xml& d, int mode, xml::handle_t h = 0, const char* path = nullptr)
{
    std::string s;
    EXPECT_EQ(d.to_std_string(h, path, &s, mode), 0);
    return s;
}
} // namespace

TEST(XmlText, CryptHeaderCompactGolden)
{
    xml d;
    ASSERT_EQ(d.create_h0("crypt"), 0);
    const std::string checksum = "AbCdEfGhIjKlMnOpQrStUvWxYz0=";
    d.set_text_h0("crypt/method", "AES");
    d.set_text_h0("crypt/size", "1234");
    d.set_text_h0("crypt/checksum", checksum.c_str());
    std::string s = text_of(d, xml::MODE_COMPACT);
    EXPECT_EQ(s, "<crypt><method/>AES<size/>1234<checksum/>" + checksum + "</crypt>");
    // 7 + 9 + 3 + 7 + 4 + 11 + 28 + 8 = 77 bytes.
    EXPECT_EQ(s.size(), 77u);
    char* heap = nullptr;
    ASSERT_EQ(d.to_string_h0(&heap, 0), 0);
    EXPECT_EQ(std::string(heap), s);
    // The heap string from to_string_h0 is released with mem_free.
    mem_free(heap);
    char small[10];
    // 77 bytes do not fit in ten, so the result is BUFFER_LENGTH.
    EXPECT_EQ(d.to_buffer_h0(small, sizeof small, 0), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
    // Parsed back, the same document.
    xml e;
    ASSERT_EQ(e.parse_h0(s.c_str()), 0);
    EXPECT_EQ(text_of(e, 0), s);
}

TEST(XmlText, EnvelopeStandardGolden)
{
    xml d;
    d.create_h0("Envelope");
    d.set_text_h0("Envelope/Header/command", "login");
    d.set_attr_h0("Envelope/Body/id", "7");
    // A null text makes an empty text element, written as start and end tag.
    d.set_text_h0("Envelope/Empty", nullptr);
    d.append_h0("Envelope/Plain");
    // Body has an attribute but no children, so its end tag goes on its own line.
    const char* expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
        "<Envelope>\r\n"
        "  <Header>\r\n"
        "    <command>login</command>\r\n"
        "  </Header>\r\n"
        "  <Body id=\"7\">\r\n"
        "  </Body>\r\n"
        "  <Empty></Empty>\r\n"
        "  <Plain></Plain>\r\n"
        "</Envelope>\r\n";
    EXPECT_EQ(text_of(d, xml::MODE_STANDARD), expected);
    xml e;
    ASSERT_EQ(e.parse_h0(expected), 0);
    // Parsing the standard form and writing it again gives the same bytes.
    EXPECT_EQ(text_of(e, 1), expected);
    char buf[64];
    EXPECT_EQ(e.get_text_h0("Envelope/Header/command", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "login");
}

TEST(XmlText, EscapingAndDecoding)
{
    xml d;
    d.create_h0("r");
    d.set_text_h0("r/t", "a<b&c\"'>");
    d.set_attr_h0("r/at", "a<b&c");
    std::string s = text_of(d, 0);
    // In text all five characters are escaped; the attribute value here only needs &lt; and &amp;.
    EXPECT_EQ(s, "<r at=\"a&lt;b&amp;c\"><t/>a&lt;b&amp;c&quot;&apos;&gt;</r>");
    xml e;
    ASSERT_EQ(e.parse_h0(s.c_str()), 0);
    char buf[64];
    e.get_text_h0("r/t", buf, sizeof buf);
    EXPECT_STREQ(buf, "a<b&c\"'>");
    // One pass; numeric references are copied unchanged.
    ASSERT_EQ(e.parse_h0("<r><t>&amp;lt;&#65;&bogus;</t></r>"), 0);
    e.get_text_h0("r/t", buf, sizeof buf);
    // &amp;lt; decodes only to &lt;, and the unknown reference is kept as it stands.
    EXPECT_STREQ(buf, "&lt;&#65;&bogus;");
}

TEST(XmlText, ParserForms)
{
    xml d;
    char buf[64];
    // Declaration and BOM are skipped; single quotes are written back as double quotes.
    ASSERT_EQ(d.parse_h0("\xEF\xBB\xBF<?xml version='1.0'?><a x='1'><b></b><c/><d/>t</x></a>"), 0);
    EXPECT_EQ(text_of(d, 0), "<a x=\"1\"><b></b><c/><d/>t</a>");
    // A compact empty text element stays one; an empty-element tag followed by white space keeps it.
    ASSERT_EQ(d.parse_h0("<a>\r\n  <b/>\r\n  <c>x</c>\r\n</a>"), 0);
    EXPECT_EQ(d.get_text_h0("a/b", buf, sizeof buf), 0);
    // The white space behind <b/> becomes b's text.
    EXPECT_STREQ(buf, "\r\n  ");
    // End tag names are not compared; text before children is dropped.
    ASSERT_EQ(d.parse_h0("<a>lost<b>x</c>between<e>y</e></z>"), 0);
    EXPECT_EQ(text_of(d, 0), "<a><b/>x<e/>y</a>");
    // A tab after a name belongs to the name.
    ASSERT_EQ(d.parse_h0("<a\tx=\"1\" y=\"2\"></a>"), 0);
    EXPECT_EQ(d.get_root_name_h0(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "a\tx=\"1\"");
    // Prefixes.
    ASSERT_EQ(d.parse_h0("<p:a xmlns:p=\"u\"><p:b/>v</p:a>"), 0);
    EXPECT_EQ(text_of(d, 0), "<p:a xmlns:p=\"u\"><p:b/>v</p:a>");
    // Comments leave a nameless record.
    ASSERT_EQ(d.parse_h0("<a><!-- note --><b>1</b></a>"), 0);
    EXPECT_EQ(text_of(d, 0), "<a><></><b/>1</a>");
    // Bytes of 128 and above are never letters or spaces.
    ASSERT_EQ(d.parse_h0("<\xC3\xA9/><b\xA0><c>1</c></b\xA0>"), 0);
    EXPECT_EQ(d.get_root_name_h0(buf, sizeof buf), 0);
    // The root name is taken from the second element, with its high byte kept in the name.
    EXPECT_STREQ(buf, "b\xA0");
    const char* end = nullptr;
    const char* text = "<a></a>rest";
    ASSERT_EQ(d.parse(nullptr, text, &end), 0);
    // end points just behind the root's end tag.
    EXPECT_STREQ(end, "rest");
}

TEST(XmlText, ParseErrors)
{
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"", err::SYNTAX},
        {"no element", err::SYNTAX},
        {"<a", err::SYNTAX},
        {"<a ", err::SYNTAX},
        {"<a x=\"1\"", err::SYNTAX},
        {"<a x=1></a>", err::SYNTAX},
        {"<a x></a>", err::SYNTAX},
        {"<a x=\"1></a>", err::SYNTAX},
        {"<a/ x>", err::SYNTAX},
        {"<a><b>1</b>", err::SYNTAX},
        {"<a>text", err::SYNTAX},
        {"<a><!-- open", err::MEMORY},
    };
    for (const Case& c : cases) {
        xml d;
        set_error_code(0);
        EXPECT_EQ(d.parse_h0(c.text), 1) << c.text;
        // Every failure also leaves the document without a valid root.
        EXPECT_EQ(get_error_code(), c.code) << c.text;
        EXPECT_FALSE(d.is_valid_h0()) << c.text;
    }
    xml d;
    EXPECT_EQ(d.parse_h0(nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST(XmlText, NestingLimits)
{
    std::string deep;
    for (int i = 0; i < 256; ++i)
        deep += "<e>";
    for (int i = 0; i < 256; ++i)
        deep += "</e>";
    xml d;
    // 256 levels are accepted.
    EXPECT_EQ(d.parse_h0(deep.c_str()), 0);
    // The standard form stops indenting at 127 levels.
    std::string s = text_of(d, 1);
    // 127 levels * 2 spaces = 254 spaces of indentation; no run of 256 spaces appears.
    EXPECT_NE(s.find("\r\n" + std::string(254, ' ') + "<e>"), std::string::npos);
    EXPECT_EQ(s.find(std::string(256, ' ')), std::string::npos);
    std::string deeper = "<e>" + deep + "</e>";
    // A 257th level fails with SYNTAX.
    EXPECT_EQ(d.parse_h0(deeper.c_str()), 1);
    EXPECT_EQ(get_error_code(), err::SYNTAX);
    std::string bomb(1000000, '<');
    for (std::size_t i = 1; i < bomb.size(); i += 2)
        bomb[i] = 'a';
    // 500000 unclosed "<a" tags are refused.
    EXPECT_EQ(d.parse_h0(bomb.c_str()), 1);
}

TEST(XmlText, AddSubtreeFromText)
{
    xml d;
    d.create_h0("r");
    // The list element is created, and each parsed item is appended behind the previous one.
    EXPECT_EQ(d.add_subtree_from_text(0, "r/list", "<item><v>1</v></item>"), 0);
    EXPECT_EQ(d.add_subtree_from_text(0, "r/list", "<item><v>2</v></item>"), 0);
    EXPECT_EQ(text_of(d, 0), "<r><list><item><v/>1</item><item><v/>2</item></list></r>");
    EXPECT_EQ(d.add_subtree_from_text(0, "r/list", "<bad"), 1);
    EXPECT_EQ(get_error_code(), err::SYNTAX);
    d.set_text_h0("r/t", "x");
    // A text element cannot take a subtree; the document is left unchanged, as the next check
    // shows.
    EXPECT_EQ(d.add_subtree_from_text(0, "r/t", "<a/>"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    EXPECT_EQ(text_of(d, 0), "<r><list><item><v/>1</item><item><v/>2</item></list><t/>x</r>");
}

TEST(XmlText, FreeSlotAndPaths)
{
    xml d;
    // An empty document writes only the declaration in standard form and nothing in compact form.
    EXPECT_EQ(text_of(d, 1), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n");
    EXPECT_EQ(text_of(d, 0), "");
    d.parse_h0("<a><b><c/>1</b></a>");
    // Only the subtree that the path names is written.
    EXPECT_EQ(text_of(d, 0, 0, "a/b"), "<b><c/>1</b>");
    std::string s;
    EXPECT_EQ(d.to_std_string(0, "a/x", &s, 0), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    EXPECT_EQ(d.to_std_string(40, nullptr, &s, 0), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}
