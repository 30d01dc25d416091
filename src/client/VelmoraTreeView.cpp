/*
 * Builds and runs the directory tree pane. build_tree turns DataMan's tree map into TreeNode
 * records and QTreeWidgetItems, restore_state reapplies the saved expansion and selection, and
 * each change of the current item closes, selects and reopens DataMan's current directory and
 * refills the linked list view. CVelmoraDirectoryTree forwards the widget's drag events to
 * dragAction, dropOn and highlight_drop_target, while CVelmoraDirectoryNameDelegate posts a
 * finished label edit to finish_rename. nodes_ and node_items_ are parallel vectors with the same
 * indexes, and building_ mutes the selection handler while items are created or changed from code.
 * The state is loaded from the settings in the constructor and written back by the destructor.
 */
#include "client/VelmoraTreeView.h"
#include "client/ClientApp.h"
#include "client/MainFrame.h" // completes ClientApp.h's main window

#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "Win/WinSettings.h"
#include "client/VelmoraListView.h"
#include "client/common/QtUiHooks.h"
#include "xml/StrUtil.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QUrl>

using view_rules::DropEffect;
using view_rules::TreeDrag;

namespace {

// The settings value name, used both for loading in the constructor and for saving in the
// destructor.
constexpr char16_t kTreeStateValue[] = u"TreeViewState";

// Maps a view_rules effect to a Qt action; NONE gives IgnoreAction, which the tree's event
// handlers take as a refusal of the drop.
Qt::DropAction to_action(DropEffect e)
{
    switch (e) {
    case DropEffect::COPY:
        return Qt::CopyAction;
    case DropEffect::MOVE:
        return Qt::MoveAction;
    case DropEffect::NONE:
        break;
    }
    return Qt::IgnoreAction;
}

// Collects the local paths of the dragged URLs; URLs that are not local files are skipped, so the
// list can be empty even when hasUrls is true.
QStringList local_files(const QMimeData* data)
{
    QStringList out;
    for (const QUrl& u : data->urls())
        if (u.isLocalFile())
            out << u.toLocalFile();
    return out;
}

} // namespace

// The tree control: its drags and drops go to the view.
class CVelmoraDirectoryTree : public QTreeWidget {
public:
    // The view is both the parent widget and the receiver of every forwarded event.
    explicit CVelmoraDirectoryTree(CVelmoraTreeView* view) : QTreeWidget(view), view_(view) {}

protected:
    // Replaces Qt's own item drag: the view builds its own mime data with the private type and
    // offers only a move, whatever actions Qt proposes.
    void startDrag(Qt::DropActions) override { view_->startDirectoryDrag(); }
    // Entry only checks the kind of data (the private type or URLs); the effect over each item is
    // decided in dragMoveEvent.
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        const QMimeData* d = event->mimeData();
        if (d && (d->hasFormat(view_rules::PRIVATE_MIME_TYPE) || d->hasUrls()))
            event->acceptProposedAction();
        else
            event->ignore();
    }
    void dragMoveEvent(QDragMoveEvent* event) override
    {
        QTreeWidget::dragMoveEvent(event); // auto-scroll and auto-expand
        // The point can lie over no item; dragAction then answers IgnoreAction.
        QTreeWidgetItem* item = itemAt(event->position().toPoint());
        Qt::DropAction a = view_->dragAction(event->mimeData(), item, event->modifiers());
        // A refused position clears the highlight, so no stale target stays lit while the cursor
        // moves on.
        if (a == Qt::IgnoreAction) {
            view_->highlight_drop_target(nullptr);
            event->ignore();
            return;
        }
        view_->highlight_drop_target(item);
        event->setDropAction(a);
        event->accept();
    }
    void dragLeaveEvent(QDragLeaveEvent* event) override
    {
        view_->highlight_drop_target(nullptr);
        QTreeWidget::dragLeaveEvent(event);
    }
    void dropEvent(QDropEvent* event) override
    {
        // The highlight goes first, because dropOn can show a message box or start a rebuild that
        // deletes items.
        view_->highlight_drop_target(nullptr);
        QTreeWidgetItem* item = itemAt(event->position().toPoint());
        Qt::DropAction a = view_->dragAction(event->mimeData(), item, event->modifiers());
        if (!item || a == Qt::IgnoreAction) {
            event->ignore();
            return;
        }
        event->setDropAction(a);
        // Accepted only when dropOn reports success, so the sender of a refused or failed move
        // keeps its data.
        if (view_->dropOn(event->mimeData(), item, a, event->possibleActions()))
            event->accept();
        else
            event->ignore();
    }
    // Only reports the global position; the menu itself is not built in this class.
    void contextMenuEvent(QContextMenuEvent* event) override { emit view_->contextMenuRequested(event->globalPos()); }

private:
    CVelmoraTreeView* view_;
};

// Label editing: the typed name goes to the rename command after the editor has closed; the
// item keeps its text (the new name arrives with the refreshed catalog).
class CVelmoraDirectoryNameDelegate : public QStyledItemDelegate {
public:
    CVelmoraDirectoryNameDelegate(CVelmoraTreeView* view) : QStyledItemDelegate(view), view_(view) {}
    // The editor caps typing at TITLE_MAX characters; edited_title cuts to the same limit again.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        auto* edit = new QLineEdit(parent);
        edit->setMaxLength(int(view_rules::TITLE_MAX));
        Q_UNUSED(option);
        Q_UNUSED(index);
        return edit;
    }
    // Writes nothing into the model, so the label keeps its old text. The queued call runs
    // finish_rename after the editor has closed and this method has returned, so the rename, which
    // can rebuild the tree, never runs while the editor is still in use.
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex&) const override
    {
        QString text = static_cast<QLineEdit*>(editor)->text();
        QMetaObject::invokeMethod(view_, [v = view_, text] { v->finish_rename(text); }, Qt::QueuedConnection);
    }

private:
    CVelmoraTreeView* view_;
};

CVelmoraTreeView::CVelmoraTreeView(QWidget* parent)
    : QWidget(parent), caption_(new QLabel(this)), tree_(new CVelmoraDirectoryTree(this)), status_(new QLabel(this))
{
    setObjectName("CVelmoraTreeView");
    caption_->setTextFormat(Qt::PlainText);
    caption_->setText(QStringLiteral("Ledrin"));
    status_->setTextFormat(Qt::PlainText);
    status_->setFrameShape(QFrame::StyledPanel);
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setRootIsDecorated(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    // No key or click opens an editor; StartRename sets ItemIsEditable just for its own edit.
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setItemDelegate(new CVelmoraDirectoryNameDelegate(this));
    tree_->setDragEnabled(true);
    tree_->setAcceptDrops(true);
    // Drags must be enabled for Qt to call the overridden startDrag.
    tree_->setDragDropMode(QAbstractItemView::DragDrop);
    tree_->setDropIndicatorShown(true);
    tree_->setAutoScroll(true);
    tree_->setAutoScrollMargin(20);
    // Hovering a collapsed directory during a drag for 1000 ms expands it.
    tree_->setAutoExpandDelay(1000);
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* now, QTreeWidgetItem*) { on_current_changed(now); });
    // closeEditor is emitted for both a committed and a cancelled edit, so the editable flag is
    // removed either way.
    connect(tree_->itemDelegate(), &QAbstractItemDelegate::closeEditor, this, [this] {
        // Label editing is on only while a rename runs.
        if (QTreeWidgetItem* item = tree_->currentItem())
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    });
    // The state of the previous run (a missing value leaves it empty).
    if (reg_load_xml(kTreeStateValue, &state_, "TreeViewState") != 0 && !state_.is_valid_h0())
        state_.create_h0("TreeViewState");
    // The map document gets its root element before any build.
    map_.create_h0("TreeViewMap");
}

// save_state does nothing when no tree has been built, so the state last loaded or last saved by
// Clear is written instead.
CVelmoraTreeView::~CVelmoraTreeView()
{
    save_state();
    reg_save_xml(kTreeStateValue, &state_);
}

// The caption takes the top 25 px and the status line the bottom 18 px, the tree the rest: for a
// height of 400 the tree sits at y 25 with height 357 (400 - 43) and the status at y 382. The
// status label is one pixel wider on each side, which puts its frame's side edges outside the
// widget.
void CVelmoraTreeView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    int w = width(), h = height();
    caption_->setGeometry(0, 0, w, 25);
    tree_->setGeometry(0, 25, w, std::max(0, h - 43));
    status_->setGeometry(-1, h - 18, w + 2, 19);
    if (QTreeWidgetItem* item = tree_->currentItem())
        tree_->scrollToItem(item);
}

// The id lives in column 0 under UserRole; the root stores an empty string, and a null item also
// gives an empty id.
std::string CVelmoraTreeView::id_of(QTreeWidgetItem* item) const
{
    return item ? item->data(0, Qt::UserRole).toString().toStdString() : std::string();
}

// A linear search; an empty id matches no node, so the root never resolves to a node.
const view_rules::TreeNode* CVelmoraTreeView::node_by_id(const std::string& id) const
{
    if (id.empty())
        return nullptr;
    for (const auto& n : nodes_)
        if (n.pack_id == id)
            return &n;
    return nullptr;
}

// The root is excluded explicitly; null stands for the top level, which tree_drag_effect treats as
// the long id "/".
const view_rules::TreeNode* CVelmoraTreeView::node_of(QTreeWidgetItem* item) const
{
    return item && item != root_ ? node_by_id(id_of(item)) : nullptr;
}

// Relies on node_items_ having the same index as nodes_; the first node with that id wins.
QTreeWidgetItem* CVelmoraTreeView::itemForId(const std::string& pack_id) const
{
    if (pack_id.empty())
        return root_;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].pack_id == pack_id)
            return node_items_[i];
    return nullptr;
}

// Keeps the ids of expanded nodes and DataMan's current directory; without a built tree it does
// nothing, so a second Clear cannot overwrite the state with an empty one.
void CVelmoraTreeView::save_state()
{
    if (!root_)
        return;
    view_rules::TreeState s;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (node_items_[i]->isExpanded())
            s.expanded.push_back(nodes_[i].pack_id);
    const char* selected = DataMan::cur_dir_id();
    s.selected = selected ? selected : "";
    view_rules::write_tree_state(s, &state_);
}

void CVelmoraTreeView::build_tree()
{
    // The old tree's expansion is saved before clearing, so restore_state reapplies what the user
    // had just now, not only what was loaded at start.
    if (root_)
        save_state();
    // Clearing and filling can emit currentItemChanged; building_ keeps on_current_changed from
    // selecting directories meanwhile.
    building_ = true;
    // The highlighted item is deleted by clear, so the pointer must not survive it.
    drop_target_ = nullptr;
    tree_->clear();
    root_ = nullptr;
    nodes_.clear();
    node_items_.clear();
    map_.clear();
    // On failure the map is reset to an empty root, so nodes_ stays empty and the tree shows only
    // the root.
    if (DataMan::build_tree_view_map(&map_) != 0)
        map_.create_h0("TreeViewMap");
    nodes_ = view_rules::read_tree_map(map_);
    QIcon icon;
    QStyle* style = QApplication::style();
    icon.addPixmap(style->standardIcon(QStyle::SP_DirClosedIcon).pixmap(16, 16), QIcon::Normal);
    icon.addPixmap(style->standardIcon(QStyle::SP_DirOpenIcon).pixmap(16, 16), QIcon::Selected);

    // On failure the root's label stays empty.
    char16_t login[64] = {};
    if (DataMan::get_cur_ledrin_login_name(login, 64) != 0)
        login[0] = 0;
    root_ = new QTreeWidgetItem(tree_, QStringList(QString::fromUtf16(login)));
    root_->setIcon(0, icon);
    root_->setData(0, Qt::UserRole, QString());

    // Children in order of their names; parents come before their children in the map.
    std::vector<int> parents = view_rules::tree_parents(nodes_);
    node_items_.assign(nodes_.size(), nullptr);
    // One bucket per node plus a last bucket, index nodes_.size(), for the top-level nodes whose
    // parent is -1.
    std::vector<std::vector<std::size_t>> children(nodes_.size() + 1);
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        children[parents[i] < 0 ? nodes_.size() : std::size_t(parents[i])].push_back(i);
    // A depth-first walk with a stack: each popped item gets its children added in name order.
    // Children "beta" and "Alpha" give order_by_text [1, 0], so Alpha is added before beta. Qt
    // appends each child to its own parent, so the stack order does not change the display.
    std::vector<std::pair<QTreeWidgetItem*, std::size_t>> pending = {{root_, nodes_.size()}};
    while (!pending.empty()) {
        auto [parent_item, slot] = pending.back();
        pending.pop_back();
        std::vector<std::u16string> names;
        for (std::size_t c : children[slot])
            names.push_back(nodes_[c].name);
        for (std::size_t k : view_rules::order_by_text(names)) {
            std::size_t c = children[slot][k];
            auto* item = new QTreeWidgetItem(parent_item, QStringList(to_qstring(nodes_[c].name)));
            item->setIcon(0, icon);
            item->setData(0, Qt::UserRole, QString::fromStdString(nodes_[c].pack_id));
            node_items_[c] = item;
            pending.push_back({item, c});
        }
    }
    // A node whose parent is missing (the map lists parents first) still gets an item.
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (!node_items_[i]) {
            node_items_[i] = new QTreeWidgetItem(root_, QStringList(to_qstring(nodes_[i].name)));
            node_items_[i]->setIcon(0, icon);
            node_items_[i]->setData(0, Qt::UserRole, QString::fromStdString(nodes_[i].pack_id));
        }
    building_ = false;
}

void CVelmoraTreeView::restore_state()
{
    if (!root_)
        return;
    // Saved ids that no longer exist are ignored by the plan.
    view_rules::TreeRestore r = view_rules::plan_tree_restore(view_rules::read_tree_state(state_), nodes_);
    building_ = true;
    // The root is always expanded, whatever the saved state holds.
    root_->setExpanded(true);
    for (int i : r.expand)
        node_items_[std::size_t(i)]->setExpanded(true);
    building_ = false;
    // With no saved or no matching selection the root is selected; select_item also updates
    // DataMan and the list.
    select_item(r.select < 0 ? root_ : node_items_[std::size_t(r.select)]);
}

void CVelmoraTreeView::refresh()
{
    // build_tree saves the current state first, which restore_state then reads back.
    build_tree();
    restore_state();
    UpdateStatusLine();
}

void CVelmoraTreeView::select_item(QTreeWidgetItem* item)
{
    if (!item)
        return;
    // The selection always reaches DataMan and the list, even when the item was current before.
    building_ = true;
    // building_ suppresses the signal so that on_current_changed runs exactly once below, whether
    // or not the current item changed.
    tree_->setCurrentItem(item);
    building_ = false;
    on_current_changed(item);
    tree_->scrollToItem(item);
}

void CVelmoraTreeView::on_current_changed(QTreeWidgetItem* now)
{
    // Ignored while the tree is being built or when the current item is cleared.
    if (building_ || !now)
        return;
    std::string id = id_of(now);
    // The old directory is closed before the new one is selected and opened; the root's empty id
    // selects the top level.
    DataMan::close_cur_dir();
    DataMan::select_dir(id.c_str());
    DataMan::open_cur_dir();
    if (list_) {
        // The list's refill takes the focus; a directory chosen in the tree keeps it there, so the
        // commands act on that directory (and the keys go on moving through the tree).
        bool tree_had_focus = tree_->hasFocus();
        list_->refresh();
        if (tree_had_focus)
            tree_->setFocus(Qt::OtherFocusReason);
    }
}

bool CVelmoraTreeView::SelectDirectoryById(const char* pack_id)
{
    // A null id is treated as empty and so selects the root.
    QTreeWidgetItem* item = itemForId(pack_id ? pack_id : "");
    if (!item)
        return false;
    select_item(item);
    return true;
}

// Unlike build_tree, the map document is kept and the caption is left unchanged.
void CVelmoraTreeView::Clear()
{
    save_state();
    building_ = true;
    drop_target_ = nullptr;
    tree_->clear();
    building_ = false;
    root_ = nullptr;
    nodes_.clear();
    node_items_.clear();
    status_->clear();
}

void CVelmoraTreeView::UpdateStatusLine()
{
    // percent starts at -1, so tree_status_line leaves out the percentage unless DataMan supplies
    // one; on failure the old text stays.
    int count = 0, percent = -1;
    double megabytes = 0;
    if (DataMan::get_catalog_statistics(&count, &megabytes, &percent) != 0)
        return;
    status_->setText(to_qstring(view_rules::tree_status_line(count, megabytes, percent)));
}

void CVelmoraTreeView::StartRename()
{
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item)
        return;
    // The flag is set only for this edit; the closeEditor handler removes it again.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    tree_->editItem(item, 0);
}

void CVelmoraTreeView::finish_rename(const QString& text)
{
    // On failure the current title is empty, so any non-empty typed name counts as a change.
    char16_t current[128] = {};
    if (DataMan::get_cur_dir_title(current, 128) != 0)
        current[0] = 0;
    // QString already holds UTF-16, so the code units are copied without conversion.
    std::u16string typed(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
    // An empty or unchanged name gives no title, and no rename is sent.
    if (auto title = view_rules::edited_title(typed, current)) {
        DataMan::rename_directory(title->c_str());
        setFocus();
    }
}

int CVelmoraTreeView::NewDirectory()
{
    // Receives the new directory's id; the initial name is a resource text.
    char id[DataMan::PACK_ID_MAX + 1] = "";
    if (DataMan::new_directory(rc_text(27311), id, sizeof id) != 0)
        return 1;
    // The catalog of the reply normally rebuilds the tree through the UI hooks already.
    if (!itemForId(id))
        refresh();
    // If the item still is not there after a rebuild, the command returns 0 without selecting or
    // renaming anything.
    if (QTreeWidgetItem* item = itemForId(id)) {
        select_item(item);
        StartRename();
    }
    return 0;
}

Qt::DropAction CVelmoraTreeView::dragAction(const QMimeData* data, QTreeWidgetItem* item,
                                            Qt::KeyboardModifiers modifiers) const
{
    if (!data || !item)
        return Qt::IgnoreAction;
    // dragged_directory_id_ is non-empty only while this tree's own directory drag runs, which is
    // what marks private data as a directory rather than a pack.
    TreeDrag kind = view_rules::classify_tree_drag(data->hasFormat(view_rules::PRIVATE_MIME_TYPE), data->hasUrls(),
                                                   !dragged_directory_id_.empty());
    return to_action(view_rules::tree_drag_effect(kind, node_by_id(dragged_directory_id_), node_of(item),
                                                  modifiers & Qt::ControlModifier, modifiers & Qt::ShiftModifier));
}

bool CVelmoraTreeView::dropOn(const QMimeData* data, QTreeWidgetItem* item, Qt::DropAction action,
                              Qt::DropActions possible)
{
    if (!data || !item || action == Qt::IgnoreAction)
        return false;
    std::string target = id_of(item);
    // Every kind of drop needs write access to the target; otherwise a message box is shown and
    // the drop is refused.
    if (!DataMan::can_write_dir(target.c_str())) {
        ui_hooks().message_box(rc_text(11101), u"", mb::OK | mb::ICONEXCLAMATION);
        return false;
    }
    TreeDrag kind = view_rules::classify_tree_drag(data->hasFormat(view_rules::PRIVATE_MIME_TYPE), data->hasUrls(),
                                                   !dragged_directory_id_.empty());
    switch (kind) {
    case TreeDrag::NONE:
        return false;
    case TreeDrag::DIRECTORY:
        return DataMan::move_directory(dragged_directory_id_.c_str(), target.c_str()) == 0;
    case TreeDrag::PACK: {
        const char* cur = DataMan::cur_dir_id();
        // Dropping a pack onto the directory it is already in does nothing.
        if (target == (cur ? cur : ""))
            return false;
        bool moved = false;
        if (action == Qt::MoveAction && DataMan::move_cur_pack(target.c_str()) == 0) {
            moved = true;
            // Tells the pack's source that the move is done, so it deletes nothing itself.
            const_cast<QMimeData*>(data)->setData(view_rules::PRIVATE_MIME_TYPE, QByteArray(1, '\x01'));
        }
        // A copy is made when no move was requested or the move failed, and only if the sender
        // allows copying.
        if (!moved && (possible & Qt::CopyAction))
            return DataMan::copy_cur_pack(target.c_str()) == 0;
        return moved;
    }
    case TreeDrag::FILES:
        if (files_drop_handler_)
            return files_drop_handler_(data, target);
        emit filesDropped(local_files(data), QString::fromStdString(target));
        // Without a handler the drop counts as done once the signal is emitted.
        return true;
    }
    return false;
}

void CVelmoraTreeView::startDirectoryDrag()
{
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item || item == root_)
        return;
    // The id is set for the whole run of ExecDrag so that this tree's dragAction and dropOn see a
    // directory drag, and it is cleared afterwards even when the directory was not writable.
    dragged_directory_id_ = id_of(item);
    if (DataMan::can_write_dir(dragged_directory_id_.c_str())) {
        auto* data = new QMimeData;
        data->setData(view_rules::PRIVATE_MIME_TYPE, QByteArray());
        auto* drag = new QDrag(tree_);
        drag->setMimeData(data);
        CClientApp::ExecDrag(drag, Qt::MoveAction, Qt::MoveAction);
    }
    dragged_directory_id_.clear();
}

void CVelmoraTreeView::highlight_drop_target(QTreeWidgetItem* item)
{
    // Over no item (or leaving the tree) only the current directory stays highlighted.
    if (item == tree_->currentItem())
        item = nullptr;
    if (item == drop_target_)
        return;
    // An empty QVariant in BackgroundRole restores the item's default painting.
    if (drop_target_)
        drop_target_->setData(0, Qt::BackgroundRole, QVariant());
    drop_target_ = item;
    if (item) {
        // A translucent highlight colour (alpha 96 of 255).
        QColor c = tree_->palette().color(QPalette::Highlight);
        c.setAlpha(96);
        item->setBackground(0, c);
    }
}
