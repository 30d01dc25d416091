// The re-login dialog: asks the logged-in user for the password again after the server dropped
// the session. OK renews the session through DataMan::relogin; a failure keeps it open.
#pragma once

#include <QDialog>

#include <string_view>

class CPassEdit;
class QDialogButtonBox;
class QLineEdit;
class QPushButton;

class CReLoginDlg : public QDialog {
    Q_OBJECT
public:
    CReLoginDlg(QWidget* parent, std::u16string_view login, std::u16string_view name);

    CPassEdit* password_field() const { return password_; }
    QLineEdit* login_field() const { return login_; }
    QLineEdit* name_field() const { return name_; }
    QPushButton* ok_button() const;
    // Renews the session; on success the password becomes the session password and the dialog
    // accepts.
    void OnOK();

private:
    QLineEdit* login_ = nullptr;
    QLineEdit* name_ = nullptr;
    CPassEdit* password_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

// The client's UiHooks::relogin: true when the session was renewed.
bool run_relogin_dialog(QWidget* parent, std::u16string_view login, std::u16string_view name);
