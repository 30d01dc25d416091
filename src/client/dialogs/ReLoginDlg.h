// The re-login dialog: asks the logged-in user for the password again after the server dropped
// the session. OK renews the session through DataMan::relogin; a failure keeps it open, and so
// does Cancel in the progress window that a slow server brings up. A re-login that the program's
// own timer needs, not the user, is not asked here but offered by the main window once the user
// is free (DataMan::UnaskedRequests), so that what is typed into other windows never becomes a
// password.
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
    // Whether a re-login is waiting for the server.
    bool waiting() const { return waiting_; }
    // Closing waits for the progress window's Cancel while the server is awaited.
    void reject() override;

private:
    QLineEdit* login_ = nullptr;
    QLineEdit* name_ = nullptr;
    CPassEdit* password_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    bool waiting_ = false;
};

// The client's UiHooks::relogin: true when the session was renewed.
bool run_relogin_dialog(QWidget* parent, std::u16string_view login, std::u16string_view name);
