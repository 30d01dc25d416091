// The user administration windows: the contact-data page's reading and change-marked saving as a
// table over documents, the rules of the rights page and the user list as tables, and the dialogs
// against the real server: a user created from the list leaves with a password, OK sends only
// what changed, a plain user opens only the own row, suspend and permit, and the reset that lets
// a user banned after three wrong passwords log in again.
#include "fit_test_support.h"
#include "../server/ClientServerFixture.h"
#include <QTest>
#include "RecordingUiHooks.h"
#include "TestSupport.h"
#include "client/SharedControls.h"
#include "client/dialogs/PersonDataTab.h"
#include "client/dialogs/UserDataDlg.h"
#include "client/dialogs/UserListTab.h"
#include "Sys/SysError.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "xml/StrUtil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// The binary's own trace file, named before any fixture points the temporary folder elsewhere.
const std::filesystem::path kBinaryTrace = test_trace_path();

// Returns the text at path as UTF-8; the server tests compare it with "" where the user has no
// such element, as in the first case of OkSendsOnlyWhatChanged, where kim has no phone yet.
std::string text_at(xml& doc, const std::string& path)
{
    return u16_to_utf8(xml_text_or_empty(doc, path.c_str()));
}

std::string attr_at(xml& doc, const std::string& path)
{
    char buf[64] = "";
    // The error code is saved and put back around the lookup because a missing attribute is an
    // expected outcome here and must not leave a code behind for a later assertion that reads
    // get_error_code().
    int saved = get_error_code();
    if (doc.get_attr_h0(path.c_str(), buf, sizeof buf) != 0)
        std::strcpy(buf, "<none>");
    set_error_code(saved);
    return buf;
}

// A user record with the given phones ("number:type", type "" for none) under "user".
void person_doc(xml& doc, const std::vector<std::pair<std::string, std::string>>& phones)
{
    // Cleared and rebuilt under "user" so the document holds only this record, with name "Ann",
    // city "Town" and the e-mail that the cases read back.
    doc.clear();
    doc.create_h0("user");
    doc.set_text_h0("user/user_id", "u1");
    doc.set_text_h0("user/name", "Ann");
    doc.set_text_h0("user/postal_address/city", "Town");
    doc.set_text_h0("user/email", "ann@example.org");
    // n numbers the phones p1, p2, ... in the order given; the set calls after append_h0 address
    // the phone just appended, which is why the checks find the n-th pair at phone[n-1].
    int n = 0;
    for (const auto& [number, type] : phones) {
        doc.append_h0("user/phone");
        doc.set_attr_h0("user/phone/__id__", ("p" + std::to_string(++n)).c_str());
        // An empty type leaves the attribute out altogether; kind_of maps that case to 3, which
        // the page shows as Fax.
        if (!type.empty())
            doc.set_attr_h0("user/phone/phone_type", type.c_str());
        doc.set_text_h0("user/phone/phone_number", number.c_str());
    }
}

// Each case builds the same record, reads it into PersonData, applies one edit, saves it back,
// then checks the change mark and the working copy; whatever the edit did not touch must come back
// as stored.
TEST(PersonDataRules, ReadingAndSavingKeepWhatTheEditsDidNotTouch)
{
    using PD = PersonData;
    // changes is the expected has_changes() after saving; check looks at the working copy that
    // save wrote into.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> phones;
        std::function<void(PD&)> edit;
        bool changes;
        std::function<void(xml& work)> check;
    } cases[] = {
        {"no edit leaves no mark",
         {{"1", "home"}, {"2", "office"}},
         [](PD&) {},
         false,
         [](xml& w) { EXPECT_EQ(attr_at(w, "user/phone[1]/phone_type"), "office"); }},
        {"six phones: four shown, the fifth and sixth untouched",
         {{"1", "mobile"}, {"2", "home"}, {"3", "office"}, {"4", "fax"}, {"5", "home"}, {"6", "office"}},
         [](PD& d) {
             // With six phones the read fills the four slots with 1 to 4, so after this edit they
             // hold "10", "20", "30" and "40".
             for (auto& p : d.phones)
                 p.number += u"0";
         },
         true,
         [](xml& w) {
             // phone[3] is the fourth phone and the last one the slots hold, so it carries the
             // edit.
             EXPECT_EQ(text_at(w, "user/phone[3]/phone_number"), "40");
             // The fifth and sixth phones lie beyond the slots: save leaves their numbers, change
             // marks and types exactly as stored.
             EXPECT_EQ(text_at(w, "user/phone[4]/phone_number"), "5");
             EXPECT_EQ(text_at(w, "user/phone[5]/phone_number"), "6");
             EXPECT_FALSE(w.is_different_h0("user/phone[4]/phone_number"));
             EXPECT_EQ(attr_at(w, "user/phone[5]/phone_type"), "office");
         }},
        {"a cleared number keeps the phone as an empty mobile",
         {{"1", "office"}},
         [](PD& d) { d.phones[0].number.clear(); },
         true,
         [](xml& w) {
             // Clearing the number does not remove the phone element; its type is rewritten
             // through type_for, which gives "mobile" for an empty number whatever the kind,
             // office here.
             EXPECT_TRUE(w.exists_h0("user/phone[0]"));
             EXPECT_EQ(text_at(w, "user/phone[0]/phone_number"), "");
             EXPECT_EQ(attr_at(w, "user/phone[0]/phone_type"), "mobile");
         }},
        {"a number in an empty slot adds a phone with a temporary id",
         {{"1", "home"}},
         [](PD& d) { d.phones[1] = {u"(06) 1-2", 2}; },
         true,
         [](xml& w) {
             // The added phone gets an id starting with "?", kind 2 becomes "office", and the
             // number is marked as changed.
             std::string id = attr_at(w, "user/phone[1]/__id__");
             EXPECT_EQ(id.substr(0, 1), "?");
             EXPECT_EQ(text_at(w, "user/phone[1]/phone_number"), "(06) 1-2");
             EXPECT_EQ(attr_at(w, "user/phone[1]/phone_type"), "office");
             EXPECT_TRUE(w.is_different_h0("user/phone[1]/phone_number"));
         }},
        {"an emptied e-mail keeps the stored address",
         {},
         [](PD& d) { d.email.clear(); },
         false,
         [](xml& w) { EXPECT_EQ(text_at(w, "user/email"), "ann@example.org"); }},
        {"an emptied city is cleared and marked",
         {},
         [](PD& d) { d.city.clear(); },
         true,
         [](xml& w) { EXPECT_TRUE(w.is_different_h0("user/postal_address/city")); }},
        {"the kind is changed alone",
         {{"1", "home"}},
         [](PD& d) { d.phones[0].kind = 3; },
         true,
         [](xml& w) { EXPECT_EQ(attr_at(w, "user/phone[0]/phone_type"), "fax"); }},
    };
    // Every case starts from a fresh record and WorkingDocument, so no mark from one case reaches
    // the next; name and city are checked as read before the edit runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xml ref;
        person_doc(ref, c.phones);
        WorkingDocument doc(&ref, "user");
        PD d = PersonDataRules::read(doc, "user");
        EXPECT_EQ(d.name, u"Ann");
        EXPECT_EQ(d.city, u"Town");
        c.edit(d);
        PersonDataRules::save(doc, "user", d);
        // Compared exactly: a case expecting false fails if save marked anything, as the emptied
        // e-mail must not.
        EXPECT_EQ(doc.has_changes(), c.changes);
        c.check(doc.work());
    }
}

TEST(PersonDataRules, KindsAndThePhoneFilter)
{
    // kind_of maps the four known types to 0 to 3 and everything else to 3: the empty type, an
    // unknown word and a differently cased "Home".
    struct Kind {
        const char* type;
        int kind;
    } kinds[] = {{"mobile", 0}, {"home", 1}, {"office", 2}, {"fax", 3}, {"", 3}, {"pager", 3}, {"Home", 3}};
    for (const Kind& k : kinds)
        EXPECT_EQ(PersonDataRules::kind_of(k.type), k.kind) << k.type;
    // type_for maps a kind back to its type; its second argument stands for an empty number, which
    // turns any kind into "mobile".
    EXPECT_STREQ(PersonDataRules::type_for(1, false), "home");
    EXPECT_STREQ(PersonDataRules::type_for(2, true), "mobile") << "an empty number is a mobile";
    // Typed text and what phone_filtered keeps: "12a" loses its letter while "a1" stays whole,
    // "1é" keeps only the digit, and a plus sign stays.
    struct Filter {
        const char16_t* typed;
        const char16_t* kept;
    } filters[] = {{u"", u""},           {u"12", u"12"},   {u"(1) 2-3", u"(1) 2-3"}, {u"12a", u"12"},
                   {u"a1", u"a1"},       {u"+", u"+"},     {u"+36 1", u"+36 1"},     {u"1é", u"1"}};
    for (const Filter& f : filters)
        EXPECT_EQ(PersonDataRules::phone_filtered(f.typed), std::u16string(f.kept)) << u16_to_utf8(f.typed);

    // A phone without a kind shows Fax; a letter typed into a number edit goes at once.
    RcTableView saved = rc_installed_table();
    // The client's resource rows are installed so the page shows texts such as "Fax" and "Mobile";
    // Restore puts the earlier table back when the test ends, also when a failed ASSERT returns
    // early.
    rc_install_table(client_rc_rows, client_rc_row_count);
    struct Restore {
        RcTableView t;
        ~Restore() { rc_install_table(t.rows, t.count); }
    } restore{saved};
    xml ref;
    // One phone without a type: slot 0 shows Fax, kind 3, and the empty slot 1 shows Mobile.
    person_doc(ref, {{"1", ""}});
    WorkingDocument doc(&ref, "user");
    CPersonDataTab tab(&doc, "user");
    EXPECT_EQ(tab.kind_box(0)->currentText(), "Fax");
    EXPECT_EQ(tab.kind_box(1)->currentText(), "Mobile");
    // The "x" is refused as it is typed, so the edit holds "+36 1", and SavePage writes that as
    // the second phone.
    QTest::keyClicks(tab.number_edit(1), "+36 x1");
    EXPECT_EQ(tab.number_edit(1)->text(), "+36 1") << "the international prefix can be typed";
    tab.SavePage();
    EXPECT_EQ(text_at(doc.work(), "user/phone[1]/phone_number"), "+36 1");

    // Tab goes down the page: from the street to each phone's kind and number, then the e-mail.
    tab.show();
    // Shown and made active so focus moves and Tab presses act as they do for a person.
    QApplication::setActiveWindow(&tab);
    auto* street = tab.findChild<QLineEdit*>("edit26336");
    ASSERT_NE(street, nullptr);
    street->setFocus();
    // The expected order is each slot's kind box, then its number edit, for all PHONE_SLOTS slots,
    // then the e-mail edit; each Tab starts from the widget that has focus now, so one wrong step
    // also fails every later check.
    std::vector<QWidget*> expected;
    for (int i = 0; i < PersonData::PHONE_SLOTS; ++i) {
        expected.push_back(tab.kind_box(i));
        expected.push_back(tab.number_edit(i));
    }
    expected.push_back(tab.findChild<QLineEdit*>("edit26348"));
    for (QWidget* w : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), w) << w->objectName().toStdString();
    }
}

TEST(UserAdminRules, WhoMayDoWhatInTheUserList)
{
    // The viewers differ in which one of the three flags is set; plain has none of them.
    AdminViewer plain{}, admin{true, false, false}, manager{false, true, false}, support{false, false, true};
    // self marks the viewer's own row, failures is the count of failed logins, suspended the
    // stored flag, login the row's name; buttons is the full UserButtons set expected.
    struct Case {
        const char* what;
        UserListView view;
        bool self;
        int failures;
        bool suspended;
        const char* login;
        bool openable;
        UserButtons buttons;
    } cases[] = {
        {"plain user, own row", {plain, false, false}, true, 0, false, "ann", true,
         {false, false, false, true, false, false, false, true}},
        {"plain user, other row", {plain, false, false}, false, 0, false, "bob", false,
         {false, false, false, false, false, false, false, false}},
        {"administrator, banned user", {admin, true, false}, false, 3, false, "bob", true,
         {true, true, true, false, true, false, true, true}},
        {"administrator, two failures only", {admin, true, false}, false, 2, true, "bob", true,
         {true, false, false, false, true, true, true, true}},
        {"administrator never suspends admin", {admin, true, false}, false, 0, false, "admin", true,
         {true, false, false, false, false, false, true, true}},
        {"administrator, own row: no delete", {admin, true, false}, true, 0, false, "boss", true,
         {true, false, false, true, true, false, false, true}},
        {"manager in a system vault: no delete", {manager, false, true}, false, 5, false, "op", true,
         {true, true, true, false, true, false, false, true}},
        {"manager elsewhere deletes", {manager, false, false}, false, 0, false, "op", true,
         {true, false, false, false, true, false, true, true}},
        {"support never deletes", {support, false, false}, false, 0, false, "op", true,
         {true, false, false, false, true, false, false, true}},
    };
    // Both rules are checked per case; the banned and the two-failure administrator rows differ
    // only in the second, third and sixth buttons, the ones tied to the failure count and the
    // suspended flag.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UserListRules::row_openable(c.view, c.self), c.openable);
        EXPECT_EQ(UserListRules::buttons(c.view, c.self, c.failures, c.suspended, c.login), c.buttons);
    }
    // New is enabled for an administrator and for a manager in a system vault, but not for
    // support.
    EXPECT_TRUE(UserListRules::new_enabled({admin, true, false}));
    EXPECT_TRUE(UserListRules::new_enabled({manager, false, true}));
    EXPECT_FALSE(UserListRules::new_enabled({support, false, false}));
    // A plain viewer with the second argument true may edit; support and a manager in a system
    // vault with it false may not.
    EXPECT_TRUE(UserListRules::properties_editable({plain, false, false}, true));
    EXPECT_FALSE(UserListRules::properties_editable({support, false, false}, false));
    EXPECT_FALSE(UserListRules::properties_editable({manager, false, true}, false));

    // Different entries are reported before the length.
    EXPECT_EQ(InitPassRules::check(u"abc", u"abd"), 27423u);
    // The same entries but only three characters: now the length message is returned; six
    // characters pass with 0.
    EXPECT_EQ(InitPassRules::check(u"abc", u"abc"), 27424u);
    EXPECT_EQ(InitPassRules::check(u"abcdef", u"abcdef"), 0u);
}

TEST(UserAdminRules, TheRightsPage)
{
    AdminViewer plain{}, admin{true, false, false}, support{false, false, true};
    EXPECT_EQ(UserRightsRules::heading(0, 2), 26362u);
    EXPECT_EQ(UserRightsRules::heading(1, 0), 26363u);
    EXPECT_EQ(UserRightsRules::heading(1, 1), 26364u);
    // On the rights page a plain viewer opens a row only with the second argument true, while
    // support opens it either way.
    EXPECT_TRUE(UserRightsRules::row_openable(plain, true));
    EXPECT_FALSE(UserRightsRules::row_openable(plain, false));
    EXPECT_TRUE(UserRightsRules::row_openable(support, false));
    // A false first argument disables the checks even for an administrator; support needs the
    // third argument false, and a plain viewer never gets them.
    EXPECT_TRUE(UserRightsRules::checks_enabled(true, admin, true));
    EXPECT_FALSE(UserRightsRules::checks_enabled(false, admin, false));
    EXPECT_FALSE(UserRightsRules::checks_enabled(true, support, true));
    EXPECT_TRUE(UserRightsRules::checks_enabled(true, support, false));
    EXPECT_FALSE(UserRightsRules::checks_enabled(true, plain, false));
    // is_true ignores case and takes "y", "yes" and "true" whole; "yess", "w" and "" are refused.
    for (const char* t : {"y", "YES", "True"})
        EXPECT_TRUE(UserRightsRules::is_true(t)) << t;
    for (const char* t : {"", "no", "w", "yess"})
        EXPECT_FALSE(UserRightsRules::is_true(t)) << t;
    // check reports the first empty entry: both empty gives one id, only the second empty another,
    // both filled 0, even when "N" and "n" differ only in case.
    EXPECT_EQ(UserRightsRules::check(u"", u""), 26515u);
    EXPECT_EQ(UserRightsRules::check(u"N", u""), 26516u);
    EXPECT_EQ(UserRightsRules::check(u"N", u"n"), 0u);
    // Clicking a new column sorts it ascending, clicking the sort column again flips the
    // direction, and clicking another column starts ascending again.
    ListSort s;
    s.click(1);
    EXPECT_EQ(s.column, 1);
    EXPECT_TRUE(s.ascending);
    s.click(1);
    EXPECT_FALSE(s.ascending) << "the sort column again reverses";
    s.click(0);
    EXPECT_TRUE(s.ascending);
}

// ---- Against the real server --------------------------------------------------------------------

class UserAdminTest : public client_server_test::ClientServerFixture<> {
protected:
    // Each test starts with the client's resource texts installed, the server started on an
    // installation with a real vault key, and admin logged in with the areas open.
    void SetUp() override
    {
        ClientServerFixture::SetUp();
        rc_install_table(client_rc_rows, client_rc_row_count);
        ASSERT_NO_FATAL_FAILURE(start(true));
        ASSERT_EQ(login_with_areas(u"admin", u"PASSWORD"), 0) << get_error_code();
    }
    void TearDown() override
    {
        // Cleared before the base tear-down so a lambda that captured a finished test's locals is
        // never called again.
        set_admin_dialog_runner(nullptr);
        ClientServerFixture::TearDown();
    }

    // The session's request count; tests read it before and after an action to prove how many
    // requests that action sent.
    static int requests() { return RequestEnvelope::session().request_counter; }

    // The current vault's record and its user list page.
    std::unique_ptr<CUserListTab> list_page(bool editable)
    {
        // The page keeps a pointer to ledrin_, so the document lives in the fixture and outlives
        // the page; it is emptied and rebuilt under "ledrin" before the server fills it.
        ledrin_.clear();
        ledrin_.create_h0("ledrin");
        EXPECT_EQ(DataMan::get_ledrin_data(&ledrin_), 0) << get_error_code();
        return std::make_unique<CUserListTab>(&ledrin_, editable);
    }

    // Fills a new user's data dialog as a person would and presses OK.
    static int fill_new_user(CUserDataDlg& dlg, const QString& login, const QString& name)
    {
        // The name is entered on the personal page, and the rights page must already show it
        // before the login name is typed there.
        dlg.person_tab()->edit(26327)->setText(name);
        dlg.tab_widget()->setCurrentIndex(1);
        EXPECT_EQ(dlg.rights_tab()->name_field()->text(), name) << "the name follows to the other page";
        dlg.rights_tab()->login_field()->setText(login);
        // result() is read after OnOK: it is Accepted only when the dialog took the entries.
        dlg.OnOK();
        return dlg.result();
    }

    static int set_password(CInitPassDlg& dlg, const QString& password, const QString& confirmation)
    {
        dlg.password_field()->setText(password);
        dlg.confirm_field()->setText(confirmation);
        dlg.OnOK();
        return dlg.result();
    }

    // A user made through the list as an administrator does it; the page is left behind.
    void create_user(const QString& login, const QString& password)
    {
        // The runner answers both kinds of dialog that New opens: user data gets "Name of " plus
        // the login, and every password dialog gets the same password twice.
        auto page = list_page(true);
        set_admin_dialog_runner([&](QDialog& d) {
            if (auto* u = qobject_cast<CUserDataDlg*>(&d))
                return fill_new_user(*u, login, "Name of " + login);
            return set_password(*qobject_cast<CInitPassDlg*>(&d), password, password);
        });
        page->OnNew();
        // Reset before returning, since the lambda holds login, password and page by reference.
        set_admin_dialog_runner(nullptr);
    }

    // The text of the latest message box, or empty when none was shown since the hooks were last
    // cleared.
    std::u16string last_box() const { return hooks_.message_boxes.empty() ? u"" : hooks_.message_boxes.back().text; }

    xml ledrin_;
};

// A long name shows whole in the user list.
TEST_F(UserAdminTest, TheListShowsALongNameWhole)
{
    // New run through the runner creates a user with a long name; once the page is shown and
    // events are processed, column 1 must hold the name whole and every column must fit its
    // content.
    auto page = list_page(true);
    set_admin_dialog_runner([&](QDialog& d) {
        if (auto* u = qobject_cast<CUserDataDlg*>(&d))
            return fill_new_user(*u, "anna", "Osmundel Administrator, Northern Office");
        return set_password(*qobject_cast<CInitPassDlg*>(&d), "annapass1", "annapass1");
    });
    page->OnNew();
    set_admin_dialog_runner(nullptr);
    page->show();
    QApplication::processEvents();
    bool found = false;
    for (int r = 0; r < page->list()->topLevelItemCount(); ++r)
        found |= page->list()->topLevelItem(r)->text(1) == "Osmundel Administrator, Northern Office";
    ASSERT_TRUE(found);
    fit_test::expect_columns_fit(page->list(), "user list");
}

TEST_F(UserAdminTest, ANewUserFromTheListLeavesWithAPassword)
{
    auto page = list_page(true);
    EXPECT_TRUE(page->button(26311)->isEnabled());
    EXPECT_EQ(page->heading()->text(), "Ledrin's users");
    std::vector<std::string> opened;
    int password_tries = 0;
    // Expected trace: user data, first with an OK that is refused, then filled; then three
    // password dialogs: a cancel, one with two refused entries and a cancel, and one that is
    // accepted.
    set_admin_dialog_runner([&](QDialog& d) {
        if (auto* u = qobject_cast<CUserDataDlg*>(&d)) {
            opened.push_back("user data");
            EXPECT_EQ(u->windowTitle(), "Create new user");
            // Without a login name the dialog stays open on the rights page.
            u->person_tab()->edit(26327)->setText("Dave Doe");
            // Only the name is set, so OK refuses, switches to the rights page and shows the
            // message about the login name.
            u->OnOK();
            EXPECT_NE(u->result(), QDialog::Accepted);
            EXPECT_EQ(u->tab_widget()->currentIndex(), 1);
            EXPECT_EQ(last_box(), u"Login name is mandatory.");
            return fill_new_user(*u, "dave", "Dave Doe");
        }
        auto* p = qobject_cast<CInitPassDlg*>(&d);
        EXPECT_TRUE(p);
        opened.push_back("password");
        // Counts the password dialogs; a cancel, or refused entries followed by a cancel, brings
        // the dialog back, until one is accepted.
        switch (++password_tries) {
        case 1:
            return int(QDialog::Rejected); // cancelled: it comes back
        case 2:
            // Mismatch is checked before length; then "dave" matches but has only four characters
            // and is refused; neither attempt closes the dialog.
            EXPECT_NE(set_password(*p, "davepw1", "davepw2"), QDialog::Accepted);
            EXPECT_EQ(last_box(), u"Your new password entries do not match.");
            EXPECT_NE(set_password(*p, "dave", "dave"), QDialog::Accepted);
            EXPECT_EQ(last_box(), u"Your password has to be at least 6 characters long.");
            EXPECT_FALSE(p->password_field()->text().isEmpty()) << "a refused entry stays to be corrected";
            return int(QDialog::Rejected);
        default:
            return set_password(*p, "davepw1", "davepw1");
        }
    });
    page->OnNew();
    // One user data dialog and three password dialogs, as traced above; afterwards the new user's
    // row is selected.
    EXPECT_EQ(opened, (std::vector<std::string>{"user data", "password", "password", "password"}));
    ASSERT_GE(page->list()->selected_row(), 0);
    EXPECT_EQ(page->list()->topLevelItem(page->list()->selected_row())->text(0), "dave")
        << "the new user is listed and selected";

    // Logging out and dropping the held key means dave's login must bring the key itself, which
    // shows it came with the initial password; dave gets no admin right.
    DataMan::logout();
    DataMan::put_ledrin_key(nullptr);
    ASSERT_EQ(login_with_areas(u"dave", u"davepw1"), 0) << get_error_code();
    EXPECT_TRUE(DataMan::has_ledrin_key()) << "the initial password came with the vault key";
    EXPECT_FALSE(DataMan::has_admin_right());
}

// Without the vault key held no password can be set: the refusal is shown once and a cancel
// then ends the loop instead of trapping the administrator in it.
TEST_F(UserAdminTest, ANewUserWithoutTheVaultKeyHeldEndsAfterTheRefusal)
{
    auto page = list_page(true);
    // The key is dropped after the page is made, so every password attempt on it is refused.
    DataMan::put_ledrin_key(nullptr);
    ASSERT_FALSE(DataMan::has_ledrin_key());
    int password_tries = 0;
    set_admin_dialog_runner([&](QDialog& d) {
        if (auto* u = qobject_cast<CUserDataDlg*>(&d))
            return fill_new_user(*u, "erin", "Erin Doe");
        auto* p = qobject_cast<CInitPassDlg*>(&d);
        EXPECT_TRUE(p);
        ++password_tries;
        // The refusal carries error code 10322; the cancel that follows must end New without
        // another password dialog, hence one try.
        EXPECT_NE(set_password(*p, "erinpw1", "erinpw1"), QDialog::Accepted);
        EXPECT_EQ(get_error_code(), 10322);
        return int(QDialog::Rejected);
    });
    page->OnNew();
    EXPECT_EQ(password_tries, 1);
}

TEST_F(UserAdminTest, OkSendsOnlyWhatChanged)
{
    // The cases run in order on the same user, each from what the previous one saved: the right
    // becomes "r" in the second case and stays, the phone "555-1" from the third stays in the
    // fourth.
    ASSERT_NO_FATAL_FAILURE(create_user("kim", "kimpw1"));
    struct Case {
        const char* what;
        std::function<void(CUserDataDlg&)> edit;
        int requests;
        const char* phone;
        const char* right;
    } cases[] = {
        {"no change sends nothing", [](CUserDataDlg&) {}, 0, "", "w"},
        {"a right alone sends the rights",
         [](CUserDataDlg& d) {
             d.tab_widget()->setCurrentIndex(1);
             ASSERT_TRUE(d.rights_tab()->write_box()->isEnabled());
             EXPECT_TRUE(d.rights_tab()->write_box()->isChecked());
             d.rights_tab()->write_box()->setChecked(false);
         },
         1, "", "r"},
        {"a phone alone sends the contact data",
         [](CUserDataDlg& d) { QTest::keyClicks(d.person_tab()->number_edit(0), "555-1"); }, 1, "555-1", "r"},
        {"switching pages without edits sends nothing",
         [](CUserDataDlg& d) {
             d.tab_widget()->setCurrentIndex(1);
             d.tab_widget()->setCurrentIndex(0);
         },
         0, "555-1", "r"},
    };
    // Each case reads kim fresh from the server, edits in a dialog for an existing user, presses
    // OK and counts the requests sent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xml user, rights;
        ASSERT_EQ(DataMan::get_user_data(u"kim", u"Osmundel", &user, &rights), 0) << get_error_code();
        int before = requests();
        {
            // Opened for an existing user: the title is "User" and the login name cannot be
            // edited.
            CUserDataDlg dlg(nullptr, &user, &rights, true);
            EXPECT_EQ(dlg.windowTitle(), "User");
            EXPECT_TRUE(dlg.rights_tab()->login_field()->isReadOnly());
            c.edit(dlg);
            // Hooks are cleared after the edit, so only boxes that OK shows are counted.
            clear_hooks();
            dlg.OnOK();
            EXPECT_EQ(dlg.result(), QDialog::Accepted);
            EXPECT_TRUE(hooks_.message_boxes.empty());
        }
        // The inner block has ended the dialog, so the count covers everything from its opening to
        // its end.
        EXPECT_EQ(requests() - before, c.requests);
        xml fresh, fresh_rights;
        ASSERT_EQ(DataMan::get_user_data(u"kim", u"Osmundel", &fresh, &fresh_rights), 0);
        EXPECT_EQ(text_at(fresh, "user/phone[0]/phone_number"), c.phone);
        // Read back from the server, not from the dialog's documents.
        EXPECT_EQ(text_at(fresh_rights, "rights/user_rights[ledrin_id=Osmundel]/ledrin_right"), c.right);
        EXPECT_EQ(text_at(fresh, "user/name"), "Name of kim");
        // The documents handed to the dialog were updated as well, so callers see what the server
        // took.
        EXPECT_EQ(text_at(rights, "rights/user_rights[ledrin_id=Osmundel]/ledrin_right"), c.right)
            << "the caller's documents hold what the server took";
    }

    // An emptied name keeps the dialog open on the personal data page and sends nothing.
    xml user, rights;
    ASSERT_EQ(DataMan::get_user_data(u"kim", u"Osmundel", &user, &rights), 0);
    CUserDataDlg dlg(nullptr, &user, &rights, true);
    // The name is emptied on the rights page; OK then returns to page 0, shows the name message
    // and sends no request.
    dlg.tab_widget()->setCurrentIndex(1);
    dlg.rights_tab()->name_field()->setText("");
    int before = requests();
    dlg.OnOK();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.tab_widget()->currentIndex(), 0);
    EXPECT_EQ(last_box(), u"User's name is mandatory.");
    EXPECT_EQ(requests(), before);
}

TEST_F(UserAdminTest, APlainUserSeesOthersGreyAndOpensOnlyTheOwnRow)
{
    // pat is created as admin, then logs in alone; having no admin right, pat gets a page built
    // not editable.
    ASSERT_NO_FATAL_FAILURE(create_user("pat", "patpw1"));
    DataMan::logout();
    ASSERT_EQ(login_with_areas(u"pat", u"patpw1"), 0) << get_error_code();
    ASSERT_FALSE(DataMan::has_admin_right());
    auto page = list_page(DataMan::has_admin_right());
    CSelListCtrl* list = page->list();
    ASSERT_GE(list->topLevelItemCount(), 3);
    // Only pat's row has a record index and can be selected; every other row is listed but grey.
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        bool own = item->text(0) == "pat";
        SCOPED_TRACE(item->text(0).toStdString());
        EXPECT_EQ(record_index(list, i) >= 0, own);
        EXPECT_EQ(bool(item->flags() & Qt::ItemIsSelectable), own);
    }
    EXPECT_FALSE(page->button(26311)->isEnabled()) << "no New for a plain user";
    // Selecting admin's row fails and leaves no row selected.
    EXPECT_FALSE(page->select_login("admin"));
    EXPECT_EQ(list->selected_row(), -1);

    int opened = 0;
    bool editable = false;
    // Counts the dialogs that open and notes whether the personal page is enabled, then cancels.
    set_admin_dialog_runner([&](QDialog& d) {
        ++opened;
        auto* u = qobject_cast<CUserDataDlg*>(&d);
        EXPECT_TRUE(u);
        editable = u && u->person_tab()->isEnabled();
        return int(QDialog::Rejected);
    });
    // The double click is emitted directly on admin's row; since it is grey, no dialog opens.
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(0) == "admin")
            emit list->itemDoubleClicked(list->topLevelItem(i), 0);
    EXPECT_EQ(opened, 0) << "a grey row does not open";

    // On the own row only the fourth and eighth buttons show, and Properties opens one dialog
    // whose personal page is enabled.
    ASSERT_TRUE(page->select_login("pat"));
    EXPECT_EQ(page->buttons_shown(), (UserButtons{false, false, false, true, false, false, false, true}));
    page->OnProperties();
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(editable) << "the own data can be changed";
}

TEST_F(UserAdminTest, SuspendPermitAndTheResetAfterThreeFailedLogins)
{
    // Three wrong passwords in a row ban fred, after which even the right password is refused.
    ASSERT_NO_FATAL_FAILURE(create_user("fred", "fredpw"));
    DataMan::logout();
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(login(u"fred", u"wrong"), 0);
    EXPECT_NE(login(u"fred", u"fredpw"), 0) << "banned after three wrong passwords in a row";
    // Cleared so the boxes from the refused logins are not read later.
    clear_hooks();
    ASSERT_EQ(login_with_areas(u"admin", u"PASSWORD"), 0) << get_error_code();

    auto page = list_page(true);
    // The list itself tells who is banned or suspended.
    auto state_of = [&](const char* login) {
        for (int i = 0; i < page->list()->topLevelItemCount(); ++i)
            if (page->list()->topLevelItem(i)->text(0) == login)
                return page->list()->topLevelItem(i)->text(2);
        return QString("(no row)");
    };
    EXPECT_EQ(state_of("fred"), "Banned (failed logins)");
    EXPECT_EQ(state_of("admin"), "");
    ASSERT_TRUE(page->select_login("fred"));
    // The counter shows fred's three failures; reset and the note are offered, changing the own
    // data is not.
    EXPECT_EQ(page->counter_field()->text(), "3");
    UserButtons b = page->buttons_shown();
    EXPECT_TRUE(b.reset_password);
    EXPECT_TRUE(b.note);
    EXPECT_FALSE(b.modify_own);
    // Clicked with the mouse, so the button's own connection runs the reset.
    QTest::mouseClick(page->button(26322), Qt::LeftButton);
    // Only the count of failed logins went back to zero: the message does not claim a new password.
    EXPECT_EQ(last_box().find(u"Password has been reset."), std::u16string::npos) << u16_to_utf8(last_box());
    EXPECT_NE(last_box().find(u"The password has not changed."), std::u16string::npos) << u16_to_utf8(last_box());
    // After the reset the counter reads 0, the button is disabled and the note is hidden.
    EXPECT_EQ(page->counter_field()->text(), "0");
    EXPECT_FALSE(page->button(26322)->isEnabled());
    EXPECT_TRUE(page->note()->isHidden());

    // Suspend, then permit: the button's text follows and the server refuses and lets in.
    QPushButton* toggle = page->button(26314);
    EXPECT_EQ(toggle->text(), "Suspend");
    // The toggle suspends: its text turns to Permit, the server stores "yes", and the list's state
    // reads Suspended instead of the ban.
    page->OnSuspendPermit();
    EXPECT_EQ(toggle->text(), "Permit");
    EXPECT_EQ(user_field("fred", "suspended"), "yes");
    EXPECT_EQ(state_of("fred"), "Suspended") << "the reset lifted the ban in the list too";
    // Admin's row disables the toggle; back on fred, it reads Permit again, taken from the list's
    // document.
    ASSERT_TRUE(page->select_login("admin"));
    EXPECT_FALSE(toggle->isEnabled()) << "admin can never be suspended from the list";
    ASSERT_TRUE(page->select_login("fred"));
    EXPECT_EQ(toggle->text(), "Permit") << "the list document remembers the suspension";
    page->OnSuspendPermit();
    EXPECT_EQ(toggle->text(), "Suspend");
    EXPECT_EQ(user_field("fred", "suspended"), "no");

    // Permitted and reset, fred logs in again with the original password.
    DataMan::logout();
    EXPECT_EQ(login(u"fred", u"fredpw"), 0) << "the reset lifted the ban";
}

TEST_F(UserAdminTest, DeleteAsksFirstAndSortingByNameTwiceDescends)
{
    ASSERT_NO_FATAL_FAILURE(create_user("gus", "guspw1"));
    auto page = list_page(true);
    // Two clicks on column 1: the first sorts ascending, the second descending; both the page's
    // sort and the header's indicator show it.
    page->column_clicked(1);
    page->column_clicked(1);
    EXPECT_EQ(page->sort().column, 1);
    EXPECT_FALSE(page->sort().ascending);
    EXPECT_EQ(page->list()->header()->sortIndicatorSection(), 1);
    EXPECT_EQ(page->list()->header()->sortIndicatorOrder(), Qt::DescendingOrder);
    std::vector<QString> names;
    for (int i = 0; i < page->list()->topLevelItemCount(); ++i)
        names.push_back(page->list()->topLevelItem(i)->text(1));
    // Checked on the reversed range, so the names must read ascending from the bottom up, compared
    // without case.
    EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend(),
                               [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; }));

    ASSERT_TRUE(page->select_login("gus"));
    EXPECT_TRUE(page->button(26313)->isEnabled());
    // Answers are queued before each question: the first No keeps gus, the second Yes lets
    // OnDelete remove him.
    hooks_.answers.push_back(id::NO);
    QTest::mouseClick(page->button(26313), Qt::LeftButton);
    // The question names the user and keeps No as its default.
    EXPECT_EQ(last_box().rfind(u"Are you sure you want to remove this user?\n\ngus", 0), 0u) << u16_to_utf8(last_box());
    // The box's type must name the second button as default.
    EXPECT_EQ(hooks_.message_boxes.back().type & mb::DEFBUTTON_MASK, unsigned(mb::DEFBUTTON2));
    EXPECT_EQ(user_field("gus", "user_id"), "gus01") << "No keeps the user";
    hooks_.answers.push_back(id::YES);
    page->OnDelete();
    EXPECT_FALSE(page->select_login("gus"));
    // After the deletion the row cannot be selected and the server no longer returns gus01 for
    // gus.
    EXPECT_NE(user_field("gus", "user_id"), "gus01");
}

TEST_F(UserAdminTest, PasswordsAreNeverTracedAndLeaveTheEditsAfterUse)
{
    ASSERT_NO_FATAL_FAILURE(create_user("ivy", "ivypw1"));
    // Trace output goes to a file in the test's temporary folder while the dialogs run.
    std::filesystem::path trace = dir_.path() / "trace-check.log";
    trace_open(trace.c_str(), "w");
    struct Case {
        const char* what;
        const char16_t* user;
        const char* password;
        bool accepted;
    } cases[] = {
        {"refused by the server: stays open", u"nobody", "Refused9pw", false},
        {"taken by the server", u"ivy", "Taken9pw", true},
    };
    // An unknown user is refused by the server: a box is shown and both entries remain; ivy's
    // password is taken: no box, both edits emptied.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_hooks();
        CInitPassDlg dlg(nullptr, c.user, u"Osmundel");
        EXPECT_EQ(dlg.windowTitle(), "Initialize password");
        EXPECT_TRUE(dlg.explanation()->text().endsWith(" Your password has to be at least 6 characters long."));
        EXPECT_EQ(set_password(dlg, c.password, c.password) == QDialog::Accepted, c.accepted);
        EXPECT_EQ(hooks_.message_boxes.empty(), c.accepted);
        EXPECT_EQ(dlg.password_field()->text().isEmpty(), c.accepted) << "the edits are emptied once used";
        EXPECT_EQ(dlg.confirm_field()->text().isEmpty(), c.accepted);
    }
    // The marker line proves the check file received trace output, so a password missing from it
    // means it was not traced, not that nothing was written.
    trace_error("check", "end of the password test");
    // The trace goes back to the binary's own file, whose path was taken before the fixture moved
    // the temporary folder, before the check file is read.
    trace_open(kBinaryTrace.c_str(), "a");
    std::ifstream in(trace);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find("end of the password test"), std::string::npos);
    for (const Case& c : cases)
        EXPECT_EQ(log.find(c.password), std::string::npos) << c.password << " in the trace";
    DataMan::logout();
    // Logging in with the taken password shows the server stored it.
    EXPECT_EQ(login(u"ivy", u"Taken9pw"), 0) << "the password was set";
}

TEST_F(UserAdminTest, AddingAnExistingUserNeedsBothNamesAndStaysOpenWhenRefused)
{
    // box null means the server's own text, which is only checked to be a single box.
    struct Case {
        const char* what;
        const char* vault;
        const char* user;
        int requests;
        const char16_t* box; // null: the server's own text
    } cases[] = {
        {"no vault", "", "alice", 0, u"Both ledrin's id and user's login name are mandatory."},
        {"no user", "Closed", "", 0, u"Both ledrin's id and user's login name are mandatory."},
        {"already a member: refused", "Closed", "alice", 1, nullptr},
    };
    // An empty vault or user name is refused before any request; an existing membership costs one
    // request and shows the server's refusal; in every case the dialog stays open and the entries
    // remain.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_hooks();
        CAddUserDlg dlg(nullptr, u"Osmundel");
        EXPECT_EQ(dlg.windowTitle(), "Add existing user to ledrin");
        dlg.ledrin_field()->setText(c.vault);
        dlg.user_field()->setText(c.user);
        int before = requests();
        dlg.OnOK();
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(requests() - before, c.requests);
        ASSERT_EQ(hooks_.message_boxes.size(), 1u);
        if (c.box)
            EXPECT_EQ(last_box(), std::u16string(c.box));
        EXPECT_EQ(dlg.user_field()->text(), c.user) << "the entries stay";
    }
}

// The user's login name of Add existing user is typed by the login dialog's rule: "Alice" typed
// names the user "alice", and the server answers as it does for "alice" (not as for an unknown user).
TEST_F(UserAdminTest, AddingAnExistingUserTypedWithCapitalsFindsTheUserTheLoginNames)
{
    std::u16string refusal;
    // Typed through key presses so the field's rule runs: both spellings show "alice", and the
    // server's one message must be the same both times; the first is kept to compare with.
    for (const char* typed : {"alice", "Alice"}) {
        SCOPED_TRACE(typed);
        clear_hooks();
        CAddUserDlg dlg(nullptr, u"Osmundel");
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        QTest::keyClicks(dlg.ledrin_field(), "Closed");
        QTest::keyClicks(dlg.user_field(), typed);
        EXPECT_EQ(dlg.user_field()->text(), "alice");
        // OK is clicked with the mouse on the button box, as a person would press it.
        QTest::mouseClick(dlg.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        ASSERT_EQ(hooks_.message_boxes.size(), 1u);
        if (refusal.empty())
            refusal = last_box();
        else
            EXPECT_EQ(last_box(), refusal) << "the same member is meant";
    }
}

TEST_F(UserAdminTest, TheRightsPageOfASystemVaultUserShowsOnlyTheAdministratorBox)
{
    // A record built by hand whose only vault is "operator" and whose name holds markup.
    xml user, rights;
    user.create_h0("user");
    user.set_text_h0("user/user_id", "op01");
    user.set_text_h0("user/user_login_name", "op");
    user.set_text_h0("user/name", "Operator <b>bold</b>");
    user.set_text_h0("user/ledrin/ledrin_id", "operator");
    user.set_text_h0("user/ledrin/ledrin_login_name", "operator");
    rights.create_h0("rights");
    rights.set_text_h0("rights/user_rights/ledrin_id", "operator");
    rights.set_text_h0("rights/user_rights/admin_right", "yes");
    rights.set_text_h0("rights/user_rights/ledrin_right", "w");
    CUserDataDlg dlg(nullptr, &user, &rights, true);
    CUserRightsTab* tab = dlg.rights_tab();
    // That vault's rows get the programs heading, and row 0 is not openable because it is not the
    // current vault.
    EXPECT_EQ(tab->heading()->text(), "User's programs");
    EXPECT_EQ(record_index(tab->list(), 0), -1) << "not the current vault: grey for an administrator";
    // The markup appears literally in the name edit.
    EXPECT_EQ(dlg.person_tab()->edit(26327)->text(), "Operator <b>bold</b>") << "shown as plain text";
    // The current vault's row opens and shows its rights.
    xml own, own_rights;
    // Admin's own record for the current vault, read from the server.
    ASSERT_EQ(DataMan::get_user_data(u"admin", u"Osmundel", &own, &own_rights), 0);
    CUserDataDlg admin_dlg(nullptr, &own, &own_rights, true);
    CUserRightsTab* t = admin_dlg.rights_tab();
    // Row 0 is selected: the admin box is checked and enabled, the write box shown, the key
    // manager box hidden.
    ASSERT_EQ(t->list()->selected_row(), 0) << "the current vault is selected";
    EXPECT_TRUE(t->admin_box()->isChecked());
    EXPECT_TRUE(t->admin_box()->isEnabled());
    EXPECT_FALSE(t->write_box()->isHidden());
    EXPECT_TRUE(t->key_manager_box()->isHidden());
    EXPECT_EQ(t->heading()->text(), "User's ledrins");
}

} // namespace

namespace {

// A server that fails to set the password (here: another administrator removed the user
// meanwhile) has its failure shown once; the administrator may then leave, the dialog does not
// come back.
TEST_F(UserAdminTest, ANewUserWhosePasswordTheServerFailedToSetLetsTheAdministratorLeave)
{
    // On the first password dialog fred is deleted on the server before the password is set, so
    // setting it fails; the boxes that failure shows are counted.
    auto page = list_page(true);
    int password_tries = 0;
    std::size_t boxes_after_failure = 0;
    set_admin_dialog_runner([&](QDialog& d) {
        if (auto* u = qobject_cast<CUserDataDlg*>(&d))
            return fill_new_user(*u, "fred", "Fred Doe");
        auto* p = qobject_cast<CInitPassDlg*>(&d);
        EXPECT_TRUE(p);
        // A second password dialog counts as another try; dropping the key and cancelling there
        // ends New, so the test finishes and the count check below reports it.
        if (++password_tries > 1) {
            DataMan::put_ledrin_key(nullptr); // ends the loop of the faulty behaviour
            return int(QDialog::Rejected);
        }
        EXPECT_EQ(DataMan::delete_user(u"fred", u"Osmundel"), 0) << get_error_code();
        std::size_t before = hooks_.message_boxes.size();
        EXPECT_NE(set_password(*p, "fredpw1", "fredpw1"), QDialog::Accepted);
        boxes_after_failure = hooks_.message_boxes.size() - before;
        return int(QDialog::Rejected);
    });
    page->OnNew();
    // Exactly one password dialog, and at least one box shown for the server's failure.
    EXPECT_EQ(password_tries, 1) << "the dialog does not come back after the server's failure";
    EXPECT_GE(boxes_after_failure, 1u) << "the failure was shown";
}

// Login names are made as the login dialog types them: capitals typed become lower case, so the
// user can log in with what was typed.
TEST_F(UserAdminTest, ALoginNameTypedWithCapitalsIsTheOneTheLoginUses)
{
    auto page = list_page(true);
    set_admin_dialog_runner([&](QDialog& d) {
        if (auto* u = qobject_cast<CUserDataDlg*>(&d)) {
            u->person_tab()->edit(26327)->setText("Anna Doe");
            u->tab_widget()->setCurrentIndex(1);
            u->show();
            // Typed through key presses on the shown dialog so the field's rule runs: capitals are
            // lowered and the dot left out, so "Anna.B" becomes "annab".
            QTest::keyClicks(u->rights_tab()->login_field(), "Anna.B");
            EXPECT_EQ(u->rights_tab()->login_field()->text(), "annab");
            u->OnOK();
            return u->result();
        }
        return set_password(*qobject_cast<CInitPassDlg*>(&d), "annapw1", "annapw1");
    });
    page->OnNew();
    set_admin_dialog_runner(nullptr);
    DataMan::logout();
    // Logging in with the lowered name and the password shows that this is the name the server
    // stored.
    EXPECT_EQ(login(u"annab", u"annapw1"), 0) << get_error_code();
}

// Passwords wiped from the edits cannot be brought back with the edit's undo.
TEST_F(UserAdminTest, AWipedPasswordDoesNotComeBackWithUndo)
{
    ASSERT_NO_FATAL_FAILURE(create_user("gina", "ginapw1"));
    // A password dialog for an existing user, filled by key presses so each edit keeps an undo
    // history.
    CInitPassDlg dlg(nullptr, u"gina", u"Osmundel");
    dlg.show();
    QTest::keyClicks(dlg.password_field(), "Taken9pw");
    QTest::keyClicks(dlg.confirm_field(), "Taken9pw");
    dlg.OnOK();
    ASSERT_EQ(dlg.result(), QDialog::Accepted);
    // For both edits: empty after the accepted OK, still empty after Ctrl+Z, and with no undo
    // left.
    for (CPassEdit* e : {dlg.password_field(), dlg.confirm_field()}) {
        EXPECT_TRUE(e->text().isEmpty());
        QTest::keyClick(e, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_TRUE(e->text().isEmpty()) << "undo brought back " << e->text().toStdString();
        EXPECT_FALSE(e->isUndoAvailable());
    }
}

} // namespace
