/*
 * Keeps the list of programs offered for viewing a file and the dialogs that show and edit it.
 * ViewCommandList holds the "commands" XML document loaded from the setting "Commands"; the
 * chooser dialog appends the desktop's associations for Extensions() to it as derived entries,
 * shows every entry, and lets the user add, remove and edit entries. The chosen command line is
 * tracked in command_ from the list's current row. OK calls Save, which drops the derived entries
 * before storing, so they are rebuilt at each opening.
 */
#include "client/dialogs/ViewCommandDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "Win/WinProcess.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <unistd.h>

namespace {

constexpr const char16_t* VALUE_COMMANDS = u"Commands";

// Truncates to at most max characters; shorter strings come back unchanged.
std::u16string cut(std::u16string s, std::size_t max)
{
    if (s.size() > max)
        s.resize(max);
    return s;
}

// An absolute path names an icon file and any other non-empty name is looked up in the icon theme;
// an empty name gives a null icon, which the caller replaces with icon index 0.
QIcon icon_of(const std::string& name)
{
    if (name.empty())
        return QIcon();
    if (name[0] == '/')
        return QIcon(QString::fromStdString(name));
    return QIcon::fromTheme(QString::fromStdString(name));
}

} // namespace

// ---- ViewCommandList ----------------------------------------------------------------------------

ViewCommandList::ViewCommandList()
{
    // The error code is saved and restored around the load so that a missing or unreadable setting
    // leaves no error behind for later code; the list then starts with an empty "commands" root.
    int saved = get_error_code();
    if (reg_load_xml(VALUE_COMMANDS, &doc_, "commands") != 0 || !doc_.is_valid_h0()) {
        doc_.clear();
        doc_.create_h0("commands");
    }
    set_error_code(saved);
}

int ViewCommandList::Count()
{
    int n = 0;
    int saved = get_error_code();
    // A failed count is treated as an empty list; the error code is restored here too.
    if (doc_.count_h0("commands/command", &n) != 0)
        n = 0;
    set_error_code(saved);
    return n;
}

std::u16string ViewCommandList::Command(int index)
{
    // The buffer has room for COMMAND_MAX characters plus the terminator, matching the limit Add
    // and Edit enforce.
    char16_t buf[COMMAND_MAX + 1] = {};
    doc_.get_wide_text_h0(xml::format_path("commands/command[%d]/command_line", index), buf, COMMAND_MAX + 1);
    return buf;
}

std::u16string ViewCommandList::Name(int index)
{
    // 260 slots hold a name of up to 259 characters plus the terminator, the most AddDerived lets
    // through.
    char16_t buf[260] = {};
    doc_.get_wide_text_h0(xml::format_path("commands/command[%d]/name", index), buf, 260);
    return buf;
}

int ViewCommandList::IconIndex(int index)
{
    int n = 0;
    // A missing or unreadable icon index falls back to 0, the dialog's generic executable icon.
    if (doc_.get_int_h0(xml::format_path("commands/command[%d]/icon_index", index), &n) != 0)
        n = 0;
    return n;
}

bool ViewCommandList::IsDerived(int index)
{
    return doc_.get_bool_h0(xml::format_path("commands/command[%d]/default", index));
}

bool ViewCommandList::Contains(const std::u16string& command)
{
    for (int i = 0, n = Count(); i < n; ++i)
        if (Command(i) == command)
            return true;
    return false;
}

bool ViewCommandList::Add(const std::u16string& command, const std::u16string& name, int icon_index, const char* def)
{
    // Empty, overlong and already listed command lines are refused, so no two entries share a
    // command line.
    if (command.empty() || command.size() > COMMAND_MAX || Contains(command))
        return false;
    if (doc_.append_h0("commands/command") != 0)
        return false;
    doc_.set_wide_text_h0("commands/command/command_line", command.c_str());
    doc_.set_text_h0("commands/command/default", def);
    doc_.set_wide_text_h0("commands/command/name", name.c_str());
    doc_.set_int_h0("commands/command/icon_index", icon_index);
    return true;
}

bool ViewCommandList::AddDerived(const std::u16string& command, const std::u16string& name, int icon_index)
{
    // Derived names may use the full 259 characters that Name can read back; user names are cut to
    // 127.
    return Add(command, cut(name, 259), icon_index, "yes");
}

bool ViewCommandList::AddUser(const std::u16string& command, const std::u16string& name, int icon_index)
{
    return Add(command, cut(name, 127), icon_index, "1");
}

void ViewCommandList::Remove(int index)
{
    if (index >= 0 && index < Count())
        doc_.remove_h0(xml::format_path("commands/command[%d]", index));
}

void ViewCommandList::Edit(int index, const std::u16string& command)
{
    if (index >= 0 && index < Count())
        doc_.set_wide_text_h0(xml::format_path("commands/command[%d]/command_line", index),
                              cut(command, COMMAND_MAX).c_str());
}

int ViewCommandList::Save()
{
    // Walking from the end keeps the indices still to be visited valid while entries are removed.
    for (int i = Count() - 1; i >= 0; --i)
        if (IsDerived(i))
            Remove(i);
    // The list is stored also when it is empty, so that removing the last entry lasts.
    return reg_save_xml(VALUE_COMMANDS, &doc_) == 0 ? 0 : 1;
}

// ---- CGetViewCommandDlg -------------------------------------------------------------------------

const std::vector<std::string>& CGetViewCommandDlg::Extensions()
{
    // The associations of these extensions are offered; an extension with no associated command is
    // skipped.
    static const std::vector<std::string> exts = {".txt", ".htm", ".html", ".doc", ".xls", ".bmp", ".jpg", ".mp3"};
    return exts;
}

CGetViewCommandDlg::CGetViewCommandDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(to_qstring(rc_text(27701)));
    keep_title_whole(this);
    auto* top = new QLabel(to_qstring(rc_text(27702)), this);
    top->setTextFormat(Qt::PlainText);
    top->setWordWrap(true);
    view_ = new QListWidget(this);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setIconSize(QSize(16, 16));
    add_ = new QPushButton(to_qstring(rc_text(27704)), this);
    remove_ = new QPushButton(to_qstring(rc_text(27705)), this);
    edit_ = new QPushButton(to_qstring(rc_text(27706)), this);
    auto* hint = new QLabel(to_qstring(rc_text(27707)), this);
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    auto* box = new QDialogButtonBox(this);
    ok_ = box->addButton(to_qstring(rc_text(27000)), QDialogButtonBox::AcceptRole);
    QPushButton* cancel = box->addButton(to_qstring(rc_text(27001)), QDialogButtonBox::RejectRole);
    connect(ok_, &QPushButton::clicked, this, &CGetViewCommandDlg::OnOK);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(add_, &QPushButton::clicked, this, &CGetViewCommandDlg::OnAdd);
    connect(remove_, &QPushButton::clicked, this, &CGetViewCommandDlg::OnRemove);
    connect(edit_, &QPushButton::clicked, this, &CGetViewCommandDlg::OnEdit);
    connect(view_, &QListWidget::currentRowChanged, this, &CGetViewCommandDlg::OnListItemChanged);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add_);
    buttons->addWidget(remove_);
    buttons->addWidget(edit_);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(top);
    layout->addWidget(view_);
    layout->addLayout(buttons);
    layout->addWidget(hint);
    layout->addWidget(box);

    // Index 0 is always the generic executable icon; AddIcon hands out the indices after it.
    icons_.push_back(QIcon::fromTheme("application-x-executable"));
    for (const std::string& ext : Extensions()) {
        AssociatedApplication app = associated_application(ext);
        if (app.command.empty())
            continue;
        std::u16string command = utf8_to_u16(app.command);
        // A desktop command already present, for example one the user added with the same command
        // line, is not listed twice.
        if (list_.Contains(command))
            continue;
        QIcon icon = icon_of(app.icon);
        list_.AddDerived(command, utf8_to_u16(app.name), icon.isNull() ? 0 : AddIcon(icon));
    }
    FillList();
    // This call is not signal-blocked, so it runs OnListItemChanged and command_ starts as the
    // first entry's command line.
    if (view_->count() > 0)
        view_->setCurrentRow(0);
}

int CGetViewCommandDlg::AddIcon(const QIcon& icon)
{
    icons_.push_back(icon);
    return int(icons_.size() - 1);
}

int CGetViewCommandDlg::Selected() const { return view_->currentRow(); }

void CGetViewCommandDlg::FillList()
{
    // Blocking signals keeps clear() and the refill from reaching OnListItemChanged, so command_
    // keeps its last value until a row is selected again.
    QSignalBlocker block(view_);
    view_->clear();
    for (int i = 0, n = list_.Count(); i < n; ++i) {
        int icon = list_.IconIndex(i);
        auto* item = new QListWidgetItem(to_qstring(list_.Name(i)), view_);
        // Icon indices come from the stored setting while icons_ is rebuilt at each opening, so an
        // index outside icons_ leaves the item without an icon.
        if (icon >= 0 && std::size_t(icon) < icons_.size())
            item->setIcon(icons_[std::size_t(icon)]);
        // The command line is HTML-escaped inside a span, so the tooltip is shown as rich text and
        // characters such as < appear as typed.
        item->setToolTip(QStringLiteral("<span>") + to_qstring(list_.Command(i)).toHtmlEscaped() +
                         QStringLiteral("</span>"));
    }
}

void CGetViewCommandDlg::OnListItemChanged()
{
    int row = Selected();
    if (row >= 0)
        command_ = list_.Command(row);
}

void CGetViewCommandDlg::OnAdd()
{
    std::vector<std::u16string> chosen;
    if (open_file_dialog(chosen, nullptr, false) == 0 && !chosen.empty()) {
        std::string path = u16_to_utf8(chosen[0]);
        QFileInfo info(QString::fromStdString(path));
        // Only a regular file that the current user may execute is accepted; anything else brings
        // up error 27710 with the chosen path.
        if (!info.isFile() || ::access(path.c_str(), X_OK) != 0) {
            ui_hooks().message_box(rc_format_args(27710, {chosen[0]}), rc_text(27701), mb::OK | mb::ICONERROR);
        } else {
            // The quoted path followed by a quoted %s forms the template, with the chosen file's
            // name as the entry's name and the generic icon; a duplicate is silently refused by
            // AddUser.
            std::u16string command = utf8_to_u16(command_template_quote(path) + " \"%s\"");
            list_.AddUser(command, to_u16(info.fileName()), 0);
        }
    }
    FillList();
}

void CGetViewCommandDlg::OnRemove()
{
    int row = Selected();
    if (row >= 0)
        list_.Remove(row);
    FillList();
}

void CGetViewCommandDlg::OnEdit()
{
    int row = Selected();
    if (row < 0)
        return;
    CEditViewCommandDlg dlg(list_.Command(row), this);
    // Edit truncates the new command line to COMMAND_MAX; a cancelled edit changes nothing.
    if (dlg.DoModal() == CEditViewCommandDlg::IDOK)
        list_.Edit(row, dlg.GetCommandLine());
    FillList();
    // Reselecting the row after the blocked refill emits the row change, so command_ takes the
    // edited command line.
    view_->setCurrentRow(row);
}

void CGetViewCommandDlg::OnOK()
{
    // Save's result is not checked; the dialog is accepted either way.
    list_.Save();
    accept();
}

// ---- CEditViewCommandDlg ------------------------------------------------------------------------

CEditViewCommandDlg::CEditViewCommandDlg(const std::u16string& command, QWidget* parent)
    : QDialog(parent), command_(command)
{
    setWindowTitle(to_qstring(rc_text(27708)));
    keep_title_whole(this);
    edit_ = new QLineEdit(to_qstring(command_), this);
    // Typing is capped at the same COMMAND_MAX that the list enforces.
    edit_->setMaxLength(int(ViewCommandList::COMMAND_MAX));
    auto* box = new QDialogButtonBox(this);
    ok_ = box->addButton(to_qstring(rc_text(27000)), QDialogButtonBox::AcceptRole);
    QPushButton* cancel = box->addButton(to_qstring(rc_text(27001)), QDialogButtonBox::RejectRole);
    // command_ is overwritten only on OK, so after a cancel GetCommandLine still returns the
    // command line passed in.
    connect(ok_, &QPushButton::clicked, this, [this] {
        command_ = to_u16(edit_->text());
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(edit_);
    layout->addWidget(box);
    // The width gives long command lines room; the height follows the layout's size hint.
    resize(520, sizeHint().height());
}
