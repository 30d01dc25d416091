// The language dialog: switches the user interface between the languages of the text table.
// After a change every window re-applies its texts: the main window (and any other window that
// shows table texts) connects to language_notifier().languageChanged.
#pragma once

#include <QDialog>
#include <QObject>

class CSelListCtrl;
class QDialogButtonBox;

class LanguageNotifier : public QObject {
    Q_OBJECT
signals:
    // The process-wide language index has changed (or the user confirmed it without a choice).
    void languageChanged();
};

// The one notifier of the process.
LanguageNotifier& language_notifier();

// The rule of the dialog's OK: the chosen row (-1 for none) against the current language. The
// same language gives QDialog::Rejected and changes nothing. Otherwise the index is set (an index
// outside the table's languages is ignored by the setter), languageChanged is emitted and the
// result is QDialog::Accepted.
int apply_language_choice(int row);

// Dates, times and numbers follow the current language of the text table: its locale forms for
// the program's own formatting and Qt's default locale for date pickers (Hungarian for 1,
// English for any other). Windows already open are told with a locale change event.
void apply_language_locale();

class CLanguageDlg : public QDialog {
    Q_OBJECT
public:
    explicit CLanguageDlg(QWidget* parent = nullptr);

    CSelListCtrl* list() const { return list_; }
    // Presses OK: the rule above, then the dialog ends with its result.
    void OnOK();

private:
    CSelListCtrl* list_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};
