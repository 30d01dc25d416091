#include "client/ClientApp.h"
#include "client/common/ThemeIcons.h"
#include "client/MainFrame.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Osmundel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Osmundel"));
    QApplication::setWindowIcon(app_icon()); // every window of the program
    CClientApp client;
    client.UseStandardDialogs();
    return client.Run();
}
