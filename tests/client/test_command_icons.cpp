// The icons of the client: the command-to-icon table against the commands and the installed
// fallback theme (no display needed), the main window's commands, bars and customisation page
// with theme icons, the tool bars' rows in a narrow and a wide window, and date columns that
// show their texts whole.
#include "test_client_app_support.h"

#include "client/CommandIcons.h"
#include "client/common/ThemeIcons.h"
#include "client/CustomToolBar.h"
#include "client/MainFrame.h"
#include "client/MainFrameRules.h"
#include "client/MonitoringBars.h"
#include "client/SharedControls.h"

#include <QAction>
#include <QHeaderView>
#include <QMenuBar>
#include <QToolBar>
#include <QStyle>
#include <QTreeWidget>

#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;

// Every id that shows an icon: the commands, the tool bars and the monitoring bars.
std::set<int> ids_with_icons()
{
    std::set<int> ids(frame_rules::all_commands().begin(), frame_rules::all_commands().end());
    for (int id = 27680; id <= 27683; ++id)
        ids.insert(id);
    for (const auto& b : frame_rules::monitoring_bars())
        ids.insert(b.id);
    return ids;
}

bool theme_has_file(const fs::path& theme, const std::string& name)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(theme, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().stem() == name && (it->path().extension() == ".svg" || it->path().extension() == ".png"))
            return true;
    return false;
}

} // namespace

TEST(CommandIcons, EveryCommandAndBarHasANameOfTheFallbackTheme)
{
    std::set<int> seen;
    for (const CommandIconEntry& e : command_icon_table()) {
        EXPECT_TRUE(seen.insert(e.cmd_id).second) << "id " << e.cmd_id << " twice";
        std::string name = e.icon_name;
        EXPECT_FALSE(name.empty()) << e.cmd_id;
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos)
            << e.cmd_id << ": " << name << " is not a theme icon name";
    }
    const fs::path theme = fs::path("/usr/share/icons") / FALLBACK_ICON_THEME;
    ASSERT_TRUE(fs::is_directory(theme)) << "the fallback icon theme is installed by scripts/deps.sh";
    for (int id : ids_with_icons()) {
        std::string name = command_icon_name(id);
        EXPECT_FALSE(name.empty()) << "command " << id << " has no icon";
        EXPECT_TRUE(name.empty() || theme_has_file(theme, name)) << id << ": " << name;
    }
    EXPECT_TRUE(theme_has_file(theme, APP_ICON_NAME));
    EXPECT_STREQ(command_icon_name(99999), "");
}

class IconFrameTest : public OfflineClientTest {};

// Every command draws its icon; the bars carry theirs; the customisation page offers the
// commands that are not on a bar yet.
TEST_F(IconFrameTest, CommandsAndBarsDrawThemeIconsAndCustomisationOffersThem)
{
    CMainFrame frame;
    ASSERT_EQ(frame.OnCreate(), 0);
    for (int id : frame_rules::all_commands()) {
        QIcon icon = frame.action(id)->icon();
        EXPECT_FALSE(icon.isNull()) << id;
        EXPECT_FALSE(icon.pixmap(16, 16).isNull()) << id << " draws nothing";
    }
    for (const auto& b : frame_rules::monitoring_bars())
        EXPECT_FALSE(frame.MonitoringBar(b.id)->windowIcon().pixmap(16, 16).isNull()) << b.id;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(frame.ToolBar(i)->windowIcon().isNull()) << i;
    EXPECT_FALSE(app_icon().pixmap(32, 32).isNull());

    std::map<int, QAction*> actions;
    for (int id : frame_rules::all_commands())
        actions[id] = frame.action(id);
    ToolbarModel model;
    model.build_default();
    std::vector<int> offered = model.available(0, toolbar_command_infos(toolbar_commands_from_actions(actions)));
    std::set<int> on_bar;
    for (const ToolbarButton& b : model.buttons(0))
        on_bar.insert(b.cmd_id);
    for (int id : {27011, 20217, 20214, 57664})
        EXPECT_NE(std::find(offered.begin(), offered.end(), id), offered.end()) << id << " is offered";
    for (int id : offered)
        EXPECT_TRUE(id == -1 || on_bar.count(id) == 0) << id << " is on the bar already";
    EXPECT_EQ(offered.back(), -1);
}

// The first layout docks the tool bars side by side while they fit and starts a new row for a
// bar that would not: no button hides behind the bar's extension arrow unless a bar alone is
// wider than the window.
TEST_F(IconFrameTest, ToolBarsStartANewRowWhenTheyWouldNotFit)
{
    const struct {
        const char* name;
        int width;
    } cases[] = {{"narrow", 300}, {"as first opened", 900}, {"wide", 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMainFrame frame;
        ASSERT_EQ(frame.OnCreate(), 0);
        frame.resize(c.width, 600);
        frame.DockToolBars();
        frame.show();
        QApplication::processEvents();
        int row_width = 0;
        for (int i = 0; i < 3; ++i) {
            QToolBar* bar = frame.ToolBar(i);
            const int width = bar->sizeHint().width();
            const bool fits = i == 0 || row_width + width < c.width;
            EXPECT_EQ(frame.toolBarBreak(bar), !fits) << "bar " << i;
            row_width = fits ? row_width + width + 1 : width + 1;
            if (width > c.width)
                continue; // a bar wider than the window keeps its arrow
            for (QAction* a : bar->actions()) {
                QWidget* button = bar->widgetForAction(a);
                ASSERT_NE(button, nullptr);
                EXPECT_TRUE(button->isVisible()) << "bar " << i << ": " << a->text().toStdString() << " hidden";
            }
        }
        if (c.width >= 3000) {
            EXPECT_FALSE(frame.toolBarBreak(frame.ToolBar(1)));
            EXPECT_FALSE(frame.toolBarBreak(frame.ToolBar(2)));
        }
        if (c.width <= 300) {
            EXPECT_TRUE(frame.toolBarBreak(frame.ToolBar(1)));
            EXPECT_TRUE(frame.toolBarBreak(frame.ToolBar(2)));
        }
    }
}

// A date column is widened to its widest text and its header, never below its first width.
TEST_F(IconFrameTest, DateColumnsShowTheirTextsWhole)
{
    const struct {
        const char* name;
        QString header, text;
        int min_width;
        bool widened;
    } cases[] = {
        {"long date", "Login time", "2026.12.31. 23:59:58 (Wednesday)", 120, true},
        {"long header", QString::fromUtf8("Bejelentkezés ideje és dátuma"), "1.1.", 120, true},
        {"short texts keep the first width", "Date", "1.1.", 125, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSelListCtrl list;
        list.setColumnCount(2);
        list.setHeaderLabels({c.header, "Status"});
        new QTreeWidgetItem(&list, QStringList{c.text, "ok"});
        list.resize(600, 300);
        list.show();
        fit_column_to_texts(&list, 0, c.min_width);
        // The text and the style's text margin on both sides, or the header.
        const int margin = list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1;
        const int needed =
            std::max(list.fontMetrics().horizontalAdvance(c.text) + 2 * margin, list.header()->sectionSizeHint(0));
        EXPECT_GE(list.columnWidth(0), needed);
        EXPECT_GE(list.columnWidth(0), c.min_width);
        EXPECT_EQ(list.columnWidth(0) > c.min_width, c.widened);
    }
    // The main window's list of logged-in users keeps its login-time header whole in each language.
    CMainFrame frame;
    ASSERT_EQ(frame.OnCreate(), 0);
    auto* users = frame.findChild<QTreeWidget*>(QStringLiteral("list20228"));
    ASSERT_NE(users, nullptr);
    for (unsigned language : {1u, 0u}) {
        rc_set_language(language);
        frame.ApplyLanguage();
        EXPECT_GE(users->columnWidth(0), users->header()->sectionSizeHint(0)) << language;
        EXPECT_GE(users->columnWidth(0), 120);
    }
}
