/*
 * Tests the time value and its C-style helpers: 100-nanosecond ticks counted from 1601, day and
 * second arithmetic, clamping conversion from parts, parsing, validation, and pattern and locale
 * formatting. Helpers called without an output return a block from the shared temporary ring,
 * which the tests check with temp_ring_contains. The last test fills the ring up to its end so
 * that a result and the next call's own block both start at offset 0, which proves each call still
 * gets the right answer when its output overwrites its input. The date command and a fixed TZ rule
 * serve as external references for the epoch and for local time.
 */
#include "Sys/SysLocale.h"
#include "Sys/SysMem.h"
#include "Sys/SysTime.h"
#include "TestSupport.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace {

// The returned pointer is buf, and it is copied into the std::string before buf goes out of scope.
std::string full(const SysTime& t)
{
    char buf[64];
    return time_format(&t, buf, "yyyy-mm-dd hh:ii:ss.ccc");
}

// Seconds since 1970 of a time (for comparisons with the date command).
long long unix_seconds(const SysTime& t)
{
    // to_filetime counts 100 ns ticks since 1601-01-01, so dividing by 10,000,000 gives seconds,
    // and 11,644,473,600 seconds lie between 1601 and 1970; 1970-01-01 therefore gives 0.
    return (long long)(t.to_filetime() / 10000000ULL) - 11644473600LL;
}

SysTime from_unix(long long secs)
{
    // Inverse of unix_seconds. secs must not be below -11644473600, or the conversion to uint64_t
    // wraps.
    return SysTime::from_filetime(uint64_t(secs + 11644473600LL) * 10000000ULL);
}

// Fills the ring up to its end, so that the next block starts at offset 0.
void fill_ring_to_end()
{
    // When the offset is already at the end, left is 0 and nothing is allocated; the next request
    // then wraps to offset 0 because no room is left.
    std::size_t left = TEMP_RING_SIZE - temp_ring_offset();
    if (left)
        temp_alloc(left);
}

// Changes the process locale for one scope and restores en_US.UTF-8 afterwards, not whatever was
// set before.
class LocaleGuard {
public:
    explicit LocaleGuard(const char* name) { locale_set_name(name); }
    ~LocaleGuard() { locale_set_name("en_US.UTF-8"); }
};

} // namespace

TEST(SysTime, SetClearAndCompare)
{
    SysTime t;
    EXPECT_FALSE(t.is_set());
    EXPECT_FALSE(time_is_set(&t));
    EXPECT_FALSE(time_is_set(nullptr));
    // set takes the low 32 bits first and the high 32 bits second, so (0, 1) is 1 << 32 ticks and
    // counts as set.
    t.set(0, 1);
    EXPECT_TRUE(time_is_set(&t));
    EXPECT_EQ(t.to_filetime(), 1ULL << 32);
    t.clear();
    EXPECT_FALSE(t.is_set());

    SysTime a = make_time(2024, 1, 15), b = make_time(2024, 1, 16);
    EXPECT_EQ(time_compare(&a, &b), -1);
    EXPECT_EQ(time_compare(&b, &a), 1);
    EXPECT_EQ(time_compare(&a, &a), 0);
    // A null argument counts as the zero time, so it is below any set time and equal to the
    // cleared t.
    EXPECT_EQ(time_compare(nullptr, &a), -1);
    EXPECT_EQ(time_compare(&t, nullptr), 0); // null counts as the zero time
}

TEST(SysTime, DifferencesTruncateTowardsZero)
{
    SysTime a = make_time(2024, 1, 15, 13, 5, 9, 100);
    SysTime b = make_time(2024, 1, 15, 13, 5, 11, 0); // 1.9 s later
    // 1.9 s truncates to 1 and -1 in whole seconds, not rounding to 2.
    EXPECT_EQ(time_diff_seconds(&b, &a), 1);
    EXPECT_EQ(time_diff_seconds(&a, &b), -1);
    EXPECT_EQ(time_diff_ms(&b, &a), 1900);
    EXPECT_EQ(time_diff_ms(&a, &b), -1900);
    // 13:05:09.100 is 47109.1 s into the day, so the true gap is 31622400 - 47109.1 = 31575290.9
    // s; truncation gives 31575290, which is 366 * 86400 - 47110.
    SysTime c = make_time(2025, 1, 15); // 366 days (with 29 February) minus 13:05:09.100 after a
    EXPECT_EQ(time_diff_seconds(&c, &a), 366 * 86400 - 47110);
}

TEST(SysTime, AddDaysUsesTheSystemCalendar)
{
    // Each row gives a start date, a day count and the expected date. The time of day 13:05:09.047
    // must come through unchanged. In the 1900 and 2100 rows the day arithmetic counts a 29
    // February, and rebuilding the time turns that into 1 March. So adding 1 or 2 days to
    // 1900-02-28 both give 1 March, and 2100-03-01 minus 2 days gives the 28th.
    struct Case {
        int y, m, d, days, ey, em, ed;
    } cases[] = {
        {2024, 2, 28, 1, 2024, 2, 29},     {2023, 2, 28, 1, 2023, 3, 1},
        {2024, 3, 1, -1, 2024, 2, 29},     {2024, 1, 1, 366, 2025, 1, 1},
        {2024, 12, 31, 1, 2025, 1, 1},     {2025, 1, 1, -1, 2024, 12, 31},
        {2024, 1, 31, 29, 2024, 2, 29},    {2024, 1, 15, 0, 2024, 1, 15},
        {2000, 1, 1, 1461 * 25, 2100, 1, 1}, // whole four-year cycles move only the year
        {2100, 1, 1, -1461 * 25, 2000, 1, 1},
        // 29 February of a year without it in the Gregorian calendar becomes 1 March.
        {1900, 2, 28, 1, 1900, 3, 1},      {1900, 2, 28, 2, 1900, 3, 1},
        {1900, 3, 1, -1, 1900, 3, 1},      {2100, 3, 1, -2, 2100, 2, 28},
        // The rebuilt time clamps the year to 1900 and keeps month and day.
        {1900, 1, 1, -1, 1900, 12, 31},
    };
    for (const Case& c : cases) {
        SysTime t = make_time(c.y, c.m, c.d, 13, 5, 9, 47);
        // The time is changed in place and the same pointer is returned.
        ASSERT_EQ(time_add_days(&t, c.days), &t);
        char want[64];
        std::snprintf(want, sizeof want, "%04d-%02d-%02d 13:05:09.047", c.ey, c.em, c.ed);
        EXPECT_EQ(full(t), want) << c.y << "-" << c.m << "-" << c.d << " + " << c.days;
    }
    EXPECT_EQ(time_add_days(nullptr, 1), nullptr);
    // Extreme counts finish and stay within the representable years.
    SysTime t = make_time(2024, 1, 1);
    // INT_MAX days runs past the last year the conversion produces, and the result stops at 30827;
    // INT_MIN days then stops at the 1900 floor.
    time_add_days(&t, 2147483647);
    SysTimeParts p;
    time_to_parts(&t, &p);
    EXPECT_EQ(p.year, 30827);
    time_add_days(&t, -2147483647 - 1);
    time_to_parts(&t, &p);
    EXPECT_EQ(p.year, 1900);
}

TEST(SysTime, AddSecondsBorrowsAndCarriesWholeDays)
{
    struct Case {
        const char* start;
        long long seconds;
        const char* want;
    } cases[] = {
        {"2024-03-01 00:00:00.250", -1, "2024-02-29 23:59:59.250"},
        {"2024-01-15 00:00:10.000", -10, "2024-01-15 00:00:00.000"},
        {"2024-01-15 23:30:00.999", 3600, "2024-01-16 00:30:00.999"},
        {"2024-12-31 23:59:59.000", 1, "2025-01-01 00:00:00.000"},
        {"2024-01-15 12:00:00.000", -86400 * 3LL - 1, "2024-01-12 11:59:59.000"},
        {"2024-01-15 12:00:00.000", 86400LL * 366, "2025-01-15 12:00:00.000"},
    };
    for (const Case& c : cases) {
        SysTime t;
        // The text is read in the same layout that full writes, so each row compares like with
        // like.
        time_parse(c.start, &t);
        time_add_seconds(&t, c.seconds);
        EXPECT_EQ(full(t), c.want) << c.start << " + " << c.seconds;
    }
    SysTime t = make_time(2024, 1, 1);
    // INT64_MIN cannot be negated or scaled to ticks without overflow, yet the result must still
    // clamp to 1900.
    time_add_seconds(&t, INT64_MIN); // must not overflow
    SysTimeParts p;
    time_to_parts(&t, &p);
    EXPECT_EQ(p.year, 1900);
}

TEST(SysTime, DateOnlyTodayAndParts)
{
    SysTime t = make_time(2024, 1, 15, 13, 5, 9, 47);
    time_date_only(&t);
    EXPECT_EQ(full(t), "2024-01-15 00:00:00.000");
    SysTime unset;
    // An unset time stays unset, not turned into a set midnight.
    time_date_only(&unset);
    EXPECT_FALSE(unset.is_set());

    SysTime* today = time_today();
    EXPECT_TRUE(temp_ring_contains(today));
    SysTime now;
    time_now(&now);
    // 864,000,000,000 ticks make one day (86400 s times 10,000,000), so equal quotients mean the
    // same UTC day and a zero remainder means today is at midnight.
    EXPECT_EQ(now.to_filetime() / 864000000000ULL, today->to_filetime() / 864000000000ULL);
    EXPECT_EQ(today->to_filetime() % 864000000000ULL, 0u);

    // Day of week: 1601-01-01 and 2024-01-15 were Mondays, 2024-02-29 a Thursday.
    SysTime zero;
    // The zero time is 1601-01-01. day_of_week counts Sunday as 0, the same numbering as date +%w
    // below.
    EXPECT_EQ(time_to_parts(&zero)->day_of_week, 1);
    SysTime monday = make_time(2024, 1, 15), thursday = make_time(2024, 2, 29);
    EXPECT_EQ(time_to_parts(&monday)->day_of_week, 1);
    EXPECT_EQ(time_to_parts(&thursday)->day_of_week, 4);
    EXPECT_TRUE(temp_ring_contains(time_to_parts(&monday)));
}

TEST(SysTime, FromPartsClamps)
{
    // Each field clamps on its own. Years below 1900 become 1900, and month and day are clamped to
    // what that year allows. An hour of 24 or more becomes midnight of the next day and drops
    // everything below it. Minutes, seconds and milliseconds stop at 59, 59 and 999. 2100-02-29
    // becomes 1 March rather than the 28th.
    struct Case {
        int y, m, d, h, mi, s, ms;
        const char* want;
    } cases[] = {
        {1800, 1, 1, 0, 0, 0, 0, "1900-01-01 00:00:00.000"},
        {2024, 0, 0, 0, 0, 0, 0, "2024-01-01 00:00:00.000"},
        {2024, 13, 40, 0, 0, 0, 0, "2024-12-31 00:00:00.000"},
        {2023, 2, 30, 0, 0, 0, 0, "2023-02-28 00:00:00.000"},
        {2024, 2, 30, 0, 0, 0, 0, "2024-02-29 00:00:00.000"},
        {2100, 2, 29, 7, 0, 0, 0, "2100-03-01 07:00:00.000"},
        {2024, 1, 15, 24, 30, 30, 500, "2024-01-16 00:00:00.000"}, // hour 24 ends the day
        {2024, 12, 31, 24, 0, 0, 0, "2025-01-01 00:00:00.000"},
        {2024, 1, 15, 99, 0, 0, 0, "2024-01-16 00:00:00.000"},
        {2024, 1, 15, 23, 99, 99, 9999, "2024-01-15 23:59:59.999"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(full(make_time(c.y, c.m, c.d, c.h, c.mi, c.s, c.ms)), c.want) << c.want;
    // Chained without outputs, each call takes its result from the ring.
    EXPECT_TRUE(temp_ring_contains(time_from_parts(time_to_parts(time_now()))));
}

TEST(SysTime, PartsRoundTrip)
{
    // A fixed seed makes the 2000 samples the same in every run.
    std::mt19937_64 rng(7);
    SysTime lo = make_time(1900, 1, 1), hi = make_time(9999, 12, 31, 23, 59, 59, 999);
    std::uniform_int_distribution<uint64_t> dist(lo.to_filetime(), hi.to_filetime());
    for (int i = 0; i < 2000; ++i) {
        // 10,000 ticks make one millisecond, so rounding down to whole milliseconds makes an exact
        // round trip the expected result.
        uint64_t ft = dist(rng) / 10000 * 10000; // parts keep milliseconds only
        SysTime t = SysTime::from_filetime(ft), back;
        time_from_parts(time_to_parts(&t), &back);
        ASSERT_EQ(back.to_filetime(), ft);
    }
}

TEST(SysTime, ParseTable)
{
    // Digits are read in order as year, month, day, hour, minute, second and milliseconds,
    // whatever the separators. Missing fields take their lowest value, and the same clamping as
    // make_time applies. Text with no digits therefore gives 1900-01-01, and anything after the
    // milliseconds is ignored.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"2024-01-15T13:05:09Z", "2024-01-15 13:05:09.000"},
        {"20240115130509047", "2024-01-15 13:05:09.047"},
        {"2024-01-15T24:00:00Z", "2024-01-16 00:00:00.000"},
        {"2024-01-15T24:30:10Z", "2024-01-16 00:00:00.000"},
        {"2024-13-40", "2024-12-31 00:00:00.000"},
        {"2023-02-29", "2023-02-28 00:00:00.000"},
        {"1900-02-29", "1900-03-01 00:00:00.000"},
        {"1800-01-01", "1900-01-01 00:00:00.000"},
        {"2024-00-00", "2024-01-01 00:00:00.000"},
        {"2024-01-15T99:99:99.9999", "2024-01-16 00:00:00.000"},
        {"2024-01-15T23:99:99.9999", "2024-01-15 23:59:59.999"},
        {"no digits", "1900-01-01 00:00:00.000"},
        {"", "1900-01-01 00:00:00.000"},
        {"2024", "2024-01-01 00:00:00.000"},
        {"2024-01-15T13:05:09.047 and more 12345", "2024-01-15 13:05:09.047"},
    };
    for (const Case& c : cases) {
        SysTime t;
        ASSERT_EQ(time_parse(c.text, &t), &t);
        EXPECT_EQ(full(t), c.want) << c.text;
    }
    // Without an output, even null text returns a ring block, holding the 1900 floor.
    EXPECT_EQ(full(*time_parse(nullptr)), "1900-01-01 00:00:00.000");
    EXPECT_TRUE(temp_ring_contains(time_parse("2024")));
}

TEST(SysTime, StringValid)
{
    // Validation rejects what parsing would clamp: a month, day, minute or second out of range,
    // hour 24 with any time after it, a year before 1900 or after 3000, and fewer than eight date
    // digits. 19000229 passes, matching the 29 February 1900 that the day arithmetic counts.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"20240229", true},           {"20230229", false},          {"2024013", false},
        {"20240115 24:00:01", false}, {"20240115 24:00:00", true},  {"2024-01-15T13:05:09Z", true},
        {"18991231", false},          {"30001231", true},           {"30010101", false},
        {"20241301", false},          {"20240100", false},          {"20240431", false},
        {"20240115 23:60:00", false}, {"20240115 23:59:60", false}, {"19000229", true},
        {"", false},                  {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(time_string_valid(c.text), c.valid) << (c.text ? c.text : "(null)");
}

TEST(SysTime, FormatPatterns)
{
    // A run of a pattern letter gives the field with that many digits. yy keeps the last two
    // digits of the year, yyyyy pads with a space, ccccc pads with zeros, and any other character
    // is copied as is.
    SysTime t = make_time(2024, 1, 15, 13, 5, 9, 47);
    struct Case {
        const char* format;
        const char* want;
    } cases[] = {
        {"yyyy-mm-ddThh:ii:ssZ", "2024-01-15T13:05:09Z"},
        {"hh:ii:ss.ccc", "13:05:09.047"},
        {"hh:ii", "13:05"},
        {"yy", "24"},
        {"yyyyy", " 2024"},
        {"hh hh", "00 13"},
        {"ccccc", "00047"},
        {"dd.mm.yyyy (x)", "15.01.2024 (x)"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        EXPECT_STREQ(time_format(&t, buf, c.format), c.want) << c.format;
    }
    // With no buffer and no format, the default ISO pattern is written into a ring block.
    EXPECT_STREQ(time_format(&t), "2024-01-15T13:05:09Z");
    EXPECT_TRUE(temp_ring_contains(time_format(&t)));
    // A long format is cut to 63 characters, never past the 64-byte block.
    std::string long_format(200, 'x');
    EXPECT_EQ(std::string(time_format(&t, nullptr, long_format.c_str())), std::string(63, 'x'));
}

TEST(SysTime, UnsetTimeFormatsAsEmptyInEveryForm)
{
    SysTime unset;
    // Every pattern and keyword gives an empty string for an unset time, and the buffer's old text
    // is overwritten.
    for (const char* format : {"yyyy-mm-ddThh:ii:ssZ", "date", "time", "shorttime", "date time", "x"}) {
        char buf[64] = "garbage";
        EXPECT_STREQ(time_format(&unset, buf, format), "") << format;
    }
    EXPECT_STREQ(time_format(nullptr), "");
    EXPECT_STREQ(time_format(&unset), "");
}

TEST(SysTime, FormatKeywordsUseTheLocale)
{
    // The keywords date, time and shorttime follow the active locale. en_US uses a 12-hour clock
    // without leading zeros, where midnight is 12 AM. hu_HU uses a 24-hour clock where hour 0 is
    // not padded.
    SysTime afternoon = make_time(2024, 1, 15, 13, 5, 9, 47);
    SysTime morning = make_time(2024, 11, 5, 0, 7, 3);
    struct Case {
        const char* locale;
        const SysTime* t;
        const char* format;
        const char* want;
    } cases[] = {
        {"en_US.UTF-8", &afternoon, "date", "1/15/2024"},
        {"en_US.UTF-8", &afternoon, "time", "1:05:09 PM"},
        {"en_US.UTF-8", &afternoon, "shorttime", "1:05 PM"},
        {"en_US.UTF-8", &afternoon, "date shorttime", "1/15/2024 1:05 PM"},
        {"en_US.UTF-8", &afternoon, "date time", "1/15/2024 1:05:09 PM"},
        {"en_US.UTF-8", &morning, "date time", "11/5/2024 12:07:03 AM"},
        {"hu_HU.UTF-8", &afternoon, "date", "2024.01.15"}, // the trailing '.' is removed
        {"hu_HU.UTF-8", &afternoon, "time", "13:05:09"},
        {"hu_HU.UTF-8", &afternoon, "date shorttime", "2024.01.15 13:05"},
        {"hu_HU.UTF-8", &morning, "time", "0:07:03"},
    };
    for (const Case& c : cases) {
        // A new guard in each row also restores the locale when an expectation fails.
        LocaleGuard guard(c.locale);
        char buf[64];
        EXPECT_STREQ(time_format(c.t, buf, c.format), c.want) << c.locale << " " << c.format;
    }
}

TEST(SysTime, LocalePictures)
{
    // Only the date and clock fields are filled in. The AM and PM markers are passed to each call,
    // so the pictures alone decide the layout.
    SysTimeParts p;
    p.year = 2024, p.month = 3, p.day = 7, p.hour = 12, p.minute = 4, p.second = 5;
    struct Case {
        const char* picture;
        bool no_seconds;
        const char* want;
    } cases[] = {
        {"dd/MM/yy", false, "07/03/24"},
        {"d-M-y", false, "7-3-24"},
        {"'Day' d 'of' M, ''yy", false, "Day 7 of 3, '24"},
        {"HH:mm:ss t", false, "12:04:05 P"},
        {"hh:mm:ss tt", true, "12:04 PM"},
        {"H.mm.ss", true, "12.04"},
    };
    for (const Case& c : cases) {
        char buf[64];
        locale_format_picture(p, c.picture, c.no_seconds, "AM", "PM", buf, sizeof buf);
        EXPECT_STREQ(buf, c.want) << c.picture;
    }
    // A 5-byte buffer holds 4 characters and the terminator, so the output stops after the year.
    char small[5];
    locale_format_picture(p, "yyyy-MM-dd", false, "", "", small, sizeof small);
    EXPECT_STREQ(small, "2024");
}

TEST(SysTime, AgreesWithTheDateCommand)
{
    if (!command_exists("date"))
        GTEST_SKIP() << "date not installed";
    std::string out;
    ASSERT_EQ(run_command("date -u +%s", &out), 0);
    // The 5-second tolerance allows for the time between running the command and calling time_now.
    long long now = std::atoll(out.c_str());
    SysTime t;
    time_now(&t);
    EXPECT_NEAR(double(unix_seconds(t)), double(now), 5.0);

    // The samples include 0, -1 and both sides of 2147483647, so signed 32-bit limits and times
    // before 1970 are covered.
    const long long samples[] = {0,           951782400,   951868799,  1709164800, 1709251199, 1705323909,
                                 4107542399,  4107542400,  -2208988800, -2203891200, 253402300799,
                                 2147483647,  2147483648,  1234567890,  -1,          32503680000};
    for (long long s : samples) {
        ASSERT_EQ(run_command("date -u -d @" + std::to_string(s) + " +%Y-%m-%dT%H:%M:%SZ", &out), 0);
        // Drops date's trailing newline and anything after it.
        out.resize(out.find('\n'));
        SysTime x = from_unix(s);
        // Each sample is checked three ways: formatting matches date, parsing date's text gives
        // back the same seconds, and day_of_week matches %w.
        EXPECT_EQ(std::string(time_format(&x)), out) << s;
        SysTime parsed;
        time_parse(out.c_str(), &parsed);
        EXPECT_EQ(unix_seconds(parsed), s) << out;
        ASSERT_EQ(run_command("date -u -d @" + std::to_string(s) + " +%w", &out), 0);
        EXPECT_EQ(time_to_parts(&x)->day_of_week, std::atoi(out.c_str())) << s;
    }
}

TEST(SysTime, ToLocalUsesTheTimeZoneOfTheInstant)
{
    if (!command_exists("date"))
        GTEST_SKIP() << "date not installed";
    // A POSIX TZ rule: one hour ahead of UTC, with summer time from the last Sunday of March until
    // 03:00 on the last Sunday of October.
    const char* zone = "CET-1CEST,M3.5.0,M10.5.0/3";
    // The old value is saved, and whether TZ was set at all is kept separately, so an unset TZ is
    // restored as unset rather than as empty.
    std::string old_tz = std::getenv("TZ") ? std::getenv("TZ") : "";
    bool had_tz = std::getenv("TZ") != nullptr;
    setenv("TZ", zone, 1);
    tzset();
    // The last two instants are one second apart. Each result must use the offset in force at its
    // own instant, not the one in force now.
    for (long long s : {1705323909LL, 1719835200LL, 1711846799LL, 1711846800LL}) {
        std::string out;
        ASSERT_EQ(run_command(std::string("TZ='") + zone + "' date -d @" + std::to_string(s) + " +%Y-%m-%dT%H:%M:%SZ", &out), 0);
        out.resize(out.find('\n'));
        SysTime t = from_unix(s);
        ASSERT_EQ(time_to_local(&t), &t);
        EXPECT_EQ(std::string(time_format(&t)), out) << s;
    }
    SysTime unset;
    time_to_local(&unset);
    EXPECT_FALSE(unset.is_set());
    EXPECT_EQ(time_to_local(nullptr), nullptr);
    if (had_tz)
        setenv("TZ", old_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(SysTime, RingResultsSurviveAWrapOntoTheirInputs)
{
    fill_ring_to_end();
    // After the fill, time_parse's block starts at offset 0.
    SysTime* t = time_parse("2024-01-15T13:05:09.047Z"); // at the ring's start
    ASSERT_TRUE(temp_ring_contains(t));
    // After this fill the next block starts at offset 0 again, so time_format writes its result
    // over t while it still needs t.
    fill_ring_to_end();
    EXPECT_STREQ(time_format(t), "2024-01-15T13:05:09Z"); // the 64-byte block covers t

    fill_ring_to_end();
    t = time_parse("2024-01-15T13:05:09.047Z");
    fill_ring_to_end();
    // time_to_parts' block likewise lands on the time it reads.
    SysTimeParts* parts = time_to_parts(t);
    EXPECT_EQ(parts->year, 2024);
    EXPECT_EQ(parts->hour, 13);
    EXPECT_EQ(parts->milliseconds, 47);
    fill_ring_to_end();
    parts = time_to_parts(time_parse("2024-02-29"));
    fill_ring_to_end();
    // Here the rebuilt time overwrites the parts it is built from.
    SysTime* rebuilt = time_from_parts(parts);
    EXPECT_EQ(full(*rebuilt), "2024-02-29 00:00:00.000");

    SysTime fixed = make_time(2024, 1, 15, 13, 5, 9, 47);
    fill_ring_to_end();
    // The format text comes before a fill, in the same layout as the cases above, so time_format
    // must read all of it before its own result covers it.
    char* format = str_concat("hh:ii", " on ", "yyyy-mm-dd");
    fill_ring_to_end();
    EXPECT_STREQ(time_format(&fixed, nullptr, format), "13:05 on 2024-01-15");
}
