// The session dialogs: re-login against the real server (a wrong password keeps the dialog open;
// success stores the session password; the user's whole name and the title show), the password
// change rules and dialog, and the login history.
#include "../server/ClientServerFixture.h"
#include "fit_test_support.h"
#include "RecordingUiHooks.h"
#include "TestSupport.h"
#include "client/SharedControls.h"
#include "client/dialogs/LoginListDlg.h"
#include "client/dialogs/PassModifyDlg.h"
#include "client/dialogs/ReLoginDlg.h"
#include "Sys/SysTime.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "xml/StrUtil.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

namespace {

namespace fs = std::filesystem;

// Reads the session password out of g_config into a zeroed buffer, passing null for the other
// three outputs. The tests compare the result before and after a dialog to see whether that dialog
// stored a password.
std::string session_password()
{
    char password[Config::SESSION_PASSWORD_BUF] = {};
    g_config.get_session(nullptr, nullptr, nullptr, password);
    return password;
}

// Installs the client resource table and language 0 for as long as the object lives, so the
// dialogs' texts are the English ones the tests expect. The destructor reinstalls whatever table
// was there before, but it leaves the language as it is.
class TableEnv {
public:
    TableEnv()
    {
        // Taken before the install below, so the destructor can put back the earlier table.
        saved_ = rc_installed_table();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
    }
    ~TableEnv() { rc_install_table(saved_.rows, saved_.count); }
    RcTableView saved_{};
};

} // namespace

// The pair "abc"/"abd" is too short and also mismatched, yet it expects the mismatch code. That
// case is what shows the mismatch is tested first. Long-enough matching pairs give 0.
TEST(PassModifyRules, MismatchIsCheckedBeforeLength)
{
    struct Case {
        std::u16string new_password, confirmation;
        // The expected result of check: 0 when the pair passes, otherwise the code of the text to
        // show.
        uint32_t text;
    } cases[] = {
        {u"abcdef", u"abcdef", 0},
        {u"abcde", u"abcde", 27424},
        {u"abc", u"abd", 27423},
        {u"abcdef", u"abcdeF", 27423},
        {u"", u"", 27424},
        {u"abcdefghijklmnop", u"abcdefghijklmnop", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PassModifyRules::check(c.new_password, c.confirmation), c.text);
}

TEST(PassModifyDialog, SuccessStoresTheNewSessionPasswordAndFailureKeepsItOpen)
{
    TableEnv env;
    ScopedRecordingHooks hooks;
    // Seeds a known old password so the test can tell whether the dialog replaced it.
    g_config.set_session(nullptr, nullptr, nullptr, "oldpw1");
    std::vector<std::pair<std::u16string, std::u16string>> calls;
    // The fake changer captures this by reference, so setting it to 0 later changes the server's
    // answer for the next OnOK. A nonzero answer is treated as a refusal.
    int answer = 1;
    // Stands in for the server call and records each old/new pair it receives, so the test can
    // count what was sent.
    set_own_password_changer([&](const char16_t* o, const char16_t* n) {
        calls.emplace_back(o, n);
        return answer;
    });
    CPassModifyDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Modify password");
    EXPECT_TRUE(dlg.explanation()->text().endsWith("at least 6 characters long."));
    dlg.show();

    dlg.old_field()->setText("oldpw1");
    dlg.new_field()->setText("short");
    dlg.confirm_field()->setText("other");
    // The entries are mismatched and also only 5 characters long. Only the mismatch box appears,
    // because each OnOK reports the first rule that fails.
    dlg.OnOK();
    dlg.confirm_field()->setText("short");
    // Now the entries match but are still short, so the second box is the length rule.
    dlg.OnOK();
    ASSERT_EQ(hooks.message_boxes.size(), 2u);
    EXPECT_EQ(hooks.message_boxes[0].text, u"Your new password entries do not match.");
    EXPECT_EQ(hooks.message_boxes[1].text, u"Your password has to be at least 6 characters long.");
    EXPECT_TRUE(calls.empty()) << "nothing is sent before the checks pass";

    dlg.new_field()->setText("newpw12");
    dlg.confirm_field()->setText("newpw12");
    dlg.OnOK(); // the server refuses
    // A refused change keeps the dialog open and leaves the stored session password untouched.
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(session_password(), "oldpw1");
    answer = 0;
    dlg.OnOK();
    // Only an accepted change closes the dialog and stores the new password as the session
    // password.
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(session_password(), "newpw12");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].first, u"oldpw1");
    EXPECT_EQ(calls[1].second, u"newpw12");
    // Resets the hook and the global session so later tests don't call into this test's lambda or
    // see its passwords.
    set_own_password_changer(nullptr);
    g_config.set_session("", "", "", "");
}

TEST(LoginListRows, TimesAsStoredAndStatusTexts)
{
    TableEnv env;
    xml list;
    list.create_h0("login_list");
    list.append_h0("login_list/login");
    // The test relies on set_text_h0 reaching the login that was just appended.
    list.set_text_h0("login_list/login/local_time", "2024-01-15T08:30:00Z");
    list.set_text_h0("login_list/login/server_time", "2024-01-15T07:30:00Z");
    list.set_int_h0("login_list/login/status_code", 0);
    list.append_h0("login_list/login");
    list.set_text_h0("login_list/login/local_time", "");
    list.set_text_h0("login_list/login/server_time", "2024-02-01T10:00:00Z");
    list.set_int_h0("login_list/login/status_code", 26232);
    std::vector<LoginListRow> rows = login_list_rows(list);
    ASSERT_EQ(rows.size(), 2u);
    SysTime t{};
    char expected[64] = {};
    // The expected text formats the parsed time without any time zone conversion. So the row shows
    // the stored local_time exactly as stored.
    time_format(time_parse("2024-01-15T08:30:00Z", &t), expected, "date shorttime");
    EXPECT_EQ(u16_to_utf8(rows[0].local_time), expected) << "no conversion to local time";
    EXPECT_EQ(rows[0].status, u"OK");
    // An empty local_time gives an empty cell rather than a formatted default time.
    EXPECT_EQ(rows[1].local_time, u"");
    // A nonzero status code gets its own text from the table instead of "OK".
    EXPECT_EQ(rows[1].status, u"Login error.");
}

// alice logged in with her user area open.
class SessionServerTest : public client_server_test::ClientServerFixture<> {
protected:
    void SetUp() override
    {
        ClientServerFixture::SetUp();
        // A fatal failure in SetUp stops the fixture, so no test body runs without a server and a
        // logged-in alice.
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(login(u"alice", u"secret"), 0) << get_error_code();
        ASSERT_EQ(DataMan::open_cur_user(), 0);
    }
};

TEST_F(SessionServerTest, ReloginStaysOpenOnAWrongPasswordAndStoresTheRightOne)
{
    // A sentinel that only a successful relogin may replace.
    g_config.set_session(nullptr, nullptr, nullptr, "stale");
    {
        // Scoped, so this dialog is gone before run_relogin_dialog opens its own.
        // activeModalWidget then finds only the new one.
        CReLoginDlg dlg(nullptr, u"alice", u"Name of alice");
        EXPECT_EQ(dlg.windowTitle(), "Please, relogin!");
        EXPECT_EQ(dlg.login_field()->text(), "alice");
        EXPECT_EQ(dlg.name_field()->text(), "Name of alice");
        dlg.show();
        dlg.password_field()->setText("wrong");
        // The wrong password is checked against the real server. The refusal keeps the dialog open
        // and does not touch the session password.
        dlg.OnOK();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_FALSE(hooks_.message_boxes.empty()) << "DataMan reports the refusal";
        EXPECT_EQ(session_password(), "stale");
        // The refused text is left selected, so typing replaces it instead of appending to it.
        EXPECT_EQ(dlg.password_field()->selectedText(), "wrong") << "the refused password is selected";
        QTest::keyClicks(dlg.password_field(), "secret");
        EXPECT_EQ(dlg.password_field()->text(), "secret") << "what is typed replaces it";
        dlg.reject();
    }
    // run_relogin_dialog blocks in a modal loop. This queued call runs once that loop starts,
    // finds the dialog and presses OK.
    QTimer::singleShot(0, [] {
        auto* dlg = qobject_cast<CReLoginDlg*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dlg);
        dlg->password_field()->setText("secret");
        dlg->ok_button()->click();
    });
    // True only when the server accepted the password typed into the dialog.
    EXPECT_TRUE(run_relogin_dialog(nullptr, u"alice", u"Name of alice"));
    EXPECT_EQ(session_password(), "secret");
    EXPECT_TRUE(DataMan::is_logged_in());

    QTimer::singleShot(0, [] {
        // If no modal dialog is open, nothing is clicked.
        if (auto* dlg = qobject_cast<CReLoginDlg*>(QApplication::activeModalWidget()))
            dlg->reject();
    });
    // Cancelling the dialog gives false.
    EXPECT_FALSE(run_relogin_dialog(nullptr, u"alice", u"Name of alice"));
}

TEST_F(SessionServerTest, ReloginShowsTheWholeNameFromItsFirstLetterAndItsTitle)
{
    fit_test::ScopedDisplayName display_name;
    // An administrator gives alice the longest name a user may have; she logs in again.
    const std::string long_name = "Alexandra Wintergreen-Osmundel Admin.";
    // alice must log out, because only the admin session can change her name.
    DataMan::logout();
    ASSERT_EQ(login_with_areas(u"admin", u"PASSWORD"), 0) << get_error_code();
    {
        xml ref, rights;
        ASSERT_EQ(DataMan::get_user_data(u"alice", u"Osmundel", &ref, &rights), 0) << get_error_code();
        xml work;
        work.create_h0("user");
        work.copy_subtree_h0("user", &ref, "user");
        // Records the name change against the reference copy; modify_user_data then sends it to
        // the server.
        ASSERT_EQ(work.set_text_diff_h0(&ref, "user/name", long_name.c_str()), 0);
        ASSERT_EQ(DataMan::modify_user_data(&work), 0) << get_error_code();
    }
    DataMan::logout();
    // Logging in again makes the session pick up the new name, which the relogin request then
    // carries.
    ASSERT_EQ(login(u"alice", u"secret"), 0) << get_error_code();
    ASSERT_EQ(DataMan::open_cur_user(), 0);

    struct Case {
        const char* name;
        unsigned language;
    } cases[] = {{"English", 0}, {"Hungarian", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rc_set_language(c.language);
        // Cleared so that back() and the size check below see only this round's request.
        hooks_.relogin_requests.clear();
        // The session asks for the password again, as after the server dropped it: the dialog
        // shows what the session knows of the user, and the password is typed into it.
        hooks_.on_relogin = [&] {
            // Queued before run_relogin_dialog enters its modal loop. The references to c and
            // long_name stay valid, because the loop ends within this iteration.
            QTimer::singleShot(0, [&] {
                auto* dlg = qobject_cast<CReLoginDlg*>(QApplication::activeModalWidget());
                ASSERT_TRUE(dlg);
                EXPECT_EQ(dlg->name_field()->text().toStdString(), long_name);
                fit_test::expect_field_shows_whole(dlg->login_field(), c.name);
                fit_test::expect_field_shows_whole(dlg->name_field(), c.name);
                fit_test::expect_title_fits(dlg, c.name);
                QTest::keyClicks(dlg->password_field(), "secret");
                QTest::mouseClick(dlg->ok_button(), Qt::LeftButton);
            });
            // The hook runs after the request is recorded. So back() holds the login and name the
            // session knows for this ask_relogin.
            const RecordingUiHooks::ReloginRequest& r = hooks_.relogin_requests.back();
            return run_relogin_dialog(nullptr, r.user_login_name, r.user_name);
        };
        // 0 once the password typed into the dialog was accepted.
        EXPECT_EQ(DataMan::ask_relogin(), 0);
        // Cleared so nothing later calls a lambda that refers to this iteration's locals.
        hooks_.on_relogin = nullptr;
        ASSERT_EQ(hooks_.relogin_requests.size(), 1u);
        EXPECT_EQ(session_password(), "secret");
    }
    rc_set_language(0);
}

TEST_F(SessionServerTest, LoginHistoryShowsTheServersList)
{
    xml copy;
    // The server's list of logins, which the dialog must show row for row.
    ASSERT_EQ(DataMan::copy_login_list(&copy), 0);
    int logins = 0;
    copy.count_h0("login_list/login", &logins);
    ASSERT_GT(logins, 0) << "the login itself is on the list";
    CLoginListDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Login info");
    EXPECT_EQ(dlg.login_field()->text(), "alice");
    EXPECT_EQ(dlg.name_field()->text(), "Name of alice");
    EXPECT_EQ(dlg.list()->topLevelItemCount(), logins);
    EXPECT_EQ(dlg.list()->columnCount(), 3);
    // The third column shows the same status text that login_list_rows gives for the first login.
    EXPECT_EQ(dlg.list()->topLevelItem(0)->text(2).toStdU16String(), login_list_rows(copy)[0].status);
    for (int c : {0, 1}) {
        // The text and the style's text margin on both sides.
        const int margin = dlg.list()->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, dlg.list()) + 1;
        const int text_width = dlg.list()->fontMetrics().horizontalAdvance(dlg.list()->topLevelItem(0)->text(c));
        EXPECT_GE(dlg.list()->columnWidth(c), text_width + 2 * margin) << "column " << c << " cut off";
        // Every column is at least 125 pixels wide, however short its text.
        EXPECT_GE(dlg.list()->columnWidth(c), 125);
    }
    EXPECT_EQ(dlg.ok_button()->text(), "OK");
}
