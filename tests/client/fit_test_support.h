// Checks that a window shows its texts whole: its title in a title bar as wide as the window, the
// columns of its lists and the values of its fields. They measure with the fonts and the style of
// the widgets themselves, so they hold on any platform the tests run on.
#pragma once

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>
#include <QTextLayout>
#include <QTextOption>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace fit_test {

// The client's display name, which the system shows after every window title.
inline const QString kDisplayName = QStringLiteral("Osmundel");

// The application's display name set as the client's main sets it, for the life of the object.
class ScopedDisplayName {
public:
    ScopedDisplayName() : saved_(QGuiApplication::applicationDisplayName())
    {
        QGuiApplication::setApplicationDisplayName(kDisplayName);
    }
    ~ScopedDisplayName() { QGuiApplication::setApplicationDisplayName(saved_); }

private:
    QString saved_;
};

// The title as a title bar shows it: "<title> — Osmundel", or the title alone when it ends with
// "Osmundel" (an empty one shows as "Osmundel").
inline QString shown_title(const QWidget* window)
{
    QString shown = window->windowTitle();
    if (shown.isEmpty())
        return kDisplayName;
    if (!shown.endsWith(kDisplayName))
        shown += QStringLiteral(" \u2014 ") + kDisplayName;
    return shown;
}

// The shown title in a bold title font, beside the window icon, the three buttons of the bar and
// the spaces between them (a window manager's bar, measured, needs about five bar heights
// beside the text).
inline int title_room(const QWidget* window)
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QString shown = shown_title(window);
    return QFontMetrics(font).horizontalAdvance(shown) +
           5 * window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
}

inline int screen_width(const QWidget* w)
{
    return w->screen() ? w->screen()->availableGeometry().width() : 1 << 20;
}

// The shown window's title is not cut off (unless the window is as wide as the screen).
inline void expect_title_fits(const QWidget* window, const std::string& what)
{
    ASSERT_TRUE(window->isVisible()) << what;
    EXPECT_GE(window->width(), std::min(title_room(window), screen_width(window)))
        << what << ": the title \"" << window->windowTitle().toStdString() << "\" is cut off";
}

// Every column of the list is at least as wide as its header and its widest text, and all of
// them show without scrolling unless the window has the screen's whole width.
inline void expect_columns_fit(QTreeWidget* list, const std::string& what)
{
    QApplication::processEvents();
    for (int c = 0; c < list->columnCount(); ++c) {
        int widest = std::max(static_cast<QAbstractItemView*>(list)->sizeHintForColumn(c), list->header()->sectionSizeHint(c));
        for (int r = 0; r < list->topLevelItemCount(); ++r)
            widest = std::max(widest, list->fontMetrics().horizontalAdvance(list->topLevelItem(r)->text(c)));
        EXPECT_GE(list->columnWidth(c), widest)
            << what << ": column " << c << " (" << list->headerItem()->text(c).toStdString() << ") is cut off";
    }
    if (list->window()->width() < screen_width(list)) {
        EXPECT_LE(list->header()->length(), list->viewport()->width()) << what << ": columns hidden beyond the list's edge";
    }
}

// Where the field shows its caret; painting it first, which is when a field scrolls its text to
// keep the caret in view.
inline int caret_x(QLineEdit* field)
{
    (void)field->grab();
    return field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
}

// The field shows its whole value: with the caret at the end the text has not scrolled, so its
// first letter still shows.
inline void expect_field_shows_whole(QLineEdit* field, const std::string& what)
{
    ASSERT_TRUE(field->isVisible()) << what;
    const int width = field->fontMetrics().horizontalAdvance(field->text());
    field->setCursorPosition(0);
    const int start = caret_x(field);
    field->setCursorPosition(int(field->text().size()));
    const int end = caret_x(field);
    field->setCursorPosition(0);
    EXPECT_GE(end - start, width - 1) << what << ": \"" << field->text().toStdString() << "\" does not show whole in "
                                      << field->width() << " pixels";
}

// The lines a label lays text out in at the width room, with its font, wrapping at word
// boundaries, paragraph by paragraph: each line, the widest line's width and the lines' height.
struct LaidLines {
    QStringList lines;
    int widest = 0, height = 0;
};

inline LaidLines lay_out_as_label(const QLabel& label, const QString& text, int room)
{
    LaidLines d;
    for (const QString& paragraph : text.split(u'\n')) {
        QTextLayout layout(paragraph, label.font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(room);
            d.lines << paragraph.mid(line.textStart(), line.textLength());
            d.widest = std::max(d.widest, int(std::ceil(line.naturalTextWidth())));
            d.height += int(std::ceil(line.height()));
        }
        layout.endLayout();
    }
    return d;
}

} // namespace fit_test
