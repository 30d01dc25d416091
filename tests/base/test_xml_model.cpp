/*
 * Tests the in-memory document behind the xml class: creating a root, the pool of numbered
 * handles, namespace prefixes, and reading and writing values through slash-separated paths. It
 * also covers predicates in path steps, the sixteen-level depth limit and failure when the heap
 * refuses memory. Most checks pair a return code of 0 or 1 with the code left by get_error_code().
 * Each test builds its own document, so no state is shared between tests.
 */
#include "xml/xml.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "TestSupport.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using xml_test::compact;
using xml_test::text;

namespace {
// Returns the cursor path of handle h as a string, read through a 512-byte buffer.
std::string cursor(xml& d, xml::handle_t h)
{
    char buf[512];
    d.get_cursor_path(h, buf, sizeof buf);
    return buf;
}
} // namespace

TEST(XmlModel, CreateHandlesAndRootName)
{
    xml d(1000);
    EXPECT_EQ(d.size_hint(), 0u);
    EXPECT_FALSE(d.is_valid_h0());
    ASSERT_EQ(d.create_h0("Config"), 0);
    EXPECT_TRUE(d.is_valid_h0());
    EXPECT_EQ(d.cursor_depth(0), 0);
    char buf[3];
    // A three-byte buffer keeps "Co" plus the terminator, and the call still returns 0, so cutting
    // the name short is not an error.
    EXPECT_EQ(d.get_root_name_h0(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Co");
    // Handle 0 comes from create_h0, so handles 1 to 39 fill the pool of 40 slots.
    for (int i = 1; i <= 39; ++i) {
        xml::handle_t h;
        ASSERT_EQ(d.open_handle_h0(&h, "Config"), 0);
        EXPECT_EQ(h, i);
    }
    xml::handle_t h;
    // The 41st open fails with BAD_DATA and also sets h to NO_HANDLE, not just leaving it
    // unchanged.
    EXPECT_EQ(d.open_handle_h0(&h, "Config"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    EXPECT_EQ(h, xml::NO_HANDLE);
    // Closing slot 5 frees it, and the next open reuses it.
    d.close_handle(5);
    ASSERT_EQ(d.open_handle_h0(&h, "Config"), 0);
    EXPECT_EQ(h, 5);
    // Closing handle 0 does not invalidate the document.
    d.close_handle(0);
    EXPECT_TRUE(d.is_valid_h0());
    // 40 is outside the slots 0 to 39, so this is BAD_PARAMETER rather than BAD_DATA.
    EXPECT_EQ(d.open_handle(&h, 40, "Config"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST(XmlModel, HandlesRotateAndDuplicate)
{
    xml d;
    d.parse_h0("<r><a><b/>1</a></r>");
    xml::handle_t a, b, c;
    ASSERT_EQ(d.open_handle_h0(&a, "r/a"), 0);
    ASSERT_EQ(d.open_handle_h0(&b, "r"), 0);
    d.close_handle(a);
    ASSERT_EQ(d.open_handle_h0(&c, "r"), 0);
    EXPECT_EQ(c, 3); // the search starts behind the handle given last
    // Moves b's cursor to r/a, and dup_handle then copies that cursor into the new handle.
    d.first(b, "r/a");
    xml::handle_t dup;
    ASSERT_EQ(d.dup_handle(&dup, b), 0);
    EXPECT_EQ(cursor(d, dup), "r/a");
    EXPECT_EQ(text(d, a == 1 ? 1 : a, "a/b"), "<error 10104>"); // closed slot
}

TEST(XmlModel, Namespaces)
{
    xml d;
    ASSERT_EQ(d.create(nullptr, "a", "p", "u"), 0);
    EXPECT_EQ(compact(d), "<p:a xmlns:p=\"u\"></p:a>");
    d.set_text_h0("a/x", "1");
    // The new prefix q is applied to the root and to its child x. With a null URI, a URI ending in
    // the element name is declared.
    d.set_namespace(0, "a", "q", nullptr);
    EXPECT_EQ(compact(d), "<q:a xmlns:q=\"urn:osmundel:schema:a\"><q:x/>1</q:a>");
    // Removing the namespace strips the prefix from the descendants as well as the declaration.
    d.remove_namespace(0, "a");
    EXPECT_EQ(compact(d), "<a><x/>1</a>");
    xml::handle_t h;
    ASSERT_EQ(d.create_child(&h, 0, "a", "kid", "k", "v"), 0);
    EXPECT_EQ(compact(d, h), "<k:kid xmlns:k=\"v\"></k:kid>");
    // A second child with the same name under the same parent is refused.
    EXPECT_EQ(d.create_child(&h, 0, "a", "kid", "k", "v"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
}

TEST(XmlModel, SizeHintRaisesArenaBlocks)
{
    xml big(131072);
    big.create_h0("r");
    EXPECT_EQ(big.arena().block_size(), 131072u);
    xml small(4096);
    small.create_h0("r");
    // A hint of 4096 still gives 8192-byte blocks, so the arena raises small hints.
    EXPECT_EQ(small.arena().block_size(), 8192u);
}

TEST(XmlPaths, RootNamesAndReading)
{
    xml d;
    d.parse_h0("<Config><a x=\"1\"><b/>t</a><e></e><only k=\"v\"></only></Config>");
    EXPECT_TRUE(d.exists_h0("Config"));
    // A one-step path matches the root whatever its name, yet "Other/a" fails, so in longer paths
    // the first step is compared.
    EXPECT_TRUE(d.exists_h0("anything"));
    EXPECT_FALSE(d.exists_h0("Other/a"));
    EXPECT_EQ(text(d, 0, "Config/a/b"), "t");
    // An empty element reads as an empty text, while "only", which has just an attribute, gives an
    // error.
    EXPECT_EQ(text(d, 0, "Config/e"), "");
    EXPECT_EQ(text(d, 0, "Config/only"), "<error 10104>");
    EXPECT_EQ(text(d, 0, "Config/a/x"), "<error 10104>");
    char16_t w[8];
    // Unlike get_text, the wide reader treats an empty text as BAD_DATA.
    EXPECT_EQ(d.get_wide_text_h0("Config/e", w, 8), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    char buf[8];
    EXPECT_EQ(d.get_attr_h0("Config/a/x", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1");
}

TEST(XmlPaths, TypedValues)
{
    xml d;
    d.create_h0("r");
    struct BoolCase {
        const char* text;
        bool value;
    } bools[] = {{"YES", true}, {"True", true}, {"y", true}, {"1", false}, {"no", false}};
    for (const BoolCase& c : bools) {
        d.set_text_h0("r/b", c.text);
        EXPECT_EQ(d.get_bool_h0("r/b"), c.value) << c.text;
    }
    int i = 5;
    uint32_t u = 5;
    d.set_text_h0("r/n", "4294967295");
    d.get_int_h0("r/n", &i);
    d.get_uint_h0("r/n", &u);
    // The same text read as a signed int wraps to -1.
    EXPECT_EQ(i, -1);
    EXPECT_EQ(u, 4294967295u);
    d.set_text_h0("r/n", "  -12abc");
    d.get_int_h0("r/n", &i);
    // Leading spaces are skipped and trailing non-digits are ignored.
    EXPECT_EQ(i, -12);
    // Adding to a missing element creates it, with 0 + 7 as its value.
    EXPECT_EQ(d.add_int_h0("r/missing", 7), 0);
    d.get_int_h0("r/missing", &i);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(d.get_int_h0("r/none", &i), 1);
    // A missing element returns 1 and zeroes the output.
    EXPECT_EQ(i, 0);
    d.set_uint(0, "r/u", 0x80000000u);
    d.add_uint(0, "r/u", 1);
    // 0x80000000 + 1 = 0x80000001 is stored as signed text, giving -2147483647.
    EXPECT_EQ(text(d, 0, "r/u"), "-2147483647");
    d.get_uint_h0("r/u", &u);
    EXPECT_EQ(u, 0x80000001u);
    d.set_wide_text_h0("r/w", u"gr\u00fc\u00df");
    char16_t w[16];
    d.get_wide_text_h0("r/w", w, 16);
    EXPECT_EQ(std::u16string(w), u"gr\u00fc\u00df");
    // A buffer of three char16_t keeps two characters plus the terminator.
    d.get_wide_text_h0("r/w", w, 3);
    EXPECT_EQ(std::u16string(w), u"gr");
    d.set_attr_wide_h0("r/aw", u"\u20ac");
    d.get_attr_wide_h0("r/aw", w, 16);
    EXPECT_EQ(std::u16string(w), u"\u20ac");
}

TEST(XmlPaths, LongWideTextUsesTheRingSafely)
{
    xml d;
    d.create_h0("r");
    std::u16string big(100000, u'\u20ac'); // 300,000 bytes of UTF-8: more than the whole ring
    ASSERT_EQ(d.set_wide_text_h0("r/w", big.c_str()), 0);
    std::size_t size = 0;
    d.get_text_size(0, "r/w", &size);
    // Each euro sign takes three UTF-8 bytes: 100000 * 3 = 300000, plus one for the terminator.
    EXPECT_EQ(size, 300001u);
}

TEST(XmlPaths, SettersCreateAndRefuse)
{
    xml d;
    d.create_h0("a");
    // Missing elements b and c are created along the path.
    EXPECT_EQ(d.set_text_h0("a/b/c", "1"), 0);
    d.set_text_h0("a/z", "2");
    d.set_text_h0("a/b/d", "3");
    EXPECT_EQ(compact(d), "<a><b><c/>1<d/>3</b><z/>2</a>");
    // z already holds text, so it cannot gain a child element.
    EXPECT_EQ(d.set_text_h0("a/z/deeper", "x"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    // The last step becomes an attribute of the existing text element z.
    EXPECT_EQ(d.set_attr_h0("a/z/x", "v"), 0);
    EXPECT_EQ(compact(d), "<a><b><c/>1<d/>3</b><z x=\"v\"/>2</a>");
    EXPECT_EQ(d.set_attr_h0("a/z/x/y", "v"), 1);
    EXPECT_EQ(d.set_attr_h0("a/b/c", "v"), 1); // a text element
    EXPECT_EQ(d.set_attr_h0("a/q", nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(d.set_text_h0("a/z/x", "t"), 1); // an attribute
    // Short values are overwritten in place, longer ones reallocated.
    d.set_text_h0("a/s", "abcdef");
    const char* p1;
    d.get_text_ptr_h0("a/s", &p1);
    d.set_text_h0("a/s", "xyz");
    const char* p2;
    d.get_text_ptr_h0("a/s", &p2);
    EXPECT_EQ(p1, p2);
    EXPECT_STREQ(p2, "xyz");
}

TEST(XmlPaths, Predicates)
{
    xml d;
    d.parse_h0("<Config><store_catalog><store><path/>p0</store><store><path/>p1</store>"
               "<store><path/>p2</store></store_catalog>"
               "<users><user><user_login_name/>bob<user_id/>1</user>"
               "<user><user_login_name/>admin<user_id/>2</user><user>x</user></users></Config>");
    // Indexes count from zero, so [2] is the third store.
    EXPECT_EQ(text(d, 0, "Config/store_catalog/store[2]/path"), "p2");
    EXPECT_EQ(text(d, 0, "Config/store_catalog/store[0]/path"), "p0");
    // An empty index selects the same element as [0].
    EXPECT_EQ(text(d, 0, "Config/store_catalog/store[]/path"), "p0");
    EXPECT_EQ(text(d, 0, "Config/store_catalog/store[5]/path"), "<error 10102>");
    // Selects the first user whose user_login_name child has the text admin.
    EXPECT_EQ(text(d, 0, "Config/users/user[user_login_name=admin]/user_id"), "2");
    // With no name before "=", the element's own text is compared.
    EXPECT_EQ(text(d, 0, "Config/users/user[=x]"), "x");
    EXPECT_EQ(text(d, 0, "Config/users/user[user_login_name=nobody]/user_id"), "<error 10102>");
    // A value holding "]" and two predicates in a row are refused, not misread.
    EXPECT_EQ(text(d, 0, "Config/users/user[user_login_name=ad]min]/user_id"), "<error 10102>");
    EXPECT_EQ(text(d, 0, "Config/store_catalog/store[1][0]/path"), "<error 10102>");
    EXPECT_EQ(text(d, 0, "Config/store_catalog/store[x]/path"), "<error 10102>");
    // Paths with predicates longer than 384 characters fail instead of being cut.
    std::string long_path = "Config/store_catalog/store[1]/path" + std::string(380, '/');
    EXPECT_EQ(text(d, 0, long_path.c_str()), "<error 10102>");
    std::string plain_long = "Config/store_catalog/" + std::string(500, 'n');
    EXPECT_EQ(text(d, 0, plain_long.c_str()), "<error 10104>"); // no predicate: no limit
    EXPECT_STREQ(xml::format_path("a/b[%d]", 3), "a/b[3]");
    // format_path cuts its result to 384 characters.
    EXPECT_EQ(std::string(xml::format_path("%s", std::string(500, 'x').c_str())).size(), 384u);
}

TEST(XmlPaths, DepthLimitOfSixteenLevels)
{
    xml d;
    d.create_h0("r");
    std::string path = "r";
    for (int i = 1; i < 16; ++i)
        path += "/l" + std::to_string(i);
    // "r" plus l1 to l15 gives exactly sixteen levels.
    EXPECT_EQ(d.set_text_h0(path.c_str(), "deep"), 0);
    EXPECT_EQ(text(d, 0, path.c_str()), "deep");
    std::string parent = path.substr(0, path.rfind('/'));
    EXPECT_EQ(d.first_h0(path.c_str()), 0);
    EXPECT_EQ(d.cursor_depth(0), 16);
    std::string deeper = path + "/x";
    // A seventeenth level is refused both by setters and by append.
    EXPECT_EQ(d.set_text_h0(deeper.c_str(), "no"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(d.append_h0(deeper.c_str()), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    // first_child fails below the limit and leaves the cursor at depth 16.
    EXPECT_EQ(d.first_child(0, path.c_str()), 1);
    EXPECT_EQ(d.cursor_depth(0), 16);
    EXPECT_FALSE(d.exists_h0(deeper.c_str()));
}

TEST(XmlModel, RefusedMemoryFailsCleanly)
{
    FatalRecorder fatal;
    xml d;
    d.create_h0("r");
    std::string big(20000, 'x');
    // After this, heap allocations fail with MEMORY until heap_fail_after(-1) below.
    heap_fail_after(0);
    set_error_code(0);
    EXPECT_EQ(d.set_text_h0("r/t", big.c_str()), 1);
    EXPECT_EQ(get_error_code(), err::MEMORY);
    std::string doc = "<a>" + std::string(30000, 'y') + "</a>";
    xml e;
    EXPECT_EQ(e.parse_h0(doc.c_str()), 1);
    EXPECT_EQ(get_error_code(), err::MEMORY);
    char* out = nullptr;
    EXPECT_EQ(d.to_string_h0(&out, 0), 1);
    EXPECT_EQ(get_error_code(), err::MEMORY);
    heap_fail_after(-1);
    fatal.restore();
    // After memory returns, the same document still accepts writes.
    EXPECT_EQ(d.set_text_h0("r/t", "fine"), 0);
}
