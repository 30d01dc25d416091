// The overwrite question of an unpacking job: Yes, Yes to all, No or Cancel for one existing
// file. The answer (1..4) goes into an integer the caller owns so that a job can remember "Yes to
// all". The path (it may come from a pack) is shown as plain text, shortened to 46 characters,
// with the whole path in the tooltip; closing the window counts as Cancel.
#pragma once

#include <QDialog>

#include <string>

class QLabel;
class QPushButton;

class CReplaceDlg : public QDialog {
    Q_OBJECT
public:
    enum : int { IDOK = 1, IDCANCEL = 2 };
    CReplaceDlg(QWidget* parent, const char16_t* path, int* answer);

    // IDOK for Yes, Yes to all and No; IDCANCEL for Cancel and closing.
    int DoModal() { return exec() == QDialog::Accepted ? IDOK : IDCANCEL; }

    QLabel* question() const { return question_; }
    QPushButton* yes_button() const { return yes_; }
    QPushButton* yes_all_button() const { return yes_all_; }
    QPushButton* no_button() const { return no_; }
    QPushButton* cancel_button() const { return cancel_; }

    void reject() override;

private:
    void Answer(int value);

    std::u16string path_;
    int* answer_;
    QLabel* question_ = nullptr;
    QPushButton* yes_ = nullptr;
    QPushButton* yes_all_ = nullptr;
    QPushButton* no_ = nullptr;
    QPushButton* cancel_ = nullptr;
};
