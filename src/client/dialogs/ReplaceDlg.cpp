/*
 * Asks whether one existing file may be overwritten and writes the answer into the caller's
 * integer. The constructor caps and shortens the path, builds the question and four buttons, and
 * each button ends the dialog. Yes, Yes to all and No go through Answer (1, 2, 3) and accept;
 * Cancel, Escape and closing go through reject, which writes 4.
 */
#include "client/dialogs/ReplaceDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "Win/WinProcess.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

// A null path is treated as an empty one.
CReplaceDlg::CReplaceDlg(QWidget* parent, const char16_t* path, int* answer)
    : QDialog(parent), path_(path ? path : u""), answer_(answer)
{
    // Paths longer than 1023 units are cut before both the shortened text and the tooltip are
    // made.
    if (path_.size() > 1023)
        path_.resize(1023);
    setWindowTitle(to_qstring(rc_text(27900)));
    keep_title_whole(this);
    // The buffer has room for the whole path plus 8 units, zero-filled. A nonzero result from
    // path_compact falls back to the whole path, terminated so that data() reads as one string.
    std::vector<char16_t> shortened(path_.size() + 8, 0);
    if (path_compact(path_.c_str(), shortened.data(), shortened.size(), 46) != 0)
        shortened.assign(path_.begin(), path_.end()), shortened.push_back(0);
    question_ = new QLabel(this);
    question_->setTextFormat(Qt::PlainText);
    question_->setAlignment(Qt::AlignCenter);
    question_->setWordWrap(true);
    question_->setText(to_qstring(rc_format_args(27901, {std::u16string_view(shortened.data())})));
    // Rich text with the path escaped, so that no character of the name is taken as markup.
    question_->setToolTip(QStringLiteral("<span>") + to_qstring(path_).toHtmlEscaped() + QStringLiteral("</span>"));
    question_->setCursor(Qt::ArrowCursor);
    yes_ = new QPushButton(to_qstring(rc_text(27902)), this);
    yes_all_ = new QPushButton(to_qstring(rc_text(27903)), this);
    no_ = new QPushButton(to_qstring(rc_text(27904)), this);
    cancel_ = new QPushButton(to_qstring(rc_text(27001)), this);
    // Cancel goes through reject rather than Answer, so it writes 4 just like Escape and closing
    // the window.
    connect(yes_, &QPushButton::clicked, this, [this] { Answer(1); });
    connect(yes_all_, &QPushButton::clicked, this, [this] { Answer(2); });
    connect(no_, &QPushButton::clicked, this, [this] { Answer(3); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {yes_, yes_all_, no_, cancel_})
        buttons->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(question_);
    layout->addLayout(buttons);
    yes_->setDefault(true);
    yes_->setFocus();
}

void CReplaceDlg::Answer(int value)
{
    // With a null pointer only the dialog's own result reports the choice.
    if (answer_)
        *answer_ = value;
    accept();
}

void CReplaceDlg::reject()
{
    if (answer_)
        *answer_ = 4;
    QDialog::reject();
}
