/*
 * Holds the login dialog's rules without widgets (field checks, port parsing, window titles) and
 * the dialog itself. The dialog fills its fields from the saved login profile. At OK it validates
 * the fields, sets the server and session, and logs in through DataMan while a server-wait window
 * may show. After a successful login it reads the user id and holder name, records the login and
 * the user and vault lists in the profile, and saves the profile before accepting. The waiting_
 * flag blocks a second OK, and Cancel, while the login call pumps messages.
 */
#include "client/dialogs/LoginDlg.h"

#include "client/Progress.h"
#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/LanguageDlg.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/CredentialRules.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <algorithm>

namespace {

// The fixed vault login name used for the login call, the profile's records and its lists.
constexpr const char16_t* LEDRIN_LOGIN_NAME = u"Osmundel";

std::u16string_view trim_right(std::u16string_view s)
{
    while (!s.empty() && char_is_space(unsigned(s.back())))
        s.remove_suffix(1);
    return s;
}

std::u16string_view trim(std::u16string_view s)
{
    s = trim_right(s);
    while (!s.empty() && char_is_space(unsigned(s.front())))
        s.remove_prefix(1);
    return s;
}

// Wipes a secret held in a string.
void wipe(std::u16string& s)
{
    // Overwrites the characters before clearing, because clear keeps the buffer allocated and the
    // old content would otherwise stay in it.
    std::fill(s.begin(), s.end(), u'\0');
    s.clear();
}

void wipe(std::string& s)
{
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

std::u16string u16_of(const QString& s, int max_chars)
{
    // Cuts the text to max_chars UTF-16 units before converting, so over-long text is shortened
    // rather than refused.
    return to_u16(s.left(max_chars));
}

} // namespace

// ---- LoginRules ---------------------------------------------------------------------------------

bool LoginRules::ok_enabled(const Fields& f)
{
    // The user field counts as filled when anything but trailing spaces remains, so a leading
    // space alone still counts. The server and port count after trimming both ends, and the
    // password counts when it is not empty, even if it is only spaces.
    return !trim_right(f.user).empty() && !f.password.empty() && !trim(f.server).empty() && !trim(f.port).empty();
}

std::u16string LoginRules::filter_login_name(std::u16string_view text)
{
    return login_name_filtered(text);
}

// Returns 0 and sets the port on success. Otherwise it returns the text id of the first problem,
// checking user, server and port in that order, and *port stays 0.
uint32_t LoginRules::validate(const Fields& f, int* port)
{
    *port = 0;
    if (f.user.empty())
        return 26231;
    if (f.server.empty())
        return 26275;
    if (f.port.empty())
        return 26276;
    // The port field takes digits only; anything else, 0 and numbers above 65535 are refused.
    long value = 0;
    // The value is checked after each digit, so a long run of digits stops at 65536 before it can
    // overflow. Example: "65535" passes, "65536" and "00" give 26277, and "080" gives 80.
    for (char16_t c : f.port) {
        if (!char_is_digit(unsigned(c)))
            return 26277;
        value = value * 10 + (c - u'0');
        if (value > 65535)
            return 26277;
    }
    if (value < 1)
        return 26277;
    *port = int(value);
    return 0;
}

std::u16string LoginRules::dialog_title(std::u16string_view holder)
{
    std::u16string title = rc_text(26200);
    // Example: holder "X" gives the text of 26200 followed by " - X"; an empty holder gives the
    // text alone.
    if (!holder.empty())
        title += u" - " + std::u16string(holder);
    return title;
}

std::u16string LoginRules::main_title(std::u16string_view holder, std::u16string_view user_name)
{
    // Gives an empty title when both parts are empty. Otherwise it is the fixed prefix, then the
    // holder, a " - " only when both parts are present, then the user name. Example: holder "H"
    // and user "U" end in "H - U", and only "U" ends in "U".
    if (holder.empty() && user_name.empty())
        return {};
    std::u16string title = u"Osmundel - ";
    title += holder;
    if (!holder.empty() && !user_name.empty())
        title += u" - ";
    title += user_name;
    return title;
}

// ---- CLoginDlg ----------------------------------------------------------------------------------

CLoginDlg::CLoginDlg(QWidget* parent) : QDialog(parent)
{
    user_ = new QComboBox(this);
    user_->setEditable(true);
    user_->setInsertPolicy(QComboBox::NoInsert);
    user_->lineEdit()->setMaxLength(int(LoginProfile::LOGIN_CHARS));
    user_->setCompleter(nullptr); // what is typed stays as typed; the list offers the names
    user_name_ = new QLineEdit(this);
    user_name_->setReadOnly(true);
    user_name_->setFocusPolicy(Qt::NoFocus); // shown, never typed into: Tab passes it by
    user_name_->setMaxLength(int(LoginProfile::USER_NAME_CHARS));
    password_ = new CPassEdit(this);
    // The 16-character limit matches the 16-character cut of the password in OnOK.
    password_->setMaxLength(16);
    server_ = new QComboBox(this);
    server_->setEditable(true);
    server_->setInsertPolicy(QComboBox::NoInsert);
    server_->lineEdit()->setMaxLength(int(LoginProfile::SERVER_CHARS));
    server_->setCompleter(nullptr);
    port_ = new QLineEdit(this);
    port_->setMaxLength(int(LoginProfile::PORT_CHARS));
    // The validator limits typing to digits; validate still checks the digits and the range at OK.
    port_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), port_));
    user_label_ = new QLabel(this);
    password_label_ = new QLabel(this);
    server_label_ = new QLabel(this);
    port_label_ = new QLabel(this);
    language_ = new QPushButton(this);
    // Not auto-default, so Enter in a field goes to OK and does not press the language button.
    language_->setAutoDefault(false);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);

    auto* grid = new QGridLayout(this);
    grid->addWidget(user_label_, 0, 0);
    grid->addWidget(user_, 0, 1);
    grid->addWidget(user_name_, 1, 1);
    grid->addWidget(password_label_, 2, 0);
    grid->addWidget(password_, 2, 1);
    grid->addWidget(server_label_, 3, 0);
    grid->addWidget(server_, 3, 1);
    grid->addWidget(port_label_, 4, 0);
    grid->addWidget(port_, 4, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(language_);
    bottom->addStretch(1);
    bottom->addWidget(buttons_);
    grid->addLayout(bottom, 5, 0, 1, 2);
    setMinimumWidth(380);

    // Steps of the opening: texts and limits, then the profile fills the fields.
    apply_texts(false);
    // OK starts disabled; UpdateLoginButton, reached through OnUserChange below, sets its real
    // state.
    ok_button()->setEnabled(false);
    profile_.load();
    setWindowTitle(to_qstring(LoginRules::dialog_title(profile_.holder_name())));
    keep_title_whole(this);
    std::u16string last = profile_.last_login();
    // The last login is set both before and after the items are added, because adding items to an
    // empty editable combo box can replace its edit text with the first item.
    user_->setEditText(to_qstring(last));
    std::vector<std::u16string> users = profile_.user_logins();
    std::sort(users.begin(), users.end());
    for (const auto& u : users)
        user_->addItem(to_qstring(u));
    user_->setEditText(to_qstring(last));
    // The server and port come from the profile's entry for the last login.
    server_->setEditText(to_qstring(profile_.last_server(last)));
    port_->setText(to_qstring(profile_.last_port(last)));
    profile_.seed_server_list();
    std::vector<std::u16string> servers = profile_.server_names();
    std::sort(servers.begin(), servers.end());
    // The server text is saved and restored around adding the known servers, for the same reason
    // as the user text.
    QString server_text = server_->currentText();
    for (const auto& s : servers)
        server_->addItem(to_qstring(s));
    server_->setEditText(server_text);
    OnUserChange();
    // With a remembered login, focus goes straight to the password.
    if (!last.empty())
        password_->setFocus();
    else
        user_->setFocus();

    connect(user_->lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
        // Typed text is filtered to what login names allow. The caret is put back, capped at the
        // new length, because setText moves it to the end.
        std::u16string filtered = LoginRules::filter_login_name(to_u16(text));
        if (filtered != to_u16(text)) {
            int caret = user_->lineEdit()->cursorPosition();
            user_->lineEdit()->setText(to_qstring(filtered));
            user_->lineEdit()->setCursorPosition(std::min<int>(caret, int(filtered.size())));
        }
        OnUserChange();
    });
    connect(user_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        user_->setEditText(user_->itemText(index));
        OnUserChange();
    });
    connect(server_->lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
        // Server names are kept lowercase, and the caret position is restored after setText.
        QString lower = text.toLower();
        if (lower != text) {
            int caret = server_->lineEdit()->cursorPosition();
            server_->lineEdit()->setText(lower);
            server_->lineEdit()->setCursorPosition(caret);
        }
        // OnServerChange replaces the port with the profile's port for that server.
        OnServerChange();
    });
    connect(server_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        server_->setEditText(server_->itemText(index));
        OnServerChange();
    });
    // Any field change recomputes OK. The textEdited handlers above fire only on typing, while
    // these signals also fire when the code sets the text.
    connect(password_, &QLineEdit::textChanged, this, [this] { UpdateLoginButton(); });
    connect(port_, &QLineEdit::textChanged, this, [this] { UpdateLoginButton(); });
    connect(server_, &QComboBox::editTextChanged, this, [this] { UpdateLoginButton(); });
    connect(user_, &QComboBox::editTextChanged, this, [this] { UpdateLoginButton(); });
    connect(language_, &QPushButton::clicked, this, [this] { OnLanguage(); });
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

CLoginDlg::~CLoginDlg() = default;

QPushButton* CLoginDlg::ok_button() const
{
    return buttons_->button(QDialogButtonBox::Ok);
}

void CLoginDlg::apply_texts(bool with_holder)
{
    setWindowTitle(to_qstring(LoginRules::dialog_title(with_holder ? profile_.holder_name() : std::u16string())));
    user_label_->setText(to_qstring(rc_text(26233)));
    password_label_->setText(to_qstring(rc_text(26234)));
    server_label_->setText(to_qstring(rc_text(26271)));
    port_label_->setText(to_qstring(rc_text(26273)));
    language_->setText(to_qstring(rc_text(26220)));
    ok_button()->setText(to_qstring(rc_text(26235)));
    buttons_->button(QDialogButtonBox::Cancel)->setText(to_qstring(rc_text(26236)));
}

LoginRules::Fields CLoginDlg::fields() const
{
    return {to_u16(user_->currentText()), to_u16(password_->text()), to_u16(server_->currentText()),
            to_u16(port_->text())};
}

void CLoginDlg::UpdateLoginButton()
{
    LoginRules::Fields f = fields();
    ok_button()->setEnabled(LoginRules::ok_enabled(f));
    // fields() copies the password, and the copy is wiped as soon as the check is done.
    wipe(f.password);
}

void CLoginDlg::OnUserChange()
{
    std::u16string user(trim_right(to_u16(user_->currentText())));
    user_name_->clear();
    // The shown name is the profile's name for the login without trailing spaces; an empty login
    // leaves it blank.
    if (!user.empty())
        user_name_->setText(to_qstring(profile_.user_name(user)));
    UpdateLoginButton();
}

void CLoginDlg::OnServerChange()
{
    std::u16string port;
    // port starts empty, so the field is cleared unless server_port fills it.
    profile_.server_port(to_u16(server_->currentText()), &port);
    port_->setText(to_qstring(port));
}

void CLoginDlg::OnLanguage()
{
    // Runs without a parent. An accepted change re-applies this dialog's texts, with the title
    // built without the holder.
    CLanguageDlg dialog(nullptr);
    if (dialog.exec() == QDialog::Accepted)
        apply_texts(false);
}

void CLoginDlg::reject()
{
    if (waiting_)
        return; // the progress window's Cancel ends the wait first
    QDialog::reject();
}

void CLoginDlg::OnOK()
{
    // The wait pumps messages: a second OK meanwhile is not a second login.
    if (waiting_)
        return;
    LoginRules::Fields f;
    // Each field is cut to its profile limit before the checks.
    f.user = u16_of(user_->currentText(), int(LoginProfile::LOGIN_CHARS));
    f.server = u16_of(server_->currentText(), int(LoginProfile::SERVER_CHARS));
    f.port = u16_of(port_->text(), int(LoginProfile::PORT_CHARS));
    f.password = u16_of(password_->text(), 16);
    int port = 0;
    // A non-zero text id names the first invalid field; the password copy is wiped before the
    // message is shown.
    if (uint32_t text_id = LoginRules::validate(f, &port)) {
        wipe(f.password);
        ui_hooks().message_box(rc_text(text_id), to_u16(windowTitle()), mb::OK | mb::ICONEXCLAMATION);
        return;
    }

    // The server and the session are set before the login. The user id part stays empty until the
    // login has succeeded.
    CommMan::set_server(f.server.c_str(), port);
    std::string vault8 = u16_to_utf8(LEDRIN_LOGIN_NAME), user8 = u16_to_utf8(f.user);
    std::string password8 = u16_to_utf8(f.password);
    g_config.set_session(vault8.c_str(), user8.c_str(), "", password8.c_str());
    // The UTF-8 copy of the password is wiped right after it is passed on.
    wipe(password8);
    int rc = 1;
    {
        // A server that stays silent shows the progress window; its Cancel ends the wait
        // without a message and the dialog stays for another try.
        ServerWait wait(this, to_u16(windowTitle()));
        // waiting_ is set only around the login call, so OK and Cancel are blocked exactly while
        // it runs. The wait window's lifetime ends with this block.
        waiting_ = true;
        rc = DataMan::login(f.user.c_str(), f.password.c_str(), LEDRIN_LOGIN_NAME, wait.function());
        waiting_ = false;
    }
    wipe(f.password);
    if (rc != 0) {
        // DataMan has shown the failure (not a cancel); the fields stay as they are, and the
        // password is selected so that what is typed next replaces it.
        password_->select_for_retyping();
        return;
    }

    // Nothing from here on can stop the dialog: a value that cannot be read stays empty.
    std::u16string user_id;
    // The user id is read only when the current user can be opened, and the user is closed again
    // at once.
    if (DataMan::open_cur_user() == 0) {
        user_id = DataMan::accessor_text(DataMan::get_cur_user_id, 16);
        DataMan::close_cur_user();
    }
    // This time only the user id part is passed; the other arguments are null.
    g_config.set_session(nullptr, nullptr, u16_to_utf8(user_id).c_str(), nullptr);

    // The profile records the port as typed, not the parsed number.
    profile_.record_login(f.user, LEDRIN_LOGIN_NAME, f.server, f.port);
    std::u16string holder = DataMan::accessor_text(DataMan::get_holder_name, LoginProfile::HOLDER_CHARS);
    profile_.set_holder_name(holder);

    // The title uses the name shown in the field, which came from the profile before the login.
    std::u16string shown_name = u16_of(user_name_->text(), int(LoginProfile::USER_NAME_CHARS));
    main_title_ = to_qstring(LoginRules::main_title(holder, shown_name));
    // The main window's title changes only when a title was built and the dialog has a parent.
    if (!main_title_.isEmpty() && parentWidget())
        parentWidget()->window()->setWindowTitle(main_title_);

    {
        xml list;
        // Each list is stored even when its area cannot be opened; it is then an empty document.
        if (DataMan::open_cur_ledrin() == 0) {
            DataMan::build_cur_user_list(&list);
            DataMan::close_cur_ledrin();
        }
        profile_.set_user_list(LEDRIN_LOGIN_NAME, list);
    }
    {
        xml list;
        if (DataMan::open_cur_user() == 0) {
            DataMan::build_cur_ledrin_list(&list);
            DataMan::close_cur_user();
        }
        profile_.set_ledrin_list(f.user, list);
    }
    // The profile is saved last, after the login, holder and lists have been recorded.
    profile_.save(f.user, f.server, LEDRIN_LOGIN_NAME);
    accept();
}
