#include "client/MainFrameClipboardCommands.h"

#include "client/ClientApp.h"
#include "client/ViewerSession.h"
#include "client/WorkRecord.h"
#include "client/MainFrame.h"
#include "client/MainFramePackCommands.h"
#include "client/ViewRules.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/PackJob.h"
#include "client/dialogs/ShowClipboardDlg.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"

#include <QApplication>
#include <QCoreApplication>
#include <QClipboard>
#include <QDir>
#include <QDrag>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

// ---- Rules -------------------------------------------------------------------------------------

namespace clip_rules {

ClipKind classify(bool has_private, bool has_files)
{
    if (has_private)
        return has_files ? ClipKind::PACK : ClipKind::DIRECTORY;
    return has_files ? ClipKind::FILES : ClipKind::NONE;
}

bool path_holds(const std::string& dir_long_path, const std::string& id)
{
    if (id.empty())
        return false;
    std::string path = dir_long_path;
    if (path.empty() || path.back() != '/')
        path += '/';
    if (path.front() != '/')
        path.insert(path.begin(), '/');
    return path.find('/' + id + '/') != std::string::npos;
}

bool paste_enabled(bool dir_writable, ClipKind kind, const std::string& dir_long_path, const std::string& clip_id)
{
    if (!dir_writable)
        return false;
    switch (kind) {
    case ClipKind::NONE:
        return false;
    case ClipKind::DIRECTORY:
        return !clip_id.empty() && !path_holds(dir_long_path, clip_id);
    case ClipKind::PACK:
        return !clip_id.empty();
    case ClipKind::FILES:
        return true;
    }
    return false;
}

bool is_cut_selection(const QByteArray& gnome_copied_files, const QByteArray& kde_cut_selection)
{
    if (kde_cut_selection.trimmed() == "1")
        return true;
    int end = gnome_copied_files.indexOf('\n');
    return gnome_copied_files.left(end < 0 ? gnome_copied_files.size() : end).trimmed() == "cut";
}

bool drag_deletes_source(bool result_is_move, bool target_did_it, bool files_rendered)
{
    return result_is_move && !target_did_it && files_rendered;
}

} // namespace clip_rules

// ---- Data --------------------------------------------------------------------------------------

namespace {

// The program's temporary folder (the settings' program/temp_dir, else the working folder).
QString program_temp_folder()
{
    return to_qstring(client_work_folder());
}

// The folders of released data that kept files of the user's, not yet told.
std::vector<ViewerSession::Kept>& untold()
{
    static std::vector<ViewerSession::Kept> list;
    return list;
}
bool g_tell_posted = false;
bool g_telling = false;

} // namespace

namespace {

// Clears a folder of files made for receivers through its record (another program may have
// saved into it): what the record does not account for is kept, and the user is told from the
// event loop (the data may die inside a clipboard call of Qt's); when none runs any more, the
// rest stays for the next start, which keeps it and says so.
void clear_render_folder(const QString& folder)
{
    if (folder.isEmpty())
        return;
    if (!QCoreApplication::instance() || QCoreApplication::closingDown()) {
        ViewerSession::ClearWorkFolder(to_u16(folder), nullptr);
        return;
    }
    ViewerSession::Kept copy;
    if (ViewerSession::ClearWorkFolder(to_u16(folder), &copy))
        return;
    untold().push_back(std::move(copy));
    if (!g_tell_posted && QCoreApplication::instance()) {
        g_tell_posted = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [] {
                g_tell_posted = false;
                CPackMimeData::TellKept();
            },
            Qt::QueuedConnection);
    }
}

} // namespace

CPackMimeData::CPackMimeData(std::string object_id, bool folder, bool cut, Renderer renderer)
    : object_id_(std::move(object_id)), folder_(folder), cut_(cut), state_(std::make_shared<RenderState>())
{
    state_->object_id = object_id_;
    state_->renderer = std::move(renderer);
}

CPackMimeData::~CPackMimeData()
{
    // Let go while its files are being made: the render still writes into the folder, and
    // clears it when it returns.
    if (state_->rendering) {
        state_->released = true;
        return;
    }
    clear_render_folder(state_->folder);
}

void CPackMimeData::TellKept()
{
    // One box at a time: data released while it is open is told after it.
    if (g_telling)
        return;
    g_telling = true;
    while (!untold().empty()) {
        std::vector<ViewerSession::Kept> kept = std::exchange(untold(), {});
        bool failed = std::any_of(kept.begin(), kept.end(), [](const auto& copy) { return !copy.reason.empty(); });
        ui_hooks().message_box(std::u16string(rc_text(ViewerSession::NOT_STORED)) + u"\n\n" +
                                   ViewerSession::KeptList(kept),
                               u"", mb::OK | (failed ? mb::ICONEXCLAMATION : mb::ICONINFORMATION));
    }
    g_telling = false;
}

QStringList CPackMimeData::formats() const
{
    QStringList out{QString::fromLatin1(view_rules::PRIVATE_MIME_TYPE)};
    if (!folder_)
        out << QString::fromLatin1(view_rules::FILES_MIME_TYPE) << QString::fromLatin1(clip_rules::GNOME_COPIED_FILES)
            << QString::fromLatin1(clip_rules::KDE_CUT_SELECTION);
    return out;
}

bool CPackMimeData::targetDidIt() const
{
    // Only a target writes the private type; the offered one is made in retrieveData.
    return QMimeData::formats().contains(QString::fromLatin1(view_rules::PRIVATE_MIME_TYPE));
}

bool CPackMimeData::render() const
{
    // The export runs an event loop in which this object may be deleted: from here on only the
    // state is used, held here as long as the render runs.
    const std::shared_ptr<RenderState> state = state_;
    if (state->rendered)
        return true;
    if (state->rendering || state->failed || folder_ || !state->renderer)
        return false;
    state->rendering = true;
    ++state->renders;
    // A fresh folder only this user can enter, below the program's temporary folder.
    state->base = program_temp_folder();
    QDir().mkpath(state->base);
    QByteArray pattern = QDir(state->base).filePath(QStringLiteral("clip-XXXXXX")).toLocal8Bit();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ui_hooks().message_box(rc_format_args(10508, {to_u16(QString::fromLocal8Bit(pattern))}), u"",
                               mb::OK | mb::ICONERROR);
        state->rendering = false;
        state->failed = true;
        return false;
    }
    state->folder = QString::fromLocal8Bit(buf.data());
    CClientApp::NoteWorkBase(to_u16(state->base));
    bool ok = state->renderer(to_u16(state->folder));
    state->rendering = false;
    // The record, also of a failed render's part: the folder is cleared through it alone.
    char16_t title[129] = {};
    int saved = get_error_code();
    if (DataMan::get_pack_title(state->object_id.c_str(), title, 129) != 0)
        title[0] = 0;
    set_error_code(saved);
    work_record::Write(to_u16(state->folder), title);
    if (state->released) {
        // The data is gone: nobody receives these files, and the folder goes as the data's would.
        state->failed = true;
        clear_render_folder(state->folder);
        return false;
    }
    if (!ok || QDir(state->folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        state->failed = true;
        return false;
    }
    state->rendered = true;
    return true;
}

QList<QUrl> CPackMimeData::renderedUrls() const
{
    QList<QUrl> urls;
    const QDir dir(state_->folder);
    for (const QString& name :
         dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name))
        if (name != QLatin1String(work_record::FILE_NAME))
            urls << QUrl::fromLocalFile(dir.filePath(name));
    return urls;
}

QVariant CPackMimeData::retrieveData(const QString& mime_type, QMetaType type) const
{
    if (mime_type == QLatin1String(view_rules::PRIVATE_MIME_TYPE)) {
        if (targetDidIt())
            return QMimeData::retrieveData(mime_type, type);
        return QByteArray(1, '\x01');
    }
    if (folder_)
        return {};
    if (mime_type == QLatin1String(clip_rules::KDE_CUT_SELECTION))
        return QByteArray(cut_ ? "1" : "0");
    const bool uri_list = mime_type == QLatin1String(view_rules::FILES_MIME_TYPE);
    if (!uri_list && mime_type != QLatin1String(clip_rules::GNOME_COPIED_FILES))
        return QMimeData::retrieveData(mime_type, type);
    // Only a receiver that asks for the files gets them made.
    if (!render())
        return {};
    const QList<QUrl> urls = renderedUrls();
    if (uri_list && type.id() == QMetaType::QVariantList) {
        QVariantList list;
        for (const QUrl& u : urls)
            list << u;
        return list;
    }
    QByteArray out;
    if (!uri_list)
        out = cut_ ? "cut" : "copy";
    for (const QUrl& u : urls) {
        if (uri_list) {
            out += u.toEncoded() + "\r\n";
        } else {
            out += '\n';
            out += u.toEncoded();
        }
    }
    return out;
}

// ---- Commands ----------------------------------------------------------------------------------

CMainFrameClipboardCommands::CMainFrameClipboardCommands(CMainFrame* frame) : QObject(frame), frame_(frame) {}

namespace {
// Clears the clipboard when it holds this program's pack data; another program's content stays.
void drop_own_clipboard_data()
{
    if (QClipboard* cb = QApplication::clipboard())
        if (qobject_cast<const CPackMimeData*>(cb->mimeData()))
            cb->clear();
}
} // namespace

CMainFrameClipboardCommands::~CMainFrameClipboardCommands()
{
    drop_own_clipboard_data();
}

void CMainFrameClipboardCommands::DropOwnData()
{
    frame_->PackCommands()->SetClipboardObject({}, false);
    drop_own_clipboard_data();
    CPackMimeData::TellKept();
}

bool CMainFrameClipboardCommands::Handles(int id)
{
    return id == 20209 || id == 20210 || id == 20211 || id == 20218;
}

void CMainFrameClipboardCommands::OnCommand(int id)
{
    switch (id) {
    case 20209: OnCut(); break;
    case 20210: OnCopy(); break;
    case 20211: OnPaste(); break;
    case 20218: OnShowClipboard(); break;
    default: break;
    }
    frame_->UpdateActions();
}

CPackMimeData::Renderer CMainFrameClipboardCommands::RendererFor(const std::string& pack_id)
{
    QPointer<CMainFrame> frame = frame_;
    return [frame, pack_id](const std::u16string& folder) {
        if (!frame || !DataMan::is_logged_in())
            return false;
        // The export works on the current pack: the clipboard's pack is selected for it and the
        // user's selection comes back afterwards.
        const std::string previous = DataMan::cur_pack_id() ? DataMan::cur_pack_id() : "";
        const bool was_open = DataMan::is_cur_pack_open();
        bool ok = false;
        if (DataMan::select_pack(pack_id.c_str()) == 0 && DataMan::open_cur_pack() == 0) {
            frame->setEnabled(false);
            ok = frame->ExportPackToFolder(folder, false) == 0; // the clipboard's own work folder
            frame->setEnabled(true);
            frame->raise();
        }
        if (previous != pack_id) {
            DataMan::select_pack(previous.c_str());
            if (was_open)
                DataMan::open_cur_pack();
            else
                DataMan::close_cur_pack();
        }
        return ok;
    };
}

bool CMainFrameClipboardCommands::PutSelectionOnClipboard(bool cut)
{
    QClipboard* cb = QApplication::clipboard();
    if (!cb || !DataMan::is_logged_in())
        return false;
    const frame_rules::CommandState s = frame_->CurrentCommandState();
    if (!frame_rules::command_enabled(cut ? 20209 : 20210, s))
        return false;
    CPackMimeData* data = nullptr;
    if (s.focus == frame_rules::Focus::TREE) {
        const char* dir = DataMan::cur_dir_id();
        if (!dir || !*dir)
            return false;
        data = new CPackMimeData(dir, true, cut, {});
    } else if (s.focus == frame_rules::Focus::LIST && DataMan::is_cur_pack_open()) {
        const std::string id = DataMan::cur_pack_id() ? DataMan::cur_pack_id() : "";
        if (id.empty())
            return false;
        // The files are not made here: only a receiver that asks for them gets them.
        data = new CPackMimeData(id, false, cut, RendererFor(id));
    } else {
        return false;
    }
    frame_->PackCommands()->SetClipboardObject(data->objectId(), data->isFolder());
    cb->setMimeData(data);
    return true;
}

void CMainFrameClipboardCommands::EmptyClipboard()
{
    frame_->PackCommands()->SetClipboardObject({}, false);
    if (QClipboard* cb = QApplication::clipboard())
        cb->clear();
}

bool CMainFrameClipboardCommands::PasteEnabled() const
{
    if (!DataMan::is_logged_in())
        return false;
    const QClipboard* cb = QApplication::clipboard();
    const QMimeData* md = cb ? cb->mimeData() : nullptr;
    if (!md)
        return false;
    const char* dir = DataMan::cur_dir_id();
    char16_t long_path[2048] = {};
    DataMan::get_cur_dir_long_path(long_path, 2048);
    return clip_rules::paste_enabled(DataMan::can_write_dir(dir),
                                     clip_rules::classify(md->hasFormat(QLatin1String(view_rules::PRIVATE_MIME_TYPE)),
                                                          md->hasUrls()),
                                     u16_to_utf8(long_path), frame_->PackCommands()->ClipboardObject());
}

bool CMainFrameClipboardCommands::PasteObject(const CPackMimeData* own, bool cut)
{
    const std::string id = frame_->PackCommands()->ClipboardObject();
    if (id.empty() || (own && own->objectId() != id))
        return false;
    const std::string dir = DataMan::cur_dir_id() ? DataMan::cur_dir_id() : "";
    if (frame_->PackCommands()->ClipboardIsFolder()) {
        // Directories are moved, never copied; and never into themselves or below. The check
        // runs on the server's current catalog, since the directory may have moved meanwhile.
        if (!cut)
            return false;
        if (DataMan::get_ledrin_catalog() != 0)
            return false;
        DataMan::select_dir(dir.c_str());
        DataMan::open_cur_dir();
        char16_t long_path[2048] = {};
        DataMan::get_cur_dir_long_path(long_path, 2048);
        if (clip_rules::path_holds(u16_to_utf8(long_path), id)) {
            frame_->RefreshTree();
            return set_error_code(11445), false;
        }
        const bool moved = DataMan::move_directory(id.c_str(), dir.c_str()) == 0;
        if (moved)
            EmptyClipboard();
        frame_->RefreshTree();
        return moved;
    }
    if (cut) {
        if (DataMan::move_pack(id.c_str()) != 0)
            return false; // the clipboard stays as it was, so the paste can be tried again
        EmptyClipboard();
    } else if (DataMan::copy_pack(id.c_str()) != 0) {
        return false;
    }
    frame_->RefreshTree();
    return true;
}

bool CMainFrameClipboardCommands::OnPaste()
{
    QClipboard* cb = QApplication::clipboard();
    const QMimeData* md = cb ? cb->mimeData() : nullptr;
    if (!md || !PasteEnabled())
        return false;
    const std::string dir = DataMan::cur_dir_id() ? DataMan::cur_dir_id() : "";
    if (md->hasFormat(QLatin1String(view_rules::PRIVATE_MIME_TYPE))) {
        const auto* own = qobject_cast<const CPackMimeData*>(md);
        const bool cut = own ? own->isCut()
                             : clip_rules::is_cut_selection({}, md->data(QLatin1String(clip_rules::KDE_CUT_SELECTION)));
        return PasteObject(own, cut);
    }
    // Files from outside: a copy of the list, since the clipboard may change while they upload.
    QMimeData files;
    files.setUrls(md->urls());
    const bool cut = clip_rules::is_cut_selection(md->data(QLatin1String(clip_rules::GNOME_COPIED_FILES)),
                                                  md->data(QLatin1String(clip_rules::KDE_CUT_SELECTION)));
    if (!frame_->UploadDroppedFiles(&files, dir))
        return false;
    if (cut)
        EmptyClipboard();
    frame_->RefreshTree();
    return true;
}

void CMainFrameClipboardCommands::OnShowClipboard()
{
    CShowClipboardDlg dlg(frame_);
    dlg.exec();
}

CPackMimeData* CMainFrameClipboardCommands::NewPackDragData()
{
    if (!DataMan::is_cur_pack_open() || !DataMan::can_write_cur_pack())
        return nullptr;
    const std::string id = DataMan::cur_pack_id() ? DataMan::cur_pack_id() : "";
    if (id.empty())
        return nullptr;
    return new CPackMimeData(id, false, false, RendererFor(id));
}

void CMainFrameClipboardCommands::FinishPackDrag(CPackMimeData* data, Qt::DropAction result)
{
    if (!data)
        return;
    if (!clip_rules::drag_deletes_source(result == Qt::MoveAction, data->targetDidIt(), data->rendered()))
        return;
    // The target took the pack's files as a move (a folder or the trash): asked first, the pack
    // named and No the default.
    char16_t title[129] = {};
    int saved = get_error_code();
    if (DataMan::get_pack_title(data->objectId().c_str(), title, 129) != 0)
        title[0] = 0;
    set_error_code(saved);
    std::u16string question = std::u16string(rc_text(16102)) + (title[0] ? u"\n\n" + std::u16string(title) : u"");
    if (ui_hooks().message_box(question, u"", mb::YESNO | mb::ICONQUESTION | mb::DEFBUTTON2) != id::YES)
        return;
    const std::string id = data->objectId();
    if (DataMan::delete_pack(id.c_str()) == 0) {
        if (DataMan::cur_pack_id() && id == DataMan::cur_pack_id())
            DataMan::close_cur_pack();
        if (frame_->PackCommands()->ClipboardObject() == id)
            EmptyClipboard();
        frame_->RefreshTree();
    }
}

void CMainFrameClipboardCommands::StartPackDrag()
{
    CPackMimeData* data = NewPackDragData();
    if (!data)
        return;
    auto* drag = new QDrag(frame_->GetListView());
    drag->setMimeData(data);
    QPointer<CPackMimeData> guard = data;
    Qt::DropAction result = CClientApp::ExecDrag(drag, Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
    if (guard)
        FinishPackDrag(guard, result);
    drag->deleteLater(); // takes the data and its folder with it
}
