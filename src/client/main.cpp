#include "client/ClientApp.h"
#include "client/common/ThemeIcons.h"
#include "client/MainFrame.h"
#include "Sys/OwnFile.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // Where the file system gives no file handles, a file the program makes is held open while it
    // may take it away again: room for those before anything is opened.
    make_room_for_file_pins();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Osmundel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Osmundel"));
    QApplication::setWindowIcon(app_icon()); // every window of the program
    CClientApp client;
    client.UseStandardDialogs();
    return client.Run();
}
