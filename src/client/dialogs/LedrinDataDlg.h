// The vault data dialog: the vault's login name and creation date (page "Ledrin"), its owner's
// contact data (a CPersonDataTab on "ledrin/client") and, for an existing vault, its users. A
// vault without an id is created at OK ("new_ledrin"); an existing vault's data is sent at OK only
// when something changed ("modify_ledrin_data"), and only the changed values are marked. Who may
// edit the two data pages is decided by LedrinDataRules; a dialog whose pages cannot be edited
// sends nothing and closes at OK. Texts from the server are shown as plain text.
//
// Entry point: CLedrinDataDlg::Run(parent, ledrin, editable) runs the dialog modally on a
// document with root "ledrin" (filled with DataMan::get_ledrin_data, or empty for a new vault);
// after OK the document holds what the server took.
#pragma once

#include "client/TabDlg.h"
#include "client/WorkingDocument.h"

#include <string>
#include <vector>

class CPersonDataTab;
class CUserListTab;
class QLineEdit;

// ---- Rules (no widgets) -------------------------------------------------------------------------

struct LedrinDataRules {
    // What decides the dialog: the vault's id, the caller's editable flag and the logged-in user.
    std::string ledrin_id;
    bool editable = false;
    bool admin_right = false;
    bool cur_ledrin_manager = false;
    bool cur_ledrin_support = false;

    // Read from DataMan for the vault id.
    static LedrinDataRules current(const std::string& ledrin_id, bool editable);

    bool is_new() const { return ledrin_id.empty(); }
    bool is_system() const;
    uint32_t caption_id() const;
    uint32_t owner_tab_id() const;
    // The pages behind the tabs, in tab order: 0 vault, 1 owner, 2 users.
    std::vector<int> tabs() const;
    // The page shown first.
    int first_page() const { return is_system() ? 1 : 0; }
    // Whether the vault and owner pages can be edited.
    bool pages_enabled() const;
};

class CLedrinDataTab : public CTabPage {
    Q_OBJECT
public:
    CLedrinDataTab(WorkingDocument* doc, QWidget* parent = nullptr);
    void SavePage() override;
    void LoadPage() override {}
    QLineEdit* login_name() const { return login_; }
    QLineEdit* created() const { return created_; }

private:
    WorkingDocument* doc_;
    QLineEdit* login_ = nullptr;
    QLineEdit* created_ = nullptr;
};

class CLedrinDataDlg : public CTabDlg {
    Q_OBJECT
public:
    CLedrinDataDlg(QWidget* parent, xml* ledrin, bool editable);
    static int Run(QWidget* parent, xml* ledrin, bool editable);

    void OnOK() override;
    void reject() override;

    const LedrinDataRules& rules() const { return rules_; }
    WorkingDocument& working() { return doc_; }
    CLedrinDataTab* ledrin_tab() const { return ledrin_tab_; }
    CPersonDataTab* owner_tab() const { return owner_tab_; }
    CUserListTab* users_tab() const { return users_tab_; }
    // The page number (0 vault, 1 owner, 2 users) behind the selected tab.
    int current_page_number() const;

private:
    void select_page(int number);

    WorkingDocument doc_;
    LedrinDataRules rules_;
    CLedrinDataTab* ledrin_tab_ = nullptr;
    CPersonDataTab* owner_tab_ = nullptr;
    CUserListTab* users_tab_ = nullptr;
};
