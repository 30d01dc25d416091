/*
 * Shows the packs of the current directory in a table under a caption and ties the table's
 * selection to the data manager's current pack. FillPackList rebuilds the rows from a catalog
 * copy, ordered by view_rules with the sort column and direction kept in state_. state_ is loaded
 * from the settings in the constructor and saved in the destructor. Selecting a row closes the
 * current pack and opens the chosen one. A refresh or a column click rebuilds the rows and then
 * reselects the pack id remembered in state_. The table and the title delegate pass drags, drops,
 * context menus and renames on to the view.
 */
#include "client/VelmoraListView.h"
#include "client/ClientApp.h"
#include "client/MainFrame.h" // completes ClientApp.h's main window

#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "Win/WinSettings.h"
#include "client/common/QtUiHooks.h"
#include "xml/StrUtil.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QUrl>

namespace {

constexpr char16_t kListStateValue[] = u"ListViewState";
// Row data sits on the column-0 item only: the catalog position is what select_pack_at takes, and
// the pack id is what identifies the pack again after a refill.
constexpr int kIndexRole = Qt::UserRole;     // the pack's position in the catalog
constexpr int kPackIdRole = Qt::UserRole + 1;

// Image 1 and image 2 get their own style icons; every other number gets the drive icon.
QIcon pack_icon(int image)
{
    QStyle* style = QApplication::style();
    switch (image) {
    case 1:
        return style->standardIcon(QStyle::SP_FileDialogInfoView);
    case 2:
        return style->standardIcon(QStyle::SP_FileIcon);
    default:
        return style->standardIcon(QStyle::SP_DriveHDIcon);
    }
}

} // namespace

// The list control: keeps its selection when empty space is clicked; drags and drops go to
// the view.
class CVelmoraPackTable : public QTableWidget {
public:
    explicit CVelmoraPackTable(CVelmoraListView* view) : QTableWidget(view), view_(view) {}

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        // A press on empty space only takes the focus, so the base class never clears the
        // selection and the current pack stays open.
        if (!indexAt(event->position().toPoint()).isValid()) {
            setFocus(Qt::MouseFocusReason);
            return;
        }
        QTableWidget::mousePressEvent(event);
    }
    // Every drag from the table is started by the view, which ignores the actions proposed here.
    void startDrag(Qt::DropActions) override { view_->startPackDrag(); }
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        // Entry, move and drop each ask the view with the keys held at that moment, so the action
        // can change while the drag moves.
        if (view_->dragAction(event->mimeData(), event->modifiers()) == Qt::IgnoreAction) {
            event->ignore();
            return;
        }
        event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override
    {
        Qt::DropAction a = view_->dragAction(event->mimeData(), event->modifiers());
        if (a == Qt::IgnoreAction) {
            event->ignore();
            return;
        }
        event->setDropAction(a);
        event->accept();
    }
    void dropEvent(QDropEvent* event) override
    {
        Qt::DropAction a = view_->dragAction(event->mimeData(), event->modifiers());
        // The drop counts only when the view also accepts it at that point; otherwise it is
        // ignored.
        if (a != Qt::IgnoreAction && view_->dropAt(event->mimeData(), event->position().toPoint())) {
            event->setDropAction(a);
            event->accept();
        } else {
            event->ignore();
        }
    }
    // Mouse context menus reach the view from the list's viewport only, never from its header.
    void contextMenuEvent(QContextMenuEvent* event) override { emit view_->contextMenuRequested(event->globalPos()); }

private:
    CVelmoraListView* view_;
};

// Label editing of a title: the typed title goes to the rename command after the editor has
// closed; the row keeps its text (the new title arrives with the refreshed catalog).
class CVelmoraPackTitleDelegate : public QStyledItemDelegate {
public:
    explicit CVelmoraPackTitleDelegate(CVelmoraListView* view) : QStyledItemDelegate(view), view_(view) {}
    // The editor holds at most TITLE_MAX characters, so a longer title cannot be typed.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        auto* edit = new QLineEdit(parent);
        edit->setMaxLength(int(view_rules::TITLE_MAX));
        return edit;
    }
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex&) const override
    {
        QString text = static_cast<QLineEdit*>(editor)->text();
        // The model is never written; the queued call runs the rename after the editor has closed,
        // and the row keeps its old text until the list is filled again.
        QMetaObject::invokeMethod(view_, [v = view_, text] { v->finish_rename(text); }, Qt::QueuedConnection);
    }

private:
    CVelmoraListView* view_;
};

CVelmoraListView::CVelmoraListView(QWidget* parent)
    : QWidget(parent), caption_(new QLabel(this)), list_(new CVelmoraPackTable(this))
{
    setObjectName("CVelmoraListView");
    caption_->setTextFormat(Qt::PlainText);
    list_->setColumnCount(view_rules::COLUMN_COUNT);
    UpdateColumnTitles();
    for (int c = 0; c < view_rules::COLUMN_COUNT; ++c)
        list_->setColumnWidth(c, view_rules::COLUMN_WIDTHS[c]);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setShowGrid(true);
    list_->setSortingEnabled(false); // the view sorts itself, stably
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setSectionsClickable(true);
    list_->horizontalHeader()->setSortIndicatorShown(true);
    list_->horizontalHeader()->setHighlightSections(false);
    // No trigger starts editing: StartRename makes one title editable for a single edit, and the
    // closeEditor handler clears the flag again.
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setItemDelegateForColumn(0, new CVelmoraPackTitleDelegate(this));
    list_->setWordWrap(false);
    list_->setDragEnabled(true);
    list_->setAcceptDrops(true);
    list_->setDragDropMode(QAbstractItemView::DragDrop);
    list_->setIconSize(QSize(16, 16));
    connect(list_->horizontalHeader(), &QHeaderView::sectionClicked, this, &CVelmoraListView::columnClicked);
    connect(list_, &QTableWidget::itemSelectionChanged, this, &CVelmoraListView::on_selection_changed);
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        if (row >= 0)
            emit openRequested();
    });
    // The flag comes off the current row's title once any editor closes, so a later double click
    // opens the pack instead of editing its title.
    connect(list_->itemDelegateForColumn(0), &QAbstractItemDelegate::closeEditor, this, [this] {
        if (QTableWidgetItem* item = list_->item(list_->currentRow(), 0))
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    });
    // When loading the saved state fails and leaves no root node, an empty root is made so that
    // later writes into state_ have a node to go to.
    if (reg_load_xml(kListStateValue, &state_, "ListViewState") != 0 && !state_.is_valid_h0())
        state_.create_h0("ListViewState");
}

CVelmoraListView::~CVelmoraListView()
{
    // The current pack id goes into state_ before state_ is saved, so the next start can reselect
    // that pack.
    RememberSelection();
    reg_save_xml(kListStateValue, &state_);
    state_.clear();
}

void CVelmoraListView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The caption takes a fixed 25-pixel strip; a view 200 pixels high leaves 175 for the table,
    // and never less than 0.
    caption_->setGeometry(0, 0, width(), 25);
    list_->setGeometry(0, 25, width(), std::max(0, height() - 25));
    if (QTableWidgetItem* item = list_->item(list_->currentRow(), 0))
        list_->scrollToItem(item);
}

void CVelmoraListView::UpdateColumnTitles()
{
    QStringList titles;
    for (unsigned id : view_rules::COLUMN_TEXT_IDS)
        titles << QString::fromUtf16(rc_text(id));
    list_->setHorizontalHeaderLabels(titles);
    for (int c = 0; c < view_rules::COLUMN_COUNT; ++c)
        if (QTableWidgetItem* h = list_->horizontalHeaderItem(c))
            h->setTextAlignment((view_rules::COLUMN_RIGHT_ALIGNED[c] ? Qt::AlignRight : Qt::AlignLeft) |
                                Qt::AlignVCenter);
}

view_rules::ListState CVelmoraListView::state() { return view_rules::read_list_state(state_); }

std::vector<std::string> CVelmoraListView::packIds() const
{
    std::vector<std::string> out;
    for (int r = 0; r < list_->rowCount(); ++r)
        out.push_back(list_->item(r, 0)->data(kPackIdRole).toString().toStdString());
    return out;
}

void CVelmoraListView::FillPackList()
{
    // filling_ stops on_selection_changed from closing and opening packs while rows are cleared
    // and set.
    filling_ = true;
    list_->clearContents();
    list_->setRowCount(0);
    xml users;
    if (DataMan::build_cur_user_list(&users) != 0)
        users.clear();
    xml catalog("ledrin_catalog", 128 * 1024);
    std::vector<view_rules::PackRow> all;
    if (DataMan::copy_catalog(&catalog) == 0)
        all = view_rules::read_catalog(catalog);
    view_rules::ListState s = view_rules::read_list_state(state_);
    char16_t dir[256] = {};
    if (DataMan::get_cur_dir_long_path(dir, 256) != 0)
        dir[0] = 0;
    std::vector<view_rules::PackRow> rows =
        view_rules::list_rows(all, u16_to_utf8(dir), s.sort_by, s.sort_down, users.is_valid_h0() ? &users : nullptr);
    // A saved sort column out of range shows the indicator on column 0; list_rows still gets the
    // saved value.
    int column = s.sort_by >= 0 && s.sort_by < view_rules::COLUMN_COUNT ? s.sort_by : 0;
    list_->horizontalHeader()->setSortIndicator(column, s.sort_down ? Qt::AscendingOrder : Qt::DescendingOrder);
    list_->setRowCount(int(rows.size()));
    for (int r = 0; r < int(rows.size()); ++r) {
        const view_rules::PackRow& p = rows[std::size_t(r)];
        const std::u16string* texts[view_rules::COLUMN_COUNT] = {&p.title, &p.date_text, &p.size_text, &p.owner_text};
        for (int c = 0; c < view_rules::COLUMN_COUNT; ++c) {
            auto* item = new QTableWidgetItem(to_qstring(*texts[c]));
            // Rows can be selected and dragged but not edited until StartRename.
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled);
            item->setTextAlignment((view_rules::COLUMN_RIGHT_ALIGNED[c] ? Qt::AlignRight : Qt::AlignLeft) |
                                   Qt::AlignVCenter);
            if (c == 0) {
                item->setIcon(pack_icon(p.image));
                item->setData(kIndexRole, p.pack_index);
                item->setData(kPackIdRole, QString::fromStdString(p.pack_id));
            }
            list_->setItem(r, c, item);
        }
    }
    // A date or an owner is never cut off: a column narrower than its texts grows to them (a
    // wider one the user chose stays).
    for (int c = 1; c < view_rules::COLUMN_COUNT; ++c) {
        // Column 0 is skipped. A date column set to 80 pixels whose texts need 95 becomes 95; one
        // set to 120 is set back to 120 after the fit.
        int chosen = list_->columnWidth(c);
        list_->resizeColumnToContents(c);
        if (list_->columnWidth(c) < chosen)
            list_->setColumnWidth(c, chosen);
    }
    filling_ = false;
}

void CVelmoraListView::refresh()
{
    FillPackList();
    // FillPackList leaves no row selected, so the selection is restored after it; an unreadable
    // directory title gives an empty caption.
    RestoreSelection();
    char16_t title[128] = {};
    if (DataMan::get_cur_dir_title(title, 128) != 0)
        title[0] = 0;
    caption_->setText(QString::fromUtf16(title));
}

void CVelmoraListView::on_selection_changed()
{
    if (filling_)
        return;
    QList<QTableWidgetItem*> selected = list_->selectedItems();
    // With single selection, the first selected item gives the row; when nothing is selected, the
    // current pack is closed.
    int row = selected.isEmpty() ? -1 : selected.first()->row();
    if (row < 0) {
        DataMan::close_cur_pack();
        return;
    }
    int index = list_->item(row, 0)->data(kIndexRole).toInt();
    // The open pack is closed before another is selected and opened, and the new id is remembered
    // at once, so a refill reselects it.
    DataMan::close_cur_pack();
    DataMan::select_pack_at(index);
    DataMan::open_cur_pack();
    RememberSelection();
}

bool CVelmoraListView::SelectPackById(const char* pack_id)
{
    // A null or empty id clears the selection, which closes the current pack through
    // on_selection_changed, and still returns true.
    if (!pack_id || !*pack_id) {
        list_->clearSelection();
        return true;
    }
    QString id = QString::fromUtf8(pack_id);
    for (int r = 0; r < list_->rowCount(); ++r) {
        QTableWidgetItem* item = list_->item(r, 0);
        if (item->data(kPackIdRole).toString() == id) {
            // Selecting the row fires itemSelectionChanged, which opens the pack unless a fill is
            // running.
            list_->setCurrentItem(item);
            list_->selectRow(r);
            list_->scrollToItem(item);
            return true;
        }
    }
    // When the id is no longer listed, the current pack is closed and false is returned.
    DataMan::close_cur_pack();
    return false;
}

void CVelmoraListView::RememberSelection()
{
    const char* id = DataMan::cur_pack_id();
    // With no current pack, the id remembered before is kept.
    if (!id || !*id)
        return;
    if (!state_.is_valid_h0())
        state_.create_h0("ListViewState");
    state_.set_text_h0("ListViewState/selected_pack_id", id);
}

void CVelmoraListView::RestoreSelection()
{
    // An empty list closes the current pack; otherwise the saved id is reselected only if it is
    // still listed.
    list_->setFocus();
    if (list_->rowCount() == 0) {
        DataMan::close_cur_pack();
        return;
    }
    std::string id = view_rules::read_list_state(state_).selected_pack_id;
    if (!id.empty())
        SelectPackById(id.c_str());
}

void CVelmoraListView::Clear()
{
    // The id is remembered before the rows go, and filling_ keeps their removal from closing the
    // pack.
    RememberSelection();
    filling_ = true;
    list_->clearContents();
    list_->setRowCount(0);
    filling_ = false;
    caption_->clear();
}

void CVelmoraListView::columnClicked(int column)
{
    if (column < 0 || column >= view_rules::COLUMN_COUNT)
        return;
    view_rules::ListState s = view_rules::read_list_state(state_);
    // click_column sets the new sort column and direction; the selection is remembered before the
    // refill and restored after it.
    view_rules::click_column(&s, column);
    view_rules::write_list_state(s, &state_);
    RememberSelection();
    FillPackList();
    RestoreSelection();
}

void CVelmoraListView::StartRename()
{
    QTableWidgetItem* item = list_->item(list_->currentRow(), 0);
    // A rename needs a selected current row.
    if (!item || !item->isSelected())
        return;
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    list_->editItem(item);
}

void CVelmoraListView::finish_rename(const QString& text)
{
    char16_t current[128] = {};
    // If the current title cannot be read, it counts as empty; when edited_title gives no value,
    // nothing is renamed.
    if (DataMan::get_entry_title(DataMan::Entry::CUR_PACK, current, 128) != 0)
        current[0] = 0;
    std::u16string typed(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
    auto title = view_rules::edited_title(typed, current);
    if (!title)
        return;
    // The id is copied before the rename so that the same pack can be selected again by its id
    // afterwards.
    std::string id = DataMan::cur_pack_id() ? DataMan::cur_pack_id() : "";
    DataMan::rename_pack(title->c_str());
    SelectPackById(id.c_str());
}

Qt::DropAction CVelmoraListView::dragAction(const QMimeData* data, Qt::KeyboardModifiers modifiers) const
{
    const char* dir = DataMan::cur_dir_id();
    // view_rules decides from five facts: whether anything is carried, whether the current
    // directory can be written, whether files are carried, whether the view's own format is
    // carried, and whether Shift is held.
    view_rules::DropEffect e = view_rules::list_drag_effect(
        data && !data->formats().isEmpty(), DataMan::can_write_dir(dir ? dir : ""), data && data->hasUrls(),
        data && data->hasFormat(view_rules::PRIVATE_MIME_TYPE), modifiers & Qt::ShiftModifier);
    switch (e) {
    case view_rules::DropEffect::COPY:
        return Qt::CopyAction;
    case view_rules::DropEffect::MOVE:
        return Qt::MoveAction;
    case view_rules::DropEffect::NONE:
        break;
    }
    return Qt::IgnoreAction;
}

bool CVelmoraListView::dropAt(const QMimeData* data, const QPoint& viewport_position)
{
    // A drop outside the table's viewport is refused.
    if (!data || !list_->viewport()->rect().contains(viewport_position))
        return false;
    QStringList files;
    for (const QUrl& u : data->urls())
        if (u.isLocalFile())
            files << u.toLocalFile();
    const char* dir = DataMan::cur_dir_id();
    // A handler that is set gets the raw data, and its result decides the drop; only without one
    // are the local files sent by filesDropped.
    if (files_drop_handler_)
        return files_drop_handler_(data, dir ? dir : "");
    emit filesDropped(files, QString::fromUtf8(dir ? dir : ""));
    return true;
}

void CVelmoraListView::startPackDrag()
{
    // A pack can be dragged only while it is open and writable; a drag starter that is set
    // replaces the built-in drag.
    if (!DataMan::is_cur_pack_open() || !DataMan::can_write_cur_pack())
        return;
    if (drag_starter_) {
        drag_starter_();
        return;
    }
    auto* data = new QMimeData;
    // The built-in drag carries only the empty private format and offers copy and move, with move
    // as the default.
    data->setData(view_rules::PRIVATE_MIME_TYPE, QByteArray());
    auto* drag = new QDrag(list_);
    drag->setMimeData(data);
    CClientApp::ExecDrag(drag, Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
}
