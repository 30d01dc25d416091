#include "client/common/QtUiHooks.h"
#include "file_dialog_test_support.h"
#include "fit_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QScreen>
#include <QTextLayout>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "client/common/WindowWidth.h"

namespace {

// Presses a button of the next message box once it is shown.
void press_when_shown(QMessageBox::StandardButton button)
{
    QTimer::singleShot(0, [button] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                EXPECT_EQ(box->textFormat(), Qt::PlainText);
                box->button(button)->click();
                return;
            }
        ADD_FAILURE() << "no message box shown";
    });
}

} // namespace

TEST(QtUiHooks, MessageBoxAnswersByButton)
{
    QtUiHooks hooks;
    struct Case {
        unsigned type;
        QMessageBox::StandardButton press;
        int answer;
    } cases[] = {
        {mb::OK, QMessageBox::Ok, id::OK},
        {mb::OKCANCEL, QMessageBox::Cancel, id::CANCEL},
        {mb::YESNO | mb::ICONQUESTION, QMessageBox::Yes, id::YES},
        {mb::YESNOCANCEL, QMessageBox::No, id::NO},
        {mb::RETRYCANCEL, QMessageBox::Retry, id::RETRY},
    };
    for (const Case& c : cases) {
        press_when_shown(c.press);
        EXPECT_EQ(hooks.message_box(u"<b>plain</b>", u"caption", c.type), c.answer) << c.type;
    }
}

TEST(QtUiHooks, MessageBoxTimesOutUnlessKeptOpen)
{
    QtUiHooks hooks;
    EXPECT_EQ(hooks.message_box(u"bye", u"", mb::OK, 50), id::TIMEOUT);
    int keep = 1;
    QTimer release; // owned by the test, so it cannot fire after the test ends
    release.setSingleShot(true);
    QObject::connect(&release, &QTimer::timeout, [&keep] { keep = 0; });
    release.start(300);
    press_when_shown(QMessageBox::Ok); // pressed before the timeout fires, while kept open
    EXPECT_EQ(hooks.message_box(u"stay", u"", mb::OK, 50, &keep), id::OK);
}

TEST(QtUiHooks, TextConversionRoundTrips)
{
    std::u16string text = u"\u00e1rv\u00edzt\u0171r\u0151 \U0001F600";
    EXPECT_EQ(to_u16(to_qstring(text)), text);
}

// However short its text, a message box is at least as wide as the title bar needs for its
// whole caption (the given one or the program's) followed by the program's name.
TEST(QtUiHooks, AMessageBoxIsAtLeastAsWideAsItsTitle)
{
    fit_test::ScopedDisplayName name;
    QtUiHooks hooks;
    struct Case {
        const char* what;
        std::u16string text, caption;
    } cases[] = {
        {"a short text under a long caption", u"Saved.", u"Settings of the program"},
        {"a re-login's refusal", u"Invalid password.", u"Please, relogin!"},
        {"a one-word text under the program's caption", u"OK", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool seen = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            seen = true;
            fit_test::expect_title_fits(box, c.what);
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        EXPECT_EQ(hooks.message_box(c.text, c.caption, mb::OK), id::OK);
        EXPECT_TRUE(seen);
    }
}

// The title bar names the program once, whatever caption the caller gave (none, the program's
// name in another case, or what the box is about), and every box carries the icon of its kind:
// the one asked for, else a question's when it asks Yes or No, else information's.
TEST(QtUiHooks, AMessageBoxNamesTheProgramOnceAndCarriesTheIconOfItsKind)
{
    fit_test::ScopedDisplayName name;
    QtUiHooks hooks;
    struct Case {
        const char* what;
        std::u16string caption;
        unsigned type;
        QString title;
        QMessageBox::Icon icon;
    } cases[] = {
        {"no caption, an error", u"", mb::OK | mb::ICONERROR, "Osmundel", QMessageBox::Critical},
        {"the program's file name as caption, no icon asked", u"osmundel", mb::OK, "Osmundel",
         QMessageBox::Information},
        {"the display name as caption, a warning", u"Osmundel", mb::OK | mb::ICONEXCLAMATION, "Osmundel",
         QMessageBox::Warning},
        {"what the box is about, a question without its icon", u"Logout", mb::YESNO,
         "Logout \u2014 Osmundel", QMessageBox::Question},
        {"what the box is about, information", u"Important message", mb::OKCANCEL | mb::ICONINFORMATION,
         "Important message \u2014 Osmundel", QMessageBox::Information},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString shown;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            shown = fit_test::shown_title(box);
            icon = box->icon();
            box->reject();
        });
        hooks.message_box(u"Text", c.caption, c.type);
        EXPECT_EQ(shown, c.title);
        EXPECT_EQ(shown.count(QStringLiteral("osmundel"), Qt::CaseInsensitive), 1) << shown.toStdString();
        EXPECT_EQ(icon, c.icon);
    }
}

namespace {

// What a shown message box's text label draws: the lines the label lays its text out in at its
// own width, with the label's font and wrapping.
struct Drawn {
    QString text;            // the label's text without the breaks added for display
    QStringList lines;       // each laid-out line
    int widest = 0;          // the widest line's width
    int room = 0;            // the width the label has for its text
    int height = 0;          // the lines' height
    int label_height = 0;    // the height the label has for them
    int label_right = 0;     // the label's right edge in the box
    int box_width = 0, screen_width = 0;
};

Drawn drawn_text(QMessageBox* box)
{
    Drawn d;
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!label)
        return d;
    const QString shown = label->text();
    d.text = QString(shown).remove(QChar(0x200B));
    d.room = label->contentsRect().width();
    d.label_height = label->contentsRect().height();
    d.label_right = label->geometry().right();
    d.box_width = box->width();
    d.screen_width = box->screen() ? box->screen()->availableGeometry().width() : 1 << 20;
    // Each paragraph as the label wraps it: at word boundaries (a zero-width space is one).
    const fit_test::LaidLines laid = fit_test::lay_out_as_label(*label, shown, d.room);
    d.lines = laid.lines;
    d.widest = laid.widest;
    d.height = laid.height;
    return d;
}

} // namespace

// Every message box shows its whole text: a word longer than a line (a title without spaces, a
// path, in letters of every width) breaks too, no line runs past the label's right edge, the
// label lies within the box and the box within the screen; two titles that differ only at their
// ends show different texts; and Ctrl+C copies the text as given.
TEST(QtUiHooks, AMessageBoxShowsItsWholeTextHoweverLongItsWords)
{
    fit_test::ScopedDisplayName name;
    QtUiHooks hooks;
    const std::u16string cyrillic = repeated(u"\u0416", 127);
    const std::u16string cjk = repeated(u"\u6587", 127);
    const std::u16string path = u"/home/user/.local/share/osmundel/Kept/" + repeated(u"Quarterly_report_", 8) + u"final.xlsx";
    const std::u16string emoji = repeated(u"\U0001D400", 64); // 4-byte letters, no breaks between them
    const std::u16string mixed = repeated(u"a\u0416\u6587\U0001F4C1\u00e9", 26);
    struct Case {
        const char* what;
        std::u16string text, other; // other: the same text but for its end
        unsigned type;
    } cases[] = {
        {"the copies kept at the start, 128 Cyrillic letters",
         u"Files of an earlier run were kept in\n" + path + u"\n\n" + cyrillic + u"A:\n  report.txt",
         u"Files of an earlier run were kept in\n" + path + u"\n\n" + cyrillic + u"B:\n  report.txt", mb::OK},
        {"the delete question, 128 CJK characters", u"Are you sure you want to delete " + cjk + u"A?",
         u"Are you sure you want to delete " + cjk + u"B?", mb::YESNO | mb::ICONQUESTION},
        {"an error with a long path without spaces", u"Can't create directory " + path + u"A",
         u"Can't create directory " + path + u"B", mb::OK | mb::ICONERROR},
        {"a keep message, a title of 4-byte characters", u"The file was kept in\n" + emoji + u"\U0001D401",
         u"The file was kept in\n" + emoji + u"\U0001D402", mb::OK | mb::ICONEXCLAMATION},
        {"mixed widths", u"Kept: " + mixed + u"x", u"Kept: " + mixed + u"y", mb::OK},
        {"a title with a zero-width space of its own", u"Kept: " + cyrillic + u"\u200Bx",
         u"Kept: " + cyrillic + u"\u200By", mb::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Drawn seen[2];
        QString copied;
        for (int i = 0; i < 2; ++i) {
            QTimer::singleShot(0, [&, i] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                ASSERT_TRUE(box);
                seen[i] = drawn_text(box);
                if (i == 0) {
                    // The whole text selected in the label and copied with Ctrl+C.
                    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
                    ASSERT_TRUE(label);
                    QApplication::clipboard()->clear();
                    label->setSelection(0, int(label->text().size()));
                    QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
                    QCoreApplication::processEvents();
                    copied = QApplication::clipboard()->text();
                }
                box->reject();
            });
            hooks.message_box(i == 0 ? c.text : c.other, u"", c.type);
        }
        const Drawn& d = seen[0];
        EXPECT_EQ(to_u16(d.text), QString(to_qstring(c.text)).remove(QChar(0x200B)).toStdU16String())
            << "the label holds the whole text";
        const QString every_character = QString(to_qstring(c.text)).remove(u'\n').remove(QChar(0x200B));
        EXPECT_EQ(d.lines.join(QString()).remove(QChar(0x200B)), every_character)
            << "the laid-out lines hold every character";
        EXPECT_LE(d.widest, d.room) << "no line runs past the label's right edge: " << d.lines.join(u'|').toStdString();
        EXPECT_LE(d.height, d.label_height) << "every line is drawn";
        EXPECT_LE(d.label_right, d.box_width) << "the label lies within the box";
        EXPECT_LE(d.box_width, d.screen_width) << "the box fits on the screen";
        EXPECT_NE(seen[0].lines, seen[1].lines) << "texts that differ at their ends look different";
        EXPECT_EQ(copied.toStdString(), u16_to_utf8(c.text)) << "Ctrl+C copies the text as given";

    }
}

// The breaks for display: a run wider than a line and longer than BREAKABLE_RUN characters gets
// one after every BREAKABLE_RUN whole characters (code points within a character longer than a
// run), and nothing else changes.
TEST(WindowWidth, BreakableTextBreaksLongRunsBetweenWholeCharacters)
{
    struct Case {
        const char* what;
        QString text, shown;
    } cases[] = {
        {"short words stay", "a short text", "a short text"},
        {"a long word", QString(25, u'x'), QString(12, u'x') + QChar(0x200B) + QString(12, u'x') + QChar(0x200B) + "x"},
        {"4-byte letters stay whole", QString::fromUtf16(repeated(u"\U0001D400", 13).c_str()),
         QString::fromUtf16(repeated(u"\U0001D400", 12).c_str()) + QChar(0x200B) + QString::fromUtf16(u"\U0001D400")},
        {"pictographs break between themselves already", QString::fromUtf16(repeated(u"\U0001F4C1", 13).c_str()),
         QString::fromUtf16(repeated(u"\U0001F4C1", 13).c_str())},
        {"a letter keeps its mark", QString::fromUtf16(repeated(u"e\u0301", 13).c_str()),
         QString::fromUtf16(repeated(u"e\u0301", 12).c_str()) + QChar(0x200B) + QString::fromUtf16(u"e\u0301")},
        {"exactly a run", QString(12, u'y'), QString(12, u'y')},
        {"one character longer than a run breaks between its code points",
         QString::fromUtf16((repeated(u"\u1100", 13) + u"\u1161").c_str()),
         QString::fromUtf16(repeated(u"\u1100", 12).c_str()) + QChar(0x200B) + QString::fromUtf16(u"\u1100\u1161")},
        {"one joined character breaks between its code points, never inside a pair",
         QString::fromUtf16((u"\U0001F468" + repeated(u"\u200D\U0001F468", 6)).c_str()),
         QString::fromUtf16((u"\U0001F468" + repeated(u"\u200D\U0001F468", 5) + u"\u200D").c_str()) + QChar(0x200B) +
             QString::fromUtf16(u"\U0001F468")},
    };
    const QFontMetrics metrics(QApplication::font());
    for (const Case& c : cases) {
        EXPECT_EQ(breakable_text(c.text, metrics, 1), c.shown) << c.what;
        EXPECT_EQ(breakable_text(c.text, metrics, 1 << 20), c.text) << c.what << ": a word that fits a line stays whole";
    }
}

// The open-file dialog (Add file) starts at the home folder, then at the folder of the last file
// chosen, and at the home folder again once that is forgotten (as the logout does), never at a
// folder the toolkit remembers for the whole process.
TEST(QtUiHooks, TheOpenFileDialogStartsAtTheLastFolderChosenUntilItIsForgotten)
{
    TempDir dir;
    const file_dialog_test::FolderWithNotes notes(dir.path(), "chosen before");
    const QString &folder = notes.folder, &file = notes.file;
    QtUiHooks::ForgetLastFileFolder();
    QtUiHooks hooks;
    struct Case {
        const char* what;
        bool forget_first;
        QString starts_at;
    } cases[] = {
        {"the first browse", false, QDir::homePath()},
        {"after a file was chosen", false, folder},
        {"after the logout forgot it", true, QDir::homePath()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.forget_first)
            QtUiHooks::ForgetLastFileFolder();
        QString started;
        QTimer::singleShot(0, [&] {
            auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(dlg);
            started = dlg->directory().absolutePath();
            file_dialog_test::choose_with_open(dlg, file);
        });
        std::vector<std::u16string> chosen;
        EXPECT_TRUE(hooks.open_file_dialog(u"", true, chosen));
        EXPECT_EQ(started.toStdString(), QDir(c.starts_at).absolutePath().toStdString());
        ASSERT_EQ(chosen.size(), 1u);
        EXPECT_EQ(chosen[0], to_u16(file));
    }
    QtUiHooks::ForgetLastFileFolder();
}
