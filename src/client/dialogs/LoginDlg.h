// The login dialog: user login name, password, server and port; OK logs in through DataMan and
// the dialog closes only after a successful login. It reads and updates the login profile. While
// the server is slow to answer the progress window offers Cancel, which keeps the dialog open.
#pragma once

#include "client/dialogs/LoginProfile.h"

#include <QDialog>

#include <cstdint>
#include <string>
#include <string_view>

class CPassEdit;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The dialog's rules, without widgets.
struct LoginRules {
    struct Fields {
        std::u16string user, password, server, port;
    };
    // OK is enabled when the user name (trailing blanks ignored), the password (as it stands),
    // the server name and the port (blanks around them ignored) are all non-empty.
    static bool ok_enabled(const Fields& f);
    // What the user combo keeps of a typed text: login_name_filtered, the rule of every window
    // that makes or types a login name.
    static std::u16string filter_login_name(std::u16string_view text);
    // The check of OK, in order: empty user (26231), empty server (26275), empty port (26276), a
    // port outside 1 to 65535 (26277). 0 when all is well; *port gets the number then.
    static uint32_t validate(const Fields& f, int* port);
    // "Login" or "Login - holder".
    static std::u16string dialog_title(std::u16string_view holder);
    // The main window's title after a login: "Osmundel - holder - user", one of the two, or ""
    // when neither is known.
    static std::u16string main_title(std::u16string_view holder, std::u16string_view user_name);
};

class CLoginDlg : public QDialog {
    Q_OBJECT
public:
    explicit CLoginDlg(QWidget* parent = nullptr);
    ~CLoginDlg() override;

    // The main window's title this dialog worked out at the successful login ("" when none).
    QString main_title() const { return main_title_; }

    // The controls, for the program's tests.
    QComboBox* user_combo() const { return user_; }
    QLineEdit* user_name_field() const { return user_name_; }
    CPassEdit* password_field() const { return password_; }
    QComboBox* server_combo() const { return server_; }
    QLineEdit* port_field() const { return port_; }
    QPushButton* ok_button() const;
    QPushButton* language_button() const { return language_; }

    // The handlers (public so that tests can drive them as the controls do).
    void OnOK();
    void OnLanguage();
    void OnUserChange();
    void OnServerChange();
    void UpdateLoginButton();
    // Whether a login is waiting for the server.
    bool waiting() const { return waiting_; }
    // Closing waits for the progress window's Cancel while the server is awaited.
    void reject() override;

private:
    void apply_texts(bool with_holder);
    LoginRules::Fields fields() const;

    LoginProfile profile_;
    QComboBox* user_ = nullptr;
    QLineEdit* user_name_ = nullptr;
    CPassEdit* password_ = nullptr;
    QComboBox* server_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLabel* user_label_ = nullptr;
    QLabel* password_label_ = nullptr;
    QLabel* server_label_ = nullptr;
    QLabel* port_label_ = nullptr;
    QPushButton* language_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    QString main_title_;
    bool waiting_ = false;
};
