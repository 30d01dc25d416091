/*
 * Holds the process-wide language notifier, the rule that applies a chosen language row, the
 * locale switch that follows it, and the dialog that offers the two table languages as a list with
 * drawn flag icons. OK and a double click both go through apply_language_choice, which sets the
 * language, calls apply_language_locale and emits languageChanged; the dialog then ends with that
 * result.
 */
#include "client/dialogs/LanguageDlg.h"

#include "client/SharedControls.h"
#include "client/common/QtUiHooks.h"
#include "Sys/SysLocale.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHeaderView>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

LanguageNotifier& language_notifier()
{
    // A function-local static is built on first use, so every caller gets the same object whatever
    // the order in which other statics start.
    static LanguageNotifier notifier;
    return notifier;
}

void apply_language_locale()
{
    // Only index 1 counts as Hungarian; every other index, including one the setter refused, falls
    // back to English forms.
    const bool hungarian = rc_get_language() == 1;
    locale_set_name(hungarian ? "hu_HU.UTF-8" : "en_US.UTF-8");
    QLocale::setDefault(hungarian ? QLocale(QLocale::Hungarian, QLocale::Hungary)
                                  : QLocale(QLocale::English, QLocale::UnitedStates));
    // The windows already open take the new locale as they would a change of the system's: each
    // widget that has none of its own is told (date pickers take their form and calendar again).
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QEvent change(QEvent::LocaleChange);
        QCoreApplication::sendEvent(app, &change);
    }
}

int apply_language_choice(int row)
{
    // Example: with current language 1, row 1 gives Rejected and nothing is set or emitted. Row -1
    // skips this test and the setter, yet still re-applies the locale and emits the signal.
    if (row >= 0 && unsigned(row) == rc_get_language())
        return QDialog::Rejected;
    if (row >= 0)
        rc_set_language(unsigned(row));
    apply_language_locale();
    emit language_notifier().languageChanged();
    return QDialog::Accepted;
}

namespace {

// The two flags, 22 x 16.
QIcon flag(int which)
{
    QPixmap pixmap(22, 16);
    QPainter p(&pixmap);
    if (which == 0) {
        p.fillRect(0, 0, 22, 16, QColor(1, 33, 105));
        p.fillRect(0, 6, 22, 4, Qt::white);
        p.fillRect(9, 0, 4, 16, Qt::white);
        p.fillRect(0, 7, 22, 2, QColor(200, 16, 46));
        p.fillRect(10, 0, 2, 16, QColor(200, 16, 46));
    } else {
        p.fillRect(0, 0, 22, 6, QColor(205, 42, 62));
        p.fillRect(0, 5, 22, 6, Qt::white);
        p.fillRect(0, 11, 22, 5, QColor(67, 111, 77));
    }
    return QIcon(pixmap);
}

} // namespace

CLanguageDlg::CLanguageDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(to_qstring(rc_text(26222)));
    keep_title_whole(this);
    list_ = new CSelListCtrl(this);
    list_->setColumnCount(1);
    list_->setHeaderHidden(true);
    list_->header()->resizeSection(0, 300);
    list_->setIconSize(QSize(22, 16));
    if (const char* const* names = rc_language_names()) {
        // Exactly two rows are built, and a null name becomes an empty row. The row index is the
        // language index that OK passes on.
        for (int i = 0; i < 2; ++i) {
            QString name = QString::fromUtf8(names[i] ? names[i] : "").left(31);
            auto* item = new QTreeWidgetItem(list_, QStringList{name});
            // Icons are chosen by the shown name, not by the index, so a language with another
            // name gets no flag.
            if (name.compare(QLatin1String("English"), Qt::CaseInsensitive) == 0)
                item->setIcon(0, flag(0));
            else if (name == QLatin1String("Magyar"))
                item->setIcon(0, flag(1));
        }
    }
    // Starts on the current language's row, so OK without a change gives Rejected.
    list_->select_row(int(rc_get_language()));

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons_->button(QDialogButtonBox::Ok)->setText(to_qstring(rc_text(26237)));
    buttons_->button(QDialogButtonBox::Cancel)->setText(to_qstring(rc_text(27001)));
    connect(buttons_, &QDialogButtonBox::accepted, this, &CLanguageDlg::OnOK);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnOK(); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addWidget(buttons_);
    resize(340, 160);
    buttons_->button(QDialogButtonBox::Ok)->setFocus();
}

void CLanguageDlg::OnOK()
{
    // The dialog's result is the rule's result: Accepted only when the language changed or no row
    // was selected.
    done(apply_language_choice(list_->selected_row()));
}
