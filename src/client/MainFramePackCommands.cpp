#include "client/MainFramePackCommands.h"

#include "client/ClientApp.h"
#include "client/MainFrame.h"
#include "Crypt/AES.h"
#include "client/Progress.h"
#include "client/VelmoraListView.h"
#include "client/VelmoraTreeView.h"
#include "client/ViewRules.h"
#include "client/ViewerSession.h"
#include "client/WorkRecord.h"
#include "client/common/FolderDialog.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/CreatePackDlg.h"
#include "client/dialogs/PackJob.h"
#include "client/dialogs/PackRightsDlg.h"
#include "client/dialogs/FileListDlg.h"
#include "client/dialogs/PasswordFileDlg.h"
#include "Crypt/Pack.h"
#include "Sys/OwnFile.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UiHooks.h"
#include "Sys/UniqueFd.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "Win/WinProcess.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QTableWidget>
#include <QTreeWidget>
#include <QUrl>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr std::size_t PACK_PATH_MAX = 1024; // characters of a dropped or chosen name

// The pack key, wiped when the holder goes.
struct PackKey {
    char key[64] = {};
    bool ok = false;
    PackKey() { ok = DataMan::get_pack_key(key, sizeof key) == 0 && key[0]; }
    ~PackKey() { secure_wipe(key, sizeof key); }
};

// The wait cursor while files are listed and packed.
struct WaitCursor {
    WaitCursor() { ui_hooks().begin_wait_cursor(); }
    ~WaitCursor() { ui_hooks().end_wait_cursor(); }
};

// Runs a function when the scope ends.
template <class F>
struct AtExit {
    F fn;
    ~AtExit() { fn(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

// A pack id names a folder only when it is plain: letters, digits, '-' and '_'.
bool pack_id_names_folder(const std::string& id)
{
    if (id.empty() || id.size() > DataMan::PACK_ID_MAX)
        return false;
    for (char c : id)
        if (!std::isalnum((unsigned char)c) && c != '-' && c != '_')
            return false;
    return true;
}

std::u16string last_element(const std::u16string& path)
{
    std::u16string p = path;
    while (p.size() > 1 && (p.back() == u'/' || p.back() == u'\\'))
        p.pop_back();
    std::size_t slash = p.find_last_of(u"/\\");
    return slash == std::u16string::npos ? p : p.substr(slash + 1);
}

// "compress" of a file list from the setting "Settings", written only when it is stored.
void compress_from_settings(xml& list)
{
    xml settings;
    int saved = get_error_code();
    int method = 0;
    if (reg_load_xml(u"Settings", &settings, "Settings") == 0 && settings.is_valid_h0() &&
        settings.exists_h0("Settings/compress/default_compress_method") &&
        settings.get_int_h0("Settings/compress/default_compress_method", &method) == 0)
        list.set_int_h0("filelist/compress", method);
    set_error_code(saved);
}

void add_list_file(xml& list, const std::u16string& path)
{
    list.append_h0("filelist/file");
    list.set_wide_text_h0("filelist/file/fullfilename", path.c_str());
}

// The companion folder of a saved web page, or empty.
std::u16string html_companion(const std::u16string& path)
{
    if (path.size() >= PATH_BUF_UNITS)
        return {};
    char16_t buf[PATH_BUF_UNITS] = {};
    std::copy(path.begin(), path.end(), buf);
    int saved = get_error_code();
    std::u16string out = find_html_companion_dir(buf) == 0 ? std::u16string(buf) : std::u16string();
    set_error_code(saved);
    return out;
}

// The free megabytes of the file system holding path; 0 when unknown.
uint64_t free_mb(const std::u16string& path)
{
    uint64_t total = 0, free = 0;
    if (disk_space_mb(path.c_str(), &total, &free) != 0)
        return 0;
    return free;
}

// The words of the system for an error number.
std::u16string system_words(int error)
{
    return utf8_to_u16(std::error_code(error, std::generic_category()).message());
}

// Writes all of data to fd; false when the system refused.
bool write_all(int fd, const char* data, std::size_t n)
{
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += std::size_t(w);
    }
    return true;
}

// An exported password file made plain XML (the standard form) in the folder the unpacking wrote
// it into: dir is that folder's handle as the unpacking judged it (its name may lead elsewhere by
// now and is never looked up again), leaf the file's name there, id and size the file the
// unpacking wrote (its id as it was made, and the size the pack lists), shown its path as the user
// knows it. The file is read through the handle without following a link, and only while it is
// that very file (same_file: a file made under the name since, even on the freed inode number of
// the one unpacked, is another). The plain XML goes into a new file of its own beside it (O_EXCL, readable by its
// owner only, its name cut to the folder's own name limit); once that is complete and on the disk,
// the unpacked file is moved aside under a free name and compared there, and only when it is the
// file unpacked does the plain file take the name, which it takes only while it is free: a file
// put under the name at any moment is never written over. A failure removes the new file again,
// puts the unpacked file back under its name and leaves everything else as it is; a file that
// cannot go back under its name (another was put there meanwhile) is named in *reason.
// 0, else 1 with *reason in the user's words.
int write_back_plain(int dir, const std::string& leaf, const FileId& id, uint64_t size,
                     std::u16string_view shown, std::u16string* reason)
{
    auto refuse = [reason](std::u16string why) {
        *reason = std::move(why);
        return 1;
    };
    // What the unpacking wrote, copied into a file of the program's own temporary folder (only
    // the owner reaches it) to be decrypted there; the copy goes whatever happens.
    char16_t copy[PATH_BUF_UNITS] = {};
    if (make_temp_file_name(copy, PATH_BUF_UNITS) != 0)
        return refuse(rc_text(get_error_code()));
    AtExit remove_copy{[&copy] {
        const int saved = get_error_code();
        file_delete(copy);
        set_error_code(saved);
    }};
    {
        UniqueFd in(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!in.is_open())
            return refuse(errno == ELOOP || errno == ENOENT ? std::u16string(rc_text(PLAIN_NOT_UNPACKED_FILE))
                                                            : system_words(errno));
        struct stat st {};
        const FileId now = file_id_of_fd(in.fd(), &st);
        if (!now.known())
            return refuse(system_words(errno));
        if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) != size || !same_file(id, now))
            return refuse(rc_text(PLAIN_NOT_UNPACKED_FILE));
        UniqueFd out(::open(u16_to_utf8(copy).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.is_open())
            return refuse(system_words(errno));
        std::vector<char> buf(65536);
        for (uint64_t left = size; left > 0;) {
            const ssize_t n = ::read(in.fd(), buf.data(), std::size_t(std::min<uint64_t>(left, buf.size())));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return refuse(system_words(errno));
            if (n == 0) // cut short since it was looked at
                return refuse(rc_text(PLAIN_NOT_UNPACKED_FILE));
            if (!write_all(out.fd(), buf.data(), std::size_t(n)))
                return refuse(system_words(errno));
            left -= uint64_t(n);
        }
    }
    xml doc;
    std::string text;
    if (doc.load_from_encrypted_file_h0(copy, "password_file", nullptr, xml::LOAD_REQUIRE_ENCRYPTED) != 0 ||
        !doc.is_valid_h0() || doc.to_std_string(0, nullptr, &text, xml::MODE_STANDARD) != 0) {
        const int code = get_error_code(); // 10104: no password file of this vault
        return refuse(rc_text(uint32_t(code != 0 ? code : int(err::BAD_DATA))));
    }
    // The new file beside it: a name nobody has, tried again while one is taken.
    static std::atomic<unsigned> counter{0};
    const std::size_t name_max = folder_name_max(dir);
    std::string temp;
    UniqueFd plain;
    for (int tries = 0; tries < 100 && !plain.is_open(); ++tries) {
        temp = name_beside(leaf, ".~plain-" + std::to_string(::getpid()) + "_" + std::to_string(counter++), name_max);
        plain.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        if (!plain.is_open() && errno != EEXIST)
            break;
    }
    if (!plain.is_open())
        return refuse(system_words(errno));
    const FileId made = file_id_to_keep(plain.fd());
    const bool written = made.known() && ::fchmod(plain.fd(), 0600) == 0 &&
                         write_all(plain.fd(), text.data(), text.size()) && ::fsync(plain.fd()) == 0;
    int error = errno;
    secure_wipe(text.data(), text.size());
    std::u16string why = system_words(error);
    std::string kept; // a file left under the aside name
    if (written) {
        // Into place: the unpacked file goes aside first and is compared there.
        std::string aside;
        switch (move_aside_if_same(dir, leaf, id, &aside)) {
        case OwnAside::SAME:
            if (::renameat2(dir, temp.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE) == 0) {
                remove_if_same(dir, aside, id);
                return 0;
            }
            error = errno;
            // A file put under the name since it was freed stays; the unpacked file goes back
            // only where it replaces nothing.
            why = error == EEXIST ? std::u16string(rc_text(PLAIN_NOT_UNPACKED_FILE)) : system_words(error);
            if (::renameat2(dir, aside.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE) != 0)
                kept = aside;
            break;
        case OwnAside::PUT_BACK:
            why = rc_text(PLAIN_NOT_UNPACKED_FILE);
            break;
        case OwnAside::KEPT_ASIDE:
            why = rc_text(PLAIN_NOT_UNPACKED_FILE);
            kept = aside;
            break;
        case OwnAside::NOT_MOVED:
            error = errno;
            if (error == EINVAL || error == ENOSYS) {
                // A file system without exclusive renames: compared under its own name, then
                // replaced (the moment between the two is the one place left open there).
                if (same_file(id, file_id_at(dir, leaf))) {
                    if (::renameat(dir, temp.c_str(), dir, leaf.c_str()) == 0)
                        return 0;
                    why = system_words(errno);
                } else {
                    why = rc_text(PLAIN_NOT_UNPACKED_FILE);
                }
            } else {
                why = error == ENOENT ? std::u16string(rc_text(PLAIN_NOT_UNPACKED_FILE)) : system_words(error);
            }
            break;
        }
    }
    // Only the file made here goes: moved aside and compared with it first.
    if (made.known())
        remove_if_same(dir, temp, made);
    if (!kept.empty()) {
        const std::size_t slash = shown.find_last_of(u'/');
        why += u"\n" + std::u16string(shown.substr(0, slash == std::u16string_view::npos ? 0 : slash + 1)) +
               utf8_to_u16(kept);
    }
    return refuse(std::move(why));
}

// Unpacks a downloaded pack file into the folder with the pack key, then deletes the file; the
// unpacking's result and error code. check, when given, judges the folder's handle before
// anything is written there (Pack::set_target_check).
int unpack_downloaded(const char16_t* pack_file, const std::u16string& folder, const ProgressFn& progress,
                      char16_t* first, const std::function<bool(int)>& check = {}, Pack::Entry* first_entry = nullptr)
{
    int rc = 1;
    {
        PackKey key;
        Pack pack;
        pack.set_workers(pack_workers_setting());
        pack.set_target_check(check);
        rc = key.ok ? pack.extract_pack(pack_file, folder.c_str(), key.key, progress, first) : 1;
        if (rc == 0 && first_entry && !pack.entries().empty())
            *first_entry = pack.entries().front();
    }
    int code = get_error_code();
    file_delete(pack_file);
    set_error_code(code);
    return rc;
}

std::u16string entry_text(int (*get)(DataMan::Entry, char16_t*, std::size_t), std::size_t size)
{
    std::vector<char16_t> buf(size + 1, 0);
    int saved = get_error_code();
    if (get(DataMan::Entry::CUR_PACK, buf.data(), buf.size()) != 0)
        buf[0] = 0;
    set_error_code(saved);
    return buf.data();
}

// The context menus: item ids, 0 a separator.
const std::vector<int>& context_menu_items(int menu_id)
{
    static const std::vector<int> tree = {20206, 0, 20209, 20211, 0, 20207, 20208, 0, 20215, 20216};
    static const std::vector<int> list = {20202, 20203, 20204, 0,     20201, 20205, 20215, 0,
                                          20209, 20210, 20211, 0,     20207, 20208, 0,     20216};
    return menu_id == 27312 ? tree : list;
}

} // namespace

CMainFramePackCommands::CMainFramePackCommands(CMainFrame* frame) : QObject(frame), frame_(frame) {}

bool CMainFramePackCommands::Handles(int id)
{
    switch (id) {
    case 20201: case 20202: case 20203: case 20204: case 20205: case 20206: case 20207: case 20208:
    case 20212: case 20215: case 20216:
        return true;
    default:
        return false;
    }
}

void CMainFramePackCommands::OnCommand(int id)
{
    switch (id) {
    case 20202: OnNewPack(); break;
    case 20203: OnNewFile(); break;
    case 20204: OnNewPasswordFile(); break;
    case 20205: OnPackOpen(); break;
    case 20201: OnExport(); break;
    case 20206: OnNewDirectory(); break;
    case 20207: OnDelete(); break;
    case 20208: OnRename(); break;
    case 20212: OnRefresh(); break;
    case 20215: OnRights(0); break;
    case 20216: OnRights(1); break;
    default: break;
    }
    frame_->UpdateActions();
}

bool CMainFramePackCommands::FocusInList() const
{
    return frame_->CurrentCommandState().focus == frame_rules::Focus::LIST;
}

bool CMainFramePackCommands::FocusInTree() const
{
    return frame_->CurrentCommandState().focus == frame_rules::Focus::TREE;
}

void CMainFramePackCommands::EnableFrame()
{
    frame_->setEnabled(true);
    frame_->raise();
    frame_->activateWindow();
}

void CMainFramePackCommands::WireViews(CVelmoraTreeView* tree, CVelmoraListView* list)
{
    if (tree) {
        connect(tree, &CVelmoraTreeView::contextMenuRequested, this,
                [this](const QPoint& at) { ShowContextMenu(27312, at); });
        tree->setFilesDropHandler([this](const QMimeData* data, const std::string& dir) {
            return UploadDroppedFiles(data, dir);
        });
    }
    if (list) {
        connect(list, &CVelmoraListView::contextMenuRequested, this,
                [this](const QPoint& at) { ShowContextMenu(27313, at); });
        connect(list, &CVelmoraListView::openRequested, this, [this] {
            if (DataMan::is_cur_pack_open())
                OnPackOpen();
        });
        list->setFilesDropHandler([this](const QMimeData* data, const std::string& dir) {
            return UploadDroppedFiles(data, dir);
        });
    }
}

QMenu* CMainFramePackCommands::BuildContextMenu(int menu_id)
{
    // The commands of the menu act on the view it belongs to.
    QWidget* view = menu_id == 27312 ? frame_->GetTreeView() : frame_->GetListView();
    if (auto* tree = qobject_cast<CVelmoraTreeView*>(view))
        tree->tree()->setFocus(Qt::PopupFocusReason);
    else if (auto* list = qobject_cast<CVelmoraListView*>(view))
        list->list()->setFocus(Qt::PopupFocusReason);
    frame_->UpdateActions();
    auto* menu = new QMenu(frame_);
    menu->setObjectName(QStringLiteral("menu%1").arg(menu_id));
    for (int id : context_menu_items(menu_id)) {
        if (id == 0)
            menu->addSeparator();
        else if (QAction* a = frame_->action(id))
            menu->addAction(a);
    }
    return menu;
}

void CMainFramePackCommands::ShowContextMenu(int menu_id, const QPoint& global_position)
{
    QMenu* menu = BuildContextMenu(menu_id);
    menu->exec(global_position);
    menu->deleteLater();
}

// ---- New packs ------------------------------------------------------------------------------------

void CMainFramePackCommands::OnNewPack()
{
    CCreatePackDlg::Run(frame_);
}

void CMainFramePackCommands::OnNewFile()
{
    std::vector<std::u16string> chosen;
    if (open_file_dialog(chosen, nullptr, false) != 0 || chosen.empty())
        return;
    const std::u16string& path = chosen[0];
    if (path.size() > PACK_PATH_MAX || dir_exists(path.c_str()) || !file_exists(path.c_str()))
        return;
    CClientApp::BusyScope busy;
    xml list;
    {
        WaitCursor wait;
        list.create_h0("filelist");
        list.set_wide_text_h0("filelist/title", last_element(path).c_str());
        add_list_file(list, path);
        std::u16string companion = html_companion(path);
        if (!companion.empty())
            add_list_file(list, companion);
        compress_from_settings(list);
    }
    int entries = 0;
    list.count_h0("filelist/file", &entries);
    const char16_t* subtype = entries == 1 ? u"file" : nullptr;
    build_and_send_pack(frame_, list, [subtype](const char16_t* pack, MadeFile* made, const ProgressFn& progress) {
        return DataMan::new_pack(pack, nullptr, subtype, progress, made);
    });
}

void CMainFramePackCommands::OnNewPasswordFile()
{
    xml doc;
    doc.create_h0("password_file");
    CPasswordFileDlg::Run(frame_, &doc);
}

// ---- Open and export ------------------------------------------------------------------------------

int CMainFramePackCommands::UnpackCurPackToWorkFolder(std::u16string* folder_out, std::u16string* first_file,
                                                      ViewerSession::Snapshot* first_state)
{
    std::string id = DataMan::cur_pack_id() ? DataMan::cur_pack_id() : "";
    if (!pack_id_names_folder(id)) {
        ui_hooks().message_box(rc_text(10101), u"", mb::OK | mb::ICONERROR);
        return set_error_code(err::BAD_PARAMETER), 1;
    }
    if (!pack_key_held_or_told())
        return 1;
    std::u16string folder = client_work_folder() + u"/" + utf8_to_u16(id);
    // A copy of this pack still open in a viewer is finished first (its changes offered).
    ViewerSession::FinishSessionOf(folder);
    // What an earlier copy left goes through its record; files of the user's are kept first.
    if (!ViewerSession::FreeForUnpack(folder))
        return set_error_code(10508), 1;
    char16_t first[PATH_BUF_UNITS] = {};
    std::u16string staged;
    std::map<std::u16string, ViewerSession::Snapshot> made;
    frame_->setEnabled(false);
    ViewerSession::Unpacked unpacked;
    {
        ProgressJob job(frame_, 2);
        const ProgressFn progress = ProgressFunction();
        unpacked = ViewerSession::UnpackWorkFolder(
            folder, entry_text(DataMan::get_entry_title, 128),
            [&](const std::u16string& into) {
                char16_t pack_file[PATH_BUF_UNITS] = {};
                return DataMan::get_pack(pack_file, PATH_BUF_UNITS, progress) == 0 &&
                       unpack_downloaded(pack_file, into, progress, first) == 0;
            },
            &staged, &made);
    }
    EnableFrame();
    if (unpacked == ViewerSession::Unpacked::NOT_MADE) // told
        return set_error_code(10508), 1;
    if (unpacked != ViewerSession::Unpacked::DONE)
        return 1;
    *folder_out = folder;
    if (first_file) {
        // The first file as it is named in the work folder.
        std::u16string name = first;
        *first_file = name.compare(0, staged.size(), staged) == 0 ? folder + name.substr(staged.size()) : name;
        if (first_state && first_file->size() > folder.size() + 1 && first_file->compare(0, folder.size() + 1, folder + u"/") == 0) {
            auto it = made.find(first_file->substr(folder.size() + 1));
            if (it != made.end())
                *first_state = it->second;
        }
    }
    return 0;
}

bool replace_pack_keeping_selection(QWidget* frame, const std::string& pack_id,
                                    const std::function<bool(xml& list)>& fill)
{
    CClientApp::BusyScope busy;
    std::string previous = DataMan::cur_pack_id() ? DataMan::cur_pack_id() : "";
    bool stored = false;
    if (DataMan::select_pack(pack_id.c_str()) == 0 && DataMan::open_cur_pack() == 0) {
        xml list;
        if (fill(list))
            stored = build_and_send_pack(frame, list, [](const char16_t* pack, MadeFile* made, const ProgressFn& progress) {
                         return DataMan::replace_pack(pack, progress, made);
                     }) == PackJobResult::SENT;
    } else {
        ui_hooks().message_box(rc_text(10101), u"", mb::OK | mb::ICONERROR);
    }
    auto* main = qobject_cast<CMainFrame*>(frame);
    if (auto* list = main ? qobject_cast<CVelmoraListView*>(main->GetListView()) : nullptr)
        list->SelectPackById(previous.c_str());
    else
        DataMan::select_pack(previous.c_str());
    return stored;
}

void CMainFramePackCommands::OnPackOpen()
{
    if (!DataMan::is_cur_pack_open())
        return;
    std::u16string subtype = entry_text(DataMan::get_entry_subtype, 20);
    CClientApp::BusyScope busy;
    if (subtype == u"password_file") {
        std::u16string folder, first;
        if (UnpackCurPackToWorkFolder(&folder, &first) != 0)
            return;
        // The decrypted work file goes on every path out of here, through its record: a file
        // of anybody else's that turned up in the folder is kept and named.
        AtExit cleanup{[&folder] { ViewerSession::FreeWorkFolder(folder); }};
        xml doc;
        std::u16string path = folder + u"/password_file.xml";
        if (doc.load_from_encrypted_file_h0(path.c_str(), "password_file", nullptr, xml::LOAD_REQUIRE_ENCRYPTED) != 0 ||
            !doc.is_valid_h0()) {
            ui_hooks().message_box(rc_text(10101), u"", mb::OK | mb::ICONERROR);
            return;
        }
        CPasswordFileDlg::Run(frame_, &doc);
        return;
    }
    if (subtype != u"file") {
        CFileListDlg::Run(frame_);
        return;
    }
    std::u16string folder, file;
    ViewerSession::Snapshot unpacked;
    if (UnpackCurPackToWorkFolder(&folder, &file, &unpacked) != 0)
        return;
    std::string id = DataMan::cur_pack_id();
    std::u16string title = entry_text(DataMan::get_entry_title, 128);
    int compress = 1;
    if (DataMan::get_cur_pack_compress(&compress) != 0)
        compress = 1;
    ViewerSession::Options o;
    o.parent = frame_;
    o.owner = frame_;
    o.file = file;
    o.work_folder = folder;
    o.unpacked = unpacked; // only this state is the program's own: a save since is the user's
    o.store = [this, id, title, compress](const std::u16string& changed) {
        return replace_pack_keeping_selection(frame_, id, [&](xml& list) {
            list.create_h0("filelist");
            list.set_wide_text_h0("filelist/title", title.c_str());
            list.set_int_h0("filelist/compress", compress);
            add_list_file(list, changed);
            return true;
        });
    };
    ViewerSession::Run(std::move(o));
}

void CMainFramePackCommands::OnExport()
{
    if (!DataMan::is_cur_pack_open())
        return;
    CFolderDialog dlg(to_qstring(rc_text(26915)), QString(), frame_,
                      CFolderDialog::BIF_EDITBOX | CFolderDialog::BIF_NEWDIALOGSTYLE | CFolderDialog::BIF_SHAREABLE);
    if (dlg.DoModal() != CFolderDialog::IDOK || dlg.GetFolderPath().isEmpty() ||
        !export_folder_allowed(to_u16(dlg.GetFolderPath())))
        return;
    CClientApp::BusyScope busy;
    frame_->setEnabled(false);
    ExportPackToFolder(to_u16(dlg.GetFolderPath()));
    EnableFrame();
}

int CMainFramePackCommands::ExportPackToFolder(const std::u16string& folder, bool users_folder)
{
    if (!pack_key_held_or_told())
        return 1;
    uint64_t size = 0, files_size = 0;
    char16_t temp[PATH_BUF_UNITS] = {};
    std::u16string work = client_work_folder();
    if (DataMan::get_entry_size(DataMan::Entry::CUR_PACK, &size) != 0)
        size = 0;
    if (!(size / 1048576 + 8 < free_mb(work))) {
        ui_hooks().message_box(rc_format_args(10315, {work}), u"", mb::OK | mb::ICONERROR);
        return set_error_code(10315), 1;
    }
    std::u16string subtype = entry_text(DataMan::get_entry_subtype, 20);
    ProgressJob job(frame_, 2);
    const ProgressFn progress = ProgressFunction();
    if (DataMan::get_pack(temp, PATH_BUF_UNITS, progress) != 0)
        return 1;
    if (DataMan::get_entry_files_size(DataMan::Entry::CUR_PACK, &files_size) != 0) {
        if (get_error_code() == err::BAD_DATA) {
            // The room it needs cannot be judged: nothing of it is unpacked.
            EndProgress();
            file_delete(temp);
            std::u16string title = entry_text(DataMan::get_entry_title, 128);
            ui_hooks().message_box(rc_format_args(PACK_SIZE_MESSAGE, {title}), u"", mb::OK | mb::ICONERROR);
            return set_error_code(err::BAD_DATA), 1;
        }
        files_size = 0;
    }
    if (!(files_size / 1048576 + 8 < free_mb(folder))) {
        EndProgress();
        file_delete(temp);
        ui_hooks().message_box(rc_format_args(10315, {folder}), u"", mb::OK | mb::ICONERROR);
        return set_error_code(10315), 1;
    }
    char16_t first[PATH_BUF_UNITS] = {};
    // A folder of the user's is judged again on the handle the unpacking writes through: the
    // name may lead elsewhere now than when it was chosen. A password file keeps that handle.
    const bool password_file = subtype == u"password_file";
    const std::function<bool(int)> judge = users_folder ? export_target_check(folder) : std::function<bool(int)>();
    UniqueFd unpacked_into;
    int kept_error = 0; // why that handle could not be kept
    Pack::Entry written;
    int rc = unpack_downloaded(
        temp, folder, progress, first,
        [&](int fd) {
            if (judge && !judge(fd))
                return false;
            if (password_file) {
                unpacked_into.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
                kept_error = errno;
            }
            return true;
        },
        &written);
    int code = get_error_code();
    if (rc == 0 && password_file && first[0]) {
        // An exported password file is written back readable, for its owner only, through the
        // handle of the folder the unpacking wrote it into (a password file of the program's is
        // the pack's one file, at the top of that folder).
        EndProgress();
        const std::string leaf = u16_to_utf8(written.stored_name);
        std::u16string reason;
        if (leaf.find_first_of("/\\") != std::string::npos || leaf.empty())
            reason = rc_text(PLAIN_NOT_UNPACKED_FILE);
        else if (!unpacked_into.is_open())
            reason = system_words(kept_error);
        if (reason.empty() && write_back_plain(unpacked_into.fd(), leaf, written.written, written.size, first,
                                               &reason) == 0) {
            set_error_code(code);
            return rc;
        }
        ui_hooks().message_box(rc_format_args(PLAIN_WRITE_BACK_FAILED, {std::u16string(first), reason}), u"",
                               mb::OK | mb::ICONERROR);
        return set_error_code(err::WRITE), 1;
    }
    return rc;
}

// ---- Delete, rename, rights, refresh ---------------------------------------------------------------

void CMainFramePackCommands::SetClipboardObject(const std::string& pack_id, bool is_folder)
{
    clipboard_id_ = pack_id;
    clipboard_is_folder_ = is_folder;
}

void CMainFramePackCommands::ForgetClipboardObject(const std::string& id)
{
    if (id.empty() || id != clipboard_id_)
        return;
    clipboard_id_.clear();
    clipboard_is_folder_ = false;
    if (QClipboard* cb = QApplication::clipboard())
        cb->clear();
}

void CMainFramePackCommands::OnDelete()
{
    // Each question names what goes and keeps No as its default.
    if (FocusInList() && DataMan::is_cur_pack_open()) {
        std::u16string question = std::u16string(rc_text(16102)) + u"\n\n" + entry_text(DataMan::get_entry_title, 128);
        if (ui_hooks().message_box(question, u"", mb::YESNO | mb::ICONQUESTION | mb::DEFBUTTON2) != id::YES)
            return;
        std::string id = DataMan::cur_pack_id();
        if (DataMan::delete_cur_pack() == 0)
            ForgetClipboardObject(id);
        DataMan::close_cur_pack();
    } else if (FocusInTree()) {
        std::string dir = DataMan::cur_dir_id() ? DataMan::cur_dir_id() : "";
        char16_t title[129] = {};
        int saved = get_error_code();
        if (dir.empty() || DataMan::get_pack_title(dir.c_str(), title, 129) != 0)
            title[0] = 0;
        set_error_code(saved);
        std::u16string question = std::u16string(rc_text(16103)) + (title[0] ? u"\n\n" + std::u16string(title) : u"");
        if (ui_hooks().message_box(question, u"", mb::YESNO | mb::ICONQUESTION | mb::DEFBUTTON2) != id::YES)
            return;
        if (DataMan::delete_directory() == 0)
            ForgetClipboardObject(dir);
    }
}

void CMainFramePackCommands::OnRename()
{
    if (FocusInList()) {
        if (auto* list = qobject_cast<CVelmoraListView*>(frame_->GetListView()))
            list->StartRename();
    } else if (auto* tree = qobject_cast<CVelmoraTreeView*>(frame_->GetTreeView())) {
        tree->StartRename();
    }
}

void CMainFramePackCommands::OnRights(int page)
{
    xml doc;
    int rc = 0;
    if (FocusInList())
        rc = DataMan::get_pack_right(&doc);
    else if (FocusInTree())
        rc = DataMan::get_directory_right(&doc);
    if (rc == 0)
        CPackRightsDlg::Run(frame_, &doc, page);
}

void CMainFramePackCommands::OnRefresh()
{
    if (DataMan::get_ledrin_catalog() == 0)
        frame_->RefreshTree();
}

void CMainFramePackCommands::OnNewDirectory()
{
    if (auto* tree = qobject_cast<CVelmoraTreeView*>(frame_->GetTreeView()))
        tree->NewDirectory();
}

// ---- Dropped files --------------------------------------------------------------------------------

bool CMainFramePackCommands::UploadDroppedFiles(const QMimeData* data, const std::string& directory_id)
{
    if (!data || !data->hasUrls() || data->hasFormat(view_rules::PRIVATE_MIME_TYPE))
        return false;
    QStringList paths;
    for (const QUrl& u : data->urls())
        if (u.isLocalFile())
            paths << u.toLocalFile();
    return UploadFiles(paths, directory_id);
}

bool CMainFramePackCommands::UploadFiles(const QStringList& paths, const std::string& directory_id)
{
    frame_->raise();
    frame_->activateWindow();
    if (paths.isEmpty())
        return false;
    CClientApp::BusyScope busy;
    xml list;
    bool single_file = false;
    int entries = 0;
    {
        WaitCursor wait;
        list.create_h0("filelist");
        compress_from_settings(list);
        std::vector<std::u16string> listed;
        auto add = [&](const std::u16string& p) {
            // A name given twice (a page and its folder both dropped) is packed once.
            if (std::find(listed.begin(), listed.end(), p) != listed.end())
                return;
            listed.push_back(p);
            add_list_file(list, p);
        };
        for (const QString& q : paths) {
            std::u16string p = to_u16(q);
            while (p.size() > 1 && p.back() == u'/')
                p.pop_back();
            if (p.empty() || p.size() > PACK_PATH_MAX)
                continue;
            bool is_dir = dir_exists(p.c_str());
            // A missing path is passed over; a name this system cannot use goes on to the pack,
            // whose refusal the user is told.
            if (!is_dir && !file_exists(p.c_str()) && path_is_valid(p.c_str()))
                continue;
            if (listed.empty())
                list.set_wide_text_h0("filelist/title", last_element(p).c_str());
            add(p);
            if (!is_dir) {
                std::u16string companion = html_companion(p);
                if (!companion.empty())
                    add(companion);
            }
        }
        entries = int(listed.size());
        single_file = entries == 1 && !dir_exists(listed[0].c_str());
    }
    if (entries == 0)
        return false;
    const char16_t* subtype = single_file ? u"file" : nullptr;
    return build_and_send_pack(frame_, list, [&](const char16_t* pack, MadeFile* made, const ProgressFn& progress) {
               return DataMan::new_pack(pack, directory_id.c_str(), subtype, progress, made);
           }) == PackJobResult::SENT;
}
