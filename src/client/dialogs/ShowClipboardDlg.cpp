/*
 * Shows what the clipboard holds in a single-selection list that is refilled on every clipboard
 * change. The constructor builds the list and the OK button, connects the clipboard's dataChanged
 * signal to OnDrawClipboard and calls it once so the list is filled before the first change.
 * OnDrawClipboard chooses one of three contents. The first is one row with the path and picture of
 * the object the main frame's pack commands hold. The second is one row per copied URL. The third
 * is a single fallback text.
 */
#include "client/dialogs/ShowClipboardDlg.h"

#include "client/MainFrame.h"
#include "client/MainFramePackCommands.h"
#include "client/SharedControls.h"
#include "client/ViewRules.h"
#include "client/common/QtUiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The subtype buffer holds this many characters plus one for the terminator.
constexpr std::size_t SUBTYPE_MAX = 20;
// Longest text shown for one copied URL; longer paths are cut, not wrapped.
constexpr int FILE_PATH_MAX = 1024;

// The main window among the parents (null when the dialog has none).
CMainFrame* frame_of(QWidget* w)
{
    // Walks up the parent chain, so the dialog also finds the frame when it is nested under
    // another dialog.
    for (; w; w = w->parentWidget())
        if (auto* f = qobject_cast<CMainFrame*>(w))
            return f;
    return nullptr;
}

// The pictures of the list: 0 an ordinary pack, 1 a password file, 2 a "file" pack, 3 a directory.
QIcon entry_icon(int image)
{
    QStyle* style = QApplication::style();
    switch (image) {
    case 1: return style->standardIcon(QStyle::SP_FileDialogInfoView);
    case 2: return style->standardIcon(QStyle::SP_FileIcon);
    case 3: return style->standardIcon(QStyle::SP_DirClosedIcon);
    default: return style->standardIcon(QStyle::SP_DriveHDIcon);
    }
}

} // namespace

CShowClipboardDlg::CShowClipboardDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(to_qstring(rc_text(27750)));
    keep_title_whole(this);
    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("ContentList"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setIconSize(QSize(16, 16));
    list_->setMinimumWidth(315);
    layout->addWidget(list_);
    auto* buttons = new QDialogButtonBox(this);
    ok_ = buttons->addButton(to_qstring(rc_text(27000)), QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    if (QClipboard* cb = QApplication::clipboard())
        connect(cb, &QClipboard::dataChanged, this, &CShowClipboardDlg::OnDrawClipboard);
    OnDrawClipboard();
}

void CShowClipboardDlg::OnDrawClipboard()
{
    const QClipboard* cb = QApplication::clipboard();
    const QMimeData* md = cb ? cb->mimeData() : nullptr;
    list_->clear();
    // QListWidgetItem shows its text as it is: names from the vault never become markup.
    const bool has_private = md && md->hasFormat(QLatin1String(view_rules::PRIVATE_MIME_TYPE));
    const bool has_files = md && md->hasUrls();
    CMainFrame* frame = frame_of(parentWidget());
    // Private data without a reachable frame or pack commands does not reach the file branch,
    // because has_private is still true; it ends in the fallback row.
    if (has_private && frame && frame->PackCommands()) {
        // A pack or directory of this program: its path, never its files (they would be made).
        const std::string id = frame->PackCommands()->ClipboardObject();
        std::u16string path;
        DataMan::get_display_path(id.c_str(), &path);
        // Starts as the directory picture; only a non-folder object is re-pictured from its
        // subtype.
        int image = 3;
        if (!frame->PackCommands()->ClipboardIsFolder()) {
            char16_t subtype[SUBTYPE_MAX + 1] = {};
            DataMan::get_pack_subtype(id.c_str(), subtype, SUBTYPE_MAX + 1);
            const std::u16string s = subtype;
            // Example: subtype "file" gives 2, "password_file" gives 1, and any other or empty
            // subtype gives 0.
            image = s == u"password_file" ? 1 : s == u"file" ? 2 : 0;
        }
        list_->addItem(new QListWidgetItem(entry_icon(image), to_qstring(path)));
    } else if (!has_private && has_files) {
        for (const QUrl& u : md->urls()) {
            // Non-local URLs are shown in their full URL text.
            QString p = u.isLocalFile() ? u.toLocalFile() : u.toString();
            list_->addItem(p.left(FILE_PATH_MAX));
        }
    } else {
        // Also reached when the clipboard is empty or its mime data is null.
        list_->addItem(to_qstring(rc_text(27752)));
    }
    update();
}
