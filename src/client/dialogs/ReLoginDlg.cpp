#include "client/dialogs/ReLoginDlg.h"

#include "client/Progress.h"
#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

CReLoginDlg::CReLoginDlg(QWidget* parent, std::u16string_view login, std::u16string_view name) : QDialog(parent)
{
    setWindowTitle(to_qstring(rc_text(26238)));
    login_ = new QLineEdit(to_qstring(login.substr(0, 16)), this);
    login_->setReadOnly(true);
    name_ = new QLineEdit(to_qstring(name.substr(0, 40)), this);
    name_->setReadOnly(true);
    password_ = new CPassEdit(this);
    password_->setMaxLength(16);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_button()->setText(to_qstring(rc_text(26235)));
    buttons_->button(QDialogButtonBox::Cancel)->setText(to_qstring(rc_text(26236)));
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(to_qstring(rc_text(26233)), login_);
    form->addRow(QString(), name_);
    form->addRow(to_qstring(rc_text(26234)), password_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons_);
    // The login name and the full name show whole, from their first letter.
    fit_field_to_text(login_);
    fit_field_to_text(name_);
    keep_title_whole(this);
    password_->setFocus();
}

QPushButton* CReLoginDlg::ok_button() const
{
    return buttons_->button(QDialogButtonBox::Ok);
}

void CReLoginDlg::reject()
{
    if (waiting_)
        return; // the progress window's Cancel ends the wait first
    QDialog::reject();
}

void CReLoginDlg::OnOK()
{
    // The wait pumps messages: a second OK meanwhile is not a second re-login.
    if (waiting_)
        return;
    std::u16string password = to_u16(password_->text().left(16));
    int rc = 1;
    {
        // Cancel in the progress window of a slow server ends the wait without a message; the
        // dialog stays for another try or its own Cancel.
        ServerWait wait(this, to_u16(windowTitle()));
        waiting_ = true;
        rc = DataMan::relogin(password.c_str(), wait.function());
        waiting_ = false;
    }
    if (rc == 0) {
        std::string password8 = u16_to_utf8(password);
        g_config.set_session(nullptr, nullptr, nullptr, password8.c_str());
        std::fill(password8.begin(), password8.end(), '\0');
    }
    std::fill(password.begin(), password.end(), u'\0');
    if (rc != 0) {
        password_->select_for_retyping(); // DataMan has shown why; what is typed next replaces it
        return;
    }
    accept();
}

bool run_relogin_dialog(QWidget* parent, std::u16string_view login, std::u16string_view name)
{
    CReLoginDlg dialog(parent, login, name);
    return dialog.exec() == QDialog::Accepted;
}
