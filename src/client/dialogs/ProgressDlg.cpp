/*
 * A non-modal progress window that mirrors a state object built from the kind, the title and a
 * millisecond clock. It shows three phase rows, each with an icon, a title and a status, plus a
 * bar and a Cancel button. OnProgress hands each report to the state, lets it ask via
 * progress_session whether to replace a path, redraws everything through Show, and processes
 * events for up to 20 ms so a Cancel click arrives. Its return tells the caller whether to go on.
 * Cancel, closing and Escape all only tell the state to cancel, so the window stays until its
 * owner removes it.
 */
#include "client/dialogs/ProgressDlg.h"

#include "client/Progress.h"
#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Row icons by kind: pack and upload, download and unpack.
const char* const ROW_ICONS[2][3] = {
    {"package-x-generic", "dialog-password", "go-up"},
    {"go-down", "dialog-password", "package-x-generic"},
};

} // namespace

CProgressDlg::CProgressDlg(QWidget* parent, int kind, const std::u16string& title)
    : QDialog(parent), state_(kind, title, [] { return progress_session::now_ms(); })
{
    setModal(false);
    setWindowTitle(to_qstring(title));
    keep_title_whole(this);
    auto* frame = new QGroupBox(this);
    auto* grid = new QGridLayout(frame);
    for (int row = 0; row < 3; ++row) {
        icons_[row] = new QLabel(frame);
        // Kind 2 takes the second icon set and every other kind the first.
        icons_[row]->setPixmap(QIcon::fromTheme(ROW_ICONS[kind == 2 ? 1 : 0][row]).pixmap(32, 32));
        titles_[row] = new QLabel(frame);
        titles_[row]->setTextFormat(Qt::PlainText);
        statuses_[row] = new QLabel(frame);
        statuses_[row]->setTextFormat(Qt::PlainText);
        statuses_[row]->setContentsMargins(12, 0, 0, 0);
        grid->addWidget(icons_[row], row * 2, 0, 2, 1);
        grid->addWidget(titles_[row], row * 2, 1);
        grid->addWidget(statuses_[row], row * 2 + 1, 1);
    }
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    cancel_ = new QPushButton(to_qstring(rc_text(27001)), this);
    cancel_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, &CProgressDlg::Cancel);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addWidget(bar_);
    layout->addLayout(buttons);
    if (kind == PROGRESS_KIND_WAIT) {
        // A server wait has no phases: the caption, a running bar and Cancel.
        frame->hide();
        bar_->setRange(0, 0);
    }
    // The first redraw, so the window shows the state's caption and rows before any report.
    Show();
}

void CProgressDlg::Show()
{
    setWindowTitle(to_qstring(state_.caption()));
    for (int row = 0; row < 3; ++row) {
        titles_[row]->setText(to_qstring(state_.row_title(row)));
        titles_[row]->setEnabled(state_.row_enabled(row));
        icons_[row]->setEnabled(state_.row_enabled(row));
        statuses_[row]->setText(to_qstring(state_.status(row)));
    }
    bar_->setValue(state_.bar());
}

bool CProgressDlg::OnProgress(unsigned code, const char16_t* text, int64_t value)
{
    bool answer = state_.OnProgress(code, text, value, [this](const std::u16string& path) {
        return progress_session::ask_replace(this, path);
    });
    // Undoes the wait cursor that Cancel set.
    if (code == 34 && value == 1)
        unsetCursor();
    Show();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // False when the replace answer or the state says to stop.
    return answer && state_.continues();
}

void CProgressDlg::Cancel()
{
    state_.Cancel();
    setCursor(Qt::WaitCursor);
}

void CProgressDlg::closeEvent(QCloseEvent* event)
{
    Cancel();
    // The close is ignored, so the window stays after a cancel request; reject below does the same
    // for Escape.
    event->ignore();
}

void CProgressDlg::reject() { Cancel(); }
