#include "client/ClientApp.h"
#include "client/MainFrame.h"
#include "client/dialogs/LoginDlg.h"
#include "client/dialogs/LoginListDlg.h"
#include "client/dialogs/ReLoginDlg.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Osmundel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Osmundel"));
    CClientApp client;
    client.login_prompt = [](CMainFrame* frame) {
        CLoginDlg dlg(frame);
        if (dlg.exec() != QDialog::Accepted)
            return false;
        if (!dlg.main_title().isEmpty())
            frame->setWindowTitle(dlg.main_title());
        return true;
    };
    client.show_login_history = [&client] {
        CLoginListDlg dlg(client.MainFrame());
        dlg.exec();
    };
    client.relogin_prompt = [&client](std::u16string_view login, std::u16string_view name) {
        return run_relogin_dialog(client.MainFrame(), login, name);
    };
    return client.Run();
}
