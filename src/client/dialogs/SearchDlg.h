// The search window: looks for a piece of text in the catalog the client holds in memory (no
// request goes to the server): in the titles of directories and packs, and inside ordinary packs
// (never password files) in the names of their folders and files. A folder path is listed once
// for the whole search, however many files or packs hold it. A result refers to its directory and
// pack by id, so going to it works only while they are still in the catalog. Names from packs are
// shown as plain text.
//
// The window is modeless and has no parent; closing it hands it back to the main window.
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>
#include <set>
#include <string>
#include <vector>

class CMainFrame;
class CSelListCtrl;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

// ---- Rules (no widgets) -------------------------------------------------------------------------

// One catalog entry as the search reads it.
struct SearchEntry {
    struct File {
        std::u16string folder;      // the folder path within the pack ("" at the top level)
        std::u16string folder_name; // the last component of folder
        std::u16string short_name;
    };
    std::string id;
    std::u16string type; // "pack", otherwise a directory
    std::u16string title;
    std::u16string subtype; // empty for an ordinary pack
    std::u16string display_path;
    std::u16string path; // stored path; its last component is the parent directory's id
    std::vector<File> files;
};

// One result row: the four columns and where it leads.
struct SearchResult {
    std::u16string pack_path, pack_name, file_path_column, file_name_column;
    std::string pack_dir_id; // the directory to select in the tree
    std::string pack_id;     // the pack to select in the list; empty for a directory
    std::u16string file_path; // inside a pack: the folder path
    std::u16string file_name; // a file result: its name
    bool operator==(const SearchResult&) const = default;
};

class CatalogSearch {
public:
    // An empty text matches nothing.
    CatalogSearch(std::u16string text, bool match_case);

    bool matches(std::u16string_view name) const;
    // Adds the results of one entry, in catalog order.
    void add(const SearchEntry& entry);
    const std::vector<SearchResult>& results() const { return results_; }

    // The last component of a stored path (after the last '/' or '\').
    static std::u16string last_component(std::u16string_view path);

private:
    // inside_pack: a folder or file result, whose folder path counts for the folder results.
    void push(SearchResult r, bool inside_pack);

    std::u16string text_;
    bool match_case_;
    std::vector<SearchResult> results_;
    std::set<std::u16string> file_paths_; // every result's folder path so far
};

// The entries of the client's catalog in catalog order (the catalog area open); the files are
// read only for ordinary packs.
std::vector<SearchEntry> read_catalog_for_search();

// ---- The window ---------------------------------------------------------------------------------

class CSearchDlg : public QDialog {
    Q_OBJECT
public:
    explicit CSearchDlg(QWidget* parent = nullptr);
    ~CSearchDlg() override;

    // The main window whose views Go to selects and which is told about the close.
    void SetMainFrame(CMainFrame* frame);
    void ApplyLanguage();

    // Both wait while the client runs a server exchange or a long job (which may hold DataMan's
    // cursors and selection) and run as soon as it has ended.
    void OnSearch();
    void OnGoTo();

    // Opens the pack details of DataMan's selected pack at a folder and file (modal). Tests
    // replace it; the default runs CFileListDlg.
    using DetailsOpener = std::function<void(CMainFrame* frame, const QString& folder, const QString& file)>;
    static DetailsOpener SetDetailsOpener(DetailsOpener opener);

    QLineEdit* searchField() const { return text_; }
    QCheckBox* matchCase() const { return match_case_; }
    QPushButton* searchButton() const { return search_; }
    QPushButton* goToButton() const { return go_to_; }
    CSelListCtrl* resultList() const { return list_; }
    const std::vector<SearchResult>& results() const { return results_; }

protected:
    // Closing (also by Escape) hides the window, then OnClose hands it back to the main window.
    void reject() override;

private:
    void OnClose();
    void UpdateButtons();
    void WhenIdle(void (CSearchDlg::*handler)());
    void Search();
    void GoTo();

    QPointer<CMainFrame> frame_;
    QLabel* search_label_ = nullptr;
    QLabel* results_label_ = nullptr;
    QLineEdit* text_ = nullptr;
    QCheckBox* match_case_ = nullptr;
    QPushButton* search_ = nullptr;
    QPushButton* go_to_ = nullptr;
    CSelListCtrl* list_ = nullptr;
    std::vector<SearchResult> results_;
};
