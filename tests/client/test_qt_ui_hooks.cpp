#include "client/common/QtUiHooks.h"
#include "fit_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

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
