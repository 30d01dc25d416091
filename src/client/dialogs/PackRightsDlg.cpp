// The rights and properties dialog: see PackRightsDlg.h.
#include "client/dialogs/PackRightsDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/CreatePackDlg.h"
#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdio>
#include <map>

namespace {

// Converts the text to UTF-8 so it can be compared with the ASCII rights codes and the ids of the
// current user, the path capped at max_chars.
std::string utf8_at(xml& doc, const char* path, std::size_t max_chars)
{
    return u16_to_utf8(xml_text_or_empty(doc, path, max_chars));
}

std::u16string current_user_id()
{
    // Room for 16 characters and the terminator, the same 16-character cap used when ids are read
    // from the document; when the lookup writes nothing the zero-filled buffer yields an empty id.
    char16_t id[17] = {};
    // The caller's error code is saved and put back, so a failed lookup here does not change the
    // error state seen after it.
    int saved = get_error_code();
    DataMan::get_cur_user_id(id, 17);
    set_error_code(saved);
    return id;
}

} // namespace

// ---- PackRightsRules ----------------------------------------------------------------------------

PackRightsRules::PackRightsRules(xml& doc, std::u16string_view user_id, bool has_admin_right)
{
    std::string id = u16_to_utf8(user_id);
    // The id must be non-empty, so an unknown current user never counts as owner by matching an
    // empty or missing created_by.
    owner_ = !id.empty() && utf8_at(doc, "pack_right/created_by", 16) == id;
    if (!id.empty())
        own_right_ = utf8_at(doc, xml::format_path("pack_right/user[user_id=%s]/right", id.c_str()), 8);
    // Examples: own right "w" as owner gives true, "w" as a non-owner administrator gives true,
    // and "r" as owner gives false.
    editable_ = own_right_ == "w" && (owner_ || has_admin_right);
}

bool PackRightsRules::checks_enabled_after_select(bool row_is_self, bool enabled_now) const
{
    // An owner without the "w" right may change the boxes only on their own row; in every other
    // case the enabled state set by the constructor is kept.
    if (owner_ && !editable_)
        return row_is_self;
    return enabled_now;
}

// Any text other than "w", "r" or "-" keeps the boxes as they are, so a row with an unexpected
// right shows the previous row's boxes.
RightChecks PackRightsRules::checks_for(std::string_view right, RightChecks now)
{
    if (right == "w")
        return {true, true};
    if (right == "r")
        return {false, true};
    if (right == "-")
        return {false, false};
    return now;
}

const char* PackRightsRules::right_for(RightChecks c)
{
    // Write wins over Read: {write true, read false} is stored as "w".
    return c.write ? "w" : c.read ? "r" : "-";
}

RightChecks PackRightsRules::write_clicked(RightChecks c)
{
    // Checking Write also checks Read; unchecking Write leaves Read as it is.
    if (c.write)
        c.read = true;
    return c;
}

RightChecks PackRightsRules::read_clicked(RightChecks c, bool row_is_owner, bool* refused)
{
    *refused = false;
    // Read was just unchecked while Write is on: Write is dropped too, so {true, false} becomes
    // {false, false}.
    if (c.write && !c.read)
        c.write = false;
    // The owner's row may not lose Read, so Read is forced back on and the caller is told through
    // refused.
    if (row_is_owner && !c.read) {
        *refused = true;
        c.read = true;
    }
    return c;
}

QString compression_ratio_text(uint64_t pack_size, uint64_t files_size)
{
    // A zero total would divide by zero, so no ratio is given.
    if (files_size == 0)
        return {};
    char buf[64];
    // Example: pack 250 bytes and files 1000 bytes give "25.0".
    std::snprintf(buf, sizeof buf, "%.1f", double(pack_size) * 100.0 / double(files_size));
    return QString::fromUtf8(buf);
}

PackPropertiesView read_pack_properties(bool is_pack)
{
    PackPropertiesView v;
    // The error code is saved here and restored before returning, so failing DataMan lookups do
    // not show up as the caller's error.
    int saved = get_error_code();
    SysTime created;
    int rc = is_pack ? DataMan::get_entry_created_on(DataMan::Entry::CUR_PACK, &created)
                     : DataMan::get_cur_dir_created_on(&created);
    // The date is shown only when the lookup succeeded and returned a time that is set.
    if (rc == 0 && created.is_set())
        v.created = local_date_short_time(created);
    char16_t owner[17] = {};
    if (is_pack)
        DataMan::get_entry_created_by(DataMan::Entry::CUR_PACK, owner, 17);
    else
        DataMan::get_cur_dir_created_by(owner, 17);
    if (owner[0]) {
        xml users;
        if (DataMan::build_cur_user_list(&users) == 0) {
            std::string id = u16_to_utf8(owner);
            std::string login = utf8_at(users, xml::format_path("user_list/user[user_id=%s]/user_login_name", id.c_str()), 16);
            std::string name = utf8_at(users, xml::format_path("user_list/user[user_id=%s]/user_name", id.c_str()), 40);
            // The owner is shown as "login (name)" only when both are found in the current user
            // list; otherwise it stays empty.
            if (!login.empty() && !name.empty())
                v.owner = QString::fromStdString(login + " (" + name + ")");
        }
    }
    if (is_pack) {
        int count = 0;
        uint64_t files = 0, size = 0;
        int compress = 0;
        DataMan::get_entry_file_count(DataMan::Entry::CUR_PACK, &count);
        DataMan::get_entry_files_size(DataMan::Entry::CUR_PACK, &files);
        DataMan::get_entry_size(DataMan::Entry::CUR_PACK, &size);
        DataMan::get_cur_pack_compress(&compress);
        // A negative count is clamped to 0 before the unsigned conversion, which would otherwise
        // give a huge number.
        v.file_count = grouped_number(uint64_t(count < 0 ? 0 : count));
        v.files_size = grouped_number(files);
        v.pack_size = grouped_number(size);
        // Only a compressed pack gets a ratio; the properties page disables the ratio row when
        // this is false.
        v.ratio_enabled = compress != 0;
        if (v.ratio_enabled)
            v.ratio = compression_ratio_text(size, files);
    }
    set_error_code(saved);
    return v;
}

// ---- CPackRightsTab -----------------------------------------------------------------------------

CPackRightsTab::CPackRightsTab(WorkingDocument* doc, QWidget* parent)
    : CTabPage(parent), doc_(doc), rules_(doc->work(), current_user_id(), DataMan::has_admin_right()),
      user_id_(current_user_id())
{
    xml& w = doc_->work();
    // Only the type "folder" picks the folder texts; any other type gets the pack texts.
    bool folder = utf8_at(w, "pack_right/type", 20) == "folder";
    auto* path_label = new QLabel(to_qstring(rc_text(folder ? 27265 : 27264)), this);
    path_ = new QLineEdit(this);
    path_->setReadOnly(true);
    QString path = to_qstring(doc_->text("pack_right/path_with_names", 512));
    int cut = path.lastIndexOf('/');
    // Only the part before the last '/' is shown, since the item's own name is in the name field;
    // "a/b/c" shows "a/b".
    path_->setText(cut >= 0 ? path.left(cut) : path);
    auto* name_label = new QLabel(to_qstring(rc_text(folder ? 27267 : 27266)), this);
    name_ = new QLineEdit(this);
    // 128 characters, the same cap used when the title is read and when SavePage writes it back.
    name_->setMaxLength(128);
    name_->setText(to_qstring(doc_->text("pack_right/title", 128)));
    name_->setReadOnly(!rules_.name_editable());
    auto* user_label = new QLabel(to_qstring(rc_text(27268)), this);
    list_ = new CSelListCtrl(this);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHeaderLabels({to_qstring(rc_text(27290)), to_qstring(rc_text(27291))});
    list_->setColumnWidth(0, 110);
    list_->setColumnWidth(1, 210);
    auto* group = new QGroupBox(to_qstring(rc_text(27270)), this);
    write_ = new QCheckBox(to_qstring(rc_text(27273)), group);
    read_ = new QCheckBox(to_qstring(rc_text(27274)), group);
    // The boxes start disabled and are enabled further down only when the rules allow editing.
    write_->setEnabled(false);
    read_->setEnabled(false);
    auto* group_layout = new QVBoxLayout(group);
    group_layout->addWidget(write_);
    group_layout->addWidget(read_);
    auto* explanation = new QLabel(to_qstring(rc_text(folder ? 27293 : 27292)), this);
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);

    auto* layout = new QGridLayout(this);
    layout->addWidget(path_label, 0, 0, 1, 2);
    layout->addWidget(path_, 1, 0, 1, 2);
    layout->addWidget(name_label, 2, 0, 1, 2);
    layout->addWidget(name_, 3, 0, 1, 2);
    layout->addWidget(user_label, 4, 0, 1, 2);
    layout->addWidget(list_, 5, 0, 2, 1);
    layout->addWidget(group, 5, 1);
    layout->addWidget(explanation, 6, 1);
    layout->setColumnStretch(0, 1);

    char16_t login[17] = {};
    int saved = get_error_code();
    DataMan::get_cur_user_login_name(login, 17);
    set_error_code(saved);
    QTreeWidgetItem* own = nullptr;
    int n = 0;
    w.count_h0("pack_right/user", &n);
    // Putting the error code back again clears anything count_h0 set, for example when there are
    // no user rows.
    set_error_code(saved);
    for (int i = 0; i < n; ++i) {
        auto* item = new QTreeWidgetItem(list_);
        QString user_login = to_qstring(doc_->text(xml::format_path("pack_right/user[%d]/user_login_name", i), 16));
        item->setText(0, user_login);
        item->setText(1, to_qstring(doc_->text(xml::format_path("pack_right/user[%d]/user_name", i), 40)));
        // The first row whose login matches the current user's; when the login lookup gave
        // nothing, no row is selected.
        if (!own && login[0] && user_login == to_qstring(login))
            own = item;
    }
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CPackRightsTab::on_selection_changed);
    connect(write_, &QCheckBox::clicked, this, &CPackRightsTab::on_write_clicked);
    connect(read_, &QCheckBox::clicked, this, &CPackRightsTab::on_read_clicked);
    // The boxes must be enabled before the selection below, because on_selection_changed passes
    // their current enabled state to checks_enabled_after_select.
    if (rules_.editable()) {
        write_->setEnabled(true);
        read_->setEnabled(true);
    }
    // Done after the connects, so selecting the user's own row runs on_selection_changed and loads
    // that row's boxes.
    if (own)
        list_->setCurrentItem(own);
}

std::string CPackRightsTab::row_user_id(int row)
{
    // List rows are added in document order, so a row index is also the index of its user element.
    return utf8_at(doc_->work(), xml::format_path("pack_right/user[%d]/user_id", row), 16);
}

RightChecks CPackRightsTab::checks() const
{
    return {write_->isChecked(), read_->isChecked()};
}

void CPackRightsTab::show_checks(RightChecks c)
{
    write_->setChecked(c.write);
    read_->setChecked(c.read);
}

void CPackRightsTab::store_row(int row)
{
    // -1 means no row has been shown yet, so there is nothing to store.
    if (row < 0)
        return;
    doc_->set_text_utf8(xml::format_path("pack_right/user[%d]/right", row), PackRightsRules::right_for(checks()));
}

void CPackRightsTab::on_selection_changed()
{
    int row = list_->selected_row();
    // Reselecting the shown row must not store or reload anything.
    if (row == shown_row_)
        return;
    // One pair of boxes serves every row, so the row being left is written to the document before
    // the new row's right is loaded into them.
    store_row(shown_row_);
    shown_row_ = row;
    if (row < 0)
        return;
    bool self = !user_id_.empty() && row_user_id(row) == u16_to_utf8(user_id_);
    // For example, an owner without the "w" right selecting another user's row gets the boxes
    // disabled.
    bool enabled = rules_.checks_enabled_after_select(self, write_->isEnabled());
    write_->setEnabled(enabled);
    read_->setEnabled(enabled);
    std::string right = utf8_at(doc_->work(), xml::format_path("pack_right/user[%d]/right", row), 8);
    show_checks(PackRightsRules::checks_for(right, checks()));
}

void CPackRightsTab::on_write_clicked()
{
    show_checks(PackRightsRules::write_clicked(checks()));
}

void CPackRightsTab::on_read_clicked()
{
    int row = list_->selected_row();
    // A row is the owner's when its user id equals the document's created_by.
    bool owner_row = row >= 0 && row_user_id(row) == utf8_at(doc_->work(), "pack_right/created_by", 16);
    bool refused = false;
    RightChecks c = PackRightsRules::read_clicked(checks(), owner_row, &refused);
    if (refused) {
        // Read is shown unchecked while the warning is open, then the forced-on Read is shown.
        show_checks({c.write, false});
        ui_hooks().message_box(rc_text(27298), {}, mb::OK | mb::ICONEXCLAMATION);
    }
    show_checks(c);
}

void CPackRightsTab::SavePage()
{
    // The selected row's boxes may not have been stored yet, since rows are stored only when the
    // selection moves.
    store_row(list_->selected_row());
    doc_->set_text("pack_right/title", to_u16(name_->text().left(128)));
}

// ---- CPackPropertiesTab -------------------------------------------------------------------------

CPackPropertiesTab::CPackPropertiesTab(bool is_pack, QWidget* parent) : CTabPage(parent)
{
    // A wait cursor is shown while the DataMan lookups run, and is taken away before any widget is
    // built.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    PackPropertiesView v = read_pack_properties(is_pack);
    QGuiApplication::restoreOverrideCursor();
    auto make_label = [this](int id, QWidget* parent_widget) {
        auto* l = new QLabel(to_qstring(rc_text(uint32_t(id))), parent_widget);
        // Each label and field is named after its text id, which is how label() and field() find
        // it again.
        l->setObjectName(QString("label%1").arg(id));
        return l;
    };
    auto make_field = [this](int id, const QString& text, QWidget* parent_widget) {
        auto* f = new QLineEdit(parent_widget);
        f->setReadOnly(true);
        f->setText(text);
        f->setObjectName(QString("field%1").arg(id));
        return f;
    };
    auto* layout = new QGridLayout(this);
    layout->addWidget(make_label(27276, this), 0, 0);
    layout->addWidget(make_field(27282, v.created, this), 0, 1);
    layout->addWidget(make_label(27277, this), 1, 0);
    layout->addWidget(make_field(27283, v.owner, this), 1, 1);
    group_ = new QGroupBox(this);
    auto* g = new QGridLayout(group_);
    // Each row pairs the label's text id with the field's text id; units gives the unit label's
    // id, with 0 meaning none.
    const std::pair<int, int> rows[] = {{27278, 27284}, {27279, 27285}, {27280, 27286}, {27281, 27287}};
    const QString values[] = {v.file_count, v.files_size, v.pack_size, v.ratio};
    const int units[] = {0, 27295, 27296, 27294};
    for (int i = 0; i < 4; ++i) {
        g->addWidget(make_label(rows[i].first, group_), i, 0);
        g->addWidget(make_field(rows[i].second, values[i], group_), i, 1);
        if (units[i]) {
            // The ratio row (27294) gets "%", the size rows get "B".
            auto* unit = new QLabel(units[i] == 27294 ? QString("%") : QString("B"), group_);
            unit->setObjectName(QString("label%1").arg(units[i]));
            g->addWidget(unit, i, 2);
        }
    }
    layout->addWidget(group_, 2, 0, 1, 2);
    layout->setRowStretch(3, 1);
    // An uncompressed pack has no ratio: its label, unit and field are greyed out.
    if (is_pack && !v.ratio_enabled)
        for (int id : {27281, 27294})
            label(id)->setEnabled(false);
    if (is_pack && !v.ratio_enabled)
        field(27287)->setEnabled(false);
    // A directory has no file counts or sizes, so the whole group is hidden.
    if (!is_pack)
        group_->hide();
}

QLineEdit* CPackPropertiesTab::field(int id) const
{
    // Returns null when no field was made with that id.
    return findChild<QLineEdit*>(QString("field%1").arg(id));
}

QLabel* CPackPropertiesTab::label(int id) const
{
    return findChild<QLabel*>(QString("label%1").arg(id));
}

// ---- CPackRightsDlg -----------------------------------------------------------------------------

CPackRightsDlg::CPackRightsDlg(QWidget* parent, xml* pack_right, int first_page)
    : CTabDlg(parent), doc_(pack_right, "pack_right")
{
    // Only the type "pack" counts as a pack; any other type is handled as a directory.
    is_pack_ = utf8_at(doc_.work(), "pack_right/type", 20) == "pack";
    std::u16string title = doc_.text("pack_right/title", 128);
    setWindowTitle(to_qstring(rc_format_args(is_pack_ ? 27260 : 27261, {title})));
    rights_ = new CPackRightsTab(&doc_, this);
    properties_ = new CPackPropertiesTab(is_pack_, this);
    AddPage(rights_, to_qstring(rc_text(27262)));
    AddPage(properties_, to_qstring(rc_text(27275)));
    ShowFirstPage();
    // A page index that is negative or out of range leaves the page chosen by ShowFirstPage.
    if (first_page > 0 && first_page < tab_widget()->count())
        tab_widget()->setCurrentIndex(first_page);
}

int CPackRightsDlg::Run(QWidget* parent, xml* pack_right, int first_page)
{
    CPackRightsDlg dlg(parent, pack_right, first_page);
    return dlg.exec();
}

void CPackRightsDlg::OnOK()
{
    // The page on screen may hold edits not yet written to the working copy.
    if (CTabPage* page = CurrentPage())
        page->SavePage();
    xml& w = doc_.work();
    // After a rename that went through, the title is in the reference only.
    std::u16string title = w.exists_h0("pack_right/title") ? doc_.text("pack_right/title", 128)
                                                            : xml_text_or_empty(*doc_.reference(), "pack_right/title", 128);
    if (title.empty()) {
        // Switching to page 0 runs the usual page change, which saves the page shown, before the
        // warning.
        tab_widget()->setCurrentIndex(0); // hides (saves) the page shown and shows the rights
        // The dialog stays open so the user can enter a name.
        ui_hooks().message_box(rc_text(is_pack_ ? 27288 : 27289), {}, mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    if (doc_.changed("pack_right/title")) {
        int rc = is_pack_ ? DataMan::rename_pack(title.c_str()) : DataMan::rename_directory(title.c_str());
        // The rename failed: nothing more is sent and the dialog stays open.
        if (rc != 0)
            return;
        // The new title moves into the reference, so it no longer counts as a change and a second
        // OK after a failed rights send does not rename again.
        w.remove_h0("pack_right/title");
        doc_.reference()->set_wide_text_h0("pack_right/title", title.c_str());
    }
    // Rights are sent only when something besides the title changed.
    if (doc_.has_changes()) {
        int rc = is_pack_ ? DataMan::modify_pack_right(&w) : DataMan::modify_directory_right(&w);
        if (rc != 0)
            return;
        doc_.commit();
        // The title is written into the reference again after the commit, since the working copy
        // may no longer hold it after a rename.
        doc_.reference()->set_wide_text_h0("pack_right/title", title.c_str());
    }
    // Both OK and reject clear the working copy before the dialog closes.
    doc_.clear();
    accept();
}

void CPackRightsDlg::reject()
{
    doc_.clear();
    CTabDlg::reject();
}
