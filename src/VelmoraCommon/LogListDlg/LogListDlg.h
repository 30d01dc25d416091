// The event log viewer (CLogListDlg) and its query dialog (CLogDataDlg). The query asks the
// server for the events of a vault's users in a date range, written into a result file one event
// a line; the viewer lists them. Every text from the server or the file is shown as plain text,
// and the file is read with bounds: a huge, truncated or malformed line never stalls the viewer.
// The column widths are kept in the setting "LogListState".
#pragma once

#include <QDialog>

#include <array>
#include <string>
#include <vector>

class CSelListCtrl;
class QAction;
class QComboBox;
class QDateEdit;
class QLabel;
class QMenuBar;
class QPushButton;
class QStatusBar;
class xml;

// One row of the viewer: server time, user, event, status.
using LogRow = std::array<std::u16string, 4>;

// Limits of the viewer's reading of a result file: the characters kept of a field (longer fields
// are cut), and the rows listed (later lines are not read).
constexpr std::size_t kLogFieldMax = 1024;
constexpr std::size_t kLogRowMax = 100000;

// The rows of a result file: each line ending with "\n" gives a row of its first four
// tab-separated fields (fewer fields leave the others empty; further ones are ignored), each
// decoded from UTF-8 (invalid bytes become replacement characters); text after the last "\n" is
// ignored. The file is read in blocks, never whole. An unreadable file gives no rows.
std::vector<LogRow> read_log_rows(const std::u16string& path, std::size_t max_rows = kLogRowMax);

class CLogDataDlg : public QDialog {
    Q_OBJECT
public:
    // ledrin_data: the vault data document (root "ledrin"), may be null; not owned.
    CLogDataDlg(QWidget* parent, std::u16string result_file, std::u16string ledrin_login_name,
                std::u16string user_login_name, xml* ledrin_data);

    QDateEdit* from_field() const { return from_; }
    QDateEdit* to_field() const { return to_; }
    QComboBox* user_combo() const { return users_; }
    QLabel* ledrin_login_label() const { return ledrin_login_label_; }
    QLabel* ledrin_name_label() const { return ledrin_name_; }
    QLabel* user_name_label() const { return user_name_; }
    QPushButton* ok_button() const { return ok_; }

    // The combo closed: its text becomes the chosen user, whose name is shown.
    void OnUserCloseUp();

public slots:
    // The query: a valid range, then the server's log into the result file; OK only on success.
    void accept() override;

private:
    std::u16string user_name_of(const std::u16string& login) const;

    std::u16string result_file_;
    std::u16string ledrin_login_;
    std::u16string user_login_;
    xml* data_;
    QDateEdit* from_ = nullptr;
    QDateEdit* to_ = nullptr;
    QComboBox* users_ = nullptr;
    QLabel* ledrin_login_label_ = nullptr;
    QLabel* ledrin_name_ = nullptr;
    QLabel* user_name_ = nullptr;
    QPushButton* ok_ = nullptr;
};

class CLogListDlg : public QDialog {
    Q_OBJECT
public:
    // An empty user login name asks for the events of all users.
    CLogListDlg(QWidget* parent, std::u16string ledrin_login_name, std::u16string user_login_name, xml* ledrin_data);
    ~CLogListDlg() override;

    CSelListCtrl* list() const { return list_; }
    QMenuBar* menu_bar() const { return menu_; }
    QAction* log_action() const { return log_; }
    QAction* close_action() const { return close_; }
    const std::u16string& result_file() const { return result_file_; }

    // The Log command: the query dialog, and on its OK the list from the result file.
    void OnLog();
    // The list emptied and filled again from the result file.
    void FillList();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;

private:
    void SaveColumnWidths();

    std::u16string result_file_;
    std::u16string ledrin_login_;
    std::u16string user_login_;
    xml* data_;
    QMenuBar* menu_ = nullptr;
    QStatusBar* status_ = nullptr;
    CSelListCtrl* list_ = nullptr;
    QAction* log_ = nullptr;
    QAction* close_ = nullptr;
    bool first_show_ = true;
    bool widths_saved_ = false;
};
