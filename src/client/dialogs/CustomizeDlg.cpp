/*
 * A customize dialog with one tab for editing toolbars: the tab shows the chosen bar's buttons
 * beside the commands still available for it, and every edit goes to the ToolbarModel the dialog
 * owns, after which the lists are rebuilt from that model. The lists only mirror the model:
 * FillToolbars refills the bar combo and then calls FillLists, and each handler reads the model's
 * buttons for the current bar again. The dialog loads the model from the given table, and on OK
 * the page saves before the model itself is saved.
 */
#include "client/dialogs/CustomizeDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

CCustomToolbarsTab::CCustomToolbarsTab(ToolbarModel* model, std::vector<ToolbarCommand> commands, QWidget* parent)
    : CTabPage(parent), model_(model), commands_(std::move(commands))
{
    bars_ = new QComboBox(this);
    delete_bar_ = new QPushButton(to_qstring(rc_text(27663)), this);
    new_bar_ = new QPushButton(to_qstring(rc_text(27662)), this);
    available_ = new CSelListCtrl(this);
    current_ = new CSelListCtrl(this);
    for (CSelListCtrl* list : {available_, current_}) {
        list->setColumnCount(1);
        list->setHeaderHidden(true);
        list->setIconSize(QSize(16, 16));
    }
    add_ = new QPushButton(QStringLiteral(">>"), this);
    remove_ = new QPushButton(QStringLiteral("<<"), this);
    up_ = new QPushButton(to_qstring(rc_text(27657)), this);
    down_ = new QPushButton(to_qstring(rc_text(27658)), this);
    default_ = new QPushButton(to_qstring(rc_text(27664)), this);
    style_ = new QComboBox(this);
    style_->addItem(to_qstring(rc_text(27665)));
    style_->addItem(to_qstring(rc_text(27667)));
    // None of these buttons becomes the dialog's default when focused, so Enter keeps going to the
    // dialog's own default button.
    for (QPushButton* b : {delete_bar_, new_bar_, add_, remove_, up_, down_, default_})
        b->setAutoDefault(false);

    auto* top = new QHBoxLayout;
    top->addWidget(bars_, 1);
    top->addWidget(delete_bar_);
    top->addWidget(new_bar_);
    auto* middle = new QVBoxLayout;
    middle->addStretch(1);
    middle->addWidget(add_);
    middle->addWidget(remove_);
    middle->addStretch(1);
    auto* right = new QVBoxLayout;
    right->addWidget(up_);
    right->addWidget(down_);
    right->addStretch(1);
    right->addWidget(default_);
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(to_qstring(rc_text(27653)), this), 0, 0);
    grid->addWidget(new QLabel(to_qstring(rc_text(27659)), this), 0, 2);
    grid->addWidget(available_, 1, 0);
    grid->addLayout(middle, 1, 1);
    grid->addWidget(current_, 1, 2);
    grid->addLayout(right, 1, 3);
    grid->addWidget(style_, 2, 2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(grid);

    // FillToolbars sets filling_ while it clears and refills the combo, whose index changes fire
    // this signal. The flag keeps those changes from rebuilding the lists for a half-built combo,
    // and FillToolbars calls FillLists once itself afterwards.
    connect(bars_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        if (!filling_)
            FillLists();
    });
    connect(available_, &QTreeWidget::itemSelectionChanged, this, [this] { update_buttons(); });
    connect(current_, &QTreeWidget::itemSelectionChanged, this, [this] { on_current_row_changed(); });
    // activated fires only on the user's choice, so the setCurrentIndex calls in FillLists and
    // on_current_row_changed never write a style back into the model.
    connect(style_, qOverload<int>(&QComboBox::activated), this, [this](int index) { on_style_changed(index); });
    connect(add_, &QPushButton::clicked, this, [this] { on_add(); });
    connect(remove_, &QPushButton::clicked, this, [this] { on_remove(); });
    connect(up_, &QPushButton::clicked, this, [this] { on_move(true); });
    connect(down_, &QPushButton::clicked, this, [this] { on_move(false); });
    // The new bar is the last one, so bar_count() - 1 selects it; after a delete the first bar is
    // shown.
    connect(new_bar_, &QPushButton::clicked, this, [this] {
        if (model_->add_bar())
            FillToolbars(model_->bar_count() - 1);
    });
    connect(delete_bar_, &QPushButton::clicked, this, [this] {
        if (model_->delete_bar(bars_->currentIndex()))
            FillToolbars(0);
    });
    connect(default_, &QPushButton::clicked, this, [this] { emit resetRequested(); });

    FillToolbars(0);
    add_->setFocus();
}

// A linear search of the commands given at construction. It returns null for an id not among them,
// and FillLists then leaves that row without text or icon.
const ToolbarCommand* CCustomToolbarsTab::command(int cmd_id) const
{
    for (const ToolbarCommand& c : commands_)
        if (c.cmd_id == cmd_id)
            return &c;
    return nullptr;
}

// An out-of-range bar falls back to 0: asking for bar 3 when there are two bars shows bar 0.
void CCustomToolbarsTab::FillToolbars(int bar)
{
    filling_ = true;
    bars_->clear();
    int count = model_->bar_count();
    for (int i = 0; i < count; ++i)
        bars_->addItem(to_qstring(rc_label(uint32_t(27680 + i))));
    bars_->setCurrentIndex(bar >= 0 && bar < count ? bar : 0);
    filling_ = false;
    FillLists();
}

void CCustomToolbarsTab::FillLists()
{
    int bar = bars_->currentIndex();
    // The blockers keep clear() and the refill from firing selection handlers that would compare
    // the model with half-filled lists.
    QSignalBlocker block_current(current_), block_available(available_);
    current_->clear();
    available_->clear();
    const QString separator = to_qstring(rc_text(27671));
    for (const ToolbarButton& b : model_->buttons(bar)) {
        auto* item = new QTreeWidgetItem(current_);
        // cmd_id -1 is a separator, shown with text 27671.
        if (b.cmd_id == -1) {
            item->setText(0, separator);
        } else if (const ToolbarCommand* c = command(b.cmd_id)) {
            item->setText(0, c->label);
            item->setIcon(0, c->icon);
        }
    }
    // available_ids_ holds the ids in row order, so that on_add can map a selected row back to its
    // command.
    available_ids_ = model_->available(bar, toolbar_command_infos(commands_));
    for (int id : available_ids_) {
        auto* item = new QTreeWidgetItem(available_);
        if (id == -1) {
            item->setText(0, separator);
        } else if (const ToolbarCommand* c = command(id)) {
            item->setText(0, c->label);
            item->setIcon(0, c->icon);
        }
    }
    for (CSelListCtrl* list : {available_, current_}) {
        // Column 0 is 120 wide when the list can scroll and 134 when it cannot.
        bool scrolls = list->verticalScrollBar() && list->verticalScrollBar()->maximum() > 0;
        list->header()->resizeSection(0, scrolls ? 120 : 134);
    }
    // After a refill no row is selected, so the style combo shows no choice.
    style_->setCurrentIndex(-1);
    update_buttons();
}

void CCustomToolbarsTab::update_buttons()
{
    int bar = bars_->currentIndex();
    int row = current_->selected_row();
    std::vector<ToolbarButton> list = model_->buttons(bar);
    bool separator = row >= 0 && row < int(list.size()) && list[std::size_t(row)].cmd_id == -1;
    // Which buttons are enabled comes from ToolbarModel::page_state. It is given both selected
    // rows, the bar's button count, whether the selected button is a separator, the bar and the
    // number of bars.
    ToolbarPageState s = ToolbarModel::page_state(available_->selected_row(), row, int(list.size()), separator, bar,
                                                  model_->bar_count());
    add_->setEnabled(s.add);
    remove_->setEnabled(s.remove);
    up_->setEnabled(s.up);
    down_->setEnabled(s.down);
    style_->setEnabled(s.style);
    delete_bar_->setEnabled(s.delete_bar);
    new_bar_->setEnabled(s.new_bar);
}

void CCustomToolbarsTab::on_current_row_changed()
{
    int row = current_->selected_row();
    std::vector<ToolbarButton> list = model_->buttons(bars_->currentIndex());
    // With no selection or a separator selected, the style combo stays blank. Otherwise index 1
    // stands for a button shown with text and 0 for one without.
    if (row < 0 || row >= int(list.size()) || list[std::size_t(row)].cmd_id == -1)
        style_->setCurrentIndex(-1);
    else
        style_->setCurrentIndex(list[std::size_t(row)].has_text ? 1 : 0);
    update_buttons();
}

void CCustomToolbarsTab::on_style_changed(int index)
{
    int row = current_->selected_row();
    // With no row selected, the style of row 0 is set.
    model_->set_has_text(bars_->currentIndex(), row < 0 ? 0 : row, index == 1);
}

void CCustomToolbarsTab::select_current(int row)
{
    current_->select_row(row);
    current_->setFocus();
    on_current_row_changed();
}

void CCustomToolbarsTab::on_add()
{
    int row = available_->selected_row();
    if (row < 0 || row >= int(available_ids_.size()))
        return;
    int bar = bars_->currentIndex();
    if (!model_->add_button(bar, available_ids_[std::size_t(row)]))
        return;
    FillLists();
    // The model is taken to append the button last, so the last row is selected after the refill.
    select_current(current_->topLevelItemCount() - 1);
}

void CCustomToolbarsTab::on_remove()
{
    if (model_->remove_button(bars_->currentIndex(), current_->selected_row()))
        FillLists();
}

void CCustomToolbarsTab::on_move(bool up)
{
    int row = current_->selected_row();
    int bar = bars_->currentIndex();
    if (!(up ? model_->move_up(bar, row) : model_->move_down(bar, row)))
        return;
    FillLists();
    // The selection follows the moved button: row 2 moved up is selected at row 1.
    select_current(up ? row - 1 : row + 1);
}

CCustomizeDlg::CCustomizeDlg(QWidget* parent, std::vector<ToolbarCommand> commands, const int* table)
    : CTabDlg(parent), table_(table)
{
    model_.load(table);
    setWindowTitle(to_qstring(rc_text(27670)));
    page_ = new CCustomToolbarsTab(&model_, std::move(commands), this);
    AddPage(page_, to_qstring(rc_text(27651)));
    connect(page_, &CCustomToolbarsTab::resetRequested, this, [this] { ResetToDefault(); });
    ShowFirstPage();
}

void CCustomizeDlg::ResetToDefault()
{
    // The bar shown stays shown after the model is rebuilt from table_; FillToolbars falls back to
    // bar 0 if it no longer exists.
    int bar = page_->bar_combo()->currentIndex();
    model_.build_default(table_);
    page_->FillToolbars(bar);
}

void CCustomizeDlg::OnOK()
{
    // The page saves first, then the model is saved, and only then does the dialog close.
    page_->SavePage();
    model_.save();
    accept();
}
