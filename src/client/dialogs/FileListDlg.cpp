// The pack details window: see FileListDlg.h.
#include "client/dialogs/FileListDlg.h"

#include "client/MainFrame.h"
#include "client/MainFramePackCommands.h"
#include "client/SharedControls.h"
#include "client/common/WindowWidth.h"
#include "client/ViewerSession.h"
#include "client/WorkRecord.h"
#include "client/common/FolderDialog.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/CreatePackDlg.h"
#include "client/dialogs/PackJob.h"
#include "client/dialogs/PackRightsDlg.h"
#include "Crypt/Pack.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "Win/WinProcess.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

fs::path native(const std::u16string& p)
{
    return fs::path(u16_to_utf8(p));
}

// A pack id may name a folder only when it is one plain name.
bool id_names_a_folder(const std::u16string& id)
{
    return !id.empty() && id.find_first_of(u"/\\") == std::u16string::npos && pack_name_is_safe(id);
}

CFileListDlg::Exporter& exporter()
{
    static CFileListDlg::Exporter e;
    return e;
}

CFileListDlg::CommandChooser& chooser()
{
    static CFileListDlg::CommandChooser c;
    return c;
}

void show_text(const char16_t* text)
{
    ui_hooks().message_box(text, {}, mb::OK | mb::ICONEXCLAMATION);
}

constexpr int INDEX_ROLE = Qt::UserRole;

} // namespace

// ---- Rules --------------------------------------------------------------------------------------

std::vector<PackFileInfo> read_cur_pack_files()
{
    std::vector<PackFileInfo> out;
    int saved = get_error_code();
    int count = 0;
    DataMan::get_entry_file_count(DataMan::Entry::CUR_PACK, &count);
    for (int i = 0; i < count; ++i) {
        if (DataMan::open_cur_pack_file(i) != 0)
            break;
        PackFileInfo f;
        f.index = i;
        char16_t buf[PATH_BUF_UNITS] = {};
        DataMan::get_file_name(DataMan::EntryFile::CUR_PACK_FILE, buf, PATH_BUF_UNITS);
        f.name = buf;
        DataMan::get_file_folder(DataMan::EntryFile::CUR_PACK_FILE, buf, PATH_BUF_UNITS);
        f.folder = buf;
        DataMan::get_file_short_name(DataMan::EntryFile::CUR_PACK_FILE, buf, PATH_BUF_UNITS);
        f.short_name = buf;
        DataMan::get_file_size(DataMan::EntryFile::CUR_PACK_FILE, &f.size);
        DataMan::get_file_datetime(DataMan::EntryFile::CUR_PACK_FILE, &f.time);
        DataMan::close_cur_pack_file();
        out.push_back(std::move(f));
    }
    set_error_code(saved);
    return out;
}

std::vector<PackFolder> pack_folders(const std::vector<PackFileInfo>& files)
{
    std::set<std::u16string> seen;
    std::vector<PackFolder> out;
    for (const PackFileInfo& f : files) {
        for (std::u16string folder = f.folder; !folder.empty(); folder = path_parent_part(folder)) {
            if (!seen.insert(folder).second)
                break;
            out.push_back({folder, path_last_part(folder)});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const PackFolder& a, const PackFolder& b) {
        int c = QString::compare(to_qstring(a.path), to_qstring(b.path), Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.path < b.path;
    });
    return out;
}

std::vector<int> files_in_folder(const std::vector<PackFileInfo>& files, const std::u16string& folder)
{
    std::vector<int> out;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].folder == folder)
            out.push_back(int(i));
    return out;
}

std::u16string pack_summary(int files, int folders, uint64_t files_size, uint64_t pack_size)
{
    auto mb = [](uint64_t bytes) { return std::max(0.1, double(bytes) / 1048576.0); };
    return rc_format_args(27248, {files, folders, mb(files_size), mb(pack_size)});
}

// A folder entry of a file list that lists only the files of only below it (relative names),
// so that files which appeared in the folder stay out; nothing when none of them is left.
static int list_kept_files(xml& out, const std::u16string& base, const fs::path& dir,
                    const std::map<std::u16string, FileStamp>& only)
{
    const std::string root = u16_to_utf8(base) + "/";
    const std::string prefix = dir.string().substr(root.size()) + "/";
    std::vector<std::pair<std::string, uint64_t>> kept;
    uint64_t total = 0;
    for (const auto& [name, stamp] : only) {
        std::string n = u16_to_utf8(name);
        if (n.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat st {};
        if (::lstat((root + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue; // removed by the user: no longer part of the pack
        kept.emplace_back(root + n, uint64_t(st.st_size));
        total += uint64_t(st.st_size);
    }
    if (kept.empty())
        return 0;
    if (out.append_h0("filelist/file") || out.set_text_h0("filelist/file/fullfilename", dir.string().c_str()) ||
        out.set_attr_h0("filelist/file/dir", "yes") || out.append_h0("filelist/file/files"))
        return 1;
    for (const auto& [path, size] : kept)
        if (out.append_h0("filelist/file/files/file") ||
            out.set_text_h0("filelist/file/files/file/fullfilename", path.c_str()) ||
            out.set_text_h0("filelist/file/files/file/filesize", std::to_string(size).c_str()))
            return 1;
    // The listing is used as it is only with a count and a size; a folder of empty files counts
    // one byte so that the builder does not list the folder again.
    out.set_text_h0("filelist/file/no_of_dirfiles", std::to_string(kept.size()).c_str());
    out.set_text_h0("filelist/file/dirsize", std::to_string(std::max<uint64_t>(total, 1)).c_str());
    return 0;
}

int repack_file_list(const std::u16string& folder, const std::u16string& title, int compress, xml* out,
                     const std::map<std::u16string, FileStamp>* only)
{
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(native(folder), ec))
        entries.push_back(e);
    if (ec)
        return set_error_code(err::NOT_EXIST), 1;
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    out->clear();
    out->create_h0("filelist");
    out->set_wide_text_h0("filelist/title", title.substr(0, 128).c_str());
    out->set_int_h0("filelist/compress", compress);
    for (const fs::directory_entry& e : entries) {
        fs::file_status st = e.symlink_status(ec);
        if (ec || !(fs::is_regular_file(st) || fs::is_directory(st)))
            continue; // links and special files are no content of the pack
        if (only && fs::is_directory(st)) {
            if (list_kept_files(*out, folder, e.path(), *only) != 0)
                return 1;
            continue;
        }
        if (only && !only->count(utf8_to_u16(e.path().filename().string())))
            continue;
        out->append_h0("filelist/file");
        // A folder entry without a listing is listed by the pack builder, which stores its files
        // under the folder's own name: the stored names keep their folders.
        out->set_wide_text_h0("filelist/file/fullfilename", utf8_to_u16(e.path().string()).c_str());
        if (fs::is_directory(st))
            out->set_attr_h0("filelist/file/dir", "yes");
    }
    return 0;
}

std::map<std::u16string, FileStamp> folder_stamps(const std::u16string& folder)
{
    std::map<std::u16string, FileStamp> out;
    std::error_code ec;
    fs::path base = native(folder);
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        FileStamp s;
        s.size = st.st_size;
        s.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        s.ctime_ns = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
        out[utf8_to_u16(fs::relative(it->path(), base, ec).generic_string())] = s;
    }
    return out;
}

std::vector<std::u16string> changed_files(const std::map<std::u16string, FileStamp>& before,
                                          const std::map<std::u16string, FileStamp>& now)
{
    // Only the pack's own files count: a file that appeared (an editor's backup or swap file)
    // is no change the user made to the pack.
    std::vector<std::u16string> out;
    for (const auto& [name, stamp] : now) {
        auto it = before.find(name);
        if (it != before.end() && !(it->second == stamp))
            out.push_back(name);
    }
    for (const auto& [name, stamp] : before)
        if (!now.count(name))
            out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

// ---- CFileListDlg -------------------------------------------------------------------------------

CFileListDlg::Exporter CFileListDlg::SetExporter(Exporter e)
{
    Exporter previous = exporter();
    exporter() = std::move(e);
    return previous;
}

CFileListDlg::CommandChooser CFileListDlg::SetCommandChooser(CommandChooser c)
{
    CommandChooser previous = chooser();
    chooser() = std::move(c);
    return previous;
}

CFileListDlg::CFileListDlg(QWidget* parent) : QDialog(parent)
{
    int saved = get_error_code();
    char16_t buf[PATH_BUF_UNITS] = {};
    DataMan::get_entry_title(DataMan::Entry::CUR_PACK, buf, 129);
    title_ = buf;
    buf[0] = 0;
    DataMan::get_entry_id(DataMan::Entry::CUR_PACK, buf, 64);
    pack_id_ = buf;
    set_error_code(saved);
    setWindowTitle(to_qstring(rc_text(27241)) + " - '" + to_qstring(title_) + "'");
    keep_title_whole(this);

    auto* menu = new QMenuBar(this);
    auto command = [this](QMenu* m, uint32_t id) {
        RcCommandTexts t = rc_command_texts(id);
        QAction* a = m->addAction(to_qstring(t.menu_text.value_or(u"")));
        if (t.status_tip)
            a->setStatusTip(to_qstring(*t.status_tip));
        if (t.tooltip)
            a->setToolTip(to_qstring(*t.tooltip));
        return a;
    };
    QMenu* file_menu = menu->addMenu(to_qstring(rc_text(27002)));
    connect(command(file_menu, 27252), &QAction::triggered, this, [this] { accept(); });
    QMenu* actions = menu->addMenu(to_qstring(rc_text(27003)));
    connect(command(actions, 27251), &QAction::triggered, this, &CFileListDlg::OnRights);
    connect(command(actions, 27250), &QAction::triggered, this, &CFileListDlg::OnDownloadPack);
    view_action_ = command(actions, 27253);
    connect(view_action_, &QAction::triggered, this, &CFileListDlg::OnViewFile);
    connect(actions, &QMenu::aboutToShow, this, [this] { view_action_->setEnabled(list_->selected_row() >= 0); });

    tree_ = new QTreeWidget(this);
    tree_->setHeaderHidden(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_ = new CSelListCtrl(this);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setHeaderLabels({to_qstring(rc_text(27245)), to_qstring(rc_text(27247)), to_qstring(rc_text(27246))});
    list_->setColumnWidth(0, 190);
    list_->setColumnWidth(1, 100);
    list_->setColumnWidth(2, 100);
    auto* splitter = new QSplitter(this);
    splitter_ = splitter;
    splitter->addWidget(tree_);
    splitter->addWidget(list_);
    splitter->setSizes({180, 420});
    connect(splitter, &QSplitter::splitterMoved, this, [this] { split_by_user_ = true; });
    status_ = new QStatusBar(this);
    status_->setSizeGripEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setMenuBar(menu);
    layout->addWidget(splitter, 1);
    layout->addWidget(status_);
    resize(600, 375);

    connect(tree_, &QTreeWidget::itemSelectionChanged, this, &CFileListDlg::on_tree_selection);
    connect(tree_, &QTreeWidget::itemExpanded, this, [this] { FitPanes(); });
    connect(list_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { ViewFile(list_->indexOfTopLevelItem(item)); });

    BuildDirMap();
    uint64_t files_size = 0, pack_size = 0;
    DataMan::get_entry_files_size(DataMan::Entry::CUR_PACK, &files_size);
    DataMan::get_entry_size(DataMan::Entry::CUR_PACK, &pack_size);
    set_error_code(saved);
    summary_ = to_qstring(pack_summary(int(files_.size()), int(folder_items_.size()) + 1, files_size, pack_size));
    status_->showMessage(summary_.section('\n', 0, 0));
    connect(status_, &QStatusBar::messageChanged, this, [this](const QString& text) {
        if (text.isEmpty())
            status_->showMessage(summary_.section('\n', 0, 0));
    });
}

int CFileListDlg::Run(QWidget* parent, const QString& start_folder, const QString& start_file)
{
    CFileListDlg dlg(parent);
    if (auto* frame = qobject_cast<CMainFrame*>(parent))
        dlg.own_exporter_ = [frame](const std::u16string& folder, bool users_folder) {
            return frame->ExportPackToFolder(folder, users_folder) == 0;
        };
    dlg.SetStartFolder(start_folder);
    dlg.SetStartFile(start_file);
    return dlg.exec();
}

CFileListDlg::~CFileListDlg()
{
    Finish();
}

void CFileListDlg::BuildDirMap()
{
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    files_ = read_cur_pack_files();
    tree_->clear();
    folder_items_.clear();
    std::u16string display;
    int saved = get_error_code();
    DataMan::get_entry_display_path(DataMan::Entry::CUR_PACK, &display);
    set_error_code(saved);
    root_item_ = new QTreeWidgetItem(tree_, {to_qstring(display)});
    root_item_->setIcon(0, QIcon::fromTheme("folder"));
    for (const PackFolder& f : pack_folders(files_)) {
        std::u16string parent = path_parent_part(f.path);
        auto it = folder_items_.find(parent);
        QTreeWidgetItem* under = parent.empty() || it == folder_items_.end() ? root_item_ : it->second;
        auto* item = new QTreeWidgetItem(under, {to_qstring(f.name)});
        item->setIcon(0, QIcon::fromTheme("folder"));
        item->setData(0, Qt::UserRole, to_qstring(f.path));
        folder_items_[f.path] = item;
    }
    root_item_->setExpanded(true);
    QGuiApplication::restoreOverrideCursor();
}

void CFileListDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (started_)
        return;
    started_ = true;
    FitPanes();
    if (!start_folder_.isNull() && !start_folder_.isEmpty() && !SelectFolder(start_folder_))
        show_text(rc_format_args(10512, {to_u16(start_folder_)}));
    start_file_.clear(); // later folder changes select nothing and report nothing
}

bool CFileListDlg::SelectFolder(const QString& folder)
{
    QTreeWidgetItem* item = root_item_;
    if (!folder.isEmpty()) {
        auto it = folder_items_.find(to_u16(folder));
        if (it == folder_items_.end())
            return false;
        item = it->second;
    }
    bool already = tree_->currentItem() == item && item->isSelected();
    tree_->setCurrentItem(item); // a new selection fills the list through its signal
    tree_->scrollToItem(item);
    if (already)
        on_tree_selection();
    return true;
}

void CFileListDlg::on_tree_selection()
{
    QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    if (selected.isEmpty())
        return;
    QTreeWidgetItem* item = selected.first();
    current_folder_ = item == root_item_ ? std::u16string() : to_u16(item->data(0, Qt::UserRole).toString());
    FillFileList();
}

void CFileListDlg::FillFileList()
{
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    list_->clear();
    QTreeWidgetItem* start = nullptr;
    for (int i : files_in_folder(files_, current_folder_)) {
        const PackFileInfo& f = files_[std::size_t(i)];
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, to_qstring(f.short_name));
        item->setData(0, INDEX_ROLE, i);
        item->setText(1, local_date_short_time(f.time));
        item->setText(2, grouped_number(f.size));
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        if (!start && !start_file_.isEmpty() && item->text(0) == start_file_)
            start = item;
    }
    QGuiApplication::restoreOverrideCursor();
    // The dates and sizes show whole.
    fit_columns_to_texts(list_);
    FitPanes();
    if (start) {
        list_->setCurrentItem(start);
        QTimer::singleShot(0, this, [this, start] { list_->scrollToItem(start); });
    } else if (!start_file_.isEmpty()) {
        show_text(rc_format_args(10511, {to_u16(start_file_)}));
    }
}

void CFileListDlg::FitPanes()
{
    if (!isVisible() || split_by_user_)
        return;
    const int tree_need = columns_width(tree_), list_need = columns_width(list_);
    const QList<int> sizes = splitter_->sizes();
    const int want = width() - (sizes.value(0) + sizes.value(1)) + tree_need + list_need;
    if (width() < want) {
        resize(std::min(want, available_width(this)), height());
        layout()->activate();
    }
    const int room = std::max(splitter_->width() - splitter_->handleWidth(), 0);
    const int tree_width = std::max(std::min(tree_need, room - list_need), std::min(tree_need, room / 3));
    splitter_->setSizes({tree_width, room - tree_width}); // (not a move: splitterMoved is the user's)
}

void CFileListDlg::OnViewFile()
{
    ViewFile(list_->selected_row());
}

void CFileListDlg::ViewFile(int row)
{
    QTreeWidgetItem* item = row >= 0 ? list_->topLevelItem(row) : nullptr;
    if (!item)
        return;
    const PackFileInfo& f = files_[std::size_t(item->data(0, INDEX_ROLE).toInt())];
    if (!id_names_a_folder(pack_id_) || !pack_name_is_safe(f.name))
        return show_text(rc_text(10101));
    std::u16string folder = client_work_folder() + u"/" + pack_id_;
    work_folder_ = folder;
    if (!extracted_) {
        // A folder left from before goes first (a file of it that a viewer of the main window
        // still has open is offered for storing, or kept); one that cannot go is never mixed
        // with the pack.
        ViewerSession::FinishSessionOf(folder);
        if (!ViewerSession::FreeForUnpack(folder))
            return; // told: what holds the name, and what to do
        // Unpacked beside it and then given its name: nothing another program saved meanwhile
        // is written over, and a failure removes nothing but what the unpacking made (the next
        // view tries again). What counts as the pack's, unchanged, is each file as the unpacking
        // made it, before another program could reach it: a save since is the user's.
        setEnabled(false);
        std::map<std::u16string, ViewerSession::Snapshot> made;
        ViewerSession::Unpacked unpacked = ViewerSession::UnpackWorkFolder(
            folder, title_, [this](const std::u16string& into) { return export_to(into, false); }, nullptr, &made);
        setEnabled(true);
        raise();
        activateWindow();
        if (unpacked != ViewerSession::Unpacked::DONE)
            return; // told
        extracted_ = true;
        unpacked_ = std::move(made);
    }
    std::u16string path = folder + u"/" + f.name;
    if (!file_exists(path.c_str()))
        return show_text(rc_format_args(10511, {path}));
    std::u16string command = chooser() ? chooser()(this, path) : ViewerSession::CommandFor(this, path);
    if (command.empty())
        return;
    std::vector<std::u16string> argv = command_template_to_argv(command, path);
    // The file counts as viewed from the moment its program starts: the window may close while
    // the program runs (events are handled during the wait), and then its copy, this file
    // included, goes on to the main window's viewer sessions, which keep it while the program
    // may still save. Whatever the program did or will do, the copy is compared when the window
    // closes and watched after that.
    bool added = std::find(viewed_.begin(), viewed_.end(), path) == viewed_.end();
    if (added)
        viewed_.push_back(path);
    int rc = argv.empty() ? -1 : run_process(argv, true);
    if (rc < 0 && !finished_) {
        if (added)
            viewed_.pop_back();
        ui_hooks().message_box(rc_format_args(27962, {argv.empty() ? command : argv[0]}), u"", mb::OK | mb::ICONERROR);
    }
}

void CFileListDlg::OnDownloadPack()
{
    CFolderDialog dialog(to_qstring(rc_text(26915)), QString(), this,
                         CFolderDialog::BIF_EDITBOX | CFolderDialog::BIF_NEWDIALOGSTYLE | CFolderDialog::BIF_SHAREABLE);
    if (dialog.DoModal() != CFolderDialog::IDOK || dialog.GetFolderPath().isEmpty())
        return;
    std::u16string folder = to_u16(dialog.GetFolderPath());
    if (!export_folder_allowed(folder))
        return;
    if (file_exists(folder.c_str()) && !dir_exists(folder.c_str()))
        return show_text(rc_format_args(10508, {folder}));
    if (!dir_exists(folder.c_str()))
        dir_create(folder.c_str());
    if (!dir_exists(folder.c_str()))
        return show_text(rc_format_args(10508, {folder}));
    setEnabled(false);
    export_to(folder, true);
    setEnabled(true);
    raise();
    activateWindow();
}

bool CFileListDlg::export_to(const std::u16string& folder, bool users_folder)
{
    if (exporter())
        return exporter()(this, folder);
    if (own_exporter_)
        return own_exporter_(folder, users_folder);
    return unpack_cur_pack(this, folder, users_folder);
}

void CFileListDlg::OnRights()
{
    xml rights;
    if (DataMan::get_pack_right(&rights) == 0)
        CPackRightsDlg::Run(this, &rights, 0);
}

void CFileListDlg::done(int result)
{
    Finish();
    QDialog::done(result);
}

void CFileListDlg::Finish()
{
    if (finished_ || work_folder_.empty())
        return;
    finished_ = true;
    // Without a copy unpacked by this window nothing under the work folder's name is its own
    // (what an earlier copy left, and could not be freed, was told where it is): it stays.
    if (!extracted_ || !dir_exists(work_folder_.c_str()))
        return;
    // The copy outlives the window: a viewer may still have a file of it open and save it later.
    // The main window's viewer sessions watch it from here on, offer every change for replacing
    // the pack, and delete it, or keep it when its content is not stored, when the main window
    // ends them.
    QWidget* frame = nullptr;
    for (QWidget* w = parentWidget(); w && !frame; w = w->parentWidget())
        frame = qobject_cast<CMainFrame*>(w);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (!frame)
            frame = qobject_cast<CMainFrame*>(w);
    ViewerSession::Options o;
    o.parent = frame;
    o.owner = frame;
    o.work_folder = work_folder_;
    o.file = viewed_.empty() ? work_folder_ : viewed_.front();
    o.viewed = viewed_;
    for (const auto& entry : unpacked_)
        o.files[entry.first] = entry.second;
    o.kept_name = title_; // made a name by KeepCopy; without a title the folder's, the pack id
    std::string id = u16_to_utf8(pack_id_);
    std::u16string folder = work_folder_, title = title_;
    std::map<std::u16string, FileStamp> names;
    for (const auto& entry : unpacked_)
        names[entry.first] = {};
    QPointer<QWidget> owner(frame);
    o.store = [owner, id, folder, title, names](const std::u16string&) {
        return replace_pack_keeping_selection(owner, id, [&](xml& list) {
            int compress = 1;
            int saved = get_error_code();
            if (DataMan::get_cur_pack_compress(&compress) != 0)
                compress = 1;
            set_error_code(saved);
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
            int rc = repack_file_list(folder, title, compress, &list, &names);
            QGuiApplication::restoreOverrideCursor();
            return rc == 0;
        });
    };
    ViewerSession::Adopt(std::move(o));
    // Without a viewer started nobody can save later: the copy is finished at once.
    if (viewed_.empty())
        ViewerSession::FinishSessionOf(work_folder_);
}
