#include "client/ClientApp.h"
#include "client/MainFrame.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Osmundel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Osmundel"));
    CClientApp client;
    client.UseStandardDialogs();
    return client.Run();
}
