// Tool bars: the layout model and every customisation operation, the layout stored in the
// settings store, the bars built on a main window, and the customisation dialog's page.
#include "TestSupport.h"
#include "client/CustomToolBar.h"
#include "client/SharedControls.h"
#include "client/dialogs/CustomizeDlg.h"
#include "client/dialogs/LoginProfile.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>

#include <optional>

namespace {

namespace fs = std::filesystem;

// Points the settings store at a fresh temporary folder and installs the client's resource strings
// in language 0, so that bar titles and dialog labels are predictable. The destructor puts back
// the string table that was installed before. Because members are destroyed in reverse order of
// declaration, xdg_ goes before dir_.
class CustomizeEnv {
public:
    CustomizeEnv()
    {
        saved_ = rc_installed_table();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        fs::create_directories(dir_.path() / "config");
        xdg_.emplace("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    }
    ~CustomizeEnv() { rc_install_table(saved_.rows, saved_.count); }
    TempDir dir_;
    std::optional<ScopedEnv> xdg_;
    RcTableView saved_{};
};

// Reduces a bar to its command ids so that whole layouts compare in one assertion; -1 entries
// stand for separators.
std::vector<int> ids(const std::vector<ToolbarButton>& buttons)
{
    std::vector<int> out;
    for (const ToolbarButton& b : buttons)
        out.push_back(b.cmd_id);
    return out;
}

// True only when the user store resolves a path for the value and a file exists there. The
// error_code overload keeps fs::exists from throwing when the path is odd.
bool stored(const char16_t* value)
{
    std::u16string path;
    std::error_code ec;
    return settings_value_path(SETTINGS_USER, nullptr, value, &path) == 0 && fs::exists(u16_to_utf8(path), ec);
}

// Icons matter because the dialog offers only commands that have an icon.
QIcon some_icon()
{
    QPixmap p(16, 16);
    p.fill(Qt::red);
    return QIcon(p);
}

// One action per command id of the default layout, all with icons.
struct Actions {
    // The table lists each bar's ids ended by a single 0, and the whole table ends with two 0s in
    // a row. Ids of 0 or less (terminators and -1 separators) get no action. The map check keeps
    // one action per id even if an id repeats. Ids in skip are left out to act as commands the
    // window does not know. The dialog shows these labels without the '&'.
    explicit Actions(QObject* owner, std::vector<int> skip = {})
    {
        for (const int* p = default_toolbar_table; !(p[0] == 0 && p[1] == 0); ++p) {
            if (*p <= 0 || map.count(*p) || std::count(skip.begin(), skip.end(), *p))
                continue;
            auto* a = new QAction(some_icon(), QString("&Cmd %1").arg(*p), owner);
            map[*p] = a;
        }
    }
    std::map<int, QAction*> map;
};

// Separators are QActions too; this keeps only the command buttons.
std::vector<QAction*> non_separator_actions(QToolBar* bar)
{
    std::vector<QAction*> out;
    for (QAction* a : bar->actions())
        if (!a->isSeparator())
            out.push_back(a);
    return out;
}

} // namespace

TEST(ToolbarModel, DefaultLayoutFollowsTheTable)
{
    ToolbarModel m;
    m.build_default();
    ASSERT_EQ(m.bar_count(), 3);
    EXPECT_EQ(ids(m.buttons(0)), (std::vector<int>{20206, 20202, 20203, 20204, -1, 20201, 20205, 20215, 20216, -1, 20209,
                                                  20210, 20211, -1, 20207, 20208, -1, 20212, 20213}));
    EXPECT_EQ(ids(m.buttons(1)), (std::vector<int>{27011, -1, 20214, -1, 57667, 57666, 27019, 57664}));
    EXPECT_EQ(ids(m.buttons(2)), (std::vector<int>{20223, -1, 20219, 20220, -1, 20221}));
    for (int bar = 0; bar < 3; ++bar)
        for (const ToolbarButton& b : m.buttons(bar))
            EXPECT_FALSE(b.has_text);
    // Selects the second bar and then its third command; its stored cmd_index must be 2, not a
    // count running across bars.
    int index = -1;
    m.document().go_to_h0("Customize/toolbar", 1);
    m.document().go_to_h0("Customize/toolbar/command", 2);
    m.document().get_int_h0("Customize/toolbar/command/cmd_index", &index);
    EXPECT_EQ(index, 2) << "numbered from 0 on each bar";

    // A table with more bars gives four at most.
    const int many[] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0};
    // Six one-command bars are given, but only the first four are built; the fourth holds just 4.
    m.build_default(many);
    EXPECT_EQ(m.bar_count(), 4);
    EXPECT_EQ(ids(m.buttons(3)), (std::vector<int>{4}));
}

TEST(ToolbarModel, LayoutIsStoredAndMissingOrUnreadableGivesTheDefault)
{
    CustomizeEnv env;
    ToolbarModel m;
    // load returns 1 when nothing is stored and the default layout was built, and 0 when a stored
    // layout was read.
    EXPECT_EQ(m.load(), 1);
    EXPECT_EQ(m.bar_count(), 3);
    ASSERT_TRUE(m.remove_button(0, 0));
    ASSERT_TRUE(m.set_has_text(0, 0, true));
    ASSERT_EQ(m.save(), 0);
    ToolbarModel again;
    EXPECT_EQ(again.load(), 0);
    // Removing the first default button leaves the second default id at the front, with the text
    // style it was given.
    EXPECT_EQ(again.buttons(0)[0].cmd_id, 20202);
    EXPECT_TRUE(again.buttons(0)[0].has_text);

    // An unreadable stored value falls back to the default, so the first id is the table's first
    // again.
    ASSERT_EQ(reg_save_string(u"Customize", u"garbage"), 0);
    ToolbarModel broken;
    EXPECT_EQ(broken.load(), 1);
    EXPECT_EQ(broken.buttons(0)[0].cmd_id, 20206);
}

TEST(ToolbarModel, CustomisationOperations)
{
    ToolbarModel m;
    // One bar: 10, 11, a separator, 12.
    const int table[] = {10, 11, -1, 12, 0, 0};
    m.build_default(table);
    // Each step runs on the model left by the step before. done is the operation's return value,
    // and bar0 is bar 0 afterwards, which stays unchanged whenever the operation refuses.
    struct Step {
        const char* what;
        std::function<bool(ToolbarModel&)> op;
        bool done;
        std::vector<int> bar0;
    } steps[] = {
        {">> appends at the end", [](ToolbarModel& x) { return x.add_button(0, 13); }, true, {10, 11, -1, 12, 13}},
        {"up moves a row up", [](ToolbarModel& x) { return x.move_up(0, 4); }, true, {10, 11, -1, 13, 12}},
        {"the first row cannot go up", [](ToolbarModel& x) { return x.move_up(0, 0); }, false, {10, 11, -1, 13, 12}},
        {"down moves a row down", [](ToolbarModel& x) { return x.move_down(0, 0); }, true, {11, 10, -1, 13, 12}},
        {"the last row cannot go down", [](ToolbarModel& x) { return x.move_down(0, 4); }, false, {11, 10, -1, 13, 12}},
        {"<< removes and closes the gap", [](ToolbarModel& x) { return x.remove_button(0, 1); }, true, {11, -1, 13, 12}},
        {"<< needs a row", [](ToolbarModel& x) { return x.remove_button(0, 9); }, false, {11, -1, 13, 12}},
        {"a separator has no text style", [](ToolbarModel& x) { return x.set_has_text(0, 1, true); }, false, {11, -1, 13, 12}},
        {"a command takes a text style", [](ToolbarModel& x) { return x.set_has_text(0, 2, true); }, true, {11, -1, 13, 12}},
        {"the first bar cannot be deleted", [](ToolbarModel& x) { return x.delete_bar(0); }, false, {11, -1, 13, 12}},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.op(m), s.done) << s.what;
        EXPECT_EQ(ids(m.buttons(0)), s.bar0) << s.what;
    }
    // The text style set in the step list sits on 13, now at index 2.
    EXPECT_TRUE(m.buttons(0)[2].has_text);
    // The indexes stay 0, 1, 2, ... in the stored document.
    m.document().go_to_h0("Customize/toolbar", 0);
    int expected = 0;
    for (int rc = m.document().first_h0("Customize/toolbar/command"); rc == 0;
         rc = m.document().next_h0("Customize/toolbar/command")) {
        int index = -1;
        m.document().get_int_h0("Customize/toolbar/command/cmd_index", &index);
        EXPECT_EQ(index, expected++);
    }

    // Bars: up to four; any but the first can go.
    EXPECT_TRUE(m.add_bar());
    EXPECT_TRUE(m.add_bar());
    EXPECT_TRUE(m.add_bar());
    EXPECT_EQ(m.bar_count(), 4);
    EXPECT_FALSE(m.add_bar()) << "a fifth bar cannot be added";
    // After bar 1 is deleted, this button on bar 2 must be found on bar 1.
    EXPECT_TRUE(m.add_button(2, 99));
    EXPECT_TRUE(m.delete_bar(1));
    EXPECT_EQ(m.bar_count(), 3);
    EXPECT_EQ(ids(m.buttons(1)), (std::vector<int>{99})) << "the later bars move up";
}

TEST(ToolbarModel, AvailableCommandsAndButtonStates)
{
    ToolbarModel m;
    const int table[] = {10, -1, 0, 0};
    m.build_default(table);
    std::vector<ToolbarCommandInfo> profile = {
        {10, u"Ten", true}, {11, u"Eleven", true}, {12, u"Twelve", false}, {13, u"Ten", true}};
    EXPECT_EQ(m.available(0, profile), (std::vector<int>{11, -1}))
        << "on the bar (by label), without icon: not offered; a separator always";

    // want lists, in order, the states of add, remove, up, down, style, delete bar and new bar.
    // With no rows selected, only new bar is enabled. Row 0 cannot go up, and bar 0 cannot be
    // deleted. A separator row takes no style. The last row cannot go down, and with four bars no
    // new bar can be added.
    struct Case {
        int available_row, current_row, rows;
        bool separator;
        int bar, bars;
        ToolbarPageState want;
    } cases[] = {
        {-1, -1, 3, false, 0, 1, {false, false, false, false, false, false, true}},
        {0, 0, 3, false, 0, 1, {true, true, false, true, true, false, true}},
        {0, 1, 3, true, 1, 2, {true, true, true, true, false, true, true}},
        {0, 2, 3, false, 3, 4, {true, true, true, false, true, true, false}},
    };
    for (const Case& c : cases) {
        ToolbarPageState s =
            ToolbarModel::page_state(c.available_row, c.current_row, c.rows, c.separator, c.bar, c.bars);
        EXPECT_EQ(std::vector<bool>({s.add, s.remove, s.up, s.down, s.style, s.delete_bar, s.new_bar}),
                  std::vector<bool>({c.want.add, c.want.remove, c.want.up, c.want.down, c.want.style,
                                     c.want.delete_bar, c.want.new_bar}))
            << c.current_row << " " << c.bar;
    }
}

TEST(ToolbarModel, FullLayoutStaysReadableFromTheStore)
{
    CustomizeEnv env;
    ToolbarModel m;
    m.build_default();
    // Adds bars until refused, then fills every bar with separators up to MAX_BUTTONS, which gives
    // the largest layout there can be.
    while (m.add_bar()) {
    }
    for (int bar = 0; bar < 4; ++bar)
        while (m.add_button(bar, -1)) {
        }
    EXPECT_EQ(m.buttons(3).size(), std::size_t(ToolbarModel::MAX_BUTTONS));
    // The serialised document of this largest layout must still fit under the store's value limit,
    // or it could not be saved.
    EXPECT_LT(stored_setting_length(m.document()), SETTINGS_VALUE_MAX);
    ASSERT_EQ(m.save(), 0);
    ToolbarModel again;
    EXPECT_EQ(again.load(), 0) << "the stored layout reads back";
    EXPECT_EQ(again.buttons(3).size(), std::size_t(ToolbarModel::MAX_BUTTONS));
}

TEST(CustomToolBars, DefaultBarsOnAMainWindowAndUnknownCommandsSkipped)
{
    CustomizeEnv env;
    QMainWindow window;
    // 57664 gets no action, so the bar built from the layout must leave it out.
    Actions actions(&window, {57664}); // one command of the layout is unknown
    std::vector<QToolBar*> bars;
    customize_create_toolbars(&window, actions.map, &bars);
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(bars[0]->objectName(), "toolbar_27680");
    EXPECT_EQ(bars[1]->windowTitle(), "Toolbar1");
    EXPECT_EQ(bars[0]->windowTitle(), "Toolbar");
    // Bar 0's default layout has 19 entries, separators included, and all of them are known.
    EXPECT_EQ(bars[0]->actions().size(), 19);
    EXPECT_EQ(bars[0]->actions()[0], actions.map[20206]);
    EXPECT_TRUE(bars[0]->actions()[4]->isSeparator());
    // Bar 1's default has six commands; without 57664, five remain.
    EXPECT_EQ(non_separator_actions(bars[1]).size(), 5u) << "57664 has no button";
    EXPECT_TRUE(stored(u"Customize")) << "a layout that met an unknown command is stored";

    // A layout with text on one command and two bars: rebuilding removes the third bar and the
    // style follows the command on every bar.
    ToolbarModel m;
    // Reads back the layout that building the bars just stored.
    m.load();
    ASSERT_TRUE(m.delete_bar(2));
    ASSERT_TRUE(m.add_button(1, 20206));
    // Text style goes on the 20206 button just appended to bar 1; 20206 also stays on bar 0.
    ASSERT_TRUE(m.set_has_text(1, int(m.buttons(1).size()) - 1, true));
    ASSERT_EQ(m.save(), 0);
    customize_create_toolbars(&window, actions.map, &bars);
    ASSERT_EQ(bars.size(), 2u);
    // The bar that is no longer in the layout is removed by deferred deletion, so posted deletions
    // must run before the window's children are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the removed bar goes
    EXPECT_EQ(window.findChildren<QToolBar*>().size(), 2);
    // Both bars share the one QAction for 20206, and both buttons take the text style. So the
    // style goes by command, not by bar.
    for (QToolBar* bar : bars) {
        auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(actions.map[20206]));
        ASSERT_TRUE(button);
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    }
    auto* other = qobject_cast<QToolButton*>(bars[0]->widgetForAction(actions.map[20202]));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->toolButtonStyle(), Qt::ToolButtonIconOnly);
}

TEST(CustomizeDialog, PageOperationsAndOkStoresCancelDiscards)
{
    CustomizeEnv env;
    QMainWindow window;
    Actions actions(&window);
    // 30000 has an icon and is not in the layout, so it must be offered. 30001 has no icon and
    // must not be.
    auto extra = new QAction(some_icon(), "&Extra", &window);
    actions.map[30000] = extra;
    actions.map[30001] = new QAction("No icon", &window);
    std::vector<ToolbarCommand> commands = toolbar_commands_from_actions(actions.map);
    {
        CCustomizeDlg dlg(nullptr, commands);
        CCustomToolbarsTab* page = dlg.page();
        EXPECT_EQ(dlg.windowTitle(), "Customize");
        ASSERT_EQ(page->bar_combo()->count(), 3);
        EXPECT_EQ(page->bar_combo()->itemText(1), "Toolbar1");
        EXPECT_FALSE(page->delete_bar_button()->isEnabled()) << "the first bar cannot be deleted";
        EXPECT_TRUE(page->new_bar_button()->isEnabled());
        // Available: everything with an icon that is not on bar 0, then the separator.
        QStringList available;
        for (int i = 0; i < page->available_list()->topLevelItemCount(); ++i)
            available << page->available_list()->topLevelItem(i)->text(0);
        EXPECT_TRUE(available.contains("Extra"));
        EXPECT_FALSE(available.contains("Cmd 20206"));
        EXPECT_FALSE(available.contains("No icon"));
        EXPECT_EQ(available.last(), "--Separator--");

        page->current_list()->select_row(0);
        EXPECT_FALSE(page->up_button()->isEnabled());
        EXPECT_TRUE(page->down_button()->isEnabled());
        // With the last row selected, down is disabled.
        page->current_list()->select_row(page->current_list()->topLevelItemCount() - 1);
        EXPECT_FALSE(page->down_button()->isEnabled());

        page->available_list()->select_row(int(available.indexOf("Extra")));
        page->add_button()->click();
        int last = page->current_list()->topLevelItemCount() - 1;
        EXPECT_EQ(page->current_list()->topLevelItem(last)->text(0), "Extra");
        EXPECT_EQ(page->current_list()->selected_row(), last) << "the new row is selected";
        page->style_combo()->setCurrentIndex(1);
        // setCurrentIndex does not emit activated, which Qt sends only for user choices, so the
        // signal is emitted by hand to reach the page's handler.
        emit page->style_combo()->activated(1);
        EXPECT_TRUE(dlg.model().buttons(0).back().has_text);

        // The new bar becomes the fourth and is selected. Since it is not bar 0, it can be
        // deleted, and no fifth bar can be added.
        page->new_bar_button()->click();
        EXPECT_EQ(page->bar_combo()->count(), 4);
        EXPECT_EQ(page->bar_combo()->currentIndex(), 3);
        EXPECT_FALSE(page->new_bar_button()->isEnabled()) << "a fifth bar cannot be added";
        EXPECT_TRUE(page->delete_bar_button()->isEnabled());
        dlg.reject();
    }
    // Nothing was stored before in this fresh environment, so no stored value means the rejected
    // dialog wrote nothing.
    EXPECT_FALSE(stored(u"Customize")) << "Cancel discards every edit";
    {
        CCustomizeDlg dlg(nullptr, commands);
        CCustomToolbarsTab* page = dlg.page();
        page->current_list()->select_row(0);
        page->remove_button()->click();
        // Default restores the table layout in the dialog's model, undoing the removal.
        page->default_button()->click();
        EXPECT_EQ(dlg.model().buttons(0).front().cmd_id, 20206) << "Default brings the table back";
        page->current_list()->select_row(0);
        page->remove_button()->click();
        // Removing row 0 again, then OK, should store a layout that starts with the table's second
        // id.
        dlg.ok_button()->click();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    ToolbarModel stored_model;
    ASSERT_EQ(stored_model.load(), 0);
    EXPECT_EQ(stored_model.buttons(0).front().cmd_id, 20202);
}
