/*
 * Passes the request layer's UI calls on to the main window that set_frame names, each through
 * frame(), so every call does nothing once that window is gone or reports itself destroyed.
 * Disabling the window also holds a BusyScope until it is enabled again.
 */
#include "client/ClientUiHooks.h"

#include "client/MainFrame.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"

#include <QApplication>

void ClientUiHooks::set_frame(CMainFrame* frame)
{
    frame_ = frame;
}

CMainFrame* ClientUiHooks::frame() const
{
    // The QPointer is null once the window is deleted; IsDestroyed covers a window that still
    // exists but has already shut down.
    return frame_ && !frame_->IsDestroyed() ? frame_.data() : nullptr;
}

void ClientUiHooks::set_status_text(std::u16string_view text)
{
    if (CMainFrame* f = frame())
        f->SetStatusText(text);
}

void ClientUiHooks::set_status_progress(int position)
{
    if (CMainFrame* f = frame())
        f->SetStatusProgress(position);
}

void ClientUiHooks::close_main_window(int)
{
    if (CMainFrame* f = frame())
        QMetaObject::invokeMethod(f, [f] { f->close(); }, Qt::QueuedConnection);
}

void ClientUiHooks::set_main_window_enabled(bool enabled)
{
    // Only one scope is held however often the window is disabled, and it is set or released
    // before the frame check, so the busy state follows even without a window.
    if (!enabled && !disabled_wait_)
        disabled_wait_ = std::make_unique<CClientApp::BusyScope>();
    else if (enabled)
        disabled_wait_.reset();
    CMainFrame* f = frame();
    if (!f)
        return;
    f->setEnabled(enabled);
    if (enabled) {
        f->raise();
        f->activateWindow();
    }
}

bool ClientUiHooks::show_server_form(std::u16string_view text)
{
    return message_box(text, rc_text(27800), mb::OKCANCEL | mb::ICONINFORMATION) == id::OK;
}

bool ClientUiHooks::relogin(std::u16string_view user_login_name, std::u16string_view user_name)
{
    return relogin_prompt ? relogin_prompt(user_login_name, user_name) : false;
}

void ClientUiHooks::refresh_tree()
{
    if (CMainFrame* f = frame())
        f->RefreshTree();
}

QWidget* ClientUiHooks::dialog_parent() const
{
    // A modal dialog already open comes first, so a new dialog stacks on it; a hidden main window
    // is passed over for the base class's parent.
    if (QWidget* active = QApplication::activeModalWidget())
        return active;
    if (CMainFrame* f = frame(); f && f->isVisible())
        return f;
    return QtUiHooks::dialog_parent();
}

QString ClientUiHooks::default_caption() const
{
    return QStringLiteral("Osmundel");
}
