// The create-pack dialog and its file list: see CreatePackDlg.h.
#include "client/dialogs/CreatePackDlg.h"

#include "client/ClientApp.h"
#include "client/Progress.h"
#include "client/SharedControls.h"
#include "client/common/FolderDialog.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/PackJob.h"
#include "client/dialogs/SettingsDlg.h"
#include "Crypt/Pack.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/MemBuf.h"
#include "xml/StrUtil.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "The name %s holds a control character ..., which cannot go into a pack."
constexpr uint32_t UNPACKABLE_NAME_TEXT = 10341;

// "The folder %s was not added: what is named below cannot be read.\n%s\n%s": the folder, the
// entries (one line each, UNREADABLE_LINE_TEXT) and the steps that fit them.
constexpr uint32_t UNREADABLE_IN_FOLDER_TEXT = 10342;
// "%s cannot be read (%s)"
constexpr uint32_t UNREADABLE_LINE_TEXT = 10346;
// The steps: read access for what the system refuses; remove or move out what holds no file.
constexpr uint32_t GIVE_READ_ACCESS_TEXT = 10347;
constexpr uint32_t REMOVE_WHAT_IS_NO_FILE_TEXT = 10348;
// "The folder %s holds no data ... OK stays unavailable until ..."
constexpr uint32_t NO_DATA_TEXT = 10344;

// A name as one line of a message, so that no name can break its line or pass for another
// entry's line: C0 controls and DEL become their signs (U+2400..U+241F, U+2421), C1 controls and
// the line and paragraph separators U+FFFD.
std::u16string one_line(std::u16string name)
{
    for (char16_t& c : name) {
        if (c < 0x20)
            c = char16_t(0x2400 + c);
        else if (c == 0x7F)
            c = 0x2421;
        else if ((c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029)
            c = 0xFFFD;
    }
    return name;
}

// The refusal of a folder: every entry named (up to UNREADABLE_NAMED, then how many more) with
// its reason, and the step for each kind among them.
std::u16string folder_refusal_text(const std::u16string& folder, const PackFileList::Refusal& r)
{
    std::vector<std::u16string> lines;
    for (const PackFileList::Unreadable& u : r.named)
        lines.push_back(rc_format_args(UNREADABLE_LINE_TEXT, {one_line(u.path), u.reason}));
    const std::u16string listed = rc_lines_with_more(lines, PackFileList::UNREADABLE_NAMED, r.total, CClientApp::CRASH_KEPT_MORE);
    std::u16string steps;
    if (r.any_denied)
        steps += rc_text(GIVE_READ_ACCESS_TEXT);
    if (r.any_not_a_file)
        steps += (steps.empty() ? u"" : u"\n") + std::u16string(rc_text(REMOVE_WHAT_IS_NO_FILE_TEXT));
    return rc_format_args(UNREADABLE_IN_FOLDER_TEXT, {folder, listed, steps});
}

// A chosen file or folder that is there but whose name this system cannot pack, or that holds
// something that cannot be read, is told about (a missing one is passed over quietly).
void tell_if_refused(const PackFileList& list, PackFileList::Added added, const std::u16string& path, bool folder)
{
    std::error_code ec;
    if (added == PackFileList::Added::UNREADABLE) {
        const PackFileList::Refusal& r = list.unreadable();
        if (folder) {
            ui_hooks().message_box(folder_refusal_text(path, r), {}, mb::OK | mb::ICONERROR);
        } else if (!r.named.empty()) {
            const PackFileList::Unreadable& u = r.named.front();
            ui_hooks().message_box(rc_format_args(u.denied ? SOURCE_DENIED_TEXT : SOURCE_NOT_A_FILE_TEXT, {u.path, u.reason}), {},
                                   mb::OK | mb::ICONERROR);
        }
    } else if (added == PackFileList::Added::MISSING && !path.empty() && !path_is_valid(path.c_str()) &&
               std::filesystem::exists(std::filesystem::u8path(u16_to_utf8(path)), ec)) {
        ui_hooks().message_box(rc_format_args(UNPACKABLE_NAME_TEXT, {path}), {}, mb::OK | mb::ICONERROR);
    }
}

std::u16string errno_text(int code)
{
    return utf8_to_u16(std::strerror(code));
}

// Adds the entry at `shown` to out when pack_source_refusal finds why the pack's build could not
// read it; false when it can be read or is gone since its folder was read.
bool note_refusal(int dfd, const char* name, const struct stat* known, const std::string& shown, PackFileList::Refusal* out)
{
    SourceRefusal refusal = pack_source_refusal(dfd, name, known);
    if (refusal.kind == SourceRefusal::NONE || refusal.kind == SourceRefusal::GONE)
        return false;
    out->add({utf8_to_u16(shown), std::move(refusal.reason), refusal.kind == SourceRefusal::DENIED});
    return true;
}

// Every entry below the folder open as dfd (shown as `shown`; the handle is taken over) that the
// pack's build could not read goes into out, in the order the folder lister walks: a folder that
// cannot be opened or listed, an entry whose kind cannot be read, a link that leads nowhere or
// loops, a file that cannot be read, or something that is not a file. Nothing is opened but
// folders (see pack_source_refusal). Links to folders are not entered, as the lister does not;
// links to files count as their files. The kind the folder's listing gives is taken as it stands
// for files and folders; the mode is read only for the others (links, and entries of file
// systems that give no kind).
void find_unreadable(int dfd, const std::string& shown, PackFileList::Refusal* out)
{
    auto denied = [&](const std::string& where, int code) { out->add({utf8_to_u16(where), errno_text(code), true}); };
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        int code = errno;
        ::close(dfd);
        return denied(shown, code);
    }
    struct Entry {
        std::string name;
        unsigned char type;
    };
    std::vector<Entry> entries;
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
            entries.push_back({de->d_name, de->d_type});
        errno = 0;
    }
    if (errno != 0) {
        int code = errno;
        ::closedir(d);
        return denied(shown, code);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    int fd = ::dirfd(d);
    for (const Entry& entry : entries) {
        const char* name = entry.name.c_str();
        std::string full = shown + "/" + entry.name;
        struct stat st {};
        if (entry.type == DT_REG) {
            st.st_mode = S_IFREG;
        } else if (entry.type == DT_DIR) {
            st.st_mode = S_IFDIR;
        } else if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) // else gone since the folder was read
                denied(full, errno);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat target {};
            if (::fstatat(fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode))
                continue;
            note_refusal(fd, name, nullptr, full, out);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                denied(full, errno);
            else
                find_unreadable(sub, full, out);
            continue;
        }
        note_refusal(fd, name, &st, full, out);
    }
    ::closedir(d);
}

constexpr const char* FILE_PATH = "filelist/file";

uint64_t read_u64(xml& doc, const char* path)
{
    char text[32] = "";
    if (doc.get_text_h0(path, text, sizeof text) || text[0] == '-')
        return 0;
    return std::strtoull(text, nullptr, 10);
}

std::u16string strip_trailing(std::u16string path)
{
    while (path.size() > 1 && (path.back() == u'/' || path.back() == u'\\'))
        path.pop_back();
    return path;
}

std::u16string last_component(const std::u16string& path)
{
    return path_last_part(strip_trailing(path));
}

} // namespace

QString local_date_short_time(const SysTime& t)
{
    if (!t.is_set())
        return {};
    SysTime local = t;
    time_to_local(&local);
    char buf[64] = "";
    time_format(&local, buf, "date shorttime");
    return QString::fromUtf8(buf);
}

QString grouped_number(uint64_t n)
{
    char out[64] = "";
    std::string digits = std::to_string(n);
    if (format_number(digits.c_str(), out, sizeof out) && out[0])
        return QString::fromUtf8(out);
    return QString::fromStdString(digits);
}

QString& last_added_folder()
{
    static QString folder;
    return folder;
}

void forget_added_folders()
{
    last_added_folder().clear();
    CFolderDialog::ForgetLastFolder();
    QtUiHooks::ForgetLastFileFolder();
}

// ---- PackFileList -------------------------------------------------------------------------------

void PackFileList::Refusal::add(Unreadable u)
{
    ++total;
    (u.denied ? any_denied : any_not_a_file) = true;
    if (named.size() < UNREADABLE_NAMED)
        named.push_back(std::move(u));
}

PackFileList::PackFileList()
{
    doc_.create_h0("filelist");
}

bool PackFileList::has_name(const std::u16string& name)
{
    QString wanted = to_qstring(name);
    int saved = get_error_code();
    bool found = false;
    for (int r = doc_.first_h0(FILE_PATH); r == 0 && !found; r = doc_.next_h0(FILE_PATH)) {
        char16_t have[PATH_BUF_UNITS] = {};
        doc_.get_wide_text_h0("filelist/file/shortfilename", have, PATH_BUF_UNITS);
        found = QString::compare(to_qstring(have), wanted, Qt::CaseInsensitive) == 0;
    }
    set_error_code(saved);
    return found;
}

PackFileList::Added PackFileList::add_folder(const std::u16string& given, std::u16string short_name, const SysTime* time)
{
    std::u16string path = strip_trailing(given);
    if (path.empty() || path.size() >= PATH_MAX_UNITS || !dir_exists(path.c_str()))
        return Added::MISSING;
    SysTime folder_time;
    if (file_get_time(path.c_str(), &folder_time))
        return Added::MISSING;
    if (short_name.empty())
        short_name = last_component(path);
    if (has_name(short_name))
        return Added::DUPLICATE;
    std::string native = u16_to_utf8(path);
    unreadable_ = {};
    int dfd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        unreadable_.add({path, errno_text(errno), true});
        return Added::UNREADABLE;
    }
    find_unreadable(dfd, native, &unreadable_);
    if (unreadable_.total != 0)
        return Added::UNREADABLE;
    MemBuf arena(8192);
    FileEntry* first = nullptr;
    if (dir_list_files(path.c_str(), &arena, &first))
        return Added::MISSING;
    doc_.append_h0(FILE_PATH);
    doc_.set_attr_h0("filelist/file/dir", "yes");
    doc_.set_wide_text_h0("filelist/file/shortfilename", short_name.c_str());
    doc_.set_wide_text_h0("filelist/file/fullfilename", path.c_str());
    doc_.set_date_h0("filelist/file/filetime", time ? time : &folder_time);
    doc_.append_h0("filelist/file/files");
    uint64_t count = 0, size = 0;
    for (FileEntry* f = first; f; f = f->next) {
        char16_t full[PATH_BUF_UNITS];
        if (!path_join(full, f->dir, f->name))
            continue;
        doc_.append_h0("filelist/file/files/file");
        doc_.set_wide_text_h0("filelist/file/files/file/fullfilename", full);
        doc_.set_text_h0("filelist/file/files/file/filesize", std::to_string(f->size).c_str());
        ++count;
        size += f->size;
    }
    doc_.set_text_h0("filelist/file/no_of_dirfiles", std::to_string(count).c_str());
    doc_.set_text_h0("filelist/file/dirsize", std::to_string(size).c_str());
    files_ += count;
    total_ += size;
    return Added::ADDED;
}

PackFileList::Added PackFileList::add_file(const std::u16string& path)
{
    if (path.empty() || path.size() >= PATH_MAX_UNITS || !file_exists(path.c_str()) || dir_exists(path.c_str()))
        return Added::MISSING;
    std::u16string name = last_component(path);
    if (has_name(name))
        return Added::DUPLICATE;
    unreadable_ = {};
    SourceRefusal refusal = pack_source_refusal(AT_FDCWD, u16_to_utf8(path).c_str());
    if (refusal.kind == SourceRefusal::DENIED || refusal.kind == SourceRefusal::NOT_A_FILE) {
        unreadable_.add({path, std::move(refusal.reason), refusal.kind == SourceRefusal::DENIED});
        return Added::UNREADABLE;
    }
    SysTime t;
    uint64_t size = 0;
    if (file_get_time(path.c_str(), &t) || file_get_size(path.c_str(), &size))
        return Added::MISSING;
    doc_.append_h0(FILE_PATH);
    doc_.set_attr_h0("filelist/file/dir", "no");
    doc_.set_wide_text_h0("filelist/file/shortfilename", name.c_str());
    doc_.set_wide_text_h0("filelist/file/fullfilename", path.c_str());
    doc_.set_date_h0("filelist/file/filetime", &t);
    doc_.set_text_h0("filelist/file/filesize", std::to_string(size).c_str());
    files_ += 1;
    total_ += size;
    char16_t companion[PATH_BUF_UNITS] = {};
    wstr_safe_copy(companion, PATH_BUF_UNITS, path.c_str());
    int saved = get_error_code();
    if (find_html_companion_dir(companion) == 0 && companion[0])
        add_folder(companion, last_component(companion), &t);
    set_error_code(saved);
    return Added::ADDED;
}

// The entry under the cursor leaves the counters.
void PackFileList::subtract_current()
{
    char dir[8] = "";
    doc_.get_attr_h0("filelist/file/dir", dir, sizeof dir);
    uint64_t count = 1, size = 0;
    if (std::string(dir) == "yes") {
        count = read_u64(doc_, "filelist/file/no_of_dirfiles");
        size = read_u64(doc_, "filelist/file/dirsize");
    } else {
        size = read_u64(doc_, "filelist/file/filesize");
    }
    files_ -= std::min(files_, count);
    total_ -= std::min(total_, size);
}

void PackFileList::remove_at(int index)
{
    int saved = get_error_code();
    if (index < 0 || index >= entry_count() || doc_.go_to_h0(FILE_PATH, uint32_t(index)))
        return;
    char16_t full[PATH_BUF_UNITS] = {};
    doc_.get_wide_text_h0("filelist/file/fullfilename", full, PATH_BUF_UNITS);
    subtract_current();
    doc_.remove_h0(FILE_PATH);
    if (find_html_companion_dir(full) == 0 && full[0]) {
        for (int r = doc_.first_h0(FILE_PATH); r == 0; r = doc_.next_h0(FILE_PATH)) {
            char16_t have[PATH_BUF_UNITS] = {};
            char dir[8] = "";
            doc_.get_wide_text_h0("filelist/file/fullfilename", have, PATH_BUF_UNITS);
            doc_.get_attr_h0("filelist/file/dir", dir, sizeof dir);
            if (std::u16string(have) == full && std::string(dir) == "yes") {
                subtract_current();
                doc_.remove_h0(FILE_PATH);
                break;
            }
        }
    }
    set_error_code(saved);
}

std::vector<PackFileList::Row> PackFileList::rows()
{
    std::vector<Row> out;
    int saved = get_error_code();
    for (int r = doc_.first_h0(FILE_PATH); r == 0; r = doc_.next_h0(FILE_PATH)) {
        Row row;
        char16_t text[PATH_BUF_UNITS] = {};
        doc_.get_wide_text_h0("filelist/file/shortfilename", text, PATH_BUF_UNITS);
        row.name = text;
        text[0] = 0;
        doc_.get_wide_text_h0("filelist/file/fullfilename", text, PATH_BUF_UNITS);
        row.full_path = text;
        char dir[8] = "";
        doc_.get_attr_h0("filelist/file/dir", dir, sizeof dir);
        row.is_dir = std::string(dir) == "yes";
        row.size = row.is_dir ? read_u64(doc_, "filelist/file/dirsize") : read_u64(doc_, "filelist/file/filesize");
        doc_.get_date_h0("filelist/file/filetime", &row.time);
        out.push_back(std::move(row));
    }
    set_error_code(saved);
    return out;
}

int PackFileList::entry_count()
{
    int n = 0;
    int saved = get_error_code();
    if (doc_.count_h0(FILE_PATH, &n))
        n = 0;
    set_error_code(saved);
    return n;
}

bool PackFileList::can_send(bool title_empty)
{
    return entry_count() > 0 && !title_empty && total_ >= 1 && total_ <= MAX_TOTAL;
}

std::u16string PackFileList::summary() const
{
    return rc_format_args(26909, {(unsigned long)files_, to_u16(grouped_number(total_))});
}

void PackFileList::prepare(const std::u16string& title, int compress)
{
    doc_.set_wide_text_h0("filelist/title", title.substr(0, 128).c_str());
    doc_.set_int_h0("filelist/compress", compress);
}

// ---- CCreatePackDlg -----------------------------------------------------------------------------

CCreatePackDlg::CCreatePackDlg(QWidget* parent) : QDialog(parent)
{
    {
        // A silent server brings up the progress window over the parent; Cancel skips the ping.
        ServerWait wait(parent, rc_text(26900));
        DataMan::ping(wait.function());
    }
    setWindowTitle(to_qstring(rc_text(26900)));
    keep_title_whole(this);
    auto* title_label = new QLabel(to_qstring(rc_text(26901)), this);
    title_ = new QLineEdit(this);
    title_->setMaxLength(128);
    auto* list_label = new QLabel(to_qstring(rc_text(26902)), this);
    list_ = new CSelListCtrl(this);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSortingEnabled(false);
    list_->setHeaderLabels({to_qstring(rc_text(26912)), to_qstring(rc_text(26913)), to_qstring(rc_text(26914))});
    list_->header()->setSectionsClickable(false);
    list_->setColumnWidth(0, 170);
    list_->setColumnWidth(1, 80);
    list_->setColumnWidth(2, 120);
    summary_ = new QLineEdit(this);
    summary_->setReadOnly(true);
    delete_ = new QPushButton(to_qstring(rc_text(26906)), this);
    add_dir_ = new QPushButton(to_qstring(rc_text(26907)), this);
    add_file_ = new QPushButton(to_qstring(rc_text(26908)), this);
    auto* compress_label = new QLabel(to_qstring(rc_text(26916)), this);
    compress_ = new QComboBox(this);
    for (uint32_t id : {27601u, 27602u, 27604u})
        compress_->addItem(to_qstring(rc_text(id)));
    int method = settings_default_compress_method();
    compress_->setCurrentIndex(method >= 0 && method <= 2 ? method : -1);
    ok_ = new QPushButton(to_qstring(rc_text(27000)), this);
    ok_->setDefault(true);
    cancel_ = new QPushButton(to_qstring(rc_text(27001)), this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title_label);
    layout->addWidget(title_);
    layout->addWidget(list_label);
    auto* middle = new QHBoxLayout;
    middle->addWidget(list_, 1);
    auto* side = new QVBoxLayout;
    side->addWidget(add_file_);
    side->addWidget(add_dir_);
    side->addWidget(delete_);
    side->addStretch(1);
    middle->addLayout(side);
    layout->addLayout(middle, 1);
    layout->addWidget(summary_);
    layout->addWidget(compress_label);
    layout->addWidget(compress_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    resize(520, 420);

    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CCreatePackDlg::UpdateButtons);
    connect(title_, &QLineEdit::textChanged, this, &CCreatePackDlg::UpdateButtons);
    connect(delete_, &QPushButton::clicked, this, &CCreatePackDlg::OnDelete);
    connect(add_dir_, &QPushButton::clicked, this, &CCreatePackDlg::OnAddDirectory);
    connect(add_file_, &QPushButton::clicked, this, &CCreatePackDlg::OnAddFile);
    connect(ok_, &QPushButton::clicked, this, &CCreatePackDlg::OnOK);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    UpdateSummary();
    UpdateButtons();
}

int CCreatePackDlg::Run(QWidget* parent)
{
    CCreatePackDlg dlg(parent);
    return dlg.exec();
}

void CCreatePackDlg::RefreshList()
{
    QString selected;
    if (auto* item = list_->currentItem(); item && item->isSelected())
        selected = item->text(0);
    list_->clear();
    QTreeWidgetItem* again = nullptr;
    for (const PackFileList::Row& row : list_doc_.rows()) {
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, to_qstring(row.name)); // plain text in an item view
        if (!row.is_dir)
            item->setText(1, grouped_number(row.size));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(2, local_date_short_time(row.time));
        if (!selected.isEmpty() && item->text(0) == selected)
            again = item;
    }
    if (again) {
        list_->setCurrentItem(again);
        list_->scrollToItem(again);
    }
}

void CCreatePackDlg::UpdateSummary()
{
    summary_->setText(to_qstring(list_doc_.summary()));
}

void CCreatePackDlg::UpdateButtons()
{
    delete_->setEnabled(list_->selected_row() >= 0);
    ok_->setEnabled(list_doc_.can_send(title_->text().isEmpty()));
}

// After an add: the list, the summary and the buttons; tell_too_big shows text 26910 when the
// total is more than a pack can hold.
void CCreatePackDlg::after_change(bool tell_too_big)
{
    RefreshList();
    UpdateSummary();
    UpdateButtons();
    if (tell_too_big && list_doc_.too_big())
        ui_hooks().message_box(rc_text(26910), {}, mb::OK | mb::ICONEXCLAMATION);
}

void CCreatePackDlg::OnAddDirectory()
{
    CFolderDialog dialog(to_qstring(rc_text(26911)), last_added_folder(), this,
                         CFolderDialog::BIF_EDITBOX | CFolderDialog::BIF_NEWDIALOGSTYLE | CFolderDialog::BIF_SHAREABLE);
    if (dialog.DoModal() != CFolderDialog::IDOK)
        return;
    last_added_folder() = dialog.GetFolderPath();
    if (dialog.GetFolderPath().isEmpty())
        return;
    ui_hooks().begin_wait_cursor();
    PackFileList::Added added = list_doc_.add_folder(to_u16(dialog.GetFolderPath()));
    ui_hooks().end_wait_cursor();
    tell_if_refused(list_doc_, added, to_u16(dialog.GetFolderPath()), true);
    // Each folder that leaves the total too big says so.
    after_change(added == PackFileList::Added::ADDED);
    // A folder without data leaves OK grey when nothing else holds data: the user learns why.
    if (added == PackFileList::Added::ADDED && list_doc_.total_size() == 0)
        ui_hooks().message_box(rc_format_args(NO_DATA_TEXT, {to_u16(dialog.GetFolderPath())}), {}, mb::OK | mb::ICONINFORMATION);
}

void CCreatePackDlg::OnAddFile()
{
    std::vector<std::u16string> chosen;
    if (!ui_hooks().open_file_dialog({}, true, chosen))
        return;
    for (const std::u16string& path : chosen) {
        bool was_too_big = list_doc_.too_big();
        ui_hooks().begin_wait_cursor();
        PackFileList::Added added = list_doc_.add_file(path);
        ui_hooks().end_wait_cursor();
        tell_if_refused(list_doc_, added, path, false);
        // A file says so when it makes the total too big (a 32-bit count would have hidden it).
        if (added == PackFileList::Added::ADDED)
            after_change(!was_too_big);
    }
}

void CCreatePackDlg::OnDelete()
{
    int row = list_->selected_row();
    if (row >= 0) {
        list_doc_.remove_at(row);
        RefreshList();
    }
    UpdateSummary();
    UpdateButtons();
}

void CCreatePackDlg::OnOK()
{
    if (!ok_->isEnabled())
        return;
    setEnabled(false);
    list_doc_.prepare(to_u16(title_->text()), compress_->currentIndex());
    PackJobResult result = build_and_send_pack(this, list_doc_.document(), [](const char16_t* pack, MadeFile* made, const ProgressFn& progress) {
        ui_hooks().begin_wait_cursor();
        int rc = DataMan::new_pack(pack, nullptr, nullptr, progress, made);
        ui_hooks().end_wait_cursor();
        return rc;
    });
    setEnabled(true);
    raise();
    activateWindow();
    // Only a pack the server stored ends the dialog; after any failure (shown once by whoever met
    // it) the title and the files stay chosen for another try.
    if (result == PackJobResult::SENT)
        accept();
}
