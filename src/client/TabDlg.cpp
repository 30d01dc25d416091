/*
 * Builds the tab dialog and moves its pages through load and save. A page is loaded when it
 * becomes current and saved when another tab replaces it or when OK is pressed. shown_ holds the
 * index of the page last loaded, -1 until ShowFirstPage. Tab-change signals are blocked while
 * pages are added and while the first one is selected, so ShowFirstPage loads page 0 only once and
 * nothing is saved before it.
 */
#include "client/TabDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

CTabPage::CTabPage(QWidget* parent) : QWidget(parent) {}

CTabDlg::CTabDlg(QWidget* parent) : QDialog(parent)
{
    tabs_ = new QTabWidget(this);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_button()->setText(to_qstring(rc_text(27000)));
    ok_button()->setDefault(true);
    cancel_button()->setText(to_qstring(rc_text(27001)));
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(tabs_, &QTabWidget::currentChanged, this, &CTabDlg::on_current_changed);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addWidget(buttons_);
    keep_title_whole(this);
}

QPushButton* CTabDlg::ok_button() const
{
    return buttons_->button(QDialogButtonBox::Ok);
}

QPushButton* CTabDlg::cancel_button() const
{
    return buttons_->button(QDialogButtonBox::Cancel);
}

void CTabDlg::AddPage(CTabPage* page, const QString& label)
{
    QSignalBlocker block(tabs_); // pages load once the dialog shows its first one
    tabs_->addTab(page, label);
}

void CTabDlg::ShowFirstPage()
{
    if (tabs_->count() == 0)
        return;
    {
        QSignalBlocker block(tabs_);
        tabs_->setCurrentIndex(0);
    }
    shown_ = 0;
    ShowPage(qobject_cast<CTabPage*>(tabs_->widget(0)));
}

void CTabDlg::ShowPage(CTabPage* page)
{
    if (page)
        page->LoadPage();
}

void CTabDlg::HidePage(CTabPage* page)
{
    if (page)
        page->SavePage();
}

CTabPage* CTabDlg::CurrentPage() const
{
    return qobject_cast<CTabPage*>(tabs_->currentWidget());
}

void CTabDlg::on_current_changed(int index)
{
    // The page that was showing is saved before the new one loads; before ShowFirstPage, shown_ is
    // -1 and nothing is saved.
    if (shown_ >= 0 && shown_ != index)
        HidePage(qobject_cast<CTabPage*>(tabs_->widget(shown_)));
    shown_ = index;
    ShowPage(qobject_cast<CTabPage*>(tabs_->widget(index)));
}

void CTabDlg::OnOK()
{
    // Only the current page needs saving, because every other page was saved when its tab was
    // left.
    HidePage(CurrentPage());
    accept();
}
