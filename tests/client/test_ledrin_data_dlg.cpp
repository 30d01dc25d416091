// The vault data dialog: who may edit what as a table, and the dialog against the real server:
// a new vault created (and given its first key by its administrator), only changed values of an
// existing vault sent, no change sending nothing, and a dialog that cannot be edited closing at
// OK without a word to the server.
#include "ClientServerFixture.h"
#include "client/SharedControls.h"
#include "client/dialogs/LedrinDataDlg.h"
#include "client/dialogs/PersonDataTab.h"
#include "client/dialogs/UserListTab.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using xml_test::text_of;

// Each case feeds a vault id, whether editing is allowed, and the admin, manager and support
// session flags into LedrinDataRules. It then checks the caption id, the owner-tab id, the page
// list, the first page and whether the pages are enabled. In these cases an empty id gives pages 0
// and 1, while the ids "support", "manager" and "operator" drop page 0 and open on page 1.
TEST(LedrinDataRules, TabsCaptionAndWhoMayEdit)
{
    struct Case {
        const char* what;
        const char* id;
        bool editable, admin, manager, support;
        uint32_t caption, owner_tab;
        std::vector<int> tabs;
        int first;
        bool enabled;
    } cases[] = {
        {"a new vault", "", true, true, false, false, 26536, 26529, {0, 1}, 0, true},
        {"an ordinary vault, administrator", "branch01", true, true, false, false, 26533, 26529, {0, 1, 2}, 0, true},
        {"an ordinary vault, manager session without admin right", "branch01", true, false, true, false, 26533, 26529,
         {0, 1, 2}, 0, true},
        {"an ordinary vault, plain user", "branch01", true, false, false, false, 26533, 26529, {0, 1, 2}, 0, false},
        {"an ordinary vault shown read-only", "branch01", false, true, true, false, 26533, 26529, {0, 1, 2}, 0, false},
        {"support, administrator in a support session", "support", true, true, false, true, 26534, 26532, {1, 2}, 1,
         true},
        {"support, administrator elsewhere", "support", true, true, false, false, 26534, 26532, {1, 2}, 1, false},
        {"manager, manager session without admin right", "manager", true, false, true, false, 26534, 26530, {1, 2}, 1,
         false},
        {"operator, administrator in a manager session", "operator", true, true, true, false, 26534, 26531, {1, 2}, 1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LedrinDataRules r{c.id, c.editable, c.admin, c.manager, c.support};
        EXPECT_EQ(r.caption_id(), c.caption);
        EXPECT_EQ(r.owner_tab_id(), c.owner_tab);
        EXPECT_EQ(r.tabs(), c.tabs);
        EXPECT_EQ(r.first_page(), c.first);
        EXPECT_EQ(r.pages_enabled(), c.enabled);
    }
}

// Each test starts the server, logs in as admin and clears the hooks, so that messages from
// logging in are not counted.
class LedrinDataDialogTest : public client_server_test::ClientServerFixture<> {
protected:
    void SetUp() override
    {
        ClientServerFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start(true));
        ASSERT_EQ(login_with_areas(u"admin", u"PASSWORD"), 0) << get_error_code();
        clear_hooks();
    }

    // The session's request counter lets a test prove that a dialog sent nothing.
    int requests() { return RequestEnvelope::session().request_counter; }

    static int tab_page(CLedrinDataDlg& dlg) { return dlg.current_page_number(); }
    static QStringList tab_texts(CLedrinDataDlg& dlg)
    {
        QStringList t;
        for (int i = 0; i < dlg.tab_widget()->count(); ++i)
            t << dlg.tab_widget()->tabText(i);
        return t;
    }
};

TEST_F(LedrinDataDialogTest, ANewVaultIsCreatedAndGetsItsFirstKey)
{
    xml vault;
    vault.create_h0("ledrin");
    {
        CLedrinDataDlg dlg(nullptr, &vault, true);
        EXPECT_EQ(dlg.windowTitle(), "Create new ledrin");
        EXPECT_EQ(tab_texts(dlg), (QStringList{"Ledrin", "Ledrin owner"}));
        EXPECT_FALSE(dlg.ledrin_tab()->login_name()->isReadOnly());
        // No owner name, even with the vault page in front: the owner page comes forward.
        dlg.OnOK();
        EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"Ledrin owner's name is mandatory."});
        EXPECT_EQ(tab_page(dlg), 1);
        dlg.owner_tab()->edit(26327)->setText("Branch Ltd");
        dlg.owner_tab()->number_edit(0)->setText("555 0101");
        dlg.owner_tab()->kind_box(0)->setCurrentIndex(2);
        // Clearing the hooks makes box_texts hold only the next OnOK's messages.
        clear_hooks();
        dlg.OnOK();
        // With the owner filled in, the empty login name is reported next and page 0 comes
        // forward.
        EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"Ledrin id is mandatory."});
        EXPECT_EQ(tab_page(dlg), 0);
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        dlg.ledrin_tab()->login_name()->setText("Branch");
        clear_hooks();
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_TRUE(box_texts().empty());
    }
    EXPECT_EQ(text_of(vault, "ledrin/ledrin_id"), "branch01") << "the caller's document holds the new id";
    EXPECT_EQ(text_of(vault, "ledrin/client/name"), "Branch Ltd");

    // Its administrator logs in to it: no key yet, then the first key, held once the server took
    // its stamp.
    DataMan::logout();
    ASSERT_EQ(login_with_areas(u"admin", u"PASSWORD", u"Branch"), 0) << get_error_code();
    EXPECT_FALSE(DataMan::has_ledrin_key());
    EXPECT_FALSE(DataMan::has_ledrin_key_stamp());
    char16_t key[DataMan::LEDRIN_KEY_SIZE] = {};
    // The key is made on the client into the buffer, and setting it is what gets the server's
    // stamp.
    ASSERT_EQ(DataMan::new_ledrin_key(key, DataMan::LEDRIN_KEY_SIZE), 0);
    ASSERT_EQ(DataMan::set_ledrin_key(key), 0) << get_error_code();
    EXPECT_TRUE(DataMan::has_ledrin_key());
    EXPECT_TRUE(DataMan::has_ledrin_key_stamp());
    EXPECT_EQ(utf8_to_u16(DataMan::get_ledrin_key(nullptr)), std::u16string(key));

    // The new vault's data as it is read back.
    xml read;
    read.create_h0("ledrin");
    ASSERT_EQ(DataMan::get_ledrin_data(&read), 0);
    EXPECT_EQ(text_of(read, "ledrin/client/name"), "Branch Ltd");
    EXPECT_EQ(text_of(read, "ledrin/ledrin_login_name"), "Branch");
}

TEST_F(LedrinDataDialogTest, OnlyChangedValuesAreSentAndNoChangeSendsNothing)
{
    xml vault;
    vault.create_h0("ledrin");
    // The dialog starts from the vault's data as the server returns it.
    ASSERT_EQ(DataMan::get_ledrin_data(&vault), 0) << get_error_code();
    {
        CLedrinDataDlg dlg(nullptr, &vault, true);
        EXPECT_EQ(dlg.windowTitle(), "Ledrin's and users' properties");
        EXPECT_EQ(tab_texts(dlg), (QStringList{"Ledrin", "Ledrin owner", "User list"}));
        EXPECT_GE(dlg.users_tab()->list()->topLevelItemCount(), 1) << "the users page lists the vault's users";
        EXPECT_TRUE(dlg.ledrin_tab()->login_name()->isReadOnly()) << "an existing vault keeps its login name";
        EXPECT_TRUE(dlg.owner_tab()->isEnabled());
        dlg.tab_widget()->setCurrentIndex(1);
        dlg.owner_tab()->edit(26327)->setText("Osmundel Ltd");
        dlg.owner_tab()->edit(26334)->setText("Szeged");
        dlg.owner_tab()->number_edit(0)->setText("123");
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_TRUE(box_texts().empty());
    }
    xml read;
    read.create_h0("ledrin");
    ASSERT_EQ(DataMan::get_ledrin_data(&read), 0);
    EXPECT_EQ(text_of(read, "ledrin/client/name"), "Osmundel Ltd");
    EXPECT_EQ(text_of(read, "ledrin/client/postal_address/city"), "Szeged");
    EXPECT_EQ(text_of(read, "ledrin/client/phone/phone_number"), "123");
    EXPECT_EQ(text_of(vault, "ledrin/client/name"), "Osmundel Ltd") << "the caller's copy took the change";

    // Without a change, and with a change that is undone on another tab, nothing is sent.
    int before = requests();
    {
        CLedrinDataDlg dlg(nullptr, &read, true);
        dlg.owner_tab()->edit(26334)->setText("Pecs");
        dlg.tab_widget()->setCurrentIndex(1);
        dlg.owner_tab()->edit(26334)->setText("Szeged");
        dlg.tab_widget()->setCurrentIndex(0);
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        // The city ends as it was loaded, so the working copy reports no change and OnOK sends
        // nothing.
        EXPECT_FALSE(dlg.working().has_changes());
    }
    EXPECT_EQ(requests(), before);

    // A letter typed into a number edit goes at once; digits, blanks, parentheses and hyphens stay.
    CLedrinDataDlg dlg(nullptr, &read, true);
    QLineEdit* number = dlg.owner_tab()->number_edit(1);
    // Characters are typed one at a time. The "x" is refused while the digits, blank, parentheses
    // and hyphen stay, and "#" is refused on its own too.
    QTest::keyClicks(number, "(1) 2-3x");
    EXPECT_EQ(number->text(), "(1) 2-3");
    QTest::keyClicks(number, "#");
    EXPECT_EQ(number->text(), "(1) 2-3");
    dlg.reject();
    EXPECT_EQ(requests(), before) << "Cancel sends nothing";
}

TEST_F(LedrinDataDialogTest, ADialogThatCannotBeEditedClosesAtOkAndSendsNothing)
{
    xml vault;
    vault.create_h0("ledrin");
    ASSERT_EQ(DataMan::get_ledrin_data(&vault), 0) << get_error_code();
    int before = requests();
    // Passing false builds the dialog read-only, and both pages come up disabled.
    CLedrinDataDlg dlg(nullptr, &vault, false);
    EXPECT_FALSE(dlg.ledrin_tab()->isEnabled());
    EXPECT_FALSE(dlg.owner_tab()->isEnabled());
    // Even a value changed behind the disabled page is not sent, and the empty owner name
    // keeps nothing open.
    dlg.owner_tab()->edit(26327)->setText("");
    // The working copy is changed directly and the owner name is emptied, yet OnOK accepts without
    // a message and sends no request.
    dlg.working().set_text_utf8("ledrin/client/name", "Hostile");
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(box_texts().empty());
    EXPECT_EQ(requests(), before);
    // The caller's document does not take the working copy's change.
    EXPECT_NE(text_of(vault, "ledrin/client/name"), "Hostile");
}

} // namespace
