// The user list page and the password dialogs: see UserListTab.h.
#include "client/dialogs/UserListTab.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/LoginProfile.h"
#include "client/dialogs/PassModifyDlg.h"
#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace {

// A function-local static holding the dialog runner; it starts empty, so run_admin_dialog uses
// exec until one is set.
AdminDialogRunner& runner()
{
    static AdminDialogRunner r;
    return r;
}

// "Suspended" and "Banned" in the state column of the list.
constexpr uint32_t USER_SUSPENDED_TEXT = 10337, USER_BANNED_TEXT = 10338;

// User records "user_list/user" show their login name and user name and are numbered through
// "user_list_index".
const RecordListSpec USER_LIST = {"user_list", "user", {"user_login_name", "user_name"},
                                  {LoginProfile::LOGIN_CHARS, LoginProfile::USER_NAME_CHARS}, "user_list_index"};

// The text ids of the page's seven buttons. Each button is named "button<id>", so button(id) finds
// it and disable_all walks this array.
const int BUTTON_IDS[] = {26311, 26313, 26314, 26316, 26319, 26322, 26324};

QLabel* plain_label(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// An explanation, labelled edits and OK and Cancel below each other; OK runs on_ok.
void lay_out_entry_dialog(QDialog* dlg, QLabel* explanation, std::initializer_list<std::pair<uint32_t, QLineEdit*>> rows,
                          const std::function<void()>& on_ok)
{
    // OK does not accept by itself: on_ok decides. So a failed check or a refused command keeps
    // the dialog open.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dlg);
    buttons->button(QDialogButtonBox::Ok)->setText(to_qstring(rc_text(27000)));
    buttons->button(QDialogButtonBox::Cancel)->setText(to_qstring(rc_text(27001)));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dlg, on_ok);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
    auto* form = new QFormLayout;
    for (const auto& [text_id, edit] : rows)
        form->addRow(plain_label(to_qstring(rc_text(text_id)), dlg), edit);
    auto* layout = new QVBoxLayout(dlg);
    layout->addWidget(explanation);
    layout->addLayout(form);
    layout->addWidget(buttons);
    dlg->setMinimumWidth(420);
}

void wipe(std::u16string& s)
{
    // Overwrites the characters in place with zeros, so the password does not remain in the
    // string's memory once it is freed.
    std::fill(s.begin(), s.end(), u'\0');
}

} // namespace

void set_admin_dialog_runner(AdminDialogRunner r)
{
    runner() = std::move(r);
}

int run_admin_dialog(QDialog& dialog)
{
    // A set runner replaces exec for every administration dialog opened here; its result is
    // returned unchanged.
    if (runner())
        return runner()(dialog);
    return dialog.exec();
}

void wipe_password_edit(QLineEdit* edit)
{
    // The edit's text is overwritten in the buffer the edit held, not in a copy.
    QString held = edit->text(); // shares the edit's buffer
    edit->setText(QString());    // now the only holder; unlike clear(), this ends the undo history
    std::fill(held.data(), held.data() + held.size(), QChar(u'\0'));
}

// ---- Rules --------------------------------------------------------------------------------------

bool UserListRules::row_openable(const UserListView& v, bool self)
{
    // A row opens in an editable list, for the user's own record, and for managers and support.
    return v.editable || self || v.viewer.manager_or_support();
}

bool UserListRules::new_enabled(const UserListView& v)
{
    // New users can be made in an editable list or by a viewer in the manager vault.
    return v.editable || v.viewer.manager;
}

UserButtons UserListRules::buttons(const UserListView& v, bool self, int failures, bool suspended,
                                   std::string_view login_name)
{
    UserButtons b;
    bool privileged = v.privileged();
    b.init_password = privileged;
    // Reset and its note appear only at BAN_FAILURES failed logins or more; reset also needs a
    // privileged viewer.
    b.reset_password = failures >= BAN_FAILURES && privileged;
    b.note = failures >= BAN_FAILURES;
    b.modify_own = self;
    b.shows_permit = suspended;
    // Suspend is never offered for the login name "admin", matched exactly and case-sensitively.
    b.suspend = privileged && login_name != "admin";
    // No user can remove themselves. Others are removed in an editable list, or by a manager
    // outside a system vault.
    b.remove = !self && (v.editable || (v.viewer.manager && !v.system_vault));
    b.properties = self || privileged;
    return b;
}

// Example: a suspended and banned user gives the suspended text, ", ", then the banned text;
// neither gives an empty string.
std::u16string UserListRules::state_text(int failures, bool suspended)
{
    std::u16string out;
    if (suspended)
        out = rc_text(USER_SUSPENDED_TEXT);
    if (failures >= BAN_FAILURES)
        out += (out.empty() ? u"" : u", ") + std::u16string(rc_text(USER_BANNED_TEXT));
    return out;
}

bool UserListRules::properties_editable(const UserListView& v, bool self)
{
    return self || v.editable || (v.viewer.manager && !v.system_vault);
}

uint32_t InitPassRules::check(std::u16string_view password, std::u16string_view confirmation)
{
    // Mismatch is checked before length, so two equal but short entries get the length message.
    if (password != confirmation)
        return 27423;
    if (password.size() < std::size_t(MIN_CHARS))
        return 27424;
    return 0;
}

bool InitPassRules::ask_again(bool accepted, bool ledrin_key_held, bool server_failed)
{
    // Asks again only after a cancel, while the vault key is held and the server has not failed.
    return !accepted && ledrin_key_held && !server_failed;
}

// ---- CUserListTab -------------------------------------------------------------------------------

CUserListTab::CUserListTab(xml* ledrin, bool editable, QWidget* parent) : CTabPage(parent)
{
    int saved = get_error_code();
    // A null vault document or a failed build leaves an empty "user_list" root, so every later
    // read finds nothing and the list stays empty.
    if (!ledrin || DataMan::build_user_list(ledrin, &list_doc_) != 0)
        list_doc_.create_h0("user_list");
    ledrin_id_ = xml_text_or_empty(list_doc_, "user_list/ledrin_id", LoginProfile::LOGIN_CHARS);
    ledrin_login_ = xml_text_or_empty(list_doc_, "user_list/ledrin_login_name", LoginProfile::LOGIN_CHARS);
    char16_t own[17] = {};
    // A buffer of 17 holds the logged-in user's id of up to 16 characters. own_id_ marks the
    // user's own row.
    DataMan::get_cur_user_id(own, 17);
    own_id_ = own;
    std::string id8 = u16_to_utf8(ledrin_id_);
    view_.viewer = AdminViewer::current();
    view_.editable = editable;
    view_.system_vault = !id8.empty() && DataMan::is_system_ledrin(id8.c_str());
    // The error codes of all the queries above are dropped together.
    set_error_code(saved);

    heading_ = plain_label(to_qstring(rc_text(view_.system_vault ? 26309 : 26308)), this);
    list_ = make_record_list(this);
    // A third column tells who is suspended or banned.
    list_->setColumnCount(3);
    list_->headerItem()->setText(2, to_qstring(rc_text(26259)));

    auto* buttons = new QVBoxLayout;
    // Each button gets the object name "button<id>"; the connections and all button updates find
    // it through that name.
    auto add_button = [&](int id, QWidget* parent_widget, QBoxLayout* layout) {
        auto* b = new QPushButton(to_qstring(rc_text(uint32_t(id))), parent_widget);
        b->setObjectName(QString("button%1").arg(id));
        layout->addWidget(b);
        return b;
    };
    add_button(26311, this, buttons);
    add_button(26313, this, buttons);
    add_button(26314, this, buttons);
    add_button(26316, this, buttons);
    buttons->addStretch(1);

    auto* group = new QGroupBox(to_qstring(rc_text(26317)), this);
    auto* g = new QVBoxLayout(group);
    add_button(26319, group, g);
    auto* counter_row = new QHBoxLayout;
    counter_row->addWidget(plain_label(to_qstring(rc_text(26320)), group));
    counter_ = new QLineEdit(group);
    counter_->setReadOnly(true);
    counter_->setMaxLength(3);
    counter_row->addWidget(counter_);
    g->addLayout(counter_row);
    add_button(26322, group, g);
    note_ = plain_label(to_qstring(rc_text(26323)), group);
    note_->setWordWrap(true);
    note_->hide();
    g->addWidget(note_);
    add_button(26324, group, g);

    auto* layout = new QGridLayout(this);
    layout->addWidget(heading_, 0, 0, 1, 2);
    layout->addWidget(list_, 1, 0);
    layout->addLayout(buttons, 1, 1);
    layout->addWidget(group, 2, 0, 1, 2);
    layout->setColumnStretch(0, 1);

    connect(button(26311), &QPushButton::clicked, this, &CUserListTab::OnNew);
    connect(button(26313), &QPushButton::clicked, this, &CUserListTab::OnDelete);
    connect(button(26314), &QPushButton::clicked, this, &CUserListTab::OnSuspendPermit);
    connect(button(26316), &QPushButton::clicked, this, &CUserListTab::OnProperties);
    connect(button(26319), &QPushButton::clicked, this, &CUserListTab::OnModifyOwnPassword);
    connect(button(26322), &QPushButton::clicked, this, &CUserListTab::OnResetPassword);
    connect(button(26324), &QPushButton::clicked, this, &CUserListTab::OnInitPassword);
    connect(list_->header(), &QHeaderView::sectionClicked, this, &CUserListTab::column_clicked);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CUserListTab::on_selection_changed);
    // A double click opens the properties only for an openable, selected row; greyed rows are
    // skipped.
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (item && item->data(0, Qt::UserRole).toInt() >= 0 && item->isSelected())
            OnProperties();
    });

    // fill(-1) leaves nothing selected. Only New then depends on the view; disable_all turns the
    // other buttons off.
    fill(-1);
    button(26311)->setEnabled(UserListRules::new_enabled(view_));
    disable_all();
}

QPushButton* CUserListTab::button(int id) const
{
    // Finds the button by its object name; an id that was never added gives null.
    return findChild<QPushButton*>(QString("button%1").arg(id));
}

UserButtons CUserListTab::buttons_shown() const
{
    UserButtons b;
    b.init_password = button(26324)->isEnabled();
    b.reset_password = button(26322)->isEnabled();
    b.note = !note_->isHidden();
    b.modify_own = button(26319)->isEnabled();
    b.suspend = button(26314)->isEnabled();
    // The suspend button shows permit when its text is the permit text, as on_selection_changed
    // set it.
    b.shows_permit = button(26314)->text() == to_qstring(rc_text(26315));
    b.remove = button(26313)->isEnabled();
    b.properties = button(26316)->isEnabled();
    return b;
}

std::u16string CUserListTab::user_text(int index, const char* name, std::size_t chars)
{
    // The index is the record's document position, so the path reaches the original record
    // whatever the sort order.
    if (index < 0)
        return {};
    std::string path = "user_list/user[" + std::to_string(index) + "]/" + name;
    return xml_text_or_empty(list_doc_, path.c_str(), chars);
}

int CUserListTab::selected_index() const
{
    return record_index(list_, list_->selected_row());
}

void CUserListTab::fill(int select_index)
{
    std::string own = u16_to_utf8(own_id_);
    UserListView v = view_;
    std::vector<std::u16string> states; // in the order of the rows
    // The callback runs once per record in sorted order, so states[i] lines up with row i of the
    // list.
    auto rows = sorted_records(list_doc_, USER_LIST, sort_, [&](xml& record) {
        std::string id = u16_to_utf8(xml_text_or_empty(record, "user_list/user/user_id", LoginProfile::LOGIN_CHARS));
        int failures = std::atoi(u16_to_utf8(xml_text_or_empty(record, "user_list/user/login_error_counter", 3)).c_str());
        bool suspended =
            UserRightsRules::is_true(u16_to_utf8(xml_text_or_empty(record, "user_list/user/suspended", 8)));
        states.push_back(UserListRules::state_text(failures, suspended));
        return UserListRules::row_openable(v, !own.empty() && id == own);
    });
    {
        // The refill runs with signals blocked. on_selection_changed is then called once, so the
        // buttons match the restored selection.
        QSignalBlocker block(list_);
        show_records(list_, rows, select_index, sort_);
        for (int i = 0; i < list_->topLevelItemCount() && i < int(states.size()); ++i)
            list_->topLevelItem(i)->setText(2, to_qstring(states[std::size_t(i)]));
    }
    on_selection_changed();
}

void CUserListTab::refresh()
{
    // Asks DataMan to refill list_doc_; its error code is dropped, and the caller's fill shows
    // whatever the document holds.
    int saved = get_error_code();
    DataMan::fill_admin_document(&list_doc_);
    set_error_code(saved);
}

void CUserListTab::column_clicked(int column)
{
    sort_.click(column);
    // The selected record is passed along, so it stays selected after the re-sort.
    fill(selected_index());
}

bool CUserListTab::select_login(const QString& login_name)
{
    // Uses the first row with that login name; a greyed row, or a selection that did not take,
    // gives false.
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        if (list_->topLevelItem(i)->text(0) == login_name) {
            if (record_index(list_, i) < 0)
                return false;
            list_->select_row(i);
            return list_->selected_row() == i;
        }
    return false;
}

void CUserListTab::disable_all()
{
    // New is skipped; its state comes from new_enabled alone and does not depend on the selection.
    for (int id : BUTTON_IDS)
        if (id != 26311)
            button(id)->setEnabled(false);
    note_->hide();
    counter_->clear();
}

void CUserListTab::on_selection_changed()
{
    int index = selected_index();
    if (index < 0) {
        disable_all();
        return;
    }
    std::u16string id = user_text(index, "user_id", LoginProfile::LOGIN_CHARS);
    // The user's own row is found by comparing ids, never by login name.
    bool self = !own_id_.empty() && id == own_id_;
    std::u16string counter = user_text(index, "login_error_counter", 3);
    int failures = std::atoi(u16_to_utf8(counter).c_str());
    bool suspended = UserRightsRules::is_true(u16_to_utf8(user_text(index, "suspended", 8)));
    std::string login = u16_to_utf8(user_text(index, "user_login_name", LoginProfile::LOGIN_CHARS));
    UserButtons b = UserListRules::buttons(view_, self, failures, suspended, login);
    counter_->setText(to_qstring(counter));
    button(26324)->setEnabled(b.init_password);
    button(26322)->setEnabled(b.reset_password);
    note_->setVisible(b.note);
    button(26319)->setEnabled(b.modify_own);
    // The button text switches between suspend and permit. OnSuspendPermit reads this text to
    // decide which command to send.
    button(26314)->setText(to_qstring(rc_text(b.shows_permit ? 26315 : 26314)));
    button(26314)->setEnabled(b.suspend);
    button(26313)->setEnabled(b.remove);
    button(26316)->setEnabled(b.properties);
}

void CUserListTab::OnNew()
{
    xml user, rights;
    user.create_h0("user");
    // The new user gets the list's vault and client name, and default rights: no admin, no key
    // manager, write access.
    user.set_wide_text_h0("user/ledrin/ledrin_id", ledrin_id_.c_str());
    user.set_wide_text_h0("user/ledrin/ledrin_login_name", ledrin_login_.c_str());
    std::u16string client = xml_text_or_empty(list_doc_, "user_list/client_name", 64);
    user.set_wide_text_h0("user/ledrin/client_name", client.c_str());
    rights.create_h0("rights");
    rights.set_wide_text_h0("rights/user_rights/ledrin_id", ledrin_id_.c_str());
    rights.set_text_h0("rights/user_rights/admin_right", "no");
    rights.set_text_h0("rights/user_rights/key_manager_right", "no");
    rights.set_text_h0("rights/user_rights/ledrin_right", "w");
    {
        // The scope destroys the data dialog before the list is refreshed.
        CUserDataDlg dlg(this, &user, &rights, true);
        if (run_admin_dialog(dlg) != QDialog::Accepted)
            return;
    }
    refresh();
    fill(-1);
    // After the refresh the last row in the current sort order is selected, if there is one.
    if (int last = list_->topLevelItemCount() - 1; last >= 0)
        list_->select_row(last);
    // The login name is read from the committed user document, which holds what was typed in the
    // dialog.
    std::u16string login = xml_text_or_empty(user, "user/user_login_name", LoginProfile::LOGIN_CHARS);
    // A new user leaves with a password: a cancelled dialog comes back, as long as one can be set
    // at all (without the vault key held nothing can be) and the server has not failed to set it
    // (its failure was shown; asking again would trap the administrator).
    for (;;) {
        CInitPassDlg dlg(this, login, ledrin_login_);
        bool accepted = run_admin_dialog(dlg) == QDialog::Accepted;
        if (!InitPassRules::ask_again(accepted, DataMan::has_ledrin_key(), dlg.server_failed()))
            break;
    }
}

void CUserListTab::OnProperties()
{
    int index = selected_index();
    if (index < 0)
        return;
    std::u16string login = user_text(index, "user_login_name", LoginProfile::LOGIN_CHARS);
    std::u16string id = user_text(index, "user_id", LoginProfile::LOGIN_CHARS);
    bool self = !own_id_.empty() && id == own_id_;
    xml user, rights;
    // The user's data is fetched fresh from the server; a failed fetch opens no dialog.
    if (DataMan::get_user_data(login.c_str(), ledrin_login_.c_str(), &user, &rights) != 0)
        return;
    // The dialog is editable for the user's own record, in an editable list, or for a manager
    // outside a system vault.
    CUserDataDlg dlg(this, &user, &rights, UserListRules::properties_editable(view_, self));
    if (run_admin_dialog(dlg) != QDialog::Accepted)
        return;
    refresh();
    fill(index);
}

void CUserListTab::OnDelete()
{
    int index = selected_index();
    if (index < 0)
        return;
    // The question names the user and keeps No as its default.
    std::u16string login = user_text(index, "user_login_name", LoginProfile::LOGIN_CHARS);
    std::u16string who = user_text(index, "user_name", LoginProfile::USER_NAME_CHARS);
    // Example: login "kim" with an empty user name shows the question text, a blank line and "kim"
    // without parentheses.
    std::u16string question = std::u16string(rc_text(26517)) + u"\n\n" + login + (who.empty() ? u"" : u" (" + who + u")");
    if (ui_hooks().message_box(question, {}, mb::YESNO | mb::ICONQUESTION | mb::DEFBUTTON2) != id::YES)
        return;
    if (DataMan::delete_user(login.c_str(), ledrin_login_.c_str()) != 0)
        return;
    refresh();
    // After a deletion nothing is remembered, so the first row is selected if any remain.
    fill(-1);
    if (list_->topLevelItemCount() > 0)
        list_->select_row(0);
}

void CUserListTab::OnSuspendPermit()
{
    int index = selected_index();
    if (index < 0)
        return;
    std::u16string login = user_text(index, "user_login_name", LoginProfile::LOGIN_CHARS);
    // The current button text decides the command: the suspend text suspends, and the permit text
    // permits.
    bool suspend = button(26314)->text() == to_qstring(rc_text(26314));
    int rc = suspend ? DataMan::suspend_user(login.c_str(), ledrin_login_.c_str())
                     : DataMan::permit_user(login.c_str(), ledrin_login_.c_str());
    if (rc != 0)
        return;
    // On success the button text flips, and the list's copy of the suspended flag is set to match
    // without asking the server.
    button(26314)->setText(to_qstring(rc_text(suspend ? 26315 : 26314)));
    int saved = get_error_code();
    list_doc_.set_text_h0(("user_list/user[" + std::to_string(index) + "]/suspended").c_str(), suspend ? "yes" : "no");
    set_error_code(saved);
    fill(index); // the state column follows
}

void CUserListTab::OnResetPassword()
{
    int index = selected_index();
    if (index < 0)
        return;
    std::u16string login = user_text(index, "user_login_name", LoginProfile::LOGIN_CHARS);
    if (DataMan::reset_user_password(login.c_str(), ledrin_login_.c_str()) != 0)
        return;
    // The server resets the count of failed logins only; the password stays as it was.
    ui_hooks().message_box(rc_text(10334), {}, mb::OK | mb::ICONINFORMATION);
    // The list's copy follows the server, so that its state column no longer shows a ban.
    int saved = get_error_code();
    list_doc_.set_text_h0(("user_list/user[" + std::to_string(index) + "]/login_error_counter").c_str(), "0");
    set_error_code(saved);
    fill(index);
    // The widgets are updated directly as well, so reset, note and counter agree with the zeroed
    // count.
    button(26322)->setEnabled(false);
    note_->hide();
    counter_->setText("0");
}

void CUserListTab::OnInitPassword()
{
    int index = selected_index();
    if (index < 0)
        return;
    CInitPassDlg dlg(this, user_text(index, "user_login_name", LoginProfile::LOGIN_CHARS), ledrin_login_);
    // The confirmation appears only when the password dialog was accepted, which means the server
    // took the password.
    if (run_admin_dialog(dlg) == QDialog::Accepted)
        ui_hooks().message_box(rc_text(26512), {}, mb::OK | mb::ICONINFORMATION);
}

void CUserListTab::OnModifyOwnPassword()
{
    CPassModifyDlg dlg(this);
    if (run_admin_dialog(dlg) == QDialog::Accepted)
        ui_hooks().message_box(rc_text(26510), {}, mb::OK | mb::ICONINFORMATION);
}

// ---- CInitPassDlg -------------------------------------------------------------------------------

CInitPassDlg::CInitPassDlg(QWidget* parent, std::u16string user_login_name, std::u16string ledrin_login_name)
    : QDialog(parent), user_(std::move(user_login_name)), ledrin_(std::move(ledrin_login_name))
{
    setWindowTitle(to_qstring(rc_text(27401)));
    keep_title_whole(this);
    // The explanation includes the minimum length formatted with MIN_CHARS.
    explanation_ = plain_label(to_qstring(std::u16string(rc_text(27402)) + u" " +
                                          rc_format_int(27424, InitPassRules::MIN_CHARS)),
                               this);
    explanation_->setWordWrap(true);
    password_ = new CPassEdit(this);
    confirm_ = new CPassEdit(this);
    for (CPassEdit* e : {password_, confirm_})
        e->setMaxLength(InitPassRules::MAX_CHARS);
    lay_out_entry_dialog(this, explanation_, {{27403, password_}, {27405, confirm_}}, [this] { OnOK(); });
}

CInitPassDlg::~CInitPassDlg()
{
    // The edits are wiped whether the dialog was accepted or cancelled.
    wipe_password_edit(password_);
    wipe_password_edit(confirm_);
}

int CInitPassDlg::Run(QWidget* parent, std::u16string user_login_name, std::u16string ledrin_login_name)
{
    CInitPassDlg dlg(parent, std::move(user_login_name), std::move(ledrin_login_name));
    return dlg.exec();
}

void CInitPassDlg::OnOK()
{
    // Both texts are cut to MAX_CHARS before the check, matching the edits' own limit.
    std::u16string password = to_u16(password_->text().left(InitPassRules::MAX_CHARS));
    std::u16string confirmation = to_u16(confirm_->text().left(InitPassRules::MAX_CHARS));
    uint32_t message = InitPassRules::check(password, confirmation);
    // rc starts nonzero, so the server is called only when the check passed.
    int rc = 1;
    if (message == 0)
        rc = DataMan::init_user_password(user_.c_str(), ledrin_.c_str(), password.c_str());
    // The local copies are wiped before any return, whether the check failed, the server refused
    // or it succeeded.
    wipe(password);
    wipe(confirmation);
    if (message != 0) {
        // The length message is formatted with MIN_CHARS; any other message is shown as it stands.
        std::u16string text = message == 27424 ? std::u16string(rc_format_int(27424, InitPassRules::MIN_CHARS))
                                               : std::u16string(rc_text(message));
        ui_hooks().message_box(text, to_u16(windowTitle()), mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    if (rc != 0) {
        // server_failed_ stops OnNew's loop from asking again after the dialog is closed.
        server_failed_ = true;
        return; // the failure was shown; the dialog stays open
    }
    wipe_password_edit(password_);
    wipe_password_edit(confirm_);
    accept();
}

// ---- CAddUserDlg --------------------------------------------------------------------------------

CAddUserDlg::CAddUserDlg(QWidget* parent, std::u16string ledrin_login_name)
    : QDialog(parent), ledrin_(std::move(ledrin_login_name))
{
    setWindowTitle(to_qstring(rc_text(26385)));
    keep_title_whole(this);
    auto* explanation = plain_label(to_qstring(rc_text(26386)), this);
    explanation->setWordWrap(true);
    ledrin_field_ = new QLineEdit(this);
    user_field_ = new QLineEdit(this);
    for (QLineEdit* e : {ledrin_field_, user_field_})
        e->setMaxLength(int(LoginProfile::LOGIN_CHARS));
    keep_login_name_rule(user_field_); // user login names are typed as at the login
    lay_out_entry_dialog(this, explanation, {{26387, ledrin_field_}, {26389, user_field_}}, [this] { OnOK(); });
}

int CAddUserDlg::Run(QWidget* parent, std::u16string ledrin_login_name)
{
    CAddUserDlg dlg(parent, std::move(ledrin_login_name));
    return dlg.exec();
}

void CAddUserDlg::OnOK()
{
    // Both names are cut to the login limit; an empty field in either shows the message and keeps
    // the dialog open.
    std::u16string vault = to_u16(ledrin_field_->text().left(int(LoginProfile::LOGIN_CHARS)));
    std::u16string user = to_u16(user_field_->text().left(int(LoginProfile::LOGIN_CHARS)));
    if (vault.empty() || user.empty()) {
        ui_hooks().message_box(rc_text(26520), to_u16(windowTitle()), mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    // A refused add_user keeps the dialog open with the typed names.
    if (DataMan::add_user(ledrin_.c_str(), vault.c_str(), user.c_str()) != 0)
        return;
    accept();
}
