/*
 * Lets the user change their own password. The dialog reads the old, new and confirmation fields,
 * each capped at 16 characters. PassModifyRules::check then tests the new password against the
 * confirmation and the minimum length. change_own_password sends the change through an installed
 * OwnPasswordChanger, else through DataMan::modify_user_password. On success the new password goes
 * into the session settings. Every copy of the passwords is zeroed whatever happens, and the
 * dialog stays open when a check or the change fails.
 */
#include "client/dialogs/PassModifyDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

OwnPasswordChanger& changer()
{
    // A function-local static, so one changer is shared by every call; it stays empty until
    // set_own_password_changer is called.
    static OwnPasswordChanger c;
    return c;
}

} // namespace

uint32_t PassModifyRules::check(std::u16string_view new_password, std::u16string_view confirmation)
{
    // The mismatch is tested first, so it is reported even when the new password is also too
    // short; the result is a text id, 0 when both tests pass.
    if (new_password != confirmation)
        return 27423;
    if (new_password.size() < std::size_t(MIN_CHARS))
        return 27424;
    return 0;
}

void set_own_password_changer(OwnPasswordChanger c)
{
    changer() = std::move(c);
}

int change_own_password(const char16_t* old_password, const char16_t* new_password)
{
    // An installed changer replaces the DataMan call; installing an empty one brings the DataMan
    // call back.
    if (changer())
        return changer()(old_password, new_password);
    return DataMan::modify_user_password(old_password, new_password);
}

CPassModifyDlg::CPassModifyDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(to_qstring(rc_text(27415)));
    keep_title_whole(this);
    explanation_ = new QLabel(this);
    explanation_->setWordWrap(true);
    explanation_->setTextFormat(Qt::PlainText);
    explanation_->setText(to_qstring(std::u16string(rc_text(27416)) + rc_format_int(27424, PassModifyRules::MIN_CHARS)));
    old_ = new CPassEdit(this);
    new_ = new CPassEdit(this);
    confirm_ = new CPassEdit(this);
    for (CPassEdit* e : {old_, new_, confirm_})
        e->setMaxLength(16);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_button()->setText(to_qstring(rc_text(27000)));
    buttons_->button(QDialogButtonBox::Cancel)->setText(to_qstring(rc_text(27001)));
    // OK goes through OnOK rather than straight to accept, so the dialog closes only after the
    // change succeeded.
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(to_qstring(rc_text(27417)), old_);
    form->addRow(to_qstring(rc_text(27411)), new_);
    form->addRow(to_qstring(rc_text(27413)), confirm_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(explanation_);
    layout->addLayout(form);
    layout->addWidget(buttons_);
    setMinimumWidth(420);
}

QPushButton* CPassModifyDlg::ok_button() const
{
    return buttons_->button(QDialogButtonBox::Ok);
}

void CPassModifyDlg::OnOK()
{
    std::u16string old_pw = to_u16(old_->text().left(16)), new_pw = to_u16(new_->text().left(16)),
                   confirm = to_u16(confirm_->text().left(16));
    auto wipe_all = [&] {
        for (std::u16string* s : {&old_pw, &new_pw, &confirm})
            std::fill(s->begin(), s->end(), u'\0');
    };
    if (uint32_t text_id = PassModifyRules::check(new_pw, confirm)) {
        wipe_all();
        // 27424 needs the minimum length filled in; every other id is shown as plain text.
        std::u16string text = text_id == 27424 ? std::u16string(rc_format_int(27424, PassModifyRules::MIN_CHARS))
                                               : std::u16string(rc_text(text_id));
        ui_hooks().message_box(text, to_u16(windowTitle()), mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    int rc = change_own_password(old_pw.c_str(), new_pw.c_str());
    if (rc == 0) {
        std::string password8 = u16_to_utf8(new_pw);
        g_config.set_session(nullptr, nullptr, nullptr, password8.c_str());
        // The UTF-8 copy of the password is zeroed as soon as the session holds it.
        std::fill(password8.begin(), password8.end(), '\0');
    }
    wipe_all();
    if (rc != 0)
        return; // the failure was shown; the dialog stays open
    accept();
}
