// The main window's Find command: one search window at a time, created without a parent on the
// first Find and only given the focus by later ones; its close hands it back here to be deleted,
// and a language change re-labels it. A logout closes it: its results are the user's.
#pragma once

#include "client/dialogs/SearchDlg.h"

#include <QPointer>

class CMainFrame;

class CMainFrameFindCommand {
public:
    explicit CMainFrameFindCommand(CMainFrame* frame) : frame_(frame) {}
    // Closes and deletes a search window that is still open (the main window goes away).
    ~CMainFrameFindCommand();

    void OnFind();
    // The search window was closed: it is deleted (once its close handling has returned).
    void OnSearchDlgClosed();
    void ApplyLanguage();
    // Closes and deletes the search window with its results (the user logs out).
    void Close();
    CSearchDlg* SearchDlg() const { return dlg_; }

private:
    CMainFrame* frame_;
    QPointer<CSearchDlg> dlg_;
};
