// The toolkit's file dialog after the folders a user chose are forgotten, as the logout forgets
// them. Message boxes with texts whose words are built of long characters (clusters of many code
// points), of right-to-left letters, of markup-like text; and what the box copies.
#include "client/common/QtUiHooks.h"
#include "file_dialog_test_support.h"
#include "fit_test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QSettings>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>

#include "TestSupport.h"

namespace box_breaks_test {

// The label's lines as it lays them out at its width: the widest line and the room it has.
struct Laid {
    QString shown;
    int widest = 0, room = 0;
    QStringList lines;
};

Laid lay_out(QMessageBox* box)
{
    Laid d;
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!label)
        return d;
    d.shown = label->text();
    d.room = label->contentsRect().width();
    const fit_test::LaidLines laid = fit_test::lay_out_as_label(*label, d.shown, d.room);
    d.lines = laid.lines;
    d.widest = laid.widest;
    return d;
}

// Shows text in a message box through the hooks and runs inspect on the shown box.
void with_box(const std::u16string& text, const std::function<void(QMessageBox*)>& inspect)
{
    QtUiHooks hooks;
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box) {
            seen = true;
            inspect(box);
            box->reject();
        }
    });
    hooks.message_box(text, u"", mb::OK);
    EXPECT_TRUE(seen) << "a message box was shown";
}

} // namespace box_breaks_test

using namespace box_breaks_test;

// A word of characters that are each many code points long (one grapheme cluster of many
// visible glyphs) still breaks within the label; a right-to-left word, markup-like text, a tab
// and leading spaces keep every character and stay within the label.
TEST(MessageBoxBreaks, WordsOfLongClustersRightToLeftAndMarkupStayWithinTheLabel)
{
    fit_test::ScopedDisplayName name;
    struct Case {
        const char* what;
        std::u16string text;
    } cases[] = {
        {"Hangul leading consonants without a vowel: one cluster of 160 jamo",
         u"Kept: " + repeated(u"\u1100", 160) + u"\u1161"},
        {"people joined with zero-width joiners: one cluster of 60 pictographs",
         u"Kept: \U0001F468" + repeated(u"\u200D\U0001F468", 59)},
        {"prepended marks: one cluster of 120 Arabic number signs", u"Kept: " + repeated(u"\u0600", 120) + u"1"},
        {"flags", u"Kept: " + repeated(u"\U0001F1ED\U0001F1FA", 60)},
        {"Hebrew letters, right to left", u"Kept: " + repeated(u"\u05D0\u05D1\u05D2", 60)},
        {"markup-like text", u"Kept: <b>" + repeated(u"&amp;", 60) + u"</b>"},
        {"a tab before a long word", u"Kept:\t" + repeated(u"x", 200)},
        {"spaces only at the start", u"          " + repeated(u"y", 200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        with_box(c.text, [&](QMessageBox* box) {
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            const Laid d = lay_out(box);
            EXPECT_EQ(QString(d.shown).remove(QChar(0x200B)).toStdU16String(), c.text) << "every character is there";
            EXPECT_LE(d.widest, d.room) << "no line runs past the label's right edge: " << d.lines.size()
                                        << " lines";
        });
    }
}

// What the user copies from a box is the text as given: a part of the text selected and copied,
// also when the text holds a zero-width space of its own.
TEST(MessageBoxBreaks, WhatIsCopiedHoldsNoBreakAddedForDisplay)
{
    fit_test::ScopedDisplayName name;
    const std::u16string word = repeated(u"\u0416", 127);
    struct Case {
        const char* what;
        std::u16string text;
    } cases[] = {
        {"a part selected", u"Kept: " + word + u"A"},
        {"a part selected, the text with a zero-width space of its own", u"Kept: " + word + u"\u200BA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString copied;
        with_box(c.text, [&](QMessageBox* box) {
            QApplication::clipboard()->clear();
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            ASSERT_TRUE(label);
            // The first 40 characters of the long word as shown (with the three breaks among them).
            label->setSelection(6, 43);
            QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
            QCoreApplication::processEvents();
            copied = QApplication::clipboard()->text();
        });
        EXPECT_EQ(copied.toStdU16String(), word.substr(0, 40)) << "the part as given: " << copied.size()
                                                               << " units copied";
    }
}

// A folder forgotten is in no history of the next browse: not in the dialog's history list and
// not in the toolkit's settings file, which outlives the process.
TEST(FileDialogMemory, AForgottenFolderIsInNoHistoryOfTheNextBrowse)
{
    TempDir dir;
    const file_dialog_test::FolderWithNotes notes(dir.path(), "first users folder");
    const QString& folder = notes.folder;
    QtUiHooks::ForgetLastFileFolder();
    QtUiHooks hooks;
    // The first user chooses a file with Open.
    QTimer::singleShot(0, [&] {
        auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dlg);
        dlg->setDirectory(folder);
        file_dialog_test::choose_with_open(dlg, notes.file);
    });
    std::vector<std::u16string> chosen;
    ASSERT_TRUE(hooks.open_file_dialog(u"", true, chosen));
    // The logout forgets; the next user browses and cancels.
    QtUiHooks::ForgetLastFileFolder();
    QStringList history;
    QString started;
    QTimer::singleShot(0, [&] {
        auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dlg);
        history = dlg->history();
        started = dlg->directory().absolutePath();
        dlg->reject();
    });
    hooks.open_file_dialog(u"", true, chosen);
    EXPECT_EQ(started, QDir::homePath());
    EXPECT_FALSE(history.join(u'|').contains(folder)) << "the dialog's history: " << history.join(u'|').toStdString();
    QSettings toolkit(QSettings::UserScope, QStringLiteral("QtProject"));
    const QString kept = toolkit.value(QStringLiteral("FileDialog/lastVisited")).toString() + u'|' +
                         toolkit.value(QStringLiteral("FileDialog/history")).toStringList().join(u'|');
    EXPECT_FALSE(kept.contains(folder)) << "the toolkit's settings (" << toolkit.fileName().toStdString()
                                        << "): " << kept.toStdString();
    QtUiHooks::ForgetLastFileFolder();
}
