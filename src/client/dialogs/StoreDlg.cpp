// The stores and containers dialogs: see StoreDlg.h.
#include "client/dialogs/StoreDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "xml/StrUtil.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Resource text for id as a QString.
QString rc(uint32_t id)
{
    return to_qstring(rc_text(id));
}

// Text at path, read up to max_chars, converted to UTF-8.
std::string utf8_at(xml& doc, const char* path, std::size_t max_chars)
{
    return u16_to_utf8(xml_text_or_empty(doc, path, max_chars));
}

QString plain(const std::string& utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

// Absent, empty or non-numeric text reads as 0; strtod takes the leading number, so "12.5x" gives
// 12.5.
double number_at(xml& doc, const char* path)
{
    std::string t = utf8_at(doc, path, 32);
    return t.empty() ? 0.0 : std::strtod(t.c_str(), nullptr);
}

// Any nonzero return from count_h0 counts as zero elements, so loops over the count then do
// nothing.
int count_of(xml& doc, const char* path)
{
    int n = 0;
    KeepErrorCode keep;
    if (doc.count_h0(path, &n) != 0)
        n = 0;
    return n;
}

// The object name "label<id>" is what CContainerTab::note looks up later. Plain text keeps
// resource texts from being read as markup.
QLabel* make_label(uint32_t id, QWidget* parent)
{
    auto* l = new QLabel(rc(id), parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setObjectName(QString("label%1").arg(id));
    return l;
}

// The object name "field<id>" is what the tabs' field() finds. Ids repeat across tabs, but each
// lookup searches only its own tab's children.
QLineEdit* make_field(int id, QWidget* parent)
{
    auto* f = new QLineEdit(parent);
    f->setObjectName(QString("field%1").arg(id));
    return f;
}

QPushButton* make_button(uint32_t id, QWidget* parent)
{
    auto* b = new QPushButton(rc(id), parent);
    b->setObjectName(QString("button%1").arg(id));
    return b;
}

// Each column is a pair of a header resource id and a width in pixels. Headers are set first,
// because they create the columns that the widths apply to.
CSelListCtrl* make_list(QWidget* parent, std::initializer_list<std::pair<uint32_t, int>> columns)
{
    auto* list = new CSelListCtrl(parent);
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    QStringList headers;
    for (const auto& c : columns)
        headers << rc(c.first);
    list->setHeaderLabels(headers);
    int i = 0;
    for (const auto& c : columns)
        list->setColumnWidth(i++, c.second);
    return list;
}

// Puts the dialog 25 pixels right and down from the owner's top-left corner on screen. Without an
// owner, Qt's placement is kept.
void place_near_owner(QWidget* dlg, QWidget* owner)
{
    if (owner)
        dlg->move(owner->mapToGlobal(QPoint(0, 0)) + QPoint(25, 25));
}

// The current date in the form stored dates are shown in.
std::string today_text()
{
    // A throwaway document lets today's date pass through the same xml_date_text formatting as
    // stored dates.
    xml now;
    now.create_h0("t");
    now.set_date_h0("t/d", time_now());
    return xml_date_text(now, "t/d");
}

// The cursor is restored in the destructor, so it comes back on every exit from the scope that
// holds it.
class WaitCursor {
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
};

} // namespace

// ---- store_rules --------------------------------------------------------------------------------

namespace store_rules {

std::string free_percent_text(double free_space, double undersize, double store_size)
{
    // Written as a negation so that a store size of 0, a negative size or NaN all give empty text.
    if (!(store_size > 0))
        return {};
    // Example: free_space 500, undersize 2097152 bytes (2 MB) and size 1000 give (500 - 2) * 100 /
    // 1000 = 49.8, shown as "49%".
    double p = (free_space - undersize / 1048576.0) * 100.0 / store_size;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d%%", int(p));
    return buf;
}

std::string container_folder(const std::string& path)
{
    // Example: "D:\\data\\box" gives "D:\\data"; a path ending in a separator loses only that
    // separator.
    std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(0, cut);
}

std::string container_display_name(const std::string& name, const std::string& path)
{
    return name.empty() ? container_folder(path) : name;
}

std::string used_size_text(double used_mb, double undersize)
{
    if (used_mb == 0 && undersize == 0)
        return {};
    // Example: used 3 and undersize 0 give "3.0 MB".
    double mb = used_mb + undersize / 1048576.0;
    // Example: used 0 and undersize 5000 bytes give about 0.0048 + 0.09, shown as "0.1 MB". Above
    // 9999 bytes there is no bump, so 20000 bytes show as "0.0 MB".
    if (used_mb == 0 && undersize <= 9999)
        mb += 0.09;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f MB", mb);
    return buf;
}

std::string delete_question_name(const std::string& name, const std::string& folder)
{
    if (!name.empty() && !folder.empty())
        return name + " (" + folder + ")";
    // Both empty gives an empty name.
    return name.empty() ? folder : name;
}

int size_from_text(const std::string& text)
{
    // strtol reads the leading digits, so "12abc" gives 12. Negative values and values above the
    // 32-bit maximum give 0.
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < 0 || v > 0x7fffffffL)
        return 0;
    return int(v);
}

std::string mb_text(int mb)
{
    return mb == 0 ? std::string() : std::to_string(mb) + " MB";
}

bool store_deletable(xml& catalog, int index)
{
    // Looks only at the container marked primary=yes. A missing count reads as 0, which makes the
    // store deletable.
    std::string files = utf8_at(catalog, xml::format_path("store_catalog/store[%d]/container[primary=yes]/no_of_files", index), 16);
    return std::strtol(files.c_str(), nullptr, 10) < 1;
}

ContainerButtons container_buttons(int selected, bool selected_is_primary, int count)
{
    if (selected < 0)
        return {};
    // Example: row 2, not primary, in a store of one container gives set primary on, delete off,
    // properties on.
    return {!selected_is_primary, count > 1, true};
}

int check_new_store(xml& store)
{
    // The size is checked before the containers, so a store lacking both reports the size first.
    if (number_at(store, "store/store_size") == 0)
        return 26850;
    int n = count_of(store, "store/container");
    if (n == 0)
        return 26851;
    KeepErrorCode keep;
    // This mutates the store: the first container is marked primary so the store always reaches
    // the server with one.
    if (!store.exists_h0("store/container[primary=yes]"))
        store.set_text_h0("store/container[0]/primary", "yes");
    return 0;
}

} // namespace store_rules

using namespace store_rules;

// ---- CStoreCatalogTab ---------------------------------------------------------------------------

CStoreCatalogTab::CStoreCatalogTab(QWidget* parent) : CTabPage(parent)
{
    // The root must exist before fill_admin_document fills it.
    catalog_.create_h0("store_catalog");
    DataMan::fill_admin_document(&catalog_);
    list_ = make_list(this, {{27041, 30}, {27042, 180}, {26855, 75}, {26856, 45}, {26857, 90}});
    list_->setObjectName("list26802");
    new_ = make_button(26803, this);
    delete_ = make_button(26804, this);
    properties_ = make_button(26805, this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new_);
    buttons->addWidget(delete_);
    buttons->addWidget(properties_);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);
    layout->addWidget(make_label(26806, this));
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CStoreCatalogTab::on_selection_changed);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnProperties(); });
    connect(new_, &QPushButton::clicked, this, &CStoreCatalogTab::OnNew);
    connect(delete_, &QPushButton::clicked, this, &CStoreCatalogTab::OnDelete);
    connect(properties_, &QPushButton::clicked, this, &CStoreCatalogTab::OnProperties);
    fill();
}

// Rebuilds every row from catalog_. Delete and properties are switched off at the end because a
// rebuilt list has no selection.
void CStoreCatalogTab::fill()
{
    list_->clear();
    int n = count_of(catalog_, "store_catalog/store");
    for (int i = 0; i < n; ++i) {
        auto at = [&](const char* field) { return xml::format_path("store_catalog/store[%d]/%s", i, field); };
        auto* item = new QTreeWidgetItem(list_);
        // Each row keeps its index into store_catalog/store.
        item->setData(0, Qt::UserRole, i);
        item->setText(0, plain(utf8_at(catalog_, at("store_id"), 2)));
        item->setText(1, plain(utf8_at(catalog_, at("name"), 64)));
        item->setText(2, plain(mb_text(int(number_at(catalog_, at("store_size"))))));
        item->setText(3, plain(free_percent_text(number_at(catalog_, at("free_space")), number_at(catalog_, at("undersize")),
                                                 number_at(catalog_, at("store_size")))));
        item->setText(4, plain(xml_date_text(catalog_, at("created_on"))));
    }
    fit_columns_to_texts(list_);
    widen_window_to_columns(list_);
    delete_->setEnabled(false);
    properties_->setEnabled(false);
}

void CStoreCatalogTab::refresh()
{
    // Clearing and recreating the root keeps stores that were deleted on the server from lingering
    // in the list.
    catalog_.clear();
    catalog_.create_h0("store_catalog");
    DataMan::fill_admin_document(&catalog_);
    fill();
}

void CStoreCatalogTab::on_selection_changed()
{
    int row = list_->selected_row();
    properties_->setEnabled(row >= 0);
    // Properties needs only a selection. Delete also needs an empty primary container.
    delete_->setEnabled(row >= 0 && store_deletable(catalog_, row));
}

void CStoreCatalogTab::OnNew()
{
    // A null store opens the dialog for a new store. The list is reloaded whatever the dialog's
    // result.
    CStoreDlg::Run(this, nullptr);
    refresh();
}

void CStoreCatalogTab::OnProperties()
{
    int row = list_->selected_row();
    if (row < 0)
        return;
    xml store;
    store.create_h0("store");
    {
        KeepErrorCode keep;
        // Positions the catalog on the selected store so that copy_subtree_h0 copies that store
        // into the local document.
        if (catalog_.go_to_h0("store_catalog/store", uint32_t(row)) == 0)
            store.copy_subtree_h0("store", &catalog_, "store_catalog/store");
    }
    CStoreDlg::Run(this, &store);
    store.clear();
    refresh();
}

void CStoreCatalogTab::OnDelete()
{
    int row = list_->selected_row();
    // Deletability is checked again here, since the handler can also be called directly.
    if (row < 0 || !store_deletable(catalog_, row))
        return;
    std::string id = utf8_at(catalog_, xml::format_path("store_catalog/store[%d]/store_id", row), 2);
    std::string name = utf8_at(catalog_, xml::format_path("store_catalog/store[%d]/name", row), 64);
    // The question names the store as "id - name", or by id alone when it has no name.
    std::u16string shown = utf8_to_u16(name.empty() ? id : id + " - " + name);
    // Deleting a store removes its containers on the server: the user confirms it first.
    if (ui_hooks().message_box(rc_format_args(26868, {shown}), {}, mb::YESNO | mb::ICONQUESTION | mb::DEFBUTTON2) ==
        id::YES)
        DataMan::delete_store(id.c_str());
    refresh();
}

CStoreCatalogDlg::CStoreCatalogDlg(QWidget* parent) : CTabDlg(parent)
{
    setWindowTitle(rc(26858));
    page_ = new CStoreCatalogTab(this);
    AddPage(page_, rc(26801));
    ShowFirstPage();
}

int CStoreCatalogDlg::Run(QWidget* parent)
{
    xml catalog;
    catalog.create_h0("store_catalog");
    // The fetched document serves only as a check. When it fails, no dialog opens and Rejected is
    // returned; the tab loads its own catalog.
    if (DataMan::get_store_catalog(&catalog) != 0)
        return QDialog::Rejected;
    CStoreCatalogDlg dlg(parent);
    return dlg.exec();
}

// ---- CStoreTab ----------------------------------------------------------------------------------

CStoreTab::CStoreTab(WorkingDocument* doc, QWidget* parent) : CTabPage(parent), doc_(doc)
{
    xml& w = doc_->work();
    {
        KeepErrorCode keep;
        // A store counts as new only when it has no name, size, creation date or container. A copy
        // of a catalog store always has some of these.
        is_new_ = !w.exists_h0("store/name") && !w.exists_h0("store/store_size") && !w.exists_h0("store/created_on") &&
                  !w.exists_h0("store/container");
    }
    auto* grid = new QGridLayout;
    // Each pair is a label resource id and the id of the field beside it.
    const std::pair<uint32_t, int> rows[] = {{26810, 26811}, {26812, 26813}, {26814, 26815}, {26816, 26817}};
    int r = 0;
    for (auto [label, id] : rows) {
        grid->addWidget(make_label(label, this), r, 0);
        grid->addWidget(make_field(id, this), r++, 1);
    }
    field(26811)->setMaxLength(64);
    field(26811)->setText(to_qstring(doc_->text("store/name", 64)));
    field(26815)->setReadOnly(true);
    field(26817)->setReadOnly(true);
    // An existing store's size is fixed, and its free share and creation date come from the
    // document. A new store gets an editable size and today's date.
    if (!is_new_) {
        field(26813)->setText(plain(mb_text(int(number_at(w, "store/store_size")))));
        field(26813)->setReadOnly(true);
        field(26815)->setText(plain(free_percent_text(number_at(w, "store/free_space"), number_at(w, "store/undersize"),
                                                      number_at(w, "store/store_size"))));
        field(26817)->setText(plain(xml_date_text(w, "store/created_on")));
    } else {
        field(26813)->setMaxLength(128);
        field(26817)->setText(plain(today_text()));
    }
    auto* check = make_button(26818, this);
    grid->addWidget(check, r++, 1, Qt::AlignRight);
    list_ = make_list(this, {{26852, 18}, {26860, 160}, {26855, 70}, {26857, 90}});
    list_->setObjectName("list26808");
    auto* buttons = new QHBoxLayout;
    for (uint32_t id : {26820u, 26821u, 26822u, 26823u})
        buttons->addWidget(make_button(id, this));
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(make_label(26862, this));
    layout->addWidget(make_label(26819, this));
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);
    // The consistency check is offered only for a store that already exists.
    if (is_new_)
        check->hide();
    connect(check, &QPushButton::clicked, this, &CStoreTab::OnConsistencyCheck);
    connect(button(26820), &QPushButton::clicked, this, &CStoreTab::OnNewContainer);
    connect(button(26821), &QPushButton::clicked, this, &CStoreTab::OnSetAsPrimary);
    connect(button(26822), &QPushButton::clicked, this, &CStoreTab::OnDeleteContainer);
    connect(button(26823), &QPushButton::clicked, this, &CStoreTab::OnContainerProperties);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CStoreTab::on_selection_changed);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnContainerProperties(); });
    fill();
}

QLineEdit* CStoreTab::field(int id) const
{
    // Null when no field with this id was made on this tab.
    return findChild<QLineEdit*>(QString("field%1").arg(id));
}

QPushButton* CStoreTab::button(int id) const
{
    return findChild<QPushButton*>(QString("button%1").arg(id));
}

// Remembers the selected container by its shown name and, after the rebuild, reselects the first
// row with the same name. With duplicate names, that is the first match.
void CStoreTab::fill()
{
    QString remembered;
    if (int row = list_->selected_row(); row >= 0)
        remembered = list_->topLevelItem(row)->text(1);
    list_->clear();
    xml& w = doc_->work();
    int n = count_of(w, "store/container");
    int select = -1;
    for (int i = 0; i < n; ++i) {
        auto at = [&](const char* field) { return xml::format_path("store/container[%d]/%s", i, field); };
        auto* item = new QTreeWidgetItem(list_);
        // An asterisk marks the primary container.
        item->setText(0, utf8_at(w, at("primary"), 8) == "yes" ? "*" : " ");
        item->setText(1, plain(container_display_name(utf8_at(w, at("name"), 64), utf8_at(w, at("path"), 1024))));
        item->setText(2, plain(mb_text(int(number_at(w, at("container_size"))))));
        item->setText(3, plain(xml_date_text(w, at("created_on"))));
        if (select < 0 && !remembered.isEmpty() && item->text(1) == remembered)
            select = i;
    }
    fit_columns_to_texts(list_);
    widen_window_to_columns(list_);
    if (select >= 0)
        list_->select_row(select);
    // Called even when nothing is reselected, so the buttons always match the current selection.
    on_selection_changed();
}

void CStoreTab::on_selection_changed()
{
    int row = list_->selected_row();
    xml& w = doc_->work();
    bool primary = row >= 0 && utf8_at(w, xml::format_path("store/container[%d]/primary", row), 8) == "yes";
    ContainerButtons b = container_buttons(row, primary, count_of(w, "store/container"));
    button(26821)->setEnabled(b.set_primary);
    button(26822)->setEnabled(b.remove);
    button(26823)->setEnabled(b.properties);
}

void CStoreTab::refresh_store()
{
    // Only a store that has an id on the server is refetched. A new store keeps its locally
    // collected containers.
    if (!doc_->text("store/store_id", 2).empty())
        DataMan::fill_admin_document(&doc_->work());
}

std::string CStoreTab::selected_container_id()
{
    int row = list_->selected_row();
    if (row < 0)
        return {};
    xml& w = doc_->work();
    char id[17] = "";
    KeepErrorCode keep;
    // Reads the container's __id__ attribute, up to 16 characters. A missing attribute gives an
    // empty id, which makes callers do nothing.
    if (w.get_attr_h0(xml::format_path("store/container[%d]/__id__", row), id, sizeof id) != 0)
        id[0] = 0;
    return id;
}

void CStoreTab::OnConsistencyCheck()
{
    int rc;
    {
        // The wait cursor covers only the server call, so it is gone before the result message
        // shows.
        WaitCursor wait;
        rc = DataMan::check_store_consistency(nullptr);
    }
    if (rc == 0)
        ui_hooks().message_box(rc_text(26809), {}, mb::OK | mb::ICONINFORMATION);
}

void CStoreTab::OnNewContainer()
{
    // Writes the page's fields into the working store first, because the container dialog reads
    // that same store and, for a store not yet on the server, copies its own version back over it.
    SavePage();
    CContainerDlg dlg(this, &doc_->work(), -1);
    dlg.exec();
    refresh_store();
    fill();
}

void CStoreTab::OnContainerProperties()
{
    int row = list_->selected_row();
    if (row < 0)
        return;
    SavePage();
    CContainerDlg dlg(this, &doc_->work(), row);
    dlg.exec();
    refresh_store();
    fill();
}

void CStoreTab::OnSetAsPrimary()
{
    std::string store = utf8_at(doc_->work(), "store/store_id", 2), container = selected_container_id();
    // A store without an id, or a row without a container id, does nothing. This covers every
    // container of a new store.
    if (store.empty() || container.empty())
        return;
    DataMan::set_as_primary_container(store.c_str(), container.c_str());
    // The wait cursor covers only the refetch and the list rebuild after the server call.
    WaitCursor wait;
    refresh_store();
    fill();
}

void CStoreTab::OnDeleteContainer()
{
    std::string store = utf8_at(doc_->work(), "store/store_id", 2), container = selected_container_id();
    if (store.empty() || container.empty())
        return;
    int row = list_->selected_row();
    xml& w = doc_->work();
    std::string name = utf8_at(w, xml::format_path("store/container[%d]/name", row), 64);
    std::string folder = container_folder(utf8_at(w, xml::format_path("store/container[%d]/path", row), 1024));
    std::u16string shown = utf8_to_u16(delete_question_name(name, folder));
    if (ui_hooks().message_box(rc_format_args(26867, {shown}), {}, mb::YESNO | mb::ICONQUESTION) != id::YES)
        return;
    DataMan::delete_container(store.c_str(), container.c_str());
    refresh_store();
    fill();
}

void CStoreTab::SavePage()
{
    // The name is cut to 64 characters, matching the field's limit.
    std::u16string name = to_u16(field(26811)->text().left(64));
    // For an existing store only the name is saved, through set_text, so that has_changes can
    // later decide whether to send it.
    if (!is_new_) {
        doc_->set_text("store/name", name);
        return;
    }
    xml& w = doc_->work();
    w.set_wide_text_h0("store/name", name.c_str());
    // Text that is not a number saves size 0, which check_new_store then rejects at OK.
    w.set_int_h0("store/store_size", size_from_text(field(26813)->text().left(128).toStdString()));
}

// ---- CStoreDlg ----------------------------------------------------------------------------------

CStoreDlg::CStoreDlg(QWidget* parent, xml* store) : CTabDlg(parent), doc_(store, "store")
{
    doc_.work().remove_diff_h0();
    std::u16string caption = rc_text(26859);
    caption += u" - ";
    std::u16string id = doc_.text("store/store_id", 2);
    // Caption: "title - id - 'name'" for a known store, or "title - " plus the new-store text when
    // there is no store or it has no id.
    if (store && !id.empty()) {
        caption += id;
        std::u16string name = doc_.text("store/name", 64);
        if (!name.empty())
            caption += u" - '" + name + u"'";
    } else {
        caption += rc_text(26861);
    }
    setWindowTitle(to_qstring(caption));
    place_near_owner(this, parent);
    page_ = new CStoreTab(&doc_, this);
    AddPage(page_, rc(26807));
    ShowFirstPage();
}

int CStoreDlg::Run(QWidget* parent, xml* store)
{
    CStoreDlg dlg(parent, store);
    return dlg.exec();
}

void CStoreDlg::OnOK()
{
    // Fields are saved before anything is checked or sent. Every failure returns early and leaves
    // the dialog open.
    page_->SavePage();
    xml& w = doc_.work();
    if (page_->is_new()) {
        if (int problem = check_new_store(w)) {
            ui_hooks().message_box(rc_text(uint32_t(problem)), {}, mb::OK | mb::ICONEXCLAMATION);
            return;
        }
        if (DataMan::new_store(&w) != 0)
            return;
        accept();
        return;
    }
    // An unchanged existing store sends nothing to the server. A failed modify keeps the dialog
    // open without committing.
    if (doc_.has_changes()) {
        std::string id = u16_to_utf8(doc_.text("store/store_id", 2));
        if (DataMan::modify_store(id.c_str(), doc_.text("store/name", 64).c_str()) != 0)
            return;
        doc_.commit();
    }
    accept();
}

// ---- CContainerTab ------------------------------------------------------------------------------

CContainerTab::CContainerTab(WorkingDocument* doc, int index, QWidget* parent)
    : CTabPage(parent), doc_(doc), index_(index)
{
    xml& w = doc_->work();
    auto* grid = new QGridLayout(this);
    const std::pair<uint32_t, int> rows[] = {{26854, 26811}, {26816, 26813}, {26832, 26815}, {26853, 26817},
                                             {26814, 26833}, {26866, 26864}, {26865, 26863}};
    int r = 0;
    for (auto [label, id] : rows) {
        grid->addWidget(make_label(label, this), r, 0);
        grid->addWidget(make_field(id, this), r++, 1);
        // A note line is inserted under the folder field, which moves every later row down by one.
        if (id == 26815)
            grid->addWidget(make_label(26834, this), r++, 1);
    }
    // The last note spans both columns, and the stretch below keeps the rows at the top.
    grid->addWidget(make_label(26835, this), r++, 0, 1, 2);
    grid->setRowStretch(r, 1);
    field(26811)->setMaxLength(64);
    field(26815)->setMaxLength(1024);
    for (int id : {26817, 26833, 26864, 26863})
        field(id)->setReadOnly(true);
    if (index_ < 0) {
        field(26813)->setText(plain(today_text()));
        field(26813)->setReadOnly(true);
        // For a new container, this note shows only when the store already has containers.
        note(26835)->setVisible(count_of(w, "store/container") > 0);
        return;
    }
    auto at = [&](const char* f) { return xml::format_path("store/container[%d]/%s", index_, f); };
    field(26811)->setText(to_qstring(doc_->text(at("name"), 64)));
    field(26813)->setText(plain(xml_date_text(w, at("created_on"))));
    double total = number_at(w, at("drive_total_size")), free = number_at(w, at("drive_free_size"));
    // A drive total of 0 leaves both drive fields empty. Example: free 250 of total 1000 shows
    // "25%".
    if (total != 0) {
        field(26817)->setText(plain(mb_text(int(total))));
        if (free != 0)
            field(26833)->setText(QString("%1%").arg(int(free * 100 / total)));
    }
    if (int files = int(number_at(w, at("no_of_files"))); files != 0)
        field(26864)->setText(QString::number(files));
    field(26863)->setText(plain(used_size_text(number_at(w, at("used_size")), number_at(w, at("undersize")))));
    // Only the folder part of the stored path is shown.
    field(26815)->setText(plain(container_folder(utf8_at(w, at("path"), 1024))));
    for (int id : {26813, 26815})
        field(id)->setReadOnly(true);
    note(26835)->hide();
}

QLineEdit* CContainerTab::field(int id) const
{
    return findChild<QLineEdit*>(QString("field%1").arg(id));
}

QLabel* CContainerTab::note(int id) const
{
    return findChild<QLabel*>(QString("label%1").arg(id));
}

void CContainerTab::SavePage()
{
    std::u16string name = to_u16(field(26811)->text().left(64));
    // For an existing container only the name is saved.
    if (index_ >= 0) {
        doc_->set_text(xml::format_path("store/container[%d]/name", index_), name);
        return;
    }
    xml& w = doc_->work();
    // Each call appends a new container at the end. CContainerDlg::OnOK removes it again on every
    // failing path, so retries do not pile up entries.
    w.append_h0("store/container");
    int last = count_of(w, "store/container") - 1;
    auto at = [&](const char* f) { return xml::format_path("store/container[%d]/%s", last, f); };
    w.set_attr_h0(at("type"), "directory");
    if (!name.empty())
        w.set_wide_text_h0(at("name"), name.c_str());
    std::u16string folder = to_u16(field(26815)->text().left(1024));
    if (!folder.empty()) {
        char16_t joined[PATH_BUF_UNITS];
        // When the join fails, no path is set, and OnOK then treats the container as having an
        // empty path.
        if (path_join(joined, folder.c_str(), u"OsmundelContainer"))
            w.set_wide_text_h0(at("path"), joined);
    }
    SysTime today = *time_today();
    w.set_date_h0(at("created_on"), &today);
}

// ---- CContainerDlg ------------------------------------------------------------------------------

CContainerDlg::CContainerDlg(QWidget* parent, xml* store, int index)
    : CTabDlg(parent), store_(store), doc_(store, "store"), index_(index)
{
    doc_.work().remove_diff_h0();
    std::u16string caption = rc_text(26860);
    caption += u" - ";
    if (index_ < 0) {
        caption += rc_text(26861);
    } else {
        caption += doc_.text("store/store_id", 2) + u" [" + utf8_to_u16(std::to_string(index_)) + u"]";
        std::u16string name = doc_.text(xml::format_path("store/container[%d]/name", index_), 64);
        if (!name.empty())
            caption += u" - '" + name + u"'";
    }
    setWindowTitle(to_qstring(caption));
    place_near_owner(this, parent);
    page_ = new CContainerTab(&doc_, index_, this);
    AddPage(page_, rc(26825));
    ShowFirstPage();
}

void CContainerDlg::OnOK()
{
    page_->SavePage();
    xml& w = doc_.work();
    std::string store_id = u16_to_utf8(doc_.text("store/store_id", 2));
    // For an existing container, changes are committed locally when the store has no id yet.
    // Otherwise they go to the server through modify_container first, and a failure keeps the
    // dialog open.
    if (index_ >= 0) {
        // A store not yet on the server takes its containers' names with "new_store".
        if (doc_.has_changes() && store_id.empty()) {
            doc_.commit();
        } else if (doc_.has_changes()) {
            std::string container_id;
            {
                char id[17] = "";
                KeepErrorCode keep;
                if (w.get_attr_h0(xml::format_path("store/container[%d]/__id__", index_), id, sizeof id) == 0)
                    container_id = id;
            }
            std::u16string name = doc_.text(xml::format_path("store/container[%d]/name", index_), 64);
            if (DataMan::modify_container(store_id.c_str(), container_id.c_str(), name.c_str()) != 0)
                return;
            doc_.commit();
        }
        accept();
        return;
    }
    // The new container is the last one, appended by SavePage just before.
    int last = count_of(w, "store/container") - 1;
    std::string last_path = xml::format_path("store/container[%d]", last);
    std::string path = utf8_at(w, (last_path + "/path").c_str(), 1024);
    // Trailing spaces are trimmed, so a path of only spaces counts as empty.
    while (!path.empty() && path.back() == ' ')
        path.pop_back();
    if (path.empty()) {
        // The appended container is removed and the no-container message is reused.
        w.remove_h0(last_path.c_str());
        ui_hooks().message_box(rc_text(26851), {}, mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    if (!store_id.empty()) {
        xml container;
        container.create_h0("container");
        container.copy_subtree_h0("container", &w, last_path.c_str());
        // The dialog is disabled during the server call so it cannot be used until the call
        // returns.
        setEnabled(false);
        int rc = DataMan::new_container(store_id.c_str(), &container);
        setEnabled(true);
        if (rc != 0) {
            // After a server failure the appended container is removed, so a later OK appends a
            // fresh one.
            w.remove_h0(last_path.c_str());
            return;
        }
        accept();
        return;
    }
    // For a store not on the server, the container gets its index as __id__. The whole working
    // store is then copied back into the store page's document, since nothing is sent before the
    // store dialog's OK.
    w.set_attr_h0((last_path + "/__id__").c_str(), std::to_string(last).c_str());
    store_->copy_subtree_h0("store", &w, "store");
    accept();
}
