// The password-file editor: a title, a user name, a password, a passphrase, an optional expiry
// date and notes, kept as the single file "password_file.xml" (compressed and encrypted with the
// built-in key) inside a pack of the subtype "password_file". OK uploads a new file, or for an
// opened one renames the pack when only the title changed and replaces its content only when a
// value changed. Any failure (save, pack, upload) keeps the dialog open with everything typed, and
// the work file is deleted on every path.
//
// Entry point: CPasswordFileDlg::Run(parent, doc) runs the editor modally on a "password_file"
// document: an empty one for a new file (uploaded into DataMan's selected directory), or the one
// loaded from the selected pack. Returns QDialog::Accepted after the vault took the change or
// nothing had to be sent.
#pragma once

#include "client/WorkingDocument.h"

#include <QDate>
#include <QDialog>

#include <optional>
#include <string>

class CPassExtEdit;
class QCheckBox;
class QDateEdit;
class QLineEdit;
class QPlainTextEdit;

struct PasswordFileFields {
    std::u16string title, user_name, password, passphrase, notes;
    std::optional<QDate> expiry;
};

// The editor's rules without widgets.
struct PasswordFileRules {
    // 0 when the fields may be stored, else the text id of the complaint (27445, 27446).
    static uint32_t validate(const PasswordFileFields& f);
    // A document with neither password nor passphrase is a new file.
    static bool is_new(xml& doc);
    // The fields of a document (the title is the pack's, given).
    static PasswordFileFields read(xml& doc, const std::u16string& title);
    // The stored text of an expiry date: empty for none; the original text when the date is the
    // same day, so an unchanged field leaves no change; else that day at midnight UTC.
    static std::string expiry_text(xml& original, const std::optional<QDate>& date);
    // New file: the values into the caller's document.
    static void write_new(xml& doc, const PasswordFileFields& f);
    // Opened file: the values into the working copy with change marking; true when any changed.
    static bool apply(WorkingDocument& work, const PasswordFileFields& f);
};

class CPasswordFileDlg : public QDialog {
    Q_OBJECT
public:
    CPasswordFileDlg(QWidget* parent, xml* doc);

    static int Run(QWidget* parent, xml* doc);

    void OnOK();
    bool is_new_file() const { return new_file_; }
    PasswordFileFields fields() const;

    QLineEdit* title_field() const { return title_; }
    QLineEdit* user_field() const { return user_; }
    CPassExtEdit* password_field() const { return password_; }
    CPassExtEdit* passphrase_field() const { return passphrase_; }
    QCheckBox* expiry_set() const { return expiry_set_; }
    QDateEdit* expiry_field() const { return expiry_; }
    QPlainTextEdit* notes_field() const { return notes_; }

private:
    // The pack of the document built and handed to send; true when the vault took it.
    bool send_pack(xml& doc, const std::u16string& title, bool as_new);

    xml* doc_;
    bool new_file_ = false;
    QLineEdit* title_ = nullptr;
    QLineEdit* user_ = nullptr;
    CPassExtEdit* password_ = nullptr;
    CPassExtEdit* passphrase_ = nullptr;
    QCheckBox* expiry_set_ = nullptr;
    QDateEdit* expiry_ = nullptr;
    QPlainTextEdit* notes_ = nullptr;
};
