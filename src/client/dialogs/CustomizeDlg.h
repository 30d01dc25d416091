// The tool-bar customisation dialog and its one page. The page edits the dialog's working
// ToolbarModel directly; OK stores it as the setting "Customize" and the main window then
// rebuilds its bars (customize_create_toolbars). Cancel discards every edit.
#pragma once

#include "client/CustomToolBar.h"
#include "client/TabDlg.h"

#include <vector>

class CSelListCtrl;
class QComboBox;
class QLabel;
class QPushButton;

class CCustomToolbarsTab : public CTabPage {
    Q_OBJECT
public:
    CCustomToolbarsTab(ToolbarModel* model, std::vector<ToolbarCommand> commands, QWidget* parent = nullptr);

    void SavePage() override {}
    void LoadPage() override {}

    // Refills the bar combo (selecting bar, or the first when out of range) and the lists.
    void FillToolbars(int bar);
    // Refills both lists for the selected bar and updates the buttons.
    void FillLists();

    // The page's buttons and lists (for the program's tests).
    QComboBox* bar_combo() const { return bars_; }
    CSelListCtrl* available_list() const { return available_; }
    CSelListCtrl* current_list() const { return current_; }
    QComboBox* style_combo() const { return style_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* remove_button() const { return remove_; }
    QPushButton* up_button() const { return up_; }
    QPushButton* down_button() const { return down_; }
    QPushButton* new_bar_button() const { return new_bar_; }
    QPushButton* delete_bar_button() const { return delete_bar_; }
    QPushButton* default_button() const { return default_; }

signals:
    void resetRequested();

private:
    void update_buttons();
    void on_current_row_changed();
    void on_style_changed(int index);
    void on_add();
    void on_remove();
    void on_move(bool up);
    void select_current(int row);
    const ToolbarCommand* command(int cmd_id) const;

    ToolbarModel* model_;
    std::vector<ToolbarCommand> commands_;
    std::vector<int> available_ids_;
    QComboBox* bars_ = nullptr;
    CSelListCtrl* available_ = nullptr;
    CSelListCtrl* current_ = nullptr;
    QComboBox* style_ = nullptr;
    QPushButton *add_ = nullptr, *remove_ = nullptr, *up_ = nullptr, *down_ = nullptr, *new_bar_ = nullptr,
                *delete_bar_ = nullptr, *default_ = nullptr;
    bool filling_ = false;
};

class CCustomizeDlg : public CTabDlg {
    Q_OBJECT
public:
    // Reads "Customize" (the default from table when it is missing or unreadable).
    CCustomizeDlg(QWidget* parent, std::vector<ToolbarCommand> commands, const int* table = default_toolbar_table);

    ToolbarModel& model() { return model_; }
    CCustomToolbarsTab* page() const { return page_; }
    // Rebuilds the working layout from the default table; the page shows the same bar again.
    void ResetToDefault();
    // Stores the layout and accepts.
    void OnOK() override;

private:
    ToolbarModel model_;
    const int* table_;
    CCustomToolbarsTab* page_ = nullptr;
};
