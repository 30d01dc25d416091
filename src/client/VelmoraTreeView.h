// The left pane of the main window: the directories of the vault as a tree whose root is the
// vault's login name. The selection is DataMan's current directory; directories are renamed in
// place and dragged onto one another; packs of this program and files from outside are dropped
// onto directories. Which nodes were expanded and which was selected survive between runs in the
// settings value "TreeViewState".
#pragma once

#include "client/ViewRules.h"
#include "xml/xml.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class CVelmoraListView;
class QLabel;
class QMimeData;
class QTreeWidget;
class QTreeWidgetItem;

class CVelmoraTreeView : public QWidget {
    Q_OBJECT
public:
    explicit CVelmoraTreeView(QWidget* parent = nullptr);
    // Saves the state into the settings.
    ~CVelmoraTreeView() override;

    // Rebuilds the tree from the DataMan catalog, restores expansion and selection, and
    // refreshes the status line.
    void refresh();
    void RefreshTree() { refresh(); }
    // An empty id selects the root; false when no directory has that id.
    bool SelectDirectoryById(const char* pack_id);
    // Saves the state, removes every item and empties the status line (logout).
    void Clear();
    void UpdateStatusLine();
    // Edits the selected directory's name; the finished edit renames it on the server.
    void StartRename();
    // A directory named "New directory" under the current one, selected and put into rename.
    // The command's result.
    int NewDirectory();

    // The pack list refilled when the selected directory changes.
    void setListView(CVelmoraListView* list) { list_ = list; }

    // The item of a directory (the root for an empty id), or null.
    QTreeWidgetItem* itemForId(const std::string& pack_id) const;
    QTreeWidget* tree() const { return tree_; }
    QLabel* caption() const { return caption_; }
    QLabel* statusLine() const { return status_; }

    // Drag and drop as the view does it (also used by the tree widget's events and by tests):
    // the effect of the data over an item (null: no item), and the drop itself.
    Qt::DropAction dragAction(const QMimeData* data, QTreeWidgetItem* item, Qt::KeyboardModifiers modifiers) const;
    bool dropOn(const QMimeData* data, QTreeWidgetItem* item, Qt::DropAction action, Qt::DropActions possible);
    // The directory drag of the selected item (not the root; only when it may be written).
    void startDirectoryDrag();
    // The item highlighted as the target of a drag passing over the tree (null: none besides
    // the current directory).
    QTreeWidgetItem* dropTarget() const { return drop_target_; }
    // The directory being dragged from this tree (set while its drag runs; empty otherwise).
    const std::string& draggedDirectoryId() const { return dragged_directory_id_; }
    void setDraggedDirectoryId(const std::string& pack_id) { dragged_directory_id_ = pack_id; }

    // Handles outside files dropped onto a directory (the data and the directory id) and answers
    // whether the vault stored them; only then is the drop accepted, so a moving sender deletes
    // its originals only after that. Without a handler the files go out with filesDropped.
    using FilesDropHandler = std::function<bool(const QMimeData* data, const std::string& directory_id)>;
    void setFilesDropHandler(FilesDropHandler handler) { files_drop_handler_ = std::move(handler); }

signals:
    // The context menu of the tree (new directory, cut, paste, delete, rename, rights,
    // properties) at that point; the main window shows it.
    void contextMenuRequested(const QPoint& global_position);
    // Outside files dropped onto a directory: the main window uploads them there.
    void filesDropped(const QStringList& paths, const QString& directory_id);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class CVelmoraDirectoryTree;
    friend class CVelmoraDirectoryNameDelegate;

    void build_tree();
    void save_state();
    void restore_state();
    void select_item(QTreeWidgetItem* item);
    void on_current_changed(QTreeWidgetItem* now);
    void finish_rename(const QString& text);
    void highlight_drop_target(QTreeWidgetItem* item);
    std::string id_of(QTreeWidgetItem* item) const;
    const view_rules::TreeNode* node_of(QTreeWidgetItem* item) const;
    const view_rules::TreeNode* node_by_id(const std::string& id) const;

    QLabel* caption_;
    QTreeWidget* tree_;
    QLabel* status_;
    xml state_;
    xml map_;
    std::vector<view_rules::TreeNode> nodes_;
    std::vector<QTreeWidgetItem*> node_items_;
    QTreeWidgetItem* root_ = nullptr;
    std::string dragged_directory_id_;
    QTreeWidgetItem* drop_target_ = nullptr;
    bool building_ = false;
    CVelmoraListView* list_ = nullptr;
    FilesDropHandler files_drop_handler_;
};
