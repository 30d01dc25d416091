// The rights and properties of one pack or directory: a tab dialog with the page "Rights" (who
// may write, read or not see the item, and its name) and the page "Properties" (creation, owner,
// sizes). Edits go into a working copy with change marking; OK renames when the name changed,
// then sends the rights only when a right changed, and stays open when the server refuses.
// Texts that come from the vault (names, titles, paths) are shown as plain text.
//
// Entry point: CPackRightsDlg::Run(parent, pack_right, first_page) runs the dialog modally on a
// "pack_right" document fetched with DataMan::get_pack_right or get_directory_right (first_page
// 0 Rights, 1 Properties); the pack or directory must be DataMan's selection.
#pragma once

#include "client/TabDlg.h"
#include "client/WorkingDocument.h"

#include <QString>

#include <string>
#include <string_view>

class CSelListCtrl;
class QCheckBox;
class QLabel;
class QLineEdit;
class QGroupBox;

// ---- Rules (no widgets) -------------------------------------------------------------------------

struct RightChecks {
    bool write = false;
    bool read = false;
    bool operator==(const RightChecks&) const = default;
};

class PackRightsRules {
public:
    // The current user's id and admin right decide what may be changed in the document.
    PackRightsRules(xml& pack_right, std::u16string_view user_id, bool has_admin_right);

    bool is_owner() const { return owner_; }
    // The check boxes are enabled from the start: own right "w" and owner or administrator.
    bool editable() const { return editable_; }
    // The name can be edited only with the own right "w".
    bool name_editable() const { return own_right_ == "w"; }
    // The enabled state of the check boxes after a row was selected.
    bool checks_enabled_after_select(bool row_is_self, bool enabled_now) const;

    // The boxes for a stored right; an unknown right leaves them as they are.
    static RightChecks checks_for(std::string_view right, RightChecks now);
    static const char* right_for(RightChecks checks);
    static RightChecks write_clicked(RightChecks checks);
    // refused: the owner's read right would go (text 27298; Read stays checked).
    static RightChecks read_clicked(RightChecks checks, bool row_is_owner, bool* refused);

private:
    bool owner_ = false;
    bool editable_ = false;
    std::string own_right_;
};

// What the properties page shows, read from DataMan's selected pack or directory.
struct PackPropertiesView {
    QString created, owner, file_count, files_size, pack_size, ratio;
    bool ratio_enabled = true;
};
PackPropertiesView read_pack_properties(bool is_pack);
// Pack size x 100 / files size with one decimal; empty when the files total 0 bytes.
QString compression_ratio_text(uint64_t pack_size, uint64_t files_size);

// ---- Pages and dialog ---------------------------------------------------------------------------

class CPackRightsTab : public CTabPage {
    Q_OBJECT
public:
    CPackRightsTab(WorkingDocument* doc, QWidget* parent = nullptr);

    void SavePage() override;
    void LoadPage() override {}

    const PackRightsRules& rules() const { return rules_; }
    CSelListCtrl* list() const { return list_; }
    QLineEdit* name_field() const { return name_; }
    QLineEdit* path_field() const { return path_; }
    QCheckBox* write_box() const { return write_; }
    QCheckBox* read_box() const { return read_; }

private:
    void on_selection_changed();
    void store_row(int row);
    void on_write_clicked();
    void on_read_clicked();
    RightChecks checks() const;
    void show_checks(RightChecks c);
    std::string row_user_id(int row);

    WorkingDocument* doc_;
    PackRightsRules rules_;
    std::u16string user_id_;
    int shown_row_ = -1;
    CSelListCtrl* list_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* path_ = nullptr;
    QCheckBox* write_ = nullptr;
    QCheckBox* read_ = nullptr;
};

class CPackPropertiesTab : public CTabPage {
    Q_OBJECT
public:
    CPackPropertiesTab(bool is_pack, QWidget* parent = nullptr);
    void SavePage() override {}
    void LoadPage() override {}

    QLineEdit* field(int id) const;
    QLabel* label(int id) const;
    QGroupBox* pack_group() const { return group_; }

private:
    QGroupBox* group_ = nullptr;
};

class CPackRightsDlg : public CTabDlg {
    Q_OBJECT
public:
    CPackRightsDlg(QWidget* parent, xml* pack_right, int first_page);

    static int Run(QWidget* parent, xml* pack_right, int first_page);

    void OnOK() override;
    void reject() override;

    bool is_pack() const { return is_pack_; }
    WorkingDocument& working() { return doc_; }
    CPackRightsTab* rights_tab() const { return rights_; }
    CPackPropertiesTab* properties_tab() const { return properties_; }

private:
    WorkingDocument doc_;
    bool is_pack_ = false;
    CPackRightsTab* rights_ = nullptr;
    CPackPropertiesTab* properties_ = nullptr;
};
