// The search window and its rules: the catalog entries are read once per search through DataMan's
// iteration cursors, matched by CatalogSearch and shown row by row as plain text. Go to selects
// the result's directory in the tree and its pack in the list, then opens the pack details at the
// found folder and file.
#include "client/dialogs/SearchDlg.h"

#include "client/MainFrame.h"
#include "client/SharedControls.h"
#include "client/VelmoraListView.h"
#include "client/VelmoraTreeView.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/FileListDlg.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Buffer sizes in characters, terminator included.
constexpr std::size_t TEXT_SIZE = 1024;
// Ids hold at most 19 units; GoTo cuts a directory id to the same length before selecting it.
constexpr std::size_t ID_SIZE = 20;
constexpr std::size_t TYPE_SIZE = 21;
constexpr std::size_t TITLE_SIZE = 129;
constexpr std::size_t PATH_SIZE = 257;
constexpr std::size_t FOLDER_SIZE = 1025;

// Header text ids and starting widths of the four columns: pack path, pack name, folder, file.
// Search also uses the widths as each column's minimum.
const int COLUMN_TEXTS[4] = {27468, 27469, 27470, 27471};
const int COLUMN_WIDTHS[4] = {100, 150, 100, 150};

QString qs(std::u16string_view text)
{
    return to_qstring(text);
}

// One opener shared by every search window. It stays empty until SetDetailsOpener fills it, and
// while it is empty GoTo runs CFileListDlg::Run.
CSearchDlg::DetailsOpener& details_opener()
{
    static CSearchDlg::DetailsOpener opener;
    return opener;
}

} // namespace

// ---- Rules --------------------------------------------------------------------------------------

CatalogSearch::CatalogSearch(std::u16string text, bool match_case)
    : text_(std::move(text)), match_case_(match_case)
{
    // The cap of 1023 units equals the search field's maximum length.
    if (text_.size() > TEXT_SIZE - 1)
        text_.resize(TEXT_SIZE - 1);
}

bool CatalogSearch::matches(std::u16string_view name) const
{
    // An empty text never matches, so such a search yields no rows; the Search button is disabled
    // while the field is empty.
    if (text_.empty())
        return false;
    // With match case, the text must occur unit for unit. Otherwise both strings become QString
    // and Qt compares them case-insensitively.
    if (match_case_)
        return name.find(text_) != std::u16string_view::npos;
    return qs(name).contains(qs(text_), Qt::CaseInsensitive);
}

std::u16string CatalogSearch::last_component(std::u16string_view path)
{
    // Either separator counts. For example, "a/b\c" gives "c", a path without a separator is
    // returned whole, and a trailing separator gives "". The result is capped at 256 units.
    std::size_t at = path.find_last_of(u"/\\");
    std::u16string_view last = at == std::u16string_view::npos ? path : path.substr(at + 1);
    return std::u16string(last.substr(0, PATH_SIZE - 1));
}

// Only folder and file results record their folder path, so directory and pack title results never
// suppress a later folder result.
void CatalogSearch::push(SearchResult r, bool inside_pack)
{
    if (inside_pack)
        file_paths_.insert(r.file_path);
    results_.push_back(std::move(r));
}

void CatalogSearch::add(const SearchEntry& e)
{
    // The title result comes before the results from the pack's files, which keeps the rows in
    // catalog order.
    const bool is_pack = e.type == u"pack";
    if (matches(e.title)) {
        SearchResult r;
        r.pack_path = e.display_path;
        // A pack's directory is the last component of its stored path. A directory result selects
        // the directory itself, so its pack_id stays empty.
        if (is_pack) {
            r.pack_name = e.title;
            r.pack_id = e.id;
            r.pack_dir_id = u16_to_utf8(last_component(e.path));
        } else {
            r.pack_dir_id = e.id;
        }
        push(std::move(r), false);
    }
    if (!is_pack || !e.subtype.empty())
        return; // directories and password files are found by their title only
    // Computed once per pack and shared by all of its folder and file results.
    const std::string dir_id = u16_to_utf8(last_component(e.path));
    for (const SearchEntry::File& f : e.files) {
        // The folder is cut to 1024 units before the duplicate check, so the set and the results
        // hold the same cut string.
        std::u16string folder = f.folder.substr(0, FOLDER_SIZE - 1);
        // A folder result appears once per folder path in the whole search. Example: two files in
        // "docs" whose folder name matches give one folder result, because the second finds "docs"
        // in file_paths_. A matching file result also records its folder, so a later folder match
        // on that path is skipped.
        if (matches(f.folder_name) && !file_paths_.contains(folder)) {
            SearchResult r;
            r.pack_path = e.display_path;
            r.pack_name = e.title;
            r.file_path_column = folder;
            r.pack_dir_id = dir_id;
            r.pack_id = e.id;
            r.file_path = folder;
            push(std::move(r), true);
        }
        // One file can give both a folder result and a file result.
        if (matches(f.short_name)) {
            SearchResult r;
            r.pack_path = e.display_path;
            r.pack_name = e.title;
            r.file_path_column = folder;
            r.file_name_column = f.short_name;
            r.pack_dir_id = dir_id;
            r.pack_id = e.id;
            r.file_path = folder;
            r.file_name = f.short_name;
            push(std::move(r), true);
        }
    }
}

std::vector<SearchEntry> read_catalog_for_search()
{
    std::vector<SearchEntry> out;
    // The caller's error code is restored at the end, whatever the DataMan calls below set it to.
    int saved = get_error_code();
    int count = 0;
    // count starts at 0, so if no count is written, no entry is read and the result is empty.
    DataMan::get_pack_count(&count);
    using DataMan::Entry;
    using DataMan::EntryFile;
    for (int i = 0; i < count; ++i) {
        // The first entry that cannot be opened ends the reading; entries already read are still
        // returned.
        if (DataMan::open_iter_pack(i) != 0)
            break;
        SearchEntry e;
        // Zero-filled buffers leave an empty string for any field whose getter writes nothing.
        char16_t id[ID_SIZE] = {}, type[TYPE_SIZE] = {}, title[TITLE_SIZE] = {}, subtype[TYPE_SIZE] = {};
        char16_t path[PATH_BUF_UNITS] = {};
        DataMan::get_entry_id(Entry::ITER_PACK, id, ID_SIZE);
        DataMan::get_entry_type(Entry::ITER_PACK, type, TYPE_SIZE);
        DataMan::get_entry_title(Entry::ITER_PACK, title, TITLE_SIZE);
        DataMan::get_entry_subtype(Entry::ITER_PACK, subtype, TYPE_SIZE);
        DataMan::get_entry_display_path(Entry::ITER_PACK, &e.display_path);
        DataMan::get_entry_path(Entry::ITER_PACK, path, PATH_BUF_UNITS);
        e.id = u16_to_utf8(id);
        e.type = type;
        e.title = title;
        e.subtype = subtype;
        e.path = path;
        int files = 0;
        // Files are read only for ordinary packs (type "pack", no subtype) whose file count can be
        // read, the same condition under which add looks at files.
        if (e.type == u"pack" && e.subtype.empty() && DataMan::get_entry_file_count(Entry::ITER_PACK, &files) == 0) {
            for (int j = 0; j < files; ++j) {
                // A file that cannot be opened ends that pack's file list; the pack itself is kept
                // with the files read so far.
                if (DataMan::open_iter_pack_file(j) != 0)
                    break;
                SearchEntry::File f;
                char16_t buf[FOLDER_SIZE] = {};
                DataMan::get_file_folder_name(EntryFile::ITER_PACK_FILE, buf, FOLDER_SIZE);
                f.folder_name = buf;
                DataMan::get_file_folder(EntryFile::ITER_PACK_FILE, buf, FOLDER_SIZE);
                f.folder = buf;
                DataMan::get_file_short_name(EntryFile::ITER_PACK_FILE, buf, FOLDER_SIZE);
                f.short_name = buf;
                // Each file cursor is closed before the next one opens, and the pack cursor is
                // closed only after all of its files.
                DataMan::close_iter_pack_file();
                e.files.push_back(std::move(f));
            }
        }
        DataMan::close_iter_pack();
        out.push_back(std::move(e));
    }
    set_error_code(saved);
    return out;
}

// ---- The window ---------------------------------------------------------------------------------

CSearchDlg::CSearchDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("searchDlg"));
    setModal(false);
    // Closing only hides the window; the object lives on, so the main window can show it again.
    setAttribute(Qt::WA_DeleteOnClose, false);

    search_label_ = new QLabel(this);
    text_ = new QLineEdit(this);
    // The same cap as CatalogSearch, so the typed text is never cut further.
    text_->setMaxLength(int(TEXT_SIZE - 1));
    search_label_->setBuddy(text_);
    match_case_ = new QCheckBox(this);
    search_ = new QPushButton(this);
    search_->setDefault(true);
    results_label_ = new QLabel(this);
    list_ = new CSelListCtrl(this);
    list_->setColumnCount(4);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setAllColumnsShowFocus(true);
    // Grid lines round the cells. A style sheet that draws the cells draws their selection too:
    // without its own rule the selected row would lose its highlight under its highlighted text.
    list_->setStyleSheet(QStringLiteral("QTreeView::item { border: 1px solid palette(mid); }"
                                        "QTreeView::item:selected { background: palette(highlight);"
                                        " color: palette(highlighted-text); }"));
    // Starting widths; Search widens columns from these after each search.
    for (int c = 0; c < 4; ++c)
        list_->setColumnWidth(c, COLUMN_WIDTHS[c]);
    go_to_ = new QPushButton(this);

    auto* top = new QGridLayout;
    top->addWidget(search_label_, 0, 0);
    top->addWidget(text_, 0, 1);
    top->addWidget(search_, 0, 2);
    top->addWidget(match_case_, 1, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(go_to_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(results_label_);
    layout->addWidget(list_, 1);
    layout->addLayout(bottom);
    resize(560, 380);

    connect(search_, &QPushButton::clicked, this, &CSearchDlg::OnSearch);
    connect(go_to_, &QPushButton::clicked, this, &CSearchDlg::OnGoTo);
    connect(text_, &QLineEdit::textChanged, this, &CSearchDlg::UpdateButtons);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CSearchDlg::UpdateButtons);
    // A double-click on a row takes the same idle-deferred path as the Go to button.
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (item)
            OnGoTo();
    });
    // Sets all texts, then disables both buttons while the field is empty and nothing is selected.
    ApplyLanguage();
    UpdateButtons();
    keep_title_whole(this);
}

CSearchDlg::~CSearchDlg() = default;

void CSearchDlg::SetMainFrame(CMainFrame* frame)
{
    frame_ = frame;
}

CSearchDlg::DetailsOpener CSearchDlg::SetDetailsOpener(DetailsOpener opener)
{
    // The new opener replaces the old one, which is returned so that a caller can put it back.
    DetailsOpener previous = std::move(details_opener());
    details_opener() = std::move(opener);
    return previous;
}

void CSearchDlg::ApplyLanguage()
{
    setWindowTitle(qs(rc_text(27460)));
    search_label_->setText(qs(rc_text(27461)));
    match_case_->setText(qs(rc_text(27463)));
    search_->setText(qs(rc_text(27464)));
    results_label_->setText(qs(rc_text(27465)));
    go_to_->setText(qs(rc_text(27467)));
    QStringList headers;
    for (int id : COLUMN_TEXTS)
        headers << qs(rc_text(id));
    list_->setHeaderLabels(headers);
}

void CSearchDlg::UpdateButtons()
{
    // Search needs some text, and Go to needs a selected row.
    search_->setEnabled(!text_->text().isEmpty());
    go_to_->setEnabled(list_->selected_row() >= 0);
}

void CSearchDlg::WhenIdle(void (CSearchDlg::*handler)())
{
    // Without a main window there is nothing to wait for, so the handler runs at once.
    if (!frame_) {
        (this->*handler)();
        return;
    }
    // If the window is destroyed before the client becomes idle, the QPointer is null and the
    // handler is skipped.
    QPointer<CSearchDlg> self(this);
    frame_->RunWhenIdle([self, handler] {
        if (self)
            (self.data()->*handler)();
    });
}

void CSearchDlg::OnSearch()
{
    WhenIdle(&CSearchDlg::Search);
}

void CSearchDlg::OnGoTo()
{
    WhenIdle(&CSearchDlg::GoTo);
}

void CSearchDlg::Search()
{
    // The wait cursor is ended before any message box, so the message is not shown under a busy
    // cursor.
    ui_hooks().begin_wait_cursor();
    list_->clear();
    results_.clear();
    CatalogSearch search(text_->text().left(int(TEXT_SIZE - 1)).toStdU16String(), match_case_->isChecked());
    for (const SearchEntry& e : read_catalog_for_search())
        search.add(e);
    // Rows are added in the order of results_, so a row number indexes results_ directly, which
    // GoTo relies on.
    results_ = search.results();
    for (const SearchResult& r : results_) {
        // Item texts are never read as markup: names from packs show exactly as stored.
        new QTreeWidgetItem(list_, {qs(r.pack_path), qs(r.pack_name), qs(r.file_path_column), qs(r.file_name_column)});
    }
    // No path or name is cut: each column takes its widest text (never less than its first
    // width) and the window grows to show them all as far as the screen allows.
    for (int c = 0; c < 4; ++c)
        fit_column_to_texts(list_, c, COLUMN_WIDTHS[c]);
    widen_window_to_columns(list_);
    UpdateButtons();
    ui_hooks().end_wait_cursor();
    // With no results, an information message follows the now empty list.
    if (results_.empty())
        ui_hooks().message_box(rc_text(27472), {}, mb::OK | mb::ICONINFORMATION);
}

void CSearchDlg::GoTo()
{
    int row = list_->selected_row();
    // This also rejects a stale row that lies beyond the current results.
    if (row < 0 || std::size_t(row) >= results_.size())
        return;
    const SearchResult r = results_[std::size_t(row)];
    // If there is no main window, or its views are not of these types, the pointers are null and
    // the first message is shown.
    auto* tree = frame_ ? qobject_cast<CVelmoraTreeView*>(frame_->GetTreeView()) : nullptr;
    auto* list = frame_ ? qobject_cast<CVelmoraListView*>(frame_->GetListView()) : nullptr;
    // The directory is selected first; if that fails, neither the pack nor the details are
    // touched.
    if (!tree || !tree->SelectDirectoryById(r.pack_dir_id.substr(0, ID_SIZE - 1).c_str())) {
        ui_hooks().message_box(rc_text(11441), {}, mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    if (!list || !list->SelectPackById(r.pack_id.c_str())) {
        ui_hooks().message_box(rc_text(11442), {}, mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    // Directory and pack title results end here; only folder and file results open the pack
    // details.
    if (r.file_path.empty() && r.file_name.empty())
        return;
    QString folder = qs(r.file_path), file = qs(r.file_name);
    if (details_opener())
        details_opener()(frame_, folder, file);
    else
        CFileListDlg::Run(frame_, folder, file);
}

void CSearchDlg::reject()
{
    // The window is hidden first; then the main window is told it has closed.
    QDialog::reject();
    OnClose();
}

void CSearchDlg::OnClose()
{
    // Without a main window nothing is told.
    if (frame_)
        frame_->OnSearchDlgClosed();
}
