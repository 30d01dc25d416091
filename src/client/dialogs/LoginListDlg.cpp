/*
 * Builds the login history dialog. login_list_rows turns a "login_list" document into one row per
 * login element, with both times formatted and the status code turned into its text-table text.
 * The constructor fills two read-only fields with the current user's login name and name from
 * DataMan, copies the login list from DataMan, adds one tree item per row, and then widens the two
 * time columns to fit their texts.
 */
#include "client/dialogs/LoginListDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "Sys/SysTime.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

std::u16string date_text(xml& list, const char* path)
{
    SysTime t{};
    // A date that cannot be read gives an empty cell rather than a default date.
    if (list.get_date_h0(path, &t) != 0)
        return {};
    char buf[64] = {};
    time_format(&t, buf, "date shorttime");
    return utf8_to_u16(buf);
}

} // namespace

std::vector<LoginListRow> login_list_rows(xml& list)
{
    std::vector<LoginListRow> rows;
    // An invalid document gives no rows.
    if (!list.is_valid_h0())
        return rows;
    // The loop runs while first_h0 and next_h0 return 0; the paths read inside it address the
    // login entry the cursor is on.
    for (int rc = list.first_h0("login_list/login"); rc == 0; rc = list.next_h0("login_list/login")) {
        LoginListRow row;
        row.local_time = date_text(list, "login_list/login/local_time");
        row.server_time = date_text(list, "login_list/login/server_time");
        // code starts at 0 for when no status code is read.
        int code = 0;
        list.get_int_h0("login_list/login/status_code", &code);
        row.status = rc_text(uint32_t(code));
        rows.push_back(std::move(row));
    }
    return rows;
}

CLoginListDlg::CLoginListDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(to_qstring(rc_text(26244)));
    keep_title_whole(this);
    // Login name limited to 16 units and name to 40, the same as LoginProfile's LOGIN_CHARS and
    // USER_NAME_CHARS.
    login_ = new QLineEdit(to_qstring(DataMan::accessor_text(DataMan::get_cur_user_login_name, 16)), this);
    login_->setReadOnly(true);
    name_ = new QLineEdit(to_qstring(DataMan::accessor_text(DataMan::get_cur_user_name, 40)), this);
    name_->setReadOnly(true);
    list_ = new CSelListCtrl(this);
    list_->setColumnCount(3);
    list_->setHeaderLabels({to_qstring(rc_text(26256)), to_qstring(rc_text(26257)), to_qstring(rc_text(26259))});
    // Starting widths 125, 125 and 350; the first two may grow below.
    list_->header()->resizeSection(0, 125);
    list_->header()->resizeSection(1, 125);
    list_->header()->resizeSection(2, 350);
    ok_ = new QPushButton(to_qstring(rc_text(26263)), this);
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

    xml doc;
    // When the copy fails the list stays empty, but the dialog still opens.
    if (DataMan::copy_login_list(&doc) == 0) {
        for (const LoginListRow& r : login_list_rows(doc))
            new QTreeWidgetItem(list_, QStringList{to_qstring(r.local_time), to_qstring(r.server_time),
                                                   to_qstring(r.status)});
    }
    // The two times are shown whole, however wide the font draws them.
    fit_column_to_texts(list_, 0, 125);
    fit_column_to_texts(list_, 1, 125);

    auto* top = new QFormLayout;
    top->addRow(to_qstring(rc_text(26261)), login_);
    // An empty label lines the name field up under the login field.
    top->addRow(QString(), name_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(new QLabel(to_qstring(rc_text(26262)), this));
    layout->addWidget(list_);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(ok_);
    layout->addLayout(bottom);
    resize(640, 360);
    ok_->setFocus();
}
