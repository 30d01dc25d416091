// The client's UI hooks: the shared Qt hooks plus what only the client has (the main window's
// status bar and progress control, closing and enabling the main window, the re-login dialog,
// server forms and the tree refresh).
#pragma once

#include "client/ClientApp.h"
#include "client/common/QtUiHooks.h"

#include <QPointer>
#include <functional>
#include <memory>

class CMainFrame;

class ClientUiHooks : public QtUiHooks {
public:
    void set_frame(CMainFrame* frame);
    CMainFrame* frame() const;

    void set_status_text(std::u16string_view text) override;
    void set_status_progress(int position) override;
    // Posted: the window closes through its normal shut-down once the running handler is done.
    void close_main_window(int exit_code) override;
    // While the window is disabled a handler waits (for another program): that counts as a
    // running job, so closing and logging out wait for it.
    void set_main_window_enabled(bool enabled) override;
    bool show_server_form(std::u16string_view text) override;
    bool relogin(std::u16string_view user_login_name, std::u16string_view user_name) override;
    void refresh_tree() override;
    QWidget* dialog_parent() const override;
    QString default_caption() const override;

    // The re-login dialog (the user's login name and name; true when it ended with OK). Without
    // one the re-login gives up.
    std::function<bool(std::u16string_view, std::u16string_view)> relogin_prompt;

private:
    QPointer<CMainFrame> frame_;
    std::unique_ptr<CClientApp::BusyScope> disabled_wait_;
};
