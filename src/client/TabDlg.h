// The tab dialog framework: a dialog with a tab control and OK and Cancel, whose pages fill
// their controls from the dialog's working documents (LoadPage) and write them back (SavePage).
// Leaving a page saves it before the next one loads, so edits survive switching tabs. Enter
// inside a page presses OK and Escape presses Cancel.
#pragma once

#include <QDialog>
#include <QWidget>

class QDialogButtonBox;
class QPushButton;
class QTabWidget;

class CTabPage : public QWidget {
    Q_OBJECT
public:
    explicit CTabPage(QWidget* parent = nullptr);
    // Controls into the working document.
    virtual void SavePage() = 0;
    // Working document into the controls.
    virtual void LoadPage() = 0;
};

class CTabDlg : public QDialog {
    Q_OBJECT
public:
    explicit CTabDlg(QWidget* parent = nullptr);

    // Adds a page behind a new tab (the dialog takes the page). The first page added is shown
    // and loaded by ShowFirstPage.
    void AddPage(CTabPage* page, const QString& label);
    void ShowFirstPage();
    // Loads a page (nothing for a null page).
    virtual void ShowPage(CTabPage* page);
    // Saves a page (nothing for a null page).
    virtual void HidePage(CTabPage* page);

    CTabPage* CurrentPage() const;
    QTabWidget* tab_widget() const { return tabs_; }
    QPushButton* ok_button() const;
    QPushButton* cancel_button() const;

    // OK: saves the current page and accepts. Derived dialogs validate and store after the save.
    virtual void OnOK();

private:
    void on_current_changed(int index);

    QTabWidget* tabs_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    int shown_ = -1;
};
