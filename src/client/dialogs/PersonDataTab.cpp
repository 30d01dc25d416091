// The contact-data page: see PersonDataTab.h.
#include "client/dialogs/PersonDataTab.h"

#include "client/common/QtUiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "xml/StrUtil.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace person_rules {

int kind_index(const std::string& t)
{
    if (t == "mobile")
        return 0;
    if (t == "home")
        return 1;
    if (t == "office")
        return 2;
    return 3;
}

const char* phone_type(int kind, bool number_empty)
{
    if (number_empty)
        return "mobile";
    switch (kind) {
    case 0: return "mobile";
    case 1: return "home";
    case 2: return "office";
    default: return "fax";
    }
}

bool phone_char_allowed(char16_t c)
{
    return (c >= u'0' && c <= u'9') || c == u'(' || c == u')' || c == u'-' || c == u' ';
}

} // namespace person_rules

namespace {

struct Field {
    uint32_t label;
    int id;
    const char* element;
    int max;
};

const Field kFields[] = {
    {26326, 26327, "name", 40},
    {26329, 26330, "postal_address/country", 40},
    {26331, 26332, "postal_address/zip", 16},
    {26333, 26334, "postal_address/city", 40},
    {26335, 26336, "postal_address/street", 64},
    {26347, 26348, "email", 64},
};

QLabel* make_label(uint32_t id, QWidget* parent)
{
    auto* l = new QLabel(to_qstring(rc_text(id)), parent);
    l->setObjectName(QString("label%1").arg(id));
    return l;
}

} // namespace

CPersonDataTab::CPersonDataTab(WorkingDocument* doc, const std::string& record, QWidget* parent)
    : CTabPage(parent), doc_(doc), record_(record.substr(0, 256))
{
    auto make_field = [this](const Field& f, QWidget* owner) {
        auto* e = new QLineEdit(owner);
        e->setObjectName(QString("field%1").arg(f.id));
        e->setMaxLength(f.max);
        e->setText(to_qstring(doc_->text(path(f.element).c_str(), size_t(f.max))));
        return e;
    };
    auto* layout = new QVBoxLayout(this);
    auto* top = new QGridLayout;
    top->addWidget(make_label(kFields[0].label, this), 0, 0);
    top->addWidget(make_field(kFields[0], this), 0, 1);
    layout->addLayout(top);
    auto* address = new QGroupBox(to_qstring(rc_text(26328)), this);
    auto* a = new QGridLayout(address);
    for (int i = 1; i <= 4; ++i) {
        a->addWidget(make_label(kFields[i].label, address), i - 1, 0);
        a->addWidget(make_field(kFields[i], address), i - 1, 1);
    }
    layout->addWidget(address);
    auto* contacts = new QGroupBox(to_qstring(rc_text(26337)), this);
    auto* c = new QGridLayout(contacts);
    c->addWidget(make_label(26338, contacts), 0, 0, 1, 2);
    const QStringList kinds = {to_qstring(rc_text(26525)), to_qstring(rc_text(26526)), to_qstring(rc_text(26527)),
                               to_qstring(rc_text(26528))};
    xml& w = doc_->work();
    int phones = 0;
    {
        KeepErrorCode keep;
        if (w.count_h0(path("phone").c_str(), &phones) != 0)
            phones = 0;
    }
    for (int i = 0; i < 4; ++i) {
        kinds_[i] = new QComboBox(contacts);
        kinds_[i]->setObjectName(QString("kind%1").arg(26339 + 2 * i));
        kinds_[i]->addItems(kinds);
        numbers_[i] = new QLineEdit(contacts);
        numbers_[i]->setObjectName(QString("field%1").arg(26340 + 2 * i));
        numbers_[i]->setMaxLength(32);
        if (i < phones) {
            std::string at = path("phone") + "[" + std::to_string(i) + "]";
            numbers_[i]->setText(to_qstring(doc_->text((at + "/phone_number").c_str(), 32)));
            char type[16] = "";
            KeepErrorCode keep;
            if (w.get_attr_h0((at + "/phone_type").c_str(), type, sizeof type) != 0)
                type[0] = 0;
            kinds_[i]->setCurrentIndex(person_rules::kind_index(type));
        }
        c->addWidget(kinds_[i], i + 1, 0);
        c->addWidget(numbers_[i], i + 1, 1);
        QLineEdit* edit = numbers_[i];
        connect(edit, &QLineEdit::textEdited, this, [this, edit] { filter_number(edit); });
    }
    c->addWidget(make_label(kFields[5].label, contacts), 5, 0);
    c->addWidget(make_field(kFields[5], contacts), 5, 1);
    layout->addWidget(contacts);
    layout->addStretch(1);
}

QLineEdit* CPersonDataTab::field(int id) const
{
    return findChild<QLineEdit*>(QString("field%1").arg(id));
}

void CPersonDataTab::filter_number(QLineEdit* edit)
{
    QString t = edit->text();
    if (t.isEmpty() || person_rules::phone_char_allowed(char16_t(t.back().unicode())))
        return;
    t.chop(1);
    edit->setText(t);
}

void CPersonDataTab::SavePage()
{
    for (int i = 0; i < 5; ++i)
        doc_->set_text(path(kFields[i].element).c_str(), to_u16(field(kFields[i].id)->text().left(kFields[i].max)));
    xml& w = doc_->work();
    for (int i = 0; i < 4; ++i) {
        std::u16string number = to_u16(numbers_[i]->text().left(32));
        std::string phone_id;
        {
            char id[16] = "";
            KeepErrorCode keep;
            std::string at = path("phone") + "[" + std::to_string(i) + "]/__id__";
            if (w.get_attr_h0(at.c_str(), id, sizeof id) == 0)
                phone_id = id;
        }
        if (phone_id.empty()) {
            if (number.empty())
                continue;
            phone_id = u16_to_utf8(DataMan::new_local_id());
            w.append_h0(path("phone").c_str());
            w.set_attr_h0(path("phone/__id__").c_str(), phone_id.c_str());
        }
        std::string at = path("phone") + "[__id__=" + phone_id + "]";
        doc_->set_text((at + "/phone_number").c_str(), number);
        w.set_attr_diff_h0(doc_->reference(), (at + "/phone_type").c_str(),
                           person_rules::phone_type(kinds_[i]->currentIndex(), number.empty()));
    }
    // An emptied e-mail edit keeps the stored address.
    QString email = field(26348)->text().left(64);
    if (!email.isEmpty())
        doc_->set_text(path("email").c_str(), to_u16(email));
}

void CPersonDataTab::LoadPage()
{
    field(26327)->setText(to_qstring(doc_->text(path("name").c_str(), 40)));
    if (isEnabled())
        setFocus();
}
