// The session, server administration, settings and help commands of the main window (see the
// header).
#include "client/MainFrameSessionCommands.h"

#include "client/ClientApp.h"
#include "client/MainFrame.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/LanguageDlg.h"
#include "client/dialogs/LedrinDataDlg.h"
#include "client/dialogs/LoginListDlg.h"
#include "client/dialogs/SettingsDlg.h"
#include "client/dialogs/StoreDlg.h"
#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/LogListDlg/LogListDlg.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/xml.h"

#include <QDesktopServices>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

namespace {

CMainFrameSessionCommands::UrlOpener g_opener;
int g_stop_pause_ms = 1000;
// "%d user(s) are logged in to the vault server now ..."
constexpr uint32_t LOGGED_IN_USERS_TEXT = 10336;

bool ask(uint32_t question)
{
    return ui_hooks().message_box(rc_text(question), rc_text(16101), mb::YESNO | mb::ICONQUESTION) == id::YES;
}

} // namespace

void CMainFrameSessionCommands::SetUrlOpener(UrlOpener opener)
{
    g_opener = std::move(opener);
}

void CMainFrameSessionCommands::SetStopPause(int ms)
{
    g_stop_pause_ms = ms < 0 ? 0 : ms;
}

bool CMainFrameSessionCommands::Handles(int id)
{
    switch (id) {
    case 27011: case 20217: case 20214: case 20223: case 20219: case 20220: case 20221: case 27828:
    case 27016: case 27017: case 57666: case 27019: case 57667:
        return true;
    default:
        return false;
    }
}

void CMainFrameSessionCommands::OnCommand(int id)
{
    switch (id) {
    case 27011: OnUsers(); break;
    case 20217: OnLoginInfo(); break;
    case 20214: OnHistory(); break;
    case 20223: OnStopServer(); break;
    case 20219: OnEnableLogins(); break;
    case 20220: OnDisableLogins(); break;
    // The store-space chart's Properties outside the chart's own menu (which opens the store under
    // its point) has no store to name: it opens the stores and containers.
    case 20221: case 27828: OnStoresContainers(); break;
    case 27016: OnChangeLanguage(); break;
    case 27017: OnSettings(); break;
    case 57666: case 27019: case 57667: OnHelp(); break;
    default: break;
    }
}

void CMainFrameSessionCommands::OnUsers()
{
    xml doc;
    doc.create_h0("ledrin");
    if (DataMan::get_ledrin_data(&doc) != 0)
        return; // the command has shown its failure
    // The vault's data and its users; who may change what the dialog decides from the rights.
    CLedrinDataDlg::Run(frame_, &doc, true);
}

void CMainFrameSessionCommands::OnLoginInfo()
{
    CLoginListDlg dlg(frame_);
    dlg.exec();
}

void CMainFrameSessionCommands::OnHistory()
{
    const std::u16string ledrin = DataMan::accessor_text(DataMan::get_cur_ledrin_login_name, 16);
    // A vault administrator may read the log of every user; the server checks it again.
    const std::u16string user = DataMan::has_admin_right() ? std::u16string() : DataMan::accessor_text(DataMan::get_cur_user_login_name, 16);
    xml doc;
    doc.create_h0("ledrin");
    if (DataMan::get_ledrin_data(&doc) != 0)
        doc.clear(); // the dialog then shows the login names alone
    CLogListDlg dlg(frame_, ledrin, user, doc.is_valid_h0() ? &doc : nullptr);
    dlg.exec();
}

void CMainFrameSessionCommands::OnStopServer()
{
    // The question says how many users the stop throws out (this session among them), counted
    // afresh; when the count cannot be had, the question stands alone.
    std::u16string question = rc_text(16110);
    DataMan::clear_admin_cache(0x20);
    xml users;
    int saved = get_error_code();
    int count = 0;
    if (DataMan::get_active_users(&users) == 0 && users.count_h0("ActiveUsers/session", &count) == 0)
        question = std::u16string(rc_format_args(LOGGED_IN_USERS_TEXT, {count})) + u"\n" + question;
    set_error_code(saved);
    if (ui_hooks().message_box(question, rc_text(16101), mb::YESNO | mb::ICONQUESTION | mb::DEFBUTTON2) != id::YES)
        return;
    if (DataMan::stop() != 0)
        return; // the program keeps running
    if (g_stop_pause_ms > 0) {
        QEventLoop pause;
        QTimer::singleShot(g_stop_pause_ms, &pause, &QEventLoop::quit);
        pause.exec();
    }
    ui_hooks().message_box(rc_text(16112), rc_text(16101), mb::OK | mb::ICONINFORMATION);
    QMetaObject::invokeMethod(frame_, [frame = frame_] { frame->close(); }, Qt::QueuedConnection);
}

void CMainFrameSessionCommands::SetLogins(bool enable)
{
    if (!ask(enable ? 16109 : 16108))
        return;
    if (DataMan::enable_logins(enable) != 0)
        return;
    frame_->SetLoginsEnabled(enable);
}

void CMainFrameSessionCommands::OnEnableLogins()
{
    SetLogins(true);
}

void CMainFrameSessionCommands::OnDisableLogins()
{
    SetLogins(false);
}

void CMainFrameSessionCommands::OnStoresContainers()
{
    // Fetches the store catalog (into DataMan's copy, which the dialog works on), then the dialog.
    CStoreCatalogDlg::Run(frame_);
}

void CMainFrameSessionCommands::OnChangeLanguage()
{
    CLanguageDlg dlg(frame_);
    // A change re-labels the window through the language notifier; once more after OK.
    if (dlg.exec() == QDialog::Accepted)
        frame_->ApplyLanguage();
}

void CMainFrameSessionCommands::OnSettings()
{
    CSettingsDlg dlg(frame_);
    dlg.exec();
}

bool CMainFrameSessionCommands::OnHelp()
{
    CClientApp::SetHelpFilePath();
    const QString path = CClientApp::HelpFilePath();
    const QFileInfo file(path);
    if (path.isEmpty() || !file.isFile() || !file.isReadable()) {
        ui_hooks().message_box(rc_text(16198), rc_text(16101), mb::OK | mb::ICONINFORMATION);
        return false;
    }
    const QUrl url = QUrl::fromLocalFile(file.absoluteFilePath());
    const bool opened = g_opener ? g_opener(url) : QDesktopServices::openUrl(url);
    if (!opened)
        ui_hooks().message_box(rc_format(16197, to_u16(file.absoluteFilePath()).c_str()), rc_text(16101),
                               mb::OK | mb::ICONEXCLAMATION);
    return opened;
}
