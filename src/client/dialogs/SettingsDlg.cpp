/*
 * Reads and writes the user's default compression method in the "Settings" document. load_settings
 * always yields a document with a "Settings" root. settings_default_compress_method reads the
 * value on its own, while CSettingsDlg loads the document once, lets its CCompressionTab edit it
 * in place through a pointer, and on OK writes the page back and saves it.
 */
#include "client/dialogs/SettingsDlg.h"

#include "client/common/QtUiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "Win/WinSettings.h"

#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

namespace {

constexpr const char* METHOD_PATH = "Settings/compress/default_compress_method";

void load_settings(xml& doc)
{
    // If the load fails or the root is invalid, the document is a fresh one, so every read falls
    // back to its default.
    if (reg_load_xml(u"Settings", &doc, "Settings") != 0 || !doc.is_valid_h0()) {
        doc.clear();
        doc.create_h0("Settings");
    }
}

} // namespace

int settings_default_compress_method()
{
    xml doc;
    load_settings(doc);
    // No range check here: a stored 7 comes back as 7.
    int method = COMPRESS_STANDARD;
    if (doc.exists_h0(METHOD_PATH) && doc.get_int_h0(METHOD_PATH, &method) != 0)
        method = COMPRESS_STANDARD;
    return method;
}

CCompressionTab::CCompressionTab(xml* settings, QWidget* parent) : CTabPage(parent), settings_(settings)
{
    label_ = new QLabel(to_qstring(rc_text(27502)), this);
    combo_ = new QComboBox(this);
    // The entry order gives combo indexes 0, 1 and 2, matching the enum values.
    for (uint32_t id : {27601u, 27602u, 27604u})
        combo_->addItem(to_qstring(rc_text(id)));
    combo_->setCurrentIndex(initial_index(*settings_));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    layout->addWidget(combo_);
    layout->addStretch(1);
}

int CCompressionTab::initial_index(xml& settings)
{
    int index = COMPRESS_STANDARD;
    if (!settings.exists_h0(METHOD_PATH) || settings.get_int_h0(METHOD_PATH, &index) != 0)
        index = COMPRESS_STANDARD;
    // Out of range, -1 leaves the combo with no selection; for example, a stored 5 shows nothing.
    return index >= 0 && index <= 2 ? index : -1;
}

void CCompressionTab::SavePage()
{
    // With no selection, currentIndex is -1, and -1 is what gets stored.
    settings_->set_int_h0(METHOD_PATH, combo_->currentIndex());
}

CSettingsDlg::CSettingsDlg(QWidget* parent) : CTabDlg(parent)
{
    load_settings(settings_);
    setWindowTitle(to_qstring(rc_text(27510)));
    page_ = new CCompressionTab(&settings_, this);
    AddPage(page_, to_qstring(rc_text(27501)));
    ShowFirstPage();
}

void CSettingsDlg::OnOK()
{
    // The page writes into settings_ before the whole document is saved.
    page_->SavePage();
    reg_save_xml(u"Settings", &settings_);
    accept();
}
