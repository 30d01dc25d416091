// The language dialog and the language switch: the rule of its OK, the notifier the main window
// listens to, the login dialog re-applying its texts, the date pickers of windows open during
// the switch taking the new language's form and calendar, and the dialogs' titles shown whole in
// either language.
#include "TestSupport.h"
#include "fit_test_support.h"
#include "client/SharedControls.h"
#include "client/dialogs/LanguageDlg.h"
#include "client/dialogs/LoginDlg.h"
#include "client/dialogs/LoginProfile.h"
#include "client/dialogs/AboutDlg.h"
#include "client/dialogs/PassModifyDlg.h"
#include "client/dialogs/PasswordFileDlg.h"
#include "client/dialogs/ReplaceDlg.h"
#include "client/dialogs/SettingsDlg.h"
#include "client/dialogs/ViewCommandDlg.h"
#include "VelmoraCommon/LogListDlg/LogListDlg.h"
#include "client/WorkingDocument.h"
#include "Sys/SysLocale.h"
#include "xml/xml.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QDateEdit>
#include <QLocale>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace {

namespace fs = std::filesystem;

// Gives a test the client's resource table at language 0 and a temporary config directory as
// XDG_CONFIG_HOME. The destructor puts back the table that was installed before.
class LanguageEnv {
public:
    LanguageEnv()
    {
        // Taken before the install, so the destructor can restore whatever table was in place, not
        // just the client's.
        saved_ = rc_installed_table();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        fs::create_directories(dir_.path() / "config");
        // The optional lets the variable be set only after the directory exists. Because members
        // are destroyed in reverse order, xdg_ goes before dir_ is removed.
        xdg_.emplace("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    }
    ~LanguageEnv()
    {
        // Returning to language 0 lets the next test start from the same index this one did.
        rc_set_language(0);
        rc_install_table(saved_.rows, saved_.count);
    }
    TempDir dir_;
    std::optional<ScopedEnv> xdg_;
    RcTableView saved_{};
};

// Answers the next language dialog with the row (through its own OK).
void choose_language_when_shown(int row)
{
    // A zero-delay shot fires once the event loop turns, which is inside the modal exec the caller
    // starts next. The active modal widget is then the language dialog.
    QTimer::singleShot(0, [row] {
        auto* dlg = qobject_cast<CLanguageDlg*>(QApplication::activeModalWidget());
        if (!dlg) {
            ADD_FAILURE() << "no language dialog";
            return;
        }
        // Selecting in code and calling OnOK runs the dialog's accept rule without the mouse.
        dlg->list()->select_row(row);
        dlg->OnOK();
    });
}

// Runs the language dialog as the menu does and chooses the row in it with the mouse: a click on
// the language, then on OK.
void switch_language_by_clicks(int row)
{
    // Real mouse events are used here, so the list's click handling and the button box's OK wiring
    // are exercised as well as OnOK.
    QTimer::singleShot(0, [row] {
        auto* dlg = qobject_cast<CLanguageDlg*>(QApplication::activeModalWidget());
        if (!dlg) {
            ADD_FAILURE() << "no language dialog";
            return;
        }
        QTreeWidgetItem* item = dlg->list()->topLevelItem(row);
        // visualItemRect is in viewport coordinates, so the click goes to the viewport at the
        // item's centre.
        QTest::mouseClick(dlg->list()->viewport(), Qt::LeftButton, {}, dlg->list()->visualItemRect(item).center());
        QTest::mouseClick(dlg->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    // This exec starts the loop in which the queued shot answers the dialog.
    CLanguageDlg dlg;
    dlg.exec();
}

// Returns the window title first, then every label and then every push button, in findChildren
// order. Callers compare two results index by index on the same widget, so the order must not
// depend on the language.
QStringList texts_of(QWidget* w)
{
    QStringList out{w->windowTitle()};
    for (QLabel* l : w->findChildren<QLabel*>())
        out << l->text();
    for (QPushButton* b : w->findChildren<QPushButton*>())
        out << b->text();
    return out;
}

} // namespace

// Each row sets the current language directly, then calls apply_language_choice with a row. A row
// equal to the current language is Rejected, leaves the index alone and sends no signal. Any other
// row, including -1, is Accepted and notifies once. For example, current 1 and row 0 give
// Accepted, language 0 and one signal.
TEST(LanguageChoice, SameLanguageCancelsOtherwiseTheIndexChangesAndWindowsAreTold)
{
    LanguageEnv env;
    QSignalSpy spy(&language_notifier(), &LanguageNotifier::languageChanged);
    struct Case {
        unsigned current;
        int row;
        int result;
        unsigned after;
        int signals_;
    } cases[] = {
        {0, 0, QDialog::Rejected, 0, 0},
        {0, 1, QDialog::Accepted, 1, 1},
        {1, 1, QDialog::Rejected, 1, 0},
        {1, 0, QDialog::Accepted, 0, 1},
        {1, -1, QDialog::Accepted, 1, 1}, // no row chosen: windows re-label all the same
    };
    for (const Case& c : cases) {
        rc_set_language(c.current);
        // Cleared per case, so the count holds only this case's notifications.
        spy.clear();
        EXPECT_EQ(apply_language_choice(c.row), c.result) << c.current << " " << c.row;
        EXPECT_EQ(rc_get_language(), c.after) << c.current << " " << c.row;
        EXPECT_EQ(spy.count(), c.signals_) << c.current << " " << c.row;
    }
}

// Puts the process's locale back as the environment gives it when a test ends.
struct LocaleRestore {
    // The switch changes both the process locale and Qt's default locale, so both are reset here,
    // or later tests would inherit the last chosen language.
    ~LocaleRestore()
    {
        locale_reset_from_environment();
        QLocale::setDefault(QLocale::c());
    }
};

// After each switch, the program's own date text for a stored ISO timestamp and the language of a
// freshly made QDateEdit both follow the chosen row.
TEST(LanguageChoice, DatesAndDatePickersFollowTheChosenLanguage)
{
    LanguageEnv env;
    LocaleRestore restore;
    xml doc;
    doc.create_h0("t");
    doc.set_text_h0("t/d", "2026-12-13T15:25:00Z");
    struct Case {
        int row;
        const char* date;      // the program's own short date
        QLocale::Language picker; // the language of a new date picker
    } cases[] = {
        {1, "2026.12.13.", QLocale::Hungarian},
        {0, "12/13/2026", QLocale::English},
    };
    for (const Case& c : cases) {
        // Starting from the other language makes each choice a real change, so it is Accepted.
        rc_set_language(c.row == 1 ? 0 : 1);
        ASSERT_EQ(apply_language_choice(c.row), QDialog::Accepted);
        EXPECT_EQ(xml_date_text(doc, "t/d"), c.date) << c.row;
        // It is built after the switch, so it takes Qt's default locale as it now stands.
        QDateEdit picker;
        EXPECT_EQ(picker.locale().language(), c.picker) << c.row;
    }
}

TEST(LanguageDialog, ShowsBothLanguagesWithTheCurrentOneSelected)
{
    LanguageEnv env;
    {
        CLanguageDlg dlg;
        EXPECT_EQ(dlg.windowTitle(), "Change language");
        ASSERT_EQ(dlg.list()->topLevelItemCount(), 2);
        EXPECT_EQ(dlg.list()->topLevelItem(0)->text(0), "English");
        EXPECT_EQ(dlg.list()->topLevelItem(1)->text(0), "Magyar");
        EXPECT_FALSE(dlg.list()->topLevelItem(0)->icon(0).isNull());
        EXPECT_FALSE(dlg.list()->topLevelItem(1)->icon(0).isNull());
        // The current language's row comes preselected: row 0 at language 0 and, further down, row
        // 1 at language 1.
        EXPECT_EQ(dlg.list()->selected_row(), 0);
        dlg.list()->select_row(1);
        // Going from language 0 to row 1 accepts and switches. The scope ends before the index is
        // read back.
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    ASSERT_EQ(rc_get_language(), 1u);
    CLanguageDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("Nyelv v\u00e1lt\u00e1sa"));
    EXPECT_EQ(dlg.list()->topLevelItem(0)->text(0), "English") << "the names stay as the table holds them";
    EXPECT_EQ(dlg.list()->selected_row(), 1);
    // The dialog's label or button texts also come from the table at language 1, not only its
    // title.
    EXPECT_TRUE(texts_of(&dlg).contains("Rendben"));
}

TEST(LanguageDialog, LoginDialogReappliesEveryTextAfterASwitch)
{
    LanguageEnv env;
    {
        LoginProfile p;
        p.set_holder_name(u"Acme");
        // The saved profile gives the login dialog a holder name, which its English title shows
        // after a dash.
        ASSERT_EQ(p.save(u"", u"", u""), 0);
    }
    CLoginDlg dlg;
    ASSERT_EQ(dlg.windowTitle(), "Login - Acme");
    QStringList english = texts_of(&dlg);

    // The same language again: nothing is re-labelled, the title keeps the holder.
    choose_language_when_shown(0);
    // OnLanguage runs the language dialog modally, and the shot queued just above answers it.
    dlg.OnLanguage();
    EXPECT_EQ(dlg.windowTitle(), "Login - Acme");
    // The whole list is unchanged, order included, because choosing the current language is
    // Rejected and nothing is re-labelled.
    EXPECT_EQ(texts_of(&dlg), english);

    choose_language_when_shown(1);
    dlg.OnLanguage();
    ASSERT_EQ(rc_get_language(), 1u);
    EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("Bejelentkez\u00e9s")) << "the holder suffix is gone";
    QStringList hungarian = texts_of(&dlg);
    ASSERT_EQ(hungarian.size(), english.size());
    // Index 0 is the title, checked on its own since it loses the holder suffix. Empty texts are
    // skipped because an empty text cannot differ.
    for (int i = 1; i < english.size(); ++i)
        if (!english[i].isEmpty())
            EXPECT_NE(hungarian[i], english[i]) << "text " << i << " was not re-applied: " << english[i].toStdString();
    EXPECT_TRUE(hungarian.contains(QString::fromUtf8("Jelsz\u00f3")));
    EXPECT_TRUE(hungarian.contains(QString::fromUtf8("M\u00e9gse")));
}

TEST(LanguageDialog, DatePickersOfWindowsOpenDuringTheSwitchFollowTheLanguage)
{
    LanguageEnv env;
    LocaleRestore restore;
    rc_set_language(0);
    // Sets the locale for language 0 the way a session begins, so the pickers start in the English
    // form.
    apply_language_locale(); // an English session, as the main window starts one

    // The history query and a password file, open (not modal) while the language changes.
    CLogDataDlg history(nullptr, u"", u"Osmundel", u"", nullptr);
    xml doc;
    doc.create_h0("password_file");
    CPasswordFileDlg password_file(nullptr, &doc);
    history.show();
    // Shown without exec, so both stay open while the switch runs in its own modal loop.
    password_file.show();
    const QDate day(2026, 12, 13);
    struct Picker {
        const char* name;
        QDateEdit* edit;
    } pickers[] = {
        {"history from", history.from_field()},
        {"history to", history.to_field()},
        {"password expiry", password_file.expiry_field()},
    };
    for (const Picker& p : pickers) {
        p.edit->setDate(day);
        // The popup exists before the switch, so the later checks are on a calendar made under the
        // old language and must have been updated in place.
        ASSERT_NE(p.edit->calendarWidget(), nullptr) << "the calendar popup exists before the switch";
    }

    struct Case {
        int row;
        QLocale::Language language;
        const char* form;
        const char* text;
    } cases[] = {
        {1, QLocale::Hungarian, "yyyy.MM.dd.", "2026.12.13."},
        {0, QLocale::English, "M/d/yyyy", "12/13/2026"},
    };
    for (const Case& c : cases) {
        switch_language_by_clicks(c.row);
        ASSERT_EQ(rc_get_language(), unsigned(c.row));
        // The expected locale pairs the language with its country. It gives both the expected text
        // and the first day of the week.
        const QLocale want(c.language, c.language == QLocale::Hungarian ? QLocale::Hungary : QLocale::UnitedStates);
        for (const Picker& p : pickers) {
            SCOPED_TRACE(std::string(p.name) + " after choosing row " + std::to_string(c.row));
            EXPECT_EQ(p.edit->locale().language(), c.language);
            EXPECT_EQ(p.edit->displayFormat(), c.form);
            EXPECT_EQ(p.edit->text(), c.text);
            // Formatting the same day with Qt and the same form cross-checks the literal text in
            // the case table.
            EXPECT_EQ(p.edit->text(), want.toString(day, QString::fromLatin1(c.form)));
            EXPECT_EQ(p.edit->date(), day) << "the date itself stays";
            ASSERT_NE(p.edit->calendarWidget(), nullptr);
            EXPECT_EQ(p.edit->calendarWidget()->locale().language(), c.language) << "the calendar popup";
            // The first weekday comes from the locale, so it differs between the Hungary and
            // United States locales.
            EXPECT_EQ(p.edit->calendarWidget()->firstDayOfWeek(), want.firstDayOfWeek());
        }
        // A window opened after the switch starts in the new form as well.
        CLogDataDlg later(nullptr, u"", u"Osmundel", u"", nullptr);
        EXPECT_EQ(later.from_field()->displayFormat(), c.form);
        EXPECT_EQ(later.from_field()->locale().language(), c.language);
    }
}

TEST(LanguageDialog, DialogTitlesShowWholeInEitherLanguage)
{
    LanguageEnv env;
    fit_test::ScopedDisplayName display_name;
    xml password_doc;
    password_doc.create_h0("password_file");
    // The replace dialog takes this int's address, so it must outlive every dialog the loop makes.
    int answer = 0;
    struct Case {
        const char* name;
        // Factories build each dialog after rc_set_language, so the title is read in that
        // language.
        std::function<QDialog*()> make;
    } cases[] = {
        {"settings", [] { return new CSettingsDlg; }},
        {"language", [] { return new CLanguageDlg; }},
        {"about", [] { return new CAboutDlg; }},
        {"password change", [] { return new CPassModifyDlg; }},
        {"history query", [] { return new CLogDataDlg(nullptr, u"", u"Osmundel", u"", nullptr); }},
        {"password file", [&] { return new CPasswordFileDlg(nullptr, &password_doc); }},
        {"replace", [&] { return new CReplaceDlg(nullptr, u"/home/user/report.txt", &answer); }},
        {"view command", [] { return new CGetViewCommandDlg; }},
    };
    for (unsigned language : {0u, 1u}) {
        // The language is set directly, without the notifier, since only titles at construction
        // are checked.
        rc_set_language(language);
        for (const Case& c : cases) {
            std::unique_ptr<QDialog> dlg(c.make());
            // Shown first so the title fit is checked against real window geometry.
            dlg->show();
            fit_test::expect_title_fits(dlg.get(), std::string(c.name) + (language ? " (Hungarian)" : " (English)"));
        }
    }
}
