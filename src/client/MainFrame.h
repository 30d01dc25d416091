// The client's one top-level window: a splitter with the directory tree on the left and the pack
// list on the right, the menu bar, up to four tool bars, the status bar (message, progress
// control, server time, login-state indicator) and six monitoring bars that only users with the
// admin right see. It owns the 1000 ms status timer and the statistics refresh.
//
// Closing the window (also the Exit command, a declined mandatory server form or a cancelled
// re-login) never happens while a server exchange or a long job of the client runs: the request
// waits until the running handler has finished, then the window closes through its normal
// shut-down. Logging out waits the same way, and leaves no window showing the user's data.
#pragma once

#include "client/MainFrameRules.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

class CClientApp;
class CMainFrameClipboardCommands;
class CMainFramePackCommands;
class CMainFrameFindCommand;
class CMainFrameSessionCommands;
class CSearchDlg;
class CContextControlBar;
class CLoginStateIndicator;
class CChartDlg;
class CStatusProgressCtrl;
class CUserPresenceWatch;
class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QMimeData;
class QSplitter;
class QTimer;
class QToolBar;
class QTreeWidget;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(CClientApp* app = nullptr);
    ~CMainFrame() override;

    // Builds the window's bars, panes and layout; 0, or -1 when a part could not be made.
    int OnCreate();

    QWidget* GetTreeView() const { return tree_; }
    QWidget* GetListView() const { return list_; }
    // The message pane of the status bar (plain text).
    void SetStatusText(std::u16string_view text);
    void SetStatusProgress(int position);

    // After an administrator's login: the monitoring bars' saved layout, or the default docking.
    void ShowAdminBars();
    void StartStatusTimer();
    void StopStatusTimer();
    bool StatusTimerRunning() const;
    // One tick of the status timer (the timer's handler).
    void OnTick();
    unsigned TickCount() const { return tick_; }
    void SetTickCount(unsigned tick) { tick_ = tick; }
    int RefreshStatistics(unsigned mask);
    unsigned GetMonitoringBarsMask() const;
    // Whether the user is free to be asked for the password: no modal window or menu is open, no
    // exchange or job runs, and no text is being typed (a rename in the tree or the list).
    static bool UserIsFree();
    // Whether the re-login left pending may open on its own now (frame_rules::offer_relogin_now):
    // the user is free and a window of the program is active, and since it became active the user
    // has clicked in it, or has typed nothing into it for a moment.
    bool ReloginMayOpen() const;

    void ApplyLanguage();
    // The menu of the bars: tool bars always, monitoring bars for administrators only.
    QMenu* createPopupMenu() override;
    int ColorTheme() const { return theme_; }
    void SetColorTheme(int index);

    // The action of a command id (null for an unknown id).
    QAction* action(int id) const;
    // Re-applies the enabling rules to every command.
    void UpdateActions();
    frame_rules::CommandState CurrentCommandState() const;

    CContextControlBar* MonitoringBar(int id) const;
    QToolBar* ToolBar(int index) const;
    // Docks the tool bars at the top in order, side by side while they fit the window's width,
    // a new row for a bar that would not fit (the first layout, and after customisation).
    void DockToolBars();
    CLoginStateIndicator* LoginStateIndicator() const { return login_state_; }
    // The status bar's word that the session is gone or the server cannot be reached (shown only
    // while a re-login is pending or the server's connection fails).
    QLabel* SessionStateLabel() const { return session_state_; }
    static constexpr int SESSION_GONE_TEXT = 16119;
    QLabel* ServerTimeLabel() const { return server_time_; }
    CStatusProgressCtrl* StatusProgress() const { return progress_; }
    bool LoginsEnabledFlag() const { return logins_enabled_; }
    // The server agreed to enable or disable logins: the flag and the login-state indicator.
    void SetLoginsEnabled(bool enabled);
    bool LayoutLoaded() const { return layout_loaded_; }
    bool DockedByDefault() const { return docked_by_default_; }

    // The commands on packs and directories (MainFramePackCommands.cpp).
    CMainFramePackCommands* PackCommands() const { return pack_commands_; }
    // Cut, copy, paste, the drag of a pack and the clipboard viewer (MainFrameClipboardCommands.cpp).
    CMainFrameClipboardCommands* ClipboardCommands() const { return clipboard_commands_; }
    // Downloads the current pack and unpacks it into the folder; 0 or 1 (see
    // CMainFramePackCommands::ExportPackToFolder).
    int ExportPackToFolder(const std::u16string& folder, bool users_folder = true);
    // Packs and uploads the dropped files into the directory; true when the vault stored them.
    bool UploadDroppedFiles(const QMimeData* data, const std::string& directory_id);

    // The search window closed: it is deleted and forgotten. The open search window, or null.
    void OnSearchDlgClosed();
    CSearchDlg* SearchDlg() const;

    // The directory tree and the pack list take the catalog again.
    void RefreshTree();
    int TreeRefreshes() const { return tree_refreshes_; }

    // Logout and a new login (the Logout command). Waits while an exchange or a job runs.
    void OnLogout();
    // Runs fn now when the client is idle, else as soon as the running exchange or job ends.
    void RunWhenIdle(std::function<void()> fn);
    // True once the window has gone through its shut-down (it is then hidden and waits to be
    // deleted by the application).
    bool IsDestroyed() const { return destroyed_; }
    // A close was asked for while the client was busy and waits.
    bool ClosePending() const { return close_pending_; }

signals:
    // The window went through its shut-down.
    void windowDestroyed();
    // The status timer posted a statistics refresh with this mask.
    void refreshPosted(unsigned mask);
    // That refresh has ended and the status bar shows its outcome.
    void refreshEnded(unsigned mask);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* CreateTreeView();
    QWidget* CreateListView();
    void ClearViews();
    void CreateActions();
    void CreateMenus();
    void CreateStatusBar();
    void CreateMonitoringBars();
    void CreateToolBars();
    void OnCustomize();
    void LoadLayout();
    void SetCommandTexts();
    // The session's title, or the program's name when no one is logged in.
    void ShowTitle();
    void SaveLayout(bool save_admin_layout);
    void DestroyWindowState();
    void OnCommand(int id);
    void ToggleMonitoringBar(int id, bool visible);
    void HideMonitoringBars();
    void ShowStatistics(unsigned visible);
    void CheckIdle();
    // Offers the re-login the status timer's refresh left pending once ReloginMayOpen.
    void OfferPendingRelogin();
    // The login-state light and the session's word in the status bar: while a re-login is
    // pending, or the server cannot be reached, the light shows "not known" and the word says so,
    // at once and without taking the focus; otherwise the light shows whether logins are enabled.
    void ShowLoginState();

    CClientApp* app_;
    QSplitter* splitter_ = nullptr;
    QWidget* tree_ = nullptr;
    QWidget* list_ = nullptr;
    // The view that had the keyboard focus last (the commands act on it while a menu has it).
    frame_rules::Focus last_view_focus_ = frame_rules::Focus::NONE;
    CMainFramePackCommands* pack_commands_ = nullptr;
    std::unique_ptr<CMainFrameFindCommand> find_;
    std::unique_ptr<CMainFrameSessionCommands> session_commands_;
    CMainFrameClipboardCommands* clipboard_commands_ = nullptr;
    std::map<int, QAction*> actions_;
    QActionGroup* theme_group_ = nullptr;
    std::map<int, QMenu*> menus_; // by caption text id
    QToolBar* toolbars_[4] = {};
    std::map<int, CContextControlBar*> bars_;
    std::map<int, CChartDlg*> charts_;
    QTreeWidget* errors_list_ = nullptr;
    QTreeWidget* users_list_ = nullptr;
    QLabel* server_time_ = nullptr;
    CStatusProgressCtrl* progress_ = nullptr;
    CLoginStateIndicator* login_state_ = nullptr;
    QLabel* session_state_ = nullptr;
    QTimer* timer_ = nullptr;
    QTimer* idle_timer_ = nullptr;
    QTimer* relogin_timer_ = nullptr;
    CUserPresenceWatch* presence_ = nullptr; // the last key and click in any window of the program
    std::vector<std::function<void()>> idle_queue_;
    std::vector<QMetaObject::Connection> watches_; // signals that re-apply the enabling rules
    unsigned tick_ = 0;
    bool layout_loaded_ = false;
    bool docked_by_default_ = false;
    bool destroyed_ = false;
    bool close_pending_ = false;
    bool logins_enabled_ = false;
    bool in_refresh_ = false;
    int theme_ = 0;
    int tree_refreshes_ = 0;
    QString session_title_;    // the title the login set (empty: the program's name)
    bool setting_title_ = false;
};
