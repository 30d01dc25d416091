// The client application: start-up in its order against the real server (the splash's minimum
// time measured with the application's own clock, a failed login that keeps the prompt, the
// admin bars and the timer), a cancelled login that still saves the layout, a window closed by
// a server exchange during start-up, the single-instance lock against a second program, and
// the splash window, the About box and the client's UI hooks.
#include "test_client_app_support.h"
#include "message_box_test_support.h"
#include "small_disk_test_support.h"

#include "client/ClientApp.h"
#include "client/ClientUiHooks.h"
#include "client/MainFrame.h"
#include "client/MonitoringBars.h"
#include "client/SplashWnd.h"
#include "client/VelmoraTreeView.h"
#include "client/ViewerSession.h"
#include "client/WorkRecord.h"
#include "client/dialogs/PackJob.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "client/dialogs/AboutDlg.h"
#include "client/dialogs/LanguageDlg.h"
#include "client/dialogs/LoginDlg.h"
#include "client/dialogs/LoginListDlg.h"
#include "client/SharedControls.h"
#include "Sys/SysFile.h"
#include "Win/WinLock.h"
#include "Win/WinProcess.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QLabel>
#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QMenuBar>
#include <QTest>
#include <QMessageBox>
#include <QPushButton>
#include <QSplashScreen>
#include <QStatusBar>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/mount.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>

namespace fs = std::filesystem;

namespace {

fs::path client_folder() { return fs::path(u16_to_utf8(CClientApp::ClientFolder())); }

std::vector<std::string> steps(std::initializer_list<const char*> names)
{
    return std::vector<std::string>(names.begin(), names.end());
}

// Runs the program with its own dialogs: the login dialog filled in for alice and confirmed, the
// login history accepted, then then() once on the running main window (it must close it, or log
// out and leave the next login to next_login, which must end it). The program's exit code.
struct OwnDialogsRun {
    bool logged_in = false, history_seen = false, next_login_seen = false;
};
int run_with_own_dialogs(CClientApp& app, int port, OwnDialogsRun* seen, std::function<void()> then,
                         std::function<void(CLoginDlg*)> next_login = {})
{
    app.install_hooks = false;
    app.splash_min_ms = 0;
    app.UseStandardDialogs();
    QPointer<CLoginDlg> first_login;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible())
                continue;
            if (auto* login = qobject_cast<CLoginDlg*>(w); login && !seen->logged_in) {
                seen->logged_in = true;
                first_login = login;
                login->user_combo()->setEditText("alice");
                login->password_field()->setText("secret");
                login->server_combo()->setEditText("127.0.0.1");
                login->port_field()->setText(QString::number(port));
                login->ok_button()->click();
            } else if (login && login != first_login && next_login && !seen->next_login_seen) {
                seen->next_login_seen = true;
                next_login(login);
            } else if (auto* history = qobject_cast<CLoginListDlg*>(w); history && !seen->history_seen) {
                seen->history_seen = true;
                history->accept();
                QTimer::singleShot(0, then);
            }
        }
    });
    driver.start(20);
    int code = app.Run();
    driver.stop();
    return code;
}

} // namespace

TEST_F(ClientServerTest, StartUpInOrderWithAFailedLoginFirst)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    PumpingHooks hooks;
    CClientApp app;
    app.install_hooks = false;
    ASSERT_EQ(app.splash_min_ms, 3000);
    ASSERT_TRUE(fs::is_directory(client_folder() / "Temp")) << "made by the constructor";

    int attempts = 0;
    std::size_t boxes_after_failure = 0;
    bool frame_shown_at_login = false;
    // The login dialog: a wrong password keeps it open, the right one ends it with OK.
    app.login_prompt = [&](CMainFrame* frame) {
        frame_shown_at_login = frame && frame->isVisible();
        ++attempts;
        EXPECT_NE(login(u"admin", u"wrong"), 0);
        boxes_after_failure = hooks.message_boxes.size();
        ++attempts;
        return login(u"admin", u"PASSWORD") == 0;
    };
    bool history_shown = false;
    bool timer_was_running = false;
    app.show_login_history = [&] {
        history_shown = true;
        EXPECT_TRUE(DataMan::is_logged_in());
        // Once the program runs, the user ends it.
        QTimer::singleShot(0, [&] {
            timer_was_running = app.MainFrame()->StatusTimerRunning();
            app.MainFrame()->close();
        });
    };

    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(app.Steps(), steps({"lock", "config", "dataman", "splash", "main window", "login", "areas", "tree",
                                   "login history", "admin bars", "timer", "logout", "unlock"}));
    EXPECT_EQ(attempts, 2);
    EXPECT_GE(boxes_after_failure, 1u) << "the failed login was reported";
    EXPECT_TRUE(frame_shown_at_login);
    EXPECT_TRUE(history_shown);
    EXPECT_TRUE(timer_was_running);
    // The splash stayed at least its minimum time and went before the main window came.
    EXPECT_GE(app.SplashDestroyedMs() - app.SplashCreatedMs(), 3000);
    EXPECT_GE(app.MainFrameCreatedMs(), app.SplashDestroyedMs());
    ASSERT_NE(app.MainFrame(), nullptr);
    EXPECT_EQ(app.MainFrame()->TreeRefreshes(), 1);
    EXPECT_TRUE(app.MainFrame()->IsDestroyed());

    // Shut-down: logged out, temporary folder and lock gone, the session's layout kept.
    EXPECT_FALSE(DataMan::is_logged_in());
    EXPECT_FALSE(fs::exists(client_folder() / "Temp"));
    EXPECT_FALSE(fs::exists(client_folder() / "Osmundel.(lock)"));
    EXPECT_EQ(client_setting(u"Language"), u"0");
    EXPECT_EQ(client_setting(u"Color"), u"0");
    EXPECT_FALSE(client_setting(u"BarLayout").empty());
    EXPECT_FALSE(client_setting(u"MonitoringBarLayout").empty()) << "an administrator's session";
    // The trace log names the steps.
    std::string trace = read_file_text(client_folder() / "Trace.log");
    EXPECT_NE(trace.find("[ClientApp] admin bars"), std::string::npos) << trace;
}

// The program as it starts for a user: its own login dialog, filled in and confirmed, then the
// login history, then the main window until the user closes it.
TEST_F(ClientServerTest, StartUpWithTheProgramsOwnDialogs)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    PumpingHooks hooks;
    CClientApp app;
    OwnDialogsRun seen;
    EXPECT_EQ(run_with_own_dialogs(app, port_, &seen, [&app] { app.MainFrame()->close(); }), 0);
    EXPECT_TRUE(seen.logged_in);
    EXPECT_TRUE(seen.history_seen);
    EXPECT_EQ(app.Steps(), steps({"lock", "config", "dataman", "splash", "main window", "login", "areas", "tree",
                                   "login history", "admin bars", "timer", "logout", "unlock"}));
    ASSERT_NE(app.MainFrame(), nullptr);
    EXPECT_EQ(app.MainFrame()->windowTitle(), QString("Osmundel - ") + harness::HOLDER);
}

// A language change after the login relabels the window but keeps the session's title
// ("Osmundel - holder"), and the tree's pack count follows the new language.
TEST_F(ClientServerTest, ALanguageChangeKeepsTheTitleAndRelabelsThePackCount)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    PumpingHooks hooks;
    CClientApp app;
    OwnDialogsRun seen;
    QString title_before, title_after, count_before, count_after, file_menu_after;
    EXPECT_EQ(run_with_own_dialogs(app, port_, &seen,
                                   [&] {
                                       CMainFrame* frame = app.MainFrame();
                                       auto* tree = qobject_cast<CVelmoraTreeView*>(frame->GetTreeView());
                                       title_before = frame->windowTitle();
                                       count_before = tree->statusLine()->text();
                                       apply_language_choice(1);
                                       title_after = frame->windowTitle();
                                       count_after = tree->statusLine()->text();
                                       file_menu_after = frame->menuBar()->actions().first()->text();
                                       apply_language_choice(0);
                                       frame->close();
                                   }),
              0);
    ASSERT_TRUE(seen.history_seen);
    EXPECT_EQ(title_before, QString("Osmundel - ") + harness::HOLDER);
    EXPECT_EQ(title_after, title_before);
    EXPECT_EQ(file_menu_after, QString::fromUtf8("&Fájl"));
    EXPECT_TRUE(count_before.contains(QStringLiteral("Pack(s)"))) << count_before.toStdString();
    EXPECT_TRUE(count_after.contains(QString::fromUtf8("csomag"))) << count_after.toStdString();
}

TEST_F(ClientServerTest, LogoutThenAUserLoginThenACancelledLogin)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    PumpingHooks hooks;
    CClientApp app;
    app.install_hooks = false;
    app.splash_min_ms = 100;
    int prompts = 0;
    std::vector<unsigned> bars_at_prompt;
    app.login_prompt = [&](CMainFrame* frame) {
        bars_at_prompt.push_back(frame->GetMonitoringBarsMask());
        switch (++prompts) {
        case 1:
            return login(u"admin", u"PASSWORD") == 0;
        case 2: {
            // A user without the admin right this time.
            if (login(u"alice", u"secret") != 0)
                return false;
            DataMan::open_cur_user();
            drop_admin_right();
            return true;
        }
        default:
            return false;
        }
    };
    int histories = 0;
    unsigned bars_after_user_login = 99;
    app.show_login_history = [&] {
        ++histories;
        QTimer::singleShot(0, [&] {
            CMainFrame* frame = app.MainFrame();
            if (histories == 2)
                bars_after_user_login = frame->GetMonitoringBarsMask();
            frame->action(20232)->trigger(); // Logout
        });
    };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(prompts, 3) << "logout asks for a new login each time";
    EXPECT_EQ(histories, 2);
    ASSERT_EQ(bars_at_prompt.size(), 3u);
    EXPECT_EQ(bars_at_prompt[1], 0u) << "the administrator's bars are gone before the next login";
    EXPECT_EQ(bars_after_user_login, 0u) << "a user without the admin right gets no bars";
    EXPECT_EQ(app.Steps().back(), "unlock");
    EXPECT_TRUE(app.MainFrame()->IsDestroyed()) << "the cancelled login ended the program";
    EXPECT_FALSE(DataMan::is_logged_in());
    EXPECT_EQ(app.MainFrame()->LoginStateIndicator()->state(), 16113);
}

// Logout chosen from the File menu with the mouse: while the login dialog asks for the next
// user, the main window's title no longer names the one who left.
TEST_F(ClientServerTest, AfterLogoutTheTitleNamesNoOne)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    PumpingHooks hooks;
    CClientApp app;
    OwnDialogsRun seen;
    QString title_logged_in, title_at_next_login;
    auto choose_logout = [&] {
        CMainFrame* frame = app.MainFrame();
        title_logged_in = frame->windowTitle();
        QAction* logout = frame->action(20232);
        for (QAction* top : frame->menuBar()->actions())
            if (top->menu() && top->menu()->actions().contains(logout)) {
                QMenu* menu = top->menu();
                QTest::mouseClick(frame->menuBar(), Qt::LeftButton, {}, frame->menuBar()->actionGeometry(top).center());
                QTimer::singleShot(50, [menu, logout] {
                    ASSERT_TRUE(menu->isVisible()) << "the File menu opened";
                    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(logout).center());
                });
            }
    };
    auto leave = [&](CLoginDlg* login) {
        title_at_next_login = app.MainFrame()->windowTitle();
        QTest::keyClick(login, Qt::Key_Escape); // no one logs in: the program ends
    };
    EXPECT_EQ(run_with_own_dialogs(app, port_, &seen, choose_logout, leave), 0);
    ASSERT_TRUE(seen.next_login_seen) << "Logout asked for a new login";
    EXPECT_EQ(title_logged_in, QString("Osmundel - ") + harness::HOLDER);
    EXPECT_EQ(title_at_next_login, QStringLiteral("Osmundel"));
    EXPECT_FALSE(DataMan::is_logged_in());
}

TEST_F(ClientServerTest, CancelledLoginEndsWithTheLayoutSaved)
{
    ScopedRecordingHooks hooks;
    CClientApp app;
    app.install_hooks = false;
    app.splash_min_ms = 100;
    bool prompted = false;
    app.login_prompt = [&](CMainFrame*) {
        prompted = true;
        return false;
    };
    app.show_login_history = [] { ADD_FAILURE() << "no history without a login"; };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_TRUE(prompted);
    EXPECT_EQ(app.Steps(), steps({"lock", "config", "dataman", "splash", "main window", "login cancelled", "logout",
                                   "unlock"}));
    ASSERT_NE(app.MainFrame(), nullptr);
    EXPECT_TRUE(app.MainFrame()->IsDestroyed());
    EXPECT_FALSE(client_setting(u"BarLayout").empty());
    EXPECT_EQ(client_setting(u"Language"), u"0");
    EXPECT_EQ(client_setting(u"Color"), u"0");
    EXPECT_TRUE(hooks.message_boxes.empty());
    EXPECT_FALSE(fs::exists(client_folder() / "Osmundel.(lock)"));
}

// A run killed while a file was viewed and a pack exported leaves its temporary folder behind:
// the next start takes it over (made private again), keeps the changed work copy in the
// kept-files folder and says where, and removes decrypted bodies, partial files and copies
// nobody changed. A temporary folder that is a link is neither used nor followed.
TEST_F(ClientServerTest, LeftoversOfAKilledRunAreKeptOrRemovedAtStart)
{
    const fs::path temp = client_folder() / "Temp", kept = dir_.path() / "kept";
    ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
    fs::create_directories(temp / "P1");
    fs::create_directories(temp / "P2" / "sub");
    fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // P1: a viewed copy with the user's unsaved edit, beside a partial file.
    write_file_text(temp / "P1" / "letter.txt", "as unpacked");
    ASSERT_EQ(work_record::Write(utf8_to_u16((temp / "P1").string())), 0);
    write_file_text(temp / "P1" / "letter.txt", "the user's edit");
    write_file_text(temp / "P1" / "letter.txt.~77_1.part", "half");
    // P2: copies as the unpacking left them, with the older times their pack recorded, and the
    // unpacking's record.
    for (const fs::path& f : {temp / "P2" / "plain.txt", temp / "P2" / "sub" / "deep.txt"}) {
        write_file_text(f, "decrypted");
        struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    }
    ASSERT_EQ(work_record::Write(utf8_to_u16((temp / "P2").string())), 0);
    // An export's decrypted body and a stray partial file.
    write_file_text(temp / "77_123.~~~", "the whole decrypted body");
    write_file_text(temp / "x.bin.~77_2.part", "half");

    ScopedRecordingHooks hooks;
    CClientApp app;
    app.install_hooks = false;
    app.splash_min_ms = 0;
    std::vector<std::string> left_at_login;
    app.login_prompt = [&](CMainFrame*) {
        for (auto& e : fs::recursive_directory_iterator(temp))
            left_at_login.push_back(fs::relative(e.path(), temp).string());
        return false;
    };
    app.show_login_history = [] {};
    char16_t work[PATH_BUF_UNITS] = {};
    ASSERT_EQ(get_work_dir(work, PATH_BUF_UNITS), 0);
    EXPECT_EQ(std::u16string(work), CClientApp::TempFolder()) << "the earlier folder is the one used";
    EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(app.Run(), 0);
    ViewerSession::SetKeptFolder(u"");

    EXPECT_TRUE(left_at_login.empty()) << left_at_login.front();
    std::vector<fs::path> kept_files;
    if (fs::exists(kept))
        for (auto& e : fs::recursive_directory_iterator(kept))
            if (e.is_regular_file())
                kept_files.push_back(e.path());
    ASSERT_EQ(kept_files.size(), 1u);
    EXPECT_EQ(kept_files[0].filename(), "letter.txt");
    EXPECT_EQ(read_file_text(kept_files[0]), "the user's edit");
    ASSERT_EQ(hooks.message_boxes.size(), 1u);
    EXPECT_NE(hooks.message_boxes[0].text.find(utf8_to_u16(kept.string())), std::u16string::npos)
        << u16_to_utf8(hooks.message_boxes[0].text);
}

// After a crash the start says, in its own message box, which pack's copy was kept (by the
// title its work folder's record gives), where, and which of its files are the user's; the
// kept folder is named after the pack.
TEST_F(ClientServerTest, TheCrashMessageNamesThePackAndTheKeptFiles)
{
    const fs::path temp = client_folder() / "Temp", work = temp / "jkk55934-00", kept = dir_.path() / "kept";
    fs::create_directories(work / "sub");
    write_file_text(work / "letter.txt", "as unpacked");
    write_file_text(work / "sub" / "plan.txt", "as unpacked");
    write_file_text(work / "untouched.txt", "as unpacked");
    ASSERT_EQ(work_record::Write(utf8_to_u16(work.string()), u"Quarterly notes"), 0);
    write_file_text(work / "letter.txt", "the user's edit");
    write_file_text(work / "sub" / "plan.txt", "another edit");
    ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));

    CClientApp app; // its own UI hooks: real message boxes
    app.splash_min_ms = 0;
    app.login_prompt = [](CMainFrame*) { return false; };
    app.show_login_history = [] {};
    QStringList texts;
    AnswerShownBoxes driver([&](QMessageBox* box) {
        if (!box->button(QMessageBox::Ok))
            return;
        texts << box->text();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    driver.start();
    EXPECT_EQ(app.Run(), 0);
    driver.stop();
    ViewerSession::SetKeptFolder(u"");

    std::vector<fs::path> folders;
    if (fs::exists(kept))
        for (auto& e : fs::recursive_directory_iterator(kept))
            if (e.is_directory() && e.path().parent_path().parent_path() == kept)
                folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].filename(), "Quarterly notes") << "named after the pack, not its id";
    EXPECT_EQ(read_file_text(folders[0] / "letter.txt"), "the user's edit");
    ASSERT_EQ(texts.size(), 1);
    const QString text = texts[0];
    for (const QString& part : {QString::fromStdString(kept.string()), QStringLiteral("\"Quarterly notes\""),
                                QString::fromStdString(folders[0].string()), QStringLiteral("\nletter.txt\n"),
                                QStringLiteral("\nsub/plan.txt")})
        EXPECT_TRUE(text.contains(part)) << part.toStdString() << " not in:\n" << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("untouched.txt"))) << "a file as unpacked is no file of the user's";
    EXPECT_FALSE(text.contains(QStringLiteral("jkk55934-00")));
}

namespace {

// Runs the program to a cancelled login (its start-up recovery and its exit), with recorded
// message boxes; at_login, when given, runs at the login prompt (as the run's own work). Returns
// the boxes' texts (and, when icons is given, their icons).
std::vector<std::u16string> start_and_cancel(std::vector<unsigned>* icons = nullptr, const std::function<void()>& at_login = {})
{
    ScopedRecordingHooks hooks;
    CClientApp app;
    app.install_hooks = false;
    app.splash_min_ms = 0;
    app.login_prompt = [&](CMainFrame*) {
        if (at_login)
            at_login();
        return false;
    };
    app.show_login_history = [] {};
    EXPECT_EQ(app.Run(), 0);
    std::vector<std::u16string> texts;
    for (const auto& box : hooks.message_boxes) {
        texts.push_back(box.text);
        if (icons)
            icons->push_back(box.type & mb::ICON_MASK);
    }
    return texts;
}

std::vector<fs::path> files_named(const fs::path& root, const std::string& name)
{
    std::vector<fs::path> out;
    std::error_code ec;
    if (fs::exists(root, ec))
        for (auto& e : fs::recursive_directory_iterator(root, ec))
            if (e.is_regular_file() && e.path().filename() == name)
                out.push_back(e.path());
    return out;
}

// Leaves the user's edit in a work folder of the user's own, marked as not kept, for the next
// start to keep.
void leave_unkept_edit(const fs::path& work, const fs::path& file)
{
    fs::create_directories(work);
    ::chmod(work.c_str(), 0700);
    write_file_text(file, "the user's edit");
    EXPECT_EQ(work_record::Write(utf8_to_u16(work.string()), u"Notes", false), 0);
}

// A session on file in the work folder work, handed to the script viewer; the vault refuses its
// every store.
ViewerSession::Options unstored_session(const fs::path& work, const fs::path& file, const fs::path& viewer)
{
    ViewerSession::Options o;
    o.file = utf8_to_u16(file.string());
    o.work_folder = utf8_to_u16(work.string());
    o.command = utf8_to_u16(command_template_quote(viewer.string()) + " \"%s\"");
    o.store = [](const std::u16string&) { return false; };
    return o;
}

} // namespace

// After a crash, an edit in a pack of any title the field takes is kept and named through the
// real start-up: titles too long for a folder name are cut where a character ends, separators
// and the names "." and ".." give way, and the exit deletes nothing of it.
TEST_F(ClientServerTest, AnEditIsKeptWhateverThePacksTitle)
{
    const std::u16string cjk = u"\u4e2d", cyrillic = u"\u0436", emoji = u"\U0001F600";
    struct Case {
        const char* what;
        std::u16string title;
    } cases[] = {
        {"a plain title", u"Notes"},
        {"85 CJK characters (255 bytes)", repeated(cjk, 85)},
        {"86 CJK characters (258 bytes)", repeated(cjk, 86)},
        {"128 Cyrillic letters (256 bytes)", repeated(cyrillic, 128)},
        {"128 four-byte emoji (512 bytes)", repeated(emoji, 128)},
        {"a separator", u"a/b"},
        {"'..'", u".."},
        {"'.'", u"."},
        {"no title", u""},
        {"only '/'", u"/"},
        {"128 CJK characters (384 bytes)", repeated(cjk, 128)},
        {"mixed 1-, 2-, 3- and 4-byte characters past 255 bytes",
         repeated(u"a" + cyrillic + cjk + emoji, 32)},
        {"the field's 128 units cutting an emoji in two", repeated(u"a", 127) + u"\xD83D"},
        {"only dots", u"..."},
        {"dots and a space", u". ."},
        {"a leading '-'", u"-rf"},
        {"trailing spaces", u"Notes   "},
    };
    const fs::path temp = client_folder() / "Temp", kept = dir_.path() / "kept";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(kept, ec);
        const fs::path work = temp / "jkk55934-00";
        fs::create_directories(work);
        write_file_text(work / "letter.txt", "as unpacked");
        write_file_text(work / "untouched.txt", "as unpacked");
        ASSERT_EQ(work_record::Write(utf8_to_u16(work.string()), c.title), 0);
        write_file_text(work / "letter.txt", "the user's edit");
        ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
        std::vector<unsigned> icons;
        std::vector<std::u16string> texts = start_and_cancel(&icons);
        ViewerSession::SetKeptFolder(u"");

        std::vector<fs::path> found = files_named(kept, "letter.txt");
        ASSERT_EQ(found.size(), 1u) << "the edit is in the kept folder";
        EXPECT_EQ(icons, std::vector<unsigned>{mb::ICONINFORMATION}) << "kept: nothing to warn of";
        EXPECT_EQ(read_file_text(found[0]), "the user's edit");
        EXPECT_TRUE(files_named(kept, "untouched.txt").empty());
        EXPECT_LE(found[0].parent_path().filename().string().size(), 255u);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(utf8_to_u16(found[0].parent_path().string())), std::u16string::npos)
            << u16_to_utf8(texts[0]);
        EXPECT_NE(texts[0].find(u"\nletter.txt"), std::u16string::npos);
        EXPECT_FALSE(fs::exists(work));
    }
}

// An edit whose keeping failed (the kept-files folder cannot be made) is not deleted by the
// exit nor by a reopening of its pack: the user is told why and where it is, and the next start
// that can keep it does, and names it.
TEST_F(ClientServerTest, AnEditThatCouldNotBeKeptSurvivesTheExitAndTheReopenAndIsKeptNextTime)
{
    struct Case {
        const char* what;
        int reopens; // how often the pack's work folder is freed for a new unpacking before the exit
    } cases[] = {
        {"crash, then an exit", 0},
        {"crash, a reopening of the pack, then an exit", 1},
        {"crash, three reopenings of the pack, each after a new edit, then an exit", 3},
    };
    const fs::path temp = client_folder() / "Temp", kept = dir_.path() / "kept";
    const fs::path blocked = dir_.path() / "a file" / "kept"; // under a file: no folder can be made
    write_file_text(dir_.path() / "a file", "");
    auto contents = [](const std::vector<fs::path>& files) {
        std::vector<std::string> out;
        for (const fs::path& file : files)
            out.push_back(read_file_text(file));
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(kept, ec);
        fs::remove_all(temp, ec);
        const fs::path work = temp / "jkk55934-00";
        std::vector<std::string> edits;
        auto edit = [&] {
            fs::create_directories(work);
            write_file_text(work / "letter.txt", "as unpacked");
            ASSERT_EQ(work_record::Write(utf8_to_u16(work.string()), u"Notes"), 0);
            edits.push_back("the user's edit " + std::to_string(edits.size()));
            write_file_text(work / "letter.txt", edits.back());
        };
        edit();
        ViewerSession::SetKeptFolder(utf8_to_u16(blocked.string()));
        for (int i = 0; i < c.reopens; ++i) {
            if (i > 0)
                edit();
            ScopedRecordingHooks hooks;
            EXPECT_TRUE(ViewerSession::FreeWorkFolder(utf8_to_u16(work.string())));
            EXPECT_FALSE(fs::exists(work)) << "the name is free for the new unpacking";
            ASSERT_EQ(hooks.message_boxes.size(), 1u);
            const std::u16string& text = hooks.message_boxes[0].text;
            EXPECT_NE(text.find(u"Not a directory"), std::u16string::npos) << u16_to_utf8(text);
            EXPECT_NE(text.find(u"\nletter.txt"), std::u16string::npos);
            EXPECT_EQ(hooks.message_boxes[0].type & mb::ICON_MASK, unsigned(mb::ICONEXCLAMATION));
        }
        std::sort(edits.begin(), edits.end());
        std::vector<unsigned> icons;
        std::vector<std::u16string> texts = start_and_cancel(&icons);
        std::vector<fs::path> left = files_named(temp, "letter.txt");
        EXPECT_EQ(contents(left), edits) << "every edit survives the exit";
        ASSERT_EQ(texts.size(), 1u) << "the start says it could not keep them";
        EXPECT_EQ(icons, std::vector<unsigned>{mb::ICONEXCLAMATION}) << "a failed keeping is a warning";
        EXPECT_NE(texts[0].find(u"Not a directory"), std::u16string::npos) << u16_to_utf8(texts[0]);
        for (const fs::path& file : left)
            EXPECT_NE(texts[0].find(utf8_to_u16(file.parent_path().string() + "\n")), std::u16string::npos)
                << "and where each is: " << u16_to_utf8(texts[0]);

        ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
        texts = start_and_cancel();
        ViewerSession::SetKeptFolder(u"");
        std::vector<fs::path> found = files_named(kept, "letter.txt");
        EXPECT_EQ(contents(found), edits) << "every edit kept at the next start";
        ASSERT_EQ(texts.size(), 1u);
        for (const fs::path& file : found)
            EXPECT_NE(texts[0].find(utf8_to_u16(file.parent_path().string() + "\n")), std::u16string::npos)
                << u16_to_utf8(texts[0]);
        EXPECT_TRUE(files_named(temp, "letter.txt").empty());
    }
}

// The viewer's No, or the end of the session, while the kept-files folder's disk has no room
// for the changed copy: the user is told that it could not be kept, the system's reason and
// where it is; no folder is left in the kept-files folder; the real exit leaves the copy, and
// the next start with room keeps it and names it.
TEST_F(ClientServerTest, AChangeTheKeptFolderHasNoRoomForSurvivesTheExitAndIsKeptNextTime)
{
    SmallDisk small(dir_.path() / "small", "1m");
    if (!small.mounted)
        GTEST_SKIP() << small.why_not;
    struct Case {
        const char* what;
        bool many;        // a pack's copy of many files (Pack details), else one file
        bool session_end; // the change is saved after the viewer returned and met at the session's end
    } cases[] = {
        {"one file, No clicked", false, false},
        {"a pack's copy, No clicked", true, false},
        {"one file, at the end of the session", false, true},
        {"a pack's copy, at the end of the session", true, true},
    };
    const fs::path temp = client_folder() / "Temp", full_kept = small.at / "kept", roomy_kept = dir_.path() / "kept";
    const std::string big(2u << 20, 'v'); // more than the small disk holds
    const fs::path viewer = dir_.path() / "viewer.sh";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(roomy_kept, ec);
        fs::remove_all(full_kept, ec);
        fs::create_directories(full_kept);
        write_file_text(viewer, c.session_end ? "#!/bin/sh\nexit 0\n" : "#!/bin/sh\nprintf ' edited' >> \"$1\"\n");
        ::chmod(viewer.c_str(), 0755);
        const fs::path work = temp / "jkk55934-00", file = work / "video.bin";

        CClientApp app; // its own UI hooks: real message boxes
        app.splash_min_ms = 0;
        app.show_login_history = [] {};
        QStringList texts;
        AnswerShownBoxes driver([&](QMessageBox* box) {
            texts << box->text();
            QAbstractButton* no = box->button(QMessageBox::No);
            QTest::mouseClick(no ? no : box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        app.login_prompt = [&](CMainFrame*) {
            // While the program runs: a pack's copy viewed, changed and not stored.
            fs::create_directories(work);
            write_file_text(file, big);
            if (c.many)
                write_file_text(work / "other.txt", "other");
            EXPECT_EQ(work_record::Write(utf8_to_u16(work.string()), u"Films"), 0);
            ViewerSession::SetKeptFolder(utf8_to_u16(full_kept.string()));
            ViewerSession::Options o = unstored_session(work, file, viewer);
            if (c.many) {
                o.files = {{u"video.bin", ViewerSession::Take(o.file)},
                           {u"other.txt", ViewerSession::Take(utf8_to_u16((work / "other.txt").string()))}};
                o.viewed = {o.file};
                o.kept_name = u"Films";
            }
            driver.start();
            EXPECT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
            if (c.session_end) {
                std::ofstream(file, std::ios::app) << " edited";
                ViewerSession::FinishSessions(); // Pack details closed, logout
            }
            ViewerSession::FinishSessions();
            driver.stop();
            return false; // the login cancelled: the program exits
        };
        EXPECT_EQ(app.Run(), 0);
        driver.stop();

        ASSERT_GE(texts.size(), 2) << "the question, then what became of the copy";
        EXPECT_TRUE(texts[0].contains(QStringLiteral("was changed"))) << texts[0].toStdString();
        const QString told = texts[1];
        for (const QString& part : {QStringLiteral("could not be kept"), QStringLiteral("No space left on device"),
                                    QString::fromStdString((c.many ? work : file).string())})
            EXPECT_TRUE(told.contains(part)) << part.toStdString() << " not in:\n" << told.toStdString();
        EXPECT_FALSE(told.contains(QStringLiteral(" is kept as"))) << told.toStdString();
        EXPECT_EQ(texts.filter(QStringLiteral("could not be kept")).size(), 1)
            << "said once for one content:\n" << texts.join(QStringLiteral("\n---\n")).toStdString();
        for (const QString& text : texts)
            EXPECT_FALSE(text.contains(QString::fromStdString(full_kept.string() + "/"))) << text.toStdString();
        EXPECT_TRUE(fs::is_empty(full_kept)) << "no folder is left in the kept-files folder";
        ASSERT_TRUE(fs::exists(file)) << "the copy survives the exit";
        EXPECT_EQ(read_file_text(file), big + " edited");

        // The next start, with room: the copy is kept and named.
        ViewerSession::SetKeptFolder(utf8_to_u16(roomy_kept.string()));
        std::vector<std::u16string> next = start_and_cancel();
        ViewerSession::SetKeptFolder(u"");
        std::vector<fs::path> found = files_named(roomy_kept, "video.bin");
        ASSERT_EQ(found.size(), 1u) << "kept at the next start";
        EXPECT_EQ(read_file_text(found[0]), big + " edited");
        EXPECT_TRUE(files_named(roomy_kept, "other.txt").empty()) << "a file as unpacked is not the user's";
        ASSERT_EQ(next.size(), 1u);
        EXPECT_NE(next[0].find(utf8_to_u16(found[0].parent_path().string())), std::u16string::npos)
            << u16_to_utf8(next[0]);
        EXPECT_NE(next[0].find(u"\nvideo.bin"), std::u16string::npos) << u16_to_utf8(next[0]);
        EXPECT_FALSE(fs::exists(work));
    }
}

namespace {

// A program of another user's (or another run) holding the single-instance lock of path while it
// lives, as a running instance does: flock(1) on the lock's file.
struct HeldLock {
    pid_t pid = -1;
    explicit HeldLock(const fs::path& lock)
    {
        fs::create_directories(lock.parent_path());
        const std::string file = lock.string() + ".(lock)";
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0 && ::flock(fd, LOCK_EX) == 0)
                ::pause();
            ::_exit(1);
        }
        // Held once another try fails.
        for (int i = 0; i < 200; ++i) {
            int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0)
                ::close(fd);
            if (held)
                return;
            ::usleep(10000);
        }
    }
    ~HeldLock()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

// Work folders are made wherever the program's temporary folder is: in a folder the settings
// name (program/temp_dir), in the system's temporary folder when the own one was refused, in the
// own folder of a run under another TMPDIR. An edit made there that could not be kept (the
// kept-files folder cannot be made) is said to stay for the next start; every next start keeps
// it and names it, whatever its own temporary folder is. A folder that has become a link or
// another user's, or that a running instance uses, is not touched until it is the user's own
// again or that instance has ended. One test a row.
namespace {

enum class WorkFoldersIn { SETTINGS, SYSTEM_AFTER_REFUSAL, OTHER_TMPDIR };
enum class AtNextStart { KEPT, NOW_A_LINK, NOW_ANOTHER_USERS, IN_USE };
struct RecoverCase {
    const char* name;
    const char* what;
    WorkFoldersIn where;
    AtNextStart then;
};
void PrintTo(const RecoverCase& c, std::ostream* os)
{
    *os << c.what;
}

class RecoverWorkFoldersTest : public ClientServerTest, public ::testing::WithParamInterface<RecoverCase> {};

TEST_P(RecoverWorkFoldersTest, EveryStartRecoversEveryFolderTheProgramMadeWorkFoldersIn)
{
    using enum WorkFoldersIn;
    using enum AtNextStart;
    const RecoverCase& c = GetParam();
    if (c.then == NOW_ANOTHER_USERS && ::geteuid() != 0)
        GTEST_SKIP() << c.what << ": giving a folder to another user needs root";
    const fs::path kept = dir_.path() / "kept", blocked = dir_.path() / "a file" / "kept";
    write_file_text(dir_.path() / "a file", "");
    const fs::path viewer = dir_.path() / "viewer.sh";
    write_file_text(viewer, "#!/bin/sh\nprintf ' edited' >> \"$1\"\n");
    ::chmod(viewer.c_str(), 0755);
    const fs::path root = dir_.path() / "row";
    const fs::path settings_temp = root / "settings temp", other_tmpdir = root / "tmp-a";
    fs::create_directories(settings_temp);
    fs::create_directories(other_tmpdir);
    std::error_code ec;
    fs::remove_all(client_folder(), ec);
    fs::remove_all(kept, ec);

    // The run that leaves the edit.
    fs::path file;
    std::u16string lock_of_run;
    std::vector<std::u16string> told;
    {
        ScopedEnv tmpdir;
        if (c.where == OTHER_TMPDIR)
            tmpdir.set("TMPDIR", other_tmpdir.string());
        if (c.where == SYSTEM_AFTER_REFUSAL) {
            fs::create_directories(client_folder());
            fs::create_directory_symlink(root, client_folder() / "Temp");
        }
        ScopedRecordingHooks hooks;
        hooks.answers = {id::NO};
        CClientApp app;
        app.install_hooks = false;
        app.splash_min_ms = 0;
        app.show_login_history = [] {};
        lock_of_run = CClientApp::LockPath();
        app.login_prompt = [&](CMainFrame*) {
            if (c.where == SETTINGS) {
                std::lock_guard<std::recursive_mutex> guard(g_config.lock());
                EXPECT_EQ(g_config.document().set_text_h0("Config/program/temp_dir", settings_temp.c_str()), 0);
            }
            // A viewed file whose change the user did not store, and that cannot be kept.
            const fs::path work = fs::path(u16_to_utf8(client_work_folder())) / "jkk55934-00";
            file = work / "letter.txt";
            fs::create_directories(work);
            write_file_text(file, "as unpacked");
            write_file_text(work / "untouched.txt", "as unpacked");
            EXPECT_EQ(work_record::Write(utf8_to_u16(work.string()), u"Notes"), 0);
            ViewerSession::SetKeptFolder(utf8_to_u16(blocked.string()));
            ViewerSession::Options o = unstored_session(work, file, viewer);
            EXPECT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
            ViewerSession::FinishSessions();
            return false; // the login cancelled: the program exits
        };
        EXPECT_EQ(app.Run(), 0);
        ViewerSession::SetKeptFolder(u"");
        for (const auto& box : hooks.message_boxes)
            told.push_back(box.text);
        if (c.where == SYSTEM_AFTER_REFUSAL)
            fs::remove(client_folder() / "Temp");
    }
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(read_file_text(file), "as unpacked edited") << "the edit survived its run";
    const std::u16string says_it_stays = u"\n" + utf8_to_u16(file.string()) + u"\nand the next start keeps it";
    ASSERT_TRUE(std::any_of(told.begin(), told.end(), [&](const std::u16string& t) {
        return t.find(says_it_stays) != std::u16string::npos;
    })) << "the run said where it stays and that the next start keeps it";

    // The next start, under the fixture's own TMPDIR.
    fs::path folder = file.parent_path().parent_path();
    std::unique_ptr<HeldLock> running;
    if (c.then == NOW_A_LINK) {
        fs::rename(folder, root / "moved");
        fs::create_directory_symlink(root / "moved", folder);
        file = root / "moved" / file.parent_path().filename() / file.filename();
    }
    if (c.then == NOW_ANOTHER_USERS)
        ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    if (c.then == IN_USE)
        running = std::make_unique<HeldLock>(u16_to_utf8(lock_of_run));
    ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
    std::vector<std::u16string> next = start_and_cancel();
    ViewerSession::SetKeptFolder(u"");
    std::vector<fs::path> found = files_named(kept, "letter.txt");
    if (c.then != KEPT) {
        EXPECT_TRUE(found.empty()) << "nothing taken from a folder not trusted or in use";
        EXPECT_EQ(read_file_text(file), "as unpacked edited");
        EXPECT_TRUE(next.empty());
        // Once the folder is the user's own again, or that run has ended, a start keeps it.
        running.reset();
        if (c.then == NOW_A_LINK) {
            fs::remove(folder);
            fs::rename(root / "moved", folder);
            file = folder / file.parent_path().filename() / file.filename();
        }
        if (c.then == NOW_ANOTHER_USERS)
            ASSERT_EQ(::chown(folder.c_str(), ::getuid(), ::getgid()), 0);
        ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
        next = start_and_cancel();
        ViewerSession::SetKeptFolder(u"");
        found = files_named(kept, "letter.txt");
    }
    ASSERT_EQ(found.size(), 1u) << "the next start kept the edit";
    EXPECT_EQ(read_file_text(found[0]), "as unpacked edited");
    EXPECT_TRUE(files_named(kept, "untouched.txt").empty()) << "a copy as unpacked is no file of the user's";
    ASSERT_EQ(next.size(), 1u) << "and said so";
    EXPECT_NE(next[0].find(utf8_to_u16(found[0].parent_path().string() + "\n")), std::u16string::npos)
        << u16_to_utf8(next[0]);
    EXPECT_NE(next[0].find(u"\nletter.txt"), std::u16string::npos) << u16_to_utf8(next[0]);
    EXPECT_FALSE(fs::exists(file.parent_path())) << "its work folder is gone";
    // A start after that finds nothing more.
    EXPECT_TRUE(start_and_cancel().empty());
}

const RecoverCase kRecoverCases[] = {
    {"SettingsFolder", "a folder the settings name", WorkFoldersIn::SETTINGS, AtNextStart::KEPT},
    {"SystemFolderAfterTheOwnWasRefused", "the system's folder after the own one was refused (a link)",
     WorkFoldersIn::SYSTEM_AFTER_REFUSAL, AtNextStart::KEPT},
    {"OwnFolderUnderAnotherTmpdir", "the own folder of a run under another TMPDIR", WorkFoldersIn::OTHER_TMPDIR,
     AtNextStart::KEPT},
    {"SettingsFolderNowALink", "a folder the settings named that is now a link", WorkFoldersIn::SETTINGS,
     AtNextStart::NOW_A_LINK},
    {"SettingsFolderNowAnotherUsers", "a folder the settings named that is now another user's",
     WorkFoldersIn::SETTINGS, AtNextStart::NOW_ANOTHER_USERS},
    {"OwnFolderUnderAnotherTmpdirWhileThatRunRuns", "the own folder of a run under another TMPDIR, while that run still runs",
     WorkFoldersIn::OTHER_TMPDIR, AtNextStart::IN_USE},
};

INSTANTIATE_TEST_SUITE_P(Rows, RecoverWorkFoldersTest, ::testing::ValuesIn(kRecoverCases),
                         [](const ::testing::TestParamInfo<RecoverCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Adds a line to the user's list of folders runs made work folders in, as a start of a run with
// that lock notes it.
void note_in_settings(const fs::path& folder, const fs::path& lock)
{
    std::vector<char16_t> buf(SETTINGS_VALUE_MAX, 0);
    std::u16string text;
    if (reg_load_string(u"WorkFolders", buf.data(), buf.size()) == 0)
        text = buf.data();
    text += utf8_to_u16(folder.string()) + u"\t" + utf8_to_u16(lock.string()) + u"\n";
    ASSERT_EQ(reg_save_string(u"WorkFolders", text.c_str()), 0);
}

} // namespace

// A folder the start took over may be taken by an instance started since (another TMPDIR, the
// same settings folder): the exit must leave what that instance's viewer holds open.
TEST_F(ClientServerTest, AnExitLeavesAWorkFolderOfAnInstanceStartedSinceAlone)
{
    const fs::path shared = dir_.path() / "settings temp";
    const fs::path other_lock = dir_.path() / "tmp-b" / "Osmundel" / "Osmundel";
    fs::create_directories(shared);
    std::error_code ec;
    fs::remove_all(client_folder(), ec);
    // A run whose settings name the folder: its exit notes it.
    start_and_cancel(nullptr, [&] {
        std::lock_guard<std::recursive_mutex> guard(g_config.lock());
        EXPECT_EQ(g_config.document().set_text_h0("Config/program/temp_dir", shared.c_str()), 0);
    });
    // The next run takes it over at its start. Then another instance starts (under another
    // TMPDIR, so with a lock of its own), notes the folder and opens a pack there: its viewer's
    // editor holds letter.txt, still as unpacked.
    std::unique_ptr<HeldLock> other = std::make_unique<HeldLock>(other_lock);
    fs::path file;
    // The first run ends while the other still runs.
    start_and_cancel(nullptr, [&] {
        note_in_settings(shared, other_lock);
        const fs::path work = shared / "jkk55934-00";
        fs::create_directories(work);
        ::chmod(work.c_str(), 0700);
        file = work / "letter.txt";
        write_file_text(file, "as unpacked");
        EXPECT_EQ(work_record::Write(utf8_to_u16(work.string()), u"Notes"), 0);
    });
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(fs::exists(file)) << "the exit deleted a file the running instance's editor has open";
    EXPECT_TRUE(fs::exists(file.parent_path())) << "the exit removed the running instance's work folder";
}

// The list of noted folders holds 32. An edit that could not be kept stays in its folder for
// the next start; noting one more folder must not drop the one that holds it.
TEST_F(ClientServerTest, AFullListOfNotedFoldersKeepsTheOneWithAnUnkeptEdit)
{
    const fs::path shared = dir_.path() / "settings temp", elsewhere = dir_.path() / "elsewhere";
    const fs::path kept = dir_.path() / "kept", blocked = dir_.path() / "a file" / "kept";
    write_file_text(dir_.path() / "a file", "");
    fs::create_directories(shared);
    fs::create_directories(elsewhere);
    std::error_code ec;
    fs::remove_all(client_folder(), ec);
    const fs::path work = shared / "jkk55934-00", file = work / "letter.txt";
    // A run left an edit in a folder its settings named, marked for the next start because the
    // kept folder could not be made; the list also names 31 folders that are links now (they
    // stay noted until they are the user's own again).
    start_and_cancel(nullptr, [&] {
        leave_unkept_edit(work, file);
        EXPECT_EQ(reg_save_string(u"WorkFolders", nullptr), 0);
        note_in_settings(shared, fs::path(u16_to_utf8(CClientApp::LockPath())));
        for (int i = 0; i < 31; ++i) {
            const fs::path link = dir_.path() / ("link-" + std::to_string(i));
            fs::create_directory_symlink(elsewhere, link);
            note_in_settings(link, dir_.path() / "gone" / "Osmundel");
        }
    });
    // A start while the kept folder still cannot be made: the edit stays and is said to.
    ViewerSession::SetKeptFolder(utf8_to_u16(blocked.string()));
    start_and_cancel();
    ViewerSession::SetKeptFolder(u"");
    ASSERT_EQ(read_file_text(file), "the user's edit");
    // The next start with room keeps it.
    ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
    std::vector<std::u16string> told = start_and_cancel();
    ViewerSession::SetKeptFolder(u"");
    EXPECT_EQ(files_named(kept, "letter.txt").size(), 1u) << "the folder with the edit was dropped from the list";
    EXPECT_FALSE(told.empty()) << "nothing named the edit";
}

// When the own temporary folder is refused, work folders are made in the system's, which for a
// user who is not root is a sticky folder root owns (/tmp): nobody else can rename or replace a
// work folder of the user's own there. An edit left there that could not be kept is said to be
// kept by the next start; a start must then keep it.
TEST_F(ClientServerTest, AnEditLeftInASystemFolderOfAnotherOwnerIsKeptNextStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    const fs::path system = dir_.path() / "system tmp", kept = dir_.path() / "kept";
    fs::create_directories(system);
    ASSERT_EQ(::chmod(system.c_str(), 01777), 0);
    std::error_code ec;
    fs::remove_all(client_folder(), ec);
    const fs::path work = system / "jkk55934-00", file = work / "letter.txt";
    // The run that left it: its folder noted with its lock, the edit marked for the next start.
    start_and_cancel(nullptr, [&] {
        leave_unkept_edit(work, file);
        note_in_settings(system, fs::path(u16_to_utf8(CClientApp::LockPath())));
    });
    // The system's folder belongs to another user (as /tmp belongs to root).
    ASSERT_EQ(::chown(system.c_str(), 4242, 4242), 0);
    ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
    std::vector<std::u16string> told = start_and_cancel();
    ViewerSession::SetKeptFolder(u"");
    ASSERT_EQ(::chown(system.c_str(), ::getuid(), ::getgid()), 0);
    EXPECT_EQ(files_named(kept, "letter.txt").size(), 1u) << "no start keeps the edit it promised to keep";
    EXPECT_FALSE(told.empty()) << "nothing named the edit";
}

// The lock a noted folder's line names may no longer be a lock of the program's (the folder of a
// run under another TMPDIR removed, and a folder of the user's, or of another user's, made there
// since; the settings edited). A start that asks whether a run still uses the folder must not
// delete a file that happens to lie at that lock's name.
TEST_F(ClientServerTest, AStartLeavesAFileAtANotedLocksNameAlone)
{
    const fs::path shared = dir_.path() / "settings temp", documents = dir_.path() / "documents";
    fs::create_directories(shared);
    fs::create_directories(documents);
    std::error_code ec;
    fs::remove_all(client_folder(), ec);
    const fs::path users = documents / "Osmundel.(lock)";
    start_and_cancel(nullptr, [&] {
        note_in_settings(shared, documents / "Osmundel");
    });
    write_file_text(users, "the user's file");
    start_and_cancel();
    ASSERT_TRUE(fs::exists(users)) << "the start deleted a file outside every folder of the program's";
    EXPECT_EQ(read_file_text(users), "the user's file");
}

TEST_F(ClientServerTest, ATemporaryFolderThatIsALinkIsNotUsed)
{
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    write_file_text(elsewhere / "77_1.~~~", "not ours to remove");
    fs::create_directories(client_folder());
    fs::create_directory_symlink(elsewhere, client_folder() / "Temp");
    ScopedRecordingHooks hooks;
    CClientApp app;
    char16_t work[PATH_BUF_UNITS] = {};
    EXPECT_TRUE(get_work_dir(work, PATH_BUF_UNITS) != 0 || std::u16string(work) != CClientApp::TempFolder());
    EXPECT_EQ(read_file_text(elsewhere / "77_1.~~~"), "not ours to remove");

    // The program runs on with the folder it fell back to, and ends: its exit empties no folder
    // but its own, neither the fallback (the system's temporary folder) nor the link's target.
    std::vector<fs::path> folders{elsewhere};
    if (get_work_dir(work, PATH_BUF_UNITS) == 0)
        folders.push_back(fs::path(u16_to_utf8(work)));
    for (const fs::path& folder : folders) {
        fs::create_directories(folder / "osm-exit-check");
        fs::create_symlink("nowhere", folder / "osm-exit-check-link");
        write_file_text(folder / "osm-exit-check-78_1.~~~", "a file of another program");
    }
    app.install_hooks = false;
    app.splash_min_ms = 0;
    app.login_prompt = [](CMainFrame*) { return false; };
    EXPECT_EQ(app.Run(), 0);
    for (const fs::path& folder : folders) {
        SCOPED_TRACE(folder.string());
        EXPECT_TRUE(fs::is_symlink(folder / "osm-exit-check-link"));
        EXPECT_TRUE(fs::exists(folder / "osm-exit-check-78_1.~~~"));
        EXPECT_TRUE(fs::is_directory(folder / "osm-exit-check"));
        std::error_code ec;
        fs::remove(folder / "osm-exit-check-link", ec);
        fs::remove(folder / "osm-exit-check-78_1.~~~", ec);
        fs::remove(folder / "osm-exit-check", ec);
    }
    EXPECT_EQ(read_file_text(elsewhere / "77_1.~~~"), "not ours to remove");
}

TEST_F(ClientServerTest, WindowClosedByAnExchangeDuringStartUpEndsIt)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    PumpingHooks hooks;
    CClientApp app;
    app.install_hooks = false;
    app.splash_min_ms = 100;
    // The login succeeds, but its reply carried a mandatory form that the user declined: the
    // main window is asked to close (posted), which happens before the next start-up step.
    app.login_prompt = [&](CMainFrame* frame) {
        if (login(u"alice", u"secret") != 0)
            return false;
        QMetaObject::invokeMethod(frame, [frame] { frame->close(); }, Qt::QueuedConnection);
        QApplication::processEvents();
        return true;
    };
    app.show_login_history = [] { ADD_FAILURE() << "start-up went on after the window closed"; };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(app.Steps(), steps({"lock", "config", "dataman", "splash", "main window", "login", "logout", "unlock"}));
    EXPECT_FALSE(DataMan::is_logged_in());
}

TEST_F(ClientServerTest, ASecondStartBringsTheRunningWindowToTheFront)
{
    write_file_text(client_folder() / "Trace.log", "an older run\n");
    // The first instance runs in this process, its window minimised behind the login prompt; the
    // program started again under the same account asks it to come to the front.
    CClientApp app;
    app.install_hooks = false;
    app.splash_min_ms = 0;
    std::string output;
    int second_rc = -1;
    bool raised = false;
    app.login_prompt = [&](CMainFrame* frame) {
        frame->showMinimized();
        second_rc = run_command("QT_QPA_PLATFORM=offscreen '" + std::string(OSM_CLIENT_PROGRAM) + "' 2>&1", &output);
        QElapsedTimer waited;
        waited.start();
        auto seen = [&] {
            const auto& s = app.Steps();
            return std::find(s.begin(), s.end(), "raised by a later start") != s.end();
        };
        while (!seen() && waited.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        raised = !frame->isMinimized();
        return false;
    };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(second_rc, 0) << output;
    EXPECT_TRUE(raised) << "the running window is shown again";
    EXPECT_EQ(app.Steps(), steps({"lock", "config", "dataman", "splash", "main window", "raised by a later start",
                                   "login cancelled", "logout", "unlock"}));
    std::string trace = read_file_text(client_folder() / "Trace.log");
    EXPECT_NE(trace.find("lock refused"), std::string::npos) << trace;
    EXPECT_NE(trace.find("running instance shown"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("splash"), std::string::npos) << "no window of its own";
}

TEST(ClientApp, HelpFileFollowsTheLanguage)
{
    for (auto [language, name] : {std::pair{0u, "help/OsmundelEN.html"}, {1u, "help/OsmundelHU.html"}}) {
        rc_set_language(language);
        CClientApp::SetHelpFilePath();
        EXPECT_TRUE(CClientApp::HelpFilePath().endsWith(QLatin1String("/") + QLatin1String(name)))
            << CClientApp::HelpFilePath().toStdString();
    }
    rc_set_language(0);
}

TEST(SplashWnd, MinimumTimeAndDestroy)
{
    {
        CSplashWnd none;
        EXPECT_FALSE(none.Create(nullptr, 1)) << "an unknown picture";
        none.WaitMinDisplayTime(60000); // returns at once without a window
        EXPECT_TRUE(none.DestroyWindow());
        EXPECT_TRUE(none.DestroyWindow());
    }
    CSplashWnd splash;
    ASSERT_TRUE(splash.Create(nullptr, CSplashWnd::BITMAP_ID));
    ASSERT_TRUE(splash.window());
    EXPECT_TRUE(splash.window()->isVisible());
    EXPECT_EQ(splash.window()->pixmap().size(), QSize(400, 300));
    EXPECT_EQ(CSplashWnd::VersionLine(), QStringLiteral("Osmundel  Version 1.0.8"));
    splash.WaitMinDisplayTime(150);
    EXPECT_GE(splash.ElapsedMs(), 150);
    EXPECT_TRUE(splash.DestroyWindow());
    EXPECT_FALSE(splash.IsShown());
    EXPECT_TRUE(splash.DestroyWindow()) << "a second destroy is harmless";
}

TEST(AboutDlg, TextsFollowTheLanguage)
{
    RcTableView saved = rc_installed_table();
    rc_install_table(client_rc_rows, client_rc_row_count);
    struct Case {
        unsigned language;
        const char* title;
        const char* web;
        const char* ok;
        const char* version;
        const char* notice;
    } cases[] = {
        {0, "About Osmundel", "Website: ", "OK", "Osmundel Version 1.0.8", "Client-side encrypted file vault."},
        {1, "A(z) Osmundel névjegye", "Weboldal: ", "Rendben", "Osmundel 1.0.8 verzió",
         "Kliensoldalon titkosított fájltároló."},
    };
    for (const Case& c : cases) {
        rc_set_language(c.language);
        CAboutDlg dlg;
        EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(dlg.VersionLabel()->text(), QString::fromUtf8(c.version));
        EXPECT_EQ(dlg.findChild<QLabel*>(QStringLiteral("label26292"))->text(), QString::fromUtf8(c.notice));
        EXPECT_EQ(dlg.findChild<QLabel*>(QStringLiteral("label26293"))->text(), QString::fromUtf8(c.web));
        EXPECT_EQ(dlg.OkButton()->text(), QString::fromUtf8(c.ok));
        QTimer::singleShot(0, dlg.OkButton(), &QPushButton::click);
        EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    }
    rc_set_language(0);
    rc_install_table(saved.rows, saved.count);
}

TEST(ClientUiHooks, ReachTheMainWindowAndShowServerTextsPlain)
{
    RcTableView saved = rc_installed_table();
    rc_install_table(client_rc_rows, client_rc_row_count);
    TempDir dir;
    ScopedEnv env("XDG_CONFIG_HOME", dir.str());
    CMainFrame frame;
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.show();
    ClientUiHooks hooks;
    UiHooks* previous = install_ui_hooks(&hooks);

    // Without a window the hooks do nothing.
    hooks.set_status_text(u"nobody");
    hooks.close_main_window(0);
    hooks.set_frame(&frame);

    hooks.set_status_text(u"Connecting <b>now</b>");
    EXPECT_EQ(frame.statusBar()->currentMessage(), QStringLiteral("Connecting <b>now</b>"));
    hooks.set_status_progress(140);
    EXPECT_EQ(frame.StatusProgress()->value(), 100);
    hooks.refresh_tree();
    EXPECT_EQ(frame.TreeRefreshes(), 1);
    // Closing is posted: the code that asked still has its window.
    {
        CMainFrame other;
        ASSERT_EQ(other.OnCreate(), 0);
        other.show();
        hooks.set_frame(&other);
        hooks.close_main_window(0);
        EXPECT_FALSE(other.IsDestroyed());
        ASSERT_TRUE(process_until([&] { return other.IsDestroyed(); }));
        hooks.set_frame(&frame);
    }

    // While the window is disabled for a wait, a close waits too.
    hooks.set_main_window_enabled(false);
    EXPECT_FALSE(frame.isEnabled());
    EXPECT_TRUE(CClientApp::IsBusy());
    frame.close();
    QApplication::processEvents();
    EXPECT_FALSE(frame.IsDestroyed());
    hooks.set_main_window_enabled(true);
    EXPECT_TRUE(frame.isEnabled());
    EXPECT_FALSE(CClientApp::IsBusy());
    ASSERT_TRUE(process_until([&] { return frame.IsDestroyed(); }));
    EXPECT_FALSE(hooks.relogin(u"admin", u"Admin")) << "without a re-login dialog the user gives up";

    // A server form: its text as plain text under "Important message"; OK confirms.
    for (auto [button, answer] : {std::pair{QMessageBox::Ok, true}, {QMessageBox::Cancel, false}}) {
        QString seen_title;
        Qt::TextFormat seen_format = Qt::AutoText;
        QTimer::singleShot(0, [&, button = button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            seen_title = box->windowTitle();
            seen_format = box->textFormat();
            box->button(button)->click();
        });
        EXPECT_EQ(hooks.show_server_form(u"<h1>Read this</h1>"), answer);
        EXPECT_EQ(seen_title, QStringLiteral("Important message"));
        EXPECT_EQ(seen_format, Qt::PlainText);
    }

    install_ui_hooks(previous);
    rc_install_table(saved.rows, saved.count);
}
