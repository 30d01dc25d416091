// The user list page of the vault data dialog with its password dialogs. The page lists the
// vault's users; what the logged-in user may do with a row (open, delete, suspend or permit, reset
// the failed-login count, set an initial password) is decided by UserListRules; rows the user may
// not open are grey and cannot be selected. A user created from the page always leaves with a
// password: the initial-password dialog comes back until it ends with OK. Passwords typed into
// the dialogs are wiped from memory after use and never traced.
//
// Entry points: new CUserListTab(&ledrin, editable, parent) as a page of a CTabDlg (the "ledrin"
// document of DataMan::get_ledrin_data; editable = DataMan::has_admin_right());
// CInitPassDlg::Run(parent, user_login_name, ledrin_login_name) and
// CAddUserDlg::Run(parent, ledrin_login_name) return QDialog::Accepted after the server agreed.
#pragma once

#include "client/TabDlg.h"
#include "client/dialogs/UserDataDlg.h"
#include "xml/xml.h"

#include <QDialog>

#include <functional>
#include <string>
#include <string_view>

class CPassEdit;
class CSelListCtrl;
class QLabel;
class QLineEdit;
class QPushButton;

// Runs the modal dialogs that the page opens (user data, initial password, own password); the
// default is QDialog::exec. Tests drive the dialogs through it (null restores the default).
using AdminDialogRunner = std::function<int(QDialog& dialog)>;
void set_admin_dialog_runner(AdminDialogRunner runner);
int run_admin_dialog(QDialog& dialog);

// ---- Rules (no widgets) -------------------------------------------------------------------------

// Who looks at the list and which vault it lists.
struct UserListView {
    AdminViewer viewer;
    bool editable = false;      // the page may change users (the admin right)
    bool system_vault = false;  // the listed vault is "operator", "support" or "manager"
    bool privileged() const { return editable || viewer.manager_or_support(); }
};

// The state of the action buttons for a selected user.
struct UserButtons {
    bool init_password = false, reset_password = false, note = false, modify_own = false;
    bool suspend = false, shows_permit = false, remove = false, properties = false;
    bool operator==(const UserButtons&) const = default;
};

namespace UserListRules {
constexpr int BAN_FAILURES = 3;
// A row opens for the privileged and for the own row.
bool row_openable(const UserListView& v, bool self);
bool new_enabled(const UserListView& v);
UserButtons buttons(const UserListView& v, bool self, int failures, bool suspended, std::string_view login_name);
// Whether the user data dialog opened by Properties may change the user.
bool properties_editable(const UserListView& v, bool self);
// The list's state column: "Suspended", "Banned" (from BAN_FAILURES failed logins), both, or "".
std::u16string state_text(int failures, bool suspended);
} // namespace UserListRules

namespace InitPassRules {
constexpr int MIN_CHARS = 6, MAX_CHARS = 16;
// OK's checks in order: the entries differ (27423), too short (27424); 0 when both pass.
uint32_t check(std::u16string_view password, std::u16string_view confirmation);
// Whether a new user's password dialog comes back after it closed: only after a plain cancel.
// Once the server failed to set the password (shown to the administrator by then) or while no
// vault key is held, the administrator may leave.
bool ask_again(bool accepted, bool ledrin_key_held, bool server_failed);
} // namespace InitPassRules

// ---- The page -----------------------------------------------------------------------------------

class CUserListTab : public CTabPage {
    Q_OBJECT
public:
    CUserListTab(xml* ledrin, bool editable, QWidget* parent = nullptr);

    void SavePage() override {}
    void LoadPage() override {}

    xml& list_document() { return list_doc_; }
    const UserListView& view() const { return view_; }
    CSelListCtrl* list() const { return list_; }
    QLabel* heading() const { return heading_; }
    QLabel* note() const { return note_; }
    QLineEdit* counter_field() const { return counter_; }
    // The buttons by their ids: 26311 New, 26313 Delete, 26314 Suspend/Permit, 26316 Properties,
    // 26319 Modify own password, 26322 Reset password, 26324 Initialize password.
    QPushButton* button(int id) const;
    UserButtons buttons_shown() const;
    const ListSort& sort() const { return sort_; }

    // The buttons' actions (also reached by clicks).
    void OnNew();
    void OnDelete();
    void OnSuspendPermit();
    void OnProperties();
    void OnModifyOwnPassword();
    void OnResetPassword();
    void OnInitPassword();
    void column_clicked(int column);
    // Selects the row showing the login name; false when there is none or it cannot be selected.
    bool select_login(const QString& login_name);

private:
    void fill(int select_index);
    void refresh();
    void on_selection_changed();
    void disable_all();
    int selected_index() const;
    std::u16string user_text(int index, const char* name, std::size_t chars);

    xml list_doc_;
    UserListView view_;
    ListSort sort_;
    std::u16string ledrin_id_, ledrin_login_;
    std::u16string own_id_;
    CSelListCtrl* list_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* note_ = nullptr;
    QLineEdit* counter_ = nullptr;
};

// ---- Password dialogs ---------------------------------------------------------------------------

class CInitPassDlg : public QDialog {
    Q_OBJECT
public:
    CInitPassDlg(QWidget* parent, std::u16string user_login_name, std::u16string ledrin_login_name);
    ~CInitPassDlg() override;

    static int Run(QWidget* parent, std::u16string user_login_name, std::u16string ledrin_login_name);

    CPassEdit* password_field() const { return password_; }
    CPassEdit* confirm_field() const { return confirm_; }
    QLabel* explanation() const { return explanation_; }
    // Checks, sends the password and on success accepts; the entries are wiped either way.
    void OnOK();
    // Whether the server was asked and failed (the failure has been shown).
    bool server_failed() const { return server_failed_; }

private:
    std::u16string user_, ledrin_;
    bool server_failed_ = false;
    CPassEdit* password_ = nullptr;
    CPassEdit* confirm_ = nullptr;
    QLabel* explanation_ = nullptr;
};

class CAddUserDlg : public QDialog {
    Q_OBJECT
public:
    CAddUserDlg(QWidget* parent, std::u16string ledrin_login_name);

    static int Run(QWidget* parent, std::u16string ledrin_login_name);

    QLineEdit* ledrin_field() const { return ledrin_field_; }
    QLineEdit* user_field() const { return user_field_; }
    void OnOK();

private:
    std::u16string ledrin_;
    QLineEdit* ledrin_field_ = nullptr;
    QLineEdit* user_field_ = nullptr;
};

// Empties a password edit so that its text leaves no copy behind in the edit's buffers and the
// edit's undo cannot bring it back.
void wipe_password_edit(QLineEdit* edit);
