/*
 * Tests the resource-string table and the functions built on it. A fixture installs a small table
 * of rows, each with an id and one text per language, and saves and restores the language and
 * table that were current, so lookups, labels, language names, formatting, command-text splitting
 * and menu captions are all checked against known rows. The formatter tests run without the
 * fixture and check which conversions are accepted, how each kind of argument is converted, and
 * that the output matches snprintf where the arguments fit. The language tests set the locale
 * environment variables row by row.
 */
#include "VelmoraCommon/RcStrings/RcStrings.h"

#include "Sys/SysMem.h"
#include "TestSupport.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <variant>
#include <vector>
#include <string>

namespace {

// Each row holds an id, then its English and its Hungarian text. Id 27000 appears twice to check
// that the first row wins, and row 26000 carries the language names. The Hungarian text of 27011
// has no tab and only two lines, so it yields no shortcut and no tooltip.
const RcStringRow kRows[] = {
    {26000, "English", "Magyar"},
    {27000, "OK", "Rendben"},
    {27001, "Cancel", "M\xc3\xa9gse"},
    {27000, "OK (second row)", "Rendben (m\xc3\xa1sodik)"},
    {20206, "New &directory\tCtrl+D\nCreate a new directory\nNew directory", "\xc3\x9aj &k\xc3\xb6nyvt\xc3\xa1r\tCtrl+D\nK\xc3\xb6nyvt\xc3\xa1r\n\xc3\x9aj"},
    {27011, "&Users\tCtrl+U\nManage the users\nUsers", "&Felhaszn\xc3\xa1l\xc3\xb3k\nFelhaszn\xc3\xa1l\xc3\xb3k kezel\xc3\xa9se"},
    {27009, "Color &themes", "Sz\xc3\xadn&t\xc3\xa9m\xc3\xa1k"},
    {27010, "Tool&bars", "&Eszk\xc3\xb6zt\xc3\xa1rak"},
    {16104, "&Charts, Sheets", "&Grafikonok"},
    {10315, "Not enough space on disk '%s'.", "Nincs el\xc3\xa9g hely a(z) '%s' lemezen."},
    {900, "%d files in %s", "%d f\xc3\xa1jl itt: %s"},
    {901, "%s %s %s", "%s %s %s"},
    {902, "%.1f", "%.1f"},
};

class RcTable : public ::testing::Test {
protected:
    // The current language and table are saved before kRows replaces them, so TearDown can hand
    // back the state other tests in the same binary rely on.
    void SetUp() override
    {
        saved_language_ = rc_get_language();
        saved_table_ = rc_installed_table();
        rc_set_language(0);
        rc_install_table(kRows, std::size(kRows));
    }
    // Restores the saved language and the saved table view; without this, later tests would still
    // look up texts in kRows.
    void TearDown() override
    {
        rc_set_language(saved_language_);
        rc_install_table(saved_table_.rows, saved_table_.count);
    }
    unsigned saved_language_ = 0;
    RcTableView saved_table_{};
};

// Turns a null result into "<null>", so a lookup that returns null fails against an expected ""
// instead of passing as empty.
std::u16string s(const char16_t* p)
{
    return p ? std::u16string(p) : std::u16string(u"<null>");
}

} // namespace

TEST_F(RcTable, LooksUpTextsInTheCurrentLanguage)
{
    EXPECT_EQ(s(rc_text(27000)), u"OK"); // the first of two rows with the same id wins
    EXPECT_EQ(s(rc_text(27001)), u"Cancel");
    rc_set_language(1);
    EXPECT_EQ(rc_get_language(), 1u);
    EXPECT_EQ(s(rc_text(27000)), u"Rendben");
    EXPECT_EQ(s(rc_text(27001)), u"M\u00e9gse");
    rc_set_language(2); // out of range: ignored
    EXPECT_EQ(rc_get_language(), 1u);
    rc_set_language(0);
    EXPECT_EQ(s(rc_text(27000)), u"OK");
}

TEST_F(RcTable, MissingIdsGiveEmptyTextsNeverNull)
{
    EXPECT_EQ(s(rc_text(4242)), u"");
    EXPECT_EQ(s(rc_format(4242, u"a", u"b")), u"");
    EXPECT_EQ(s(rc_format_int(4242, 1, 2)), u"");
    EXPECT_EQ(s(rc_label(4242)), u"");
    EXPECT_STREQ(rc_text_utf8(4242), "");
    // With no table installed, lookups still give an empty text, but the language names are null.
    rc_install_table(nullptr, 0);
    EXPECT_EQ(s(rc_text(27000)), u"");
    EXPECT_EQ(rc_language_names(), nullptr);
}

TEST_F(RcTable, LabelsDropShortcutLinesAndTheFirstAmpersand)
{
    // From "New &directory\tCtrl+D\n...", the text before the tab is "New &directory". Dropping
    // its first ampersand leaves "New directory".
    EXPECT_EQ(s(rc_label(20206)), u"New directory");
    EXPECT_EQ(s(rc_label(27011)), u"Users");
    EXPECT_EQ(s(rc_label(27000)), u"OK");
    rc_set_language(1);
    EXPECT_EQ(s(rc_label(27011)), u"Felhaszn\u00e1l\u00f3k");
}

TEST_F(RcTable, LanguageNamesComeFromRow26000)
{
    const char* const* names = rc_language_names();
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "English");
    EXPECT_STREQ(names[1], "Magyar");
}

TEST_F(RcTable, FormatsTableTextsWithTheirArguments)
{
    EXPECT_EQ(s(rc_format(10315, u"/media/usb", nullptr)), u"Not enough space on disk '/media/usb'.");
    EXPECT_EQ(s(rc_format(10315, nullptr, nullptr)), u"Not enough space on disk ''.");
    EXPECT_EQ(s(rc_format_int(900, 12, 0)), u"12 files in 0"); // "%s" given a number: its digits
    EXPECT_EQ(s(rc_format(900, u"7", u"/home")), u"7 files in /home"); // "%d" given a numeric string
    EXPECT_EQ(s(rc_format(901, u"a", u"b")), u"a b "); // a third "%s" has no argument
    rc_set_language(1);
    EXPECT_EQ(s(rc_format(900, u"x", u"\u0151")), u"0 f\u00e1jl itt: \u0151"); // non-numeric for "%d": 0
}

TEST_F(RcTable, FormattedOutputIsCutAtTheTextLengthPlus128)
{
    // "%.1f" of 1e300 would print about 300 digits. The result is cut at the format's length, 4,
    // plus 128, which gives 132 characters that still begin with "100".
    std::u16string text = s(rc_format_args(902, {1e300}));
    EXPECT_EQ(text.size(), 4u + 128u);
    EXPECT_EQ(text.substr(0, 3), u"100");
}

// The arguments take the three kinds an RcArg is built from: a string, an integer and a real.
struct FormatCase {
    const char* format;
    std::vector<std::variant<std::u16string, long long, double>> args;
    const char16_t* expected;
};

TEST(RcFormatter, AcceptsOnlyTheTableConversionsAndTakesArgumentsByKind)
{
    using V = std::vector<std::variant<std::u16string, long long, double>>;
    const FormatCase cases[] = {
        {"%s and %s", V{u"a", u"b"}, u"a and b"},
        {"%s|%s|%s", V{u"a"}, u"a||"},
        {"%d files", V{u"12"}, u"12 files"},
        {"%d files", V{u" -7 "}, u"-7 files"},
        {"%d files", V{u"12abc"}, u"0 files"},
        {"%d files", V{}, u"0 files"},
        {"%d", V{2.9}, u"2"},
        {"%d", V{-2.9}, u"-2"},
        {"%u", V{-1LL}, u"4294967295"},
        {"%u", V{u"-2"}, u"4294967294"},
        {"%.1f MB", V{1.26}, u"1.3 MB"},
        {"%.1f MB", V{7LL}, u"7.0 MB"},
        {"%.1f MB", V{u"3.14"}, u"3.1 MB"},
        {"%.1f MB", V{u"1e5"}, u"0.0 MB"},
        {"%.1f MB", V{}, u"0.0 MB"},
        {"%s", V{42LL}, u"42"},
        {"%s", V{0.25}, u"0.2"},
        {"%d%%", V{50LL}, u"50%"},
        // Everything else stands as it is and takes no argument.
        {"%n %*d %x %5d %.2f %ls %-s %", V{u"a", 1LL}, u"%n %*d %x %5d %.2f %ls %-s %"},
        {"%n%s", V{u"a"}, u"%na"},
        {"F\xc3\xa1jl %s", V{u"\u0151 \U0001F600"}, u"F\u00e1jl \u0151 \U0001F600"},
        {"%s%d", V{u"%d%s%n", 3LL}, u"%d%s%n3"}, // arguments are never read as formats
    };
    // Each variant becomes an RcArg. A string argument is passed as a view into the string held by
    // the case, which outlives the call.
    for (const FormatCase& c : cases) {
        std::vector<RcArg> args;
        for (const auto& a : c.args) {
            if (auto* str = std::get_if<std::u16string>(&a))
                args.emplace_back(std::u16string_view(*str));
            else if (auto* n = std::get_if<long long>(&a))
                args.emplace_back(*n);
            else
                args.emplace_back(std::get<double>(a));
        }
        std::u16string got;
        // rc_format_text takes an initializer list, so the count of arguments is chosen here. No
        // case has more than two, so the default branch passes exactly two.
        switch (args.size()) {
        case 0: got = rc_format_text(c.format, {}); break;
        case 1: got = rc_format_text(c.format, {args[0]}); break;
        default: got = rc_format_text(c.format, {args[0], args[1]}); break;
        }
        EXPECT_EQ(got, c.expected) << c.format;
    }
}

TEST(RcFormatter, MatchesPrintfWhereTheArgumentsFit)
{
    // The edge values INT_MAX and INT_MIN are included. Each expected string is built by snprintf
    // from the same format, with unsigned(n) given for %u and n/8.0 for %.1f.
    const int ints[] = {0, 1, -1, 42, 2147483647, -2147483647 - 1};
    for (int n : ints) {
        char expected[128];
        std::snprintf(expected, sizeof expected, "[%d] [%u] [%.1f] %%", n, unsigned(n), n / 8.0);
        EXPECT_EQ(u16_to_utf8(rc_format_text("[%d] [%u] [%.1f] %%", {n, n, n / 8.0})), expected);
    }
    // Values close to a rounding step, such as 0.04, 0.06 and 99.95, are compared with snprintf's
    // own rounding rather than with fixed strings.
    const double reals[] = {0.0, 0.04, 0.06, 1.5, 99.95, 1234.56, -3.14};
    for (double d : reals) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.1f", d);
        EXPECT_EQ(u16_to_utf8(rc_format_text("%.1f", {d})), expected) << d;
    }
}

TEST(RcLanguage, HungarianWhenTheUsersLanguageIsHungarian)
{
    struct Case {
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        bool hungarian;
    };
    // The rows show the order in which the variables count. LANGUAGE counts first, and only its
    // first entry matters ("en:hu" gives false). LC_ALL comes next, even "C", then LC_MESSAGES,
    // then LANG. An empty value is skipped. Only the language code "hu" itself matches, so
    // "hup_US" does not.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "hu_HU.UTF-8", true},
        {nullptr, nullptr, nullptr, "hu", true},
        {nullptr, nullptr, nullptr, "en_US.UTF-8", false},
        {nullptr, nullptr, nullptr, "hup_US", false}, // another language whose code starts with "hu"
        {nullptr, nullptr, nullptr, nullptr, false},
        {"hu:en", nullptr, nullptr, "en_US.UTF-8", true},
        {"en:hu", nullptr, nullptr, "hu_HU.UTF-8", false},
        {"", nullptr, nullptr, "hu_HU.UTF-8", true}, // empty variables do not count
        {nullptr, "en_GB.UTF-8", "hu_HU.UTF-8", "hu_HU.UTF-8", false},
        {nullptr, nullptr, "hu_HU.UTF-8", "en_US.UTF-8", true},
        {nullptr, "C", nullptr, "hu_HU.UTF-8", false},
    };
    // Every row sets all four variables, nulls included, so no row inherits a value from the row
    // before it.
    ScopedEnv env;
    for (const Case& c : cases) {
        env.set("LANGUAGE", c.language);
        env.set("LC_ALL", c.lc_all);
        env.set("LC_MESSAGES", c.lc_messages);
        env.set("LANG", c.lang);
        EXPECT_EQ(rc_user_language_is_hungarian(), c.hungarian)
            << (c.language ? c.language : "-") << " " << (c.lc_all ? c.lc_all : "-") << " "
            << (c.lc_messages ? c.lc_messages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST(RcCommandText, SplitsIntoMenuShortcutStatusAndTooltip)
{
    struct Case {
        const char16_t* text;
        const char16_t* menu;
        const char16_t* shortcut;
        const char16_t* status;
        const char16_t* tooltip;
    };
    // A command text is laid out as menu text, a tab, the shortcut, then a newline with the status
    // tip and a newline with the tooltip. Any empty part comes back missing, as with the empty
    // status tip in "&Print\n\nPrint" and the empty shortcut in "&Stop\t\n".
    const Case cases[] = {
        {u"New &directory\tCtrl+D\nCreate a directory\nNew directory", u"New &directory", u"Ctrl+D",
         u"Create a directory", u"New directory"},
        {u"&Open", u"&Open", nullptr, nullptr, nullptr},
        {u"&Open\tCtrl+O", u"&Open", u"Ctrl+O", nullptr, nullptr},
        {u"\nRefresh the view\nRefresh", nullptr, nullptr, u"Refresh the view", u"Refresh"},
        {u"&Print\n\nPrint", u"&Print", nullptr, nullptr, u"Print"},
        {u"&Stop\t\nStop it", u"&Stop", nullptr, u"Stop it", nullptr},
        {u"", nullptr, nullptr, nullptr, nullptr},
    };
    // A missing optional and a null expectation are mapped to the same marker, so a field that is
    // missing and a field that is present but empty stay distinct.
    auto str = [](const std::optional<std::u16string>& v) { return v ? *v : std::u16string(u"<missing>"); };
    auto want = [](const char16_t* p) { return p ? std::u16string(p) : std::u16string(u"<missing>"); };
    for (const Case& c : cases) {
        RcCommandTexts t = rc_split_command_text(c.text);
        EXPECT_EQ(str(t.menu_text), want(c.menu)) << u16_to_utf8(c.text);
        EXPECT_EQ(str(t.shortcut), want(c.shortcut)) << u16_to_utf8(c.text);
        EXPECT_EQ(str(t.status_tip), want(c.status)) << u16_to_utf8(c.text);
        EXPECT_EQ(str(t.tooltip), want(c.tooltip)) << u16_to_utf8(c.text);
    }
}

TEST_F(RcTable, CommandTextsFollowTheLanguage)
{
    RcCommandTexts en = rc_command_texts(27011);
    EXPECT_EQ(en.menu_text.value_or(u""), u"&Users");
    EXPECT_EQ(en.shortcut.value_or(u""), u"Ctrl+U");
    rc_set_language(1);
    RcCommandTexts hu = rc_command_texts(27011);
    EXPECT_EQ(hu.menu_text.value_or(u""), u"&Felhaszn\u00e1l\u00f3k");
    EXPECT_FALSE(hu.shortcut); // the Hungarian text has no shortcut: the field stays as it was
    EXPECT_FALSE(hu.tooltip);
    EXPECT_FALSE(rc_command_texts(4242).menu_text);
}

TEST_F(RcTable, MenuPlaceholdersAndPopupCaptions)
{
    // Placeholders are matched by their exact, case-sensitive name, so "?colors" gives 0.
    EXPECT_EQ(rc_menu_caption_id(u"?Colors"), 27009u);
    EXPECT_EQ(rc_menu_caption_id(u"?Toolbars"), 27010u);
    EXPECT_EQ(rc_menu_caption_id(u"?Charts"), 16104u);
    EXPECT_EQ(rc_menu_caption_id(u"?AdminUsers"), 27011u);
    EXPECT_EQ(rc_menu_caption_id(u"?File"), 0u); // top-level captions carry their ids themselves
    EXPECT_EQ(rc_menu_caption_id(u"?colors"), 0u);

    // Each item holds a popup flag, a stored id and a caption. Only popups are translated: an item
    // with a stored id takes its text from the table, and an item with a known placeholder takes
    // the placeholder's id.
    std::vector<RcMenuItem> menu = {
        {true, 0, u"?AdminUsers"}, {true, 0, u"?Colors"},       {false, 0, u"?Toolbars"},
        {true, 16104, u"stale"},   {true, 0, u"Custom popup"}, {false, 0, u"&Refresh"},
    };
    EXPECT_EQ(rc_translate_menu(menu), 6);
    EXPECT_EQ(menu[0].caption, u"&Users"); // 27011: only the menu part of the command text
    EXPECT_EQ(menu[0].data, 27011u);
    EXPECT_EQ(menu[1].caption, u"Color &themes");
    EXPECT_EQ(menu[1].data, 27009u);
    EXPECT_EQ(menu[2].caption, u"?Toolbars"); // not a popup: untouched
    // Item 3 already holds the id 16104, so its stale caption is replaced by that row's text.
    EXPECT_EQ(menu[3].caption, u"&Charts, Sheets");
    EXPECT_EQ(menu[4].caption, u"Custom popup"); // neither id nor placeholder: stays
    EXPECT_EQ(menu[4].data, 0u);

    // After a change of language the stored ids give the new texts.
    rc_set_language(1);
    // The second pass finds no placeholders left in the captions, so it relies on the ids stored
    // in data by the first pass.
    EXPECT_EQ(rc_translate_menu(menu), 6);
    EXPECT_EQ(menu[0].caption, u"&Felhaszn\u00e1l\u00f3k");
    EXPECT_EQ(menu[1].caption, u"Sz\u00edn&t\u00e9m\u00e1k");
    EXPECT_EQ(menu[3].caption, u"&Grafikonok");
}
