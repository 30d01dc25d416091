// The clipboard viewer: what the clipboard holds as far as the client can paste it (the pack or
// directory the client itself cut or copied, with its path and picture, or the files another
// program copied), following every change of the clipboard while it is open. It changes nothing
// on the clipboard; names from the vault are shown as plain text.
#pragma once

#include <QDialog>

class QListWidget;
class QPushButton;

class CShowClipboardDlg : public QDialog {
    Q_OBJECT
public:
    explicit CShowClipboardDlg(QWidget* parent = nullptr);

    QListWidget* ContentList() const { return list_; }
    // Refills the list from the clipboard (also on every change of the clipboard).
    void OnDrawClipboard();

private:
    QListWidget* list_ = nullptr;
    QPushButton* ok_ = nullptr;
};
