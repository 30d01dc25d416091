// The main window's commands that work on the session and the server rather than on a pack:
// vault users, login info, the event log, stopping the server, enabling and disabling logins,
// stores and containers, the language, the settings and the help. The server-wide ones are
// offered to server administrators only (the enabling rules), and the server checks them again;
// the window's flags change only after the server agreed.
#pragma once

#include <QUrl>

#include <functional>

class CMainFrame;

class CMainFrameSessionCommands {
public:
    explicit CMainFrameSessionCommands(CMainFrame* frame) : frame_(frame) {}

    static bool Handles(int id);
    void OnCommand(int id);

    void OnUsers();
    void OnLoginInfo();
    void OnHistory();
    void OnStopServer();
    void OnEnableLogins();
    void OnDisableLogins();
    void OnStoresContainers();
    void OnChangeLanguage();
    void OnSettings();
    // Contents, Index and Search: the help of the current language in the desktop's browser, or a
    // message that none is installed. True when the help was handed to the browser.
    bool OnHelp();

    // What opens a help file (the desktop's browser unless replaced); returns whether it did.
    using UrlOpener = std::function<bool(const QUrl&)>;
    static void SetUrlOpener(UrlOpener opener);
    // The pause between a successful stop and the message that the server stopped (ms).
    static void SetStopPause(int ms);

private:
    void SetLogins(bool enable);

    CMainFrame* frame_;
};
