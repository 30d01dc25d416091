/*
 * Tests cursor navigation and structural edits on xml documents through handles. The _h0 calls act
 * on handle 0, whose cursor index_of reads back. The tests cover iteration, indexing, searching,
 * appending and inserting, and removing while other handles stay consistent. They also cover
 * copying subtrees, sorting same-named siblings, and indexed and keyed lookup over 20,000
 * elements.
 */
#include "xml/xml.h"

#include "Sys/SysError.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using xml_test::compact;
using xml_test::text;

namespace {
// Returns the cursor's ordinal among same-named siblings at path on handle h, or -1 when get_index
// returns non-zero.
int index_of(xml& d, xml::handle_t h, const char* path)
{
    int i = -1;
    return d.get_index(h, path, &i) ? -1 : i;
}
} // namespace

TEST(XmlEdit, IterationSkipsOtherNames)
{
    xml d;
    d.parse_h0("<r><list><item><f/>1</item><other/>x<item><f/>2</item><item><f/>3</item></list></r>");
    std::vector<std::string> seen;
    // first and next return 0 while an item is found, and the sibling named other is skipped. The
    // loop ends on the first failure, which leaves BAD_DATA as the error.
    for (int r = d.first_h0("r/list/item"); r == 0; r = d.next_h0("r/list/item"))
        seen.push_back(text(d, 0, "r/list/item/f"));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    int n = 0;
    d.count_h0("r/list/item", &n);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(d.go_to_h0("r/list/item", 1), 0);
    EXPECT_EQ(index_of(d, 0, "r/list/item"), 1);
    // An out-of-range index fails, yet the cursor ends on the last item, ordinal 2.
    EXPECT_EQ(d.go_to_h0("r/list/item", 7), 1);
    EXPECT_EQ(index_of(d, 0, "r/list/item"), 2);
    char path[64];
    d.get_cursor_path(0, path, sizeof path);
    EXPECT_STREQ(path, "r/list/item");
    // first_child goes to the first child of any name, and next_sibling to the following one, here
    // other.
    EXPECT_EQ(d.first_child(0, "r/list"), 0);
    EXPECT_EQ(d.next_sibling(0, "r/list"), 0);
    d.get_cursor_path(0, path, sizeof path);
    EXPECT_STREQ(path, "r/list/other");
    // find moves the cursor to the item whose f equals the value. No match gives NO_DATA and an
    // empty value gives BAD_PARAMETER; both leave the cursor at ordinal 2.
    EXPECT_EQ(d.find_h0("r/list/item", "f", "3"), 0);
    EXPECT_EQ(index_of(d, 0, "r/list/item"), 2);
    EXPECT_EQ(d.find_h0("r/list/item", "f", "9"), 1);
    EXPECT_EQ(get_error_code(), err::NO_DATA);
    EXPECT_EQ(d.find_h0("r/list/item", "f", ""), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(index_of(d, 0, "r/list/item"), 2);
    EXPECT_EQ(d.find_pair(0, "r/list/item", "f", "2", "f", "2"), 0);
    EXPECT_EQ(index_of(d, 0, "r/list/item"), 1);
}

TEST(XmlEdit, AppendAndInsert)
{
    xml d;
    d.parse_h0("<r><list></list><texts><t>a</t></texts></r>");
    // The cursor follows each appended item, so set_text fills the new one. After two appends it
    // stands at ordinal 1.
    EXPECT_EQ(d.append_h0("r/list/item"), 0);
    d.set_text_h0("r/list/item/f", "1");
    EXPECT_EQ(d.append_h0("r/list/item"), 0);
    d.set_text_h0("r/list/item/f", "2");
    EXPECT_EQ(index_of(d, 0, "r/list/item"), 1);
    d.append_h0("r/texts/t");
    EXPECT_EQ(compact(d), "<r><list><item><f/>1</item><item><f/>2</item></list><texts><t/>a<t/></texts></r>");
    d.go_to_h0("r/list/item", 1);
    // The new item takes the cursor's ordinal 1, and the old item 1 shifts to 2.
    EXPECT_EQ(d.insert_before_h0("r/list/item"), 0);
    d.set_text_h0("r/list/item/f", "new");
    EXPECT_EQ(index_of(d, 0, "r/list/item"), 1);
    EXPECT_EQ(text(d, 0, "r/list/item[0]/f"), "1");
    EXPECT_EQ(text(d, 0, "r/list/item[1]/f"), "new");
    EXPECT_EQ(text(d, 0, "r/list/item[2]/f"), "2");
    // Appending a second root fails with BAD_DATA.
    EXPECT_EQ(d.append_h0("r"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
}

TEST(XmlEdit, RemoveKeepsEveryHandleConsistent)
{
    xml d;
    d.parse_h0("<r><list><item><f/>0</item><item><f/>1</item><item><f/>2</item></list></r>");
    xml::handle_t other, rooted, inside;
    // other stands on item 1, while rooted and inside are opened on item 1 and its f child.
    d.open_handle_h0(&other, "r");
    d.go_to(other, "r/list/item", 1);
    d.open_handle_h0(&rooted, "r/list/item[1]");
    d.open_handle_h0(&inside, "r/list/item[1]/f");
    // The cursor of handle 0 stands on the third item.
    d.go_to_h0("r/list/item", 2);
    // Removing item 1 moves other onto the next item at the same ordinal, and handle 0 on item 2
    // drops to ordinal 1. Handles opened within the removed item become invalid.
    EXPECT_EQ(d.remove_h0("r/list/item[1]"), 0);
    EXPECT_EQ(text(d, other, "r/list/item/f"), "2"); // moved to the next item ...
    EXPECT_EQ(index_of(d, other, "r/list/item"), 1); // ... with the same ordinal
    EXPECT_EQ(text(d, 0, "r/list/item/f"), "2");
    EXPECT_EQ(index_of(d, 0, "r/list/item"), 1); // a later sibling counts one less
    EXPECT_EQ(text(d, 0, "r/list/item[1]/f"), "2");
    EXPECT_FALSE(d.is_valid(rooted));
    EXPECT_FALSE(d.is_valid(inside));
    // Removing the last item cuts the cursor to the list level.
    d.go_to(other, "r/list/item", 1);
    EXPECT_EQ(d.remove(other, "r/list/item"), 0);
    EXPECT_EQ(text(d, other, "r/list/item/f"), "0");
    // A missing path removes nothing and succeeds, while removing the root fails with BAD_DATA.
    EXPECT_EQ(d.remove_h0("r/list/nothing"), 0);
    EXPECT_EQ(d.remove_h0("r"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
}

TEST(XmlEdit, RemoveAndNextEmptiesAList)
{
    xml d;
    d.parse_h0("<r><i>1</i><x/>y<i>2</i><i>3</i></r>");
    ASSERT_EQ(d.first_h0("r/i"), 0);
    // Each call removes the cursor's i and moves to the next i past x. The third call removes the
    // last one and reports BAD_DATA because no i follows.
    EXPECT_EQ(d.remove_and_next_h0("r/i"), 0);
    EXPECT_EQ(text(d, 0, "r/i"), "2");
    EXPECT_EQ(d.remove_and_next_h0("r/i"), 0);
    EXPECT_EQ(d.remove_and_next_h0("r/i"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    EXPECT_EQ(compact(d), "<r><x/>y</r>");
}

TEST(XmlEdit, CopySubtree)
{
    xml src;
    src.parse_h0("<s><data k=\"1\"><a>x</a><b><c>y</c></b></data></s>");
    xml d;
    d.parse_h0("<r><dest><old>1</old></dest></r>");
    xml::handle_t inside;
    d.open_handle_h0(&inside, "r/dest/old");
    d.first_h0("r/dest/old");
    // The destination's attributes and children are replaced by the source's. The handle under
    // dest becomes invalid, and handle 0 is cut back to r/dest, depth 2. A missing source path
    // succeeds and changes nothing.
    EXPECT_EQ(d.copy_subtree_h0("r/dest", &src, "s/data"), 0);
    EXPECT_EQ(compact(d), "<r><dest k=\"1\"><a/>x<b><c/>y</b></dest></r>");
    EXPECT_FALSE(d.is_valid(inside));
    EXPECT_EQ(d.cursor_depth(0), 2); // cut at the destination
    EXPECT_EQ(d.copy_subtree_h0("r/dest", &src, "s/missing"), 0);
    EXPECT_EQ(compact(d), "<r><dest k=\"1\"><a/>x<b><c/>y</b></dest></r>");
    // Copy within one document, onto a node inside the source.
    EXPECT_EQ(d.copy_subtree_h0("r/dest/b", &d, "r/dest"), 0);
    EXPECT_EQ(compact(d), "<r><dest k=\"1\"><a/>x<b k=\"1\"><a/>x<b><c/>y</b></b></dest></r>");
    // A null source document fails with BAD_PARAMETER.
    EXPECT_EQ(d.copy_subtree_h0("r/dest", nullptr, "s"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST(XmlEdit, Sort)
{
    // Each case gives an input, the sort flags, and the expected compact result. Other siblings
    // keep their order, and the sorted b run sits where the last b stood. For example, b2 x b1 y
    // gives x b1 b2 y. Text order is case-insensitive by default, so 10 comes before 9, and an
    // empty b sorts after x ascending and before it descending.
    struct Case {
        const char* doc;
        unsigned flags;
        const char* expected;
    } cases[] = {
        {"<p><b>3</b><a/><b>1</b><c/><b>2</b></p>", 0, "<p><a/><c/><b/>1<b/>2<b/>3</p>"},
        {"<p><b>3</b><a/><b>1</b><c/><b>2</b></p>", xml::SORT_DESCENDING,
         "<p><a/><c/><b/>3<b/>2<b/>1</p>"},
        {"<p><b>2</b><x/><b>1</b><y/></p>", 0, "<p><x/><b/>1<b/>2<y/></p>"},
        {"<p><b>10</b><b>9</b><b>100</b></p>", xml::SORT_NUMERIC, "<p><b/>9<b/>10<b/>100</p>"},
        {"<p><b>10</b><b>9</b><b>100</b></p>", 0, "<p><b/>10<b/>100<b/>9</p>"},
        {"<p><b>Beta</b><b>alpha</b></p>", 0, "<p><b/>alpha<b/>Beta</p>"},
        {"<p><b>Beta</b><b>alpha</b></p>", xml::SORT_CASE_SENSITIVE, "<p><b/>Beta<b/>alpha</p>"},
        {"<p><b></b><b>x</b></p>", 0, "<p><b/>x<b></b></p>"},
        {"<p><b></b><b>x</b></p>", xml::SORT_DESCENDING, "<p><b></b><b/>x</p>"},
    };
    for (const Case& c : cases) {
        xml d;
        d.parse_h0(c.doc);
        EXPECT_EQ(d.sort_h0("p/b", nullptr, c.flags), 0) << c.doc;
        EXPECT_EQ(compact(d), c.expected) << c.doc << " flags " << c.flags;
    }
    xml d;
    d.parse_h0("<p><i><k>b</k></i><i><k>a</k></i><i><k>c</k></i></p>");
    xml::handle_t h;
    d.open_handle_h0(&h, "p");
    d.go_to(h, "p/i", 2); // stands on "c"
    // Items are ordered by their k child. Handle h stays on c, which is again ordinal 2.
    EXPECT_EQ(d.sort_h0("p/i", "k", 0), 0);
    EXPECT_EQ(text(d, 0, "p/i[0]/k"), "a");
    EXPECT_EQ(index_of(d, h, "p/i"), 2); // the cursor's ordinal follows the move
    EXPECT_EQ(text(d, h, "p/i/k"), "c");
}

TEST(XmlEdit, CatalogScaleAccess)
{
    // Appending and walking by index and by key stays linear (runs quickly for 20,000 items).
    xml d;
    d.create_h0("catalog");
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(d.append_h0("catalog/pack"), 0);
        d.set_int_h0("catalog/pack/pack_id", i * 3);
        d.set_text_h0("catalog/pack/name", "n");
    }
    int count = 0;
    d.count_h0("catalog/pack", &count);
    EXPECT_EQ(count, n);
    for (int i = 0; i < n; ++i) {
        int id = -1;
        // format_path fills the printf-style pattern. [n] selects by position, and [pack_id=v]
        // selects the child whose pack_id text is v.
        d.get_int_h0(xml::format_path("catalog/pack[%d]/pack_id", i), &id);
        ASSERT_EQ(id, i * 3);
    }
    for (int i = n; i-- > 0;) {
        int id = -1;
        d.get_int_h0(xml::format_path("catalog/pack[pack_id=%d]/pack_id", i * 3), &id);
        ASSERT_EQ(id, i * 3);
        // A keyed lookup leaves handle 0's cursor on the matched pack, so its ordinal equals i.
        ASSERT_EQ(index_of(d, 0, "catalog/pack"), i);
    }
    // Edits invalidate what was remembered.
    d.remove_h0("catalog/pack[0]");
    int id = -1;
    d.get_int_h0("catalog/pack[0]/pack_id", &id);
    EXPECT_EQ(id, 3);
    d.set_text_h0("catalog/pack[pack_id=6]/pack_id", "changed");
    EXPECT_FALSE(d.exists_h0("catalog/pack[pack_id=6]"));
    EXPECT_TRUE(d.exists_h0("catalog/pack[pack_id=changed]"));
    EXPECT_EQ(index_of(d, 0, "catalog/pack"), 1);
}
