// The About box: the program's name and version and two links to the maker.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    static constexpr const char* WEB_ADDRESS = "https://www.morvane.example/osmundel";
    static constexpr const char* MAIL_ADDRESS = "osmundel@morvane.example";

    QLabel* VersionLabel() const { return version_; }
    QPushButton* OkButton() const { return ok_; }

private:
    QLabel* version_ = nullptr;
    QPushButton* ok_ = nullptr;
};
