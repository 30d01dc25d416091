// The re-login dialog: asks the logged-in user for the password again after the server dropped
// the session. OK renews the session through DataMan::relogin; a failure keeps it open, and so
// does Cancel in the progress window that a slow server brings up. A re-login that the program's
// own timer needs, not the user, waits until the user's modal windows are closed, so that what
// is typed into them never becomes a password.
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

// The client's UiHooks::relogin: true when the session was renewed. Inside an UnaskedRelogin
// scope the dialog waits until no modal window is open (one the user opens meanwhile is waited
// for too) and until the input typed so far has reached its windows; a session renewed
// meanwhile by a re-login the user's own request raised is taken without asking again.
bool run_relogin_dialog(QWidget* parent, std::u16string_view login, std::u16string_view name);

// Marks the requests made while it lives as the program's own (the status timer's refresh): a
// re-login they need was not asked for by the user. Scopes nest.
class UnaskedRelogin {
public:
    UnaskedRelogin();
    ~UnaskedRelogin();
    UnaskedRelogin(const UnaskedRelogin&) = delete;
    UnaskedRelogin& operator=(const UnaskedRelogin&) = delete;
};
