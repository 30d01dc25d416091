// The contact-data page shared by the vault data and user data dialogs: name, postal address, up
// to four phones with their kinds and an e-mail address of one record in the dialog's working
// document. Every value is written with change marking, so an unchanged page leaves no mark;
// phones are matched by their "__id__", a new one gets a temporary id, and phones beyond the
// fourth are neither shown nor touched. An emptied e-mail edit leaves the stored address.
//
// Entry point: new CPersonDataTab(&working, "user", parent) (or "ledrin/client") added to a
// CTabDlg; PersonDataRules::read / save do the same on a WorkingDocument without widgets.
#pragma once

#include "client/TabDlg.h"
#include "client/WorkingDocument.h"

#include <string>
#include <string_view>

class QComboBox;
class QLineEdit;

// ---- Rules (no widgets) -------------------------------------------------------------------------

struct PersonPhone {
    std::u16string number;
    int kind = 0; // 0 Mobile, 1 Home, 2 Office, 3 Fax
    bool operator==(const PersonPhone&) const = default;
};

struct PersonData {
    static constexpr int PHONE_SLOTS = 4;
    std::u16string name, country, zip, city, street, email;
    PersonPhone phones[PHONE_SLOTS];
};

namespace PersonDataRules {

// Longest values in characters.
constexpr int NAME_CHARS = 40, COUNTRY_CHARS = 40, ZIP_CHARS = 16, CITY_CHARS = 40, STREET_CHARS = 64, NUMBER_CHARS = 32,
              EMAIL_CHARS = 64;

// "mobile" 0, "home" 1, "office" 2, anything else (also nothing) 3 (Fax).
int kind_of(std::string_view phone_type);
// The stored kind of a slot: "mobile" for an empty number, else the kind's name.
const char* type_for(int kind, bool number_empty);
// What a phone edit keeps after a change: a last character other than a digit, "+", "(", ")",
// "-" or a blank is removed. Only the last character is examined.
std::u16string phone_filtered(std::u16string_view text);

// The record's values in the working document (missing ones empty).
PersonData read(WorkingDocument& doc, const std::string& record);
// The values into the record with change marking against the reference document.
void save(WorkingDocument& doc, const std::string& record, const PersonData& data);

} // namespace PersonDataRules

// ---- Page ---------------------------------------------------------------------------------------

class CPersonDataTab : public CTabPage {
    Q_OBJECT
public:
    CPersonDataTab(WorkingDocument* doc, std::string record, QWidget* parent = nullptr);

    void SavePage() override;
    // Shows the name again (another page may have changed it) and takes the focus.
    void LoadPage() override;

    // The edits by their ids: 26327 name, 26330 country, 26332 zip, 26334 city, 26336 street,
    // 26340/26342/26344/26346 numbers, 26348 e-mail.
    QLineEdit* edit(int id) const;
    // The kind boxes of slots 0..3.
    QComboBox* kind_box(int slot) const { return kinds_[slot]; }
    QLineEdit* number_edit(int slot) const { return numbers_[slot]; }

private:
    void show_data(const PersonData& data);
    PersonData controls() const;

    WorkingDocument* doc_;
    std::string record_;
    QLineEdit* name_ = nullptr;
    QLineEdit* country_ = nullptr;
    QLineEdit* zip_ = nullptr;
    QLineEdit* city_ = nullptr;
    QLineEdit* street_ = nullptr;
    QLineEdit* email_ = nullptr;
    QComboBox* kinds_[PersonData::PHONE_SLOTS] = {};
    QLineEdit* numbers_[PersonData::PHONE_SLOTS] = {};
};
