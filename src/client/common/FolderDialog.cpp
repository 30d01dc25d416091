/*
 * Wraps a folder browse in a dialog-style object. The constructor takes the start folder from the
 * saved DefaultPath setting when none is given and remembering is on. DoModal then browses from
 * start_folder(), using the test chooser when one is set and browse_without_history otherwise. It
 * accepts only an absolute existing folder, stores its cleaned path and, when remembering, saves
 * it back to the setting. The chooser is one function-local static that every instance shares.
 */
#include "client/common/FolderDialog.h"

#include "client/common/QtUiHooks.h"
#include "Win/WinSettings.h"

#include <QDir>
#include <QFileInfo>

namespace {

constexpr const char16_t* DEFAULT_PATH_VALUE = u"DefaultPath";

CFolderDialog::Chooser& chooser()
{
    // A function-local static, so set_chooser and every DoModal see the same chooser; while it is
    // empty, DoModal runs the real browser.
    static CFolderDialog::Chooser c;
    return c;
}

} // namespace

CFolderDialog::Chooser CFolderDialog::set_chooser(Chooser c)
{
    // Moving the old chooser out before moving the new one in lets the caller get it back and
    // restore it later.
    Chooser old = std::move(chooser());
    chooser() = std::move(c);
    return old;
}

void CFolderDialog::ForgetLastFolder()
{
    reg_save_string(DEFAULT_PATH_VALUE, nullptr);
}

CFolderDialog::CFolderDialog(const QString& title, const QString& initial_folder, QWidget* parent, unsigned flags,
                             bool remember_path)
    : title_(title), initial_(initial_folder), parent_(parent), flags_(flags), remember_(remember_path)
{
    if (initial_.isEmpty() && remember_) {
        // The zero-filled buffer of 1025 units matches the size given to reg_load_string; an empty
        // first unit counts as no saved folder, like a failed load.
        char16_t buf[1025] = {};
        if (reg_load_string(DEFAULT_PATH_VALUE, buf, 1025) == 0 && buf[0])
            initial_ = to_qstring(buf);
    }
}

bool CFolderDialog::SetRootFolder(const QString& path)
{
    if (path.isEmpty()) {
        root_.clear();
        return true;
    }
    QFileInfo info(path);
    if (!info.isDir())
        return false;
    root_ = info.absoluteFilePath();
    return true;
}

bool CFolderDialog::GetRootFolderPath(QString* out) const
{
    if (!out)
        return false;
    *out = root_.isEmpty() ? QDir::rootPath() : root_;
    return true;
}

QString CFolderDialog::start_folder() const
{
    return !initial_.isEmpty() ? initial_ : !root_.isEmpty() ? root_ : QDir::homePath();
}

int CFolderDialog::DoModal()
{
    QString start = start_folder();
    // value(0) gives an empty QString when the browse returns no path, which the next check treats
    // as a cancel.
    QString chosen = chooser() ? chooser()(*this)
                               : browse_without_history(parent_, title_, start, true, false).value(0);
    if (chosen.isEmpty())
        return IDCANCEL;
    QFileInfo info(chosen);
    // A relative path or one that is not a folder clears folder_, so GetFolderPath never returns
    // an earlier choice; nothing is saved.
    if (!info.isAbsolute() || !info.isDir()) {
        folder_.clear();
        return -1;
    }
    folder_ = QDir::cleanPath(info.absoluteFilePath());
    if (remember_)
        reg_save_string(DEFAULT_PATH_VALUE, to_u16(folder_).c_str());
    return IDOK;
}
