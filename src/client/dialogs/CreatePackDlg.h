// The create-pack dialog and its "filelist" document. The user collects files and folders, gives
// a title and a compression method; OK builds the pack and uploads it into the selected
// directory. Sizes are counted in 64 bits, so a file of 4.5 GB counts as 4.5 GB: a total the pack
// container cannot hold (2 GB and more) is refused with text 26910 and OK stays disabled.
//
// Entry point: CCreatePackDlg::Run(parent) runs the dialog modally (QDialog::Accepted after an
// upload was attempted, Rejected when cancelled). It needs a login with the vault key held.
#pragma once

#include "Sys/SysTime.h"
#include "xml/xml.h"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class CSelListCtrl;
class QComboBox;
class QLineEdit;
class QPushButton;

// The "filelist" document with its counters: the dialog's rules without widgets.
class PackFileList {
public:
    // Largest total a pack may hold.
    static constexpr uint64_t MAX_TOTAL = 2147483647u;

    // UNREADABLE: something at or below the chosen path cannot be read (unreadable() says what
    // and why); nothing is added, since the pack's build would fail on it.
    enum class Added { ADDED, DUPLICATE, MISSING, UNREADABLE };
    struct Unreadable {
        std::u16string path;   // the file or folder that cannot be read
        std::u16string reason; // why, in the user's words
        bool denied = true;    // the system refuses it (read access helps); else no file is there
    };
    // What an UNREADABLE answer holds: the first UNREADABLE_NAMED entries that cannot be read, in
    // the order the folder lister walks, how many there are in all, and which kinds are among
    // them all (named or not).
    static constexpr std::size_t UNREADABLE_NAMED = 20;
    struct Refusal {
        std::vector<Unreadable> named;
        std::size_t total = 0;
        bool any_denied = false, any_not_a_file = false;
        void add(Unreadable u);
    };

    PackFileList();

    // A folder entry with every file below it; short_name empty: the folder's own name; time null:
    // the folder's own last-write time.
    Added add_folder(const std::u16string& path, std::u16string short_name = {}, const SysTime* time = nullptr);
    // A file entry; for a saved web page its companion folder follows as a folder entry.
    Added add_file(const std::u16string& path);
    // What the last UNREADABLE answer of add_folder or add_file was about.
    const Refusal& unreadable() const { return unreadable_; }
    // Removes the entry at index (and the companion folder entry of a web page).
    void remove_at(int index);

    struct Row {
        std::u16string name, full_path;
        bool is_dir = false;
        uint64_t size = 0;
        SysTime time;
    };
    std::vector<Row> rows();
    int entry_count();
    uint64_t file_count() const { return files_; }
    uint64_t total_size() const { return total_; }
    bool too_big() const { return total_ > MAX_TOTAL; }
    // OK: at least one entry, a title, and a total between 1 byte and MAX_TOTAL.
    bool can_send(bool title_empty);
    // Text 26909 with the counters (the size with the user's digit grouping).
    std::u16string summary() const;
    // Writes title (at most 128 characters) and compress before the build.
    void prepare(const std::u16string& title, int compress);

    xml& document() { return doc_; }

private:
    bool has_name(const std::u16string& name);
    void subtract_current();

    xml doc_;
    Refusal unreadable_;
    uint64_t files_ = 0;
    uint64_t total_ = 0;
};

// The folder chosen last with "Add directory", for the next folder dialog of the session.
QString& last_added_folder();
// Forgets the folders the user chose to add (last_added_folder, the folder dialog's last folder
// and the open-file dialog's), as the logout does: the next user's "Add directory" and "Add
// file" start at no folder of the previous user's.
void forget_added_folders();

class CCreatePackDlg : public QDialog {
    Q_OBJECT
public:
    explicit CCreatePackDlg(QWidget* parent = nullptr);

    static int Run(QWidget* parent);

    void OnAddDirectory();
    void OnAddFile();
    void OnDelete();
    void OnOK();

    PackFileList& file_list() { return list_doc_; }
    CSelListCtrl* list() const { return list_; }
    QLineEdit* title_field() const { return title_; }
    QLineEdit* summary_field() const { return summary_; }
    QComboBox* compress_combo() const { return compress_; }
    QPushButton* ok_button() const { return ok_; }
    QPushButton* delete_button() const { return delete_; }
    QPushButton* add_directory_button() const { return add_dir_; }
    QPushButton* add_file_button() const { return add_file_; }

private:
    void RefreshList();
    void UpdateSummary();
    void UpdateButtons();
    void after_change(bool tell_too_big);

    PackFileList list_doc_;
    CSelListCtrl* list_ = nullptr;
    QLineEdit* summary_ = nullptr;
    QLineEdit* title_ = nullptr;
    QComboBox* compress_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* add_dir_ = nullptr;
    QPushButton* add_file_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Shared by the pack dialogs: a time as "date shorttime" in local time, a number with the user's
// digit grouping.
QString local_date_short_time(const SysTime& t);
QString grouped_number(uint64_t n);
