// The progress window: three phase rows (icon, title, status line), the bar over the whole job,
// the time estimate and Cancel. It is modeless; Cancel and closing the window only stop the job
// (every later report answers false), the window stays until the job's owner ends the session.
// All decisions live in ProgressState; this class only shows them. The kind of a server wait shows
// only the caption, a running bar and Cancel.
#pragma once

#include "client/ProgressRules.h"

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

class CProgressDlg : public QDialog {
    Q_OBJECT
public:
    CProgressDlg(QWidget* parent, int kind, const std::u16string& title);

    // One report; the answer for the library (false once cancelled).
    bool OnProgress(unsigned code, const char16_t* text, int64_t value);
    // Stops the job at the next report.
    void Cancel();

    const ProgressState& state() const { return state_; }
    QProgressBar* bar() const { return bar_; }
    QPushButton* cancel_button() const { return cancel_; }
    QLabel* row_title(int row) const { return titles_[row]; }
    QLabel* row_status(int row) const { return statuses_[row]; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void Show();

    ProgressState state_;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* icons_[3] = {};
    QLabel* titles_[3] = {};
    QLabel* statuses_[3] = {};
};
