// The settings dialog: the user's own defaults in the setting "Settings" (root "Settings"). Its
// one page chooses the default compression method that new packs start with.
#pragma once

#include "client/TabDlg.h"
#include "xml/xml.h"

class QComboBox;
class QLabel;

// The compression methods offered for packs, by combo index.
enum : int { COMPRESS_NONE = 0, COMPRESS_STANDARD = 1, COMPRESS_FAST = 2 };

// The stored default compression method: "Settings/compress/default_compress_method" of the
// setting "Settings"; 1 when it is missing or cannot be read. -1 (stored when nothing was chosen)
// comes back as -1.
int settings_default_compress_method();

class CCompressionTab : public CTabPage {
    Q_OBJECT
public:
    CCompressionTab(xml* settings, QWidget* parent = nullptr);

    // The selection from the document: the stored index, 1 when none can be read, nothing for an
    // index outside 0 to 2.
    static int initial_index(xml& settings);

    void SavePage() override;
    void LoadPage() override {}
    QComboBox* combo() const { return combo_; }

private:
    xml* settings_;
    QLabel* label_ = nullptr;
    QComboBox* combo_ = nullptr;
};

class CSettingsDlg : public CTabDlg {
    Q_OBJECT
public:
    explicit CSettingsDlg(QWidget* parent = nullptr);

    CCompressionTab* compression_tab() const { return page_; }
    xml& settings() { return settings_; }
    // Saves the page, stores the document (a failure is not reported) and accepts.
    void OnOK() override;

private:
    xml settings_;
    CCompressionTab* page_ = nullptr;
};
