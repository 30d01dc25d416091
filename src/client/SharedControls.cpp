/*
 * Shared widgets and layout helpers for the client's dialogs. The password edit filters its text
 * on every change and shows it only while Ctrl is held; while it shows, it refuses copy, cut, the
 * context menu, mouse selection and shift-selection. The login name rule applies a similar filter
 * to a plain line edit, and the single-selection list keeps its selection on clicks beside its
 * rows. The column and window helpers attach QObject children that are found again by object name,
 * so repeated calls reuse one watcher: UserWidths records the columns the user sized, which
 * fit_columns_to_texts then leaves alone, and the keepers widen a window once it shows.
 */
#include "client/SharedControls.h"

#include "client/common/QtUiHooks.h"
#include "client/common/WindowWidth.h"

#include "Sys/SysLocale.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/CredentialRules.h"
#include "xml/StrUtil.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDockWidget>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolTip>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

// ---- Rules --------------------------------------------------------------------------------------

std::u16string pass_edit_filtered(std::u16string_view text)
{
    return password_text_filtered(text);
}

std::u16string pass_edit_too_long_note(int max_chars)
{
    return rc_format_int(27425, max_chars);
}

void keep_login_name_rule(QLineEdit* edit)
{
    // textEdited is not emitted by setText, so replacing the text here does not come back into
    // this handler.
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& text) {
        std::u16string typed = to_u16(text), kept = login_name_filtered(typed);
        if (kept == typed)
            return;
        // The caret moves back by the number of dropped characters, clamped to the kept text: one
        // disallowed character typed at caret 5 puts the caret back at 4.
        int caret = edit->cursorPosition() - int(typed.size() - kept.size());
        edit->setText(to_qstring(kept));
        edit->setCursorPosition(std::clamp(caret, 0, int(kept.size())));
    });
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
    // The result is the lowest row index among the selected items, or -1 when nothing is selected.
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
    // An out-of-range row has no item and clears the selection instead.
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
    // A double click beside the rows is swallowed as well, so it never reaches the base handler.
    if (!itemAt(event->position().toPoint())) {
        event->accept();
        return;
    }
    QTreeWidget::mouseDoubleClickEvent(event);
}

void CSelListCtrl::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    // When a selected row is among those about to be removed, the selection and the current index
    // are cleared before the base handler runs, leaving nothing selected afterwards.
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

CPassEdit::CPassEdit(QWidget* parent) : QLineEdit(parent)
{
    setEchoMode(QLineEdit::Password);
    setDragEnabled(false);
    // textChanged also fires for the setText inside filter_text, which is why that function guards
    // itself with filtering_.
    connect(this, &QLineEdit::textChanged, this, [this] { filter_text(); });
}

void CPassEdit::reveal(bool on)
{
    // A request for the state already in effect returns at once.
    if (on == is_revealed())
        return;
    if (on) {
        deselect(); // nothing selected can be carried off while the text shows
        setEchoMode(QLineEdit::Normal);
    } else {
        setEchoMode(QLineEdit::Password);
    }
    // Dragging is turned off again after each mode change.
    setDragEnabled(false);
    update();
}

void CPassEdit::filter_text()
{
    // This stops the textChanged signal raised by the setText below from filtering a second time.
    if (filtering_)
        return;
    QString now = text();
    std::u16string before(reinterpret_cast<const char16_t*>(now.utf16()), std::size_t(now.size()));
    std::u16string after = pass_edit_filtered(before);
    if (after == before)
        return;
    int caret = cursorPosition();
    filtering_ = true;
    setText(QString(reinterpret_cast<const QChar*>(after.data()), qsizetype(after.size())));
    // The caret keeps its index, cut back to the filtered length when the text got shorter.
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
    // Holding Ctrl shows the text and releasing it hides it again. Auto-repeated presses are
    // ignored, and the Ctrl key itself never reaches QLineEdit.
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
    // Any key that types text ends the select-on-click state set by select_for_retyping.
    if (!event->text().isEmpty())
        select_on_click_ = false;
    // Room left for what this key inserts; a character that finds none is told, not dropped.
    int room = maxLength() - int(text().size()) + int(selectedText().size());
    if (event->matches(QKeySequence::Paste)) {
        QString pasted = QApplication::clipboard()->text();
        // A paste is measured after filtering, as filter_text will cut it; the paste itself still
        // goes on to the base handler.
        if (int(pass_edit_filtered(to_u16(pasted)).size()) > room)
            note_too_long();
    } else if (!event->text().isEmpty() && password_char_allowed(event->text().at(0).unicode()) &&
               !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) && room <= 0) {
        note_too_long();
    }
    // While the text shows, keys that extend a selection are refused: a selection of shown text
    // would reach the selection clipboard on some platforms.
    if (is_revealed() && (event->modifiers() & Qt::ShiftModifier)) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void CPassEdit::note_too_long()
{
    // The note shows as a tooltip at the edit's lower left corner, and tooLong is emitted as well.
    QToolTip::showText(mapToGlobal(QPoint(0, height())), to_qstring(pass_edit_too_long_note(maxLength())), this);
    emit tooLong();
}

void CPassEdit::select_for_retyping()
{
    // This focuses the edit and selects all, and makes the next mouse release select all again, so
    // a click into the field does not leave just a caret.
    setFocus(Qt::OtherFocusReason);
    selectAll();
    select_on_click_ = true;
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
    // Losing focus always hides the text, so it does not stay shown when Ctrl is released while
    // another window has focus.
    reveal(false);
    QLineEdit::focusOutEvent(event);
}

void CPassEdit::contextMenuEvent(QContextMenuEvent* event)
{
    // While the text shows, the context menu is swallowed, so no copy entry is offered.
    if (is_revealed()) {
        event->accept();
        return;
    }
    QLineEdit::contextMenuEvent(event);
}

void CPassEdit::mousePressEvent(QMouseEvent* event)
{
    // While the text shows, every mouse press, move, release and double click is swallowed, so
    // nothing can be selected with the mouse.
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
    // After the base release has placed the caret, select_on_click_ selects everything once.
    if (select_on_click_) {
        select_on_click_ = false;
        selectAll();
    }
}

void CPassEdit::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (is_revealed()) {
        event->accept();
        return;
    }
    QLineEdit::mouseDoubleClickEvent(event);
}

CPassExtEdit::CPassExtEdit(QWidget* parent) : CPassEdit(parent) {}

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
    // Text beyond MAX_CHARS is cut off before display; substr leaves shorter text whole.
    std::u16string_view cut = text.substr(0, MAX_CHARS);
    setText(QString(reinterpret_cast<const QChar*>(cut.data()), qsizetype(cut.size())));
    update();
}

// ---- CLabelEdit ---------------------------------------------------------------------------------

CLabelEdit::CLabelEdit(QWidget* parent) : QLineEdit(parent) {}

bool CLabelEdit::event(QEvent* event)
{
    // Accepting the override keeps the window shortcuts for copy, paste and cut from taking these
    // keys while the edit has focus.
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
    // Return and Enter emit editAccepted and Escape emits editCancelled. All three are accepted
    // here and never reach QLineEdit.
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
    // The result is a transparent 15 by 15 pixmap holding a dark-outlined circle of the given
    // colour, drawn at 1,1 with a size of 12.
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
    // The three images are indexed by state id minus first_id: grey, green and amber. The shown
    // state starts at first_id with the grey image.
    images_[0] = light(QColor(160, 160, 160));
    images_[1] = light(QColor(40, 180, 60));
    images_[2] = light(QColor(230, 160, 30));
    state_ = first_id;
    setPixmap(images_[0]);
}

void CStateIndicator::SetState(int id)
{
    int index = id - first_id_;
    // Ids outside first_id..first_id+2 are ignored and keep the current image; repaint draws at
    // once instead of at the next paint.
    if (index < 0 || index > 2)
        return;
    state_ = id;
    setPixmap(images_[index]);
    repaint();
}

void fit_column_to_texts(QTreeWidget* list, int column, int min_width)
{
    // A null list or a column index out of range does nothing; otherwise the column fits its texts
    // but never goes below min_width.
    if (!list || column < 0 || column >= list->columnCount())
        return;
    list->resizeColumnToContents(column);
    if (list->columnWidth(column) < min_width)
        list->setColumnWidth(column, min_width);
}

namespace {

// Remembers which columns of a list the user sized on its header: the column whose divider the
// user pressed and then dragged (the mouse moved while held), and the column whose divider the
// user double-clicked. fit_columns_to_texts leaves those as they are. A column the program
// resizes while the mouse is held (a refresh fitting the columns to their texts, a last column
// stretched to the view) is not marked: only what the hand did on a divider counts.
class UserWidths : public QObject {
public:
    explicit UserWidths(QTreeView* list) : QObject(list), header_(list->header())
    {
        setObjectName(QStringLiteral("userWidths"));
        // The filter sits on the header's viewport, where the mouse events over the dividers
        // arrive. A double click on a divider marks the column only when that column is sized by
        // hand (Interactive).
        header_->viewport()->installEventFilter(this);
        connect(header_, &QHeaderView::sectionHandleDoubleClicked, this, [this](int section) {
            if (header_->sectionResizeMode(section) == QHeaderView::Interactive)
                set_.insert(section);
        });
    }

    static UserWidths* of(QTreeView* list)
    {
        // The watcher is looked up by object name among the list's direct children, so each list
        // gets one watcher, made on first use and owned by the list.
        if (auto* w = list->findChild<UserWidths*>(QStringLiteral("userWidths"), Qt::FindDirectChildrenOnly))
            return w;
        return new UserWidths(list);
    }

    bool has(int column) const { return set_.count(column) != 0; }

    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            // The header starts a drag on a left press only; another button pressed while the
            // divider is held leaves that drag going. Any release ends it, as it ends the header's.
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                held_ = divider_at(mouse->position().toPoint());
                pressed_at_ = mouse->position().toPoint();
            }
            break;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Only a sideways move with the left button still held marks the column; a press
            // without moving marks nothing.
            if (held_ >= 0 && (mouse->buttons() & Qt::LeftButton) && mouse->position().toPoint().x() != pressed_at_.x())
                set_.insert(held_);
            break;
        }
        case QEvent::MouseButtonRelease:
            held_ = -1;
            break;
        default:
            break;
        }
        return false;
    }

private:
    // The column whose divider lies under x on the header (the header resizes that column when
    // a drag starts there), -1 when none or when the column is not sized by hand.
    int divider_at(QPoint at) const
    {
        const int pos = header_->orientation() == Qt::Horizontal ? at.x() : at.y();
        const int visual = header_->visualIndexAt(pos);
        if (visual < 0)
            return -1;
        const int logical = header_->logicalIndex(visual);
        // Near a section's end edge the point is on that section's own divider; near its start
        // edge it is on the divider of the section before it. With a grip of 4 and a section at
        // 100 that is 80 wide, 101..103 is the start edge and 177..179 the end edge.
        const int start = header_->sectionViewportPosition(logical);
        const int grip = header_->style()->pixelMetric(QStyle::PM_HeaderGripMargin, nullptr, header_);
        bool at_start = pos < start + grip;
        bool at_end = pos > start + header_->sectionSize(logical) - grip;
        // In a right-to-left horizontal header the two edges trade places.
        if (header_->orientation() == Qt::Horizontal && header_->isRightToLeft())
            std::swap(at_start, at_end);
        int column = -1;
        if (at_end) {
            column = logical;
        } else if (at_start) {
            // Hidden sections are skipped, so the divider belongs to the nearest visible section
            // before this one; a press at the start of the first section finds none.
            for (int v = visual - 1; v >= 0 && column < 0; --v)
                if (!header_->isSectionHidden(header_->logicalIndex(v)))
                    column = header_->logicalIndex(v);
        }
        return column >= 0 && header_->sectionResizeMode(column) == QHeaderView::Interactive ? column : -1;
    }

    QHeaderView* header_;
    std::set<int> set_;
    int held_ = -1; // the column whose divider the held mouse pressed
    QPoint pressed_at_;
};

// A list in a docked bar shares the main window with everything else: it scrolls sideways
// instead of giving up its columns' widths.
bool docked(const QWidget* list)
{
    // The walk stops at the list's top-level window; a dock widget anywhere in between counts.
    for (const QWidget* w = list->parentWidget(); w; w = w->isWindow() ? nullptr : w->parentWidget())
        if (qobject_cast<const QDockWidget*>(w))
            return true;
    return false;
}

} // namespace

void fit_columns_to_texts(QTreeWidget* list)
{
    if (!list)
        return;
    UserWidths* user = UserWidths::of(list);
    std::vector<int> widths;
    int fixed = 0; // what the columns the user sized take
    for (int c = 0; c < list->columnCount(); ++c) {
        const bool hidden = list->isColumnHidden(c);
        // Columns the user sized keep their width and only add to fixed. Hidden columns count 0 in
        // both fixed and widths.
        if (user->has(c)) {
            fixed += hidden ? 0 : list->columnWidth(c);
            widths.push_back(0);
            continue;
        }
        // The current width is passed as the minimum, so this fitting only ever widens a column.
        fit_column_to_texts(list, c, list->columnWidth(c));
        widths.push_back(hidden ? 0 : list->columnWidth(c));
    }
    // A docked list stops here, after its columns are fitted, and keeps those widths.
    if (docked(list))
        return;
    // Within the screen: what the window has beside the list's columns stays, and the widest
    // columns give up room, down to one width for all of them, until the columns fit.
    QWidget* window = list->window();
    // beside is everything that is not a fitted column: the frame, the scroll bar, the user-sized
    // columns and, for a shown window, the window's width outside the list.
    int beside = 2 * list->frameWidth() + list->verticalScrollBar()->sizeHint().width() + fixed;
    if (window != list && window->isVisible())
        beside += std::max(window->width() - list->width(), 0);
    const int room = available_width(list) - beside;
    int total = 0;
    for (int w : widths)
        total += w;
    // Nothing shrinks when the columns already fit, or when there is no room at all.
    if (room <= 0 || total <= room)
        return;
    std::vector<int> sorted = widths;
    std::sort(sorted.begin(), sorted.end());
    int cap = 0, below = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // The cap is an equal share of what the narrower columns leave. Widths 50, 100 and 300
        // with room 300 give shares 100, then (300 - 50) / 2 = 125, then (300 - 150) / 1 = 150,
        // which is below 300, so only the 300 column shrinks, to 150.
        cap = (room - below) / int(sorted.size() - i);
        if (cap <= sorted[i])
            break;
        below += sorted[i];
    }
    for (int c = 0; c < list->columnCount(); ++c)
        if (widths[std::size_t(c)] > cap)
            list->setColumnWidth(c, std::max(cap, 1));
}

int columns_width(const QTreeView* view)
{
    // This is the same frame and scroll bar allowance as in fit_columns_to_texts. A single column
    // without a header is measured by its item size hint instead of its column width.
    int width = 2 * view->frameWidth() + view->verticalScrollBar()->sizeHint().width();
    const int columns = view->model() ? view->model()->columnCount(view->rootIndex()) : 0;
    if (view->isHeaderHidden() && columns == 1)
        return width + static_cast<const QAbstractItemView*>(view)->sizeHintForColumn(0); // its widest shown name
    for (int c = 0; c < columns; ++c)
        if (!view->isColumnHidden(c))
            width += view->columnWidth(c);
    return width;
}

namespace {

void widen_to_title(QWidget* window)
{
    // The window grows to the width its title bar needs, limited by the available width, and is
    // never shrunk.
    const int want = std::min(title_bar_width(window), available_width(window));
    if (window->width() < want)
        window->resize(want, window->height());
}

// Watches a window's showing for keep_title_whole.
class TitleKeeper : public QObject {
public:
    explicit TitleKeeper(QWidget* window) : QObject(window) { setObjectName(QStringLiteral("titleKeeper")); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The window is widened on every show of the window that owns the keeper, and the event is
        // never consumed.
        if (watched == parent() && event->type() == QEvent::Show)
            widen_to_title(static_cast<QWidget*>(watched));
        return false;
    }
};

// Widens a list's window to its columns once the window shows (see widen_window_to_columns).
class ColumnsKeeper : public QObject {
public:
    explicit ColumnsKeeper(QTreeWidget* list) : QObject(list), list_(list)
    {
        setObjectName(QStringLiteral("columnsKeeper"));
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched == list_->window()) {
            // The keeper works only once: it removes itself and schedules its own deletion before
            // widening, so later shows do nothing more.
            watched->removeEventFilter(this);
            deleteLater();
            widen_window_to_columns(list_);
        }
        return false;
    }

private:
    QTreeWidget* list_;
};

} // namespace

void widen_window_to_columns(QTreeWidget* list)
{
    if (!list)
        return;
    QWidget* window = list->window();
    if (!window->isVisible()) {
        // Not laid out yet: the window grows when it shows.
        if (!list->findChild<QObject*>(QStringLiteral("columnsKeeper"), Qt::FindDirectChildrenOnly))
            window->installEventFilter(new ColumnsKeeper(list));
        return;
    }
    const int missing = columns_width(list) - list->width();
    // missing is how much wider the columns are than the list. The window grows by that amount,
    // limited by the available width, and never shrinks: a 400 wide window whose list needs 120
    // more asks for 520.
    const int want = std::min(window->width() + std::max(missing, 0), available_width(window));
    if (window->width() < want)
        window->resize(want, window->height());
}

void keep_title_whole(QWidget* window)
{
    // A null window, or one that already has a keeper, is left alone. The keeper widens the window
    // on each show and, while the window is shown, on each title change.
    if (!window || window->findChild<QObject*>(QStringLiteral("titleKeeper"), Qt::FindDirectChildrenOnly))
        return;
    auto* keeper = new TitleKeeper(window);
    window->installEventFilter(keeper);
    QObject::connect(window, &QWidget::windowTitleChanged, keeper, [window] {
        if (window->isVisible())
            widen_to_title(window);
    });
}

void fit_field_to_text(QLineEdit* field)
{
    if (!field)
        return;
    // The field's own room around its text, as it lays itself out: the frame from the style, the
    // text margins, a margin of 2 on each side and the caret after the last character.
    QStyleOptionFrame opt;
    opt.initFrom(field);
    opt.rect = field->rect();
    opt.lineWidth = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, field) : 0;
    opt.midLineWidth = 0;
    opt.state |= QStyle::State_Sunken;
    if (field->isReadOnly())
        opt.state |= QStyle::State_ReadOnly;
    opt.features = QStyleOptionFrame::None;
    const QMargins margins = field->textMargins();
    const int text = field->fontMetrics().horizontalAdvance(field->text()) + 2 * 2 + margins.left() + margins.right() + 2;
    const QSize need =
        field->style()->sizeFromContents(QStyle::CT_LineEdit, &opt, QSize(text, field->sizeHint().height()), field);
    // The minimum is capped at the available width, so a long text cannot demand more than the
    // screen offers.
    field->setMinimumWidth(std::min(need.width(), available_width(field)));
    // The caret goes to the start, so a field narrower than its text shows the text's beginning.
    field->setCursorPosition(0);
}

// ---- CDateEdit ----------------------------------------------------------------------------------

CDateEdit::CDateEdit(QWidget* parent) : QDateEdit(parent)
{
    follow_locale();
}

CDateEdit::CDateEdit(const QDate& date, QWidget* parent) : QDateEdit(date, parent)
{
    follow_locale();
}

void CDateEdit::changeEvent(QEvent* event)
{
    QDateEdit::changeEvent(event);
    // The base class handles the change first; a locale change then applies the display format and
    // the calendar's locale again.
    if (event->type() == QEvent::LocaleChange)
        follow_locale();
}

void CDateEdit::follow_locale()
{
    // The format comes from the short date of locale_forms and is set only when it differs. A
    // popup calendar with a different locale gets the edit's locale.
    const QString form = QString::fromUtf8(locale_forms().short_date);
    if (displayFormat() != form)
        setDisplayFormat(form);
    if (calendarPopup())
        if (QCalendarWidget* calendar = calendarWidget(); calendar && calendar->locale() != locale())
            calendar->setLocale(locale());
}
