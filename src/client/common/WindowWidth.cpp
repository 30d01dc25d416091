#include "client/common/WindowWidth.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <QStyle>

#include <algorithm>
#include <limits>

int available_width(const QWidget* widget)
{
    const QScreen* screen = widget->screen();
    return screen ? screen->availableGeometry().width() : std::numeric_limits<int>::max();
}

int title_bar_width(const QWidget* window)
{
    QString shown = window->windowTitle();
    const QString app = QGuiApplication::applicationDisplayName();
    if (shown.isEmpty())
        shown = app;
    else if (!app.isEmpty() && !shown.endsWith(app))
        shown += QStringLiteral(" \u2014 ") + app;
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const int bar = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    return QFontMetrics(font).horizontalAdvance(shown) + 5 * bar;
}

void keep_message_box_title_whole(QMessageBox* box)
{
    // The box takes its layout's minimum width (and cuts its own estimate of the title to a
    // shorter text than the window system shows): a spacer across the layout's columns asks
    // for the room. Setting the text or the icon rebuilds the layout, so this comes last.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid)
        return;
    const QMargins m = grid->contentsMargins();
    const int frame = m.left() + m.right();
    const int want = std::min(title_bar_width(box), available_width(box)) - frame;
    if (want <= 0)
        return;
    grid->addItem(new QSpacerItem(want, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  std::max(grid->columnCount(), 1));
}
