/*
 * Builds and runs the initialisation wizard in Qt. CServerInitApp checks the administrator rights,
 * creates the semaphore table, builds the sheet with its five pages and runs it modally, and
 * ExitInstance destroys the table again and returns the exit code. Each page is a CTextPage whose
 * labels are registered with text ids and filled by apply_texts when the page is first shown, so
 * switch_language re-labels only the pages marked in texts_applied. Page validation goes to the
 * wizard:: checks, and the containers page's Next calls run_initialisation, which gathers every
 * field into InitValues.
 */
#include "serverinit/wizard/InitWizard.h"

#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/CredentialRules.h"
#include "Win/WinSettings.h"
#include "client/common/FolderDialog.h"
#include "client/common/QtUiHooks.h"
#include "serverinit/SemaphoreTable.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A resource text in the current language as a QString; it is fetched anew on every labelling, so
// a language switch shows up the next time apply_texts runs.
QString text_of(uint32_t id) { return to_qstring(rc_text(id)); }

} // namespace

// ---- Sheet ---------------------------------------------------------------------------------------

CInitWizardSheet::CInitWizardSheet(CServerInitApp* app)
{
    setWindowTitle(QString::fromUtf16(wizard::CAPTION));
    setWizardStyle(QWizard::ClassicStyle);
    // Passing false keeps the Back button on the start page, as on every other page.
    setOption(QWizard::NoBackButtonOnStartPage, false);
    setOption(QWizard::HaveHelpButton, false);
    resize(640, 600);
    Q_UNUSED(app);
}

void CInitWizardSheet::apply_button_texts()
{
    // Called from create_sheet, from each page's initializePage and from switch_language, so the
    // captions follow the current language.
    setButtonText(QWizard::BackButton, text_of(6056));
    setButtonText(QWizard::NextButton, text_of(6057));
    setButtonText(QWizard::CancelButton, text_of(6055));
    setButtonText(QWizard::CommitButton, text_of(6058));
    setButtonText(QWizard::FinishButton, text_of(6059));
}

void CInitWizardSheet::showEvent(QShowEvent* event)
{
    QWizard::showEvent(event);
    // After the base class has handled the event, the wizard is brought to the front and given the
    // keyboard focus.
    raise();
    activateWindow();
}

// ---- Pages -----------------------------------------------------------------------------------------

CTextPage::CTextPage(CServerInitApp* app, int index) : app_(app), index_(index)
{
    // The long texts may need more room than a small screen has: the page's frame scrolls.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // This is the page's only QGroupBox: add_text, add_edit and the subclasses find it with
    // findChild, so adding a second group box to a page would make that lookup ambiguous.
    auto* frame = new QGroupBox(scroll);
    (new QVBoxLayout(frame))->setAlignment(Qt::AlignTop);
    scroll->setWidget(frame);
    outer->addWidget(scroll);
}

QLabel* CTextPage::add_text(uint32_t id, bool wrap)
{
    auto* frame = findChild<QGroupBox*>();
    auto* label = new QLabel(frame);
    // The object name is the text id, so each control can be found by its id.
    label->setObjectName(QString::number(id));
    // Resource texts are shown literally and never read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    frame->layout()->addWidget(label);
    // The label stays empty until apply_texts fills it from this record; the same record lets a
    // language switch fill it again.
    texts_.push_back({label, id});
    return label;
}

QLineEdit* CTextPage::add_edit(const char* id, int max_length)
{
    auto* frame = findChild<QGroupBox*>();
    auto* edit = new QLineEdit(frame);
    edit->setObjectName(id);
    edit->setMaxLength(max_length);
    frame->layout()->addWidget(edit);
    // Only the first edit becomes the default focus; a page may overwrite first_input_ afterwards,
    // as the containers page does.
    if (!first_input_)
        first_input_ = edit;
    return edit;
}

void CTextPage::apply_texts()
{
    for (auto& [label, id] : texts_)
        label->setText(text_of(id));
    // Marks this page as labelled so that switch_language re-labels it; index_ is the page id and
    // serves as the array index.
    app_->texts_applied[index_] = true;
}

void CTextPage::initializePage()
{
    apply_texts();
    if (auto* sheet = app_->sheet())
        sheet->apply_button_texts();
    // The wizard gives its default button the focus once the page is shown; the field takes it
    // back after that, its text selected so that typing replaces a proposed value.
    if (first_input_)
        QTimer::singleShot(0, first_input_, [w = first_input_] { w->setFocus(Qt::TabFocusReason); });
}

CPageIntro::CPageIntro(CServerInitApp* app) : CTextPage(app, CInitWizardSheet::INTRO)
{
    add_text(6000);
    add_text(6001, false);
    name_ = add_edit("6002", int(wizard::NAME_MAX_CHARS));
    add_text(6010, false);
    language_ = new QComboBox(findChild<QGroupBox*>());
    language_->setObjectName("6009");
    language_->setEditable(false);
    // Two languages are listed, and only when the name table exists; setCurrentIndex then selects
    // the current one by its number.
    if (const char* const* names = rc_language_names()) {
        language_->addItem(QString::fromUtf8(names[0]));
        language_->addItem(QString::fromUtf8(names[1]));
    }
    language_->setCurrentIndex(int(rc_get_language()));
    findChild<QGroupBox*>()->layout()->addWidget(language_);
    // QComboBox::activated fires only on a choice made by the user, not on the setCurrentIndex
    // above, so building the page never switches the language.
    connect(language_, &QComboBox::activated, this, &CPageIntro::on_language_chosen);
}

void CPageIntro::on_language_chosen(int index)
{
    // Any index other than 1 maps to language 0, and choosing the language already in use does
    // nothing.
    unsigned candidate = index == 1 ? 1u : 0u;
    if (candidate != rc_get_language())
        app_->switch_language(candidate);
}

bool CPageIntro::validatePage()
{
    // show() displays the refusal's message, if there is one, and returns whether the page may be
    // left.
    return wizard::IntroCheck::check(to_u16(name_->text())).show();
}

CPageAdmin::CPageAdmin(CServerInitApp* app) : CTextPage(app, CInitWizardSheet::ADMIN)
{
    add_text(6014);
    add_text(6015, false);
    password_ = add_edit("6017", int(wizard::PASSWORD_MAX_CHARS));
    password_->setEchoMode(QLineEdit::Password);
    add_text(6016, false);
    confirm_ = add_edit("6018", int(wizard::PASSWORD_MAX_CHARS));
    confirm_->setEchoMode(QLineEdit::Password);
    // The client's password fields hold the same characters, so a password accepted here can
    // always be typed at the login.
    for (QLineEdit* edit : {password_, confirm_})
        connect(edit, &QLineEdit::textChanged, edit, [edit](const QString& text) {
            // Replacing the text raises textChanged once more, and the new text goes through the
            // same filter.
            std::u16string typed = to_u16(text), kept = password_text_filtered(typed);
            if (kept != typed)
                edit->setText(to_qstring(kept));
        });
    add_text(6019);
    add_text(6020);
}

bool CPageAdmin::validatePage()
{
    return wizard::AdminCheck::check(to_u16(password_->text()), to_u16(confirm_->text())).show();
}

CPagePort::CPagePort(CServerInitApp* app) : CTextPage(app, CInitWizardSheet::PORT)
{
    auto* frame = findChild<QGroupBox*>();
    add_text(6021);
    add_text(6022, false);
    auto* row = new QHBoxLayout;
    host_ = new QLineEdit(frame);
    host_->setObjectName("6023");
    address_ = new QLineEdit(frame);
    address_->setObjectName("6024");
    for (auto* e : {host_, address_}) {
        // Host name and address are for display only: they are read-only and skipped by the focus
        // chain.
        e->setReadOnly(true);
        e->setFocusPolicy(Qt::NoFocus);
    }
    row->addWidget(host_);
    row->addWidget(new QLabel(" /", frame));
    row->addWidget(address_);
    // The host and address row goes into the frame's vertical layout, and the add_text and
    // add_edit calls after it append below it, which keeps the order on screen.
    static_cast<QVBoxLayout*>(frame->layout())->addLayout(row);
    add_text(6025, false);
    port_ = add_edit("6026", int(wizard::PORT_MAX_CHARS));
    // Only digits can be typed and the field may be empty; PortCheck checks the range 1024 to
    // 65535 on Next.
    port_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), port_));
    port_->setText(QString::fromUtf16(wizard::DEFAULT_PORT));
    add_text(6029);
    std::u16string name, address;
    // Filled once, when the page is built: the machine's host name and its first IPv4 address that
    // is up and not the loopback.
    wizard::PortCheck::host_name_and_address(&name, &address);
    host_->setText(to_qstring(name));
    address_->setText(to_qstring(address));
}

void CPagePort::initializePage()
{
    CTextPage::initializePage();
    // Takes the focus at once; the base class has also queued focus for first_input_, which on
    // this page is the same port edit.
    port_->setFocus();
}

bool CPagePort::validatePage()
{
    return wizard::PortCheck::check(to_u16(port_->text())).show();
}

CPageLedrin::CPageLedrin(CServerInitApp* app) : CTextPage(app, CInitWizardSheet::LEDRIN)
{
    auto* frame = findChild<QGroupBox*>();
    add_text(6030);
    // Builds three rows for i = 0..2: label 6031+i, folder edit 6034+i and Browse button 6037+i.
    for (int i = 0; i < 3; ++i) {
        add_text(uint32_t(6031 + i), false);
        auto* row = new QHBoxLayout;
        folders_[i] = new QLineEdit(frame);
        folders_[i]->setObjectName(QString::number(6034 + i));
        folders_[i]->setMaxLength(int(wizard::FOLDER_MAX_CHARS));
        browse_[i] = new QPushButton(frame);
        browse_[i]->setObjectName(QString::number(6037 + i));
        row->addWidget(folders_[i]);
        row->addWidget(browse_[i]);
        static_cast<QVBoxLayout*>(frame->layout())->addLayout(row);
        // i is captured by value, so each button browses for its own row.
        connect(browse_[i], &QPushButton::clicked, this, [this, i]() { OnBrowseFolder(i); });
    }
    // The folder edits are not made with add_edit, so without this line first_input_ would stay
    // null.
    first_input_ = folders_[0];
    // Next on this page performs the initialisation; there is no way back after it.
    setCommitPage(true);
}

void CPageLedrin::apply_texts()
{
    CTextPage::apply_texts();
    // The Browse buttons are not in texts_, so their caption is set here on every labelling.
    for (auto* b : browse_)
        b->setText(text_of(6040));
}

void CPageLedrin::OnBrowseFolder(int i)
{
    CFolderDialog dialog(QString(), QString(), this,
                         CFolderDialog::BIF_EDITBOX | CFolderDialog::BIF_NEWDIALOGSTYLE | CFolderDialog::BIF_SHAREABLE,
                         false);
    if (dialog.DoModal() == CFolderDialog::IDOK)
        folders_[i < 0 || i > 2 ? 2 : i]->setText(dialog.GetFolderPath());
}

bool CPageLedrin::validatePage()
{
    // Leaving this page runs the whole initialisation; a non-zero result keeps the page open, and
    // the failing step has reported its own message.
    return app_->run_initialisation() == 0;
}

CPageFinish::CPageFinish(CServerInitApp* app) : CTextPage(app, CInitWizardSheet::FINISH)
{
    add_text(6050);
    setFinalPage(true);
}

void CPageFinish::initializePage()
{
    CTextPage::initializePage();
    // After the commit page there is nothing left to cancel, so Cancel is disabled on the last
    // page.
    if (wizard())
        if (auto* cancel = wizard()->button(QWizard::CancelButton))
            cancel->setEnabled(false);
}

// ---- Application -----------------------------------------------------------------------------------

CServerInitApp::CServerInitApp(std::u16string own_path, std::u16string server_program)
    : own_path_(own_path.empty() ? wizard::own_program_path() : std::move(own_path)),
      server_program_(std::move(server_program))
{
    if (server_program_.empty())
        server_program_ = wizard::program_beside(own_path_, wizard::SERVER_PROGRAM_NAME);
    tray_program_ = wizard::program_beside(own_path_, wizard::TRAY_PROGRAM_NAME);
}

CServerInitApp::~CServerInitApp()
{
    delete sheet_; // owns the pages
    // The table is destroyed here only when ExitInstance has not already done it.
    if (semaphores_)
        SemaphoreTable::destroy();
}

CInitWizardSheet* CServerInitApp::create_sheet()
{
    // A second call discards the earlier sheet together with its pages and builds new ones.
    delete sheet_;
    sheet_ = new CInitWizardSheet(this);
    intro_ = new CPageIntro(this);
    admin_ = new CPageAdmin(this);
    port_ = new CPagePort(this);
    ledrin_ = new CPageLedrin(this);
    finish_ = new CPageFinish(this);
    sheet_->setPage(CInitWizardSheet::INTRO, intro_);
    sheet_->setPage(CInitWizardSheet::ADMIN, admin_);
    sheet_->setPage(CInitWizardSheet::PORT, port_);
    sheet_->setPage(CInitWizardSheet::LEDRIN, ledrin_);
    sheet_->setPage(CInitWizardSheet::FINISH, finish_);
    sheet_->setStartId(CInitWizardSheet::INTRO);
    sheet_->apply_button_texts();
    return sheet_;
}

int CServerInitApp::InitInstance()
{
    // Without the rights the wizard shows message 6076 and ends with code 0 before any semaphore
    // table is created.
    if (!wizard::has_administrator_rights()) {
        ui_hooks().message_box(rc_text(6076), wizard::CAPTION, mb::OK | mb::ICONEXCLAMATION);
        exit_code_ = 0;
        return ExitInstance();
    }
    SemaphoreTable::create();
    // The table exists for the whole modal run, and semaphores_ tells ExitInstance or the
    // destructor that it must still be destroyed.
    semaphores_ = true;
    settings_set_application(u"Morvane Kft", u"OsmundelServer");
    create_sheet();
    int result = sheet_->exec();
    // Finish (Accepted) gives 0; Cancel or closing the window gives 1.
    exit_code_ = result == QDialog::Accepted ? 0 : 1;
    return ExitInstance();
}

int CServerInitApp::ExitInstance()
{
    if (semaphores_) {
        SemaphoreTable::destroy();
        semaphores_ = false;
    }
    return exit_code_;
}

void CServerInitApp::switch_language(unsigned index)
{
    // The language is set first, so the apply_texts calls below pick up the new texts.
    rc_set_language(index);
    CTextPage* pages[] = {intro_, admin_, port_, ledrin_, finish_};
    for (int i = 0; i < 4; ++i)
        if (pages[i] && texts_applied[i])
            pages[i]->apply_texts();
    if (sheet_)
        sheet_->apply_button_texts();
}

wizard::InitValues CServerInitApp::gather() const
{
    wizard::InitValues v;
    // Reads the live edit fields; create_sheet must have run before, because the page pointers are
    // used without checks.
    v.organisation_name = to_u16(intro_->name_edit()->text());
    v.password = to_u16(admin_->password_edit()->text());
    v.port = to_u16(port_->port_edit()->text());
    for (int i = 0; i < 3; ++i)
        v.folders[i] = to_u16(ledrin_->folder_edit(i)->text());
    v.wizard_path = own_path_;
    v.server_program = server_program_;
    v.tray_program = tray_program_;
    return v;
}

int CServerInitApp::run_initialisation()
{
    // The values are copied into the initializer at this moment; the timeout is 60 seconds unless
    // set_start_timeout changed it.
    wizard::ServerInitializer init(gather());
    init.set_start_timeout(start_timeout_s_);
    // Nothing on the sheet reacts while the initialisation runs (it pumps events while it waits
    // for the server): a Cancel in the middle would leave a half-made installation.
    if (sheet_)
        sheet_->setEnabled(false);
    ui_hooks().begin_wait_cursor();
    int rc = init.run();
    // The wait cursor is removed and the sheet enabled again whatever run returned.
    ui_hooks().end_wait_cursor();
    if (sheet_)
        sheet_->setEnabled(true);
    return rc;
}
