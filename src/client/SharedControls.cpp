#include "client/SharedControls.h"

#include "xml/StrUtil.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

// ---- Rules --------------------------------------------------------------------------------------

std::u16string pass_edit_filtered(std::u16string_view text, bool alnum_only)
{
    std::u16string out(text);
    if (out.empty())
        return out;
    // The alphanumeric form looks at the first 16 characters (its field holds no more).
    std::size_t last = alnum_only ? std::min<std::size_t>(out.size(), 16) - 1 : out.size() - 1;
    unsigned c = out[last];
    bool allowed = alnum_only ? char_is_alnum(c) : c >= 32;
    if (!allowed)
        out.erase(last, 1);
    return out;
}

// ---- CSelListCtrl -------------------------------------------------------------------------------

CSelListCtrl::CSelListCtrl(QWidget* parent) : QTreeWidget(parent)
{
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAllColumnsShowFocus(true);
}

int CSelListCtrl::selected_row() const
{
    int best = -1;
    for (QTreeWidgetItem* item : selectedItems()) {
        int row = indexOfTopLevelItem(item);
        if (row >= 0 && (best < 0 || row < best))
            best = row;
    }
    return best;
}

void CSelListCtrl::select_row(int row)
{
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item) {
        clearSelection();
        return;
    }
    setCurrentItem(item);
    item->setSelected(true);
}

void CSelListCtrl::mousePressEvent(QMouseEvent* event)
{
    if (!itemAt(event->position().toPoint())) {
        event->accept(); // a click beside the rows keeps the selection
        return;
    }
    QTreeWidget::mousePressEvent(event);
}

void CSelListCtrl::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!itemAt(event->position().toPoint())) {
        event->accept();
        return;
    }
    QTreeWidget::mouseDoubleClickEvent(event);
}

void CSelListCtrl::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    bool selected = false;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        if (index.parent() == parent && index.row() >= start && index.row() <= end)
            selected = true;
    if (selected) {
        selectionModel()->clearSelection();
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
    QTreeWidget::rowsAboutToBeRemoved(parent, start, end);
}

// ---- CPassEdit ----------------------------------------------------------------------------------

CPassEdit::CPassEdit(QWidget* parent) : CPassEdit(true, parent) {}

CPassEdit::CPassEdit(bool alnum_only, QWidget* parent) : QLineEdit(parent), alnum_only_(alnum_only)
{
    setEchoMode(QLineEdit::Password);
    setDragEnabled(false);
    connect(this, &QLineEdit::textChanged, this, [this] { filter_text(); });
}

void CPassEdit::reveal(bool on)
{
    if (on == is_revealed())
        return;
    if (on) {
        deselect(); // nothing selected can be carried off while the text shows
        setEchoMode(QLineEdit::Normal);
    } else {
        setEchoMode(QLineEdit::Password);
    }
    setDragEnabled(false);
    update();
}

void CPassEdit::filter_text()
{
    if (filtering_)
        return;
    QString now = text();
    std::u16string before(reinterpret_cast<const char16_t*>(now.utf16()), std::size_t(now.size()));
    std::u16string after = pass_edit_filtered(before, alnum_only_);
    if (after == before)
        return;
    int caret = cursorPosition();
    filtering_ = true;
    setText(QString(reinterpret_cast<const QChar*>(after.data()), qsizetype(after.size())));
    setCursorPosition(std::min<int>(caret, int(after.size())));
    filtering_ = false;
}

bool CPassEdit::event(QEvent* event)
{
    // Copy and cut never run while the text shows, whether they come as shortcuts or keys.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut)) {
            event->accept(); // ours: no window shortcut gets it either
            return true;
        }
    }
    return QLineEdit::event(event);
}

void CPassEdit::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Control) {
        if (!event->isAutoRepeat())
            reveal(true);
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Cut)) {
        event->accept();
        return;
    }
    // While the text shows, keys that extend a selection are refused: a selection of shown text
    // would reach the selection clipboard on some platforms.
    if (is_revealed() && (event->modifiers() & Qt::ShiftModifier)) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void CPassEdit::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Control && !event->isAutoRepeat()) {
        reveal(false);
        event->accept();
        return;
    }
    QLineEdit::keyReleaseEvent(event);
}

void CPassEdit::focusOutEvent(QFocusEvent* event)
{
    reveal(false);
    QLineEdit::focusOutEvent(event);
}

void CPassEdit::contextMenuEvent(QContextMenuEvent* event)
{
    if (is_revealed()) {
        event->accept();
        return;
    }
    QLineEdit::contextMenuEvent(event);
}

void CPassEdit::mousePressEvent(QMouseEvent* event)
{
    if (is_revealed()) {
        event->accept();
        return;
    }
    QLineEdit::mousePressEvent(event);
}

void CPassEdit::mouseMoveEvent(QMouseEvent* event)
{
    if (is_revealed()) {
        event->accept();
        return;
    }
    QLineEdit::mouseMoveEvent(event);
}

void CPassEdit::mouseReleaseEvent(QMouseEvent* event)
{
    if (is_revealed()) {
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void CPassEdit::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (is_revealed()) {
        event->accept();
        return;
    }
    QLineEdit::mouseDoubleClickEvent(event);
}

CPassExtEdit::CPassExtEdit(QWidget* parent) : CPassEdit(false, parent) {}

// ---- CThemedLabel -------------------------------------------------------------------------------

CThemedLabel::CThemedLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Highlight);
    setForegroundRole(QPalette::HighlightedText);
    setMargin(2);
}

void CThemedLabel::SetText(std::u16string_view text)
{
    std::u16string_view cut = text.substr(0, MAX_CHARS);
    setText(QString(reinterpret_cast<const QChar*>(cut.data()), qsizetype(cut.size())));
    update();
}

// ---- CLabelEdit ---------------------------------------------------------------------------------

CLabelEdit::CLabelEdit(QWidget* parent) : QLineEdit(parent) {}

bool CLabelEdit::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Paste) ||
            key->matches(QKeySequence::Cut)) {
            event->accept(); // the edit handles these itself
            return true;
        }
    }
    return QLineEdit::event(event);
}

void CLabelEdit::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit editAccepted();
        event->accept();
        return;
    case Qt::Key_Escape:
        emit editCancelled();
        event->accept();
        return;
    default:
        QLineEdit::keyPressEvent(event);
    }
}

// ---- CStateIndicator ----------------------------------------------------------------------------

namespace {

QPixmap light(const QColor& colour)
{
    QPixmap pixmap(15, 15);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(64, 64, 64));
    painter.setBrush(colour);
    painter.drawEllipse(1, 1, 12, 12);
    return pixmap;
}

} // namespace

CStateIndicator::CStateIndicator(QWidget* parent) : QLabel(parent)
{
    setFixedSize(15, 15);
}

void CStateIndicator::Create(int first_id, int value)
{
    first_id_ = first_id;
    value_ = value;
    images_[0] = light(QColor(160, 160, 160));
    images_[1] = light(QColor(40, 180, 60));
    images_[2] = light(QColor(230, 160, 30));
    state_ = first_id;
    setPixmap(images_[0]);
}

void CStateIndicator::SetState(int id)
{
    int index = id - first_id_;
    if (index < 0 || index > 2)
        return;
    state_ = id;
    setPixmap(images_[index]);
    repaint();
}

void fit_column_to_texts(QTreeWidget* list, int column, int min_width)
{
    if (!list || column < 0 || column >= list->columnCount())
        return;
    list->resizeColumnToContents(column);
    if (list->columnWidth(column) < min_width)
        list->setColumnWidth(column, min_width);
}
