// The user data dialog and its rights page: see UserDataDlg.h.
#include "client/dialogs/UserDataDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/LoginProfile.h"
#include "client/dialogs/PersonDataTab.h"
#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// The longest client name read into the second column of the vault list; VAULT_LIST below caps
// that column with it.
constexpr std::size_t CLIENT_NAME_CHARS = 64;

// A DataMan text of the session, empty when there is none; the error code is left as it was.
std::string session_text(int (*get)(char16_t*, std::size_t))
{
    // 65 slots hold at most 64 characters plus the terminator, and the same 65 is passed as the
    // capacity.
    char16_t buf[65] = {};
    int saved = get_error_code();
    // A nonzero result clears the first character, so a failed read gives an empty string even if
    // the getter wrote part of a text.
    if (get(buf, 65) != 0)
        buf[0] = 0;
    set_error_code(saved);
    return u16_to_utf8(buf);
}

// Reads the text at path, capped at max_chars characters, and converts it to UTF-8. The result can
// then be compared with the std::string ids from the session and from system_vault.
std::string utf8_at(xml& doc, const std::string& path, std::size_t max_chars)
{
    return u16_to_utf8(xml_text_or_empty(doc, path.c_str(), max_chars));
}

// An empty id counts as no system vault without asking DataMan. The saved error code is put back
// so that the check leaves the caller's error state as it was.
bool system_vault(const std::string& id)
{
    int saved = get_error_code();
    bool system = !id.empty() && DataMan::is_system_ledrin(id.c_str());
    set_error_code(saved);
    return system;
}

} // namespace

// ---- Sorted record lists ------------------------------------------------------------------------

void ListSort::click(int clicked_column)
{
    // Example: with column 0 ascending, a click on 0 gives 0 descending, and a second click on 0
    // gives 0 ascending again. A click on 1 then gives column 1 ascending.
    if (clicked_column == column)
        ascending = !ascending;
    else {
        column = clicked_column;
        ascending = true;
    }
}

// Works on a copy, so the numbering and the sort never touch doc. Each record is stamped with its
// document position before sorting, so every row keeps its original position. Example: records A,
// C, B get 0, 1, 2; an ascending sort yields A(0), B(2), C(1). vault_id and user_text turn that
// number back into "item[index]".
std::vector<ListRow> sorted_records(xml& doc, const RecordListSpec& spec, const ListSort& sort,
                                    const std::function<bool(xml&)>& openable)
{
    std::vector<ListRow> rows;
    int saved = get_error_code();
    xml copy;
    // The root is created even when doc has none, so a missing root yields an empty row list
    // instead of a failed walk.
    copy.create_h0(spec.root);
    if (doc.exists_h0(spec.root))
        copy.copy_subtree_h0(spec.root, &doc, spec.root);
    const std::string items = std::string(spec.root) + "/" + spec.item;
    const std::string index_path = items + "/" + spec.index_key;
    int n = 0;
    // first_h0/next_h0 return 0 while a record is current. set_int_h0 on the plain items path
    // writes into that current record.
    for (int w = copy.first_h0(items.c_str()); w == 0; w = copy.next_h0(items.c_str()))
        copy.set_int_h0(index_path.c_str(), n++);
    // Any sort column other than 1, including a stray value, sorts by the first key.
    int column = sort.column == 1 ? 1 : 0;
    copy.sort_h0(items.c_str(), spec.keys[column], sort.ascending ? 0u : unsigned(xml::SORT_DESCENDING));
    for (int w = copy.first_h0(items.c_str()); w == 0; w = copy.next_h0(items.c_str())) {
        ListRow row;
        row.first = xml_text_or_empty(copy, (items + "/" + spec.keys[0]).c_str(), spec.chars[0]);
        row.second = xml_text_or_empty(copy, (items + "/" + spec.keys[1]).c_str(), spec.chars[1]);
        // If the index element cannot be read, index stays -1. The row then behaves like one that
        // may not be opened.
        int index = -1;
        copy.get_int_h0(index_path.c_str(), &index);
        // The callback sees the copy with its cursor on this record; a refusal stores -1, which
        // show_records greys and locks.
        row.index = openable(copy) ? index : -1;
        rows.push_back(std::move(row));
    }
    // Missing elements read during the walk do not leak an error code to the caller.
    set_error_code(saved);
    return rows;
}

void show_records(CSelListCtrl* list, const std::vector<ListRow>& rows, int select_index, const ListSort& sort)
{
    // The list is rebuilt from scratch on every call. The selection is found again by record
    // index, so the same record stays selected after re-sorting.
    list->clear();
    QTreeWidgetItem* selected = nullptr;
    // Locked rows use the palette's disabled text colour, so they match other greyed widgets.
    QBrush grey = list->palette().brush(QPalette::Disabled, QPalette::Text);
    for (const ListRow& r : rows) {
        auto* item = new QTreeWidgetItem(list);
        item->setText(0, to_qstring(r.first));
        item->setText(1, to_qstring(r.second));
        item->setData(0, Qt::UserRole, r.index);
        if (r.index < 0) {
            // Without the selectable flag a locked row cannot become the selection, so a click on
            // it never reaches the rights or buttons code.
            item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
            item->setForeground(0, grey);
            item->setForeground(1, grey);
        } else if (r.index == select_index)
            selected = item;
    }
    list->header()->setSortIndicatorShown(true);
    list->header()->setSortIndicator(sort.column, sort.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    // Long login names and names show whole.
    fit_columns_to_texts(list);
    widen_window_to_columns(list);
    // Nothing is selected when select_index is -1 or matches no openable row.
    if (selected) {
        list->setCurrentItem(selected);
        list->scrollToItem(selected);
    }
}

CSelListCtrl* make_record_list(QWidget* parent)
{
    auto* list = new CSelListCtrl(parent);
    list->setRootIsDecorated(false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setAllColumnsShowFocus(true);
    list->setHeaderLabels({to_qstring(rc_text(27041)), to_qstring(rc_text(27042))});
    list->setColumnWidth(0, 110);
    list->setColumnWidth(1, 210);
    list->header()->setSectionsClickable(true);
    return list;
}

// An out-of-range row, including -1 when nothing is selected, gives -1 like a locked row.
int record_index(CSelListCtrl* list, int row)
{
    if (row < 0 || row >= list->topLevelItemCount())
        return -1;
    return list->topLevelItem(row)->data(0, Qt::UserRole).toInt();
}

// ---- Rules --------------------------------------------------------------------------------------

AdminViewer AdminViewer::current()
{
    int saved = get_error_code();
    // Each DataMan query may set the error code; it is restored once after all three.
    AdminViewer v{DataMan::has_admin_right(), DataMan::is_cur_ledrin_manager(), DataMan::is_cur_ledrin_support()};
    set_error_code(saved);
    return v;
}

// Three cases: both kinds, only system vaults, and everything else. Example: heading(0, 0) and
// heading(0, 3) both return the third text.
uint32_t UserRightsRules::heading(int system_vaults, int other_vaults)
{
    if (system_vaults > 0 && other_vaults > 0)
        return 26364;
    if (system_vaults > 0)
        return 26363;
    return 26362;
}

bool UserRightsRules::row_openable(const AdminViewer& v, bool is_current_vault)
{
    return v.manager_or_support() || is_current_vault;
}

bool UserRightsRules::checks_enabled(bool editable, const AdminViewer& v, bool row_is_system_vault)
{
    // Admins may change rights in any vault; managers and support only in non-system vaults;
    // nobody may when editable is false. Example: editable, manager, system row gives false.
    return editable && (v.admin || (v.manager_or_support() && !row_is_system_vault));
}

// Only ASCII letters are lowered, and the whole text must match. So "YES" and "True" count, but "
// yes", "1" and an empty text do not.
bool UserRightsRules::is_true(std::string_view text)
{
    std::string lower;
    for (char c : text)
        lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "y" || lower == "yes" || lower == "true";
}

uint32_t UserRightsRules::check(std::u16string_view name, std::u16string_view login_name)
{
    // The name is checked first, so with both fields empty the name message is returned.
    if (name.empty())
        return 26515;
    if (login_name.empty())
        return 26516;
    return 0;
}

// ---- CUserRightsTab -----------------------------------------------------------------------------

namespace {

// Vault records "user/ledrin" show their login name and client name and are numbered through
// "ledrin_list_index".
const RecordListSpec VAULT_LIST = {"user", "ledrin", {"ledrin_login_name", "client_name"},
                                   {LoginProfile::LOGIN_CHARS, CLIENT_NAME_CHARS}, "ledrin_list_index"};

QLabel* plain_label(uint32_t id, QWidget* parent)
{
    auto* l = new QLabel(to_qstring(rc_text(id)), parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

} // namespace

CUserRightsTab::CUserRightsTab(WorkingDocument* user, WorkingDocument* rights, bool editable, QWidget* parent)
    : CTabPage(parent), user_(user), rights_(rights), editable_(editable), viewer_(AdminViewer::current())
{
    // The check boxes start disabled and unchecked, and the key manager box stays hidden; only
    // on_selection_changed enables them for a chosen row.
    login_ = new QLineEdit(this);
    login_->setMaxLength(int(LoginProfile::LOGIN_CHARS));
    keep_login_name_rule(login_); // the login dialog types names by the same rule
    name_ = new QLineEdit(this);
    name_->setMaxLength(int(LoginProfile::USER_NAME_CHARS));
    auto* group = new QGroupBox(to_qstring(rc_text(26367)), this);
    admin_ = new QCheckBox(to_qstring(rc_text(26368)), group);
    key_manager_ = new QCheckBox(to_qstring(rc_text(26369)), group);
    write_ = new QCheckBox(to_qstring(rc_text(26370)), group);
    key_manager_->hide();
    for (QCheckBox* b : {admin_, key_manager_, write_})
        b->setEnabled(false);
    note_ = plain_label(26371, group);
    note_->setWordWrap(true);
    auto* g = new QVBoxLayout(group);
    g->addWidget(admin_);
    g->addWidget(key_manager_);
    g->addWidget(write_);
    g->addWidget(note_);
    g->addStretch(1);

    // The heading counts the user's system vaults and the others.
    xml& w = user_->work();
    // Each vault record is counted as system or other by its id, for the heading text chosen
    // below.
    int system = 0, other = 0;
    int saved = get_error_code();
    for (int r = w.first_h0("user/ledrin"); r == 0; r = w.next_h0("user/ledrin"))
        (system_vault(utf8_at(w, "user/ledrin/ledrin_id", LoginProfile::LOGIN_CHARS)) ? system : other)++;
    set_error_code(saved);
    heading_ = plain_label(UserRightsRules::heading(system, other), this);

    name_->setText(to_qstring(user_->text("user/name", LoginProfile::USER_NAME_CHARS)));
    std::u16string login = user_->text("user/user_login_name", LoginProfile::LOGIN_CHARS);
    // A user that already has a login name keeps it: the field becomes read-only and takes no
    // focus. Only a new user's login name can be typed.
    if (!login.empty()) {
        login_->setText(to_qstring(login));
        login_->setReadOnly(true);
        login_->setFocusPolicy(Qt::NoFocus);
    }
    if (!editable_) {
        name_->setReadOnly(true);
        name_->setFocusPolicy(Qt::NoFocus);
    }

    list_ = make_record_list(this);
    // Both connections exist before fill, whose signal blocker keeps its rebuild from reaching
    // on_selection_changed.
    connect(list_->header(), &QHeaderView::sectionClicked, this, &CUserRightsTab::column_clicked);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CUserRightsTab::on_selection_changed);

    auto* layout = new QGridLayout(this);
    layout->addWidget(plain_label(26303, this), 0, 0);
    layout->addWidget(login_, 0, 1);
    layout->addWidget(plain_label(26326, this), 1, 0);
    layout->addWidget(name_, 1, 1);
    layout->addWidget(heading_, 2, 0, 1, 2);
    layout->addWidget(list_, 3, 0, 1, 2);
    layout->addWidget(group, 3, 2);
    layout->setColumnStretch(1, 1);

    // The list is filled with nothing selected; afterwards the row of the session's current vault
    // is selected if it is openable.
    fill();
    std::string current = session_text(DataMan::get_cur_ledrin_login_name);
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        if (!current.empty() && list_->topLevelItem(i)->text(0) == QString::fromStdString(current) &&
            record_index(list_, i) >= 0) {
            list_->select_row(i);
            break;
        }
}

std::string CUserRightsTab::vault_id(int index)
{
    // The index is the record's document position from sorted_records, so "user/ledrin[index]"
    // addresses the original record whatever the sort order.
    if (index < 0)
        return {};
    return utf8_at(user_->work(), "user/ledrin[" + std::to_string(index) + "]/ledrin_id", LoginProfile::LOGIN_CHARS);
}

void CUserRightsTab::fill()
{
    // The selected record's document position is remembered so that show_records selects it again
    // after re-sorting.
    int remembered = record_index(list_, list_->selected_row());
    std::string current = session_text(DataMan::get_cur_ledrin_id);
    AdminViewer v = viewer_;
    // A row opens when the viewer may open every vault or its ledrin_id equals the session's
    // current vault id; an empty session id matches nothing.
    auto rows = sorted_records(user_->work(), VAULT_LIST, sort_, [&](xml& record) {
        std::string id = utf8_at(record, "user/ledrin/ledrin_id", LoginProfile::LOGIN_CHARS);
        return UserRightsRules::row_openable(v, !current.empty() && id == current);
    });
    // Blocks itemSelectionChanged while the list is cleared and refilled. Otherwise
    // on_selection_changed would store and reset the boxes mid-rebuild; shown_index_ stays on the
    // record whose boxes are still shown.
    QSignalBlocker block(list_);
    show_records(list_, rows, remembered, sort_);
}

void CUserRightsTab::column_clicked(int column)
{
    sort_.click(column);
    // The shown boxes are written into the rights document before the list is rebuilt.
    store_rights(shown_index_);
    fill();
}

void CUserRightsTab::store_rights(int index)
{
    std::string id = vault_id(index);
    // No index or an id containing ']' writes nothing, since such an id would end the path's
    // predicate early.
    if (id.empty() || id.find(']') != std::string::npos)
        return;
    std::string entry = "rights/user_rights[ledrin_id=" + id + "]";
    int saved = get_error_code();
    // Only an existing user_rights entry for the vault is updated; a vault without one gets no
    // entry from here.
    if (rights_->work().exists_h0(entry.c_str())) {
        rights_->set_text_utf8((entry + "/admin_right").c_str(), admin_->isChecked() ? "yes" : "no");
        rights_->set_text_utf8((entry + "/key_manager_right").c_str(), key_manager_->isChecked() ? "yes" : "no");
        // The write right is stored as "w", and "r" when the box is clear.
        rights_->set_text_utf8((entry + "/ledrin_right").c_str(), write_->isChecked() ? "w" : "r");
    }
    set_error_code(saved);
}

void CUserRightsTab::on_selection_changed()
{
    int index = record_index(list_, list_->selected_row());
    // Reselecting the shown record does nothing, so its boxes are neither stored nor reset.
    if (index == shown_index_)
        return;
    // The old row's boxes are saved before they are cleared; the new row is loaded only after
    // that.
    if (shown_index_ >= 0) {
        store_rights(shown_index_);
        for (QCheckBox* b : {admin_, key_manager_, write_}) {
            b->setEnabled(false);
            b->setChecked(false);
        }
    }
    shown_index_ = index;
    // A locked or missing row leaves the boxes cleared and disabled.
    if (index < 0)
        return;
    std::string id = vault_id(index);
    bool system = system_vault(id);
    bool enabled = UserRightsRules::checks_enabled(editable_, viewer_, system);
    for (QCheckBox* b : {admin_, key_manager_, write_})
        b->setEnabled(enabled);
    // System vault rows hide the write box and its note.
    write_->setVisible(!system);
    note_->setVisible(!system);
    key_manager_->hide();
    std::string entry = "rights/user_rights[ledrin_id=" + id + "]";
    xml& r = rights_->work();
    // The lambda runs only when the id is safe for the predicate. A missing entry is a normal
    // case, so its error code is restored.
    bool found = id.find(']') == std::string::npos && [&] {
        int saved = get_error_code();
        bool e = r.exists_h0(entry.c_str());
        set_error_code(saved);
        return e;
    }();
    // Without an entry every box is unchecked. Values are read up to 8 characters.
    admin_->setChecked(found && UserRightsRules::is_true(utf8_at(r, entry + "/admin_right", 8)));
    key_manager_->setChecked(found && UserRightsRules::is_true(utf8_at(r, entry + "/key_manager_right", 8)));
    // Checked when the text starts with 'w': "w" checks it, while "r" or an empty text do not.
    write_->setChecked(found && utf8_at(r, entry + "/ledrin_right", 8).rfind('w', 0) == 0);
}

void CUserRightsTab::SavePage()
{
    // Both fields are cut to their limits and written back, even when the login field is
    // read-only.
    user_->set_text("user/user_login_name", to_u16(login_->text().left(int(LoginProfile::LOGIN_CHARS))));
    user_->set_text("user/name", to_u16(name_->text().left(int(LoginProfile::USER_NAME_CHARS))));
    // The selected row's boxes are stored, since leaving the page may not change the selection.
    store_rights(record_index(list_, list_->selected_row()));
}

void CUserRightsTab::LoadPage()
{
    // The name is read again from the shared user document each time the page is shown.
    name_->setText(to_qstring(user_->text("user/name", LoginProfile::USER_NAME_CHARS)));
    name_->setFocus();
}

// ---- CUserDataDlg -------------------------------------------------------------------------------

CUserDataDlg::CUserDataDlg(QWidget* parent, xml* user, xml* rights, bool editable)
    : CTabDlg(parent), user_(user, "user"), rights_(rights, "rights"), editable_(editable)
{
    // A user_id means an existing user; its absence selects the title for a new one.
    bool existing = !user_.text("user/user_id", 16).empty();
    setWindowTitle(to_qstring(rc_text(existing ? 26535 : 26537)));
    if (parent) {
        QWidget* owner = parent->window();
        // The dialog is placed 25 pixels right of and below the owner window's top-left corner.
        move(owner->pos() + QPoint(25, 25));
    }
    // Both pages get the same working user document, so an edit on either page goes into one copy.
    person_ = new CPersonDataTab(&user_, "user", this);
    rights_tab_ = new CUserRightsTab(&user_, &rights_, editable_, this);
    AddPage(person_, to_qstring(rc_text(26538)));
    AddPage(rights_tab_, to_qstring(rc_text(26358)));
    // A read-only dialog disables the whole personal data page; the rights page handles editable
    // itself.
    if (!editable_)
        person_->setEnabled(false);
    ShowFirstPage();
}

int CUserDataDlg::Run(QWidget* parent, xml* user, xml* rights, bool editable)
{
    CUserDataDlg dlg(parent, user, rights, editable);
    return dlg.exec();
}

void CUserDataDlg::show_tab(int index, uint32_t message)
{
    tab_widget()->setCurrentIndex(index); // hides (saves) the page shown and shows the other
    ui_hooks().message_box(rc_text(message), {}, mb::OK | mb::ICONEXCLAMATION);
}

void CUserDataDlg::OnOK()
{
    // Only the visible page is saved here; the other page was saved when it was hidden.
    if (CTabPage* page = CurrentPage())
        page->SavePage();
    if (uint32_t message = UserRightsRules::check(user_.text("user/name", LoginProfile::USER_NAME_CHARS),
                                                  user_.text("user/user_login_name", LoginProfile::LOGIN_CHARS))) {
        // A missing name switches to the first page and a missing login name to the second, so the
        // message shows beside the empty field.
        show_tab(message == 26515 ? 0 : 1, message);
        return;
    }
    std::u16string user_id = user_.text("user/user_id", 16);
    if (!user_id.empty()) {
        // The user data is sent and committed before the rights. If the rights then fail, a retry
        // sends only the rights, because the committed user data has no changes left.
        if (user_.has_changes()) {
            if (DataMan::modify_user_data(&user_.work()) != 0)
                return; // shown; the edits stay for another try
            user_.commit();
        }
        if (rights_.has_changes()) {
            if (DataMan::modify_user_rights(user_id.c_str(), &rights_.work()) != 0)
                return;
            rights_.commit();
        }
    } else {
        // A new user is created in the vault named in the user document. A buffer of 17 takes an
        // id of up to 16 characters.
        std::u16string vault = user_.text("user/ledrin/ledrin_login_name", LoginProfile::LOGIN_CHARS);
        char16_t new_id[17] = {};
        if (DataMan::new_user(vault.c_str(), &user_.work(), &rights_.work(), new_id, 17) != 0)
            return;
        // The new id goes into the committed user document, so the caller's document holds it
        // after OK.
        user_.work().set_wide_text_h0("user/user_id", new_id);
        user_.commit();
        rights_.commit();
    }
    // Both working copies are cleared before accept; reject clears them as well.
    user_.clear();
    rights_.clear();
    accept();
}

void CUserDataDlg::reject()
{
    user_.clear();
    rights_.clear();
    CTabDlg::reject();
}
