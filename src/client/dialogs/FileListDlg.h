// The pack details window: the folders of DataMan's selected pack as a tree, the files of the
// chosen folder as a list (names, dates and sizes from the pack's table of contents; nothing is
// downloaded to show them), viewing a file with a desktop program, downloading the whole pack
// into a folder, and the pack's rights.
//
// Viewing works on a private copy of the whole pack in a work folder named after the pack id. A
// viewer may hand the file to a program that already runs and return at once, so the copy
// outlives the window: when it closes, the copy goes to the main window's viewer sessions
// (ViewerSession), which compare it with what was unpacked and offer any change with a question
// before the pack is replaced, then and whenever a viewer saves later, until the main window
// ends them (closing or logging out). The replacement keeps every stored name with its folders.
// Edited files the vault did not take (the user said no, or the re-pack or upload failed) are
// never deleted: when the session ends they are moved out of the temporary folder into the kept
// folder and the user is told where.
//
// Entry point: CFileListDlg::Run(parent, start_folder, start_file) runs the window modally on
// DataMan's selected pack (cur_pack area open); with the main window as parent, unpacking goes
// through its ExportPackToFolder (disk-space checks included).
#pragma once

#include "client/ViewerSession.h"
#include "Sys/SysTime.h"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QSplitter;
class CSelListCtrl;
class QAction;
class QStatusBar;
class QTreeWidget;
class QTreeWidgetItem;
class xml;

// ---- Rules (no widgets) -------------------------------------------------------------------------

struct PackFileInfo {
    int index = 0;
    std::u16string name;   // stored name with its folders, "/" separated
    std::u16string folder; // the folder part ("" at the top level)
    std::u16string short_name;
    uint64_t size = 0;
    SysTime time;
};

struct PackFolder {
    std::u16string path; // as stored
    std::u16string name; // its last component
};

// The files of DataMan's selected pack in table-of-contents order.
std::vector<PackFileInfo> read_cur_pack_files();
// Every folder that holds a file, and every ancestor of one, sorted by path.
std::vector<PackFolder> pack_folders(const std::vector<PackFileInfo>& files);
// The indexes (into files) of the files directly in folder, case included.
std::vector<int> files_in_folder(const std::vector<PackFileInfo>& files, const std::u16string& folder);
// Text 27248: files, folders (the top level counted), the files' total and the pack's size in
// MB, never shown below 0.1.
std::u16string pack_summary(int files, int folders, uint64_t files_size, uint64_t pack_size);
// The state of every file below a folder: relative name -> size, modification and change time.
struct FileStamp {
    long long size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// A "filelist" that packs the content of folder again under the names it has there: its
// top-level files as file entries and its top-level folders as folder entries, so the stored
// names keep their folders. With only, just the files it names (relative names) go in.
int repack_file_list(const std::u16string& folder, const std::u16string& title, int compress, xml* out,
                     const std::map<std::u16string, FileStamp>* only = nullptr);
std::map<std::u16string, FileStamp> folder_stamps(const std::u16string& folder);
// The relative names of before that differ in now (changed or removed), sorted; names that are
// only in now are no change.
std::vector<std::u16string> changed_files(const std::map<std::u16string, FileStamp>& before,
                                          const std::map<std::u16string, FileStamp>& now);

// ---- The window ---------------------------------------------------------------------------------

class CFileListDlg : public QDialog {
    Q_OBJECT
public:
    explicit CFileListDlg(QWidget* parent = nullptr);
    ~CFileListDlg() override;

    static int Run(QWidget* parent, const QString& start_folder = {}, const QString& start_file = {});

    void SetStartFolder(const QString& folder) { start_folder_ = folder.left(1024); }
    void SetStartFile(const QString& name) { start_file_ = name.left(1024); }

    void ViewFile(int row);
    void OnViewFile();
    void OnDownloadPack();
    void OnRights();
    // Selects a folder of the tree ("" the top level); false when the pack has none such.
    bool SelectFolder(const QString& folder);

    // Unpacks DataMan's selected pack into an existing folder; true when it worked. The default
    // downloads the pack and unpacks it under a progress job of kind 2.
    using Exporter = std::function<bool(QWidget* parent, const std::u16string& folder)>;
    static Exporter SetExporter(Exporter exporter);
    // The viewer command template for a file; the default asks the desktop, then the user.
    using CommandChooser = std::function<std::u16string(QWidget* parent, const std::u16string& file)>;
    static CommandChooser SetCommandChooser(CommandChooser chooser);

    QTreeWidget* tree() const { return tree_; }
    CSelListCtrl* list() const { return list_; }
    QStatusBar* status_bar() const { return status_; }
    const QString& summary() const { return summary_; }
    const std::vector<PackFileInfo>& files() const { return files_; }
    bool extracted() const { return extracted_; }
    const std::u16string& work_folder() const { return work_folder_; }

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    void BuildDirMap();
    void FillFileList();
    // The folder tree and the file list side by side, each as wide as its texts, the window
    // widened for them as far as the screen allows (the list's columns first when it is too
    // narrow); a divider the user moved stays where it is.
    void FitPanes();
    void on_tree_selection();
    // The end of the window: the work copy goes to the viewer sessions, which offer a change for
    // storing (now and whenever a viewer saves later), replace the pack, or keep the files.
    void Finish();
    // Unpacks the pack into folder: the user's choice (judged again right before anything is
    // written, export_target_check) or, when users_folder is false, the view's own work folder.
    bool export_to(const std::u16string& folder, bool users_folder);

    std::function<bool(const std::u16string& folder, bool users_folder)> own_exporter_;
    std::vector<PackFileInfo> files_;
    std::map<std::u16string, QTreeWidgetItem*> folder_items_;
    QTreeWidgetItem* root_item_ = nullptr;
    std::u16string current_folder_;
    QString start_folder_, start_file_;
    QString summary_;
    std::u16string pack_id_, title_;
    std::u16string work_folder_;
    std::map<std::u16string, ViewerSession::Snapshot> unpacked_; // the pack's files as unpacked
    std::vector<std::u16string> viewed_; // the files handed to viewers
    bool extracted_ = false;
    bool finished_ = false;
    bool started_ = false;
    QTreeWidget* tree_ = nullptr;
    QSplitter* splitter_ = nullptr;
    bool split_by_user_ = false;
    CSelListCtrl* list_ = nullptr;
    QStatusBar* status_ = nullptr;
    QAction* view_action_ = nullptr;
};
