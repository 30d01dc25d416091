// The vault data dialog: see LedrinDataDlg.h.
#include "client/dialogs/LedrinDataDlg.h"

#include "client/common/QtUiHooks.h"
#include "client/dialogs/PersonDataTab.h"
#include "client/dialogs/UserListTab.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "xml/StrUtil.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>

// ---- LedrinDataRules ----------------------------------------------------------------------------

LedrinDataRules LedrinDataRules::current(const std::string& ledrin_id, bool editable)
{
    KeepErrorCode keep;
    LedrinDataRules r;
    r.ledrin_id = ledrin_id;
    r.editable = editable;
    r.admin_right = DataMan::has_admin_right();
    r.cur_ledrin_manager = DataMan::is_cur_ledrin_manager();
    r.cur_ledrin_support = DataMan::is_cur_ledrin_support();
    return r;
}

bool LedrinDataRules::is_system() const
{
    KeepErrorCode keep;
    // A new vault (empty id) is never a system vault, and DataMan is not asked.
    return !ledrin_id.empty() && DataMan::is_system_ledrin(ledrin_id.c_str());
}

uint32_t LedrinDataRules::caption_id() const
{
    // New takes precedence over system: an empty id gives 26536 before is_system is asked.
    return is_new() ? 26536 : is_system() ? 26534 : 26533;
}

uint32_t LedrinDataRules::owner_tab_id() const
{
    // Only these three exact lowercase ids get their own owner tab text; any other id, including
    // the empty one of a new vault, gets 26529.
    if (ledrin_id == "manager")
        return 26530;
    if (ledrin_id == "operator")
        return 26531;
    if (ledrin_id == "support")
        return 26532;
    return 26529;
}

std::vector<int> LedrinDataRules::tabs() const
{
    // Examples: a new ordinary vault gets {0, 1}, an existing ordinary vault {0, 1, 2}, and an
    // existing system vault {1, 2}.
    std::vector<int> t;
    if (!is_system())
        t.push_back(0);
    t.push_back(1);
    if (!is_new())
        t.push_back(2);
    return t;
}

bool LedrinDataRules::pages_enabled() const
{
    if (!editable)
        return false;
    // A system vault needs both conditions (manager or support, and admin); any other vault needs
    // either one. Example: an admin who is neither manager nor support may edit an ordinary vault
    // but not a system one.
    bool manager_or_support = cur_ledrin_manager || cur_ledrin_support;
    if (is_system())
        return manager_or_support && admin_right;
    return manager_or_support || admin_right;
}

// ---- CLedrinDataTab -----------------------------------------------------------------------------

CLedrinDataTab::CLedrinDataTab(WorkingDocument* doc, QWidget* parent) : CTabPage(parent), doc_(doc)
{
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(to_qstring(rc_text(26304)), this), 0, 0);
    login_ = new QLineEdit(this);
    login_->setObjectName("field26305");
    // The 16-character limit matches the 16-character read of the document value here and the cut
    // in SavePage.
    login_->setMaxLength(16);
    login_->setText(to_qstring(doc_->text("ledrin/ledrin_login_name", 16)));
    grid->addWidget(login_, 0, 1);
    grid->addWidget(new QLabel(to_qstring(rc_text(26350)), this), 1, 0);
    created_ = new QLineEdit(this);
    created_->setObjectName("field26351");
    created_->setReadOnly(true);
    grid->addWidget(created_, 1, 1);
    grid->setRowStretch(2, 1);
    // An existing vault's login name cannot be changed: the field is read-only and Tab skips it.
    if (!doc_->text("ledrin/ledrin_id", 16).empty()) {
        login_->setReadOnly(true);
        login_->setFocusPolicy(Qt::NoFocus);
    }
    created_->setText(QString::fromStdString(xml_date_text(doc_->work(), "ledrin/from_date")));
}

void CLedrinDataTab::SavePage()
{
    // Writes back at most 16 characters. The creation date is read-only and is never saved.
    doc_->set_text("ledrin/ledrin_login_name", to_u16(login_->text().left(16)));
}

// ---- CLedrinDataDlg -----------------------------------------------------------------------------

CLedrinDataDlg::CLedrinDataDlg(QWidget* parent, xml* ledrin, bool editable)
    : CTabDlg(parent), doc_(ledrin, "ledrin")
{
    // The rules are read first because the title and the set and order of tabs depend on them.
    rules_ = LedrinDataRules::current(u16_to_utf8(doc_.text("ledrin/ledrin_id", 16)), editable);
    setWindowTitle(to_qstring(rc_text(rules_.caption_id())));
    ledrin_tab_ = new CLedrinDataTab(&doc_, this);
    owner_tab_ = new CPersonDataTab(&doc_, "ledrin/client", this);
    users_tab_ = new CUserListTab(&doc_.work(), rules_.admin_right, this);
    // All pages start hidden, so a page that tabs() leaves out stays hidden.
    ledrin_tab_->hide();
    owner_tab_->hide();
    users_tab_->hide();
    for (int number : rules_.tabs()) {
        if (number == 0)
            AddPage(ledrin_tab_, to_qstring(rc_text(26349)));
        else if (number == 1)
            AddPage(owner_tab_, to_qstring(rc_text(rules_.owner_tab_id())));
        else
            AddPage(users_tab_, to_qstring(rc_text(26307)));
        // Each tab stores its page number, because tab indexes shift when the vault page is left
        // out. current_page_number and select_page look pages up by this number.
        tab_widget()->tabBar()->setTabData(tab_widget()->count() - 1, number);
    }
    bool enabled = rules_.pages_enabled();
    // The users tab is not disabled here; it gets the admin flag at construction instead.
    ledrin_tab_->setEnabled(enabled);
    owner_tab_->setEnabled(enabled);
    ShowFirstPage();
}

int CLedrinDataDlg::Run(QWidget* parent, xml* ledrin, bool editable)
{
    CLedrinDataDlg dlg(parent, ledrin, editable);
    return dlg.exec();
}

int CLedrinDataDlg::current_page_number() const
{
    int i = tab_widget()->currentIndex();
    // Gives -1 when no tab is selected.
    return i < 0 ? -1 : tab_widget()->tabBar()->tabData(i).toInt();
}

void CLedrinDataDlg::select_page(int number)
{
    // Searches by the stored page number. When no tab matches, the selection does not change.
    for (int i = 0; i < tab_widget()->count(); ++i)
        if (tab_widget()->tabBar()->tabData(i).toInt() == number)
            tab_widget()->setCurrentIndex(i); // saves the page left, loads this one
}

void CLedrinDataDlg::OnOK()
{
    // The visible page is saved first, so its edits reach the document before the checks.
    if (CTabPage* page = CurrentPage())
        page->SavePage();
    // Nothing on the pages can have been changed: nothing to send, nothing lost by closing.
    if (!rules_.pages_enabled()) {
        doc_.clear();
        accept();
        return;
    }
    // The owner's name is checked before the login name. Each failure switches to its page, shows
    // a warning and keeps the dialog open.
    if (doc_.text("ledrin/client/name", 64).empty()) {
        select_page(1);
        ui_hooks().message_box(rc_text(26518), {}, mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    if (doc_.text("ledrin/ledrin_login_name", 16).empty()) {
        select_page(0);
        ui_hooks().message_box(rc_text(26519), {}, mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    xml& w = doc_.work();
    if (rules_.is_new()) {
        // Has room for 16 characters plus the terminator. When new_ledrin fails, the dialog stays
        // open and nothing is committed.
        char16_t id[17] = {};
        if (DataMan::new_ledrin(&w, id, 17) != 0)
            return;
        w.set_wide_text_h0("ledrin/ledrin_id", id);
        // The id returned by the server is written into the work document before the commit, so
        // the committed data includes it.
        doc_.commit();
    } else if (doc_.has_changes()) {
        if (DataMan::modify_ledrin_data(&w) != 0)
            return;
        doc_.commit();
    }
    doc_.clear();
    accept();
}

void CLedrinDataDlg::reject()
{
    // Cancel clears the working document without committing.
    doc_.clear();
    CTabDlg::reject();
}
