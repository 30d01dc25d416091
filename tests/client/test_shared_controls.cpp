// The shared controls: the password edits (their character rule, showing the text while Ctrl is
// held, that shown text never reaches the clipboard or a drag, and the note on typing beyond the
// limit), the list that keeps its
// selection, the themed label, the label edit and the state light.
#include "client/SharedControls.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDockWidget>
#include <QHeaderView>
#include <QMainWindow>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// A window with the edit and a second field to take the focus.
struct PassWindow {
    explicit PassWindow(CPassEdit* e) : edit(e)
    {
        auto* layout = new QVBoxLayout(&window);
        edit->setParent(&window);
        layout->addWidget(edit);
        other = new QLineEdit(&window);
        layout->addWidget(other);
        window.show();
        QApplication::setActiveWindow(&window);
        edit->setFocus();
    }
    QWidget window;
    CPassEdit* edit;
    QLineEdit* other;
};

// Whether a popup menu appeared while f ran (any that did is closed).
template <class F>
bool menu_appeared(F f)
{
    bool appeared = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            appeared = true;
            popup->close();
        }
    });
    timer.start(10);
    f();
    QTest::qWait(50);
    return appeared;
}

} // namespace

TEST(PassEditRule, EveryPrintableCharacterIsKeptAndControlCharactersGo)
{
    struct Case {
        const char* what;
        std::u16string text, kept;
    } cases[] = {
        {"letters and digits", u"a1", u"a1"},
        {"punctuation of a real password", u"Adm!n.2024-x", u"Adm!n.2024-x"},
        {"spaces and letters outside ASCII", u"p\u00e9 #\u0151", u"p\u00e9 #\u0151"},
        {"empty stays empty", u"", u""},
        {"a tab or escape goes", u"pw\t\x1b", u"pw"},
        {"pasted text loses every control character, not only the last", u"a\nb\x7f\u0085c", u"abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pass_edit_filtered(c.text), c.kept) << c.what;
}

// Types text as key events carrying their characters (also those outside ASCII).
void type(QWidget* w, const QString& text)
{
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &release);
    }
}

// Both password fields take the same characters, the ones the wizard's field takes.
TEST(PassEdit, TypedCharactersFollowTheRule)
{
    for (bool extended : {false, true}) {
        std::unique_ptr<CPassEdit> edit(extended ? new CPassExtEdit : new CPassEdit);
        edit->setMaxLength(16);
        type(edit.get(), QString::fromUtf8("a\u00e9#! 1."));
        EXPECT_EQ(edit->text(), QString::fromUtf8("a\u00e9#! 1.")) << "extended " << extended;
    }
}

// A character typed beyond the limit is not dropped silently: a note says how long a password
// may be. Typing within the limit shows nothing.
TEST(PassEdit, TypingBeyondTheLimitSaysSo)
{
    RcTableView saved = rc_installed_table();
    rc_install_table(client_rc_rows, client_rc_row_count);
    rc_set_language(0);
    PassWindow w(new CPassEdit);
    w.edit->setMaxLength(16);
    int notes = 0;
    QObject::connect(w.edit, &CPassEdit::tooLong, [&] { ++notes; });
    QTest::keyClicks(w.edit, "abcdefghijklmnop");
    EXPECT_EQ(notes, 0);
    QTest::keyClicks(w.edit, "q");
    EXPECT_EQ(w.edit->text(), "abcdefghijklmnop");
    EXPECT_EQ(notes, 1);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), "A password can be at most 16 characters long; what is typed beyond that is left out.");
    w.edit->selectAll();
    QTest::keyClicks(w.edit, "x");
    EXPECT_EQ(w.edit->text(), "x") << "typing over a selection has room";
    EXPECT_EQ(notes, 1);
    QToolTip::hideText();
    rc_install_table(saved.rows, saved.count);
}

TEST(PassEdit, CtrlShowsTheTextAndReleaseOrFocusLossHidesIt)
{
    for (bool extended : {false, true}) {
        PassWindow w(extended ? new CPassExtEdit : new CPassEdit);
        w.edit->setText("secret1");
        EXPECT_EQ(w.edit->echoMode(), QLineEdit::Password);
        QTest::keyPress(w.edit, Qt::Key_Control);
        EXPECT_TRUE(w.edit->is_revealed());
        EXPECT_EQ(w.edit->echoMode(), QLineEdit::Normal);
        QTest::keyRelease(w.edit, Qt::Key_Control);
        EXPECT_EQ(w.edit->echoMode(), QLineEdit::Password);

        QTest::keyPress(w.edit, Qt::Key_Control);
        ASSERT_TRUE(w.edit->is_revealed());
        w.other->setFocus(); // the key release goes elsewhere
        QApplication::processEvents();
        EXPECT_EQ(w.edit->echoMode(), QLineEdit::Password) << "extended " << extended;
    }
}

TEST(PassEdit, ShownTextCannotBeCopiedCutOrDragged)
{
    PassWindow w(new CPassEdit);
    w.edit->setText("secret1");
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText("sentinel");
    ASSERT_EQ(clipboard->text(), "sentinel") << "the test needs a working clipboard";

    QTest::keyPress(w.edit, Qt::Key_Control);
    ASSERT_TRUE(w.edit->is_revealed());
    EXPECT_FALSE(w.edit->dragEnabled());
    EXPECT_FALSE(w.edit->hasSelectedText());
    struct Key {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
    } keys[] = {
        {Qt::Key_A, Qt::ControlModifier}, // select all first: the worst case for the keys below
        {Qt::Key_C, Qt::ControlModifier},
        {Qt::Key_X, Qt::ControlModifier},
        {Qt::Key_Insert, Qt::ControlModifier},
        {Qt::Key_Delete, Qt::ShiftModifier},
    };
    for (const Key& k : keys) {
        // Only the key itself: Ctrl stays held (QTest::keyClick would release it).
        QKeyEvent shortcut(QEvent::ShortcutOverride, k.key, k.mods);
        QApplication::sendEvent(w.edit, &shortcut);
        QKeyEvent press(QEvent::KeyPress, k.key, k.mods);
        QApplication::sendEvent(w.edit, &press);
        QKeyEvent release(QEvent::KeyRelease, k.key, k.mods);
        QApplication::sendEvent(w.edit, &release);
        ASSERT_TRUE(w.edit->is_revealed());
        EXPECT_EQ(clipboard->text(), "sentinel") << k.key;
        EXPECT_EQ(w.edit->text(), "secret1") << k.key;
    }
    // A right click gives no menu (its copy entry would carry the text off).
    EXPECT_FALSE(menu_appeared([&] {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), w.edit->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(w.edit, &event);
    }));
    // Mouse selection for a drag does nothing while the text shows.
    w.edit->deselect();
    QTest::mousePress(w.edit, Qt::LeftButton, Qt::NoModifier, QPoint(2, 5));
    QTest::mouseMove(w.edit, QPoint(60, 5));
    QTest::mouseRelease(w.edit, Qt::LeftButton, Qt::NoModifier, QPoint(60, 5));
    QTest::mouseDClick(w.edit, Qt::LeftButton, Qt::NoModifier, QPoint(10, 5));
    EXPECT_FALSE(w.edit->hasSelectedText());
    EXPECT_FALSE(w.edit->dragEnabled());
    QTest::keyRelease(w.edit, Qt::Key_Control);

    // Hidden again, the edit still refuses (the password mode of the line edit).
    w.edit->selectAll();
    QTest::keyClick(w.edit, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(w.edit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), "sentinel");
    EXPECT_EQ(w.edit->text(), "secret1");
    EXPECT_FALSE(w.edit->dragEnabled());
}

TEST(SelListCtrl, ClickBelowTheRowsKeepsTheSelectionUntilTheRowIsDeleted)
{
    CSelListCtrl list;
    list.setColumnCount(1);
    list.resize(200, 300);
    for (const char* t : {"one", "two"})
        new QTreeWidgetItem(&list, QStringList{t});
    list.show();
    QApplication::processEvents();
    QPoint row1 = list.visualItemRect(list.topLevelItem(1)).center();
    QPoint below(20, 280);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, row1);
    EXPECT_EQ(list.selected_row(), 1);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, below);
    EXPECT_EQ(list.selected_row(), 1);
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, below);
    EXPECT_EQ(list.selected_row(), 1);
    delete list.topLevelItem(1);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, below);
    EXPECT_EQ(list.selected_row(), -1);
}

TEST(ThemedLabel, TextIsPlainAndCutAt127)
{
    CThemedLabel label;
    std::u16string long_text(200, u'x');
    label.SetText(long_text);
    EXPECT_EQ(label.text().size(), 127);
    label.SetText(u"<b>bold</b>");
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_EQ(label.text(), "<b>bold</b>");
}

TEST(LabelEdit, EnterAndEscapeEndTheEditingAndDeleteRemovesTheNextCharacter)
{
    CLabelEdit edit;
    int accepted = 0, cancelled = 0;
    QObject::connect(&edit, &CLabelEdit::editAccepted, [&] { ++accepted; });
    QObject::connect(&edit, &CLabelEdit::editCancelled, [&] { ++cancelled; });
    edit.setText("abc");
    edit.setCursorPosition(2);
    QTest::keyClick(&edit, Qt::Key_Delete);
    EXPECT_EQ(edit.text(), "ab");
    QTest::keyClick(&edit, Qt::Key_Return);
    QTest::keyClick(&edit, Qt::Key_Escape);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(cancelled, 1);
    // Copy and paste act on the edit itself even when a window shortcut would take them.
    QKeyEvent copy(QEvent::ShortcutOverride, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(&edit, &copy);
    EXPECT_TRUE(copy.isAccepted());
}

TEST(StateIndicator, OnlyItsThreeStatesAreTaken)
{
    CStateIndicator light;
    light.Create(16113, 7);
    EXPECT_EQ(light.state(), 16113);
    EXPECT_EQ(light.value(), 7);
    EXPECT_EQ(light.size(), QSize(15, 15));
    light.SetState(16115);
    EXPECT_EQ(light.state(), 16115);
    light.SetState(16116);
    light.SetState(16112);
    EXPECT_EQ(light.state(), 16115);
}

// A list in a docked bar whose columns the refresh fits to their texts (fit_columns_to_texts, as
// the main window's refreshes do) while the mouse is held on its header. Only a divider the user
// dragged or double-clicked keeps its width; a column the refresh resized under the held mouse
// follows its texts at the next refresh.
TEST(FitColumnsToTexts, OnlyADividerTheUserDraggedKeepsItsWidthThroughRefreshesUnderAHeldMouse)
{
    enum Step { PRESS_SECTION, PRESS_DIVIDER, MOVE, REFRESH, RELEASE, DOUBLE_CLICK_DIVIDER, RIGHT_PRESS, RIGHT_RELEASE };
    struct Case {
        const char* what;
        int column;              // the column whose section or right divider the mouse takes
        std::vector<Step> steps; // what the hand and the refresh do, in order
        bool user_set;           // the column keeps the width the hand gave it
    } cases[] = {
        {"a press on a section, a refresh, the release", 1, {PRESS_SECTION, REFRESH, RELEASE}, false},
        {"a press on a divider without a move, a refresh, the release", 1, {PRESS_DIVIDER, REFRESH, RELEASE}, false},
        {"a divider dragged, a refresh while it is held", 0, {PRESS_DIVIDER, MOVE, REFRESH, RELEASE}, true},
        {"a refresh under a pressed divider, then the drag", 0, {PRESS_DIVIDER, REFRESH, MOVE, RELEASE}, true},
        {"a divider double-clicked", 1, {DOUBLE_CLICK_DIVIDER, REFRESH}, true},
        {"the right button pressed while the divider is held, then the drag", 0,
         {PRESS_DIVIDER, RIGHT_PRESS, MOVE, RIGHT_RELEASE, RELEASE}, true},
        {"a right click under the held divider ends the drag before the hand moves", 1,
         {PRESS_DIVIDER, RIGHT_PRESS, RIGHT_RELEASE, MOVE, REFRESH, RELEASE}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QMainWindow window;
        auto* dock = new QDockWidget(QStringLiteral("Errors"), &window);
        auto* list = new QTreeWidget(dock);
        dock->setWidget(list);
        window.addDockWidget(Qt::BottomDockWidgetArea, dock);
        list->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Command"), QStringLiteral("Error")});
        list->setRootIsDecorated(false);
        window.resize(700, 400);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QHeaderView* header = list->header();
        // A refresh as the main window's: the rows again, texts of `length` letters, fitted.
        int length = 10;
        auto refresh = [&] {
            list->clear();
            for (int r = 0; r < 3; ++r)
                new QTreeWidgetItem(list, {QString(length, u'w'), QString(length + r, u'm'), QString(length, u'x')});
            fit_columns_to_texts(list);
            length += 12;
        };
        auto widest_text = [&](int column) {
            int widest = 0;
            for (int r = 0; r < list->topLevelItemCount(); ++r)
                widest = std::max(widest, list->fontMetrics().horizontalAdvance(list->topLevelItem(r)->text(column)));
            return widest;
        };
        refresh();
        QApplication::processEvents();
        const int y = header->height() / 2;
        const QPoint divider(header->sectionViewportPosition(c.column) + header->sectionSize(c.column) - 1, y);
        const QPoint section(header->sectionViewportPosition(c.column) + header->sectionSize(c.column) / 2, y);
        QPoint at;
        int hand_width = -1; // the width the hand left the column at
        for (Step step : c.steps) {
            switch (step) {
            case PRESS_SECTION:
                at = section;
                QTest::mousePress(header->viewport(), Qt::LeftButton, {}, at);
                break;
            case PRESS_DIVIDER:
                at = divider;
                QTest::mousePress(header->viewport(), Qt::LeftButton, {}, at);
                break;
            case MOVE:
                at += QPoint(30, 0);
                QTest::mouseMove(header->viewport(), at);
                at += QPoint(20, 0);
                QTest::mouseMove(header->viewport(), at);
                hand_width = list->columnWidth(c.column);
                break;
            case REFRESH:
                refresh();
                break;
            case RELEASE:
                QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, at);
                break;
            case DOUBLE_CLICK_DIVIDER:
                // As a hand does it: press, release, the second press (a double-click), release.
                QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, divider);
                QTest::mouseDClick(header->viewport(), Qt::LeftButton, {}, divider);
                QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, divider);
                hand_width = list->columnWidth(c.column);
                break;
            case RIGHT_PRESS:
                QTest::mousePress(header->viewport(), Qt::RightButton, {}, at);
                break;
            case RIGHT_RELEASE:
                QTest::mouseRelease(header->viewport(), Qt::RightButton, {}, at);
                break;
            }
        }
        if (hand_width < 0)
            hand_width = list->columnWidth(c.column);
        // Two more refreshes with wider texts, the mouse free.
        for (int again = 0; again < 2; ++again) {
            SCOPED_TRACE(again);
            refresh();
            for (int col = 0; col < list->columnCount(); ++col) {
                if (col == c.column && c.user_set)
                    EXPECT_EQ(list->columnWidth(col), hand_width) << "the width the user set stays";
                else
                    EXPECT_GE(list->columnWidth(col), widest_text(col)) << "column " << col << " follows its texts";
            }
        }
    }
}
