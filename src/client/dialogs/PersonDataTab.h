// The contact-data page of one person or organisation (name, postal address, up to four phone
// numbers with their kinds, e-mail address), shared by the vault data and user data dialogs. It
// edits one record of its dialog's working document and writes every value with change marking
// against the dialog's reference document, so that the dialog sends only what changed. Phones
// are matched by their "__id__"; the page shows at most the first four and leaves the rest alone.
#pragma once

#include "client/TabDlg.h"
#include "client/WorkingDocument.h"

#include <string>

class QComboBox;
class QLineEdit;

// ---- Rules (no widgets) -------------------------------------------------------------------------

namespace person_rules {

// The combo-box position of a stored phone kind: mobile 0, home 1, office 2, anything else
// (also none) 3 (fax).
int kind_index(const std::string& phone_type);
// The stored kind of a combo-box position; an empty number is always "mobile".
const char* phone_type(int kind_index, bool number_empty);
// Whether a phone number edit keeps its last character: ASCII digits, '(', ')', '-' and blanks.
bool phone_char_allowed(char16_t c);

} // namespace person_rules

class CPersonDataTab : public CTabPage {
    Q_OBJECT
public:
    // record: the record's path in the working document ("ledrin/client", "user").
    CPersonDataTab(WorkingDocument* doc, const std::string& record, QWidget* parent = nullptr);

    void SavePage() override;
    void LoadPage() override;

    QLineEdit* field(int id) const;
    QComboBox* kind(int slot) const { return kinds_[slot]; }
    QLineEdit* number(int slot) const { return numbers_[slot]; }

private:
    std::string path(const char* below) const { return record_ + "/" + below; }
    void filter_number(QLineEdit* edit);

    WorkingDocument* doc_;
    std::string record_;
    QComboBox* kinds_[4] = {};
    QLineEdit* numbers_[4] = {};
};
