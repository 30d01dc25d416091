// The password-file editor against the real server: new, opened, edited, renamed-only and
// unchanged files, failures that keep the dialog open with everything typed, and the work files
// gone on every path; Cancel in the progress window of the upload takes a real click while the
// editor runs modally. The validation and expiry-date rules as tables.
#include "PackTestSupport.h"
#include "progress_test_support.h"
#include "client/SharedControls.h"
#include "client/dialogs/PasswordFileDlg.h"
#include "Win/WinSettings.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <gtest/gtest.h>

namespace {

using namespace packtest;

TEST(PasswordFileRules, TitleAndOneSecretAreMandatory)
{
    struct Case {
        const char* what;
        PasswordFileFields fields;
        uint32_t complaint;
    } cases[] = {
        {"everything", {u"T", u"u", u"p", u"pp", u"n", {}}, 0},
        {"only a passphrase", {u"T", u"", u"", u"pp", u"", {}}, 0},
        {"only a password", {u"T", u"", u"p", u"", u"", {}}, 0},
        {"no title", {u"", u"u", u"p", u"", u"", {}}, 27445},
        {"neither secret, all else filled", {u"T", u"u", u"", u"", u"notes", QDate(2030, 1, 2)}, 27446},
        {"nothing at all: the title first", {}, 27445},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PasswordFileRules::validate(c.fields), c.complaint) << c.what;
}

TEST(PasswordFileRules, AnUnchangedExpiryDateKeepsItsStoredText)
{
    struct Case {
        const char* what;
        const char* stored; // null: none
        std::optional<QDate> chosen;
        std::string text;
    } cases[] = {
        {"none stays none", nullptr, std::nullopt, ""},
        {"cleared", "2030-01-02T10:30:00Z", std::nullopt, ""},
        {"the same day keeps the time of day", "2030-01-02T10:30:00Z", QDate(2030, 1, 2), "2030-01-02T10:30:00Z"},
        {"another day at midnight", "2030-01-02T10:30:00Z", QDate(2031, 3, 4), "2031-03-04T00:00:00Z"},
        {"a new date", nullptr, QDate(2029, 12, 31), "2029-12-31T00:00:00Z"},
    };
    for (const Case& c : cases) {
        xml doc;
        doc.create_h0("password_file");
        if (c.stored)
            doc.set_text_h0("password_file/expiry_date", c.stored);
        EXPECT_EQ(PasswordFileRules::expiry_text(doc, c.chosen), c.text) << c.what;
    }
}

class PasswordFileDialogTest : public PackServerTest {
protected:
    void SetUp() override
    {
        PackServerTest::SetUp();
        rc_install_table(client_rc_rows, client_rc_row_count);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    }

    // The document inside the selected pack, as the open command loads it.
    void load_from_pack(xml& doc)
    {
        std::string bytes = download();
        fs::path copy = files() / "pw.pack";
        write_all(copy, bytes);
        fs::path out = files() / "pw-out";
        Pack x;
        ASSERT_EQ(x.extract_pack(utf8_to_u16(copy.string()).c_str(), utf8_to_u16(out.string()).c_str(), kVaultKey, {}),
                  0);
        ASSERT_EQ(x.entries().size(), 1u);
        EXPECT_EQ(x.entries()[0].stored_name, u"password_file.xml");
        doc.clear();
        ASSERT_EQ(doc.load_from_encrypted_file_h0(utf8_to_u16((out / "password_file.xml").string()).c_str(),
                                                   "password_file", nullptr),
                  0);
        fs::remove_all(out);
        fs::remove(copy);
    }

    static std::string text(xml& doc, const char* path) { return text_at(doc, path); }
};

TEST_F(PasswordFileDialogTest, NewOpenedEditedRenamedAndUnchangedFiles)
{
    // New.
    xml doc;
    doc.create_h0("password_file");
    {
        CPasswordFileDlg dlg(nullptr, &doc);
        EXPECT_TRUE(dlg.is_new_file());
        EXPECT_TRUE(dlg.title_field()->text().isEmpty());
        dlg.title_field()->setText("Bank <b>login</b>");
        dlg.user_field()->setText("joe");
        dlg.passphrase_field()->setText("correct horse");
        dlg.expiry_set()->setChecked(true);
        dlg.expiry_field()->setDate(QDate(2030, 6, 1));
        dlg.notes_field()->setPlainText("line 1\nline 2");
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_TRUE(box_texts().empty());
    }
    std::string id = id_of("Bank <b>login</b>");
    ASSERT_FALSE(id.empty());
    char16_t subtype[64] = {};
    ASSERT_EQ(DataMan::get_pack_subtype(id.c_str(), subtype, 64), 0);
    EXPECT_EQ(std::u16string(subtype), u"password_file");
    ASSERT_EQ(select_pack(id), 0);
    xml loaded;
    ASSERT_NO_FATAL_FAILURE(load_from_pack(loaded));
    EXPECT_EQ(text(loaded, "password_file/user_name"), "joe");
    EXPECT_EQ(text(loaded, "password_file/password"), "");
    EXPECT_EQ(text(loaded, "password_file/passphrase"), "correct horse");
    EXPECT_EQ(text(loaded, "password_file/expiry_date"), "2030-06-01T00:00:00Z");
    EXPECT_EQ(text(loaded, "password_file/notes"), "line 1\nline 2");

    // Opened and unchanged: nothing is sent (the server is not even running).
    int status = -1;
    server_.stop(&status);
    {
        CPasswordFileDlg dlg(nullptr, &loaded);
        EXPECT_FALSE(dlg.is_new_file());
        EXPECT_EQ(dlg.title_field()->text(), "Bank <b>login</b>");
        EXPECT_EQ(dlg.passphrase_field()->text(), "correct horse");
        EXPECT_TRUE(dlg.expiry_set()->isChecked());
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    EXPECT_TRUE(box_texts().empty());
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    ASSERT_EQ(enter("admin", "PASSWORD"), 0);
    ASSERT_EQ(select_pack(id), 0);

    // A new title alone renames the pack and leaves its content as it was.
    std::string before = download();
    {
        CPasswordFileDlg dlg(nullptr, &loaded);
        dlg.title_field()->setText("Bank");
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    EXPECT_EQ(id_of("Bank"), id);
    ASSERT_EQ(select_pack(id), 0);
    EXPECT_TRUE(download() == before) << "no new content was sent";

    // An edited password and a cleared expiry date replace the content.
    {
        CPasswordFileDlg dlg(nullptr, &loaded);
        dlg.password_field()->setText("s3cret!");
        dlg.expiry_set()->setChecked(false);
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_TRUE(box_texts().empty());
    }
    ASSERT_EQ(select_pack(id), 0);
    xml edited;
    ASSERT_NO_FATAL_FAILURE(load_from_pack(edited));
    EXPECT_EQ(text(edited, "password_file/password"), "s3cret!");
    EXPECT_EQ(text(edited, "password_file/passphrase"), "correct horse");
    EXPECT_EQ(text(edited, "password_file/expiry_date"), "");
    EXPECT_TRUE(edited.exists_h0("password_file/expiry_date")) << "cleared, not dropped";
    EXPECT_EQ(text(edited, "password_file/user_name"), "joe");
    EXPECT_FALSE(edited.has_diff_h0()) << "no change markers travel";
    EXPECT_NE(id_of("Bank"), "");
}

TEST_F(PasswordFileDialogTest, AFailureKeepsTheDialogOpenWithEverythingTyped)
{
    xml doc;
    doc.create_h0("password_file");
    CPasswordFileDlg dlg(nullptr, &doc);
    dlg.title_field()->setText("Mail");
    dlg.password_field()->setText("typed secret");
    // Validation first: neither secret.
    dlg.password_field()->setText("");
    dlg.OnOK();
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"Either password or passphrase has to be set."});
    dlg.password_field()->setText("typed secret");
    clear_hooks();

    // The upload fails: the server is gone.
    int status = -1;
    server_.stop(&status);
    dlg.OnOK();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_FALSE(box_texts().empty()) << "the failure was shown";
    EXPECT_EQ(dlg.password_field()->text(), "typed secret") << "the secret is still there";
    EXPECT_EQ(dlg.title_field()->text(), "Mail");
    EXPECT_EQ(text_at(doc, "password_file/password"), "") << "the caller's document is untouched until stored";

    // Once the server is back, the same dialog stores it.
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    ASSERT_EQ(enter("admin", "PASSWORD"), 0);
    clear_hooks();
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(box_texts().empty());
    EXPECT_FALSE(id_of("Mail").empty());
    EXPECT_EQ(text_at(doc, "password_file/password"), "typed secret");
    // No work file stays behind in the temporary folder (the fixture checks every file there).
}

// The upload of a changed password file runs from the editor's OK while the editor runs modally:
// its progress window belongs to the editor, so Cancel there takes a real click; the upload stops,
// the stored file stays as it was, and the editor stays open with what was typed, ready to send
// it again.
TEST_F(PasswordFileDialogTest, CancelInTheProgressWindowTakesAClickWhileTheEditorRunsModally)
{
    // A stored password file that, besides its fields, holds text the editor does not show and
    // sends along untouched: enough of it that its pack job shows the progress window.
    xml prepared;
    prepared.create_h0("password_file");
    PasswordFileRules::write_new(prepared, {u"", u"joe", u"old secret", u"", u"notes", {}});
    std::string extra;
    for (char c : random_bytes(sized_for_build(400000, 200000), 31))
        extra += "0123456789abcdef"[uint8_t(c) & 15];
    prepared.set_text_h0("password_file/extra", extra.c_str());
    fs::path plain = files() / "password_file.xml";
    ASSERT_EQ(prepared.save_h0(utf8_to_u16(plain.string()).c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr), 0);
    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(build_pack({{"password_file.xml", read_all(plain)}}, "Large").string()).c_str(),
                                "", u"password_file"),
              0)
        << get_error_code();
    const std::string id = id_of("Large");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(select_pack(id), 0);
    xml loaded;
    ASSERT_NO_FATAL_FAILURE(load_from_pack(loaded));
    ASSERT_EQ(text(loaded, "password_file/extra"), extra);
    const std::string stored = download();

    // Every job of a few KiB shows the window, whatever earlier jobs of the process learned.
    ASSERT_EQ(reg_save_string(u"progress", u"8,8"), 0);
    progress_session::reset_thresholds();
    const auto catalog = cached();
    const int temps = work_temp_files();
    CPasswordFileDlg dlg(nullptr, &loaded);
    dlg.password_field()->clear();
    QTest::keyClicks(dlg.password_field(), "new secret");
    QPushButton* ok = dlg.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    CancelledJob run = cancel_while_modal(dlg, [ok] { QTest::mouseClick(ok, Qt::LeftButton); });
    EXPECT_TRUE(run.clicked) << "the progress window was shown";
    EXPECT_EQ(run.parent_seen, &dlg) << "the window belongs to the modal editor";
    EXPECT_TRUE(run.closed) << "after the cancel the editor stays open and usable";
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.password_field()->text(), "new secret");
    EXPECT_EQ(cached(), catalog) << "nothing reached the server";
    EXPECT_EQ(work_temp_files(), temps) << "no pack or work file is left";
    ASSERT_EQ(select_pack(id), 0);
    EXPECT_TRUE(download() == stored) << "the stored file is unchanged";
    EXPECT_EQ(text(loaded, "password_file/password"), "old secret") << "the caller's document is untouched";

    // The same editor sends it once asked again.
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    xml sent;
    ASSERT_NO_FATAL_FAILURE(load_from_pack(sent));
    EXPECT_EQ(text(sent, "password_file/password"), "new secret");
    EXPECT_EQ(text(sent, "password_file/extra"), extra) << "what the editor does not show travels along";
    progress_session::reset_thresholds(); // later tests read their own setting
}

} // namespace
