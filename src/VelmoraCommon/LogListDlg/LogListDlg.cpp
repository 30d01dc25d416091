/*
 * Implements the event log viewer and its query dialog. The viewer takes a temporary file name
 * when it is built and deletes that file when it is destroyed. On its first show it opens the
 * query dialog (OnLog). An accepted query has DataMan::get_log write the server's events into that
 * file, and FillList then reads it back through read_log_rows. Column widths are read from the
 * "LogListState" setting when the viewer is built and written back once, by whichever of
 * closeEvent and done runs first.
 */
#include "VelmoraCommon/LogListDlg/LogListDlg.h"

#include "client/PlainStatusBar.h"
#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <map>

#include <filesystem>
#include <fstream>

namespace {

constexpr char16_t kStateValue[] = u"LogListState";
// Widths for columns with no acceptable stored width, in column order.
constexpr int kDefaultWidths[4] = {120, 130, 250, 100};
// Resource ids of the four column headers, in column order.
constexpr uint32_t kColumnTexts[4] = {26640, 26642, 26643, 26644};
// A stored width above this, or below 1, is ignored and the default is used.
constexpr int kWidthMax = 4000;

QString text_of(uint32_t id) { return to_qstring(rc_text(id)); }

// A label that shows what it is given as plain text.
QLabel* plain_label(QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setFrameShape(QFrame::StyledPanel);
    l->setMinimumWidth(160);
    return l;
}

// Reads the text at path, allowing 4 bytes per character plus a terminator, so chars characters of
// UTF-8 fit. For example, chars 16 gives a 65-byte buffer. A nonzero result from get_text_h0 gives
// an empty text. The decoded text is cut to chars UTF-16 units.
std::u16string text_at(xml& doc, const char* path, std::size_t chars)
{
    std::string buf(chars * 4 + 1, '\0');
    if (doc.get_text_h0(path, buf.data(), buf.size()) != 0)
        return {};
    // The buffer is zero-filled, so its length is cut back to the first terminator before
    // decoding.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    std::u16string out = utf8_to_u16(buf);
    if (out.size() > chars)
        out.resize(chars);
    return out;
}

// Only the year, month and day are filled in; time_from_parts turns them into a SysTime.
SysTime date_value(const QDate& d)
{
    SysTimeParts p;
    p.year = uint16_t(d.year());
    p.month = uint8_t(d.month());
    p.day = uint8_t(d.day());
    SysTime t;
    time_from_parts(&p, &t);
    return t;
}

} // namespace

// Reads 64 KiB blocks and builds up to four byte fields per line. A tab moves to the next field
// and a newline turns the fields into a row and resets them. It stops once max_rows rows exist,
// even in the middle of a block.
std::vector<LogRow> read_log_rows(const std::u16string& path, std::size_t max_rows)
{
    std::vector<LogRow> rows;
    std::ifstream in(std::filesystem::path(u16_to_utf8(path)), std::ios::binary);
    if (!in)
        return rows;
    // A field keeps at most this many bytes (enough for kLogFieldMax characters of UTF-8).
    constexpr std::size_t byte_max = kLogFieldMax * 4;
    std::array<std::string, 4> fields;
    std::size_t field = 0;
    std::vector<char> block(64 * 1024);
    // The read that reaches end of file leaves in failed, but its partial block is still handled
    // through gcount, and the loop then ends.
    while (rows.size() < max_rows && in) {
        in.read(block.data(), std::streamsize(block.size()));
        const std::streamsize got = in.gcount();
        for (std::streamsize i = 0; i < got && rows.size() < max_rows; ++i) {
            const char c = block[std::size_t(i)];
            if (c == '\n') {
                LogRow row;
                for (std::size_t k = 0; k < 4; ++k) {
                    // fromUtf8 turns invalid bytes into replacement characters. The cut to
                    // kLogFieldMax applies to UTF-16 units after decoding.
                    std::u16string text = to_u16(QString::fromUtf8(fields[k].data(), qsizetype(fields[k].size())));
                    if (text.size() > kLogFieldMax)
                        text.resize(kLogFieldMax);
                    row[k] = std::move(text);
                    fields[k].clear();
                }
                rows.push_back(std::move(row));
                field = 0;
            } else if (c == '\t') {
                // Tabs past the fourth field still advance field, so the check below drops every
                // later byte of that line.
                ++field;
            } else if (field < 4 && fields[field].size() < byte_max) {
                fields[field].push_back(c);
            }
        }
    }
    // Text after the last line break is not an event.
    return rows;
}

// ---- The query dialog ---------------------------------------------------------------------------

CLogDataDlg::CLogDataDlg(QWidget* parent, std::u16string result_file, std::u16string ledrin_login_name,
                         std::u16string user_login_name, xml* ledrin_data)
    : QDialog(parent), result_file_(std::move(result_file)), ledrin_login_(std::move(ledrin_login_name)),
      user_login_(std::move(user_login_name)), data_(ledrin_data)
{
    setObjectName(QStringLiteral("CLogDataDlg"));
    setWindowTitle(text_of(26621));
    keep_title_whole(this);
    from_ = new CDateEdit(QDate::currentDate(), this);
    from_->setObjectName(QStringLiteral("from"));
    from_->setCalendarPopup(true);
    to_ = new CDateEdit(QDate::currentDate(), this);
    to_->setObjectName(QStringLiteral("to"));
    to_->setCalendarPopup(true);
    users_ = new QComboBox(this);
    users_->setObjectName(QStringLiteral("users"));
    ledrin_login_label_ = plain_label(this);
    ledrin_name_ = plain_label(this);
    user_name_ = plain_label(this);

    // The vault login and name are shown only when a vault login was given and the data document
    // is valid.
    if (!ledrin_login_.empty() && data_ && data_->is_valid_h0()) {
        ledrin_login_label_->setText(to_qstring(ledrin_login_));
        ledrin_name_->setText(to_qstring(text_at(*data_, "ledrin/client/name", 64)));
    }
    // A fixed user leaves the combo with that one login, disabled, so accept always queries that
    // user.
    if (!user_login_.empty()) {
        users_->addItem(to_qstring(user_login_));
        users_->setEnabled(false);
        user_name_->setText(to_qstring(user_name_of(user_login_)));
    } else {
        // Walks the ledrin/user elements while first_h0/next_h0 return 0. The logins are gathered
        // along with the entry text 26645, which accept turns into an empty user, meaning all
        // users.
        QStringList logins;
        if (data_ && data_->is_valid_h0())
            for (int w = data_->first_h0("ledrin/user"); w == 0; w = data_->next_h0("ledrin/user"))
                logins << to_qstring(text_at(*data_, "ledrin/user/user_login_name", 16));
        logins << text_of(26645);
        // Drops empty logins before sorting case-insensitively. The all-users entry is then
        // located again by its text, since sorting moves it.
        logins.removeAll(QString());
        logins.sort(Qt::CaseInsensitive);
        users_->addItems(logins);
        users_->setCurrentIndex(users_->findText(text_of(26645)));
    }
    // Choosing from the list is the combo's close-up.
    connect(users_, &QComboBox::activated, this, [this] { OnUserCloseUp(); });

    ok_ = new QPushButton(text_of(27000), this);
    ok_->setDefault(true);
    auto* cancel = new QPushButton(text_of(27001), this);
    connect(ok_, &QPushButton::clicked, this, &CLogDataDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* form = new QFormLayout;
    auto* vault_row = new QHBoxLayout;
    vault_row->addWidget(ledrin_login_label_);
    vault_row->addWidget(ledrin_name_, 1);
    form->addRow(text_of(26647), vault_row);
    auto* user_row = new QHBoxLayout;
    user_row->addWidget(users_);
    user_row->addWidget(user_name_, 1);
    form->addRow(text_of(26648), user_row);
    auto* range = new QHBoxLayout;
    range->addWidget(from_);
    range->addWidget(new QLabel(QStringLiteral("-"), this));
    range->addWidget(to_);
    range->addStretch(1);
    form->addRow(text_of(26649), range);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    ok_->setFocus();
}

// A linear search of the ledrin/user elements. The first whose login, cut to 16 characters, equals
// login gives its name cut to 40 characters. No data, invalid data, an empty login or no match
// gives an empty name.
std::u16string CLogDataDlg::user_name_of(const std::u16string& login) const
{
    if (!data_ || !data_->is_valid_h0() || login.empty())
        return {};
    for (int w = data_->first_h0("ledrin/user"); w == 0; w = data_->next_h0("ledrin/user"))
        if (text_at(*data_, "ledrin/user/user_login_name", 16) == login)
            return text_at(*data_, "ledrin/user/user_name", 40);
    return {};
}

void CLogDataDlg::OnUserCloseUp()
{
    const QString text = users_->currentText();
    // Cleared first, so the all-users entry, or a login with no name, leaves the label empty.
    user_name_->clear();
    if (text != text_of(26645))
        user_name_->setText(to_qstring(user_name_of(to_u16(text))));
}

void CLogDataDlg::accept()
{
    const QDate from = from_->date(), to = to_->date();
    // An invalid date or a reversed range shows a warning and keeps the dialog open. A range of
    // one day (from equal to to) passes.
    if (!from.isValid() || !to.isValid() || from > to) {
        ui_hooks().message_box(rc_text(26646), rc_text(26621), mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    const QString chosen = users_->currentText();
    // The all-users entry is sent as an empty user.
    const std::u16string user = chosen == text_of(26645) ? std::u16string() : to_u16(chosen);
    SysTime t_from = date_value(from), t_to = date_value(to);
    if (DataMan::get_log(result_file_.c_str(), ledrin_login_.c_str(), user.c_str(), &t_from, &t_to) != 0)
        return; // the command has shown its failure; the dialog stays open
    // Only a successful get_log closes the dialog as Accepted, which is what makes OnLog fill the
    // list.
    QDialog::accept();
}

// ---- The viewer ---------------------------------------------------------------------------------

CLogListDlg::CLogListDlg(QWidget* parent, std::u16string ledrin_login_name, std::u16string user_login_name,
                         xml* ledrin_data)
    : QDialog(parent), ledrin_login_(std::move(ledrin_login_name)), user_login_(std::move(user_login_name)),
      data_(ledrin_data)
{
    setObjectName(QStringLiteral("CLogListDlg"));
    setWindowTitle(text_of(26620));
    keep_title_whole(this);
    setSizeGripEnabled(true);
    char16_t name[1024] = {};
    // When no temporary name can be made, result_file_ stays empty and OnLog does nothing.
    if (make_temp_file_name(name, 1024) == 0)
        result_file_ = name;

    menu_ = new QMenuBar(this);
    QMenu* file = menu_->addMenu(text_of(27002));
    log_ = file->addAction(QString());
    close_ = file->addAction(QString());
    // Each command's text is split into menu text, status tip and tooltip; parts that are absent
    // leave the action's text as it is.
    for (auto [a, cmd] : {std::pair{log_, 26630u}, std::pair{close_, 26631u}}) {
        RcCommandTexts t = rc_command_texts(cmd);
        if (t.menu_text)
            a->setText(to_qstring(*t.menu_text));
        if (t.status_tip)
            a->setStatusTip(to_qstring(*t.status_tip));
        if (t.tooltip)
            a->setToolTip(to_qstring(*t.tooltip));
    }
    connect(log_, &QAction::triggered, this, &CLogListDlg::OnLog);
    connect(close_, &QAction::triggered, this, &QDialog::close);

    list_ = new CSelListCtrl(this);
    list_->setObjectName(QStringLiteral("logList"));
    list_->setColumnCount(4);
    QStringList headers;
    for (uint32_t id : kColumnTexts)
        headers << text_of(id);
    list_->setHeaderLabels(headers);
    xml state;
    // A stored column counts only when its index equals its position. For example, if the entries
    // are index 0 width 200 and then index 2 width 300, the second is rejected at position 1.
    // Column 0 gets 200 and the others keep 130, 250 and 100.
    std::map<int, int> stored; // position -> width, where the stored column names its own index
    if (reg_load_xml(kStateValue, &state, "ListViewState") == 0 && state.is_valid_h0()) {
        int pos = 0;
        // At most four column elements are read.
        for (int w = state.first_h0("ListViewState/column"); w == 0 && pos < 4; w = state.next_h0("ListViewState/column"), ++pos) {
            int index = -1, width = 0;
            if (state.get_int_h0("ListViewState/column/index", &index) == 0 && index == pos &&
                state.get_int_h0("ListViewState/column/width", &width) == 0 && width > 0 && width <= kWidthMax)
                stored[pos] = width;
        }
    }
    for (int i = 0; i < 4; ++i)
        list_->header()->resizeSection(i, stored.count(i) ? stored[i] : kDefaultWidths[i]);

    status_ = new CPlainStatusBar(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setMenuBar(menu_);
    layout->addWidget(list_, 1);
    layout->addWidget(status_);
    resize(600, 400);
}

CLogListDlg::~CLogListDlg()
{
    // The result file exists only for the viewer's lifetime.
    if (!result_file_.empty())
        file_delete(result_file_.c_str());
}

void CLogListDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The zero-delay timer opens the query only after the viewer has appeared, and only on the
    // first show.
    if (first_show_) {
        first_show_ = false;
        QTimer::singleShot(0, this, [this] { OnLog(); });
    }
}

void CLogListDlg::OnLog()
{
    if (result_file_.empty())
        return;
    CLogDataDlg query(this, result_file_, ledrin_login_, user_login_, data_);
    if (query.exec() == QDialog::Accepted)
        FillList();
}

// Rows are read up to kLogRowMax and added in one call rather than item by item.
void CLogListDlg::FillList()
{
    list_->clear();
    QList<QTreeWidgetItem*> items;
    for (const LogRow& row : read_log_rows(result_file_)) {
        QStringList cols;
        for (const auto& f : row)
            cols << to_qstring(f);
        items << new QTreeWidgetItem(cols); // item texts are shown as plain text
    }
    list_->addTopLevelItems(items);
    // Every column as wide as its texts, however wide the window (a maximised one too).
    fit_columns_to_texts(list_);
    widen_window_to_columns(list_);
}

void CLogListDlg::SaveColumnWidths()
{
    // closeEvent and done can both run for one closing; the flag keeps the setting from being
    // written twice.
    if (widths_saved_)
        return;
    widths_saved_ = true;
    xml state;
    state.create_h0("ListViewState");
    // Writes the index and width pairs in the form the constructor accepts: index equal to
    // position.
    for (int i = 0; i < 4; ++i) {
        state.append_h0("ListViewState/column");
        state.set_int_h0("ListViewState/column/index", i);
        state.set_int_h0("ListViewState/column/width", list_->header()->sectionSize(i));
    }
    reg_save_xml(kStateValue, &state);
}

void CLogListDlg::closeEvent(QCloseEvent* event)
{
    SaveColumnWidths();
    QDialog::closeEvent(event);
}

void CLogListDlg::done(int result)
{
    SaveColumnWidths();
    QDialog::done(result);
}
