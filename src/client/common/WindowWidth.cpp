#include "client/common/WindowWidth.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <QStyle>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>
#include <vector>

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

QString breakable_text(const QString& text, const QFontMetrics& metrics, int max_width,
                       std::vector<qsizetype>* added)
{
    constexpr QChar BREAK(0x200B);
    if (added)
        added->clear();
    QString out;
    out.reserve(text.size());
    // Each piece between two line-break opportunities, counted in whole characters; a character
    // of more than BREAKABLE_RUN units that is wider than a line by itself counts each of its code
    // points.
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = lines.toNextBoundary();
        if (end < 0 || end > text.size())
            end = text.size();
        const QString piece = text.mid(start, end - start);
        if (piece.size() <= BREAKABLE_RUN || metrics.horizontalAdvance(piece) <= max_width) {
            out += piece;
            start = end;
            continue;
        }
        QTextBoundaryFinder chars(QTextBoundaryFinder::Grapheme, piece);
        std::vector<qsizetype> ends;
        qsizetype from = 0;
        for (qsizetype at = chars.toNextBoundary(); at > 0; at = chars.toNextBoundary()) {
            if (at - from > BREAKABLE_RUN && metrics.horizontalAdvance(piece.mid(from, at - from)) > max_width) {
                for (qsizetype unit = from + 1; unit < at; ++unit)
                    if (!piece[unit].isLowSurrogate())
                        ends.push_back(unit);
            }
            ends.push_back(at);
            from = at;
        }
        from = 0;
        for (std::size_t i = BREAKABLE_RUN - 1; i < ends.size(); i += BREAKABLE_RUN) {
            out += piece.mid(from, ends[i] - from);
            from = ends[i];
            if (from < piece.size()) {
                if (added)
                    added->push_back(out.size());
                out += BREAK;
            }
        }
        out += piece.mid(from);
        start = end;
    }
    return out;
}

QString without_added_breaks(const QString& shown, const std::vector<qsizetype>& added, qsizetype from,
                             qsizetype length)
{
    QString out;
    out.reserve(length);
    auto next = std::lower_bound(added.begin(), added.end(), from);
    for (qsizetype i = from; i < from + length && i < shown.size(); ++i) {
        if (next != added.end() && *next == i) {
            ++next;
            continue;
        }
        out += shown[i];
    }
    return out;
}

void set_message_box_text(QMessageBox* box, const QString& text)
{
    box->setTextFormat(Qt::PlainText);
    // The widest word a message line surely holds: the box makes its text at least that wide
    // before it wraps.
    const int line = std::min(available_width(box) / 2, 400);
    std::vector<qsizetype> added;
    const QString shown = breakable_text(text, QFontMetrics(box->font()), line, &added);
    box->setText(shown);
    if (added.empty())
        return;
    // The label copies its text as shown: a copy of it while the box lives is put back on the
    // clipboard as given. The positions of the breaks added here tell them from the text's own:
    // a part copied is found at the label's selection (or, without one, where it first occurs).
    QClipboard* clipboard = QGuiApplication::clipboard();
    QObject::connect(clipboard, &QClipboard::dataChanged, box, [box, clipboard, shown, text, added] {
        const QString copied = clipboard->text();
        QString given;
        if (const qsizetype whole = copied.indexOf(shown); whole >= 0) {
            given = QString(copied).replace(whole, shown.size(), text); // the box's own copy
        } else {
            const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            qsizetype from = label && label->hasSelectedText() ? label->selectionStart() : -1;
            if (from < 0 || shown.mid(from, copied.size()) != copied)
                from = shown.indexOf(copied);
            if (from < 0 || copied.isEmpty())
                return;
            given = without_added_breaks(shown, added, from, copied.size());
        }
        if (given != copied)
            clipboard->setText(given);
    });
}
