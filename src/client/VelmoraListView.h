// The right pane of the main window: the packs of the directory selected in the tree, sorted
// by the column the user picks. The selection is DataMan's current pack; packs are renamed in
// place, opened on double-click and dragged out; files from outside are dropped into the current
// directory. Sort column, direction and the last selected pack survive between runs in the
// settings value "ListViewState".
#pragma once

#include "client/ViewRules.h"
#include "xml/xml.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QMimeData;
class QTableWidget;

class CVelmoraListView : public QWidget {
    Q_OBJECT
public:
    explicit CVelmoraListView(QWidget* parent = nullptr);
    // Remembers the selection and saves the state into the settings.
    ~CVelmoraListView() override;

    // Refills the list for the current directory, restores the selection and sets the caption
    // to the directory's title.
    void refresh();
    void RefreshPackList() { refresh(); }
    // An empty id deselects (true); otherwise selects the pack with that id (false, and the
    // current pack closed, when the list has none).
    bool SelectPackById(const char* pack_id);
    void RememberSelection();
    void RestoreSelection();
    // Remembers the selection, removes every row and empties the caption (logout).
    void Clear();
    // Edits the selected pack's title; the finished edit renames it on the server.
    void StartRename();
    void UpdateColumnTitles();
    void FillPackList();
    // A click on a column header: sorts by that column (again: the other way round).
    void columnClicked(int column);

    QTableWidget* list() const { return list_; }
    QLabel* caption() const { return caption_; }
    // The pack ids of the rows in display order.
    std::vector<std::string> packIds() const;
    view_rules::ListState state();

    // Drags over the list and the drop at a point of the list's viewport.
    Qt::DropAction dragAction(const QMimeData* data, Qt::KeyboardModifiers modifiers) const;
    bool dropAt(const QMimeData* data, const QPoint& viewport_position);
    // The drag of the current pack (only when it may be written): the starter given here (the
    // clipboard's data source), or an in-program drag of the private type.
    void startPackDrag();
    void setPackDragStarter(std::function<void()> starter) { drag_starter_ = std::move(starter); }

    // Handles outside files dropped onto a directory (the data and the directory id) and answers
    // whether the vault stored them; only then is the drop accepted, so a moving sender deletes
    // its originals only after that. Without a handler the files go out with filesDropped.
    using FilesDropHandler = std::function<bool(const QMimeData* data, const std::string& directory_id)>;
    void setFilesDropHandler(FilesDropHandler handler) { files_drop_handler_ = std::move(handler); }

signals:
    // A double-click on a pack: the main window opens it.
    void openRequested();
    // The context menu of the list (not of its header) at that point.
    void contextMenuRequested(const QPoint& global_position);
    // Outside files dropped into the list: the main window uploads them into that directory.
    void filesDropped(const QStringList& paths, const QString& directory_id);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class CVelmoraPackTable;
    friend class CVelmoraPackTitleDelegate;

    void on_selection_changed();
    void finish_rename(const QString& text);

    QLabel* caption_;
    QTableWidget* list_;
    xml state_;
    bool filling_ = false;
    std::function<void()> drag_starter_;
    FilesDropHandler files_drop_handler_;
};
