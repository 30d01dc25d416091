// The main window's session, administration, settings and help commands against the real server
// over TLS, and the event log viewer: the log of a date range for one user and for all users as
// an administrator sees it, a plain user's log of himself only, the query's date rule, the
// bounded reading of result files (huge, truncated, malformed lines; markup stays text), the
// column widths kept between runs, logins disabled and enabled, the server stopped, the help
// commands, the language switch re-labelling the whole window, and every menu command doing
// something of its own.
#include "test_tree_view_fixture.h"
#include "test_client_app_support.h"
#include "fit_test_support.h"
#include "TenantRecords.h"

#include "client/ClientApp.h"
#include "client/MainFrame.h"
#include "client/common/QtUiHooks.h"
#include "client/MainFrameRules.h"
#include "client/MainFrameSessionCommands.h"
#include "client/MonitoringBars.h"
#include "client/SharedControls.h"
#include "client/VelmoraTreeView.h"
#include "client/common/FolderDialog.h"
#include "client/dialogs/CreatePackDlg.h"
#include "client/dialogs/LanguageDlg.h"
#include "client/dialogs/SearchDlg.h"
#include "VelmoraCommon/LogListDlg/LogListDlg.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"
#include "Win/WinSettings.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QPointer>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include <fstream>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;
using view_test::FrameServerTest;

// Runs handle(widget) once for every modal window that becomes active while it is alive; a
// handler that returns false leaves the window to a later tick (it is asked again).
class ModalDriver {
public:
    // Stores the handler and starts a zero-interval timer. Such a timer fires whenever the event
    // loop has nothing else to do, including inside the nested loop of a modal dialog's exec(). So
    // the handler runs while the command that opened the dialog is still blocked in it.
    explicit ModalDriver(std::function<bool(QWidget*)> handle) : handle_(std::move(handle))
    {
        timer_.setInterval(0);
        // Captures this. The timer is a member and is stopped in the destructor, so no tick
        // reaches a driver that is being destroyed.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* w = QApplication::activeModalWidget();
            // done_ keeps the windows a handler has finished with. Skipping them stops one window
            // from being handled again on every later tick while it stays active.
            if (!w || done_.count(w))
                return;
            // Only a true answer marks the window as handled. On false the same window is offered
            // again on the next tick, which lets a handler wait until some other state is reached.
            if (handle_(w))
                done_.insert(w);
        });
        timer_.start();
    }
    // Stops the timer before the members are destroyed. timer_ is declared last and so is
    // destroyed first, but stopping here rules out a tick during destruction.
    ~ModalDriver() { timer_.stop(); }

private:
    // The caller's handler. It is given each active modal widget until it returns true for that
    // widget.
    std::function<bool(QWidget*)> handle_;
    // Addresses of the modal widgets already handled. They are only compared, never dereferenced.
    std::set<QWidget*> done_;
    // Runs the check above on every idle turn of the event loop.
    QTimer timer_;
};

// Looks up the resource label for the id. A null result becomes an empty string, so a missing
// label compares as "" rather than failing.
QString label(uint32_t id)
{
    const char16_t* text = rc_label(id);
    return to_qstring(text ? std::u16string_view(text) : std::u16string_view());
}

// Texts of column c, one per top-level row, in list order. Child rows are not read.
std::vector<std::u16string> column(const QTreeWidget* list, int c)
{
    std::vector<std::u16string> out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out.push_back(to_u16(list->topLevelItem(i)->text(c)));
    return out;
}

// Every entry of the combo box in index order, not only the current one.
QStringList combo_items(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// Tests against a running server with the main window built through start_frame_as. relogin_as
// changes the user without rebuilding the window.
class SessionCommandsTest : public FrameServerTest {
protected:
    // Undoes what single tests change: the URL opener, the stop pause (the stop test sets it to
    // 0), and any queued message-box answers. Without this, a leftover answer would be consumed by
    // the next test's first question.
    void TearDown() override
    {
        CMainFrameSessionCommands::SetUrlOpener(nullptr);
        CMainFrameSessionCommands::SetStopPause(1000);
        hooks_.answers.clear();
        FrameServerTest::TearDown();
    }

    // The installation with the tenants (tina: a plain user of "Osmundel"); tina logs in once
    // so the log has her, then user logs in with the areas and the main window opens.
    void start_frame_as(const char16_t* user, const char16_t* password)
    {
        // Installs first, so the store that edit_store changes exists.
        ASSERT_NO_FATAL_FAILURE(install(true));
        // Adds the tenant records to the store before the server starts and reads them.
        ASSERT_NO_FATAL_FAILURE(edit_store([&] { ASSERT_EQ(tenant_records::add_tenants(dir_.path() / "db.tmp"), 0); }));
        ASSERT_NO_FATAL_FAILURE(run_server());
        ASSERT_NO_FATAL_FAILURE(connect());
        // tina logs in and out once so that today's event log holds a row of hers. The history
        // tests rely on that row.
        ASSERT_EQ(login(u"tina", u"tinapw"), 0) << get_error_code();
        DataMan::logout();
        ASSERT_EQ(login(user, password), 0) << get_error_code();
        // The catalog, vault and user areas must all open. A failure stops the setup at once.
        for (auto open : {DataMan::open_catalog, DataMan::open_cur_ledrin, DataMan::open_cur_user})
            ASSERT_EQ(open(), 0) << get_error_code();
        // Its result is not checked, because the call fails for a plain user who has no
        // administrators' area.
        DataMan::open_admin(); // the administrators' area; a plain user has none
        // Selects the root directory (null) and opens it, so the window starts with a current
        // directory.
        ASSERT_EQ(DataMan::select_dir(nullptr), 0);
        ASSERT_EQ(DataMan::open_cur_dir(), 0);
        frame_ = std::make_unique<CMainFrame>();
        // OnCreate returns 0 on success. Only after it may the window be shown and refreshed.
        ASSERT_EQ(frame_->OnCreate(), 0);
        frame_->show();
        // Commands that ask for a tree refresh through the hooks rebuild this window's tree.
        hooks_.on_refresh_tree = [this] { frame_->RefreshTree(); };
        frame_->RefreshTree();
        frame_->UpdateActions();
        // Messages and answers left by the setup are cleared, so each test sees only its own
        // boxes.
        clear_hooks();
    }

    // The session changes to user (the window stays).
    void relogin_as(const char16_t* user, const char16_t* password)
    {
        // The areas are closed before logout and reopened after the new login, in the same order
        // as start_frame_as.
        DataMan::close_catalog();
        DataMan::close_admin();
        DataMan::close_cur_ledrin();
        DataMan::close_cur_user();
        DataMan::logout();
        ASSERT_EQ(login(user, password), 0) << get_error_code();
        for (auto open : {DataMan::open_catalog, DataMan::open_cur_ledrin, DataMan::open_cur_user})
            ASSERT_EQ(open(), 0) << get_error_code();
        DataMan::open_admin();
        // Recomputes which actions are enabled, so they follow the new user's rights.
        frame_->UpdateActions();
        clear_hooks();
    }

    // What one History run saw: the query's offer and labels, and the viewer's rows read column by
    // column.
    struct HistoryRun {
        QStringList offered;     // the query's user entries
        bool combo_enabled = true;
        QString user_name;       // the name shown beside the chosen user
        QString vault_name;      // the vault's holder shown in the query
        std::vector<std::u16string> users; // column "User" of the list
        std::vector<std::u16string> events;
        std::vector<std::u16string> statuses;
    };

    // The History command: the query opens at once; choose is picked (empty: left as offered)
    // for the days from..to, then the viewer's rows are read and it is closed.
    HistoryRun run_history(const QString& choose, QDate from, QDate to)
    {
        // The query dialog's results are written into run by the driver's handler before trigger()
        // returns.
        HistoryRun run;
        bool queried = false;
        // QPointer clears itself when the query dialog is destroyed. The viewer branch uses that
        // to know the query is over.
        QPointer<CLogDataDlg> query; // gone once the viewer has taken its result
        // One handler for every modal window: the query, then the viewer, and any other dialog,
        // which is rejected.
        ModalDriver driver([&](QWidget* w) {
            if (auto* q = qobject_cast<CLogDataDlg*>(w)) {
                query = q;
                run.offered = combo_items(q->user_combo());
                run.combo_enabled = q->user_combo()->isEnabled();
                run.vault_name = q->ledrin_name_label()->text();
                if (!choose.isEmpty()) {
                    // findText gives -1 for an entry that is not offered, and index -1 clears the
                    // selection.
                    q->user_combo()->setCurrentIndex(q->user_combo()->findText(choose));
                    // Runs the same update as closing the drop-down, so the user name label
                    // follows the chosen entry.
                    q->OnUserCloseUp();
                }
                run.user_name = q->user_name_label()->text();
                q->from_field()->setDate(from);
                q->to_field()->setDate(to);
                // accept() checks the dates first. On a refused range the dialog shows a message
                // and stays open.
                q->accept();
                queried = true;
                // A refused query is rejected here so the test does not hang on an open modal.
                if (q->isVisible()) // refused: the query stays open until cancelled
                    q->reject();
                return true;
            }
            if (auto* v = qobject_cast<CLogListDlg*>(w)) {
                // The viewer can be active before the query has produced its result. It is read
                // only after the query has been accepted and destroyed, so its rows are the
                // result.
                if (!queried || query)
                    return false;
                // Columns 1 to 3 hold user, event and status. Column 0 is the time, as the result
                // file's first field (see the result-file cases).
                run.users = column(v->list(), 1);
                run.events = column(v->list(), 2);
                run.statuses = column(v->list(), 3);
                v->close_action()->trigger();
                return true;
            }
            // Any other dialog is rejected and marked handled, so nothing blocks the command.
            if (auto* d = qobject_cast<QDialog*>(w))
                d->reject();
            return true;
        });
        // 20214 is the History command. trigger() returns only after every modal loop it opened
        // has ended.
        frame_->action(20214)->trigger();
        return run;
    }
};

// ---- Logout --------------------------------------------------------------------------------------

// File > Logout, clicked, leaves nothing of the user for whoever logs in next: the vault key and
// the password its key file opens with are wiped from memory, and "Add directory" starts at no
// folder the user chose. The next login gets its own key from its reply, or none.
TEST_F(SessionCommandsTest, LogoutForgetsTheVaultKeyAndTheFoldersTheUserChose)
{
    // admin's login brings the vault key; the later checks wipe and renew it.
    ASSERT_NO_FATAL_FAILURE(start_frame_as(u"admin", u"PASSWORD"));
    ASSERT_TRUE(DataMan::has_ledrin_key()) << "admin's login brought the vault key";
    // This pointer is kept past logout to check that the very bytes handed out are zeroed.
    const char* plain_copy = DataMan::get_ledrin_key(nullptr); // the copy the library hands out
    ASSERT_STREQ(plain_copy, client_server_test::kVaultKey);

    // New pack > Add directory, both clicked; the browse records where it starts and answers.
    const fs::path admins_folder = dir_.path() / "admin's own folder";
    fs::create_directories(admins_folder);
    std::ofstream(admins_folder / "plan.txt") << "plan";
    std::vector<QString> starts;
    // Replaces the folder browse with one that records where it starts and always answers admin's
    // folder. The previous chooser is put back at the end.
    CFolderDialog::Chooser previous = CFolderDialog::set_chooser([&](const CFolderDialog& d) {
        starts.push_back(d.start_folder());
        return QString::fromStdString(admins_folder.string());
    });
    // Opens New pack (20202), clicks every button labelled "Add directory", then closes the
    // dialog. Any other modal is rejected.
    auto add_directory_in_new_pack = [&] {
        ModalDriver driver([&](QWidget* w) {
            if (auto* dlg = qobject_cast<CCreatePackDlg*>(w)) {
                // Matches by visible text, so a relabelled button would not be clicked and the
                // browse count below would fail.
                for (QPushButton* b : dlg->findChildren<QPushButton*>())
                    if (b->text() == "Add directory")
                        QTest::mouseClick(b, Qt::LeftButton);
                dlg->reject();
            } else if (auto* d = qobject_cast<QDialog*>(w)) {
                d->reject();
            }
            return true;
        });
        frame_->UpdateActions();
        // The command must be enabled; triggering a disabled action would do nothing.
        ASSERT_TRUE(frame_->action(20202)->isEnabled());
        frame_->action(20202)->trigger();
    };
    ASSERT_NO_FATAL_FAILURE(add_directory_in_new_pack());
    ASSERT_EQ(starts.size(), 1u) << "Add directory browsed";
    ASSERT_NO_FATAL_FAILURE(add_directory_in_new_pack());
    ASSERT_EQ(starts.size(), 2u);
    // The second browse starts where the first one ended, which shows the folder is remembered
    // inside a session.
    EXPECT_EQ(starts[1], QString::fromStdString(admins_folder.string())) << "within a session the last folder is kept";

    ASSERT_NO_FATAL_FAILURE(click_file_logout());
    // Logout may end after the click returns, so the state is polled up to the limit.
    ASSERT_TRUE(QTest::qWaitFor([] { return !DataMan::is_logged_in(); }, LOGOUT_LIMIT_MS)) << "the user logged out";

    // Each case names one thing of the user's and a check that it is gone after logout.
    struct Case {
        const char* what;
        std::function<bool()> forgotten;
    } cases[] = {
        {"the vault key is no longer held", [] { return !DataMan::has_ledrin_key(); }},
        {"the plain copy handed out is wiped",
         [&] { return std::all_of(plain_copy, plain_copy + DataMan::LEDRIN_KEY_SIZE, [](char c) { return c == 0; }); }},
        {"the held (masked) key is wiped",
         [] {
             // Reads the library's internal state directly, so the masked key is checked as held,
             // not through an accessor.
             const auto& s = DataMan::detail::st();
             return std::all_of(std::begin(s.masked_key), std::end(s.masked_key), [](auto c) { return c == 0; });
         }},
        {"the session password and names are wiped",
         [] {
             char vault[Config::SESSION_BUF], user[Config::SESSION_BUF], id[Config::SESSION_BUF];
             char password[Config::SESSION_PASSWORD_BUF];
             g_config.get_session(vault, user, id, password);
             // All four session fields must be empty, the password and the three names.
             return !password[0] && !vault[0] && !user[0] && !id[0];
         }},
        {"the request layer holds no session of the user's",
         [] { return RequestEnvelope::session().session_id.empty() && RequestEnvelope::session().user_id.empty(); }},
        {"no folder of the user's is remembered", [] { return last_added_folder().isEmpty(); }},
    };
    // Every check runs, so a single failure does not hide the others.
    for (const Case& c : cases)
        EXPECT_TRUE(c.forgotten()) << c.what;

    // Another user of the same vault, without a key file of her own: no key, and her Add
    // directory starts at no folder of admin's.
    ASSERT_NO_FATAL_FAILURE(start_again_as(u"tina", u"tinapw"));
    EXPECT_FALSE(DataMan::has_ledrin_key()) << "the previous user's key stays gone";
    // With no key held, the accessor gives an empty string.
    EXPECT_STREQ(DataMan::get_ledrin_key(nullptr), "");
    ASSERT_NO_FATAL_FAILURE(add_directory_in_new_pack());
    ASSERT_EQ(starts.size(), 3u);
    // Her third browse starts at the home folder, which shows logout cleared the folder remembered
    // from admin's session.
    EXPECT_EQ(starts[2], QDir::homePath()) << "the browse starts at the default folder, not at admin's";

    // admin again: the key comes afresh from the login's reply.
    ASSERT_NO_FATAL_FAILURE(click_file_logout());
    ASSERT_TRUE(QTest::qWaitFor([] { return !DataMan::is_logged_in(); }, LOGOUT_LIMIT_MS));
    // Logs in with the areas again, so the key can only come from this login's reply.
    ASSERT_EQ(login_with_areas(u"admin", u"PASSWORD"), 0) << get_error_code();
    EXPECT_TRUE(DataMan::has_ledrin_key());
    EXPECT_STREQ(DataMan::get_ledrin_key(nullptr), client_server_test::kVaultKey);
    // Restores the chooser. This is reached only when no ASSERT above has ended the test.
    CFolderDialog::set_chooser(previous);
}

// ---- The event log ------------------------------------------------------------------------------

TEST_F(SessionCommandsTest, HistoryShowsTheLogOfTheChosenUsers)
{
    // One case per viewpoint. It holds what the query offers, whether the user can change it, and
    // which users the rows may name.
    struct Case {
        const char* name;
        const char16_t* login;
        const char16_t* password;
        const char* choose; // "" leaves the offered choice
        QStringList offered;
        bool combo_enabled;
        std::set<std::u16string> users_seen;
        const char* user_name;
    };
    // An administrator is offered "All users" among the names, sorted as shown. A plain user is
    // offered only himself, in a disabled combo box.
    const Case cases[] = {
        {"administrator, all users", u"admin", u"PASSWORD", "", {"admin", "alice", "All users", "bob", "tina"}, true,
         {u"admin (Name of admin)", u"tina (Name of tina)"}, ""},
        {"administrator, one user", u"admin", u"PASSWORD", "tina", {"admin", "alice", "All users", "bob", "tina"}, true, {u"tina (Name of tina)"},
         "Name of tina"},
        {"plain user, only himself", u"tina", u"tinapw", "", {"tina"}, false, {u"tina (Name of tina)"}, "Name of tina"},
    };
    ASSERT_NO_FATAL_FAILURE(start_frame_as(u"admin", u"PASSWORD"));
    // The cases share one window. Each one changes the session through relogin_as.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(relogin_as(c.login, c.password));
        // Asks for today only; the logins of the setup happened today.
        HistoryRun run = run_history(QString::fromUtf8(c.choose), QDate::currentDate(), QDate::currentDate());
        EXPECT_EQ(run.offered, c.offered);
        EXPECT_EQ(run.combo_enabled, c.combo_enabled);
        EXPECT_EQ(run.user_name, QString::fromUtf8(c.user_name));
        EXPECT_EQ(run.vault_name, QString::fromUtf8(harness::HOLDER));
        ASSERT_FALSE(run.users.empty()) << "today's logins are in the log";
        // Compared as a set, so order and repeats do not matter. alice and bob appear in the offer
        // but not in rows, because only admin and tina logged in today.
        EXPECT_EQ(std::set<std::u16string>(run.users.begin(), run.users.end()), c.users_seen);
        // Every row names its event and says how it ended.
        for (std::size_t i = 0; i < run.events.size() && i < run.statuses.size(); ++i) {
            EXPECT_FALSE(run.events[i].empty()) << i;
            EXPECT_FALSE(run.statuses[i].empty()) << u16_to_utf8(run.events[i]);
        }
        // The streamed front() is only evaluated when the expectation fails, that is when the list
        // is not empty.
        EXPECT_TRUE(box_texts().empty()) << u16_to_utf8(box_texts().front());
    }
}

// The server folds repeated refusals, and the folded count reaches the log only at shutdown. So
// the server is stopped, its files are read, and it is started again before the history is asked.
TEST_F(SessionCommandsTest, HistoryShowsABanTheFoldedRefusalsAndTheLoginNameTried)
{
    ASSERT_NO_FATAL_FAILURE(start_frame_as(u"admin", u"PASSWORD"));
    // tina mistypes her password three times, which bans her, and tries once more while banned.
    // The server logs the first refusal, the ban and the third refusal in full and folds the
    // other two into a count that it writes when it stops.
    DataMan::close_catalog();
    DataMan::close_admin();
    DataMan::close_cur_ledrin();
    DataMan::close_cur_user();
    DataMan::logout();
    // Four wrong tries: three bring the ban and the fourth is refused while banned. Each one must
    // fail.
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(login(u"tina", u"mistyped"), 0) << i;
    int status = -1;
    // A clean stop must end with status 0. The stop also writes the folded count to the log.
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    std::string written;
    // All files of the events folder are joined, so the test does not depend on how the server
    // splits them.
    for (const auto& f : fs::directory_iterator(harness::home(root()) / "Log" / "events")) {
        std::ifstream in(f.path(), std::ios::binary);
        written += std::string(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_NE(written.find("banned after 3 wrong passwords in a row, the last from 127.0.0.1"), std::string::npos)
        << written;
    ASSERT_NE(written.find("2 more refused logins from 127.0.0.1 in "), std::string::npos) << written;
    // The history needs a running server, so it is started again and admin logs back in.
    ASSERT_NO_FATAL_FAILURE(run_server());
    ASSERT_NO_FATAL_FAILURE(relogin_as(u"admin", u"PASSWORD"));

    HistoryRun run = run_history("", QDate::currentDate(), QDate::currentDate());
    ASSERT_EQ(run.events.size(), run.users.size());
    ASSERT_EQ(run.events.size(), run.statuses.size());
    // refused is the status text for a refused login, looked up by resource id.
    const std::u16string tina = u"tina (Name of tina)", refused = rc_text(11120);
    struct Row {
        const char* name;
        std::function<bool(const std::u16string&)> event;
        std::u16string user, status;
        std::size_t count;
    };
    const Row rows[] = {
        {"the ban, as a ban",
         [](const std::u16string& e) { return e == u"Banned after 3 wrong passwords in a row, the last from 127.0.0.1"; },
         tina, u"User banned", 1},
        {"the folded count, a row of its own",
         [](const std::u16string& e) { return e.starts_with(u"2 more refused logins from 127.0.0.1 in "); }, u"",
         refused, 1},
        {"the refusals logged in full, by the login name tried",
         [](const std::u16string& e) { return e.starts_with(u"Login (User=\"tina\""); }, tina, refused, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::size_t seen = 0;
        for (std::size_t i = 0; i < run.events.size(); ++i) {
            // Rows whose status equals the text of resource 0 are skipped and not counted.
            if (!r.event(run.events[i]) || run.statuses[i] == rc_text(0))
                continue;
            ++seen;
            EXPECT_EQ(run.users[i], r.user) << u16_to_utf8(run.events[i]);
            EXPECT_EQ(run.statuses[i], r.status) << u16_to_utf8(run.events[i]);
        }
        // Expected counts: one ban row, one folded row with no user, and two refusals in full, the
        // first and the third, with the two others folded.
        EXPECT_EQ(seen, r.count);
    }
    EXPECT_TRUE(box_texts().empty()) << u16_to_utf8(box_texts().front());
}

TEST_F(SessionCommandsTest, TheQueryChecksTheDateRange)
{
    ASSERT_NO_FATAL_FAILURE(start_frame_as(u"admin", u"PASSWORD"));
    const QDate today = QDate::currentDate();
    struct Case {
        const char* name;
        QDate from, to;
        bool accepted;
        bool rows;
    };
    const Case cases[] = {
        {"from after to", today, today.addDays(-1), false, false},
        {"the same day", today, today, true, true},
        {"a week up to today", today.addDays(-7), today, true, true},
        {"days before any event", today.addDays(-30), today.addDays(-20), true, false},
    };
    // The vault data is fetched once and passed to each query dialog, which needs it to be built.
    xml data;
    data.create_h0("ledrin");
    ASSERT_EQ(DataMan::get_ledrin_data(&data), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_hooks();
        // The path the query writes its result to.
        const std::u16string file = utf8_to_u16((tmp() / "log.txt").string());
        // Removed first, so its existence afterwards shows whether the server was asked.
        fs::remove(tmp() / "log.txt");
        CLogDataDlg query(nullptr, file, u"Osmundel", u"", &data);
        query.from_field()->setDate(c.from);
        query.to_field()->setDate(c.to);
        query.accept();
        // A range with from after to is refused and the dialog stays open. The others are
        // accepted.
        EXPECT_EQ(query.result() == QDialog::Accepted, c.accepted);
        if (!c.accepted) {
            ASSERT_EQ(box_texts().size(), 1u);
            EXPECT_EQ(box_texts()[0], u"Invalid timeinterval");
            EXPECT_FALSE(fs::exists(tmp() / "log.txt")) << "nothing asked of the server";
        } else {
            EXPECT_TRUE(box_texts().empty());
            // Thirty to twenty days ago lies before any event of this installation, so the server
            // answers with no rows.
            EXPECT_EQ(!read_log_rows(file).empty(), c.rows);
        }
        fs::remove(tmp() / "log.txt");
    }
}

// Cancelling the first query must still open the viewer, empty. Its Log action asks again, and the
// second, accepted query fills it.
TEST_F(SessionCommandsTest, CancellingTheQueryLeavesAnEmptyViewerThatAsksAgain)
{
    ASSERT_NO_FATAL_FAILURE(start_frame_as(u"admin", u"PASSWORD"));
    int queries = 0;
    int rows_after_cancel = -1, rows_after_log = -1;
    std::u16string result_file;
    ModalDriver driver([&](QWidget* w) {
        if (auto* q = qobject_cast<CLogDataDlg*>(w)) {
            // The first query is rejected and every later one accepted.
            if (++queries == 1)
                q->reject();
            else
                q->accept();
            return true;
        }
        if (auto* v = qobject_cast<CLogListDlg*>(w)) {
            // A viewer seen before any query is left for a later tick.
            if (queries == 0)
                return false;
            result_file = v->result_file();
            // After the cancel the rows are counted once, expected to be none. Log is scheduled
            // through the event loop instead of being triggered inside this handler. Returning
            // false keeps the viewer being offered, so it can be read again after the second
            // query.
            if (queries == 1 && rows_after_cancel < 0) {
                rows_after_cancel = v->list()->topLevelItemCount();
                QTimer::singleShot(0, v->log_action(), &QAction::trigger); // the menu's Log
                return false;
            }
            // Once the second query has run, the filled rows are counted and the viewer is closed,
            // which ends the command.
            if (queries == 2) {
                rows_after_log = v->list()->topLevelItemCount();
                v->close_action()->trigger();
                return true;
            }
            // In between, the viewer stays unhandled.
            return false;
        }
        // Windows of any other kind are marked handled without action.
        return true;
    });
    frame_->action(20214)->trigger();
    EXPECT_EQ(queries, 2);
    EXPECT_EQ(rows_after_cancel, 0);
    EXPECT_GT(rows_after_log, 0);
    ASSERT_FALSE(result_file.empty());
    // The name was taken while the viewer was open. After it closed, the file must be gone.
    EXPECT_FALSE(fs::exists(u16_to_utf8(result_file))) << "the viewer removes its result file";
}

class LogFileTest : public OfflineClientTest {
protected:
    // Writes the bytes unchanged into one result file, overwriting the last one, and returns its
    // path as UTF-16.
    std::u16string write(const std::string& bytes)
    {
        fs::path p = dir_.path() / "result.txt";
        std::ofstream(p, std::ios::binary) << bytes;
        return utf8_to_u16(p.string());
    }
};

TEST_F(LogFileTest, ResultFilesAreReadWithBounds)
{
    // Five MiB without a tab or line break, far beyond one field's limit.
    const std::string huge(5 * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<LogRow> rows;
    };
    // A field longer than kLogFieldMax is shortened to exactly that many characters.
    const std::u16string cut(kLogFieldMax, u'x');
    // Each case gives raw file bytes and the rows expected. A row is four fields, split at tabs
    // and ended by a line break.
    const Case cases[] = {
        {"two events", "t1\tadmin\tLogin\tOK\nt2\ttina\tLogout\tOK\n",
         {{u"t1", u"admin", u"Login", u"OK"}, {u"t2", u"tina", u"Logout", u"OK"}}},
        {"fewer fields leave columns empty", "t1\tadmin\n", {{u"t1", u"admin", u"", u""}}},
        {"fields beyond the fourth are ignored", "a\tb\tc\td\te\tf\n", {{u"a", u"b", u"c", u"d"}}},
        {"the last line without a line break is not shown", "a\tb\tc\td\npartial\tline", {{u"a", u"b", u"c", u"d"}}},
        {"markup stays text", "<b>t</b>\t<a href='x'>u</a>\t&amp;\t<img src=x>\n",
         {{u"<b>t</b>", u"<a href='x'>u</a>", u"&amp;", u"<img src=x>"}}},
        {"invalid UTF-8 becomes replacement characters", "\xff\xfe\tok\t\xc3\tend\n",
         {{u"\uFFFD\uFFFD", u"ok", u"\uFFFD", u"end"}}},
        {"a huge line is cut, the next still read", huge + "\tu\te\ts\nt\tu2\te2\ts2\n",
         {{cut, u"u", u"e", u"s"}, {u"t", u"u2", u"e2", u"s2"}}},
        {"a huge line without a break is dropped", "t\tu\te\ts\n" + huge, {{u"t", u"u", u"e", u"s"}}},
        {"an empty file", "", {}},
        {"UTF-8 text", "2026\tJ\xc3\xb3zsef\t\xc3\x89v\tok\n", {{u"2026", u"J\u00f3zsef", u"\u00c9v", u"ok"}}},
    };
    // The case name is printed on failure, since one loop covers all cases.
    for (const Case& c : cases)
        EXPECT_EQ(read_log_rows(write(c.bytes)), c.rows) << c.name;
    // A file that does not exist gives no rows.
    EXPECT_TRUE(read_log_rows(utf8_to_u16((dir_.path() / "missing.txt").string())).empty());
    // Many lines: no more than the limit is read.
    std::string many;
    for (int i = 0; i < 50; ++i)
        many += "t\tu\te\ts\n";
    // The second argument caps the rows read: of 50 lines only 20 are returned.
    EXPECT_EQ(read_log_rows(write(many), 20).size(), 20u);
}

TEST_F(LogFileTest, TheViewerShowsServerTextAsPlainText)
{
    // The constructor picks the result file's path. The viewer reads it in FillList.
    CLogListDlg viewer(nullptr, u"Osmundel", u"", nullptr);
    ASSERT_FALSE(viewer.result_file().empty());
    {
        // The inner scope closes the stream, so the bytes are flushed before FillList reads them.
        std::ofstream(u16_to_utf8(viewer.result_file()), std::ios::binary)
            << "<b>bold</b>\t<i>user</i>\t<a href=\"http://x\">event</a>\t&lt;ok&gt;\n";
    }
    viewer.FillList();
    ASSERT_EQ(viewer.list()->topLevelItemCount(), 1);
    QTreeWidgetItem* row = viewer.list()->topLevelItem(0);
    // Each field is shown as written; tags and entities are neither rendered nor decoded.
    EXPECT_EQ(row->text(0), QStringLiteral("<b>bold</b>"));
    EXPECT_EQ(row->text(1), QStringLiteral("<i>user</i>"));
    EXPECT_EQ(row->text(2), QStringLiteral("<a href=\"http://x\">event</a>"));
    EXPECT_EQ(row->text(3), QStringLiteral("&lt;ok&gt;"));
    EXPECT_EQ(viewer.windowTitle(), QStringLiteral("Log events"));
    EXPECT_EQ(viewer.log_action()->text(), QStringLiteral("&Log"));
    EXPECT_EQ(viewer.close_action()->text(), QStringLiteral("&Close"));
}

// Maximised or not, the log's columns show their texts whole.
TEST_F(LogFileTest, TheColumnsFitTheirTextsEvenMaximised)
{
    // The same rows are checked in a normal and in a maximised window.
    for (bool maximised : {false, true}) {
        SCOPED_TRACE(maximised ? "maximised" : "normal");
        CLogListDlg viewer(nullptr, u"Osmundel", u"", nullptr);
        ASSERT_FALSE(viewer.result_file().empty());
        {
            std::ofstream(u16_to_utf8(viewer.result_file()), std::ios::binary)
                << "2026-12-13 19:39:01\tOsmundel Administrator (admin)\tget_active_users refused\tInvalid session-ID\n"
                << "2026-12-13 19:40:12\tanna (Anna Kovacs-Horvath)\tlogin\tsuccess\n";
        }
        // Showing asks for the query first: the user cancels it and the rows come.
        QTimer cancel;
        // Every 20 ms the active modal is checked, and a query found there is rejected. Showing
        // the viewer opens the query itself.
        QObject::connect(&cancel, &QTimer::timeout, [] {
            if (auto* query = qobject_cast<CLogDataDlg*>(QApplication::activeModalWidget()))
                query->reject();
        });
        cancel.start(20);
        if (maximised)
            viewer.showMaximized();
        else
            viewer.show();
        // Processes events for 200 ms. The predicate never holds, so the full time passes and the
        // cancel timer gets its chances.
        process_until([] { return false; }, 200);
        cancel.stop();
        // Filled again after the cancel, so the two long rows are there when the widths are
        // measured.
        viewer.FillList();
        fit_test::expect_columns_fit(viewer.list(), maximised ? "maximised" : "normal");
    }
}

TEST_F(LogFileTest, ColumnWidthsReappearAndBadStoredOnesAreIgnored)
{
    // The widths a viewer starts with when nothing valid is stored.
    const int defaults[4] = {120, 130, 250, 100};
    {
        CLogListDlg viewer(nullptr, u"Osmundel", u"", nullptr);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(viewer.list()->header()->sectionSize(i), defaults[i]) << i;
        viewer.list()->header()->resizeSection(0, 201);
        viewer.list()->header()->resizeSection(2, 333);
        // Closing through the Close action stores the current widths for the next viewer.
        viewer.close_action()->trigger();
    }
    {
        CLogListDlg viewer(nullptr, u"Osmundel", u"", nullptr);
        EXPECT_EQ(viewer.list()->header()->sectionSize(0), 201);
        EXPECT_EQ(viewer.list()->header()->sectionSize(1), 130);
        EXPECT_EQ(viewer.list()->header()->sectionSize(2), 333);
        EXPECT_EQ(viewer.list()->header()->sectionSize(3), 100);
    }
    // A stored column in the wrong place, or an absurd width, gives the default.
    xml state;
    state.create_h0("ListViewState");
    // Entry i must name column i with a sane width. Index 1 at position 0 is ignored, 999999 and
    // -5 give the defaults, and only 77 for column 3 is used.
    const int stored[4][2] = {{1, 300}, {1, 999999}, {2, -5}, {3, 77}};
    for (const auto& s : stored) {
        state.append_h0("ListViewState/column");
        state.set_int_h0("ListViewState/column/index", s[0]);
        state.set_int_h0("ListViewState/column/width", s[1]);
    }
    // Saved under the key the viewer reads its column state from, replacing the widths stored
    // above.
    ASSERT_EQ(reg_save_xml(u"LogListState", &state), 0);
    CLogListDlg viewer(nullptr, u"Osmundel", u"", nullptr);
    EXPECT_EQ(viewer.list()->header()->sectionSize(0), 120);
    EXPECT_EQ(viewer.list()->header()->sectionSize(1), 130);
    EXPECT_EQ(viewer.list()->header()->sectionSize(2), 250);
    EXPECT_EQ(viewer.list()->header()->sectionSize(3), 77);
}

// ---- Server administration ------------------------------------------------------------------

bool server_logins_enabled()
{
    // Drops the cached status and asks the server again. Any nonzero return gives false, so a
    // failed query reads as disabled.
    xml status;
    if (DataMan::clear_admin_cache(DataMan::ADMIN_CACHE_SERVER_STATUS) != 0 || DataMan::get_server_status(nullptr) != 0 ||
        DataMan::get_server_status(&status) != 0)
        return false;
    return status.get_bool_h0("server_status/login_enabled");
}

TEST_F(SessionCommandsTest, LoginsAreDisabledAndEnabledOnlyAfterYes)
{
    ASSERT_NO_FATAL_FAILURE(start_frame_as(u"admin", u"PASSWORD"));
    // Starts from enabled, so the first step is a disable.
    frame_->SetLoginsEnabled(true);
    struct Step {
        const char* name;
        int command;
        int answer;
        bool enabled_after;
        int indicator;
        const char16_t* question;
    };
    // The steps run in order, each from the state the previous one left. A No answer leaves the
    // flag, the indicator and the server unchanged.
    const Step steps[] = {
        {"disable, answered No", 20220, id::NO, true, 16114, u"Are you sure you want to disable all logins?"},
        {"disable", 20220, id::YES, false, 16115, u"Are you sure you want to disable all logins?"},
        {"enable, answered No", 20219, id::NO, false, 16115, u"Are you sure you want to enable all logins?"},
        {"enable", 20219, id::YES, true, 16114, u"Are you sure you want to enable all logins?"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        clear_hooks();
        ASSERT_TRUE(frame_->action(s.command)->isEnabled());
        // The next question the hooks show gets this answer.
        hooks_.answers = {s.answer};
        frame_->action(s.command)->trigger();
        // Exactly one box, the question. The result shows no box of its own.
        ASSERT_EQ(box_texts().size(), 1u);
        EXPECT_EQ(box_texts()[0], s.question);
        EXPECT_EQ(frame_->LoginsEnabledFlag(), s.enabled_after);
        EXPECT_EQ(frame_->LoginStateIndicator()->state(), s.indicator);
        EXPECT_EQ(server_logins_enabled(), s.enabled_after) << "the server's own state";
        // The command that would change nothing is not offered.
        EXPECT_EQ(frame_->action(20219)->isEnabled(), !s.enabled_after);
        EXPECT_EQ(frame_->action(20220)->isEnabled(), s.enabled_after);
    }
}

TEST_F(SessionCommandsTest, StopServerAsksThenStopsItAndEndsTheProgram)
{
    ASSERT_NO_FATAL_FAILURE(start_frame_as(u"admin", u"PASSWORD"));
    // No pause before the program ends; TearDown restores 1000.
    CMainFrameSessionCommands::SetStopPause(0);
    // The question says how many users the stop throws out, and No is its default.
    hooks_.answers = {id::NO};
    frame_->action(20223)->trigger();
    const std::u16string question = u"1 user(s) are logged in to the vault server now, you among them: stopping it "
                                    u"ends every session and any transfer under way.\nAre you sure you want to stop "
                                    u"the server?";
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{question});
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    // The default button is the second one, so pressing Enter answers No.
    EXPECT_EQ(hooks_.message_boxes[0].type & mb::DEFBUTTON_MASK, unsigned(mb::DEFBUTTON2));
    // -1 from a zero wait means the server process is still running.
    EXPECT_EQ(server_.wait_exit(0), -1) << "No leaves the server running";
    QApplication::processEvents();
    EXPECT_FALSE(frame_->IsDestroyed());

    clear_hooks();
    hooks_.answers = {id::YES};
    frame_->action(20223)->trigger();
    EXPECT_EQ(box_texts(), (std::vector<std::u16string>{question, u"Server stopped"}));
    // After Yes the server must exit by itself with status 0 within 20 seconds, and the window
    // then closes.
    EXPECT_EQ(server_.wait_exit(20000), 0) << "the server ended by itself";
    ASSERT_TRUE(process_until([&] { return frame_->IsDestroyed(); }));
}

TEST_F(SessionCommandsTest, APlainUserIsNotOfferedTheServerCommands)
{
    ASSERT_NO_FATAL_FAILURE(start_frame_as(u"tina", u"tinapw"));
    // The server and store administration commands are disabled for a plain user.
    for (int id : {20223, 20219, 20220, 20221, 27828})
        EXPECT_FALSE(frame_->action(id)->isEnabled()) << id;
    // Users, login info, history, language, settings, customize, find and the three help commands
    // stay enabled.
    for (int id : {27011, 20217, 20214, 27016, 27017, 27018, 20213, 57667, 57666, 27019})
        EXPECT_TRUE(frame_->action(id)->isEnabled()) << id;
    // Run anyway (by its key, say, before the rules caught up): the server refuses, nothing changes.
    const bool before = frame_->LoginsEnabledFlag();
    hooks_.answers = {id::YES};
    // The action is forced on so the command reaches the server, which must refuse it.
    frame_->action(20220)->setEnabled(true);
    frame_->action(20220)->trigger();
    EXPECT_EQ(frame_->LoginsEnabledFlag(), before);
    EXPECT_GE(box_texts().size(), 2u) << "the question and the server's refusal";
}

// ---- Help -------------------------------------------------------------------------------------

TEST_F(SessionCommandsTest, HelpOpensTheFileOfTheLanguageOrSaysNoneIsInstalled)
{
    ASSERT_NO_FATAL_FAILURE(start_frame_as(u"admin", u"PASSWORD"));
    std::vector<QUrl> opened;
    bool browser_works = true;
    // Records every URL instead of opening a browser. The return value stands for whether the
    // browser started.
    CMainFrameSessionCommands::SetUrlOpener([&](const QUrl& url) {
        opened.push_back(url);
        return browser_works;
    });
    const QString help_dir = QCoreApplication::applicationDirPath() + QStringLiteral("/help");
    const bool had_dir = QDir(help_dir).exists();
    // No help file exists for language 1, so switching to it must find no file.
    ASSERT_FALSE(QFileInfo::exists(help_dir + QStringLiteral("/OsmundelHU.html")));
    QDir().mkpath(help_dir);
    const QString english = help_dir + QStringLiteral("/OsmundelEN.html");
    const bool had_english = QFileInfo::exists(english);
    // An English help file is made only if none exists, and removed at the end only if it was made
    // here.
    if (!had_english)
        std::ofstream(english.toStdString()) << "<html><body>help</body></html>";
    struct Case {
        const char* name;
        int command;
        int language;
        bool browser;
        const char* file;          // opened, or null
        const char16_t* message;   // shown, or null
    };
    const Case cases[] = {
        {"contents", 57667, 0, true, "OsmundelEN.html", nullptr},
        {"index", 57666, 0, true, "OsmundelEN.html", nullptr},
        {"search", 27019, 0, true, "OsmundelEN.html", nullptr},
        {"no help in the other language", 57667, 1, true, nullptr, nullptr},
        {"the browser fails", 57666, 0, false, "OsmundelEN.html", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_hooks();
        opened.clear();
        browser_works = c.browser;
        // Switches the language before the command, so the help path follows it.
        rc_set_language(unsigned(c.language));
        frame_->action(c.command)->trigger();
        if (c.file) {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_TRUE(opened[0].isLocalFile());
            EXPECT_EQ(QFileInfo(opened[0].toLocalFile()).fileName(), QString::fromUtf8(c.file));
        } else {
            EXPECT_TRUE(opened.empty());
        }
        // With no file for the language, exactly one box with that language's text is shown and
        // nothing is opened.
        if (!c.file) {
            ASSERT_EQ(box_texts().size(), 1u);
            EXPECT_EQ(box_texts()[0], u"Ehhez a nyelvhez nincs telep\u00edtve s\u00fag\u00f3.");
        } else if (!c.browser) {
            ASSERT_EQ(box_texts().size(), 1u);
            EXPECT_NE(box_texts()[0].find(u"could not be opened"), std::u16string::npos);
        } else {
            // An opened file with a working browser shows no box.
            EXPECT_TRUE(box_texts().empty());
        }
    }
    // Back to language 0 and the help folder as it was, for the tests after this one.
    rc_set_language(0);
    if (!had_english)
        QFile::remove(english);
    if (!had_dir)
        QDir().rmdir(help_dir);
}

// ---- The language and the commands of the menus ---------------------------------------------------

TEST_F(SessionCommandsTest, ALanguageSwitchRelabelsEverything)
{
    ASSERT_NO_FATAL_FAILURE(start_frame_as(u"admin", u"PASSWORD"));
    // Find (20213) opens the modeless search window, so the switch must relabel an open window
    // too.
    frame_->action(20213)->trigger(); // the search window is open
    ASSERT_NE(frame_->SearchDlg(), nullptr);
    const QString title = frame_->windowTitle();
    for (int language : {1, 0}) {
        SCOPED_TRACE(language);
        // Switches to 1 and then back to 0, so the test ends in the language it began in.
        ASSERT_EQ(apply_language_choice(language), QDialog::Accepted);
        // Every command needs a menu text. Status tips and tool tips are checked only where the
        // resources define them.
        for (int id : frame_rules::all_commands()) {
            RcCommandTexts t = rc_command_texts(uint32_t(id));
            ASSERT_TRUE(t.menu_text) << id;
            EXPECT_EQ(frame_->action(id)->text(), to_qstring(*t.menu_text)) << id;
            if (t.status_tip) {
                EXPECT_EQ(frame_->action(id)->statusTip(), to_qstring(*t.status_tip)) << id;
            }
            if (t.tooltip) {
                EXPECT_EQ(frame_->action(id)->toolTip(), to_qstring(*t.tooltip)) << id;
            }
        }
        QStringList menus;
        for (QAction* a : frame_->menuBar()->actions())
            menus << a->text();
        // Only the first and last menu titles are compared, resources 27002 and 27007.
        EXPECT_EQ(menus.first(), to_qstring(rc_text(27002)));
        EXPECT_EQ(menus.last(), to_qstring(rc_text(27007)));
        for (const auto& b : frame_rules::monitoring_bars())
            EXPECT_EQ(frame_->MonitoringBar(b.id)->windowTitle(), label(uint32_t(b.id))) << b.id;
        EXPECT_EQ(frame_->menuBar()->windowTitle(), label(27012));
        // Toolbars 0 to 3 take labels 27680 to 27683. A toolbar the window lacks is skipped.
        for (int i = 0; i < 4; ++i)
            if (QToolBar* tb = frame_->ToolBar(i)) {
                EXPECT_EQ(tb->windowTitle(), label(uint32_t(27680 + i))) << i;
            }
        auto* users = frame_->MonitoringBar(20228)->findChild<QTreeWidget*>();
        ASSERT_NE(users, nullptr);
        EXPECT_EQ(users->headerItem()->text(0), to_qstring(rc_text(16105)));
        EXPECT_EQ(users->headerItem()->text(2), to_qstring(rc_text(16107)));
        // Compared with a search dialog built now, in the current language.
        EXPECT_EQ(frame_->SearchDlg()->windowTitle(), CSearchDlg().windowTitle()) << "the open search window follows";
        EXPECT_EQ(frame_->windowTitle(), title) << "the session's title holds no translated text";
        // The help path ends in the file name of the chosen language.
        EXPECT_TRUE(CClientApp::HelpFilePath().endsWith(language == 1 ? "OsmundelHU.html" : "OsmundelEN.html"));
    }
}

TEST_F(SessionCommandsTest, EveryMenuCommandDoesItsOwnWork)
{
    ASSERT_NO_FATAL_FAILURE(start_frame_as(u"admin", u"PASSWORD"));
    // Help opens no browser here; no English file is made, so the help commands show the no-help
    // message instead.
    CMainFrameSessionCommands::SetUrlOpener([](const QUrl&) { return true; });
    // Logins start enabled, so the disable command is offered.
    frame_->SetLoginsEnabled(true);
    struct Case {
        const char* name;
        int id;
        const char* window;        // the modal window it opens, or ""
        const char16_t* message;   // or the message it shows first
    };
    // Each command either opens the named modal or shows the given message first. None may report
    // that it is not available.
    const Case cases[] = {
        {"users", 27011, "CLedrinDataDlg", nullptr},
        {"login info", 20217, "CLoginListDlg", nullptr},
        {"history", 20214, "CLogDataDlg", nullptr},
        {"stop server", 20223, "", u"1 user(s) are logged in to the vault server now, you among them: stopping it "
                                   u"ends every session and any transfer under way.\nAre you sure you want to stop the server?"},
        {"disable logins", 20220, "", u"Are you sure you want to disable all logins?"},
        {"stores and containers", 20221, "CStoreCatalogDlg", nullptr},
        {"store properties outside the chart", 27828, "CStoreCatalogDlg", nullptr},
        {"change language", 27016, "CLanguageDlg", nullptr},
        {"settings", 27017, "CSettingsDlg", nullptr},
        {"customize", 27018, "CCustomizeDlg", nullptr},
        {"help contents", 57667, "", u"No help is installed for this language."},
        {"help index", 57666, "", u"No help is installed for this language."},
        {"help search", 27019, "", u"No help is installed for this language."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_hooks();
        // Every question is answered No, so stop server and disable logins change nothing.
        hooks_.answers = {id::NO};
        std::string seen;
        // Records the class of the first modal window and rejects every dialog, so each command
        // returns.
        ModalDriver driver([&](QWidget* w) {
            if (seen.empty())
                seen = w->metaObject()->className();
            if (auto* d = qobject_cast<QDialog*>(w))
                d->reject();
            return true;
        });
        ASSERT_TRUE(frame_->action(c.id)->isEnabled());
        frame_->action(c.id)->trigger();
        // Lets events queued by the command run before the checks.
        QApplication::processEvents();
        EXPECT_EQ(seen, c.window);
        if (c.message) {
            ASSERT_FALSE(box_texts().empty());
            EXPECT_EQ(box_texts()[0], c.message);
        }
        // No box of any command may say that it is not available.
        for (const auto& t : box_texts())
            EXPECT_EQ(t.find(u"not available"), std::u16string::npos);
    }
    // Find opens the modeless search window; a second Find only gives it the focus.
    frame_->action(20213)->trigger();
    // QPointer shows whether the search window was destroyed between the two Find commands.
    QPointer<CSearchDlg> search = frame_->SearchDlg();
    ASSERT_TRUE(search);
    EXPECT_TRUE(search->isVisible());
    frame_->action(20213)->trigger();
    // The second Find keeps the same window instead of building a new one.
    EXPECT_EQ(frame_->SearchDlg(), search.data());
    // The earlier No to disable logins left the server's logins enabled.
    EXPECT_TRUE(server_logins_enabled()) << "No changed nothing on the server";
}

} // namespace
