// The user data dialog: a user's contact data (page "Personal data") and login name, name and
// rights per vault (page "Rights"). Edits go into working copies of the "user" and "rights"
// documents with change marking; OK sends the contact data only when it changed and the rights
// only when a right changed (nothing at all when nothing changed), or creates the user when it has
// no id yet. A refused command keeps the dialog open with its edits. Texts from the server are
// shown as plain text.
//
// Entry point: CUserDataDlg::Run(parent, &user, &rights, editable) runs the dialog modally on the
// documents of DataMan::get_user_data (or new "user"/"rights" documents for a new user) and
// returns QDialog::Accepted after the server took the changes; the documents then hold them.
#pragma once

#include "client/TabDlg.h"
#include "client/WorkingDocument.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class CPersonDataTab;
class CSelListCtrl;
class QCheckBox;
class QLabel;
class QLineEdit;

// ---- Sorted record lists (shared with the user list) --------------------------------------------

// The sort state of a two-column record list: a click on the sort column reverses the direction,
// a click on another column makes it the sort column, ascending.
struct ListSort {
    int column = 0;
    bool ascending = true;
    void click(int clicked_column);
};

// One row of a record list: its two texts and the record's position in document order, or -1 for
// a record the logged-in user may not open (shown grey, never selectable).
struct ListRow {
    std::u16string first, second;
    int index = -1;
};

struct RecordListSpec {
    const char* root;      // "user_list"
    const char* item;      // "user"
    const char* keys[2];   // the elements shown in the two columns (and sorted by)
    std::size_t chars[2];  // their longest shown values
    const char* index_key; // the element that numbers the records in the copy
};

// The records of doc sorted case-insensitively by the sort column; openable is asked with a copy
// whose cursor stands on the record (plain paths "root/item/..." read it).
std::vector<ListRow> sorted_records(xml& doc, const RecordListSpec& spec, const ListSort& sort,
                                    const std::function<bool(xml& record)>& openable);
// A single-selection list with the columns "ID" (110 pixels) and "Name" (210) and a clickable
// header.
CSelListCtrl* make_record_list(QWidget* parent);
// Fills the list with the rows (item data = index), greys and locks rows of index -1, selects the
// row of select_index and shows the sort direction in the header.
void show_records(CSelListCtrl* list, const std::vector<ListRow>& rows, int select_index, const ListSort& sort);
// The item data (record index) of a row, -1 for none.
int record_index(CSelListCtrl* list, int row);

// ---- Rules (no widgets) -------------------------------------------------------------------------

// What the logged-in user is, as the administration windows ask it.
struct AdminViewer {
    bool admin = false;   // the admin right in the current vault
    bool manager = false; // the current vault is the system vault "manager"
    bool support = false; // ... "support"
    bool manager_or_support() const { return manager || support; }
    // From DataMan's current session.
    static AdminViewer current();
};

namespace UserRightsRules {
// The heading of the vault list from how many of the user's vaults are system vaults and others.
uint32_t heading(int system_vaults, int other_vaults);
// A vault row opens for managers and support, and the current vault for everybody.
bool row_openable(const AdminViewer& v, bool is_current_vault);
// The check boxes of a selected row.
bool checks_enabled(bool editable, const AdminViewer& v, bool row_is_system_vault);
// "y", "yes", "true" in any case.
bool is_true(std::string_view text);
// OK's checks in order: no name (26515), no login name (26516); 0 when both are given.
uint32_t check(std::u16string_view name, std::u16string_view login_name);
} // namespace UserRightsRules

// ---- Pages and dialog ---------------------------------------------------------------------------

class CUserRightsTab : public CTabPage {
    Q_OBJECT
public:
    CUserRightsTab(WorkingDocument* user, WorkingDocument* rights, bool editable, QWidget* parent = nullptr);

    void SavePage() override;
    void LoadPage() override;

    QLineEdit* login_field() const { return login_; }
    QLineEdit* name_field() const { return name_; }
    CSelListCtrl* list() const { return list_; }
    QLabel* heading() const { return heading_; }
    QLabel* note() const { return note_; }
    QCheckBox* admin_box() const { return admin_; }
    QCheckBox* key_manager_box() const { return key_manager_; }
    QCheckBox* write_box() const { return write_; }
    const ListSort& sort() const { return sort_; }
    // As a click on the column's header.
    void column_clicked(int column);

private:
    void fill();
    void on_selection_changed();
    void store_rights(int index);
    std::string vault_id(int index);

    WorkingDocument* user_;
    WorkingDocument* rights_;
    bool editable_;
    AdminViewer viewer_;
    ListSort sort_;
    int shown_index_ = -1;
    QLineEdit* login_ = nullptr;
    QLineEdit* name_ = nullptr;
    CSelListCtrl* list_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* note_ = nullptr;
    QCheckBox* admin_ = nullptr;
    QCheckBox* key_manager_ = nullptr;
    QCheckBox* write_ = nullptr;
};

class CUserDataDlg : public CTabDlg {
    Q_OBJECT
public:
    CUserDataDlg(QWidget* parent, xml* user, xml* rights, bool editable);

    static int Run(QWidget* parent, xml* user, xml* rights, bool editable);

    void OnOK() override;
    void reject() override;

    WorkingDocument& working_user() { return user_; }
    WorkingDocument& working_rights() { return rights_; }
    CPersonDataTab* person_tab() const { return person_; }
    CUserRightsTab* rights_tab() const { return rights_tab_; }

private:
    void show_tab(int index, uint32_t message);

    WorkingDocument user_;
    WorkingDocument rights_;
    bool editable_;
    CPersonDataTab* person_ = nullptr;
    CUserRightsTab* rights_tab_ = nullptr;
};
