/*
 * Tests that a SysTime stored in an xml document as element text or as an attribute reads back
 * equal to the time written. They also check that empty or missing values fail and clear the time,
 * that text without digits still parses, and that a null time is rejected without creating the
 * node.
 */
#include "Sys/SysError.h"
#include "Sys/SysTime.h"
#include "TestSupport.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(XmlDates, ElementAndAttributeDatesRoundTripInTheDocumentForm)
{
    xml doc;
    ASSERT_EQ(doc.create_h0("pack"), 0);
    // The arguments are year, month, day, hour, minute and second, which the element text below
    // renders as 2024-01-15T13:05:09Z.
    SysTime when = make_time(2024, 1, 15, 13, 5, 9);
    ASSERT_EQ(doc.set_date_h0("pack/created_on", &when), 0);
    ASSERT_EQ(doc.set_attr_date(0, "pack/@stamp", &when), 0);

    char text[64];
    ASSERT_EQ(doc.get_text_h0("pack/created_on", text, sizeof text), 0);
    EXPECT_STREQ(text, "2024-01-15T13:05:09Z");

    SysTime back, attr_back;
    ASSERT_EQ(doc.get_date_h0("pack/created_on", &back), 0);
    EXPECT_EQ(time_compare(&back, &when), 0);
    ASSERT_EQ(doc.get_attr_date(0, "pack/@stamp", &attr_back), 0);
    EXPECT_EQ(time_compare(&attr_back, &when), 0);
}

TEST(XmlDates, EmptyOrMissingValuesClearTheTimeAndFail)
{
    xml doc;
    ASSERT_EQ(doc.parse_h0("<pack><empty></empty><odd>not a date</odd></pack>"), 0);
    // The time is set before each failing read so the test can see that the call cleared it.
    SysTime t = make_time(2020, 5, 5, 5, 5, 5);
    EXPECT_EQ(doc.get_date_h0("pack/empty", &t), 1);
    EXPECT_FALSE(t.is_set());

    t = make_time(2020, 5, 5, 5, 5, 5);
    EXPECT_EQ(doc.get_date_h0("pack/missing", &t), 1);
    EXPECT_FALSE(t.is_set());

    // Text without digits still parses (as the earliest date); the call succeeds.
    ASSERT_EQ(doc.get_date_h0("pack/odd", &t), 0);
    SysTimeParts parts;
    time_to_parts(&t, &parts);
    EXPECT_EQ(parts.year, 1900);
    EXPECT_EQ(parts.month, 1);
    EXPECT_EQ(parts.day, 1);
}

TEST(XmlDates, NullTimeIsABadParameter)
{
    xml doc;
    ASSERT_EQ(doc.create_h0("pack"), 0);
    // A null time fails with BAD_PARAMETER, and the path is not created.
    EXPECT_EQ(doc.set_date_h0("pack/created_on", nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_FALSE(doc.exists_h0("pack/created_on"));
}
