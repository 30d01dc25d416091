// The tab dialog framework (page protocol, Enter and Escape inside a page) and the settings
// dialog with its compression page, stored in a private settings store.
#include "TestSupport.h"
#include "client/TabDlg.h"
#include "client/dialogs/SettingsDlg.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "Win/WinSettings.h"
#include "xml/xml.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <optional>

namespace {

namespace fs = std::filesystem;

// Installs the English client table and points XDG_CONFIG_HOME at a fresh temporary directory, so
// the settings store each test writes starts empty and stays out of the user's configuration. xdg_
// is declared after dir_, so it is destroyed first, before the directory goes away.
class ClientSettingsEnv {
public:
    ClientSettingsEnv()
    {
        saved_ = rc_installed_table();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        fs::create_directories(dir_.path() / "config");
        xdg_.emplace("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    }
    ~ClientSettingsEnv() { rc_install_table(saved_.rows, saved_.count); }
    TempDir dir_;
    std::optional<ScopedEnv> xdg_;
    RcTableView saved_{};
};

// A page with one edit bound to "doc/<field>", recording its loads and saves.
class FieldPage : public CTabPage {
public:
    // Keeps raw pointers, so the document, path, log and name must outlive the page.
    FieldPage(xml* doc, const char* path, std::vector<std::string>* log, const char* name)
        : doc_(doc), path_(path), log_(log), name_(name)
    {
        edit = new QLineEdit(this);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(edit);
    }
    // Each save and load is logged by name, which lets the tests check the order in which the tab
    // dialog calls them.
    void SavePage() override
    {
        log_->push_back(std::string("save ") + name_);
        doc_->set_text_h0(path_, edit->text().toUtf8().constData());
    }
    void LoadPage() override
    {
        log_->push_back(std::string("load ") + name_);
        // get_text_h0 is given the 64-byte size of this buffer.
        char buf[64] = {};
        doc_->get_text_h0(path_, buf, sizeof buf);
        edit->setText(QString::fromUtf8(buf));
    }
    QLineEdit* edit;

private:
    xml* doc_;
    const char* path_;
    std::vector<std::string>* log_;
    const char* name_;
};

class TwoPageDlg : public CTabDlg {
public:
    // ShowFirstPage loads only the first page, which is why the log starts as just "load a".
    TwoPageDlg()
    {
        doc.create_h0("doc");
        doc.set_text_h0("doc/a", "alpha");
        doc.set_text_h0("doc/b", "beta");
        a = new FieldPage(&doc, "doc/a", &log, "a");
        b = new FieldPage(&doc, "doc/b", &log, "b");
        AddPage(a, "A");
        AddPage(b, "B");
        ShowFirstPage();
    }
    // Counts each OnOK, then lets the base class save the current page and accept the dialog.
    void OnOK() override
    {
        ++oks;
        CTabDlg::OnOK();
    }
    xml doc;
    std::vector<std::string> log;
    FieldPage *a, *b;
    int oks = 0;
};

} // namespace

TEST(TabDialog, LeavingAPageSavesItBeforeTheNextLoads)
{
    ClientSettingsEnv env;
    TwoPageDlg dlg;
    EXPECT_EQ(dlg.log, (std::vector<std::string>{"load a"}));
    EXPECT_EQ(dlg.a->edit->text(), "alpha");
    EXPECT_EQ(dlg.ok_button()->text(), "OK");
    EXPECT_EQ(dlg.cancel_button()->text(), "Cancel");

    dlg.a->edit->setText("edited");
    // Leaving A saves it before B loads; going back saves B before A loads again. That is what
    // produces the five log entries below.
    dlg.tab_widget()->setCurrentIndex(1);
    dlg.tab_widget()->setCurrentIndex(0);
    EXPECT_EQ(dlg.log, (std::vector<std::string>{"load a", "save a", "load b", "save b", "load a"}));
    EXPECT_EQ(dlg.a->edit->text(), "edited") << "the edit survives switching back";

    // Pages without a window: nothing is loaded or saved.
    dlg.ShowPage(nullptr);
    // Called with null, ShowPage and HidePage load and save nothing, so the log stays at five
    // entries.
    dlg.HidePage(nullptr);
    EXPECT_EQ(dlg.log.size(), 5u);
}

TEST(TabDialog, EnterInsideAPagePressesOkAndEscapeCancels)
{
    ClientSettingsEnv env;
    {
        TwoPageDlg dlg;
        dlg.show();
        dlg.a->edit->setFocus();
        dlg.a->edit->setText("typed");
        // Return inside the page's edit reaches the dialog's OnOK, which saves page A before
        // accepting.
        QTest::keyClick(dlg.a->edit, Qt::Key_Return);
        EXPECT_EQ(dlg.oks, 1);
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        char buf[32] = {};
        dlg.doc.get_text_h0("doc/a", buf, sizeof buf);
        EXPECT_STREQ(buf, "typed") << "OK saves the current page";
    }
    TwoPageDlg dlg;
    dlg.show();
    dlg.a->edit->setFocus();
    // Escape rejects without going through OnOK, so oks stays 0.
    QTest::keyClick(dlg.a->edit, Qt::Key_Escape);
    EXPECT_EQ(dlg.oks, 0);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_FALSE(dlg.isVisible());
}

TEST(SettingsDialog, FreshInstallShowsStandardAndOkStoresTheChoice)
{
    ClientSettingsEnv env;
    // With an empty store, the default method is standard.
    EXPECT_EQ(settings_default_compress_method(), COMPRESS_STANDARD);
    {
        CSettingsDlg dlg;
        EXPECT_EQ(dlg.windowTitle(), "Settings");
        EXPECT_EQ(dlg.tab_widget()->tabText(0), "Compression");
        QComboBox* combo = dlg.compression_tab()->combo();
        ASSERT_EQ(combo->count(), 3);
        EXPECT_EQ(combo->itemText(0), "Don't compress");
        EXPECT_EQ(combo->itemText(2), "Fast compress");
        EXPECT_EQ(combo->currentText(), "Standard compress");
        // The combo's index is used directly as the method value.
        combo->setCurrentIndex(COMPRESS_FAST);
        dlg.reject(); // Cancel stores nothing
    }
    EXPECT_EQ(settings_default_compress_method(), COMPRESS_STANDARD);
    {
        CSettingsDlg dlg;
        dlg.compression_tab()->combo()->setCurrentIndex(COMPRESS_FAST);
        // Only OK writes the choice; the reject before left the stored value at standard.
        dlg.ok_button()->click();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    EXPECT_EQ(settings_default_compress_method(), COMPRESS_FAST);
    // A new dialog reads the stored method back as its selection.
    CSettingsDlg again;
    EXPECT_EQ(again.compression_tab()->combo()->currentIndex(), COMPRESS_FAST);
}

TEST(SettingsDialog, StoredValueGivesTheSelection)
{
    ClientSettingsEnv env;
    struct Case {
        const char* stored; // null: no element
        int index;
    } cases[] = {{nullptr, 1}, {"0", 0}, {"2", 2}, {"3", -1}, {"-1", -1}, {"x", 0}};
    for (const Case& c : cases) {
        xml doc;
        doc.create_h0("Settings");
        if (c.stored)
            doc.set_text_h0("Settings/compress/default_compress_method", c.stored);
        EXPECT_EQ(CCompressionTab::initial_index(doc), c.index) << (c.stored ? c.stored : "none");
        // Writes the same document to the store the dialog reads, so the dialog must select the
        // same index that initial_index gave.
        ASSERT_EQ(reg_save_xml(u"Settings", &doc), 0);
        CSettingsDlg dlg;
        EXPECT_EQ(dlg.compression_tab()->combo()->currentIndex(), c.index) << (c.stored ? c.stored : "none");
    }
    // Nothing selected is stored as -1.
    CSettingsDlg dlg;
    dlg.compression_tab()->combo()->setCurrentIndex(-1);
    // With nothing selected, OK stores -1 rather than falling back to a default.
    dlg.OnOK();
    EXPECT_EQ(settings_default_compress_method(), -1);
}
