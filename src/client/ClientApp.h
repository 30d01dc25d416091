// The client application: start-up in a fixed order (single-instance lock, configuration,
// request layer, splash, main window, login, data areas, login history, monitoring bars, status
// timer) and the shut-down that undoes it (data areas closed, logout, request layer released,
// temporary folder deleted, lock released).
//
// The login dialog and the login-history dialog are reached through two function members so
// that start-up can be driven without them.
#pragma once

#include "client/ViewerSession.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CMainFrame;
class ClientUiHooks;
class QDrag;
class QLocalServer;
class UiHooks;

class CClientApp : public QObject {
    Q_OBJECT
public:
    // The temporary folder (<user temp>/Osmundel/Temp) is created and made the working folder,
    // and the trace log <user temp>/Osmundel/Trace.log is emptied and opened.
    CClientApp();
    ~CClientApp() override;

    // The start-up steps; false when the program is to end (ExitInstance still runs).
    bool InitInstance();
    // The shut-down steps; the program's exit code.
    int ExitInstance();
    // InitInstance, the event loop while it succeeded, ExitInstance.
    int Run();

    // The login dialog with the main window as parent: true after a successful login, false when
    // cancelled. A failed login keeps the dialog open.
    std::function<bool(CMainFrame* frame)> login_prompt;
    // The login-history dialog (its result is ignored).
    std::function<void()> show_login_history;
    // The re-login dialog after an invalid session (login name and name of the user): true when
    // it ended with OK after a successful re-login. Handed to the client's UI hooks.
    std::function<bool(std::u16string_view, std::u16string_view)> relogin_prompt;
    // The program's own dialogs behind the three functions above: the login dialog (its title for
    // the main window on success), the login-history dialog and the re-login dialog.
    void UseStandardDialogs();
    // Install the client's UI hooks at start-up (tests keep their own).
    bool install_hooks = true;
    // Minimum time the splash window stays on the screen.
    int splash_min_ms = 3000;

    // Steps 14 to 23 of start-up, also run after a logout: login, data areas, tree, login
    // history, monitoring bars, status timer. False when the login was cancelled or the main
    // window vanished on the way.
    bool LoginSequence();

    // Out of line: the main window's class is complete only where it is defined.
    CMainFrame* MainFrame() const;
    bool MainWindowExists() const;
    void OnAppAbout();

    // The help file in the folder "help" beside the program: "OsmundelEN.html", or "OsmundelHU.html"
    // for language 1 (the help commands open it in the desktop's browser).
    static void SetHelpFilePath();
    static QString HelpFilePath();

    // Folders and files of this client (<user temp>/Osmundel/...).
    static std::u16string ClientFolder();
    static std::u16string LockPath();
    static std::u16string TempFolder();
    // Makes the temporary folder (0700), or takes over an earlier run's: only a folder of this
    // user's own, not a link, made private again; anything else is refused (10305).
    static int TakeTempFolder(const std::u16string& temp);
    // A work folder of an earlier run kept as the user's (or left where it was, with the reason).
    using KeptCopy = ViewerSession::Kept;
    // Clears what an earlier run left in the temporary folder (called while holding the lock):
    // decrypted pack bodies ("*.~~~"), the program's partial files and the work copies that
    // their folder's record (WorkRecord.h) shows exactly as unpacked go; a work folder holding
    // anything else is moved to the kept-files folder, named after its pack, and added to kept.
    // One that cannot be moved stays, and is added to kept with the reason. A null kept: nothing
    // is moved (the exit's cleanup), whatever is the user's stays, marked, for the next start.
    // With own false the folder is one the program shares (a folder the settings name, the
    // system's): it must be no link and either this user's own with no other user allowed to
    // write in it, or sticky (there only work folders of the user's own with mode 0700 count),
    // and only its work folders that hold a record of their own are touched (nothing else in it
    // is the program's).
    static int RecoverTempFolder(const std::u16string& temp, std::vector<KeptCopy>* kept, bool own = true);
    // Notes in the user's settings that this run makes work folders in folder, so that every
    // later start recovers it whatever its own temporary folder is then.
    static void NoteWorkBase(const std::u16string& folder);
    // Every folder this run or an earlier one may have made work folders in: those noted this
    // run and those the user's settings list (what a start recovers from).
    static std::vector<std::u16string> NotedWorkBases();
    // The message after copies were kept from an earlier run: the kept-files folder, then each
    // pack by its title with the folder it is kept in and its files (ViewerSession::KeptList).
    static std::u16string CrashKeptMessage(const std::vector<KeptCopy>& kept);
    static constexpr uint32_t CRASH_KEPT_MESSAGE = 10326;
    static constexpr uint32_t CRASH_KEPT_PACK = ViewerSession::KEPT_PACK;
    static constexpr uint32_t CRASH_KEPT_MORE = ViewerSession::KEPT_MORE;
    // The files of one pack the message names at most.
    static constexpr std::size_t CRASH_KEPT_NAMES = ViewerSession::KEPT_NAMES;
    // The local socket on which the instance holding the lock listens: a later start of the
    // program asks it there to bring its window to the front.
    static std::u16string InstanceSocketPath();

    // What start-up did, in order (for the trace log and tests), with the application's own
    // monotonic clock.
    const std::vector<std::string>& Steps() const { return steps_; }
    qint64 SplashCreatedMs() const { return splash_created_ms_; }
    qint64 SplashDestroyedMs() const { return splash_destroyed_ms_; }
    qint64 MainFrameCreatedMs() const { return frame_created_ms_; }
    bool HoldsLock() const { return holds_lock_; }

    // Long jobs of the client (packing, transfers, modal waits for other programs) hold one of
    // these while they run; the main window neither closes nor logs out meanwhile.
    class BusyScope {
    public:
        BusyScope();
        ~BusyScope();
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;
    };
    // A server exchange or a long job runs, or the user holds a drag.
    static bool IsBusy();

    // Every drag of the client runs through here: it holds a BusyScope while the windowing
    // system's drag loop runs, so that nothing the program offers on its own (the re-login) opens
    // while the mouse button is held, and a logout or a close waits for the drop.
    static Qt::DropAction ExecDrag(QDrag* drag, Qt::DropActions supported, Qt::DropAction default_action);
    // The drag loop ExecDrag runs (QDrag::exec when empty); a platform without one of its own
    // (the offscreen one returns at once) is given one by its tests. Returns the previous loop.
    using DragLoop = std::function<Qt::DropAction(QDrag*, Qt::DropActions, Qt::DropAction)>;
    static DragLoop SetDragLoop(DragLoop loop);

private:
    void Step(const char* name);
    // The start's recovery (holding the lock, after the configuration): the own temporary folder
    // as a whole, and the folder this run makes work folders in and every one an earlier run
    // noted, each while no running instance uses it, in the restricted way of RecoverTempFolder;
    // a folder that holds no work folder any more is no longer noted. kept gets the user's.
    void RecoverWorkFolders(std::vector<KeptCopy>* kept);
    // The exit's: the own temporary folder and the other folders the start took over, through
    // the records, each only while no instance whose lock the settings note now uses it.
    void ClearWorkFoldersAtExit();
    // The first instance: listens on InstanceSocketPath(); each connection raises the window.
    void ListenForLaterStarts();
    void BringToFront();
    // A later start: asks the running instance to come to the front; false when it cannot be
    // reached.
    static bool AskRunningInstanceToShow();

    QElapsedTimer clock_;
    std::unique_ptr<ClientUiHooks> hooks_;
    UiHooks* previous_hooks_ = nullptr;
    QPointer<CMainFrame> frame_;
    std::vector<std::string> steps_;
    qint64 splash_created_ms_ = -1;
    qint64 splash_destroyed_ms_ = -1;
    qint64 frame_created_ms_ = -1;
    bool holds_lock_ = false;
    bool dataman_up_ = false;
    QLocalServer* instance_server_ = nullptr;
    // The folders besides the own temporary folder that the start recovered.
    std::vector<std::u16string> taken_over_;
};
