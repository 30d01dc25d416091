// The server initialisation wizard: the application object that runs it and the five pages
// (Intro, Admin, Port, Containers, Finish). Every page keeps its rules in WizardLogic.h; the
// containers page is the commit page whose Next performs the whole initialisation.
//
// Controls carry their text ids as object names ("6002" the organisation name, "6009" the
// language list, "6017"/"6018" the password and confirmation, "6026" the port, "6034" to "6036"
// the folders and "6037" to "6039" their Browse buttons).
#pragma once

#include "serverinit/wizard/WizardLogic.h"

#include <QWizard>
#include <QWizardPage>

#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class CServerInitApp;

class CInitWizardSheet : public QWizard {
    Q_OBJECT
public:
    enum PageId { INTRO = 0, ADMIN, PORT, LEDRIN, FINISH };
    explicit CInitWizardSheet(CServerInitApp* app);
    // The captions of the wizard's buttons in the current language.
    void apply_button_texts();

protected:
    void showEvent(QShowEvent* event) override;
};

// A page with the texts of its static controls.
class CTextPage : public QWizardPage {
    Q_OBJECT
public:
    CTextPage(CServerInitApp* app, int index);
    virtual void apply_texts();

protected:
    QLabel* add_text(uint32_t id, bool wrap = true);
    QLineEdit* add_edit(const char* id, int max_length);
    void initializePage() override;

    CServerInitApp* app_;
    int index_;
    std::vector<std::pair<QLabel*, uint32_t>> texts_;
    // The field that has the focus when the page opens (the first edit unless a page names
    // another), so that what the user types goes there and not to the buttons.
    QWidget* first_input_ = nullptr;
};

class CPageIntro : public CTextPage {
    Q_OBJECT
public:
    explicit CPageIntro(CServerInitApp* app);
    bool validatePage() override;
    QLineEdit* name_edit() const { return name_; }
    QComboBox* language_list() const { return language_; }

private:
    void on_language_chosen(int index);
    QLineEdit* name_;
    QComboBox* language_;
};

class CPageAdmin : public CTextPage {
    Q_OBJECT
public:
    explicit CPageAdmin(CServerInitApp* app);
    bool validatePage() override;
    QLineEdit* password_edit() const { return password_; }
    QLineEdit* confirm_edit() const { return confirm_; }

private:
    QLineEdit* password_;
    QLineEdit* confirm_;
};

class CPagePort : public CTextPage {
    Q_OBJECT
public:
    explicit CPagePort(CServerInitApp* app);
    bool validatePage() override;
    QLineEdit* port_edit() const { return port_; }

protected:
    void initializePage() override;

private:
    QLineEdit* host_;
    QLineEdit* address_;
    QLineEdit* port_;
};

class CPageLedrin : public CTextPage {
    Q_OBJECT
public:
    explicit CPageLedrin(CServerInitApp* app);
    void apply_texts() override;
    bool validatePage() override;
    QLineEdit* folder_edit(int i) const { return folders_[i]; }
    QPushButton* browse_button(int i) const { return browse_[i]; }
    // Browse for the folder of edit i (0 primary, 1 second, 2 third).
    virtual void OnBrowseFolder(int i);

private:
    QLineEdit* folders_[3];
    QPushButton* browse_[3];
};

class CPageFinish : public CTextPage {
    Q_OBJECT
public:
    explicit CPageFinish(CServerInitApp* app);

protected:
    void initializePage() override;
};

// The program: the administrator check, the named-semaphore table, the server program beside
// the wizard, and the sheet run modally. Exit codes: 0 after Finish, 1 when cancelled, 0 when the
// administrator check failed (message 6076).
class CServerInitApp {
public:
    // own_path: the wizard's own path (empty: the running program); server_program: the server
    // the service runs (empty: "osmundel-server" beside the wizard).
    explicit CServerInitApp(std::u16string own_path = {}, std::u16string server_program = {});
    ~CServerInitApp();

    // Runs the wizard to its end and returns the exit code (ExitInstance's result).
    int InitInstance();
    int ExitInstance();

    // Builds the sheet with its five pages (InitInstance does this before it shows it).
    CInitWizardSheet* create_sheet();
    CInitWizardSheet* sheet() const { return sheet_; }
    CPageIntro* intro() const { return intro_; }
    CPageAdmin* admin() const { return admin_; }
    CPagePort* port() const { return port_; }
    CPageLedrin* ledrin() const { return ledrin_; }
    CPageFinish* finish() const { return finish_; }

    // Switches the language and re-labels every page that applied its texts already.
    void switch_language(unsigned index);
    // The values of all pages, for the initialisation.
    wizard::InitValues gather() const;
    int run_initialisation();

    const std::u16string& server_program_path() const { return server_program_; }
    const std::u16string& tray_program_path() const { return tray_program_; }
    int exit_code() const { return exit_code_; }
    void set_start_timeout(int seconds) { start_timeout_s_ = seconds; }

    // Set per page when it first applied its texts.
    bool texts_applied[5] = {};

private:
    std::u16string own_path_;
    std::u16string server_program_;
    std::u16string tray_program_;
    int exit_code_ = 0;
    int start_timeout_s_ = 60;
    bool semaphores_ = false;
    CInitWizardSheet* sheet_ = nullptr;
    CPageIntro* intro_ = nullptr;
    CPageAdmin* admin_ = nullptr;
    CPagePort* port_ = nullptr;
    CPageLedrin* ledrin_ = nullptr;
    CPageFinish* finish_ = nullptr;
};
