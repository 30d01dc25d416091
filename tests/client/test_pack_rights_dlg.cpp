// The rights and properties dialog: who may change what as a table over rights documents, the
// check-box rules, and the dialog against the real server sending a rename, a rights change or
// nothing, exactly as the edits ask, and staying open when the name is empty.
#include "PackTestSupport.h"
#include "client/SharedControls.h"
#include "client/dialogs/PackRightsDlg.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <gtest/gtest.h>

namespace {

using namespace packtest;

// A rights document created by owner, with each user's right ("id:right").
void rights_doc(xml& doc, const std::string& owner, const std::vector<std::pair<std::string, std::string>>& users)
{
    doc.clear();
    doc.create_h0("pack_right");
    doc.set_text_h0("pack_right/type", "pack");
    doc.set_text_h0("pack_right/title", "T");
    doc.set_text_h0("pack_right/created_by", owner.c_str());
    for (const auto& [id, right] : users) {
        doc.append_h0("pack_right/user");
        doc.set_text_h0("pack_right/user/user_id", id.c_str());
        doc.set_text_h0("pack_right/user/right", right.c_str());
    }
}

// Each row builds a two-user rights document in which "boss" always holds w and "me" holds
// own_right, and is the creator only when owner is set, then checks every answer of
// PackRightsRules against the row.
TEST(PackRightsRules, WhoMayChangeWhat)
{
    struct Case {
        const char* what;
        const char* me;
        const char* own_right;
        bool owner, admin;
        bool editable, name_editable;
        // The expected results of checks_enabled_after_select for the own row and for another row
        // when the boxes start disabled; "owner with read only" shows the rule: the owner may not
        // edit the table, yet selecting the own row still enables its boxes.
        bool checks_on_own_row, checks_on_other_row; // enabled after selecting, from disabled
    } cases[] = {
        {"owner with write", "me", "w", true, false, true, true, false, false},
        {"administrator with write, not owner", "me", "w", false, true, true, true, false, false},
        {"neither owner nor administrator, with write", "me", "w", false, false, false, true, false, false},
        {"administrator with read only", "me", "r", false, true, false, false, false, false},
        {"owner with read only: own row only", "me", "r", true, false, false, false, true, false},
        {"owner without right: own row only", "me", "-", true, false, false, false, true, false},
        {"nobody logged in", "", "w", false, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xml doc;
        // The creator is "me" only for owner rows, so for any other row the document names "boss"
        // as creator.
        rights_doc(doc, c.owner ? "me" : "boss", {{"boss", "w"}, {"me", c.own_right}});
        PackRightsRules rules(doc, utf8_to_u16(c.me), c.admin);
        // The *c.me term makes an empty login never count as owner, whatever the document says.
        EXPECT_EQ(rules.is_owner(), c.owner && *c.me);
        EXPECT_EQ(rules.editable(), c.editable);
        EXPECT_EQ(rules.name_editable(), c.name_editable);
        // The first argument tells whether the selected row is the user's own, and the second
        // whether the boxes were already enabled.
        EXPECT_EQ(rules.checks_enabled_after_select(true, false), c.checks_on_own_row);
        EXPECT_EQ(rules.checks_enabled_after_select(false, false), c.checks_on_other_row);
        // Where the boxes were enabled from the start, selecting never disables them.
        if (c.editable)
            EXPECT_TRUE(rules.checks_enabled_after_select(false, true));
    }
}

TEST(PackRightsRules, CheckBoxesFollowTheRights)
{
    using R = PackRightsRules;
    struct Case {
        const char* what;
        RightChecks before;
        // The before state is the boxes as they stand right after the click, so {true, false} with
        // 'w' means write was just checked on a row whose read was off.
        char click; // 'w', 'r' or 0 (show the right)
        const char* right;
        bool owner_row;
        RightChecks after;
        bool refused;
    } cases[] = {
        {"w checks both", {false, false}, 0, "w", false, {true, true}, false},
        {"r checks read only", {true, true}, 0, "r", false, {false, true}, false},
        {"- clears both", {true, true}, 0, "-", false, {false, false}, false},
        {"an unknown right leaves them", {false, true}, 0, "x", false, {false, true}, false},
        {"checking write on '-' gives w", {true, false}, 'w', "", false, {true, true}, false},
        {"unchecking read while write is checked gives -", {true, false}, 'r', "", false, {false, false}, false},
        {"the owner keeps read", {true, false}, 'r', "", true, {false, true}, true},
        {"the owner may drop write", {false, true}, 'w', "", true, {false, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only read_clicked is given this flag, so every case without an 'r' click expects it to
        // stay false.
        bool refused = false;
        // The click picks the rule: 'w' goes to write_clicked, 'r' to read_clicked with the
        // owner-row flag, and anything else maps the right text onto the boxes through checks_for.
        // For "the owner keeps read", {true, false} comes back as {false, true} with refused set:
        // write is dropped but read is forced back on.
        RightChecks got = c.click == 'w' ? R::write_clicked(c.before)
                          : c.click == 'r' ? R::read_clicked(c.before, c.owner_row, &refused)
                                           : R::checks_for(c.right, c.before);
        EXPECT_EQ(got, c.after);
        EXPECT_EQ(refused, c.refused);
    }
    // The pairs are {write, read}, the same order as in the table above, so write without read
    // never appears as a right.
    EXPECT_STREQ(R::right_for({true, true}), "w");
    EXPECT_STREQ(R::right_for({false, true}), "r");
    EXPECT_STREQ(R::right_for({false, false}), "-");
    // The ratio is the first figure over the second as a percentage with one decimal: 250 of 1000
    // gives "25.0", 1 of 3 gives "33.3". A zero second figure gives an empty text, not a division.
    EXPECT_EQ(compression_ratio_text(250, 1000), "25.0");
    EXPECT_EQ(compression_ratio_text(1, 3), "33.3");
    EXPECT_EQ(compression_ratio_text(10, 0), "") << "no ratio of nothing";
}

// Each test starts with a server that knows erin with right w, a session logged in as admin, and
// one pack "P" holding a single 4000-byte file, already selected. p_ keeps its id so later steps
// can reselect it and look at its cached entry.
class PackRightsDialogTest : public PackServerTest {
protected:
    void SetUp() override
    {
        PackServerTest::SetUp();
        rc_install_table(client_rc_rows, client_rc_row_count);
        ASSERT_NO_FATAL_FAILURE(start({{"erin01", "erin", "erinpw", "w", false}}));
        ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
        ASSERT_EQ(DataMan::new_pack(utf8_to_u16(build_pack({{"p.txt", std::string(4000, 'p')}}, "P").string()).c_str(),
                                    "", nullptr),
                  0);
        p_ = id_of("P");
        ASSERT_EQ(select_pack(p_), 0);
    }

    // Walks the user elements while first_h0 and next_h0 return 0 and matches on the login name.
    // "?" stands for a user with no row, so a missing user fails the comparison instead of
    // matching an empty right.
    static std::string right_of(xml& doc, const std::string& login)
    {
        KeepErrorCode keep;
        for (int w = doc.first_h0("pack_right/user"); w == 0; w = doc.next_h0("pack_right/user"))
            if (text_at(doc, "pack_right/user/user_login_name") == login)
                return text_at(doc, "pack_right/user/right");
        return "?";
    }

    // Compares column 0 of each top-level row with the login and gives -1 when none matches.
    int row_of(CPackRightsTab* tab, const QString& login)
    {
        for (int i = 0; i < tab->list()->topLevelItemCount(); ++i)
            if (tab->list()->topLevelItem(i)->text(0) == login)
                return i;
        return -1;
    }

    std::string p_;
};

TEST_F(PackRightsDialogTest, OkSendsARenameARightsChangeOrNothingAsTheEditsAsk)
{
    xml doc;
    // The dialog edits a copy of this document; only a successful OK writes back into it, as
    // checked after the block.
    ASSERT_EQ(DataMan::get_pack_right(&doc), 0);
    {
        // The third argument is the page to open on: 0 is the rights page and 1 the properties
        // page.
        CPackRightsDlg dlg(nullptr, &doc, 0);
        EXPECT_EQ(dlg.windowTitle(), "Properties 'P'");
        CPackRightsTab* tab = dlg.rights_tab();
        EXPECT_TRUE(tab->rules().editable());
        ASSERT_NE(tab->list()->selected_row(), -1) << "the own row is selected";
        EXPECT_EQ(tab->list()->topLevelItem(tab->list()->selected_row())->text(0), "admin");
        EXPECT_TRUE(tab->write_box()->isChecked());
        EXPECT_TRUE(tab->path_field()->text() == "Osmundel");
        // erin may only read from now on.
        tab->list()->select_row(row_of(tab, "erin"));
        EXPECT_TRUE(tab->write_box()->isChecked());
        tab->read_box()->click();
        EXPECT_FALSE(tab->write_box()->isChecked());
        EXPECT_FALSE(tab->read_box()->isChecked());
        tab->read_box()->click();
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_TRUE(box_texts().empty());
    }
    // The change is checked in both places: in the caller's document and, after reselecting, in a
    // fresh copy from the server.
    EXPECT_EQ(right_of(doc, "erin"), "r") << "the caller's document got the change";
    xml fresh;
    ASSERT_EQ(select_pack(p_), 0);
    ASSERT_EQ(DataMan::get_pack_right(&fresh), 0);
    EXPECT_EQ(right_of(fresh, "erin"), "r");
    // The cached pack entry still carries the old title, so OK sent the rights change and no
    // rename.
    EXPECT_EQ(cached()[p_].find("|P|") != std::string::npos, true) << "no rename";

    // A rename alone.
    {
        // The same fresh document is reused: only the name changes, and erin's r must survive the
        // rename.
        CPackRightsDlg dlg(nullptr, &fresh, 0);
        dlg.rights_tab()->name_field()->setText("Renamed");
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    EXPECT_NE(cached()[p_].find("|Renamed|"), std::string::npos);
    ASSERT_EQ(select_pack(p_), 0);
    ASSERT_EQ(DataMan::get_pack_right(&fresh), 0);
    EXPECT_EQ(right_of(fresh, "erin"), "r");

    // The owner cannot take away the own read right.
    {
        CPackRightsDlg dlg(nullptr, &fresh, 0);
        CPackRightsTab* tab = dlg.rights_tab();
        // Admin created the pack and so owns it, and the own row is selected on open; the refused
        // click leaves read checked and shows the owner message.
        tab->read_box()->click();
        EXPECT_TRUE(tab->read_box()->isChecked());
        EXPECT_EQ(box_texts().back(),
                  u"The owner of the pack/directory has to have at least read-right to the pack/directory");
        // An empty name keeps the dialog open on the rights page, even when left on another page.
        tab->name_field()->setText("");
        dlg.tab_widget()->setCurrentIndex(1);
        // Clearing the hooks first makes the check below see exactly the one message this OK
        // raises.
        clear_hooks();
        dlg.OnOK();
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.tab_widget()->currentIndex(), 0);
        EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"Name of pack is mandatory."});
    }

    // Nothing changed: nothing is sent, so even a stopped server is never asked.
    int status = -1;
    // With nothing edited OK must not contact the server, so stopping it turns any request into a
    // failure that would show a message box.
    server_.stop(&status);
    clear_hooks();
    {
        CPackRightsDlg dlg(nullptr, &fresh, 1);
        EXPECT_EQ(dlg.tab_widget()->currentIndex(), 1);
        dlg.tab_widget()->setCurrentIndex(0);
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    EXPECT_TRUE(box_texts().empty());
    // The server is started again so the fixture ends with a running server.
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
}

TEST_F(PackRightsDialogTest, AFailedRightsChangeKeepsTheDialogOpenWithItsEdits)
{
    // erin may write but administers nothing and owns nothing: the server refuses her rights change.
    ASSERT_EQ(enter("erin", "erinpw"), 0) << get_error_code();
    ASSERT_EQ(select_pack(p_), 0);
    xml doc;
    ASSERT_EQ(DataMan::get_pack_right(&doc), 0);
    CPackRightsDlg dlg(nullptr, &doc, 0);
    CPackRightsTab* tab = dlg.rights_tab();
    EXPECT_FALSE(tab->rules().editable());
    EXPECT_FALSE(tab->write_box()->isEnabled()) << "she sees the rights but cannot change them";
    EXPECT_FALSE(tab->name_field()->isReadOnly()) << "her own right is w: she may rename";
    // Behind the widgets the working copy is changed as a hostile edit would: the server decides.
    dlg.working().set_text_utf8("pack_right/user[user_id=admin]/right", "r");
    tab->name_field()->setText("Erin's name");
    clear_hooks();
    dlg.OnOK();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"You don't have right to execute this command."});
    EXPECT_TRUE(dlg.working().has_changes()) << "the edits stay for another try";
    // The rename is sent before the rights change; it succeeds and stays done even though the
    // rights change fails and the dialog stays open.
    EXPECT_NE(cached()[p_].find("|Erin's name|"), std::string::npos) << "the rename went first and through";
    // Another try sends the rights again, not the rename, and the name is no longer missing.
    clear_hooks();
    // The second OK finds the name already sent and repeats only the rights change, which fails
    // the same way with a single message.
    dlg.OnOK();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"You don't have right to execute this command."});
    // The caller's document is written only on success, so admin's w is still there after two
    // failed tries.
    EXPECT_EQ(right_of(doc, "admin"), "w") << "the caller's document is unchanged";
}

TEST_F(PackRightsDialogTest, PropertiesShowThePackFiguresAndOnlyDateAndOwnerForADirectory)
{
    xml doc;
    ASSERT_EQ(DataMan::get_pack_right(&doc), 0);
    {
        CPackRightsDlg dlg(nullptr, &doc, 1);
        CPackPropertiesTab* tab = dlg.properties_tab();
        EXPECT_EQ(dlg.tab_widget()->currentIndex(), 1);
        EXPECT_FALSE(tab->field(27282)->text().isEmpty()) << "date of creation";
        EXPECT_TRUE(tab->field(27283)->text().startsWith("admin (")) << tab->field(27283)->text().toStdString();
        // The one 4000-byte file from SetUp shows as a count of "1" and a size of "4,000", with a
        // thousands separator.
        EXPECT_EQ(tab->field(27284)->text(), "1");
        EXPECT_EQ(tab->field(27285)->text(), "4,000");
        EXPECT_TRUE(tab->field(27287)->isEnabled()) << "the test packs are compressed";
        EXPECT_FALSE(tab->field(27287)->text().isEmpty());
        EXPECT_FALSE(tab->pack_group()->isHidden());
    }
    std::string d = make_dir("", u"Dir");
    ASSERT_EQ(select_dir(d), 0);
    // The same document is refilled with the directory's rights, which switches the title to
    // "Rights for" and hides the pack figures, while date and owner stay filled.
    ASSERT_EQ(DataMan::get_directory_right(&doc), 0);
    CPackRightsDlg dlg(nullptr, &doc, 1);
    EXPECT_EQ(dlg.windowTitle(), "Rights for 'Dir'");
    EXPECT_TRUE(dlg.properties_tab()->pack_group()->isHidden());
    EXPECT_FALSE(dlg.properties_tab()->field(27282)->text().isEmpty());
    EXPECT_TRUE(dlg.properties_tab()->field(27283)->text().startsWith("admin ("));
}

} // namespace
