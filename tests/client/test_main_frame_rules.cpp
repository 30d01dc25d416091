// The main window's decisions without its widgets: the enabling rules of the commands, the
// status timer's refresh masks, what a statistics refresh fetches and drops, and the lines of
// the errors list.
#include "client/CustomToolBar.h"
#include "client/MainFrameRules.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "Sys/SysTime.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using frame_rules::CommandState;
using frame_rules::Focus;

// Builds a CommandState from the five values the pack and directory cases vary. The fields it does
// not take, such as admin, logins_enabled and toolbar_exists, keep whatever a default-constructed
// CommandState holds.
CommandState state(Focus focus, bool dir_writable, bool dir_is_root, bool pack_open, bool pack_writable)
{
    CommandState s;
    s.focus = focus;
    s.dir_writable = dir_writable;
    s.dir_is_root = dir_is_root;
    s.pack_open = pack_open;
    s.pack_writable = pack_writable;
    return s;
}

} // namespace

// Each row fixes one state and the expected result for four command groups. For "tree on a
// writable directory", new pack, delete and rights are enabled and open is not. On the root the
// same tree focus loses delete and rights, so dir_is_root decides those two there.
TEST(MainFrameRules, CommandsOnPacksAndDirectoriesFollowFocusAndRights)
{
    // Columns: the commands 20202 (new pack), 20205 (open), 20207 (delete), 20215 (rights).
    struct Case {
        const char* what;
        CommandState s;
        bool new_pack, open, del, rights;
    } cases[] = {
        {"nothing focused, root writable", state(Focus::NONE, true, true, false, false), true, false, false, false},
        {"read-only directory", state(Focus::NONE, false, false, false, false), false, false, false, false},
        {"tree on the root", state(Focus::TREE, true, true, false, false), true, false, false, false},
        {"tree on a writable directory", state(Focus::TREE, true, false, false, false), true, false, true, true},
        {"tree on a read-only directory", state(Focus::TREE, false, false, false, false), false, false, false, true},
        {"tree focus ignores the open pack", state(Focus::TREE, false, true, true, true), false, false, false, false},
        {"list without a pack", state(Focus::LIST, true, false, false, false), true, false, false, false},
        {"list on a writable pack", state(Focus::LIST, false, true, true, true), false, true, true, true},
        {"list on a read-only pack", state(Focus::LIST, true, true, true, false), true, true, false, true},
    };
    // SCOPED_TRACE puts the case's name on every failure inside the loop, and each EXPECT streams
    // the command id. A failing line therefore names both the state and the command.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each group's ids must all give the same answer as the column they share. A command added
        // to a group has to follow that column in every row, or the table must gain a column.
        for (int id : {20202, 20203, 20204, 20206})
            EXPECT_EQ(frame_rules::command_enabled(id, c.s), c.new_pack) << id;
        for (int id : {20205, 20201, 20210})
            EXPECT_EQ(frame_rules::command_enabled(id, c.s), c.open) << id;
        for (int id : {20207, 20208, 20209})
            EXPECT_EQ(frame_rules::command_enabled(id, c.s), c.del) << id;
        for (int id : {20215, 20216})
            EXPECT_EQ(frame_rules::command_enabled(id, c.s), c.rights) << id;
    }
}

// user, admin and admin_enabled differ only in the admin and logins_enabled flags. Each id is
// checked against all three states. The pair 20219 and 20220 shows that logins_enabled flips which
// of the two is enabled for an administrator.
TEST(MainFrameRules, AdministrationAndBarCommands)
{
    CommandState user;
    CommandState admin;
    admin.admin = true;
    CommandState admin_enabled = admin;
    admin_enabled.logins_enabled = true;
    struct Case {
        int id;
        bool user, admin, admin_enabled;
    } cases[] = {
        {20223, false, true, true},   // stop server
        {20219, false, true, false},  // enable logins: only while disabled
        {20220, false, false, true},  // disable logins: only while enabled
        {20221, false, true, true},   // stores, containers
        {27828, false, true, true},   // a store's properties from outside the chart's menu
        {20224, false, true, true},   // monitoring bars
        {20231, false, true, true},
        {20212, true, true, true},    // always: refresh, find, users, login info, history, logout...
        {20213, true, true, true},
        {27011, true, true, true},
        {20232, true, true, true},
        {57665, true, true, true},
        {27013, true, true, true},
        {27821, true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_rules::command_enabled(c.id, user), c.user) << c.id;
        EXPECT_EQ(frame_rules::command_enabled(c.id, admin), c.admin) << c.id;
        EXPECT_EQ(frame_rules::command_enabled(c.id, admin_enabled), c.admin_enabled) << c.id;
    }
    // Only toolbar_exists is set here, with its fourth entry false. The test expects 27682 enabled
    // and 27683 disabled under that state.
    CommandState bars;
    bars.toolbar_exists = {true, true, true, false};
    EXPECT_TRUE(frame_rules::command_enabled(27682, bars));
    EXPECT_FALSE(frame_rules::command_enabled(27683, bars));
}

TEST(MainFrameRules, CommandListAndDefaultToolBars)
{
    const auto& ids = frame_rules::all_commands();
    // The exact count is pinned, so adding or removing a command from all_commands must update
    // this number.
    EXPECT_EQ(ids.size(), 52u);
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size()) << "no command twice";
    // Every button of the default tool bars is a known command.
    std::set<int> known(ids.begin(), ids.end());
    int bars = 0;
    // The table is read as a flat int list. A single 0 ends one bar, -1 entries are passed over
    // unchecked, and two zeros in a row end the table. The loop stops on the first of those two
    // zeros without counting it. For example, {a,0,b,-1,c,0,d,0,0} counts two zeros, and the
    // increment below makes three bars.
    for (const int* p = default_toolbar_table; !(p[0] == 0 && p[1] == 0); ++p) {
        if (*p == 0) {
            ++bars;
        } else if (*p != -1) {
            EXPECT_TRUE(known.count(*p)) << *p;
        }
    }
    ++bars; // the last bar ends with the two zeros
    EXPECT_EQ(bars, 3) << "three bars";
    EXPECT_STREQ(frame_rules::command_shortcut(20221), "Ctrl+T") << "the accelerator, not the menu text's Ctrl+U";
    EXPECT_STREQ(frame_rules::command_shortcut(20207), "Del");
    // EXPECT_STREQ treats a null pointer as different from "". So a command without a shortcut
    // must return an empty string, not null.
    EXPECT_STREQ(frame_rules::command_shortcut(57664), "");
}

// The rows expect the wider administrator mask on ticks divisible by 120, such as 0, 120 and
// 86280. They expect the narrower one on the other multiples of 60, such as 60, 180 and 86340, and
// nothing in between. A user gets the same single mask on every multiple of 60.
TEST(MainFrameRules, TimerMasksForAdministratorsAndUsers)
{
    struct Case {
        unsigned tick;
        unsigned user, admin;
    } cases[] = {
        {0, 0x00400040, 0x007F007F},     // the first tick after login asks for everything
        {1, 0, 0},
        {59, 0, 0},
        {60, 0x00400040, 0x00600060},
        {120, 0x00400040, 0x007F007F},
        {180, 0x00400040, 0x00600060},
        {86280, 0x00400040, 0x007F007F},
        {86340, 0x00400040, 0x00600060},
        {86399, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_rules::tick_refresh_mask(c.tick, false), c.user) << c.tick;
        EXPECT_EQ(frame_rules::tick_refresh_mask(c.tick, true), c.admin) << c.tick;
    }
    // Together with the wrap below, ticks run 0 through 86399. The tick after 86399 is 0 again,
    // which the table above maps to the full mask.
    EXPECT_EQ(frame_rules::next_tick(0), 1u);
    EXPECT_EQ(frame_rules::next_tick(86398), 86399u);
    EXPECT_EQ(frame_rules::next_tick(86399), 0u) << "the counter wraps after 86399";
}

// The wanted plans are positional braces, so they follow the declaration order of RefreshPlan's
// fields. The checks below compare by name, so reordering those fields would silently change what
// every row expects. With a full mask but only 0x20 visible and nothing cached, statistics are not
// fetched while users still are.
TEST(MainFrameRules, RefreshPlan)
{
    struct Case {
        const char* what;
        unsigned mask, visible;
        bool stat_cached, users_cached;
        frame_rules::RefreshPlan want;
    } cases[] = {
        {"user: server status only", 0x00400040, 0, false, false, {false, false, false, false, true}},
        {"admin, all bars, nothing cached", 0x007F007F, 0x3F, false, false, {false, false, true, true, true}},
        {"admin every minute: users and status", 0x00600060, 0x3F, true, true, {false, false, false, true, true}},
        {"a hidden bar is not fetched", 0x007F007F, 0x20, false, false, {false, false, false, true, true}},
        {"all statistics bars hidden: the cache is dropped", 0x00600060, 0x20, true, true,
         {true, false, false, true, true}},
        {"users bar hidden: its cache is dropped", 0x00400040, 0x01, true, true, {false, true, false, false, true}},
        {"a bar shown from the cache fetches nothing", 0x00010000, 0x01, true, false, {false, false, false, false, false}},
        {"a bar shown without cache fetches", 0x00010000, 0x01, false, false, {false, false, true, false, false}},
        {"the users bar shown without cache", 0x00200000, 0x21, true, false, {false, false, false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = frame_rules::plan_refresh(c.mask, c.visible, c.stat_cached, c.users_cached);
        EXPECT_EQ(p.drop_stat, c.want.drop_stat);
        EXPECT_EQ(p.drop_users, c.want.drop_users);
        EXPECT_EQ(p.fetch_stat, c.want.fetch_stat);
        EXPECT_EQ(p.fetch_users, c.want.fetch_users);
        EXPECT_EQ(p.fetch_status, c.want.fetch_status);
    }
}

TEST(MainFrameRules, MonitoringBarMasks)
{
    struct Case {
        int id;
        unsigned mask;
    } cases[] = {{20224, 0x00020000}, {20225, 0x00010000}, {20226, 0x00040000},
                 {20227, 0x00080000}, {20228, 0x00200000}, {20231, 0x00100000}, {27680, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(frame_rules::show_mask_of_bar(c.id), c.mask) << c.id;
}

TEST(MainFrameRules, ErrorListLines)
{
    // The installed string table is saved here and restored at the end. Only EXPECT checks run in
    // between, so the restore is reached even when a case fails.
    RcTableView saved = rc_installed_table();
    rc_install_table(client_rc_rows, client_rc_row_count);
    rc_set_language(0);
    SysTime t;
    // The expected date column is produced by the same parse, local conversion and format the code
    // under test is checked against. This keeps the test independent of the machine's time zone.
    time_parse("2026-03-04T05:06:07Z", &t);
    time_to_local(&t);
    char shown[64] = "";
    time_format(&t, shown, "date time");
    const std::u16string when = utf8_to_u16(shown);
    // The command stands in its own column, apart from the error's text.
    struct Case {
        // Rows split "\x01" "10101" into two literals because a \x escape takes every following
        // hex digit. Written as one literal, the digits would join the escape instead of following
        // it. After \x01 come digits of a string id: a known command name is shown as its display
        // text, while an unknown one such as no_such_command is kept as given.
        std::string line;
        std::u16string command, text;
    } cases[] = {
        {"2026-03-04T05:06:07Z\tlogin failed for bob", u"", u"login failed for bob"},
        {"2026-03-04T05:06:07Z disk nearly full", u"", u"disk nearly full"},
        {"2026-03-04T05:06:07Z\tuser x\x01" "10101", u"user x", u"Operation failed"},
        {"2026-03-04T05:06:07Z\tlogin (admin)\x01" "11120", u"Login (admin)", std::u16string(rc_text(11120))},
        {"2026-03-04T05:06:07Z\tget_active_users\x01" "11203", u"Get active users", std::u16string(rc_text(11203))},
        {"2026-03-04T05:06:07Z\tno_such_command (bob)\x01" "11120", u"no_such_command (bob)", std::u16string(rc_text(11120))},
        {"2026-03-04T05:06:07Z\tplain <b>text</b> & more", u"", u"plain <b>text</b> & more"},
        {"2026-03-04T05:06:07Z\tfirst\tsecond", u"", u"first\tsecond"},
    };
    for (const Case& c : cases) {
        // Every line yields three columns: the time, the command and the text. A line without \x01
        // leaves the command column empty. Only the first tab or blank splits off the time, so
        // "first\tsecond" keeps its own tab.
        auto cols = frame_rules::format_error_line(c.line);
        EXPECT_EQ(cols[0], when) << c.line;
        EXPECT_EQ(cols[1], c.command) << c.line;
        EXPECT_EQ(cols[2], c.text) << c.line;
    }
    // Without tab and blank the whole line is the text.
    auto whole = frame_rules::format_error_line("2026-03-04T05:06:07Z");
    EXPECT_EQ(whole[0], when);
    // The command column of this line is not checked. Only the time and the whole line as text
    // are.
    EXPECT_EQ(whole[2], u"2026-03-04T05:06:07Z");
    // Reinstalling the saved rows keeps client_rc_rows from leaking into tests that run later in
    // the same process.
    rc_install_table(saved.rows, saved.count);
}

// When a re-login that the program's own request left pending opens on its own: only while a
// window of the program is active, the display gives it the keyboard, it was not reported
// inactive a moment ago and nothing holds the user; after a click there once no key has followed
// it for a shorter quiet time, else once the keyboard has been quiet (and the program active) for
// the quiet time.
TEST(MainFrameRules, APendingReloginOpensOnlyForAnActiveProgramWhoseKeyboardIsQuiet)
{
    using frame_rules::RELOGIN_AFTER_CLICK_MS;
    using frame_rules::RELOGIN_AFTER_INACTIVE_MS;
    using frame_rules::RELOGIN_QUIET_MS;
    // The cases rely on this order. For example, a click at n - k counts as quiet while a key at n
    // - q + 1 does not.
    static_assert(RELOGIN_AFTER_CLICK_MS < RELOGIN_QUIET_MS, "a click shortens the wait");
    const std::int64_t q = RELOGIN_QUIET_MS, k = RELOGIN_AFTER_CLICK_MS, a = RELOGIN_AFTER_INACTIVE_MS;
    // Putting now at ten quiet times gives room for times written as n - q - 150 or n - 5 * q
    // without going negative. It also lets q and 2 * q serve as moments long past.
    const std::int64_t n = 10 * q; // now
    const std::optional<std::int64_t> none;
    struct Case {
        const char* name;
        bool held, active, keyboard; // keyboard: the display gives it to a window of the program
        std::int64_t active_since;
        std::optional<std::int64_t> inactive_at, last_key, last_click;
        bool offer;
    } cases[] = {
        {"active for long, nothing typed, nothing clicked", false, true, true, 0, none, none, none, true},
        {"type-ahead a moment ago", false, true, true, 0, none, n - q / 2, none, false},
        {"type-ahead just under the quiet time ago", false, true, true, 0, none, n - q + 1, none, false},
        {"type-ahead the quiet time ago", false, true, true, 0, none, n - q, none, true},
        {"a click after the last key, a moment ago", false, true, true, 0, none, n - 10, n - 5, false},
        {"a click after the last key, just under the click's quiet time ago", false, true, true, 0, none, n - q, n - k + 1, false},
        {"a click after the last key, the click's quiet time ago", false, true, true, 0, none, n - q, n - k, true},
        {"a click, then keys typed on at once (type-ahead in the view clicked)", false, true, true, 0, none, n - k + 150, n - k, false},
        {"a click, then keys that stopped the quiet time ago", false, true, true, 0, none, n - q, n - q - 150, true},
        {"a key after the last click", false, true, true, 0, none, n - 5, n - 10, false},
        {"another program has the keyboard, quiet for long", false, false, false, 0, none, none, none, false},
        {"another program has the keyboard, clicked before", false, false, false, 0, none, q, 2 * q, false},
        {"reported active, but the display has given the keyboard to another program", false, true, false, 0, none, none, none, false},
        {"reported active, clicked long ago, the display gives the keyboard elsewhere", false, true, false, 0, none, q, 2 * q, false},
        {"the display gives it the keyboard, but it is reported inactive", false, false, true, 0, n - q, none, none, false},
        {"reported inactive a moment ago, active again since", false, true, true, n - 5 * q, n - a + 1, none, none, false},
        {"reported inactive the settling time ago, active and quiet for long", false, true, true, 0, n - a, none, none, true},
        {"just made active without a click", false, true, true, n - 10, none, none, none, false},
        {"made active without a click the quiet time ago", false, true, true, n - q, none, none, none, true},
        {"made active by a click a moment ago", false, true, true, n - 10, none, q, n - 5, false},
        {"made active by a click the click's quiet time ago", false, true, true, n - k - 10, none, q, n - k, true},
        {"a click before it was last made active", false, true, true, n - 10, none, none, n - 20, false},
        {"held (a modal window, a job, a drag, a text field)", true, true, true, 0, none, none, n - q, false},
    };
    // The boundary rows show that the waits are inclusive. A key exactly q ago offers the relogin
    // while one at q - 1 ago does not, and the same holds for k after a click and a after being
    // reported inactive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the last key and the last click set the wait. A click at n - k followed by a key
        // 150 ms later gives no offer, while keys that stopped at n - q after a click at n - q -
        // 150 do. A click older than active_since does not shorten the wait after activation.
        frame_rules::UserPresence p;
        p.held = c.held;
        p.window_active = c.active;
        p.has_keyboard = c.keyboard;
        p.now_ms = n;
        p.active_since_ms = c.active_since;
        p.inactive_at_ms = c.inactive_at;
        p.last_key_ms = c.last_key;
        p.last_click_ms = c.last_click;
        EXPECT_EQ(frame_rules::offer_relogin_now(p), c.offer);
    }
}
