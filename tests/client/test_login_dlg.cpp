// The login dialog: its rules, the login profile in the settings store (round trip and the size
// the store can read back), and logins against the real server, where a failure keeps the dialog
// open and leaves the stored profile alone.
#include "../server/ClientServerFixture.h"
#include "RecordingUiHooks.h"
#include "TestSupport.h"
#include "client/ClientUiHooks.h"
#include "client/SharedControls.h"
#include "fit_test_support.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/LoginDlg.h"
#include "client/dialogs/LoginProfile.h"
#include "client/dialogs/PassModifyDlg.h"
#include "Sys/SysError.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QMessageBox>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

namespace {

namespace fs = std::filesystem;

// Client text table, English, and a private settings store.
class ClientEnv {
public:
    // Saves the text table that is installed now, before rc_install_table replaces it, so the
    // destructor can put it back; then points XDG_CONFIG_HOME at a fresh folder inside the
    // temporary directory so the settings store under test writes there.
    ClientEnv()
    {
        saved_ = rc_installed_table();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        fs::create_directories(dir_.path() / "config");
        // The folder is created first so the variable never names a path that does not exist;
        // emplace builds the ScopedEnv only once the temporary directory is ready.
        xdg_.emplace("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    }
    // Resets the language before putting back the saved table, so later tests see the table and
    // language they had before this one.
    ~ClientEnv()
    {
        rc_set_language(0);
        rc_install_table(saved_.rows, saved_.count);
    }
    // Members are destroyed in reverse order, so xdg_ restores the environment variable before
    // dir_ removes the folder it pointed to.
    TempDir dir_;
    std::optional<ScopedEnv> xdg_;
    RcTableView saved_{};
};

// Returns the raw stored text of the "Login" setting, or an empty string when its path cannot be
// resolved or no file exists there; callers take empty as "nothing was stored" and use the length
// to check the store's limit.
std::string stored_login_setting()
{
    std::u16string path;
    if (settings_value_path(SETTINGS_USER, nullptr, u"Login", &path) != 0)
        return {};
    // The error_code overload makes a missing or unreadable path give false instead of throwing.
    std::error_code ec;
    if (!fs::exists(u16_to_utf8(path), ec))
        return {};
    return read_file_text(u16_to_utf8(path));
}

} // namespace

// OK needs a user, server and port that are not blank after trimming, and a password that is not
// empty; a password of only spaces still counts.
TEST(LoginRules, OkNeedsAllFourFields)
{
    ClientEnv env;
    struct Case {
        LoginRules::Fields f;
        bool enabled;
    } cases[] = {
        {{u"alice", u"pw", u"host", u"9000"}, true},
        {{u"", u"pw", u"host", u"9000"}, false},
        {{u"   ", u"pw", u"host", u"9000"}, false},
        {{u"alice", u"", u"host", u"9000"}, false},
        {{u"alice", u" ", u"host", u"9000"}, true}, // the password is taken as it stands
        {{u"alice", u"pw", u"  ", u"9000"}, false},
        {{u"alice", u"pw", u"host", u" "}, false},
        {{u"alice", u"pw", u"host", u""}, false},
    };
    // The failure message prints the user, server and port but never the password.
    for (const Case& c : cases)
        EXPECT_EQ(LoginRules::ok_enabled(c.f), c.enabled)
            << u16_to_utf8(c.f.user) << "|" << u16_to_utf8(c.f.server) << "|" << u16_to_utf8(c.f.port);
}

TEST(LoginRules, LoginNameKeepsLowerCaseLettersDigitsUnderscoreAndDash)
{
    struct Case {
        std::u16string typed, kept;
    } cases[] = {
        {u"Alice", u"alice"}, {u"al.", u"al"}, {u"al ", u"al"}, {u"a_b-1", u"a_b-1"},
        {u"al\u00e9", u"al"}, {u"", u""}, {u"#", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoginRules::filter_login_name(c.typed), c.kept) << u16_to_utf8(c.typed);
}

// validate returns the id of the text for the first check that fails (0 when all pass) and writes
// the parsed port; the ids are taken as given. Every port failure, whether 0, above 65535, huge or
// non-numeric, gives the same id, and leading zeros are accepted.
TEST(LoginRules, OkChecksMandatoryFieldsThenThePortRange)
{
    struct Case {
        LoginRules::Fields f;
        uint32_t text;
        int port;
    } cases[] = {
        {{u"", u"", u"h", u"1"}, 26231, 0},
        {{u"u", u"", u"", u""}, 26275, 0},
        {{u"u", u"", u"h", u""}, 26276, 0},
        {{u"u", u"", u"h", u"0"}, 26277, 0},
        {{u"u", u"", u"h", u"65536"}, 26277, 0},
        {{u"u", u"", u"h", u"99999999"}, 26277, 0},
        {{u"u", u"", u"h", u"80a"}, 26277, 0},
        {{u"u", u"", u"h", u"1"}, 0, 1},
        {{u"u", u"", u"h", u"00065535"}, 0, 65535},
    };
    for (const Case& c : cases) {
        // The port starts at -1 so the cases prove that validate writes 0 even when it fails.
        int port = -1;
        EXPECT_EQ(LoginRules::validate(c.f, &port), c.text) << u16_to_utf8(c.f.port);
        EXPECT_EQ(port, c.port) << u16_to_utf8(c.f.port);
    }
}

// The dialog title appends the holder after " - " only when there is one; the main title joins the
// program name, holder and user name, skips empty parts, and is empty when both holder and user
// are empty.
TEST(LoginRules, Titles)
{
    ClientEnv env;
    EXPECT_EQ(LoginRules::dialog_title(u""), u"Login");
    EXPECT_EQ(LoginRules::dialog_title(u"Acme"), u"Login - Acme");
    EXPECT_EQ(LoginRules::main_title(u"Acme", u"Alice A"), u"Osmundel - Acme - Alice A");
    EXPECT_EQ(LoginRules::main_title(u"Acme", u""), u"Osmundel - Acme");
    EXPECT_EQ(LoginRules::main_title(u"", u"Alice A"), u"Osmundel - Alice A");
    EXPECT_EQ(LoginRules::main_title(u"", u""), u"");
}

// Records four logins, saves, and reads the profile back into a fresh object, so every check below
// goes through the stored form and not the in-memory document.
TEST(LoginProfile, RoundTripThroughTheSettingsStore)
{
    ClientEnv env;
    {
        LoginProfile p;
        p.load();
        EXPECT_TRUE(p.user_logins().empty());
        p.record_login(u"alice", u"Osmundel", u"host-a", u"9000");
        // A second login to the same server must not add another entry: it replaces that server's
        // port, so host-a later reads back 9001.
        p.record_login(u"alice", u"Osmundel", u"host-a", u"9001"); // same user and server again
        // The brackets and equals sign check that a host name is stored and looked up as plain
        // text.
        p.record_login(u"bob", u"Osmundel", u"host[b]=x", u"9002"); // a key that looks like a predicate
        p.record_login(u"alice", u"Osmundel", u"host-c", u"9003");
        p.set_holder_name(u"Acme");
        xml users, vaults;
        users.create_h0("user_list");
        users.set_text_h0("user_list/client_name", "Acme Client");
        vaults.create_h0("ledrin_list");
        vaults.set_text_h0("ledrin_list/user_name", "Alice A");
        p.set_user_list(u"Osmundel", users);
        p.set_ledrin_list(u"alice", vaults);
        ASSERT_EQ(p.save(u"alice", u"host-c", u"Osmundel"), 0) << get_error_code();
    }
    LoginProfile q;
    q.load();
    EXPECT_EQ(q.holder_name(), u"Acme");
    EXPECT_EQ(q.last_login(), u"alice");
    // Users and servers each appear once, in the order they were first recorded.
    EXPECT_EQ(q.user_logins(), (std::vector<std::u16string>{u"alice", u"bob"}));
    EXPECT_EQ(q.server_names(), (std::vector<std::u16string>{u"host-a", u"host[b]=x", u"host-c"}));
    EXPECT_EQ(q.user_name(u"alice"), u"Alice A");
    // Keys match case-sensitively: the user name filter lower-cases input, so "Alice" is never a
    // stored key.
    EXPECT_EQ(q.user_name(u"Alice"), u"") << "keys match with their case";
    EXPECT_EQ(q.last_server(u"alice"), u"host-c");
    EXPECT_EQ(q.last_port(u"alice"), u"9003");
    EXPECT_EQ(q.last_server(u"bob"), u"host[b]=x");
    std::u16string port;
    EXPECT_TRUE(q.server_port(u"host-a", &port));
    EXPECT_EQ(port, u"9001");
    EXPECT_TRUE(q.server_port(u"host[b]=x", &port));
    EXPECT_EQ(port, u"9002");
    // On a miss, server_port returns false and also clears the output, which still held 9002 from
    // the call before.
    EXPECT_FALSE(q.server_port(u"elsewhere", &port));
    EXPECT_EQ(port, u"");
    char client[64] = {};
    // The client_name of the user list given to set_user_list is copied onto the vault entry, and
    // the whole user list is stored beneath that entry as well.
    ASSERT_EQ(q.document().find_h0("login_profile/ledrins/ledrin", "ledrin_login_name", "Osmundel"), 0);
    q.document().get_text_h0("login_profile/ledrins/ledrin/client_name", client, sizeof client);
    EXPECT_STREQ(client, "Acme Client");
    EXPECT_TRUE(q.document().exists_h0("login_profile/ledrins/ledrin/user_list/client_name"));
}

// A stored value that cannot be decoded is treated as no profile at all instead of as an error.
TEST(LoginProfile, UnreadableSettingGivesAnEmptyProfileAndSeedsTheServerList)
{
    ClientEnv env;
    std::u16string path;
    ASSERT_EQ(settings_value_path(SETTINGS_USER, nullptr, u"Login", &path), 0);
    // The setting's folder may not exist yet in a fresh store, so it is created before the file is
    // written by hand.
    fs::create_directories(fs::path(u16_to_utf8(path)).parent_path());
    write_file_text(u16_to_utf8(path), "not base64 at all");
    LoginProfile p;
    p.load();
    EXPECT_TRUE(p.user_logins().empty());
    EXPECT_EQ(p.holder_name(), u"");
    p.seed_server_list(); // the entry exists even with empty texts, and is not offered
    // Preset to -1 so that the check sees a count that was actually written.
    int count = -1;
    p.document().count_h0("login_profile/servers/server", &count);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(p.server_names().empty());
}

// A profile that grows past what the store reads back loses its oldest entries, never the whole
// profile and never the current login.
TEST(LoginProfile, GrowingProfileDropsOldestEntriesInsteadOfBecomingUnreadable)
{
    ClientEnv env;
    LoginProfile p;
    // Each user gets a note of about 900 characters, so 120 users far exceed one stored value; the
    // ASSERT below, not this estimate, is what guarantees the overflow.
    std::string filler(900, 'x');
    for (int i = 0; i < 120; ++i) {
        std::u16string login = u"user" + utf8_to_u16(std::to_string(i));
        p.record_login(login, u"Osmundel", u"host" + utf8_to_u16(std::to_string(i)), u"9000");
        xml list;
        list.create_h0("ledrin_list");
        list.set_text_h0("ledrin_list/user_name", ("Name " + std::to_string(i)).c_str());
        list.set_text_h0("ledrin_list/note", (filler + std::to_string(i)).c_str());
        p.set_ledrin_list(login, list);
    }
    // Without this precondition the test could pass without ever reaching the trimming path.
    ASSERT_GE(stored_setting_length(p.document()), SETTINGS_VALUE_MAX) << "the test must overflow the store";
    ASSERT_EQ(p.save(u"user0", u"host0", u"Osmundel"), 0) << get_error_code();
    EXPECT_LT(stored_login_setting().size(), SETTINGS_VALUE_MAX);

    LoginProfile q;
    q.load();
    std::vector<std::u16string> users = q.user_logins();
    ASSERT_GT(users.size(), 10u) << "most of the profile survives";
    EXPECT_LT(users.size(), 120u);
    // The login passed to save is kept and listed first even though it was recorded earliest.
    EXPECT_EQ(users.front(), u"user0") << "the current login stays";
    EXPECT_EQ(users.back(), u"user119") << "the newest entries stay";
    EXPECT_EQ(std::count(users.begin(), users.end(), u"user1"), 0) << "the oldest went first";
    EXPECT_EQ(q.user_name(u"user0"), u"Name 0");
    // last_login follows the most recent record_login, not the user passed to save.
    EXPECT_EQ(q.last_login(), u"user119");
}

// With no stored profile every field starts empty and OK stays disabled; the filters act while
// typing, so "Al.ic e" becomes "alice" and "Host" becomes "host".
TEST(LoginDialog, FirstStartHasEmptyFieldsAndOkFollowsTheFields)
{
    ClientEnv env;
    CLoginDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Login");
    EXPECT_EQ(dlg.user_combo()->count(), 0);
    EXPECT_TRUE(dlg.user_combo()->currentText().isEmpty());
    EXPECT_TRUE(dlg.server_combo()->currentText().isEmpty());
    EXPECT_TRUE(dlg.port_field()->text().isEmpty());
    EXPECT_FALSE(dlg.ok_button()->isEnabled());
    EXPECT_EQ(dlg.ok_button()->text(), "Login");
    EXPECT_EQ(dlg.language_button()->text(), "Language");

    QTest::keyClicks(dlg.user_combo()->lineEdit(), "Al.ic e");
    EXPECT_EQ(dlg.user_combo()->currentText(), "alice");
    QTest::keyClicks(dlg.password_field(), "pw");
    QTest::keyClicks(dlg.server_combo()->lineEdit(), "Host");
    EXPECT_EQ(dlg.server_combo()->currentText(), "host");
    // Three of the four fields are filled but the port is still empty, so OK stays disabled.
    EXPECT_FALSE(dlg.ok_button()->isEnabled());
    QTest::keyClicks(dlg.port_field(), "9x0");
    EXPECT_EQ(dlg.port_field()->text(), "90") << "the port takes digits only";
    EXPECT_TRUE(dlg.ok_button()->isEnabled());
}

TEST(LoginDialog, TabGoesFromTheLoginNameToThePasswordPastTheShownName)
{
    ClientEnv env;
    CLoginDlg dlg;
    dlg.show();
    // The dialog must be the active window for setFocus and the Tab key event to reach its
    // widgets.
    QApplication::setActiveWindow(&dlg);
    dlg.user_combo()->lineEdit()->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), dlg.password_field()) << "the read-only user name is no Tab stop";
    dlg.reject();
}

// bob is recorded first, yet alice, saved as the current login, is preselected and listed first;
// only bob has a stored full name.
TEST(LoginDialog, StoredProfileFillsFieldsAndTheServerFillsItsPort)
{
    ClientEnv env;
    {
        LoginProfile p;
        p.record_login(u"bob", u"Osmundel", u"beta", u"7001");
        p.record_login(u"alice", u"Osmundel", u"alpha", u"7000");
        p.set_holder_name(u"Acme");
        xml list;
        list.create_h0("ledrin_list");
        list.set_text_h0("ledrin_list/user_name", "Bob B");
        p.set_ledrin_list(u"bob", list);
        ASSERT_EQ(p.save(u"alice", u"alpha", u"Osmundel"), 0);
    }
    CLoginDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Login - Acme");
    EXPECT_EQ(dlg.user_combo()->currentText(), "alice");
    EXPECT_EQ(dlg.user_combo()->count(), 2);
    EXPECT_EQ(dlg.user_combo()->itemText(0), "alice");
    EXPECT_EQ(dlg.server_combo()->currentText(), "alpha");
    EXPECT_EQ(dlg.port_field()->text(), "7000");

    // Choosing a stored user shows the full name and leaves server and port alone.
    dlg.user_combo()->lineEdit()->clear();
    QTest::keyClicks(dlg.user_combo()->lineEdit(), "bo");
    // "bo" is only a prefix of a stored user, so neither the combo nor the name field fills in.
    EXPECT_EQ(dlg.user_combo()->currentText(), "bo") << "no completion behind the user's back";
    EXPECT_EQ(dlg.user_name_field()->text(), "");
    // The added "b" makes the text exactly "bob", which fills the full name while the server and
    // port stay as they were.
    QTest::keyClicks(dlg.user_combo()->lineEdit(), "b");
    EXPECT_EQ(dlg.user_name_field()->text(), "Bob B");
    EXPECT_EQ(dlg.server_combo()->currentText(), "alpha");
    // A stored server fills its port; an unknown one empties it.
    dlg.server_combo()->lineEdit()->clear();
    QTest::keyClicks(dlg.server_combo()->lineEdit(), "beta");
    EXPECT_EQ(dlg.port_field()->text(), "7001");
    // Appending "x" makes "betax", an unknown server, so the port is emptied.
    QTest::keyClicks(dlg.server_combo()->lineEdit(), "x");
    EXPECT_EQ(dlg.port_field()->text(), "");
    // Choosing from the lists does the same.
    emit dlg.server_combo()->activated(dlg.server_combo()->findText("alpha"));
    EXPECT_EQ(dlg.server_combo()->currentText(), "alpha");
    EXPECT_EQ(dlg.port_field()->text(), "7000");
    emit dlg.user_combo()->activated(dlg.user_combo()->findText("bob"));
    EXPECT_EQ(dlg.user_combo()->currentText(), "bob");
    EXPECT_EQ(dlg.user_name_field()->text(), "Bob B");
}

// ---- Against the real server ---------------------------------------------------------------------

// The server runs; the dialog itself names it to the client library.
class LoginServerTest : public client_server_test::ClientServerFixture<> {
protected:
    // Only the server is started and DataMan initialised; no server address is given here, because
    // the dialog passes its own fields on at login.
    void SetUp() override
    {
        ClientServerFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_server());
        ASSERT_EQ(DataMan::init(), 0);
    }

    // Sets the texts directly, bypassing the key filters, and always aims at the loopback address
    // and the fixture's port.
    void fill(CLoginDlg& dlg, const char* user, const char* password)
    {
        dlg.user_combo()->setEditText(user);
        dlg.password_field()->setText(password);
        dlg.server_combo()->setEditText("127.0.0.1");
        dlg.port_field()->setText(QString::number(port_));
    }
};

TEST_F(LoginServerTest, FailedLoginKeepsTheDialogOpenAndSuccessStoresTheProfile)
{
    // A wrong password: the dialog stays open with its fields, nothing is stored.
    {
        CLoginDlg dlg;
        dlg.show();
        fill(dlg, "alice", "wrong");
        // OnOK is called directly on the shown dialog; because the login fails nothing accepts the
        // dialog, so it stays visible and its result remains Rejected.
        dlg.OnOK();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        EXPECT_FALSE(DataMan::is_logged_in());
        EXPECT_FALSE(hooks_.message_boxes.empty()) << "DataMan shows the failure";
        EXPECT_EQ(dlg.user_combo()->currentText(), "alice");
        EXPECT_EQ(dlg.password_field()->text(), "wrong");
        // An empty result means no settings file was written by the failed attempt.
        EXPECT_EQ(stored_login_setting(), "");
        dlg.reject();
    }
    // The right password through exec(): Accepted only after the login ran.
    hooks_.message_boxes.clear();
    CLoginDlg dlg;
    fill(dlg, "alice", "secret");
    // exec() blocks in its own event loop, so the click is queued beforehand with a zero timeout
    // and runs inside that loop.
    QTimer::singleShot(0, &dlg, [&dlg] { dlg.ok_button()->click(); });
    ASSERT_EQ(dlg.exec(), QDialog::Accepted);
    EXPECT_TRUE(DataMan::is_logged_in());
    EXPECT_TRUE(hooks_.message_boxes.empty());
    char vault[Config::SESSION_BUF], user[Config::SESSION_BUF], id[Config::SESSION_BUF],
        password[Config::SESSION_PASSWORD_BUF];
    // The session the login stored is read back into buffers sized by the Config constants.
    g_config.get_session(vault, user, id, password);
    EXPECT_STREQ(vault, "Osmundel");
    EXPECT_STREQ(user, "alice");
    EXPECT_STREQ(id, "alice01");
    EXPECT_STREQ(password, "secret");
    EXPECT_EQ(dlg.main_title(), QString("Osmundel - ") + harness::HOLDER) << "no stored name before the first login";

    LoginProfile p;
    p.load();
    EXPECT_EQ(p.holder_name(), utf8_to_u16(harness::HOLDER));
    EXPECT_EQ(p.last_login(), u"alice");
    EXPECT_EQ(p.user_name(u"alice"), u"Name of alice");
    EXPECT_EQ(p.last_server(u"alice"), u"127.0.0.1");
    std::u16string port;
    EXPECT_TRUE(p.server_port(u"127.0.0.1", &port));
    EXPECT_EQ(port, utf8_to_u16(std::to_string(port_)));
    // A successful login saves both lists that came from the server into the profile.
    EXPECT_TRUE(p.document().exists_h0("login_profile/users/user/ledrin_list"));
    EXPECT_TRUE(p.document().exists_h0("login_profile/ledrins/ledrin/user_list"));

    // The next opening shows the holder and the stored full name.
    CLoginDlg again;
    // A new dialog reads the saved profile when it is built, so its title and full name come from
    // the first login.
    EXPECT_EQ(again.windowTitle(), QString("Login - ") + harness::HOLDER);
    EXPECT_EQ(again.user_name_field()->text(), "Name of alice");
}

TEST_F(LoginServerTest, PortOutOfRangeIsRefusedBeforeAnyConnection)
{
    CLoginDlg dlg;
    dlg.show();
    fill(dlg, "alice", "secret");
    // 70000 is above 65535, so validate refuses it and OnOK shows one box without DataMan logging
    // in.
    dlg.port_field()->setText("70000");
    dlg.OnOK();
    EXPECT_TRUE(dlg.isVisible());
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    EXPECT_EQ(hooks_.message_boxes[0].text, u"The server port must be a number from 1 to 65535.");
    EXPECT_FALSE(DataMan::is_logged_in());
    dlg.reject();
}

// ---- Typing at the login ---------------------------------------------------------------------------

namespace {

// Key clicks for each character, also those outside ASCII (which carry no key code of their own).
void type_text(QWidget* w, const QString& text)
{
    // keyClicks maps each ASCII character to a key; any other character is sent as an unknown key
    // that carries the character as text, which a line edit still inserts.
    for (QChar c : text) {
        if (c.unicode() < 128)
            QTest::keyClicks(w, QString(c));
        else
            QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// The dialog filled as a person does: each field clicked and typed into.
void type_login(CLoginDlg& dlg, const QString& user, const QString& password, int port)
{
    // Each field is selected in full before typing, so the typed text replaces whatever the stored
    // profile filled in; the password goes last, through type_text.
    QTest::mouseClick(dlg.user_combo()->lineEdit(), Qt::LeftButton);
    dlg.user_combo()->lineEdit()->selectAll();
    QTest::keyClicks(dlg.user_combo()->lineEdit(), user);
    dlg.server_combo()->lineEdit()->selectAll();
    QTest::keyClicks(dlg.server_combo()->lineEdit(), "127.0.0.1");
    dlg.port_field()->selectAll();
    QTest::keyClicks(dlg.port_field(), QString::number(port));
    QTest::mouseClick(dlg.password_field(), Qt::LeftButton);
    type_text(dlg.password_field(), password);
}

} // namespace

// After a refused password the old one is selected, so that the next typing (even after a click
// into the field) replaces it instead of being appended to it.
TEST_F(LoginServerTest, AfterAFailedLoginTypingReplacesThePassword)
{
    CLoginDlg dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    type_login(dlg, "alice", "wrong", port_);
    QTest::mouseClick(dlg.ok_button(), Qt::LeftButton);
    ASSERT_FALSE(DataMan::is_logged_in());
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    // After the refusal the dialog selects the old password and keeps the focus in the field.
    EXPECT_EQ(dlg.password_field()->selectedText(), "wrong") << "the refused password is selected";
    EXPECT_TRUE(dlg.password_field()->hasFocus());

    QTest::mouseClick(dlg.password_field(), Qt::LeftButton); // the user clicks into it first
    QTest::keyClicks(dlg.password_field(), "secret");
    EXPECT_EQ(dlg.password_field()->text(), "secret");
    QTest::mouseClick(dlg.ok_button(), Qt::LeftButton);
    // The message shows the last box text, if any, to explain a failed login.
    EXPECT_TRUE(DataMan::is_logged_in()) << u16_to_utf8(box_texts().empty() ? u"" : box_texts().back());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

// A wrong password typed into the login dialog, with the program's own message boxes: the box
// that tells it names the program once in its title bar and carries the error icon. (The first
// contact's trust question on the way is answered Yes.)
TEST_F(LoginServerTest, AWrongPasswordIsToldUnderTheProgramsNameOnceWithTheErrorIcon)
{
    fit_test::ScopedDisplayName name;
    // The libraries know the program by the name it was started with.
    char* started_as = program_invocation_short_name;
    char program[] = "osmundel";
    program_invocation_short_name = program;
    ClientUiHooks program_hooks;
    // install_ui_hooks returns the hooks it replaces, so they can be put back before any assertion
    // runs.
    UiHooks* previous = install_ui_hooks(&program_hooks);
    CLoginDlg dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    type_login(dlg, "alice", "wrong", port_);
    struct Seen {
        QString text, title;
        QMessageBox::Icon icon;
    };
    std::vector<Seen> seen;
    // The click on OK does not return until every box it opens has closed, so a timer firing every
    // 20 ms inside those boxes' event loops answers them.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Only the trust question has a Yes button; it is accepted without being recorded, so seen
        // holds only the error boxes.
        if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
            QTest::mouseClick(yes, Qt::LeftButton);
            return;
        }
        seen.push_back({box->text(), fit_test::shown_title(box), box->icon()});
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    watcher.start(20);
    QTest::mouseClick(dlg.ok_button(), Qt::LeftButton);
    watcher.stop();
    install_ui_hooks(previous);
    program_invocation_short_name = started_as;

    EXPECT_FALSE(DataMan::is_logged_in());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Invalid password.");
    // The program's name must appear in the title exactly once, compared without case.
    EXPECT_EQ(seen[0].title.count(QStringLiteral("osmundel"), Qt::CaseInsensitive), 1) << seen[0].title.toStdString();
    EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
    dlg.reject();
}

// The trust question of a first contact can take longer than the server waits for a request:
// it is asked with no connection held, and the login goes on after the answer.
class SlowTrustHooks : public ScopedRecordingHooks {
public:
    // Waits 1.6 s, longer than the 1 s handshake deadline this fixture gives the server, then lets
    // the recording base record the question and answer it.
    bool confirm_server_certificate(std::u16string_view host, int port, std::u16string_view fingerprint) override
    {
        QTest::qWait(1600); // reading the fingerprint; the server's handshake deadline is 1 s
        return ScopedRecordingHooks::confirm_server_certificate(host, port, fingerprint);
    }
};

class SlowTrustTest : public client_server_test::ClientServerFixture<SlowTrustHooks> {};

TEST_F(SlowTrustTest, ReadingTheFingerprintSlowlyDoesNotBreakTheFirstLogin)
{
    // The arguments must be set before start() so the server starts with the 1000 ms handshake
    // deadline.
    server_.extra_args = {"--handshake-timeout", "1000"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"alice", u"secret"), 0) << get_error_code() << " "
                                             << u16_to_utf8(box_texts().empty() ? u"" : box_texts()[0]);
    EXPECT_EQ(hooks_.certificate_questions.size(), 1u);
    EXPECT_TRUE(hooks_.message_boxes.empty());
    std::string pinned;
    // Accepting the question stores a pin for this host and port.
    EXPECT_TRUE(CommMan::pinned_certificate("127.0.0.1", port_, &pinned));
    // A second exchange after login checks that the stored pin is used: the question count stays
    // at one and no box appears.
    DataMan::ping(); // later exchanges use the stored pin without asking
    EXPECT_EQ(hooks_.certificate_questions.size(), 1u);
    EXPECT_TRUE(hooks_.message_boxes.empty());
}

// A declined certificate sends nothing and stores no pin.
TEST_F(LoginServerTest, ADeclinedCertificateStoresNoPin)
{
    // With no dialog in this test, the server is set directly; the hooks decline the certificate,
    // so the login fails after exactly one question.
    hooks_.accept_server_certificate = false;
    CommMan::set_server(u"127.0.0.1", port_);
    EXPECT_NE(login(u"alice", u"secret"), 0);
    EXPECT_EQ(hooks_.certificate_questions.size(), 1u);
    std::string pinned;
    EXPECT_FALSE(CommMan::pinned_certificate("127.0.0.1", port_, &pinned));
}

// A password of any printable characters, set by typing in the password dialog, is typed the same
// way at the login; nothing is dropped on the way.
class PrintablePasswordTest : public client_server_test::ClientServerFixture<> {
protected:
    void SetUp() override
    {
        ClientServerFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start(true));
    }
};

TEST_F(PrintablePasswordTest, APasswordWithPunctuationSetInOneDialogLogsInThroughTheOther)
{
    // The chosen password mixes punctuation, a space and one character outside ASCII, which
    // type_text sends as text with no key code.
    const QString chosen = QString::fromUtf8("Adm!n.2024-x \u00e9#");
    // Logs in as admin with the current password so the password dialog can change it.
    ASSERT_EQ(login_with_areas(u"admin", u"PASSWORD"), 0) << get_error_code();
    {
        CPassModifyDlg dlg;
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        // The old password is plain ASCII, so keyClicks suffices; the new one and its confirmation
        // go through type_text.
        QTest::keyClicks(dlg.old_field(), "PASSWORD");
        type_text(dlg.new_field(), chosen);
        type_text(dlg.confirm_field(), chosen);
        EXPECT_EQ(dlg.new_field()->text(), chosen) << "every printable character is taken";
        QTest::mouseClick(dlg.ok_button(), Qt::LeftButton);
        ASSERT_EQ(dlg.result(), QDialog::Accepted) << u16_to_utf8(box_texts().empty() ? u"" : box_texts()[0]);
    }
    // Logging out makes the dialog below perform a complete new login with the changed password.
    DataMan::logout();
    CLoginDlg dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    type_login(dlg, "admin", chosen, port_);
    // Checks that the field holds every character before submitting, so a failed login would point
    // at the server and not at the typing.
    EXPECT_EQ(dlg.password_field()->text(), chosen);
    QTest::mouseClick(dlg.ok_button(), Qt::LeftButton);
    EXPECT_TRUE(DataMan::is_logged_in()) << u16_to_utf8(box_texts().empty() ? u"" : box_texts()[0]);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}
