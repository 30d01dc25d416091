// The password-file editor: see PasswordFileDlg.h.
#include "client/dialogs/PasswordFileDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/PackJob.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

namespace {

// Only the year, month and day go into the time parts; the result is whatever time_format writes
// into a 64-character buffer that starts empty.
std::string date_text(const QDate& d)
{
    SysTimeParts parts;
    parts.year = uint16_t(d.year());
    parts.month = uint8_t(d.month());
    parts.day = uint8_t(d.day());
    SysTime t;
    time_from_parts(&parts, &t);
    char buf[64] = "";
    time_format(&t, buf);
    return buf;
}

// Gives no date for empty text, text time_parse rejects, a parsed time that is not set, or parts
// QDate rejects (such as month 0). So a stored expiry that cannot be read shows as "no expiry".
std::optional<QDate> parse_date(const std::string& text)
{
    SysTime t;
    if (text.empty() || !time_parse(text.c_str(), &t) || !t.is_set())
        return std::nullopt;
    SysTimeParts p;
    time_to_parts(&t, &p);
    QDate d(p.year, p.month, p.day);
    return d.isValid() ? std::optional<QDate>(d) : std::nullopt;
}

// The work folder that holds "password_file.xml" while a pack is built: a fresh folder of its own,
// removed with everything in it when the guard goes.
class WorkFolder {
public:
    // The temporary name is created as a directory, not as a file. If either step fails, folder_
    // stays empty, which ok() reports and the destructor skips.
    WorkFolder()
    {
        char16_t name[PATH_BUF_UNITS] = {};
        if (make_temp_file_name(name, PATH_BUF_UNITS) == 0 && dir_create(name) == 0)
            folder_ = name;
    }
    // The file is deleted before the folder so the folder holds nothing when it is removed. The
    // error code is saved and restored around both calls, so a failed cleanup does not overwrite
    // the error left by the save or the upload.
    ~WorkFolder()
    {
        if (folder_.empty())
            return;
        int code = get_error_code();
        file_delete(file().c_str());
        dir_remove(folder_.c_str());
        set_error_code(code);
    }
    bool ok() const { return !folder_.empty(); }
    // Without a folder this would be "/password_file.xml"; send_pack checks ok() first, so that
    // path is never saved to.
    std::u16string file() const { return folder_ + u"/password_file.xml"; }

private:
    std::u16string folder_;
};

} // namespace

// ---- PasswordFileRules --------------------------------------------------------------------------

uint32_t PasswordFileRules::validate(const PasswordFileFields& f)
{
    // Title comes first, so empty title, password and passphrase report only 27445. Either
    // password or passphrase alone is enough.
    if (f.title.empty())
        return 27445;
    if (f.password.empty() && f.passphrase.empty())
        return 27446;
    return 0;
}

bool PasswordFileRules::is_new(xml& doc)
{
    // Only those two values decide. A document that has just a user name or notes still counts as
    // new.
    return xml_text_or_empty(doc, "password_file/password", 128).empty() && xml_text_or_empty(doc, "password_file/passphrase", 128).empty();
}

PasswordFileFields PasswordFileRules::read(xml& doc, const std::u16string& title)
{
    PasswordFileFields f;
    f.title = title;
    f.user_name = xml_text_or_empty(doc, "password_file/user_name", 128);
    f.password = xml_text_or_empty(doc, "password_file/password", 128);
    f.passphrase = xml_text_or_empty(doc, "password_file/passphrase", 128);
    f.notes = xml_text_or_empty(doc, "password_file/notes", 1024);
    // The stored date is read as UTF-8 through parse_date, so unreadable text gives no expiry.
    f.expiry = parse_date(u16_to_utf8(xml_text_or_empty(doc, "password_file/expiry_date", 64)));
    return f;
}

// Example: the stored text parses to the same day as the chosen date, so that exact text is
// returned and setting it again records no change. A different day, or stored text that does not
// parse, gets freshly formatted text.
std::string PasswordFileRules::expiry_text(xml& original, const std::optional<QDate>& date)
{
    if (!date)
        return {};
    std::string old = u16_to_utf8(xml_text_or_empty(original, "password_file/expiry_date", 64));
    std::optional<QDate> old_date = parse_date(old);
    if (old_date && *old_date == *date)
        return old;
    return date_text(*date);
}

// For a new document only: the root is created when missing, and the expiry node is written only
// when a date is set.
void PasswordFileRules::write_new(xml& doc, const PasswordFileFields& f)
{
    if (!doc.is_valid_h0())
        doc.create_h0("password_file");
    doc.set_wide_text_h0("password_file/user_name", f.user_name.c_str());
    doc.set_wide_text_h0("password_file/password", f.password.c_str());
    doc.set_wide_text_h0("password_file/passphrase", f.passphrase.c_str());
    doc.set_wide_text_h0("password_file/notes", f.notes.c_str());
    if (f.expiry)
        doc.set_text_h0("password_file/expiry_date", date_text(*f.expiry).c_str());
}

// Every field is written, and an unchecked expiry becomes empty text, so a stored date is cleared.
// The expiry is compared against the reference document, so the day as loaded yields identical
// text.
bool PasswordFileRules::apply(WorkingDocument& work, const PasswordFileFields& f)
{
    work.set_text("password_file/user_name", f.user_name);
    work.set_text("password_file/password", f.password);
    work.set_text("password_file/passphrase", f.passphrase);
    work.set_text_utf8("password_file/expiry_date", expiry_text(*work.reference(), f.expiry).c_str());
    work.set_text("password_file/notes", f.notes);
    return work.has_changes();
}

// ---- CPasswordFileDlg ---------------------------------------------------------------------------

CPasswordFileDlg::CPasswordFileDlg(QWidget* parent, xml* doc) : QDialog(parent), doc_(doc)
{
    // Decided once here; OnOK takes the new-file or opened-file path by this flag.
    new_file_ = PasswordFileRules::is_new(*doc_);
    setWindowTitle(to_qstring(rc_text(27430)));
    keep_title_whole(this);
    std::u16string title;
    if (!new_file_) {
        // The buffer holds 128 characters plus the terminator and starts zeroed, so the title
        // stays empty if nothing is written. The error code is restored so a failed lookup leaves
        // no error behind.
        char16_t buf[129] = {};
        int saved = get_error_code();
        DataMan::get_entry_title(DataMan::Entry::CUR_PACK, buf, 129);
        set_error_code(saved);
        title = buf;
    }
    PasswordFileFields f = PasswordFileRules::read(*doc_, title);

    title_ = new QLineEdit(this);
    title_->setMaxLength(128);
    user_ = new QLineEdit(this);
    user_->setMaxLength(128);
    password_ = new CPassExtEdit(this);
    password_->setMaxLength(128);
    passphrase_ = new CPassExtEdit(this);
    passphrase_->setMaxLength(128);
    expiry_set_ = new QCheckBox(this);
    expiry_ = new CDateEdit(this);
    expiry_->setCalendarPopup(true);
    notes_ = new QPlainTextEdit(this);
    notes_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // QPlainTextEdit has no length limit. Cutting the text fires textChanged again, but then the
    // text is at most 1024 characters, so the cut does not repeat.
    auto limit_notes = [this] {
        QString text = notes_->toPlainText();
        if (text.size() > 1024) {
            notes_->setPlainText(text.left(1024));
            notes_->moveCursor(QTextCursor::End);
        }
    };
    connect(notes_, &QPlainTextEdit::textChanged, this, limit_notes);

    title_->setText(to_qstring(f.title));
    user_->setText(to_qstring(f.user_name));
    password_->setText(to_qstring(f.password));
    passphrase_->setText(to_qstring(f.passphrase));
    notes_->setPlainText(to_qstring(f.notes));
    expiry_set_->setChecked(f.expiry.has_value());
    // With no expiry the disabled editor shows today; fields() ignores it unless the box is
    // checked.
    expiry_->setDate(f.expiry.value_or(QDate::currentDate()));
    expiry_->setEnabled(f.expiry.has_value());
    connect(expiry_set_, &QCheckBox::toggled, expiry_, &QWidget::setEnabled);

    auto* group = new QGroupBox(this);
    auto* form = new QFormLayout(group);
    form->addRow(to_qstring(rc_text(27431)), title_);
    form->addRow(to_qstring(rc_text(27433)), user_);
    form->addRow(to_qstring(rc_text(27435)), password_);
    form->addRow(to_qstring(rc_text(27437)), passphrase_);
    auto* date_row = new QHBoxLayout;
    date_row->addWidget(expiry_set_);
    date_row->addWidget(expiry_, 1);
    form->addRow(to_qstring(rc_text(27439)), date_row);
    form->addRow(to_qstring(rc_text(27441)), notes_);
    auto* hint = new QLabel(to_qstring(rc_text(27443)), this);
    hint->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(to_qstring(rc_text(27000)));
    buttons->button(QDialogButtonBox::Cancel)->setText(to_qstring(rc_text(27001)));
    connect(buttons, &QDialogButtonBox::accepted, this, &CPasswordFileDlg::OnOK);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group, 1);
    layout->addWidget(hint);
    layout->addWidget(buttons);
    resize(420, 420);
}

// Modal; the dialog lives only for this call and exec's result is returned.
int CPasswordFileDlg::Run(QWidget* parent, xml* doc)
{
    CPasswordFileDlg dlg(parent, doc);
    return dlg.exec();
}

PasswordFileFields CPasswordFileDlg::fields() const
{
    PasswordFileFields f;
    f.title = to_u16(title_->text());
    f.user_name = to_u16(user_->text());
    f.password = to_u16(password_->text());
    f.passphrase = to_u16(passphrase_->text());
    f.notes = to_u16(notes_->toPlainText().left(1024));
    if (expiry_set_->isChecked())
        f.expiry = expiry_->date();
    return f;
}

// The document is saved compressed and encrypted into the work folder, listed as the pack's only
// file under the given title, and sent. The folder guard goes at return, so the work file is
// removed whether or not the pack was sent.
bool CPasswordFileDlg::send_pack(xml& doc, const std::u16string& title, bool as_new)
{
    WorkFolder work;
    std::u16string file = work.file();
    if (!work.ok() || doc.save_h0(file.c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr) != 0) {
        ui_hooks().message_box(rc_text(10101), {}, mb::OK | mb::ICONERROR);
        return false;
    }
    xml list;
    list.create_h0("filelist");
    list.set_wide_text_h0("filelist/title", title.c_str());
    list.append_h0("filelist/file");
    list.set_wide_text_h0("filelist/file/fullfilename", file.c_str());
    // as_new is captured by value and picks a new pack of subtype "password_file" or a replacement
    // of the current pack's content.
    PackJobResult result = build_and_send_pack(this, list, [as_new](const char16_t* pack, MadeFile* made, const ProgressFn& progress) {
        return as_new ? DataMan::new_pack(pack, nullptr, u"password_file", progress, made)
                      : DataMan::replace_pack(pack, progress, made);
    });
    return result == PackJobResult::SENT;
}

// A new file is built in a separate document, so doc_ is written only after the upload succeeded.
// For an opened file a failed rename still lets changed content be sent, but keeps the dialog
// open. A successful rename stays even when the content send then fails.
void CPasswordFileDlg::OnOK()
{
    PasswordFileFields f = fields();
    if (uint32_t complaint = PasswordFileRules::validate(f)) {
        ui_hooks().message_box(rc_text(complaint), {}, mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    if (new_file_) {
        xml candidate;
        candidate.create_h0("password_file");
        PasswordFileRules::write_new(candidate, f);
        if (!send_pack(candidate, f.title, true))
            return; // everything typed stays for another try
        PasswordFileRules::write_new(*doc_, f);
        accept();
        return;
    }
    char16_t current[129] = {};
    int saved = get_error_code();
    DataMan::get_entry_title(DataMan::Entry::CUR_PACK, current, 129);
    set_error_code(saved);
    bool failed = false;
    if (f.title != current && DataMan::rename_pack(f.title.c_str()) != 0)
        failed = true; // the content may still go; the dialog stays open after
    // Changes go into the working copy; commit runs only after a successful send. On a failed send
    // the return drops the copy and doc_ keeps its old values. With no changed value, nothing is
    // sent.
    WorkingDocument work(doc_, "password_file");
    if (PasswordFileRules::apply(work, f)) {
        work.work().remove_diff_h0();
        if (!send_pack(work.work(), f.title, false))
            return;
        work.commit();
    }
    if (!failed)
        accept();
}
