// The main window on the offscreen platform: its menus, tool bars, status panes and monitoring
// bars; the layout, language and colour kept between sessions; the monitoring bars and the
// status timer for administrators and other users against the real server; and closing or
// logging out while an exchange or a long job runs.
#include "test_client_app_support.h"
#include "TenantRecords.h"

#include "client/ClientApp.h"
#include "client/ColorTheme.h"
#include "client/MainFrame.h"
#include "client/MonitoringBars.h"
#include "client/SharedControls.h"
#include "client/dialogs/ReLoginDlg.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "client/dialogs/SearchDlg.h"
#include "client/VelmoraTreeView.h"
#include "client/VelmoraListView.h"
#include "client/SharedControls.h"
#include "VelmoraCommon/CPUMemoryChart/ChartDialogs.h"

#include <QAction>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QInputDialog>
#include <QLabel>
#include <QScrollBar>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QTableWidget>
#include <QEventLoop>
#include <QDrag>
#include <QVBoxLayout>
#include <QPushButton>
#include <QPointer>
#include <QLineEdit>
#include <QDialogButtonBox>

#include <algorithm>
#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void collect_menu_ids(QMenu* menu, std::set<int>& ids)
{
    for (QAction* a : menu->actions()) {
        if (a->menu())
            collect_menu_ids(a->menu(), ids);
        else if (!a->isSeparator())
            ids.insert(a->data().toInt());
    }
}

std::set<int> menu_ids(CMainFrame& frame)
{
    std::set<int> ids;
    for (QAction* a : frame.menuBar()->actions())
        if (a->menu())
            collect_menu_ids(a->menu(), ids);
    return ids;
}

std::vector<int> toolbar_ids(QToolBar* bar)
{
    std::vector<int> ids;
    for (QAction* a : bar->actions())
        ids.push_back(a->isSeparator() ? -1 : a->data().toInt());
    return ids;
}

class MainFrameTest : public OfflineClientTest {};

} // namespace

TEST_F(MainFrameTest, MenusToolBarsPanesAndMonitoringBars)
{
    CMainFrame frame;
    ASSERT_EQ(frame.OnCreate(), 0);

    // Every command is in a menu, except the bars' context commands.
    std::set<int> in_menus = menu_ids(frame);
    for (int id : frame_rules::all_commands()) {
        ASSERT_NE(frame.action(id), nullptr) << id;
        bool context = id >= 27821 && id <= 27835;
        EXPECT_EQ(in_menus.count(id) == 1, !context) << id;
    }
    EXPECT_EQ(in_menus.size(), 45u);
    EXPECT_EQ(frame.menuBar()->actions().first()->text(), QStringLiteral("&File"));
    EXPECT_EQ(frame.action(20202)->text(), QStringLiteral("&New pack"));
    EXPECT_EQ(frame.action(20202)->statusTip(), QStringLiteral("Create a new pack from files and folders"));
    EXPECT_EQ(frame.action(20221)->shortcut(), QKeySequence(QStringLiteral("Ctrl+T")));

    // The three default tool bars, with their object names.
    EXPECT_EQ(toolbar_ids(frame.ToolBar(0)), (std::vector<int>{20206, 20202, 20203, 20204, -1, 20201, 20205, 20215,
                                                               20216, -1, 20209, 20210, 20211, -1, 20207, 20208, -1,
                                                               20212, 20213}));
    EXPECT_EQ(toolbar_ids(frame.ToolBar(1)), (std::vector<int>{27011, -1, 20214, -1, 57667, 57666, 27019, 57664}));
    EXPECT_EQ(toolbar_ids(frame.ToolBar(2)), (std::vector<int>{20223, -1, 20219, 20220, -1, 20221}));
    EXPECT_EQ(frame.ToolBar(3), nullptr);
    EXPECT_EQ(frame.ToolBar(1)->objectName(), QStringLiteral("toolbar_27681"));
    EXPECT_EQ(frame.ToolBar(1)->windowTitle(), QStringLiteral("Toolbar1"));
    EXPECT_FALSE(frame.action(27683)->isEnabled()) << "no fourth tool bar";

    // Status panes.
    EXPECT_EQ(frame.StatusProgress()->maximum(), 100);
    EXPECT_EQ(frame.ServerTimeLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(frame.LoginStateIndicator()->state(), 16115);
    frame.SetStatusText(u"<b>from the server</b>");
    EXPECT_EQ(frame.statusBar()->currentMessage(), QStringLiteral("<b>from the server</b>"));

    // Six monitoring bars, hidden, titled with their labels; only the store-space bar has
    // "Properties" in its context menu.
    for (const auto& b : frame_rules::monitoring_bars()) {
        CContextControlBar* bar = frame.MonitoringBar(b.id);
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->objectName(), QStringLiteral("bar%1").arg(b.id));
        EXPECT_TRUE(bar->isHidden());
        EXPECT_EQ(bar->context_commands().front(), b.hide_command);
        EXPECT_EQ(bar->context_commands().size(), b.id == 20226 ? 2u : 1u);
        EXPECT_FALSE(frame.action(b.id)->isEnabled()) << "no admin right without a login";
    }
    EXPECT_EQ(frame.MonitoringBar(20225)->windowTitle(), QStringLiteral("Logins"));
    EXPECT_EQ(frame.GetMonitoringBarsMask(), 0u);

    // Without the admin right the bars' menu lists only tool bars.
    std::unique_ptr<QMenu> popup(frame.createPopupMenu());
    ASSERT_TRUE(popup);
    for (QAction* a : popup->actions())
        for (const auto& b : frame_rules::monitoring_bars())
            EXPECT_NE(a, frame.MonitoringBar(b.id)->toggleViewAction());

    // Without an installed help the help commands say so plainly.
    frame.action(57666)->trigger();
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    EXPECT_EQ(hooks_.message_boxes[0].text, u"No help is installed for this language.");
}

TEST_F(MainFrameTest, LayoutLanguageAndColourOutliveTheWindow)
{
    {
        CMainFrame frame;
        ASSERT_EQ(frame.OnCreate(), 0);
        frame.show();
        EXPECT_EQ(frame.ColorTheme(), 0) << "Luna Blue without a stored value";
        frame.action(27015)->trigger();
        EXPECT_EQ(frame.ColorTheme(), 2);
        EXPECT_TRUE(frame.action(27015)->isChecked());
        EXPECT_FALSE(frame.action(27013)->isChecked());
        EXPECT_EQ(frame.palette().color(QPalette::Window), color_theme_colors(2).first);
        frame.action(27682)->trigger(); // hides the third tool bar
        EXPECT_TRUE(frame.ToolBar(2)->isHidden());
        rc_set_language(1);
        frame.close();
        EXPECT_TRUE(frame.IsDestroyed());
    }
    rc_set_language(0);
    EXPECT_EQ(client_setting(u"Language"), u"1");
    EXPECT_EQ(client_setting(u"Color"), u"2");
    EXPECT_FALSE(client_setting(u"BarLayout").empty());
    EXPECT_TRUE(client_setting(u"MonitoringBarLayout").empty())
        << "the monitoring bars were never shown: their layout is not written";

    CMainFrame again;
    ASSERT_EQ(again.OnCreate(), 0);
    EXPECT_EQ(rc_get_language(), 1u);
    EXPECT_EQ(again.menuBar()->actions().first()->text(), QStringLiteral("&Fájl"));
    EXPECT_EQ(again.ColorTheme(), 2);
    EXPECT_TRUE(again.action(27015)->isChecked());
    EXPECT_TRUE(again.ToolBar(2)->isHidden());
    EXPECT_FALSE(again.ToolBar(0)->isHidden());
}

TEST_F(MainFrameTest, ApplyLanguageRelabelsTheWindow)
{
    CMainFrame frame;
    ASSERT_EQ(frame.OnCreate(), 0);
    rc_set_language(1);
    frame.ApplyLanguage();
    EXPECT_EQ(frame.menuBar()->actions().first()->text(), QString::fromUtf8("&Fájl"));
    EXPECT_EQ(frame.action(20212)->text(), QString::fromUtf8("&Frissítés"));
    EXPECT_EQ(frame.findChild<QMenu*>(QStringLiteral("menu16104"))->title(), QString::fromUtf8("&Grafikonok, táblák"));
    EXPECT_EQ(frame.MonitoringBar(20225)->windowTitle(), QString::fromUtf8("Bejelentkezések"));
    EXPECT_EQ(frame.ToolBar(2)->windowTitle(), QString::fromUtf8("Eszköztár2"));
    auto* users = frame.findChild<QTreeWidget*>(QStringLiteral("list20228"));
    EXPECT_EQ(users->headerItem()->text(0), QString::fromUtf8("Bejelentkezés ideje"));
    EXPECT_TRUE(CClientApp::HelpFilePath().endsWith(QStringLiteral("/help/OsmundelHU.html")));
    rc_set_language(0);
    frame.ApplyLanguage();
    EXPECT_EQ(frame.action(20212)->text(), QStringLiteral("Re&fresh"));
}

TEST_F(MainFrameTest, ToolBarsFromTheStoredCustomizeDocument)
{
    // One bar: a command shown with text, a separator, and a command this program does not know.
    xml doc;
    doc.create_h0("Customize");
    struct Button {
        int id, index;
    } buttons[] = {{20212, 2}, {99999, 1}, {-1, 0}, {20213, 3}};
    for (const Button& b : buttons) {
        doc.append_h0("Customize/toolbar/command");
        doc.set_int_h0("Customize/toolbar/command/cmd_id", b.id);
        doc.set_int_h0("Customize/toolbar/command/cmd_index", b.index);
        doc.set_text_h0("Customize/toolbar/command/has_text", "no");
    }
    ASSERT_EQ(reg_save_xml(u"Customize", &doc), 0);
    CMainFrame frame;
    ASSERT_EQ(frame.OnCreate(), 0);
    ASSERT_NE(frame.ToolBar(0), nullptr);
    EXPECT_EQ(toolbar_ids(frame.ToolBar(0)), (std::vector<int>{-1, 20212, 20213})) << "ordered by cmd_index";
    EXPECT_EQ(frame.ToolBar(1), nullptr);
    EXPECT_TRUE(frame.action(27680)->isEnabled());
    EXPECT_FALSE(frame.action(27681)->isEnabled());
}

TEST_F(MainFrameTest, CloseWaitsForARunningJob)
{
    CMainFrame frame;
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.show();
    QSignalSpy destroyed(&frame, &CMainFrame::windowDestroyed);
    {
        CClientApp::BusyScope job;
        frame.action(57665)->trigger(); // Exit
        frame.close();
        QApplication::processEvents();
        EXPECT_FALSE(frame.IsDestroyed()) << "the running job still uses the window";
        EXPECT_TRUE(frame.isVisible());
        EXPECT_TRUE(frame.ClosePending());
    }
    ASSERT_TRUE(process_until([&] { return frame.IsDestroyed(); }));
    EXPECT_EQ(destroyed.count(), 1) << "one shut-down for two requests";
    EXPECT_FALSE(frame.isVisible());
}

namespace {

class MainFrameServerTest : public ClientServerTest {
protected:
    void login_admin_with_areas()
    {
        CommMan::set_server(u"127.0.0.1", port_);
        ASSERT_EQ(login_with_areas(u"admin", u"PASSWORD"), 0) << get_error_code();
    }

    // The server started, admin logged in and a shown main window with the monitoring bars
    // (with a real vault key, directories can be made).
    void open_admin_frame(CMainFrame& frame, bool real_key = false)
    {
        ASSERT_NO_FATAL_FAILURE(start_server(real_key));
        ASSERT_EQ(DataMan::init(), 0);
        ASSERT_NO_FATAL_FAILURE(login_admin_with_areas());
        ASSERT_EQ(frame.OnCreate(), 0);
        frame.show();
        frame.ShowAdminBars();
    }

    // The server stops cleanly and starts again on its data, after change() altered that data:
    // every session the client holds is gone.
    void restart_server(const std::function<void()>& change = {})
    {
        int status = -1;
        server_.stop(&status);
        ASSERT_EQ(status, 0) << server_.output;
        if (change) {
            ASSERT_NO_FATAL_FAILURE(change());
        }
        ASSERT_NO_FATAL_FAILURE(run_server());
    }

    // The server's commands, the monitoring bars and the charts menu are unavailable.
    static void expect_no_server_tools(CMainFrame& frame)
    {
        frame.UpdateActions();
        for (const auto& b : frame_rules::monitoring_bars())
            EXPECT_FALSE(frame.action(b.id)->isEnabled()) << b.id;
        for (int id : {20223, 20219, 20220, 20221})
            EXPECT_FALSE(frame.action(id)->isEnabled()) << id;
        QMenu* charts = frame.findChild<QMenu*>(QStringLiteral("menu16104"));
        ASSERT_NE(charts, nullptr);
        EXPECT_FALSE(charts->menuAction()->isEnabled());
    }

    // The re-login dialog of the hooks' re-login request, over the main window.
    static void use_relogin_dialog(PumpingHooks& hooks, CMainFrame& frame)
    {
        hooks.on_relogin = [&hooks, &frame] {
            const RecordingUiHooks::ReloginRequest& r = hooks.relogin_requests.back();
            return run_relogin_dialog(&frame, r.user_login_name, r.user_name);
        };
    }

    // The main window of open_admin_frame with its status timer stopped (the test fires the
    // timer's tick itself) and a re-login answered in the real re-login dialog.
    void open_ticked_frame(PumpingHooks& hooks, CMainFrame& frame, bool real_key = false)
    {
        ASSERT_NO_FATAL_FAILURE(open_admin_frame(frame, real_key));
        frame.StopStatusTimer();
        use_relogin_dialog(hooks, frame);
    }

    // The main window of open_ticked_frame (with a real vault key) with one directory, name, in
    // its tree, made the active window.
    void open_frame_with_directory(PumpingHooks& hooks, CMainFrame& frame, const char16_t* name)
    {
        ASSERT_NO_FATAL_FAILURE(open_ticked_frame(hooks, frame, true));
        ASSERT_NE(make_dir("", name).find("<failed"), 0u);
        frame.RefreshTree();
        QApplication::setActiveWindow(&frame);
    }

    // The main window's directory tree and pack list.
    static QTreeWidget* tree_of(CMainFrame& frame) { return qobject_cast<CVelmoraTreeView*>(frame.GetTreeView())->tree(); }
    static QTableWidget* pack_list_of(CMainFrame& frame) { return qobject_cast<CVelmoraListView*>(frame.GetListView())->list(); }

    // Statistics as the server files them into the admin area.
    static void plant_statistics()
    {
        xml& doc = DataMan::document();
        doc.set_text_h0("DataMan/admin/Stat/error_list/line", "2026-01-02T03:04:05Z\tfirst <b>error</b>");
        doc.append_h0("DataMan/admin/Stat/error_list/line");
        doc.set_text_h0("DataMan/admin/Stat/error_list/line", "2026-01-02T09:00:00Z\tlater error\x01" "10101");
        doc.set_text_h0("DataMan/admin/Stat/no_of_logged_users", "1,2,3");
        doc.set_text_h0("DataMan/admin/ActiveUsers/session/login_time", "2026-01-02T03:04:05Z");
        doc.set_text_h0("DataMan/admin/ActiveUsers/session/user_login_name", "eve");
        doc.set_text_h0("DataMan/admin/ActiveUsers/session/user_name", "<i>Eve</i>");
        doc.set_text_h0("DataMan/admin/ActiveUsers/session/ledrin_login_name", "Osmundel");
        doc.set_text_h0("DataMan/admin/ActiveUsers/session/client_name", "Holder & Co");
        doc.set_text_h0("DataMan/admin/server_status/login_enabled", "true");
    }
};

// The re-login dialog while it is the active modal window.
CReLoginDlg* open_relogin()
{
    return qobject_cast<CReLoginDlg*>(QApplication::activeModalWidget());
}

// The user's part of a test, run every 20 ms from whichever event loop runs (a modal dialog's, a
// job's pump, a re-login's): act() returns true once the user is done. A script that hangs ends
// after HANG_LIMIT_MS through hung(), which closes what is open, so that a failure never blocks
// the run. The limit covers every step, a restart of the server among them, on a busy machine
// running the sanitizer build.
class UserScript {
public:
    static constexpr int HANG_LIMIT_MS = 60000;

    UserScript(std::function<bool()> act, std::function<void()> hung) : act_(std::move(act)), hung_(std::move(hung))
    {
        clock_.start();
        poll_.setInterval(20);
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            if (done) {
                // A re-login that follows is not the user's to answer: it is counted and closed.
                if (CReLoginDlg* relogin = open_relogin()) {
                    ++later_relogins;
                    relogin->done(QDialog::Rejected);
                }
                return;
            }
            if (clock_.elapsed() > HANG_LIMIT_MS) {
                timed_out = true;
                hung_();
                return;
            }
            done = act_();
        });
        poll_.start();
    }
    // Runs the events until the user is done (or gave up on a hung step and that has unwound).
    bool finish()
    {
        return process_until([this] { return done || (timed_out && !QApplication::activeModalWidget()); },
                             HANG_LIMIT_MS + 60000) &&
               done;
    }

    bool done = false;
    bool timed_out = false;
    int later_relogins = 0;

private:
    std::function<bool()> act_;
    std::function<void()> hung_;
    QElapsedTimer clock_;
    QTimer poll_;
};

// Types the password into the re-login dialog (in place of anything in its field) and presses
// OK; true when that renewed the session and closed the dialog.
bool answer_relogin(CReLoginDlg* relogin)
{
    relogin->password_field()->clear();
    QTest::keyClicks(relogin->password_field(), "PASSWORD");
    QTest::mouseClick(relogin->ok_button(), Qt::LeftButton);
    return !relogin->isVisible();
}

// The user's last step: once the re-login shows, notes whether window is still open under it and
// answers it; true when that renewed the session.
bool answer_relogin_after(const QWidget& window, bool& window_open_under_relogin)
{
    CReLoginDlg* relogin = open_relogin();
    if (!relogin)
        return false;
    window_open_under_relogin = window.isVisible();
    return answer_relogin(relogin);
}

// What a hung step leaves open is closed: the re-login, then the user's window.
void close_after_hang(QDialog* window)
{
    if (CReLoginDlg* relogin = open_relogin())
        relogin->done(QDialog::Rejected);
    if (window)
        window->done(QDialog::Rejected);
}

// The status timer's tick that posts a full refresh; the hooks' progress record starts afresh,
// so that reply_arrived() tells when the refresh's first exchange has had the server's answer
// (the session gone) and no exchange runs any more.
void tick_refresh(CMainFrame& frame, PumpingHooks& hooks)
{
    hooks.status_progress.clear();
    frame.SetTickCount(0);
    frame.OnTick();
}


// The refresh has had the server's answer and no exchange runs any more (a job or a drag may
// still hold the client busy).
bool refresh_done(const PumpingHooks& hooks)
{
    return std::find(hooks.status_progress.begin(), hooks.status_progress.end(), 100) != hooks.status_progress.end() &&
           !RequestEnvelope::session().busy;
}

// The same, and nothing holds the client busy any more.
bool reply_arrived(const PumpingHooks& hooks)
{
    return refresh_done(hooks) && !CClientApp::IsBusy();
}

// The server's statistics of today count no refused login (the session must be live).
void expect_no_refused_login()
{
    xml stat;
    ASSERT_EQ(DataMan::get_todays_statistics(&stat), 0) << get_error_code();
    const char* lines = "Stat/error_list/line";
    for (int r = stat.first_h0(lines); r == 0; r = stat.next_h0(lines)) {
        const char* text = nullptr;
        stat.get_text_ptr_h0(lines, &text);
        std::string line = text ? text : "";
        EXPECT_EQ(line.find("\x01" "11120"), std::string::npos) << "a refused login: " << line;
    }
}

// Types text where the keyboard's keys go: the focused widget of the active window.
void type_where_the_keys_go(const QString& text)
{
    QWidget* target = QApplication::focusWidget();
    if (!target)
        target = QApplication::activeWindow();
    if (target)
        QTest::keyClicks(target, text);
}

// The next key of text, after the `typed` keys typed so far, goes to press, which types it;
// false, with nothing typed, once every key of text has been typed.
bool type_next_key(const QString& text, qsizetype& typed,
                   const std::function<void(const QString&)>& press = type_where_the_keys_go)
{
    if (typed >= text.size())
        return false;
    press(text.mid(typed++, 1));
    return true;
}

} // namespace

TEST_F(MainFrameServerTest, BarsAndStatusTimerForUsersAndAdministrators)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_EQ(DataMan::init(), 0);
    PumpingHooks hooks;
    ASSERT_NO_FATAL_FAILURE(login_admin_with_areas());
    CMainFrame frame;
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.show();
    QSignalSpy posted(&frame, &CMainFrame::refreshPosted);

    // As a user without the admin right: no bars, no charts menu, the server status once a minute.
    drop_admin_right();
    ASSERT_FALSE(DataMan::has_admin_right());
    ASSERT_NO_FATAL_FAILURE(expect_no_server_tools(frame));
    QMenu* charts = frame.findChild<QMenu*>(QStringLiteral("menu16104"));
    for (unsigned tick : {0u, 1u, 60u}) {
        frame.SetTickCount(tick);
        frame.OnTick();
    }
    ASSERT_EQ(posted.count(), 2);
    EXPECT_EQ(posted[0][0].toUInt(), 0x00400040u);
    EXPECT_EQ(posted[1][0].toUInt(), 0x00400040u);
    EXPECT_FALSE(frame.ServerTimeLabel()->text().isEmpty()) << "tick 0 shows the server time";
    frame.StopStatusTimer();
    ASSERT_NO_FATAL_FAILURE(process_until([] { return false; }, 100)); // the posted refreshes run

    // Back to the administrator (the rights of the login reply).
    DataMan::close_cur_user();
    ASSERT_EQ(DataMan::open_cur_user(), 0);
    DataMan::logout();
    ASSERT_NO_FATAL_FAILURE(login_admin_with_areas());
    ASSERT_TRUE(DataMan::has_admin_right());
    posted.clear();
    for (unsigned tick : {0u, 60u, 120u}) {
        frame.SetTickCount(tick);
        frame.OnTick();
    }
    ASSERT_EQ(posted.count(), 3);
    EXPECT_EQ(posted[0][0].toUInt(), 0x007F007Fu) << "the first refresh after login asks for everything";
    EXPECT_EQ(posted[1][0].toUInt(), 0x00600060u);
    EXPECT_EQ(posted[2][0].toUInt(), 0x007F007Fu);
    frame.StopStatusTimer();
    process_until([] { return false; }, 100);

    // No saved layout: the bars are docked at the bottom in one tabbed group.
    frame.ShowAdminBars();
    EXPECT_TRUE(frame.DockedByDefault());
    EXPECT_FALSE(frame.LayoutLoaded());
    EXPECT_EQ(frame.GetMonitoringBarsMask(), 0x3Fu);
    auto tabbed = frame.tabifiedDockWidgets(frame.MonitoringBar(20225));
    EXPECT_EQ(tabbed.size(), 5);
    frame.UpdateActions();
    EXPECT_TRUE(frame.action(20225)->isEnabled());
    EXPECT_TRUE(frame.action(20225)->isChecked());
    EXPECT_TRUE(charts->menuAction()->isEnabled());

    // The bars show the cached statistics, every text as it came.
    plant_statistics();
    frame.RefreshStatistics(0x007F0000);
    auto* errors = frame.findChild<QTreeWidget*>(QStringLiteral("list20224"));
    auto* users = frame.findChild<QTreeWidget*>(QStringLiteral("list20228"));
    ASSERT_TRUE(errors && users);
    ASSERT_EQ(errors->topLevelItemCount(), 2);
    // Descending order; the command apart from the text-table text after byte 1, as the users
    // list shows its columns, each column as wide as its texts.
    ASSERT_EQ(errors->columnCount(), 3);
    EXPECT_FALSE(errors->isHeaderHidden());
    EXPECT_EQ(errors->headerItem()->text(1), QStringLiteral("Command"));
    EXPECT_EQ(errors->topLevelItem(0)->text(1), QStringLiteral("later error"));
    EXPECT_EQ(errors->topLevelItem(0)->text(2), QStringLiteral("Operation failed"));
    EXPECT_EQ(errors->topLevelItem(1)->text(1), QString());
    EXPECT_EQ(errors->topLevelItem(1)->text(2), QStringLiteral("first <b>error</b>"));
    for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 2; ++r)
            EXPECT_GE(errors->columnWidth(c), errors->fontMetrics().horizontalAdvance(errors->topLevelItem(r)->text(c)))
                << "column " << c << " row " << r;
    ASSERT_EQ(users->topLevelItemCount(), 1);
    EXPECT_EQ(users->topLevelItem(0)->text(1), QStringLiteral("eve (<i>Eve</i>)"));
    EXPECT_EQ(users->topLevelItem(0)->text(2), QStringLiteral("Osmundel (Holder & Co)"));
    EXPECT_EQ(users->headerItem()->text(0), QStringLiteral("Login time"));
    EXPECT_EQ(frame.LoginStateIndicator()->state(), 16114);
    EXPECT_FALSE(frame.action(20219)->isEnabled()) << "logins are enabled already";
    EXPECT_TRUE(frame.action(20220)->isEnabled());
    auto* logins_chart = frame.findChild<CLoginsChartDlg*>(QStringLiteral("chart20225"));
    ASSERT_TRUE(logins_chart);
    EXPECT_TRUE(logins_chart->document().exists_h0("Stat/no_of_logged_users")) << "the chart took its statistics";

    // Once every statistics bar is hidden the next refresh drops the cached statistics; the
    // users list keeps its cache while its bar is shown.
    for (const auto& b : frame_rules::monitoring_bars())
        if (b.id != 20228)
            frame.action(b.hide_command)->trigger();
    EXPECT_EQ(frame.GetMonitoringBarsMask(), 0x20u);
    process_until([] { return false; }, 100); // the refreshes posted by hiding
    EXPECT_FALSE(DataMan::is_admin_cached(DataMan::ADMIN_CACHE_STAT));
    EXPECT_TRUE(DataMan::is_admin_cached(DataMan::ADMIN_CACHE_ACTIVE_USERS));

    // Closing keeps the monitoring bars' layout for the next administrator's session.
    frame.close();
    EXPECT_FALSE(client_setting(u"MonitoringBarLayout").empty());
    CMainFrame next;
    ASSERT_EQ(next.OnCreate(), 0);
    EXPECT_EQ(next.GetMonitoringBarsMask(), 0u) << "hidden until an administrator logs in";
    next.ShowAdminBars();
    EXPECT_TRUE(next.LayoutLoaded());
    EXPECT_EQ(next.GetMonitoringBarsMask(), 0x20u) << "the saved layout: only the users list shown";
}

TEST_F(MainFrameServerTest, AVaultAdministratorWhoDoesNotAdministerTheServerGetsNoBarsAndNoRefusedRequests)
{
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_NO_FATAL_FAILURE(edit_store([&] { ASSERT_EQ(tenant_records::add_tenants(dir_.path() / "db.tmp"), 0); }));
    ASSERT_NO_FATAL_FAILURE(run_server());
    ASSERT_EQ(DataMan::init(), 0);
    PumpingHooks hooks;
    CommMan::set_server(u"127.0.0.1", port_);
    ASSERT_EQ(login_with_areas(u"tina", u"tinapw", u"Tenant"), 0) << get_error_code();
    ASSERT_TRUE(DataMan::has_admin_right()) << "tina administers her vault";
    CMainFrame frame;
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.show();
    QSignalSpy posted(&frame, &CMainFrame::refreshPosted);
    ASSERT_NO_FATAL_FAILURE(expect_no_server_tools(frame));
    EXPECT_TRUE(frame.action(27011)->isEnabled()) << "the vault's users stay hers";

    // The refreshes ask only for the server status, which the server answers her.
    for (unsigned tick : {0u, 60u, 120u}) {
        frame.SetTickCount(tick);
        frame.OnTick();
    }
    ASSERT_EQ(posted.count(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(posted[i][0].toUInt(), 0x00400040u) << i;
    frame.StopStatusTimer();
    ASSERT_NO_FATAL_FAILURE(process_until([] { return false; }, 200));
    EXPECT_TRUE(hooks.message_boxes.empty()) << "no refused statistics request shows a message";
    EXPECT_EQ(frame.LoginStateIndicator()->state(), 16114) << "the server status arrived";
    EXPECT_EQ(frame.GetMonitoringBarsMask(), 0u);
}

// The Errors bar docked in a main window narrower than its texts: its columns keep their texts'
// widths and the list scrolls sideways, commands show by the names History uses, and a column
// the user sized by dragging its divider on the header keeps that width through the refreshes.
TEST_F(MainFrameServerTest, ADockedListScrollsSidewaysAndKeepsTheWidthsTheUserSet)
{
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_admin_frame(frame));
    frame.StopStatusTimer();
    process_until([] { return false; }, 100);
    plant_statistics();
    const std::string long_text(40, 'w');
    xml& doc = DataMan::document();
    doc.append_h0("DataMan/admin/Stat/error_list/line");
    doc.set_text_h0("DataMan/admin/Stat/error_list/line",
                    "2026-01-02T10:00:00Z\tget_active_users (admin01)\x01" "11203");
    doc.append_h0("DataMan/admin/Stat/error_list/line");
    doc.set_text_h0("DataMan/admin/Stat/error_list/line",
                    ("2026-01-02T11:00:00Z\t" + long_text + " " + long_text + " " + long_text).c_str());
    CContextControlBar* bar = frame.MonitoringBar(20224);
    bar->raise(); // its tab in front
    auto* errors = frame.findChild<QTreeWidget*>(QStringLiteral("list20224"));
    ASSERT_NE(errors, nullptr);
    frame.resize(std::min(frame.width(), 700), frame.height());
    process_until([] { return false; }, 50);
    QHeaderView* header = errors->header();

    // Drags the divider at the right of the column by dx on the header, as a hand does.
    auto drag = [&](int column, int dx) {
        const int y = header->height() / 2;
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) - 1, y);
        QTest::mousePress(header->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseMove(header->viewport(), at + QPoint(dx / 2, 0));
        QTest::mouseMove(header->viewport(), at + QPoint(dx, 0));
        QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, at + QPoint(dx, 0));
    };
    auto widest_text = [&](int column) {
        int widest = header->sectionSizeHint(column);
        for (int r = 0; r < errors->topLevelItemCount(); ++r)
            widest = std::max(widest, errors->fontMetrics().horizontalAdvance(errors->topLevelItem(r)->text(column)));
        return widest;
    };
    int time_width = 0, command_width = 0;
    for (int refresh = 0; refresh < 3; ++refresh) {
        SCOPED_TRACE(refresh);
        frame.RefreshStatistics(0x007F0000);
        process_until([] { return false; }, 50);
        ASSERT_EQ(errors->topLevelItemCount(), 4);
        ASSERT_TRUE(errors->isVisible());
        EXPECT_EQ(errors->topLevelItem(1)->text(1), QStringLiteral("Get active users (admin01)"))
            << "the command by the name History shows";
        if (refresh == 0) {
            for (int c = 0; c < errors->columnCount(); ++c)
                EXPECT_GE(errors->columnWidth(c), widest_text(c)) << "column " << c << " squeezed";
            EXPECT_GT(header->length(), errors->viewport()->width());
            // The scroll bar shows once the view has laid itself out again (later on a slow build).
            EXPECT_TRUE(process_until([&] { return errors->horizontalScrollBar()->isVisible(); }, 5000))
                << "the list scrolls sideways";
            // The user widens the time and narrows the command.
            time_width = errors->columnWidth(0) + 60;
            command_width = errors->columnWidth(1) - 40;
            drag(0, 60);
            drag(1, -40);
            ASSERT_EQ(errors->columnWidth(0), time_width) << "the drag resized the column";
            ASSERT_EQ(errors->columnWidth(1), command_width);
        } else {
            EXPECT_EQ(errors->columnWidth(0), time_width) << "a width the user set stays";
            EXPECT_EQ(errors->columnWidth(1), command_width) << "a width the user set stays";
            EXPECT_GE(errors->columnWidth(2), widest_text(2)) << "the others still fit their texts";
        }
    }
}

TEST_F(MainFrameServerTest, TheBarsGoQuietlyWhenTheServerNoLongerTakesTheUserForItsAdministrator)
{
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_admin_frame(frame));
    ASSERT_EQ(frame.GetMonitoringBarsMask(), 0x3Fu);

    // The server restarts with admin's administrator right taken away, as an operator would.
    ASSERT_NO_FATAL_FAILURE(restart_server([this] { set_stored_admin_right("admin", "Osmundel", "no"); }));

    // The next refresh renews the session; the server's answer ends the bars without a message.
    hooks.on_relogin = [] { return DataMan::relogin(u"PASSWORD") == 0; };
    frame.RefreshStatistics(0x007F007F);
    EXPECT_EQ(hooks.relogin_requests.size(), 1u);
    EXPECT_FALSE(DataMan::is_server_admin());
    EXPECT_EQ(frame.GetMonitoringBarsMask(), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_no_server_tools(frame));
    EXPECT_TRUE(hooks.message_boxes.empty()) << "no refused statistics request shows a message";
    EXPECT_EQ(frame.LoginStateIndicator()->state(), 16114) << "the server status is still every user's";

    // An explicit server command the server refuses shows its refusal and ends the bars too.
    ASSERT_NO_FATAL_FAILURE(login_admin_with_areas());
    DataMan::document().set_text_h0("DataMan/session/server_admin", "yes");
    DataMan::document().set_text_h0("DataMan/cur_user/rights/user_rights[ledrin_id=Osmundel]/admin_right", "yes");
    ASSERT_TRUE(DataMan::is_server_admin()) << "as a stale client would believe";
    hooks.message_boxes.clear();
    EXPECT_EQ(DataMan::enable_logins(false), 1);
    EXPECT_EQ(get_error_code(), 11101);
    EXPECT_EQ(hooks.message_boxes.size(), 1u);
    EXPECT_FALSE(DataMan::is_server_admin());
}

// The server restarts while the user types a path into a modal window; the status timer's
// refresh finds the session gone. Its re-login waits until that window is closed: every key
// (Enter too) goes into the user's window, no login with them reaches the server, and the
// re-login then shows with an empty password field.
TEST_F(MainFrameServerTest, ATimedReloginWaitsForTheUsersModalWindowAndTakesNoneOfItsKeys)
{
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_ticked_frame(hooks, frame));
    ASSERT_NO_FATAL_FAILURE(restart_server());

    // The user's own modal window, a path typed into it in two goes with the tick between them.
    QInputDialog input(&frame);
    input.setLabelText(QStringLiteral("Folder:"));
    enum { TYPE_START, TYPE_REST, ANSWER_RELOGIN } step = TYPE_START;
    bool relogin_shown = false, input_open_under_relogin = false;
    QString password_when_shown;
    UserScript user(
        [&] {
            CReLoginDlg* relogin = open_relogin();
            switch (step) {
            case TYPE_START:
                if (QApplication::activeModalWidget() != &input || !QApplication::focusWidget())
                    return false;
                QTest::keyClicks(QApplication::focusWidget(), "/home/anna");
                tick_refresh(frame, hooks);
                step = TYPE_REST;
                return false;
            case TYPE_REST:
                if (!reply_arrived(hooks))
                    return false; // the refresh has not met the lost session yet
                QTest::keyClicks(QApplication::focusWidget(), "/Documents");
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                step = ANSWER_RELOGIN;
                return false;
            case ANSWER_RELOGIN:
                if (!relogin)
                    return false;
                relogin_shown = true;
                password_when_shown = relogin->password_field()->text();
                input_open_under_relogin = input.isVisible();
                return answer_relogin(relogin);
            }
            return true;
        },
        [&] { close_after_hang(&input); });
    const int answer = input.exec();
    ASSERT_TRUE(user.finish());

    EXPECT_EQ(answer, QDialog::Accepted) << "Enter reached the user's window";
    EXPECT_EQ(input.textValue(), QStringLiteral("/home/anna/Documents")) << "every key reached the user's window";
    EXPECT_TRUE(relogin_shown);
    EXPECT_FALSE(input_open_under_relogin) << "the re-login waited for the user's window to close";
    EXPECT_EQ(password_when_shown, QString()) << "nothing typed before it showed is in its field";
    EXPECT_EQ(hooks.relogin_requests.size(), 1u);
    EXPECT_TRUE(hooks.message_boxes.empty()) << "no refused login was told";
    expect_no_refused_login();
}

// A job runs inside the user's modal dialog (its OK builds while the dialog stays open, the job
// pumping the messages at each step, as the progress window does); the server restarts under it
// and the status timer's refresh finds the session gone. The job goes on, its Cancel takes
// effect, and the re-login shows once the dialog has closed.
TEST_F(MainFrameServerTest, AJobInAModalDialogGoesOnWhenTheTimersRefreshFindsTheSessionGone)
{
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_ticked_frame(hooks, frame));
    ASSERT_NO_FATAL_FAILURE(restart_server());

    QDialog dialog(&frame);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    (new QVBoxLayout(&dialog))->addWidget(buttons);
    const int job_steps = 200;
    int steps_done = 0;
    bool job_running = false, cancelled = false;
    QObject::connect(buttons, &QDialogButtonBox::rejected, [&] {
        if (job_running)
            cancelled = true;
        else
            dialog.reject();
    });
    QObject::connect(buttons, &QDialogButtonBox::accepted, [&] {
        job_running = true;
        for (int i = 0; i < job_steps && !cancelled; ++i) {
            QEventLoop work;
            QTimer::singleShot(5, &work, &QEventLoop::quit);
            work.exec();
            ui_hooks().pump_messages();
            ++steps_done;
        }
        job_running = false;
        dialog.accept();
    });

    enum { START, TICK, MET, CANCEL, ANSWER } step = START;
    int steps_at_reply = -1, steps_at_cancel = -1;
    bool dialog_open_under_relogin = false;
    UserScript user(
        [&] {
            switch (step) {
            case START:
                if (QApplication::activeModalWidget() != &dialog)
                    return false;
                // OK is clicked from the dialog's own loop, not from within this step.
                QTimer::singleShot(0, &dialog, [&] {
                    QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
                });
                step = TICK;
                return false;
            case TICK:
                if (steps_done < 3)
                    return false;
                tick_refresh(frame, hooks);
                step = MET;
                return false;
            case MET:
                if (!reply_arrived(hooks))
                    return false;
                steps_at_reply = steps_done;
                step = CANCEL;
                return false;
            case CANCEL:
                if (steps_done < steps_at_reply + 10)
                    return false; // the job goes on meanwhile
                QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
                steps_at_cancel = steps_done;
                step = ANSWER;
                return false;
            case ANSWER:
                return answer_relogin_after(dialog, dialog_open_under_relogin);
            }
            return true;
        },
        [&] {
            cancelled = true;
            close_after_hang(&dialog);
        });
    dialog.exec();
    ASSERT_TRUE(user.finish()) << "the job stopped at step " << steps_done << " of " << job_steps
                               << " (the server's answer came at step " << steps_at_reply << ")";

    EXPECT_GE(steps_at_cancel, steps_at_reply + 10) << "the job went on after the refresh";
    EXPECT_LE(steps_done, steps_at_cancel + 1) << "Cancel took effect";
    EXPECT_FALSE(dialog_open_under_relogin) << "the re-login waited for the dialog to close";
    EXPECT_EQ(hooks.relogin_requests.size(), 1u);
    EXPECT_TRUE(hooks.close_requests.empty());
    EXPECT_TRUE(hooks.message_boxes.empty());
    EXPECT_EQ(DataMan::get_server_status(nullptr), 0) << "the renewed session serves" << get_error_code();
    EXPECT_EQ(hooks.relogin_requests.size(), 1u);
}

// While the timer's refresh leaves the re-login to the user's modal window, a request of the
// user's own finds the session gone and asks at once. Whatever the user answers there settles it:
// no second re-login follows when the window closes.
TEST_F(MainFrameServerTest, ARequestOfTheUsersOwnSettlesTheTimersRelogin)
{
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_ticked_frame(hooks, frame));

    struct Case {
        const char* name;
        bool renew;
    } cases[] = {{"renewed", true}, {"refused", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(restart_server());
        hooks.relogin_requests.clear();
        hooks.close_requests.clear();
        // The user's window: its button asks the server for the vault's catalog.
        QDialog dialog(&frame);
        auto* ask = new QPushButton(QStringLiteral("Refresh"), &dialog);
        (new QVBoxLayout(&dialog))->addWidget(ask);
        QObject::connect(ask, &QPushButton::clicked, [] { DataMan::get_ledrin_catalog(); });
        enum { START, MET, OWN_REQUEST, ANSWER_OWN, CLOSE, AFTER } step = START;
        int shown = 0, polls_after = 0;
        UserScript user(
            [&] {
                CReLoginDlg* relogin = open_relogin();
                switch (step) {
                case START:
                    if (QApplication::activeModalWidget() != &dialog)
                        return false;
                    tick_refresh(frame, hooks);
                    step = MET;
                    return false;
                case MET:
                    if (reply_arrived(hooks))
                        step = OWN_REQUEST;
                    return false;
                case OWN_REQUEST:
                    // Clicked from the dialog's own loop: the re-login it raises runs modally.
                    QTimer::singleShot(0, &dialog, [&] { QTest::mouseClick(ask, Qt::LeftButton); });
                    step = ANSWER_OWN;
                    return false;
                case ANSWER_OWN:
                    if (!relogin)
                        return false;
                    ++shown;
                    if (c.renew)
                        answer_relogin(relogin);
                    else
                        QTest::keyClick(relogin, Qt::Key_Escape);
                    step = CLOSE;
                    return false;
                case CLOSE:
                    if (QApplication::activeModalWidget() != &dialog)
                        return false;
                    QTest::keyClick(&dialog, Qt::Key_Escape);
                    step = AFTER;
                    return false;
                case AFTER:
                    if (relogin) {
                        ++shown;
                        QTest::keyClick(relogin, Qt::Key_Escape);
                    }
                    // The timer's re-login would show within a few of these polls.
                    return ++polls_after > 25;
                }
                return true;
            },
            [&] { close_after_hang(&dialog); });
        dialog.exec();
        ASSERT_TRUE(user.finish()) << "step " << step;
        EXPECT_EQ(shown, 1) << "one re-login";
        EXPECT_EQ(hooks.close_requests.size(), c.renew ? 0u : 1u) << "a refused re-login closes the window";
        if (c.renew) {
            EXPECT_EQ(DataMan::get_server_status(nullptr), 0) << get_error_code();
            EXPECT_EQ(hooks.relogin_requests.size(), 1u);
        }
    }
}

// The server restarts while the user names a new directory in the tree; the status timer's
// refresh finds the session gone. Every key goes into the name's editor; the re-login shows once
// the editor has closed, with an empty password field.
TEST_F(MainFrameServerTest, ATimedReloginTakesNoKeysTypedIntoTheMainWindowsEditor)
{
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_ticked_frame(hooks, frame, true));
    frame.RefreshTree();
    QApplication::setActiveWindow(&frame);
    // New directory from the tool bar: the new directory's name opens for editing.
    QTest::mouseClick(frame.ToolBar(0)->widgetForAction(frame.action(20206)), Qt::LeftButton);
    QPointer<QLineEdit> editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_TRUE(editor) << "the new directory's name is being edited";
    ASSERT_TRUE(frame.GetTreeView()->isAncestorOf(editor));
    ASSERT_NO_FATAL_FAILURE(restart_server());

    enum { TYPE_START, TYPE_REST, ANSWER_RELOGIN } step = TYPE_START;
    QString typed, password_when_shown;
    bool relogin_open_while_typing = false, editor_open_under_relogin = false, relogin_shown = false;
    UserScript user(
        [&] {
            CReLoginDlg* relogin = open_relogin();
            switch (step) {
            case TYPE_START:
                QTest::keyClicks(QApplication::focusWidget(), "Proj");
                tick_refresh(frame, hooks);
                step = TYPE_REST;
                return false;
            case TYPE_REST:
                if (!reply_arrived(hooks))
                    return false; // the refresh has not met the lost session yet
                relogin_open_while_typing = relogin != nullptr;
                QTest::keyClicks(QApplication::focusWidget(), "ects");
                typed = editor ? editor->text() : QString();
                if (!relogin)
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); // the name is left as it was
                step = ANSWER_RELOGIN;
                return false;
            case ANSWER_RELOGIN:
                if (!relogin)
                    return false;
                relogin_shown = true;
                password_when_shown = relogin->password_field()->text();
                editor_open_under_relogin = editor && editor->isVisible();
                return answer_relogin(relogin);
            }
            return true;
        },
        [&] { close_after_hang(nullptr); });
    ASSERT_TRUE(user.finish()) << "step " << step << ", progress " << hooks.status_progress.size() << ", busy "
                               << CClientApp::IsBusy() << ", modal " << (QApplication::activeModalWidget() != nullptr);

    EXPECT_FALSE(relogin_open_while_typing) << "no re-login while the user types";
    EXPECT_EQ(step, ANSWER_RELOGIN);
    EXPECT_EQ(typed, QStringLiteral("Projects")) << "every key reached the editor";
    EXPECT_TRUE(relogin_shown);
    EXPECT_EQ(password_when_shown, QString()) << "nothing typed is in its field";
    EXPECT_FALSE(editor_open_under_relogin) << "the re-login waited for the editor to close";
    EXPECT_EQ(hooks.relogin_requests.size(), 1u);
    EXPECT_TRUE(hooks.message_boxes.empty());
}

namespace {

// The windowing system's drag loop, which the offscreen platform lacks (there QDrag::exec returns
// at once): while it lives, every drag of the client runs until the mouse button is released, as
// on a desktop, with the events going on meanwhile.
class HeldDragLoop : public QObject {
public:
    HeldDragLoop()
    {
        previous_ = CClientApp::SetDragLoop([this](QDrag*, Qt::DropActions, Qt::DropAction) { return run(); });
    }
    ~HeldDragLoop() override { CClientApp::SetDragLoop(std::move(previous_)); }
    bool running() const { return loop_ != nullptr; }
    int drags = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease && loop_)
            loop_->quit();
        return false;
    }

private:
    Qt::DropAction run()
    {
        ++drags;
        QEventLoop loop;
        loop_ = &loop;
        qApp->installEventFilter(this);
        loop.exec();
        qApp->removeEventFilter(this);
        loop_ = nullptr;
        return Qt::IgnoreAction;
    }

    QEventLoop* loop_ = nullptr;
    CClientApp::DragLoop previous_;
};

} // namespace

namespace {

enum class UserPlace { MAIN_WINDOW, FIND_FIELD, EDITOR, DRAG, MODAL };
struct SessionGoneCase {
    const char* name;
    const char* what;
    UserPlace place;
    bool asked_at_once; // the re-login opens while the user stays where they are
};
void PrintTo(const SessionGoneCase& c, std::ostream* os)
{
    *os << c.what;
}

// Each row with a server and a main window of its own.
class SessionGoneTest : public MainFrameServerTest, public ::testing::WithParamInterface<SessionGoneCase> {};

} // namespace

// The server restarts and the status timer's refresh finds the session gone, wherever the user is.
// The status bar says so at once (its word on the session, the light no longer green) and the
// focus stays where it was; the re-login opens at once for a user idle in the main window, else
// only once the user has left the search field, the editor, the drag or the modal window, and
// nothing typed meanwhile is in its password field. Once renewed, the status bar shows the
// session again. One test a row.
TEST_P(SessionGoneTest, TheStatusBarSaysAtOnceThatTheSessionIsGoneAndTheReloginWaitsUntilTheUserIsFree)
{
    using enum UserPlace;
    const SessionGoneCase& c = GetParam();
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_frame_with_directory(hooks, frame, u"Dragged"));
    QTreeWidget* tree = tree_of(frame);
    QLabel* word = frame.statusBar()->findChild<QLabel*>(QStringLiteral("sessionState"));
    HeldDragLoop drag_loop;

    hooks.relogin_requests.clear();
    // A refresh while the session lives: the light shows that logins are enabled.
    tick_refresh(frame, hooks);
    ASSERT_TRUE(process_until([&] { return reply_arrived(hooks); }));
    ASSERT_EQ(frame.LoginStateIndicator()->state(), 16114);

    QInputDialog input(&frame);
    QTreeWidgetItem* dragged = tree->findItems(QStringLiteral("Dragged"), Qt::MatchRecursive | Qt::MatchExactly).value(0);
    ASSERT_NE(dragged, nullptr);
    enum { ENTER, IN_PLACE, MET, WAIT, LEAVE, ANSWER } step = ENTER;
    QPointer<QWidget> focus_before;
    bool word_at_once = false, focus_kept = false, asked_in_place = false, place_open_under_relogin = false;
    int light_at_once = 0, polls_waited = 0;
    QString password_when_shown;
    // Whether the user is still where the case put them.
    auto in_place = [&] {
        switch (c.place) {
        case MAIN_WINDOW: return true;
        case FIND_FIELD: return frame.SearchDlg() && frame.SearchDlg()->isVisible();
        case EDITOR: return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr && tree->isAncestorOf(QApplication::focusWidget());
        case DRAG: return drag_loop.running();
        case MODAL: return input.isVisible();
        }
        return false;
    };
    // Where the user's keys go while they stay in place.
    auto typing_target = [&]() -> QWidget* {
        switch (c.place) {
        case FIND_FIELD: return frame.SearchDlg() ? frame.SearchDlg()->searchField() : nullptr;
        case EDITOR: return QApplication::focusWidget();
        case MODAL: return input.focusWidget();
        default: return nullptr;
        }
    };
    UserScript user(
        [&] {
            CReLoginDlg* relogin = open_relogin();
            switch (step) {
            case ENTER:
                QApplication::setActiveWindow(&frame); // the user comes back to the main window
                switch (c.place) {
                case MAIN_WINDOW:
                    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(dragged).center());
                    break;
                case FIND_FIELD:
                    QTest::keyClick(&frame, Qt::Key_F, Qt::ControlModifier);
                    if (typing_target())
                        QTest::keyClicks(typing_target(), "stdio");
                    break;
                case EDITOR:
                    QTest::mouseClick(frame.ToolBar(0)->widgetForAction(frame.action(20206)), Qt::LeftButton);
                    break;
                case DRAG: {
                    // Pressed on the directory and moved beyond the drag distance; the drag's
                    // loop runs from here on (started from the main loop, not from this step).
                    const QPoint from = tree->visualItemRect(dragged).center();
                    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, from);
                    QTimer::singleShot(0, tree, [tree, from] {
                        QTest::mousePress(tree->viewport(), Qt::LeftButton, {}, from);
                        const QPoint step(QApplication::startDragDistance() + 2, 0);
                        QTest::mouseMove(tree->viewport(), from + step);
                        QTest::mouseMove(tree->viewport(), from + step * 2);
                    });
                    break;
                }
                case MODAL:
                    QTimer::singleShot(0, &input, [&input] { input.exec(); });
                    break;
                }
                step = IN_PLACE;
                return false;
            case IN_PLACE:
                // In place, and the focus in the window the user types in (a loaded machine
                // may show a window a moment before it takes the focus).
                if (!in_place() || ((c.place == FIND_FIELD || c.place == MODAL) &&
                                    (!typing_target() || QApplication::focusWidget() != typing_target())))
                    return false;
                focus_before = QApplication::focusWidget();
                // The session goes while the user is there.
                restart_server();
                if (HasFatalFailure())
                    return true;
                tick_refresh(frame, hooks);
                step = MET;
                return false;
            case MET:
                if (!refresh_done(hooks))
                    return false;
                word_at_once = word && word->isVisible() && word->text() == QString::fromStdU16String(rc_text(CMainFrame::SESSION_GONE_TEXT));
                light_at_once = frame.LoginStateIndicator()->state();
                focus_kept = QApplication::focusWidget() == focus_before.data() || relogin;
                step = c.asked_at_once ? ANSWER : WAIT;
                return false;
            case WAIT:
                // The user goes on typing where they are; the re-login would show within a few
                // of these polls.
                if (relogin) {
                    asked_in_place = true;
                    step = ANSWER;
                    return false;
                }
                if (QWidget* target = typing_target())
                    QTest::keyClicks(target, "x");
                if (++polls_waited < 15)
                    return false;
                step = LEAVE;
                return false;
            case LEAVE:
                if (c.place == DRAG)
                    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(dragged).center());
                else if (QWidget* target = typing_target())
                    QTest::keyClick(target, Qt::Key_Escape);
                step = ANSWER;
                return false;
            case ANSWER:
                if (!relogin)
                    return false;
                password_when_shown = relogin->password_field()->text();
                place_open_under_relogin = c.place != MAIN_WINDOW && in_place();
                return answer_relogin(relogin);
            }
            return true;
        },
        [&] {
            if (drag_loop.running())
                QTest::mouseRelease(tree->viewport(), Qt::LeftButton);
            close_after_hang(input.isVisible() ? &input : nullptr);
        });
    ASSERT_TRUE(user.finish()) << "step " << step;

    EXPECT_TRUE(word_at_once) << "the status bar said at once that the session is gone";
    EXPECT_EQ(light_at_once, 16113) << "the light no longer showed a live session";
    EXPECT_TRUE(focus_kept) << "the focus stayed where the user was";
    EXPECT_FALSE(asked_in_place) << "no re-login while the user is held";
    EXPECT_FALSE(place_open_under_relogin) << "the re-login waited for the user to be free";
    EXPECT_EQ(password_when_shown, QString()) << "nothing typed is in its field";
    EXPECT_EQ(hooks.relogin_requests.size(), 1u);
    EXPECT_TRUE(hooks.message_boxes.empty());
    EXPECT_TRUE(process_until([&] { return word && word->isHidden(); }, 2000)) << "the word went with the renewal";
    EXPECT_EQ(frame.LoginStateIndicator()->state(), 16114) << "the light shows the session again";
    if (c.place == DRAG)
        EXPECT_EQ(drag_loop.drags, 1) << "the directory was dragged";
}

namespace {

const SessionGoneCase kSessionGoneCases[] = {
    {"IdleInTheMainWindowsTree", "idle in the main window's tree", UserPlace::MAIN_WINDOW, true},
    {"IdleInTheSearchWindowsField", "idle in the search window's field", UserPlace::FIND_FIELD, false},
    {"NamingANewDirectoryInTheTree", "naming a new directory in the tree", UserPlace::EDITOR, false},
    {"InTheMiddleOfADrag", "in the middle of a drag", UserPlace::DRAG, false},
    {"InAModalWindow", "in a modal window", UserPlace::MODAL, false},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(EveryPlace, SessionGoneTest, ::testing::ValuesIn(kSessionGoneCases),
                         [](const ::testing::TestParamInfo<SessionGoneCase>& info) { return std::string(info.param.name); });

namespace {

enum class TypedView { TREE, PACK_LIST, FIND_RESULTS, ERRORS_LIST, USERS_LIST, MODAL_THEN_TREE };
struct TypeAheadCase {
    const char* name;
    const char* what;
    TypedView view;
    bool click_at_end; // the user clicks into the view after typing (else waits)
};
void PrintTo(const TypeAheadCase& c, std::ostream* os)
{
    *os << c.what;
}

// Each row with a server and a main window of its own.
class TypeAheadTest : public MainFrameServerTest, public ::testing::WithParamInterface<TypeAheadCase> {};

} // namespace

// The server restarts while the user types ahead to jump to a name, in any view of the program
// that takes typed keys; the status timer's refresh finds the session gone after "qu". The user
// types on ("arterly"), one key at a time: every key reaches where the user types, the re-login
// opens neither then nor in the moment after, and it comes once the keyboard has been quiet for
// the quiet time or at the user's next click, with an empty password field; the server counts no
// refused login. One test a row.
TEST_P(TypeAheadTest, AReloginTakesNoKeyTypedAheadInAnyViewAndComesAfterAPauseOrAClick)
{
    using enum TypedView;
    const TypeAheadCase& c = GetParam();
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_frame_with_directory(hooks, frame, u"quarterly"));
    QTreeWidget* tree = tree_of(frame);
    QTableWidget* packs = pack_list_of(frame);
    // The monitoring lists, filled by a refresh.
    plant_statistics();
    frame.RefreshStatistics(0x007F0000);
    auto bar_list = [&](int id) { return frame.MonitoringBar(id)->findChild<QTreeWidget*>(); };

    hooks.relogin_requests.clear();
    hooks.message_boxes.clear();
    tree->setCurrentItem(tree->topLevelItem(0));
    QInputDialog input(&frame);
    // The view the keys go to, focused by a click as the user would.
    auto view = [&]() -> QAbstractItemView* {
        switch (c.view) {
        case TREE:
        case MODAL_THEN_TREE: return tree;
        case PACK_LIST: return packs;
        case FIND_RESULTS: return frame.SearchDlg() ? frame.SearchDlg()->resultList() : nullptr;
        case ERRORS_LIST: return bar_list(20224);
        case USERS_LIST: return bar_list(20228);
        }
        return nullptr;
    };
    const QString first = QStringLiteral("qu"), rest = QStringLiteral("arterly");
    enum { ENTER, FOCUSED, TYPE_FIRST, MET, TYPE_REST, END, ANSWER } step = ENTER;
    qsizetype typed = 0;
    QElapsedTimer clock;
    clock.start();
    // Times on the test's clock; a key's is taken before it is typed, so that the time since
    // it is never shorter than the time the program measured.
    qint64 before_last_key = -1, shown_at = -1, clicked_at = -1;
    bool relogin_while_typing = false, relogin_before_end = false;
    QString password_when_shown;
    auto press = [&](const QString& key) {
        before_last_key = clock.elapsed();
        type_where_the_keys_go(key);
    };
    UserScript user(
        [&] {
            CReLoginDlg* relogin = open_relogin();
            switch (step) {
            case ENTER:
                QApplication::setActiveWindow(&frame);
                if (c.view == FIND_RESULTS)
                    QTest::keyClick(&frame, Qt::Key_F, Qt::ControlModifier);
                if (c.view == ERRORS_LIST || c.view == USERS_LIST)
                    frame.MonitoringBar(c.view == ERRORS_LIST ? 20224 : 20228)->raise();
                step = FOCUSED;
                return false;
            case FOCUSED: {
                QAbstractItemView* v = view();
                if (!v || !v->isVisible())
                    return false;
                QApplication::setActiveWindow(v->window());
                QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, QPoint(2, v->viewport()->height() - 2));
                v->setFocus(Qt::MouseFocusReason);
                if (c.view == MODAL_THEN_TREE)
                    QTimer::singleShot(0, &input, [&input] { input.exec(); });
                // The session ends at the server; the program learns it at the refresh.
                restart_server();
                if (HasFatalFailure())
                    return true;
                step = TYPE_FIRST;
                return false;
            }
            case TYPE_FIRST: {
                QWidget* expected = c.view == MODAL_THEN_TREE ? input.focusWidget() : static_cast<QWidget*>(view());
                if (!expected || QApplication::focusWidget() != expected)
                    return false; // the focus not there yet on a loaded machine
                if (type_next_key(first, typed, press))
                    return false;
                // The refresh finds the session gone after "qu".
                tick_refresh(frame, hooks);
                step = MET;
                return false;
            }
            case MET:
                if (!refresh_done(hooks))
                    return false;
                if (c.view == MODAL_THEN_TREE) {
                    press(QStringLiteral("x"));
                    before_last_key = clock.elapsed();
                    QTest::keyClick(input.focusWidget(), Qt::Key_Escape); // the window closes
                }
                typed = 0;
                step = TYPE_REST;
                return false;
            case TYPE_REST:
                if (relogin) {
                    // Within the quiet time of a key it is a fault (and the user, not
                    // looking, types on); after a longer stall of a loaded machine it may
                    // open, and the user, who sees it, stops typing.
                    if (clock.elapsed() - before_last_key >= frame_rules::RELOGIN_QUIET_MS) {
                        step = ANSWER;
                        return false;
                    }
                    relogin_while_typing = true;
                }
                if (c.view == MODAL_THEN_TREE) {
                    if (input.isVisible())
                        return false;
                    // The window manager gives the keyboard back to the main window (or
                    // to a re-login that opened meanwhile: the user types on regardless).
                    if (!QApplication::activeWindow())
                        QApplication::setActiveWindow(&frame);
                    if (!relogin && QApplication::focusWidget() != tree)
                        return false;
                }
                if (type_next_key(rest, typed, press))
                    return false;
                step = END;
                return false;
            case END:
                relogin_before_end = relogin && clock.elapsed() - before_last_key < frame_rules::RELOGIN_QUIET_MS;
                if (c.click_at_end) {
                    QAbstractItemView* v = view();
                    clicked_at = clock.elapsed();
                    QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, QPoint(2, v->viewport()->height() - 2));
                }
                step = ANSWER;
                return false;
            case ANSWER:
                if (!relogin)
                    return false;
                shown_at = clock.elapsed();
                password_when_shown = relogin->password_field()->text();
                return answer_relogin(relogin);
            }
            return true;
        },
        [&] { close_after_hang(input.isVisible() ? &input : nullptr); });
    ASSERT_TRUE(user.finish()) << "step " << step;

    EXPECT_FALSE(relogin_while_typing) << "no re-login while the user types";
    EXPECT_FALSE(relogin_before_end) << "no re-login right after the last key";
    EXPECT_EQ(password_when_shown, QString()) << "no typed key is in its field";
    if (c.click_at_end)
        EXPECT_GE(shown_at, clicked_at) << "it came at the click";
    else
        EXPECT_GE(shown_at - before_last_key, frame_rules::RELOGIN_QUIET_MS) << "it came after the pause";
    if (c.view == TREE) {
        QTreeWidgetItem* current = tree->currentItem();
        EXPECT_EQ(current ? current->text(0) : QString(), QStringLiteral("quarterly")) << "the keys reached the tree";
    }
    EXPECT_EQ(hooks.relogin_requests.size(), 1u);
    EXPECT_TRUE(hooks.message_boxes.empty());
    ASSERT_NO_FATAL_FAILURE(expect_no_refused_login());
    if (frame.SearchDlg())
        frame.SearchDlg()->close();
}

namespace {

const TypeAheadCase kTypeAheadCases[] = {
    {"TreeThenAPause", "the directory tree's type-ahead, then a pause", TypedView::TREE, false},
    {"TreeThenAClick", "the directory tree's type-ahead, then a click", TypedView::TREE, true},
    {"PackListThenAPause", "the pack list's type-ahead, then a pause", TypedView::PACK_LIST, false},
    {"PackListThenAClick", "the pack list's type-ahead, then a click", TypedView::PACK_LIST, true},
    {"SearchResultsThenAPause", "the search window's result list, then a pause", TypedView::FIND_RESULTS, false},
    {"ErrorsListThenAPause", "the errors monitoring list, then a pause", TypedView::ERRORS_LIST, false},
    {"UsersListThenAClick", "the user monitoring list, then a click", TypedView::USERS_LIST, true},
    {"ModalClosedWithEscapeThenTree", "a modal window closed with Escape, typing on in the tree",
     TypedView::MODAL_THEN_TREE, false},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(EveryView, TypeAheadTest, ::testing::ValuesIn(kTypeAheadCases),
                         [](const ::testing::TestParamInfo<TypeAheadCase>& info) { return std::string(info.param.name); });

namespace {

// Runs an X client program to its end (xdotool); true when it exited with 0.
bool run_x_tool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Skips the test where there are no other programs to go to (the offscreen platform), or fails it
// there when OSM_REQUIRE_WINDOW_MANAGER says that a window manager must run. The caller returns
// when IsSkipped().
void require_window_manager()
{
    if (QGuiApplication::platformName() == QStringLiteral("xcb"))
        return;
    if (std::getenv("OSM_REQUIRE_WINDOW_MANAGER"))
        FAIL() << "the platform is " << QGuiApplication::platformName().toStdString() << ", not xcb";
    GTEST_SKIP() << "needs an X server with a window manager (run_under_window_manager.sh runs it)";
}

// Makes the main window the active one and waits until it is.
void activate_frame(CMainFrame& frame, int limit, const char* what)
{
    frame.activateWindow();
    ASSERT_TRUE(process_until([&] { return QApplication::activeWindow() == &frame; }, limit)) << what;
}

// Another program on the X server (xev, which prints every key it receives): its output, and its
// window id once it has shown. It is ended when this goes.
struct OtherProgram {
    QProcess process;
    QString output;
    QString window;

    // Starts it and waits until it has said which window it shows.
    void start(int limit)
    {
        process.start(QStringLiteral("xev"), {QStringLiteral("-geometry"), QStringLiteral("400x300+700+100")});
        ASSERT_TRUE(process.waitForStarted(limit)) << "xev started";
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { output += QString::fromLocal8Bit(process.readAllStandardOutput()); });
        const QString outer = QStringLiteral("Outer window is ");
        ASSERT_TRUE(process_until([&] { return output.contains(outer) && output.indexOf(u',', output.indexOf(outer)) > 0; }, limit));
        const qsizetype at = output.indexOf(outer) + outer.size();
        window = QString::number(output.mid(at, output.indexOf(u',', at) - at).toULongLong(nullptr, 16));
    }
    // How many keys it has received.
    qsizetype keys() const { return output.count(QStringLiteral("KeyPress event")); }
    ~OtherProgram()
    {
        process.kill();
        process.waitForFinished(10000);
    }
};

} // namespace

// On a real X server with a window manager (tests/client/run_under_window_manager.sh; skipped on
// the offscreen platform, which has no other programs): the user has gone to another program
// (xev, which prints every key it receives) when the status timer's refresh finds the session
// gone, and types there, with a pause longer than the quiet time in the middle. The re-login
// neither opens nor takes the keyboard, every key reaches the other program, and the status bar
// keeps its word; once the user clicks into the main window, the re-login comes, with an empty
// password field, and the server counts no refused login.
TEST_F(MainFrameServerTest, UnderAWindowManagerAReloginTakesNoKeyTypedIntoAnotherProgram)
{
    ASSERT_NO_FATAL_FAILURE(require_window_manager());
    if (IsSkipped())
        return;
    const int limit = 60000; // what a busy machine meets: each wait ends at its condition
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_ticked_frame(hooks, frame));
    ASSERT_NO_FATAL_FAILURE(activate_frame(frame, limit, "the main window became active"));
    QTreeWidget* tree = tree_of(frame);
    QLabel* word = frame.statusBar()->findChild<QLabel*>(QStringLiteral("sessionState"));

    // The other program.
    OtherProgram other;
    ASSERT_NO_FATAL_FAILURE(other.start(limit));

    // Every re-login that shows is noted: before the click it is a fault (and is refused so that
    // the run goes on), after the click it is answered.
    bool clicked = false, relogin_before_click = false, relogin_active = false, answered = false;
    QString password_when_shown;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        CReLoginDlg* relogin = open_relogin();
        if (!relogin || answered)
            return;
        if (!clicked) {
            relogin_before_click = true;
            password_when_shown = relogin->password_field()->text();
            relogin->done(QDialog::Rejected);
            return;
        }
        if (!relogin->isActiveWindow())
            return; // shown a moment before it is given the keyboard
        relogin_active = true;
        password_when_shown = relogin->password_field()->text();
        answered = answer_relogin(relogin);
    });
    watch.start();

    // The user goes to the other program (as a click or Alt+Tab there would).
    ASSERT_TRUE(run_x_tool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), other.window}));
    ASSERT_TRUE(process_until([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }, limit))
        << "the program's windows lost the keyboard";

    // The session goes; the user types in the other program, pauses, and types on.
    ASSERT_NO_FATAL_FAILURE(restart_server());
    tick_refresh(frame, hooks);
    ASSERT_TRUE(process_until([&] { return refresh_done(hooks); }, limit));
    ASSERT_TRUE(DataMan::relogin_pending());
    const QString first = QStringLiteral("tes for "), rest = QStringLiteral("tuesday");
    auto type_in_other = [&](const QString& text) {
        QProcess typing;
        typing.start(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text});
        return process_until([&] { return typing.state() == QProcess::NotRunning; }, limit) && typing.exitCode() == 0;
    };
    ASSERT_TRUE(type_in_other(first));
    QElapsedTimer pause;
    pause.start();
    ASSERT_FALSE(process_until([&] { return relogin_before_click; }, int(frame_rules::RELOGIN_QUIET_MS) + 1000))
        << "no re-login in the pause";
    ASSERT_TRUE(type_in_other(rest));
    ASSERT_TRUE(process_until([&] { return other.keys() >= first.size() + rest.size(); }, limit))
        << "keys the other program received: " << other.keys();
    EXPECT_FALSE(relogin_before_click) << "no re-login while another program has the keyboard; its field held \""
                                       << password_when_shown.toStdString() << '"';
    EXPECT_EQ(other.keys(), first.size() + rest.size()) << "every key reached the other program";
    EXPECT_NE(QGuiApplication::applicationState(), Qt::ApplicationActive) << "the program did not take the keyboard";
    EXPECT_TRUE(DataMan::relogin_pending());
    EXPECT_TRUE(word && word->isVisible()) << "the status bar still says that the session has ended";

    // The user clicks into the main window (an empty place of the tree): the re-login comes.
    const QPoint place = tree->viewport()->mapTo(&frame, QPoint(4, tree->viewport()->height() - 4));
    clicked = true;
    password_when_shown.clear();
    ASSERT_TRUE(run_x_tool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(frame.winId()),
                                                       QString::number(place.x()), QString::number(place.y()), QStringLiteral("click"), QStringLiteral("1")}));
    EXPECT_TRUE(process_until([&] { return answered; }, limit)) << "the re-login came after the click";
    watch.stop();
    EXPECT_TRUE(relogin_active) << "the re-login had the keyboard";
    EXPECT_EQ(password_when_shown, QString()) << "no typed key is in its field";
    EXPECT_FALSE(DataMan::relogin_pending());
    EXPECT_TRUE(hooks.close_requests.empty());
    ASSERT_NO_FATAL_FAILURE(expect_no_refused_login());
}

// The session goes while the user types in an editor of the main window, whose width the user
// chose. However narrow the window, the status bar shows in full that the session has ended (the
// word's first clause; the whole text is its tip) and the light beside it.
TEST_F(MainFrameServerTest, TheStatusBarsWordThatTheSessionIsGoneReadsAtEveryWindowWidth)
{
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_admin_frame(frame));
    frame.StopStatusTimer(); // the test fires the timer's tick itself
    QLineEdit editor(&frame); // the user stays in it: the re-login waits
    editor.show();
    QApplication::setActiveWindow(&frame);
    QTest::mouseClick(&editor, Qt::LeftButton);
    ASSERT_TRUE(process_until([&] { return QApplication::focusWidget() == &editor; }));
    ASSERT_NO_FATAL_FAILURE(restart_server());
    tick_refresh(frame, hooks);
    ASSERT_TRUE(process_until([&] { return refresh_done(hooks); }));
    ASSERT_TRUE(DataMan::relogin_pending());
    EXPECT_EQ(QApplication::focusWidget(), &editor) << "the focus stayed in the editor";
    QLabel* word = frame.statusBar()->findChild<QLabel*>(QStringLiteral("sessionState"));
    ASSERT_NE(word, nullptr);

    struct Case {
        const char* name;
        unsigned language;
        int width;
    } cases[] = {
        {"English, a wide window", 0, 900},
        {"English, a window narrower than the whole text", 0, 420},
        {"English, the narrowest window", 0, 260},
        {"Hungarian, the narrowest window", 1, 260},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rc_set_language(c.language == 1 ? 1 : 0);
        frame.ApplyLanguage(); // chosen in the settings: the user comes back to the editor
        QTest::mouseClick(&editor, Qt::LeftButton);
        frame.resize(c.width, 400);
        QApplication::processEvents();
        const QString text = QString::fromStdU16String(rc_text(CMainFrame::SESSION_GONE_TEXT));
        const QString clause = text.left(text.indexOf(u':') + 1);
        ASSERT_FALSE(clause.isEmpty());
        const QRect bar = frame.statusBar()->rect();
        EXPECT_TRUE(word->isVisible());
        EXPECT_EQ(word->text().toStdString(), text.toStdString());
        EXPECT_EQ(word->toolTip().toStdString(), text.toStdString()) << "the whole text is the pane's tip";
        EXPECT_GE(word->contentsRect().width(), word->fontMetrics().horizontalAdvance(clause))
            << "the pane shows \"" << clause.toStdString() << "\" in full, " << word->width() << " px wide";
        EXPECT_TRUE(bar.contains(word->geometry())) << "the pane lies inside the status bar";
        QWidget* light = frame.LoginStateIndicator();
        EXPECT_TRUE(light->isVisible());
        EXPECT_EQ(frame.LoginStateIndicator()->state(), 16113);
        EXPECT_TRUE(bar.contains(light->geometry())) << "the light lies inside the status bar";
        EXPECT_EQ(QApplication::focusWidget(), &editor) << "the focus is still in the editor";
    }
    rc_set_language(0);
    frame.ApplyLanguage();
    EXPECT_TRUE(hooks.relogin_requests.empty()) << "no re-login while the user is in the editor";
}

namespace {

enum class TypingPlace { FIND_FIELD, EDITOR };
struct UnreachableCase {
    const char* name;
    const char* what;
    TypingPlace place;
};
void PrintTo(const UnreachableCase& c, std::ostream* os)
{
    *os << c.what;
}

// Each row with a server and a main window of its own.
class UnreachableTest : public MainFrameServerTest, public ::testing::WithParamInterface<UnreachableCase> {};

} // namespace

// The server stops while the user types in the search window's field or in an editor of the main
// window, and the status timer's refreshes cannot reach it. No message box opens and the focus
// stays where the user types; the status bar says at once that the server cannot be reached, and
// its light no longer shows a live session. Once the server runs again, the next refresh reaches
// it and that word goes (the session the restart ended is offered once the user leaves). One test
// a row.
TEST_P(UnreachableTest, TheTimersRefreshOpensNoBoxWhenTheServerCannotBeReachedAndTheStatusBarSaysSo)
{
    using enum TypingPlace;
    const UnreachableCase& c = GetParam();
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_ticked_frame(hooks, frame, true));
    frame.RefreshTree();
    QApplication::setActiveWindow(&frame);
    QTreeWidget* tree = tree_of(frame);
    QLabel* word = frame.statusBar()->findChild<QLabel*>(QStringLiteral("sessionState"));
    ASSERT_NE(word, nullptr);
    int refreshes_ended = 0;
    QObject::connect(&frame, &CMainFrame::refreshEnded, [&] { ++refreshes_ended; });

    hooks.relogin_requests.clear();
    hooks.message_boxes.clear();
    tick_refresh(frame, hooks);
    ASSERT_TRUE(process_until([&] { return reply_arrived(hooks); }));
    ASSERT_EQ(frame.LoginStateIndicator()->state(), 16114);
    ASSERT_TRUE(word->isHidden());

    enum { ENTER, IN_PLACE, DOWN, BACK, LEAVE, ANSWER } step = ENTER;
    QPointer<QWidget> focus_before;
    QString unreachable, word_at_once, word_when_back;
    bool focus_kept = false;
    int light_at_once = 0, ended_before = 0; // the refreshes ended before the last tick
    std::size_t boxes_while_down = 0;
    auto typing_target = [&]() -> QWidget* {
        if (c.place == FIND_FIELD)
            return frame.SearchDlg() && frame.SearchDlg()->isVisible() ? frame.SearchDlg()->searchField() : nullptr;
        QWidget* focus = QApplication::focusWidget();
        return qobject_cast<QLineEdit*>(focus) && tree->isAncestorOf(focus) ? focus : nullptr;
    };
    // The refresh the last tick posted has ended.
    auto refresh_ended = [&] { return refreshes_ended > ended_before; };
    UserScript user(
        [&] {
            CReLoginDlg* relogin = open_relogin();
            switch (step) {
            case ENTER:
                QApplication::setActiveWindow(&frame);
                if (c.place == FIND_FIELD) {
                    QTest::keyClick(&frame, Qt::Key_F, Qt::ControlModifier);
                    if (typing_target())
                        QTest::keyClicks(typing_target(), "stdio");
                } else {
                    QTest::mouseClick(frame.ToolBar(0)->widgetForAction(frame.action(20206)), Qt::LeftButton);
                }
                step = IN_PLACE;
                return false;
            case IN_PLACE: {
                // The window the user typed in has the focus (a loaded machine may show the
                // search window a moment before it takes it).
                if (!typing_target() || QApplication::focusWidget() != typing_target())
                    return false;
                focus_before = QApplication::focusWidget();
                int status = -1;
                server_.stop(&status);
                if (status != 0) {
                    ADD_FAILURE() << server_.output;
                    return true;
                }
                unreachable = QString::fromStdU16String(DataMan::server_unreachable_text());
                ended_before = refreshes_ended;
                tick_refresh(frame, hooks);
                step = DOWN;
                return false;
            }
            case DOWN:
                if (!refresh_ended())
                    return false;
                word_at_once = word->isHidden() ? QString() : word->text();
                light_at_once = frame.LoginStateIndicator()->state();
                focus_kept = QApplication::focusWidget() == focus_before.data();
                // The user goes on typing, then the server runs again and the next refresh
                // reaches it.
                if (QWidget* target = typing_target())
                    QTest::keyClicks(target, "x");
                boxes_while_down = hooks.message_boxes.size();
                run_server();
                if (HasFatalFailure())
                    return true;
                ended_before = refreshes_ended;
                tick_refresh(frame, hooks);
                step = BACK;
                return false;
            case BACK:
                if (!refresh_ended())
                    return false;
                word_when_back = word->isHidden() ? QString() : word->text();
                step = LEAVE;
                return false;
            case LEAVE:
                if (QWidget* target = typing_target())
                    QTest::keyClick(target, Qt::Key_Escape);
                step = ANSWER;
                return false;
            case ANSWER:
                return relogin && answer_relogin(relogin);
            }
            return true;
        },
        [&] { close_after_hang(nullptr); });
    ASSERT_TRUE(user.finish()) << "step " << step;

    ASSERT_FALSE(unreachable.isEmpty());
    EXPECT_EQ(boxes_while_down, 0u) << "the refreshes opened no box";
    EXPECT_TRUE(focus_kept) << "the focus stayed where the user typed";
    EXPECT_EQ(word_at_once.toStdString(), unreachable.toStdString()) << "the status bar said at once that the server cannot be reached";
    EXPECT_EQ(light_at_once, 16113) << "the light no longer showed a live session";
    EXPECT_NE(word_when_back.toStdString(), unreachable.toStdString()) << "the word went once the server was reached";
    EXPECT_EQ(hooks.relogin_requests.size(), 1u) << "the session the restart ended was offered once";
    EXPECT_TRUE(hooks.message_boxes.empty());
    EXPECT_TRUE(process_until([&] { return word->isHidden(); }, 2000)) << "the word went with the renewal";
    EXPECT_EQ(frame.LoginStateIndicator()->state(), 16114) << "the light shows the session again";
}

namespace {

const UnreachableCase kUnreachableCases[] = {
    {"TypingInTheSearchWindowsField", "typing in the search window's field", TypingPlace::FIND_FIELD},
    {"NamingANewDirectoryInTheTree", "naming a new directory in the tree", TypingPlace::EDITOR},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(EveryPlace, UnreachableTest, ::testing::ValuesIn(kUnreachableCases),
                         [](const ::testing::TestParamInfo<UnreachableCase>& info) { return std::string(info.param.name); });

// A request the user asks for while the server is down still says so in its box.
TEST_F(MainFrameServerTest, ARequestOfTheUsersOwnWhileTheServerIsDownSaysSoInItsBox)
{
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_ticked_frame(hooks, frame, true));
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    hooks.message_boxes.clear();
    EXPECT_NE(make_dir("", u"Down").find("<failed"), std::string::npos);
    ASSERT_EQ(hooks.message_boxes.size(), 1u);
    EXPECT_NE(hooks.message_boxes[0].text.find(DataMan::server_unreachable_text()), std::u16string::npos);
    ASSERT_NO_FATAL_FAILURE(run_server());
}

// The server restarts; the status timer runs while the user has a modal window open and its
// refresh finds the session gone. The clock in the status bar goes on meanwhile; the re-login
// follows once the window is closed.
TEST_F(MainFrameServerTest, TheClockGoesOnWhileAModalWindowIsOpenAndTheSessionIsGone)
{
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_ticked_frame(hooks, frame));
    ASSERT_NO_FATAL_FAILURE(restart_server());

    QInputDialog input(&frame);
    enum { START, MET, CLOCK, ANSWER } step = START;
    bool clock_went_on = false, input_open_under_relogin = false;
    UserScript user(
        [&] {
            switch (step) {
            case START:
                if (QApplication::activeModalWidget() != &input)
                    return false;
                hooks.status_progress.clear();
                frame.StartStatusTimer(); // its first tick refreshes
                step = MET;
                return false;
            case MET:
                if (!reply_arrived(hooks))
                    return false;
                // The clock shows again at the tick after the next.
                frame.ServerTimeLabel()->clear();
                frame.SetTickCount(10);
                step = CLOCK;
                return false;
            case CLOCK:
                if (frame.ServerTimeLabel()->text().isEmpty())
                    return false;
                clock_went_on = QApplication::activeModalWidget() == &input;
                QTest::keyClick(&input, Qt::Key_Escape);
                step = ANSWER;
                return false;
            case ANSWER:
                return answer_relogin_after(input, input_open_under_relogin);
            }
            return true;
        },
        [&] { close_after_hang(&input); });
    input.exec();
    const bool finished = user.finish();
    frame.StopStatusTimer();
    ASSERT_TRUE(finished) << "stopped at step " << step << " (2: the clock waited for the tick that never came)";
    EXPECT_TRUE(clock_went_on) << "the clock went on while the window was open";
    EXPECT_FALSE(input_open_under_relogin);
    EXPECT_EQ(hooks.relogin_requests.size(), 1u);
}

namespace {

// A TCP listener on 127.0.0.1 that never answers: an exchange with it waits in the TLS
// handshake until the test drops the connection.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); // drop() never blocks
    }
    ~SilentListener() { drop(); }
    // Closes the waiting connection and the listener: the exchange fails at once.
    void drop()
    {
        if (fd_ < 0)
            return;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0)
            ::close(c);
        ::close(fd_);
        fd_ = -1;
    }
    int port = 0;

private:
    int fd_ = -1;
};

} // namespace

TEST_F(MainFrameServerTest, CloseAndLogoutWaitWhileAnExchangeRuns)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_EQ(DataMan::init(), 0);
    PumpingHooks hooks;
    ASSERT_NO_FATAL_FAILURE(login_admin_with_areas());
    CMainFrame frame;
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.show();
    SilentListener silent;
    ASSERT_GT(silent.port, 0);

    // A handler's exchange waits for the server; meanwhile the user logs out, a server form
    // asks to close the window and the user closes it. None of it may happen under the handler.
    bool handler_done = false;
    bool during_logged_in = false, during_destroyed = true, during_pending = false;
    QTimer::singleShot(0, [&] {
        CommMan::set_server(u"127.0.0.1", silent.port);
        QTimer::singleShot(50, [&] {
            frame.action(20232)->trigger(); // Logout
            ui_hooks().close_main_window(0);
            frame.close();
        });
        QTimer::singleShot(300, [&] {
            during_logged_in = DataMan::is_logged_in();
            during_destroyed = frame.IsDestroyed();
            during_pending = frame.ClosePending();
            silent.drop();
        });
        xml request, response;
        RequestEnvelope::create(&request, &response, "ping");
        int rc = RequestEnvelope::send(&request, &response, {});
        RequestEnvelope::delete_attachments(&request, &response);
        EXPECT_EQ(rc, 1);
        // The handler still has its window and its data.
        EXPECT_FALSE(frame.IsDestroyed());
        EXPECT_TRUE(DataMan::is_logged_in());
        frame.SetStatusText(u"done");
        CommMan::set_server(u"127.0.0.1", port_);
        handler_done = true;
    });
    ASSERT_TRUE(process_until([&] { return handler_done; }, 30000));
    EXPECT_TRUE(during_logged_in) << "the logout waited for the exchange";
    EXPECT_FALSE(during_destroyed) << "the close waited for the exchange";
    EXPECT_TRUE(during_pending);

    // Afterwards the logout runs (this frame has no application, so no new login follows and
    // the window closes).
    ASSERT_TRUE(process_until([&] { return frame.IsDestroyed(); }));
    EXPECT_FALSE(DataMan::is_logged_in());
    EXPECT_EQ(frame.LoginStateIndicator()->state(), 16113);
    EXPECT_FALSE(frame.StatusTimerRunning());
}

// The user types ahead in the tree when the refresh finds the session gone, then clicks into a
// view (the same tree, or the pack list) to go on typing ahead there and types on at once, as a
// person does: the keys come a moment after the click, sooner than anyone can see and read a
// window that opened meanwhile. None of them may reach a password field; the re-login waits for
// the keyboard to fall quiet.
TEST_F(MainFrameServerTest, AClickIntoAViewThatTheUserTypesOnInBringsNoReloginUnderTheKeys)
{
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_frame_with_directory(hooks, frame, u"quarterly"));
    QTreeWidget* tree = tree_of(frame);
    QTableWidget* packs = pack_list_of(frame);

    struct Case {
        const char* name;
        bool into_pack_list; // the click goes to the pack list (else to the tree again)
        int typing_after_click_ms; // when the first key follows the click
    } cases[] = {
        {"a click into the tree, keys 150 ms later", false, 150},
        {"a click into the pack list, keys 150 ms later", true, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks.relogin_requests.clear();
        tree->setCurrentItem(tree->topLevelItem(0));
        const QString first = QStringLiteral("qu"), rest = QStringLiteral("arterly");
        enum { ENTER, TYPE_FIRST, MET, CLICKED, TYPE_REST, END } step = ENTER;
        qsizetype typed = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 clicked_at = -1, last_key_at = -1;
        QString password_when_shown;
        bool relogin_under_keys = false;
        UserScript user(
            [&] {
                CReLoginDlg* relogin = open_relogin();
                switch (step) {
                case ENTER:
                    QApplication::setActiveWindow(&frame);
                    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(2, tree->viewport()->height() - 2));
                    tree->setFocus(Qt::MouseFocusReason);
                    restart_server();
                    if (HasFatalFailure())
                        return true;
                    step = TYPE_FIRST;
                    return false;
                case TYPE_FIRST:
                    if (QApplication::focusWidget() != tree)
                        return false;
                    if (type_next_key(first, typed))
                        return false;
                    tick_refresh(frame, hooks);
                    step = MET;
                    return false;
                case MET: {
                    if (!refresh_done(hooks) || !DataMan::relogin_pending() || relogin)
                        return relogin != nullptr; // a re-login this soon is another fault
                    QAbstractItemView* v = c.into_pack_list ? static_cast<QAbstractItemView*>(packs) : tree;
                    clicked_at = clock.elapsed();
                    QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, QPoint(2, v->viewport()->height() - 2));
                    v->setFocus(Qt::MouseFocusReason);
                    typed = 0;
                    step = CLICKED;
                    return false;
                }
                case CLICKED:
                    if (clock.elapsed() - clicked_at < c.typing_after_click_ms)
                        return false;
                    step = TYPE_REST;
                    [[fallthrough]];
                case TYPE_REST:
                    if (relogin && password_when_shown.isNull())
                        relogin_under_keys = true;
                    if (type_next_key(rest, typed, [&](const QString& key) {
                            last_key_at = clock.elapsed();
                            type_where_the_keys_go(key);
                        }))
                        return false;
                    step = END;
                    return false;
                case END:
                    if (!relogin)
                        return false;
                    password_when_shown = relogin->password_field()->text();
                    return answer_relogin(relogin);
                }
                return true;
            },
            [&] { close_after_hang(nullptr); });
        ASSERT_TRUE(user.finish()) << "step " << step;
        EXPECT_FALSE(relogin_under_keys) << "the re-login opened " << (last_key_at - clicked_at)
                                         << " ms after the click, while the user typed";
        EXPECT_EQ(password_when_shown, QString()) << "no typed key is in its field";
        ASSERT_NO_FATAL_FAILURE(expect_no_refused_login());
    }
}

// On a real X server with a window manager: the main window has been active and quiet for longer
// than the quiet time when the user goes to another program (xev) and types there at once, and
// the status timer's refresh finds the session gone in that moment. The re-login must not open:
// no window of the program has the keyboard any more, and every key reaches the other program.
TEST_F(MainFrameServerTest, UnderAWindowManagerAReloginTakesNoKeyTypedRightAfterTheUserLeftForAnotherProgram)
{
    ASSERT_NO_FATAL_FAILURE(require_window_manager());
    if (IsSkipped())
        return;
    const int limit = 60000;
    PumpingHooks hooks;
    CMainFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_ticked_frame(hooks, frame));
    // What the program saw when it opened the re-login.
    bool opened = false;
    Qt::ApplicationState state_at_open = Qt::ApplicationInactive;
    QWidget* active_at_open = nullptr;
    hooks.on_relogin = [&] {
        opened = true;
        state_at_open = QGuiApplication::applicationState();
        active_at_open = QApplication::activeWindow();
        const RecordingUiHooks::ReloginRequest& r = hooks.relogin_requests.back();
        return run_relogin_dialog(&frame, r.user_login_name, r.user_name);
    };
    ASSERT_NO_FATAL_FAILURE(activate_frame(frame, limit, "the main window became active"));

    OtherProgram other;
    ASSERT_NO_FATAL_FAILURE(other.start(limit));
    ASSERT_NO_FATAL_FAILURE(activate_frame(frame, limit, "the main window active again"));

    // The session ends at the server; the main window stays active and quiet for longer than
    // the quiet time.
    ASSERT_NO_FATAL_FAILURE(restart_server());
    process_until([] { return false; }, int(frame_rules::RELOGIN_QUIET_MS) + 500);
    ASSERT_FALSE(opened);

    // The user goes to the other program and types there at once; the refresh runs meanwhile.
    QString password_when_seen;
    bool relogin_active = false;
    QProcess typing;
    QElapsedTimer since_typed;
    QTimer watch;
    watch.setInterval(20);
    // A re-login that opened is noted, and refused once the user has typed and a second passed.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        CReLoginDlg* relogin = open_relogin();
        if (!relogin)
            return;
        relogin_active = relogin_active || relogin->isActiveWindow();
        password_when_seen = relogin->password_field()->text();
        if (typing.state() != QProcess::NotRunning)
            return;
        if (!since_typed.isValid())
            since_typed.start();
        else if (since_typed.elapsed() > 1000)
            relogin->done(QDialog::Rejected);
    });
    watch.start();
    ASSERT_TRUE(run_x_tool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), other.window}));
    const QString text = QStringLiteral("tes for tuesday");
    tick_refresh(frame, hooks);
    typing.start(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"), text});
    ASSERT_TRUE(typing.waitForStarted(limit));
    ASSERT_TRUE(process_until([&] { return typing.state() == QProcess::NotRunning; }, limit));
    // Every key has reached the other program, and the refresh has found the session gone.
    EXPECT_TRUE(process_until([&] { return other.keys() >= text.size() && refresh_done(hooks); }, limit))
        << "keys the other program received: " << other.keys();
    watch.stop();
    if (CReLoginDlg* relogin = open_relogin())
        relogin->done(QDialog::Rejected);
    EXPECT_FALSE(opened) << "the re-login opened while another program had been given the keyboard (application state "
                         << int(state_at_open) << ", active window " << static_cast<void*>(active_at_open)
                         << "); it had the keyboard: " << relogin_active << ", its field held \"" << password_when_seen.toStdString() << '"';
    EXPECT_EQ(other.keys(), text.size()) << "every key reached the other program";
}
