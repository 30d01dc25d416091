// The contact-data page: see PersonDataTab.h.
#include "client/dialogs/PersonDataTab.h"

#include "client/common/QtUiHooks.h"
#include "Sys/SysError.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

// Parallel tables indexed by kind 0..3: the combo texts and stored names in combo order, so a
// combo index equals a kind; then the edit ids of the four number slots.
constexpr uint32_t KIND_TEXTS[4] = {26525, 26526, 26527, 26528};
constexpr const char* KIND_NAMES[4] = {"mobile", "home", "office", "fax"};
constexpr int NUMBER_IDS[4] = {26340, 26342, 26344, 26346};

std::string path_of(const std::string& record, const char* tail)
{
    return record + "/" + tail;
}

// An attribute's text, empty when missing.
std::string attr_or_empty(xml& doc, const std::string& path)
{
    // A failed lookup yields empty text, and the saved error code is put back so a missing
    // attribute leaves no error.
    char buf[64] = {};
    int saved = get_error_code();
    if (doc.get_attr_h0(path.c_str(), buf, sizeof buf) != 0)
        buf[0] = 0;
    set_error_code(saved);
    return buf;
}

} // namespace

// ---- Rules --------------------------------------------------------------------------------------

int PersonDataRules::kind_of(std::string_view phone_type)
{
    // Only the first three names are searched, so "fax", unknown text and an empty attribute all
    // give 3.
    for (int i = 0; i < 3; ++i)
        if (phone_type == KIND_NAMES[i])
            return i;
    return 3;
}

// An empty number is stored as "mobile" whatever its kind. A non-empty number with a kind outside
// 0..3 (such as a combo index of -1) is stored as "fax".
const char* PersonDataRules::type_for(int kind, bool number_empty)
{
    if (number_empty || kind < 0 || kind > 3)
        return number_empty ? "mobile" : "fax";
    return KIND_NAMES[kind];
}

// The text is first cut to 32 characters, then only its last character is checked. Example: "12a"
// becomes "12", but "1a2" is kept, and a pasted "abc" becomes "ab".
std::u16string PersonDataRules::phone_filtered(std::u16string_view text)
{
    std::u16string out(text.substr(0, NUMBER_CHARS));
    if (out.empty())
        return out;
    char16_t last = out.back();
    bool allowed = (last >= u'0' && last <= u'9') || last == u'(' || last == u')' || last == u'-' || last == u' ' ||
                   last == u'+'; // the international prefix
    if (!allowed)
        out.pop_back();
    return out;
}

// count starts at 0, so a failed count reads no phones. Slots past the stored count or past four
// keep an empty number with kind 0. Phones are addressed by 0-based position.
PersonData PersonDataRules::read(WorkingDocument& doc, const std::string& record)
{
    PersonData d;
    d.name = doc.text(path_of(record, "name").c_str(), NAME_CHARS);
    d.country = doc.text(path_of(record, "postal_address/country").c_str(), COUNTRY_CHARS);
    d.zip = doc.text(path_of(record, "postal_address/zip").c_str(), ZIP_CHARS);
    d.city = doc.text(path_of(record, "postal_address/city").c_str(), CITY_CHARS);
    d.street = doc.text(path_of(record, "postal_address/street").c_str(), STREET_CHARS);
    d.email = doc.text(path_of(record, "email").c_str(), EMAIL_CHARS);
    xml& w = doc.work();
    int count = 0;
    int saved = get_error_code();
    w.count_h0(path_of(record, "phone").c_str(), &count);
    set_error_code(saved);
    for (int i = 0; i < count && i < PersonData::PHONE_SLOTS; ++i) {
        std::string phone = record + "/phone[" + std::to_string(i) + "]";
        d.phones[i].number = doc.text((phone + "/phone_number").c_str(), NUMBER_CHARS);
        d.phones[i].kind = kind_of(attr_or_empty(w, phone + "/phone_type"));
    }
    return d;
}

// Slot i is matched to the i-th stored phone by position to find its "__id__", then written
// through that id. A slot without a stored phone and with an empty number is skipped. A stored
// phone whose number was emptied stays, with an empty number and "mobile".
void PersonDataRules::save(WorkingDocument& doc, const std::string& record, const PersonData& d)
{
    doc.set_text(path_of(record, "name").c_str(), std::u16string_view(d.name).substr(0, NAME_CHARS));
    doc.set_text(path_of(record, "postal_address/country").c_str(), std::u16string_view(d.country).substr(0, COUNTRY_CHARS));
    doc.set_text(path_of(record, "postal_address/zip").c_str(), std::u16string_view(d.zip).substr(0, ZIP_CHARS));
    doc.set_text(path_of(record, "postal_address/city").c_str(), std::u16string_view(d.city).substr(0, CITY_CHARS));
    doc.set_text(path_of(record, "postal_address/street").c_str(), std::u16string_view(d.street).substr(0, STREET_CHARS));
    xml& w = doc.work();
    for (int i = 0; i < PersonData::PHONE_SLOTS; ++i) {
        std::u16string number(std::u16string_view(d.phones[i].number).substr(0, NUMBER_CHARS));
        std::string id = attr_or_empty(w, record + "/phone[" + std::to_string(i) + "]/__id__");
        if (id.empty()) {
            if (number.empty())
                continue;
            int saved = get_error_code();
            // If no phone element can be added, the slot is dropped and the error code is
            // restored.
            if (w.append_h0(path_of(record, "phone").c_str()) != 0) {
                set_error_code(saved);
                continue;
            }
            id = u16_to_utf8(DataMan::new_local_id());
            w.set_attr_h0(path_of(record, "phone/__id__").c_str(), id.c_str());
            set_error_code(saved);
        }
        std::string phone = record + "/phone[__id__=" + id + "]";
        doc.set_text((phone + "/phone_number").c_str(), number);
        // The type is set against the reference document, so an unchanged type leaves no mark.
        w.set_attr_diff_h0(doc.reference(), (phone + "/phone_type").c_str(), type_for(d.phones[i].kind, number.empty()));
    }
    if (!d.email.empty())
        doc.set_text(path_of(record, "email").c_str(), std::u16string_view(d.email).substr(0, EMAIL_CHARS));
}

// ---- CPersonDataTab -----------------------------------------------------------------------------

CPersonDataTab::CPersonDataTab(WorkingDocument* doc, std::string record, QWidget* parent)
    : CTabPage(parent), doc_(doc), record_(std::move(record))
{
    using namespace PersonDataRules;
    // The object name "edit<id>" is what edit(id) looks up.
    auto make_edit = [this](int id, int max_chars) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString("edit%1").arg(id));
        e->setMaxLength(max_chars);
        return e;
    };
    auto label = [this](int id) {
        auto* l = new QLabel(to_qstring(rc_text(uint32_t(id))), this);
        l->setTextFormat(Qt::PlainText);
        l->setObjectName(QString("label%1").arg(id));
        return l;
    };
    name_ = make_edit(26327, NAME_CHARS);
    country_ = make_edit(26330, COUNTRY_CHARS);
    zip_ = make_edit(26332, ZIP_CHARS);
    city_ = make_edit(26334, CITY_CHARS);
    street_ = make_edit(26336, STREET_CHARS);
    email_ = make_edit(26348, EMAIL_CHARS);

    auto* layout = new QGridLayout(this);
    layout->addWidget(label(26326), 0, 0);
    layout->addWidget(name_, 0, 1);

    auto* address = new QGroupBox(to_qstring(rc_text(26328)), this);
    auto* a = new QGridLayout(address);
    const std::pair<int, QLineEdit*> rows[] = {{26329, country_}, {26331, zip_}, {26333, city_}, {26335, street_}};
    int r = 0;
    // Each label and edit is moved into the address box so the box owns them.
    for (const auto& [id, edit] : rows) {
        QLabel* l = label(id);
        l->setParent(address);
        edit->setParent(address);
        a->addWidget(l, r, 0);
        a->addWidget(edit, r++, 1);
    }
    layout->addWidget(address, 1, 0, 1, 2);

    auto* contacts = new QGroupBox(to_qstring(rc_text(26337)), this);
    auto* c = new QGridLayout(contacts);
    QLabel* phones_label = label(26338);
    phones_label->setParent(contacts);
    c->addWidget(phones_label, 0, 0, 1, 2);
    for (int i = 0; i < PersonData::PHONE_SLOTS; ++i) {
        kinds_[i] = new QComboBox(contacts);
        // Slot names run 26339, 26341, 26343, 26345. Each box gets the four kind texts in kind
        // order, so its index is the kind.
        kinds_[i]->setObjectName(QString("combo%1").arg(26339 + 2 * i));
        for (uint32_t t : KIND_TEXTS)
            kinds_[i]->addItem(to_qstring(rc_text(t)));
        numbers_[i] = make_edit(NUMBER_IDS[i], NUMBER_CHARS);
        numbers_[i]->setParent(contacts);
        c->addWidget(kinds_[i], i + 1, 0);
        c->addWidget(numbers_[i], i + 1, 1);
        QLineEdit* e = numbers_[i];
        // textEdited fires only on user edits, so this filter's own setText and show_data's
        // setText do not run it again.
        connect(e, &QLineEdit::textEdited, this, [e](const QString& text) {
            std::u16string kept = phone_filtered(to_u16(text));
            if (kept != to_u16(text))
                e->setText(to_qstring(kept));
        });
    }
    QLabel* email_label = label(26347);
    email_label->setParent(contacts);
    email_->setParent(contacts);
    c->addWidget(email_label, 5, 0);
    c->addWidget(email_, 5, 1);
    layout->addWidget(contacts, 2, 0, 1, 2);
    // Row 3 stays empty and takes all extra height, keeping the fields at the top.
    layout->setRowStretch(3, 1);
    // Tab goes as the fields stand on the page: the address, each phone, then the e-mail.
    QWidget* order[] = {name_, country_, zip_, city_, street_};
    // previous starts at the name, which is skipped once, so the chain runs name, country, zip,
    // city, street.
    QWidget* previous = order[0];
    for (QWidget* w : order)
        if (w != previous)
            setTabOrder(previous, w), previous = w;
    for (int i = 0; i < PersonData::PHONE_SLOTS; ++i) {
        setTabOrder(previous, kinds_[i]);
        setTabOrder(kinds_[i], numbers_[i]);
        previous = numbers_[i];
    }
    setTabOrder(previous, email_);

    show_data(read(*doc_, record_));
}

void CPersonDataTab::show_data(const PersonData& d)
{
    name_->setText(to_qstring(d.name));
    country_->setText(to_qstring(d.country));
    zip_->setText(to_qstring(d.zip));
    city_->setText(to_qstring(d.city));
    street_->setText(to_qstring(d.street));
    email_->setText(to_qstring(d.email));
    for (int i = 0; i < PersonData::PHONE_SLOTS; ++i) {
        numbers_[i]->setText(to_qstring(d.phones[i].number));
        // Kinds from read are 0..3, all valid combo indices.
        kinds_[i]->setCurrentIndex(d.phones[i].kind);
    }
}

PersonData CPersonDataTab::controls() const
{
    PersonData d;
    d.name = to_u16(name_->text());
    d.country = to_u16(country_->text());
    d.zip = to_u16(zip_->text());
    d.city = to_u16(city_->text());
    d.street = to_u16(street_->text());
    d.email = to_u16(email_->text());
    for (int i = 0; i < PersonData::PHONE_SLOTS; ++i)
        d.phones[i] = {to_u16(numbers_[i]->text()), kinds_[i]->currentIndex()};
    return d;
}

void CPersonDataTab::SavePage()
{
    PersonDataRules::save(*doc_, record_, controls());
}

// Only the name is reloaded; the other fields keep what was typed. A disabled page takes no focus
// and clears focus from its focused child.
void CPersonDataTab::LoadPage()
{
    name_->setText(to_qstring(doc_->text(path_of(record_, "name").c_str(), PersonDataRules::NAME_CHARS)));
    if (isEnabled())
        name_->setFocus();
    else if (QWidget* focused = focusWidget())
        focused->clearFocus();
}

// Gives null for an id with no edit; the kind boxes are named "combo…" and are not found here.
QLineEdit* CPersonDataTab::edit(int id) const
{
    return findChild<QLineEdit*>(QString("edit%1").arg(id));
}
