/*
 * Tests the diff setters, which write a value into the working document and compare it with the
 * same path in a reference document. A differing value gets a __different__ mark, and returning to
 * the reference value clears the mark. is_different and has_diff read these marks, and remove_diff
 * strips them.
 */
#include "xml/xml.h"

#include "Sys/SysError.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using xml_test::compact;

TEST(XmlDiff, MarksFollowTheReference)
{
    xml ref;
    ref.parse_h0("<u><name>Ann</name><mail>a@x</mail><id k=\"1\"></id></u>");
    xml work;
    work.parse_h0("<u><name>Ann</name><mail>a@x</mail><id k=\"1\"></id></u>");
    // Both values equal the reference, so no mark is written.
    EXPECT_EQ(work.set_text_diff_h0(&ref, "u/name", "Ann"), 0);
    EXPECT_EQ(work.set_attr_diff_h0(&ref, "u/id/k", "1"), 0);
    EXPECT_FALSE(work.has_diff_h0());

    EXPECT_EQ(work.set_text_diff_h0(&ref, "u/name", "Bob"), 0);
    EXPECT_TRUE(work.is_different_h0("u/name"));
    EXPECT_TRUE(work.has_diff_h0());
    // In the compact form an element with text prints as a self-closing tag followed by its text,
    // so the mark shows as an attribute of name.
    EXPECT_EQ(compact(work), "<u><name __different__=\"yes\"/>Bob<mail/>a@x<id k=\"1\"></id></u>");
    // Back to the reference value: unmarked, and the working value is the reference value.
    EXPECT_EQ(work.set_text_diff_h0(&ref, "u/name", "Ann"), 0);
    EXPECT_FALSE(work.is_different_h0("u/name"));
    EXPECT_FALSE(work.has_diff_h0());
    char buf[16];
    work.get_text_h0("u/name", buf, sizeof buf);
    EXPECT_STREQ(buf, "Ann");

    EXPECT_EQ(work.set_attr_diff_h0(&ref, "u/id/k", "2"), 0);
    EXPECT_TRUE(work.is_different_h0("u/id/k"));
    EXPECT_EQ(work.set_attr_diff_h0(&ref, "u/id/k", "1"), 0);
    EXPECT_FALSE(work.is_different_h0("u/id/k"));

    // Missing in the reference: empty gives nothing, a text is created and marked.
    EXPECT_EQ(work.set_text_diff_h0(&ref, "u/phone", ""), 0);
    EXPECT_FALSE(work.exists_h0("u/phone"));
    EXPECT_EQ(work.set_text_diff_h0(&ref, "u/phone", "123"), 0);
    EXPECT_TRUE(work.is_different_h0("u/phone"));
    EXPECT_EQ(work.set_bool_diff_h0(&ref, "u/flag", true), 0);
    EXPECT_TRUE(work.is_different_h0("u/flag"));
    // Handle 40 is not one opened in this test, and the call fails with BAD_PARAMETER.
    EXPECT_EQ(work.set_text_diff(40, &ref, 0, "u/name", "x"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST(XmlDiff, MarkValuesAndRemoval)
{
    xml d;
    d.parse_h0("<u><a __different__=\"no\" a__different__=\"yes\">1</a>"
               "<b __different__=\"YES\">2</b><c x__different__=\"yes\" x=\"1\"></c></u>");
    EXPECT_FALSE(d.is_different_h0("u/a")); // "no" wins; the attribute form is not asked
    // The mark value is matched without regard to case, so YES counts.
    EXPECT_TRUE(d.is_different_h0("u/b"));
    EXPECT_TRUE(d.has_diff_h0());
    EXPECT_EQ(d.remove_diff_h0(), 0);
    EXPECT_FALSE(d.has_diff_h0());
    // After removal the a__different__ and x__different__ attributes are gone, while the element
    // marks valued no and YES remain.
    EXPECT_EQ(compact(d), "<u><a __different__=\"no\"/>1<b __different__=\"YES\"/>2<c x=\"1\"></c></u>");
    xml empty;
    // A document with no root fails with BAD_DATA.
    EXPECT_EQ(empty.remove_diff_h0(), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
}
