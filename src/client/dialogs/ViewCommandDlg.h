// Choosing the program that views a file: CGetViewCommandDlg lists the programs the desktop
// associates with a few common kinds of file (derived afresh at every opening, never stored) and
// the user's own entries (the setting "Commands"); CEditViewCommandDlg edits one command line.
// A command line is a template in which "%s" stands for the file; it is always split into an
// argument vector with the file as one literal argument, never given to a shell. OK stores the
// user's entries, also when none is left.
#pragma once

#include "xml/xml.h"

#include <QDialog>
#include <QIcon>

#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

// The "commands" document of the dialog: the user's entries first, then the derived ones.
class ViewCommandList {
public:
    static constexpr std::size_t COMMAND_MAX = 1151; // characters of a command line
    // Loads the setting "Commands"; an unreadable setting gives an empty list.
    ViewCommandList();

    int Count();
    std::u16string Command(int index);
    std::u16string Name(int index);
    int IconIndex(int index);
    bool IsDerived(int index);
    bool Contains(const std::u16string& command);

    // Appends an entry unless its command line is listed already; false then.
    bool AddDerived(const std::u16string& command, const std::u16string& name, int icon_index);
    bool AddUser(const std::u16string& command, const std::u16string& name, int icon_index);
    void Remove(int index);
    void Edit(int index, const std::u16string& command);
    // Drops the derived entries and stores the rest as "Commands" (an empty list too); 0 or 1.
    int Save();

    xml& document() { return doc_; }

private:
    bool Add(const std::u16string& command, const std::u16string& name, int icon_index, const char* def);

    xml doc_;
};

class CGetViewCommandDlg : public QDialog {
    Q_OBJECT
public:
    enum : int { IDOK = 1, IDCANCEL = 2 };
    // The extensions whose associations are offered.
    static const std::vector<std::string>& Extensions();

    explicit CGetViewCommandDlg(QWidget* parent = nullptr);
    int DoModal() { return exec() == QDialog::Accepted ? IDOK : IDCANCEL; }
    // The chosen command line (empty when nothing was chosen).
    const std::u16string& GetCommand() const { return command_; }

    ViewCommandList& commands() { return list_; }
    QListWidget* list() const { return view_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* remove_button() const { return remove_; }
    QPushButton* edit_button() const { return edit_; }
    QPushButton* ok_button() const { return ok_; }

    void OnAdd();
    void OnRemove();
    void OnEdit();
    void OnOK();
    void FillList();

private:
    void OnListItemChanged();
    int AddIcon(const QIcon& icon);
    int Selected() const;

    ViewCommandList list_;
    std::vector<QIcon> icons_;
    std::u16string command_;
    QListWidget* view_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* edit_ = nullptr;
    QPushButton* ok_ = nullptr;
};

class CEditViewCommandDlg : public QDialog {
    Q_OBJECT
public:
    enum : int { IDOK = 1, IDCANCEL = 2 };
    CEditViewCommandDlg(const std::u16string& command, QWidget* parent = nullptr);
    int DoModal() { return exec() == QDialog::Accepted ? IDOK : IDCANCEL; }
    const std::u16string& GetCommandLine() const { return command_; }
    QLineEdit* edit() const { return edit_; }
    QPushButton* ok_button() const { return ok_; }

private:
    std::u16string command_;
    QLineEdit* edit_ = nullptr;
    QPushButton* ok_ = nullptr;
};
