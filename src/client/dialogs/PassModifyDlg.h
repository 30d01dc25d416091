// The password change dialog: the user's own password, checked here for match and length and
// then by the server.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string_view>

class CPassEdit;
class QDialogButtonBox;
class QLabel;
class QPushButton;

struct PassModifyRules {
    static constexpr int MIN_CHARS = 6;
    // The checks of OK in order: the entries differ (27423), the new password is shorter than 6
    // characters (27424). 0 when both pass.
    static uint32_t check(std::u16string_view new_password, std::u16string_view confirmation);
};

// Sends the password change to the server (DataMan's own-password command); 0 on success, 1 after
// the failure was shown. Tests may replace it with set_own_password_changer (null restores it).
int change_own_password(const char16_t* old_password, const char16_t* new_password);
using OwnPasswordChanger = std::function<int(const char16_t* old_password, const char16_t* new_password)>;
void set_own_password_changer(OwnPasswordChanger changer);

class CPassModifyDlg : public QDialog {
    Q_OBJECT
public:
    explicit CPassModifyDlg(QWidget* parent = nullptr);

    CPassEdit* old_field() const { return old_; }
    CPassEdit* new_field() const { return new_; }
    CPassEdit* confirm_field() const { return confirm_; }
    QLabel* explanation() const { return explanation_; }
    QPushButton* ok_button() const;
    // Checks, sends the change and on success stores the new session password and accepts.
    void OnOK();

private:
    CPassEdit* old_ = nullptr;
    CPassEdit* new_ = nullptr;
    CPassEdit* confirm_ = nullptr;
    QLabel* explanation_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};
