// The Find command of the main window and the life of its search window (see the header).
#include "client/MainFrameFindCommand.h"

#include <QLineEdit>

CMainFrameFindCommand::~CMainFrameFindCommand()
{
    Close();
}

void CMainFrameFindCommand::OnFind()
{
    if (!dlg_) {
        dlg_ = new CSearchDlg(nullptr);
        dlg_->SetMainFrame(frame_);
    }
    dlg_->show();
    dlg_->raise();
    dlg_->activateWindow();
    dlg_->searchField()->setFocus();
}

void CMainFrameFindCommand::OnSearchDlgClosed()
{
    if (CSearchDlg* dlg = dlg_.data()) {
        dlg_.clear();
        dlg->deleteLater();
    }
}

void CMainFrameFindCommand::Close()
{
    if (CSearchDlg* dlg = dlg_.data()) {
        dlg_.clear();
        dlg->hide();
        delete dlg;
    }
}

void CMainFrameFindCommand::ApplyLanguage()
{
    if (dlg_)
        dlg_->ApplyLanguage();
}
