#include "client/common/QtUiHooks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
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
