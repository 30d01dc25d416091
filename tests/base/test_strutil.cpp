/*
 * Tests the string helpers: bounded copying and searching, locale-driven number formatting, the
 * wildcard matcher, UTF-8/UTF-16 conversion, and the temporary ring these functions return results
 * in. LocaleGuard switches the process-wide locale for one scope, and the environment test saves
 * and restores the variables it changes. The wildcard matcher is checked three ways: against fixed
 * cases, against a plain backtracking reference on random inputs, and on inputs that exponential
 * backtracking could not finish. The conversions are compared with the iconv tool and with
 * replacement rules for bad input. The ring tests check that inputs overwritten by a wrapping
 * result still convert correctly.
 */
#include "Sys/SysLocale.h"
#include "Sys/SysMem.h"
#include "TestSupport.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

class LocaleGuard {
public:
    explicit LocaleGuard(const char* name) { locale_set_name(name); }
    explicit LocaleGuard(const LocaleForms& forms) { locale_set_forms(forms); }
    // Always sets en_US.UTF-8 on leaving, whatever was active before the guard.
    ~LocaleGuard() { locale_set_name("en_US.UTF-8"); }
};

// Copies the result out of a local 1024-byte buffer. The longest result in these tests is 170
// bytes, well inside it.
std::string number(const char* text)
{
    char buf[1024];
    return format_number(text, buf, sizeof buf);
}

// UTF-16 as little-endian bytes, the form iconv writes for UTF-16LE.
std::string le_bytes(const std::u16string& w)
{
    // Writes the low byte first: 0x0151 becomes the bytes 51 01.
    std::string out;
    for (char16_t c : w) {
        out.push_back(char(c & 0xFF));
        out.push_back(char(c >> 8));
    }
    return out;
}

// A trailing odd byte is dropped, because the loop needs i + 1 < size.
std::u16string from_le_bytes(const std::string& b)
{
    std::u16string out;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        out.push_back(char16_t((unsigned char)b[i] | ((unsigned char)b[i + 1] << 8)));
    return out;
}

// Fills the ring up to its end, so that the next block starts at offset 0.
void fill_ring_to_end()
{
    // Allocating exactly the rest leaves the offset at TEMP_RING_SIZE. When nothing is left, no
    // allocation is made.
    std::size_t left = TEMP_RING_SIZE - temp_ring_offset();
    if (left)
        temp_alloc(left);
    ASSERT_EQ(temp_ring_offset(), TEMP_RING_SIZE);
}

// The matching rules written as plain backtracking, to check the fast matcher against.
bool ref_match(const char* t, const char* p, unsigned flags)
{
    // Flag value 2 folds both characters through char_to_lower before comparing.
    auto eq = [&](char a, char b) {
        return a == b || ((flags & 2) && char_to_lower((unsigned char)a) == char_to_lower((unsigned char)b));
    };
    // Consumes the literal prefix. A ':' in the pattern skips text up to the next blank, possibly
    // nothing, and matching resumes at that blank: "afoo b" against "a: b" skips "foo".
    for (;;) {
        while (*t && *p && eq(*t, *p))
            ++t, ++p;
        if (*p == ':') {
            while (*t && !char_is_space(*t))
                ++t;
            ++p;
            continue;
        }
        break;
    }
    // A run of '*' acts as a single star.
    while (p[0] == '*' && p[1] == '*')
        ++p;
    // At the end of the pattern, flag 4 lets trailing blanks remain, so "abc  " matches "abc".
    if (!*p) {
        if (flags & 4)
            while (char_is_space(*t))
                ++t;
        return !*t;
    }
    if (*p != '*')
        return false;
    // A star at the end of the pattern matches any rest.
    if (!p[1])
        return true;
    // Tries every text position whose character equals the pattern byte after the star and
    // recurses on the rest. This is exponential with many stars, so it only runs on short inputs.
    for (; *t; ++t)
        if (eq(*t, p[1]) && ref_match(t, p + 1, flags))
            return true;
    return false;
}

bool ref_wildcard(const char* t, const char* p, unsigned flags)
{
    // Empty or null text matches only a null pattern or one made entirely of stars. A null or
    // empty pattern matches no non-empty text.
    if (!t || !*t) {
        if (!p)
            return true;
        while (*p == '*')
            ++p;
        return !*p;
    }
    if (!p || !*p)
        return false;
    return ref_match(t, p, flags);
}

} // namespace

TEST(StrUtil, SafeCopyCatTrimAndFind)
{
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    // Copies truncate to size - 1 and always terminate: 4 bytes of "abcdef" give "abc".
    EXPECT_STREQ(str_safe_copy(buf, 4, "abcdef"), "abc");
    EXPECT_EQ(buf[3], 0);
    EXPECT_STREQ(str_safe_copy(buf, sizeof buf, nullptr), "");
    str_safe_copy(buf, sizeof buf, "ab");
    EXPECT_STREQ(str_safe_cat(buf, sizeof buf, "cdefghij"), "abcdefg");
    char16_t wbuf[4];
    EXPECT_EQ(std::u16string(wstr_safe_copy(wbuf, 4, u"wxyz")), u"wxy");
    EXPECT_EQ(std::u16string(wstr_safe_cat(wbuf, 4, u"q")), u"wxy");

    char t[] = "abc \t\r\n";
    EXPECT_STREQ(str_trim_right(t), "abc");
    EXPECT_EQ(str_trim_right(nullptr), nullptr);
    const char* hay = "Hello World";
    EXPECT_EQ(str_find_nocase(hay, "WORLD"), hay + 6);
    EXPECT_EQ(str_find_nocase(hay, ""), nullptr);
    EXPECT_EQ(str_find_nocase(nullptr, "a"), nullptr);

    char out[16];
    EXPECT_STREQ(str_replace_all("a-b-c", "-", "+-", out, sizeof out), "a+-b+-c");
    EXPECT_STREQ(str_replace_all("aaaa", "aa", nullptr, out, sizeof out), "");
    // With a 10-byte buffer the output is cut to 9 bytes plus the terminator, so the 'c' after the
    // second "XYZ" is dropped.
    EXPECT_STREQ(str_replace_all("abcabcabcabc", "b", "XYZ", out, 10), "aXYZcaXYZ");
    EXPECT_EQ(str_replace_all("x", "x", "y", nullptr, 4), nullptr);
    EXPECT_EQ(str_to_int("  -42xyz"), -42);
    // A value past the int range saturates to 2147483647.
    EXPECT_EQ(str_to_int("99999999999"), 2147483647);
}

// Input with digits after a point gets two decimals, rounded half up: "12.345" gives "12.35", and
// "999.995" carries into "1,000.00". Leading non-digit text is skipped, and separators inside the
// input are ignored. Input without a point, or with only a bare one ("12."), gets no decimals.
TEST(FormatNumber, EnglishForms)
{
    LocaleGuard guard("en_US.UTF-8");
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"1234567", "1,234,567"},  {"12.50", "12.50"},        {"abc", "0"},
        {"", "0"},                 {"-1234.5", "-1,234.50"},  {"+42", "42"},
        {"1 234 567", "1,234,567"}, {"x: 1,234.5 kB", "1,234.50"}, {"12.345", "12.35"},
        {"999.995", "1,000.00"},   {".5", "0.50"},            {"12.", "12"},
        {"007", "7"},              {"-0", "0"},               {"100", "100"},
        {"1000.00", "1,000.00"},   {"-.", "0"},               {"123456.0001", "123,456.00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(number(c.text), c.want) << c.text;

    char buf[32];
    EXPECT_STREQ(format_int(1234567, buf, sizeof buf), "1,234,567");
    EXPECT_STREQ(format_int(-5, buf, sizeof buf), "-5");
    EXPECT_STREQ(format_int64(-9223372036854775807LL - 1, buf, sizeof buf), "-9,223,372,036,854,775,808");
    EXPECT_STREQ(format_int64(10000000000LL, buf, sizeof buf), "10,000,000,000");
}

TEST(FormatNumber, OtherLocales)
{
    {
        // Hungarian forms group with a space and use a decimal comma.
        LocaleGuard guard("hu_HU.UTF-8");
        EXPECT_EQ(number("1234567"), "1 234 567");
        EXPECT_EQ(number("12.5"), "12,50");
        EXPECT_EQ(number("-1000"), "-1 000");
    }
    LocaleForms none = locale_forms_english();
    none.decimals = 0;
    {
        LocaleGuard guard(none);
        EXPECT_EQ(number("1000"), "1,000"); // its zeros are not removed
        // With decimals = 0, the fraction rounds into the integer part: 1.5 gives 2.
        EXPECT_EQ(number("1.5"), "2");
        EXPECT_EQ(number("0"), "0");
    }
    LocaleForms odd = locale_forms_english();
    odd.group_size = 0;
    std::strcpy(odd.decimal_sep, "<>");
    odd.decimals = 3;
    {
        LocaleGuard guard(odd);
        EXPECT_EQ(number("1234567"), "1234567");
        // group_size = 0 turns grouping off, and a two-character decimal separator is copied
        // whole.
        EXPECT_EQ(number("1.25"), "1<>250");
    }
}

TEST(FormatNumber, LongTextsAndSmallBuffers)
{
    LocaleGuard guard("en_US.UTF-8");
    std::string digits;
    for (int i = 0; i < 200; ++i)
        digits.push_back(char('1' + i % 9));
    // The first 128 digits, grouped by three from the right.
    std::string first = digits.substr(0, 128), want;
    // Builds the expected output: a comma goes before every digit whose count of following digits
    // is a non-zero multiple of 3. 128 digits get (128 - 1) / 3 = 42 commas.
    for (std::size_t i = 0; i < first.size(); ++i) {
        want.push_back(first[i]);
        std::size_t left = first.size() - 1 - i;
        if (left && left % 3 == 0)
            want.push_back(',');
    }
    EXPECT_EQ(number(digits.c_str()), want);
    // With a leading '-', only 127 digits fit, and (127 - 1) / 3 also gives 42 commas.
    EXPECT_EQ(number(("-" + digits).c_str()).size(), 1 + 127 + 42u); // the sign counts
    EXPECT_EQ(number(("." + digits).c_str()), "0.12");
    EXPECT_EQ(number((digits + "." + digits).c_str()), want + ".00");

    char small[6];
    std::memset(small, 'z', sizeof small);
    // A 6-byte buffer holds five characters, so the output is cut to "1,234" rather than rounded.
    EXPECT_STREQ(format_number("1234567", small, sizeof small), "1,234");
    EXPECT_EQ(format_number("1", nullptr, 10), nullptr);
    char buf[8] = "junk";
    // Null input writes an empty string into the caller's buffer, replacing "junk".
    EXPECT_STREQ(format_number(nullptr, buf, sizeof buf), "");
}

// Saves and clears the four variables, then applies each case and rereads the locale. The cases
// show LC_ALL overriding the others unless it is empty, LC_NUMERIC and LC_TIME choosing the
// separator and the date form separately, and LANG as the fallback. "hu", "hu_HU.UTF-8" and
// "hu_HU@euro" give Hungarian forms, while "de_DE.UTF-8", "en_GB.UTF-8" and "hungarian" give the
// English ones.
TEST(Locale, FormsFollowTheEnvironment)
{
    const char* vars[] = {"LC_ALL", "LC_NUMERIC", "LC_TIME", "LANG"};
    std::vector<std::pair<std::string, bool>> saved;
    for (const char* v : vars) {
        const char* value = std::getenv(v);
        saved.push_back({value ? value : "", value != nullptr});
        unsetenv(v);
    }
    struct Case {
        const char* all;
        const char* numeric;
        const char* time;
        const char* lang;
        const char* decimal;
        const char* date;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, ".", "M/d/yyyy"},
        {nullptr, nullptr, nullptr, "hu_HU.UTF-8", ",", "yyyy.MM.dd."},
        {"hu", nullptr, nullptr, "en_US.UTF-8", ",", "yyyy.MM.dd."},
        {"C", "hu_HU.UTF-8", "hu_HU.UTF-8", "hu_HU.UTF-8", ".", "M/d/yyyy"},
        {"", "hu_HU.UTF-8", "en_GB.UTF-8", nullptr, ",", "M/d/yyyy"},
        {nullptr, "de_DE.UTF-8", "hu_HU@euro", nullptr, ".", "yyyy.MM.dd."},
        {nullptr, nullptr, nullptr, "hungarian", ".", "M/d/yyyy"},
    };
    for (const Case& c : cases) {
        const char* values[] = {c.all, c.numeric, c.time, c.lang};
        for (int i = 0; i < 4; ++i)
            values[i] ? setenv(vars[i], values[i], 1) : unsetenv(vars[i]);
        locale_reset_from_environment();
        LocaleForms f = locale_forms();
        EXPECT_STREQ(f.decimal_sep, c.decimal) << (c.lang ? c.lang : "-");
        EXPECT_STREQ(f.short_date, c.date) << (c.lang ? c.lang : "-");
    }
    // Puts back each saved value, or unsets a variable that was unset before, so later tests see
    // the original environment.
    for (int i = 0; i < 4; ++i)
        saved[i].second ? setenv(vars[i], saved[i].first.c_str(), 1) : unsetenv(vars[i]);
    locale_set_name("en_US.UTF-8");
}

TEST(Wildcard, DocumentedCases)
{
    struct Case {
        const char* text;
        const char* pattern;
        unsigned flags;
        bool match;
    } cases[] = {
        {"a.txt", "*.txt", 0, true},       {".txt", "*.txt", 0, true},
        {"a.txt.bak", "*.txt", 0, false},  {"aXbYc", "a*b*c", 0, true},
        {"a.txt", "*.TXT", 2, true},       {"a.txt", "*.TXT", 0, false},
        {"abc  ", "abc", 4, true},         {"abc  ", "abc", 0, false},
        {"afoo b", "a: b", 0, true},       {"aXYZb", "a:b", 0, false},
        {"a b", "a:b", 0, false},          {"a:b", "a:b", 0, true},
        {"anything", "*", 0, true},        {"anything", "***", 0, true},
        {"", "", 0, true},                 {"", "**", 0, true},
        {"", ":", 0, false},               {"", "a", 0, false},
        {"a", "", 0, false},               {"  ", "", 4, false},
        {"abc", "abc", 0, true},           {"abc", "ab", 0, false},
        {"abcabc", "*bc", 0, true},        {"xyz", "x?z", 0, false},
        {"x?z", "x?z", 0, true},           {"word rest", ": *", 0, true},
        {"word", ":", 0, true},            {"a*b", "a*b", 0, true},
        {"a*xb", "a*b", 0, false},         {"ABC", "a*", 2, true},
        {"abcb ", "*b", 4, true},          {"mississippi", "*ss*pi", 0, true},
        {"mississippi", "*ss*ss*ss*", 0, false},
    };
    // Every case runs through the library matcher, the reference and the UTF-16 matcher, so all
    // three must agree. '?' is an ordinary character, and '*' in the text is only matched
    // literally.
    for (const Case& c : cases) {
        EXPECT_EQ(str_wildcard_match(c.text, c.pattern, c.flags), c.match)
            << "'" << c.text << "' '" << c.pattern << "' " << c.flags;
        EXPECT_EQ(ref_wildcard(c.text, c.pattern, c.flags), c.match) << "reference: " << c.pattern;
        std::u16string wt = utf8_to_u16(c.text), wp = utf8_to_u16(c.pattern);
        EXPECT_EQ(wstr_wildcard_match(wt.c_str(), wp.c_str(), c.flags), c.match)
            << "wide '" << c.text << "' '" << c.pattern << "'";
    }
    // A null text acts as empty, and a null pattern matches only empty text.
    EXPECT_TRUE(str_wildcard_match(nullptr, nullptr, 0));
    EXPECT_TRUE(str_wildcard_match("", nullptr, 0));
    EXPECT_TRUE(str_wildcard_match(nullptr, "*", 0));
    EXPECT_FALSE(str_wildcard_match("a", nullptr, 0));
    EXPECT_FALSE(wstr_wildcard_match(u"a", nullptr, 0));
}

TEST(Wildcard, AgreesWithPlainBacktracking)
{
    // Small alphabets make every rule (literal '*' and ':' in the text, blanks, case) meet.
    const char text_chars[] = "abA :*";
    const char pattern_chars[] = "abB:*";
    // A fixed seed makes any failure repeatable with the same inputs.
    std::mt19937 rng(1234);
    for (int n = 0; n < 60000; ++n) {
        std::string t, p;
        // Text lengths of 0–8 and pattern lengths of 1–7 keep the exponential reference fast over
        // 60000 rounds.
        int tl = int(rng() % 9), pl = 1 + int(rng() % 7);
        for (int i = 0; i < tl; ++i)
            t.push_back(text_chars[rng() % (sizeof text_chars - 1)]);
        for (int i = 0; i < pl; ++i)
            p.push_back(pattern_chars[rng() % (sizeof pattern_chars - 1)]);
        // Draws from 0, 2, 4 and 6, so every combination of the case and trailing-blank flags is
        // tried.
        unsigned flags = (rng() % 4) * 2;
        bool want = ref_wildcard(t.c_str(), p.c_str(), flags);
        ASSERT_EQ(str_wildcard_match(t.c_str(), p.c_str(), flags), want)
            << "'" << t << "' '" << p << "' " << flags;
        std::u16string wt = utf8_to_u16(t), wp = utf8_to_u16(p);
        ASSERT_EQ(wstr_wildcard_match(wt.c_str(), wp.c_str(), flags), want);
    }
}

TEST(Wildcard, ManyStarsOnLongTextsFinish)
{
    // Plain backtracking takes exponential time on these; the matcher answers at once.
    std::string as(100000, 'a');
    // The text has no 'b', so the matcher must reject it without trying every way to split the
    // stars.
    EXPECT_FALSE(str_wildcard_match(as.c_str(), "*a*a*a*a*a*a*a*a*a*a*b", 0));
    EXPECT_TRUE(str_wildcard_match((as + "b").c_str(), "*a*a*a*a*a*a*a*a*a*a*b", 0));
    EXPECT_FALSE(str_wildcard_match(as.c_str(), "*a:*a:*a:*a:*a:b", 0));
    EXPECT_FALSE(str_wildcard_match(as.c_str(), "*A*A*A*A*A*A*A*A*A*b", 2));
    std::u16string was(100000, u'a');
    EXPECT_FALSE(wstr_wildcard_match(was.c_str(), u"*a*a*a*a*a*a*a*a*a*a*b", 0));
    std::string spaced;
    for (int i = 0; i < 20000; ++i)
        spaced += "ab ";
    EXPECT_FALSE(str_wildcard_match(spaced.c_str(), "*a:*a:*a:*a:*a:*c", 0));
    EXPECT_TRUE(str_wildcard_match(spaced.c_str(), "*a:*a:*a:*a:*a:", 4));
}

// Only ASCII letters fold under WILDCARD_NOCASE. Accented Latin letters never match another case,
// ASCII letters next to them still fold, and '*' matches a surrogate pair.
TEST(Wildcard, WideCaseNeverFoldsBeyondAscii)
{
    struct Case {
        const char16_t* text;
        const char16_t* pattern;
        bool match;
    } cases[] = {
        {u"\u00e9", u"\u00c9", false},  {u"\u0161", u"a", false},  {u"\u0141", u"a", false},
        {u"\u0141", u"A", false},       {u"\u0161", u"\u0141", false}, {u"\u0151x", u"\u0151X", true},
        {u"x\U0001F600", u"X*", true},  {u"a", u"\u0161", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wstr_wildcard_match(c.text, c.pattern, WILDCARD_NOCASE), c.match);
}

TEST(Utf, NullInputsGiveEmptyStrings)
{
    // Null input gives a non-null empty string, not a null pointer.
    char16_t* w = utf8_to_wide(nullptr);
    char* n = wide_to_utf8(nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(n[0], 0);
}

// Round-trips the UTF-16 through iconv in both directions and requires it unchanged. iconv's UTF-8
// then becomes the expected value for all four library conversions.
TEST(Utf, AgreesWithIconvOnValidText)
{
    if (!command_exists("iconv"))
        GTEST_SKIP() << "iconv not installed";
    // Several scripts, then a sweep over the whole code space (surrogates excluded).
    std::u32string points = U"Hello, \u00e1rv\u00edzt\u0171r\u0151 t\u00fck\u00f6rf\u00far\u00f3g\u00e9p "
                            U"\u03b1\u03b2\u03b3 \u0436\u0443\u043a \u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627 "
                            U"\u4e2d\u6587 \u3072\u3089\u304c\u306a \ud55c\uae00 \U0001F600\U0001F680 \U00010348 \U0001D538 "
                            U"\U00020BB7 \U0010FFFD\uFFFD\uFEFF\u0080\u07FF\u0800\uFFFF\U00010000";
    // A step of 97 samples about 11,500 code points across all planes. The surrogate block
    // D800–DFFF is skipped because it is not valid on its own.
    for (char32_t cp = 1; cp <= 0x10FFFF; cp += 97)
        if (cp < 0xD800 || cp > 0xDFFF)
            points.push_back(cp);
    std::u16string wide;
    for (char32_t cp : points) {
        // Splits into a surrogate pair: for U+1F600, 0x1F600 - 0x10000 = 0xF600. Its top ten bits
        // (0x3D) give 0xD83D, and its low ten bits (0x200) give 0xDE00.
        if (cp >= 0x10000) {
            wide.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            wide.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            wide.push_back(char16_t(cp));
        }
    }
    TempDir dir;
    write_file_text(dir / "in16", le_bytes(wide));
    ASSERT_EQ(run_command("iconv -f UTF-16LE -t UTF-8 '" + (dir / "in16").string() + "' > '" + (dir / "out8").string() + "'"), 0);
    std::string utf8 = read_file_text(dir / "out8");
    ASSERT_FALSE(utf8.empty());
    write_file_text(dir / "in8", utf8);
    ASSERT_EQ(run_command("iconv -f UTF-8 -t UTF-16LE '" + (dir / "in8").string() + "' > '" + (dir / "out16").string() + "'"), 0);
    EXPECT_EQ(from_le_bytes(read_file_text(dir / "out16")), wide);

    EXPECT_EQ(std::string(wide_to_utf8(wide.c_str())), utf8);
    EXPECT_EQ(std::u16string(utf8_to_wide(utf8.c_str())), wide);
    EXPECT_EQ(u16_to_utf8(wide), utf8);
    EXPECT_EQ(utf8_to_u16(utf8), wide);
}

// Each maximal invalid subpart becomes one U+FFFD. A truncated but well-formed prefix counts as
// one, while a byte that can never start or continue a sequence counts on its own. In UTF-16, each
// lone surrogate becomes one replacement, and a valid pair after it is kept.
TEST(Utf, InvalidInputBecomesReplacementPerMaximalSubpart)
{
    struct Case {
        const char* bytes;
        const char16_t* want;
    } cases[] = {
        {"\x80", u"\uFFFD"},
        {"a\xBF" "b", u"a\uFFFDb"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},           // overlong lead bytes are never valid
        {"\xC1\xBF", u"\uFFFD\uFFFD"},
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"}, // overlong three-byte form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // beyond U+10FFFF
        {"\xF5\x80", u"\uFFFD\uFFFD"},
        {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xE1\x80" "A", u"\uFFFDA"},            // truncated sequence: one replacement
        {"\xF0\x9F\x98", u"\uFFFD"},             // truncated at the end
        {"\xF0\x9F\x98\xE2\x82\xAC", u"\uFFFD\u20AC"},
        {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        {"\xEF\xBF\xBD", u"\uFFFD"},             // a real U+FFFD stays one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::u16string(utf8_to_wide(c.bytes)), c.want) << c.bytes;
        EXPECT_EQ(utf8_to_u16(c.bytes), c.want);
    }
    struct WideCase {
        std::u16string units;
        const char* want;
    } wide_cases[] = {
        {{char16_t(0xD800), u'A'}, "\xEF\xBF\xBD" "A"},
        {{char16_t(0xDC00)}, "\xEF\xBF\xBD"},
        {{u'x', char16_t(0xD83D)}, "x\xEF\xBF\xBD"},
        {{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const WideCase& c : wide_cases) {
        EXPECT_EQ(std::string(wide_to_utf8(c.units.c_str())), c.want);
        EXPECT_EQ(u16_to_utf8(c.units), c.want);
    }
}

// The ring hands out blocks in order and wraps to offset 0 at its end. After fill_ring_to_end, the
// next result lands on the earliest blocks, which here are the inputs. The expected results show
// that the inputs are read correctly even though the output covers them.
TEST(RingInputs, InputsWhereTheNextBlockWrapsToSurvive)
{
    fill_ring_to_end();
    char* s1 = str_concat("first part ");          // at the ring's start
    char* s2 = str_concat("second part, longer");  // right after it
    // The test expects s2 16 bytes after s1, though "first part " needs only 12 bytes with its
    // terminator.
    EXPECT_EQ(s1, s2 - 16);
    fill_ring_to_end();
    char* joined = str_concat(s1, s2, "-", s1);    // wraps onto its own inputs
    EXPECT_STREQ(joined, "first part second part, longer-first part ");

    fill_ring_to_end();
    char16_t* w1 = utf8_to_wide("wide \xC3\xA1 one ");
    char16_t* w2 = utf8_to_wide("and \xF0\x9F\x98\x80 two");
    fill_ring_to_end();
    char16_t* wj = wstr_concat(w2, w1, w2);
    EXPECT_EQ(std::u16string(wj), u"and \U0001F600 twowide \u00e1 one and \U0001F600 two");

    fill_ring_to_end();
    char* text = str_concat("\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91 ", "t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p");
    std::string copy = text;
    fill_ring_to_end();
    char16_t* converted = utf8_to_wide(text); // the output block covers the input
    EXPECT_EQ(std::u16string(converted), utf8_to_u16(copy));
    fill_ring_to_end();
    char* back = wide_to_utf8(converted);
    EXPECT_EQ(std::string(back), copy);
}

TEST(RingInputs, TextsLongerThanTheRing)
{
    // A marker block and the current offset, used at the end to show the ring itself was left
    // alone.
    char* marker = static_cast<char*>(temp_alloc(16));
    std::strcpy(marker, "ring marker");
    std::size_t offset = temp_ring_offset();

    std::string big;
    // Repeats until at least 100000 bytes, mixing multi-byte sequences, so the result is larger
    // than the ring.
    for (int i = 0; big.size() < 100000; ++i)
        big += "line " + std::to_string(i) + " \xC5\x91\xF0\x9F\x98\x80\n";
    char16_t* wide = utf8_to_wide(big.c_str());
    // A result too large for the ring comes from a separate block that temp_ring_contains does not
    // recognise.
    EXPECT_FALSE(temp_ring_contains(wide));
    EXPECT_EQ(std::u16string(wide), utf8_to_u16(big));
    char* narrow = wide_to_utf8(wide); // input in the overflow block, output too
    EXPECT_EQ(std::string(narrow), big);
    std::string half(40000, 'h');
    char* joined = str_concat(half.c_str(), narrow, half.c_str());
    EXPECT_EQ(std::string(joined), half + big + half);
    std::u16string whalf(40000, u'w');
    char16_t* wjoined = wstr_concat(whalf.c_str(), whalf.c_str());
    EXPECT_EQ(std::u16string(wjoined), whalf + whalf);

    EXPECT_EQ(temp_ring_offset(), offset); // the ring itself was not touched
    EXPECT_STREQ(marker, "ring marker");
}
