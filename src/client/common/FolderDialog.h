// The folder browser with a dialog's interface: construct, DoModal (IDOK 1, IDCANCEL 2, -1 for a
// choice that is no folder on disk), then GetFolderPath. The client starts each browse at the
// last folder chosen (the user setting "DefaultPath"; the home folder when there is none) and
// stores the new choice there; the wizard
// builds it with remember_path false and touches no setting.
//
// The browse itself is browse_without_history (QtUiHooks.h); tests replace it with set_chooser().
#pragma once

#include <QString>

#include <functional>

class QWidget;

class CFolderDialog {
public:
    enum : int { IDOK = 1, IDCANCEL = 2 };
    // The classic browse flags the callers pass (kept for their meaning only).
    enum : unsigned { BIF_STATUSTEXT = 0x0004, BIF_EDITBOX = 0x0010, BIF_NEWDIALOGSTYLE = 0x0040, BIF_SHAREABLE = 0x8000 };

    CFolderDialog(const QString& title = QString(), const QString& initial_folder = QString(), QWidget* parent = nullptr,
                  unsigned flags = 0, bool remember_path = true);

    int DoModal();
    const QString& GetFolderPath() const { return folder_; }
    // An empty path browses from the file system's root; otherwise an existing folder becomes the
    // root (false and no change when it is none).
    bool SetRootFolder(const QString& path);
    bool GetRootFolderPath(QString* out) const;
    void SetInitialFolder(const QString& path) { initial_ = path; }
    const QString& initial_folder() const { return initial_; }
    // Where the browse starts: the initial folder, else the root folder, else the home folder
    // (never a folder the toolkit remembers for the whole process).
    QString start_folder() const;
    const QString& title() const { return title_; }
    unsigned flags() const { return flags_; }

    // Replaces the browse for tests: returns the chosen path, or an empty text when cancelled.
    // Returns the previous chooser; an empty function restores the real browser.
    using Chooser = std::function<QString(const CFolderDialog&)>;
    static Chooser set_chooser(Chooser chooser);

    // Forgets the last folder chosen (the setting "DefaultPath"), as a logout does: the next
    // browse, whoever logs in, starts at no folder of the previous user's.
    static void ForgetLastFolder();

private:
    QString title_;
    QString initial_;
    QString root_;
    QString folder_;
    QWidget* parent_;
    unsigned flags_;
    bool remember_;
};
