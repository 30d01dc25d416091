// The main window's commands on packs and directories: new pack, new file, new password file,
// open (by subtype), export, delete, rename, rights, properties, new directory and refresh; the
// context menus of the tree (27312) and the list (27313); double-click on a pack; and files
// dropped from a file manager onto either view, which are packed and uploaded into that
// directory. A drop that moves lets the sender delete its originals only after the server stored
// the pack. Every job that packs or unpacks runs one progress job and holds the client busy, so
// the window neither closes nor logs out meanwhile.
#pragma once

#include "client/ViewerSession.h"

#include <QObject>
#include <QPoint>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>

// An exported password file whose plain copy could not be written back: the file's path and the
// reason; what is under its name is left as it is. The reason when what is there is no longer
// the file the unpacking put at the top of the folder (a link, another file, or a pack that keeps
// it in a folder of its own).
constexpr uint32_t PLAIN_WRITE_BACK_FAILED = 27983;
constexpr uint32_t PLAIN_NOT_UNPACKED_FILE = 27984;

class CMainFrame;
class CVelmoraListView;
class CVelmoraTreeView;
class QMenu;
class QMimeData;
class QWidget;
class xml;

// Replaces the pack pack_id by a pack of the file list that fill writes (false: nothing is sent),
// with that pack selected meanwhile; the selection the user had is restored afterwards, through
// the main window's list when frame is the main window. True when the vault took the new pack.
// Stores what a viewer saved, whatever the user selected since the file was opened.
bool replace_pack_keeping_selection(QWidget* frame, const std::string& pack_id,
                                    const std::function<bool(xml& list)>& fill);

class CMainFramePackCommands : public QObject {
    Q_OBJECT
public:
    explicit CMainFramePackCommands(CMainFrame* frame);

    // True for the ids this group handles (the main window forwards them).
    static bool Handles(int id);
    void OnCommand(int id);

    // The views' signals: context menus, double-click, dropped files.
    void WireViews(CVelmoraTreeView* tree, CVelmoraListView* list);

    void OnNewPack();
    void OnNewFile();
    void OnNewPasswordFile();
    void OnPackOpen();
    void OnExport();
    void OnDelete();
    void OnRename();
    // page 0 rights, 1 properties.
    void OnRights(int page);
    void OnRefresh();
    void OnNewDirectory();

    // Downloads the current pack and unpacks it into folder; 0, or 1 after the failure was shown
    // (10315 for too little disk space). A folder of the user's (not a work folder the program
    // made for it) is refused, as export_folder_allowed() tells, when the folder the unpacking
    // opens lies in one of the program's. A password file is then made plain XML through the
    // handle of the folder the unpacking wrote it into (PLAIN_WRITE_BACK_FAILED when it cannot).
    int ExportPackToFolder(const std::u16string& folder, bool users_folder = true);
    // Packs the local files of the data into one new pack in the directory (empty: the root) and
    // uploads it; true only when the server stored it. A move is then allowed to delete the
    // originals; otherwise nothing is reported to the sender.
    bool UploadDroppedFiles(const QMimeData* data, const std::string& directory_id);
    bool UploadFiles(const QStringList& paths, const std::string& directory_id);

    // The context menu with the enabling rules applied (the caller owns it): 27312 the tree's,
    // 27313 the list's.
    QMenu* BuildContextMenu(int menu_id);
    void ShowContextMenu(int menu_id, const QPoint& global_position);

    // The object the client itself put on the clipboard (cut or copy of a pack or directory);
    // deleting that object empties the clipboard.
    void SetClipboardObject(const std::string& pack_id, bool is_folder);
    const std::string& ClipboardObject() const { return clipboard_id_; }
    bool ClipboardIsFolder() const { return clipboard_is_folder_; }

    // The download and unpacking of the current pack into a fresh work folder below the client's
    // working folder (named by the pack id); the path of the first file goes to first_file, and
    // its state as unpacked, before any other program could reach it, to first_state (may be
    // null). 0, or 1 after the failure was shown.
    int UnpackCurPackToWorkFolder(std::u16string* folder, std::u16string* first_file,
                                  ViewerSession::Snapshot* first_state = nullptr);

private:
    bool FocusInList() const;
    bool FocusInTree() const;
    void ForgetClipboardObject(const std::string& id);
    void EnableFrame();

    CMainFrame* frame_;
    std::string clipboard_id_;
    bool clipboard_is_folder_ = false;
};
