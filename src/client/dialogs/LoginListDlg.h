// The login history: the current user's previous logins as the server reported them at login.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class CSelListCtrl;
class QLineEdit;
class QPushButton;
class xml;

struct LoginListRow {
    std::u16string local_time, server_time, status;
};
// The rows of a "login_list" document in document order: both times in the form "date
// shorttime" as stored (no conversion) and the text-table text of the status code.
std::vector<LoginListRow> login_list_rows(xml& list);

class CLoginListDlg : public QDialog {
    Q_OBJECT
public:
    explicit CLoginListDlg(QWidget* parent = nullptr);

    CSelListCtrl* list() const { return list_; }
    QLineEdit* login_field() const { return login_; }
    QLineEdit* name_field() const { return name_; }
    QPushButton* ok_button() const { return ok_; }

private:
    CSelListCtrl* list_ = nullptr;
    QLineEdit* login_ = nullptr;
    QLineEdit* name_ = nullptr;
    QPushButton* ok_ = nullptr;
};
