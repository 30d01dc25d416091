// The wizard's widgets on the offscreen platform: the pages refuse and keep their values, the
// language switch re-labels, Browse fills the right edit, the exit codes of the start-up, a failure
// on the commit page leaves nothing behind, and a full run whose server the client logs in to.
#include "WizardFixture.h"

#include "../server/ServerHarness.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/CredentialRules.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "Win/WinSettings.h"
#include "client/common/FolderDialog.h"
#include "client/common/QtUiHooks.h"
#include "serverinit/wizard/InitWizard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace wizard_test;

// Each test gets a new wizard app built from the wizard and server program paths, with its sheet
// already shown. The tests drive the pages through that sheet and judge them by the page id, the
// message boxes the hooks recorded and snapshots of what was written.
class WizardPages : public WizardFixture {
protected:
    // The base fixture is set up before the app is built. The sheet is shown and one round of
    // events is run, so page set-up and focus have taken effect before the test body starts.
    void SetUp() override
    {
        WizardFixture::SetUp();
        app_.emplace(utf8_to_u16(OSM_WIZARD_PROGRAM), utf8_to_u16(OSM_SERVER_PROGRAM));
        app_->set_start_timeout(30);
        sheet_ = app_->create_sheet();
        sheet_->show();
        // Without this round of events the first page's focus and initial texts might not be in
        // place yet.
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        // The app goes first, so the wizard and its pages are gone before the chooser is cleared
        // and the base fixture is torn down.
        app_.reset();
        // The chooser is set through the class, not an instance, so it would outlive this test; an
        // empty one undoes whatever a test installed.
        CFolderDialog::set_chooser({});
        WizardFixture::TearDown();
    }

    // Next; true when the wizard moved on.
    bool next()
    {
        // A page that refuses its input leaves the current id unchanged, so comparing the id
        // before and after tells a refusal from a move; the events run in between let queued work
        // finish.
        int before = sheet_->currentId();
        sheet_->next();
        QCoreApplication::processEvents();
        return sheet_->currentId() != before;
    }
    QString button(QWizard::WizardButton b) const { return sheet_->button(b)->text(); }
    // With no box recorded the result is an empty text, so a comparison with an expected text
    // fails instead of reading past an empty vector.
    std::u16string last_text() const { return hooks_.message_boxes.empty() ? u"" : hooks_.message_boxes.back().text; }

    // Fills the pages up to the containers page.
    void fill_to_containers(const QString& name, const QString& password, int port)
    {
        app_->intro()->name_edit()->setText(name);
        // An ASSERT here only leaves this void helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(next()) << show(texts());
        app_->admin()->password_edit()->setText(password);
        app_->admin()->confirm_edit()->setText(password);
        ASSERT_TRUE(next()) << show(texts());
        app_->port()->port_edit()->setText(QString::number(port));
        ASSERT_TRUE(next()) << show(texts());
        // Three accepted Nexts go intro, admin, port and land on the containers page.
        ASSERT_EQ(sheet_->currentId(), CInitWizardSheet::LEDRIN);
    }

    // Kept optional so SetUp can construct it in place and TearDown or a test can destroy it at a
    // chosen moment.
    std::optional<CServerInitApp> app_;
    // Set in SetUp from app_; the one test that resets app_ never uses it afterwards.
    CInitWizardSheet* sheet_ = nullptr;
};

TEST_F(WizardPages, EachPageOpensWithTheFocusInItsFieldSoTypingGoesThere)
{
    // The sheet must be the active window for focusWidget to report the page's edit on the
    // offscreen platform.
    QApplication::setActiveWindow(sheet_);
    struct Case {
        const char* page;
        std::function<QLineEdit*()> field;
        const char* typed;
        std::function<void()> complete; // what the page needs besides, before Next
    } cases[] = {
        {"intro", [&] { return app_->intro()->name_edit(); }, "Morvane", nullptr},
        {"admin password", [&] { return app_->admin()->password_edit(); }, "abcdef",
         [&] { app_->admin()->confirm_edit()->setText("abcdef"); }},
        {"port (the proposed value is replaced)", [&] { return app_->port()->port_edit(); }, "23456", nullptr},
        {"primary container", [&] { return app_->ledrin()->folder_edit(0); }, "/srv/osm", nullptr},
    };
    // Each case checks the focus when its page opens, types into it and then moves on, so the
    // cases must stay in page order.
    for (const Case& c : cases) {
        QCoreApplication::processEvents();
        QWidget* focus = QApplication::focusWidget();
        // The pointers are compared, so the focus must be on that very edit; on failure the
        // message names the focused widget's class, or "nothing".
        ASSERT_EQ(focus, c.field()) << c.page << ": focus on " << (focus ? focus->metaObject()->className() : "nothing");
        QTest::keyClicks(focus, c.typed);
        // For the port page this proves the proposed value was replaced by the typing, not
        // appended to.
        EXPECT_EQ(c.field()->text(), QString(c.typed)) << c.page;
        if (c.complete)
            c.complete();
        // The containers page is the last case, and Next there would commit, so the loop stops on
        // it.
        if (std::string(c.page) != "primary container") {
            ASSERT_TRUE(next()) << c.page << show(texts());
        }
    }
}

TEST_F(WizardPages, EachPageRefusesItsBadInputAndKeepsItsValues)
{
    EXPECT_EQ(sheet_->currentId(), CInitWizardSheet::INTRO);
    // The limits checked here and below are the edits' own maxLength, not refusals: longer typing
    // is cut by the edit itself.
    EXPECT_EQ(app_->intro()->name_edit()->maxLength(), 64);
    EXPECT_FALSE(next());
    EXPECT_EQ(last_text(), rc_text(6060));
    app_->intro()->name_edit()->setText("Morvane");
    ASSERT_TRUE(next());

    QLineEdit* pw = app_->admin()->password_edit();
    QLineEdit* confirm = app_->admin()->confirm_edit();
    EXPECT_EQ(pw->maxLength(), 16);
    EXPECT_EQ(confirm->maxLength(), 16);
    EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
    const struct {
        const char *password, *confirmation;
        std::u16string text;
    } admin_cases[] = {
        {"", "", rc_text(6061)},
        {"abcde", "abcde", u"Your password has to be at least 6 characters long."},
        {"abcdef", "abcdeg", rc_text(6078)},
    };
    // Each pair is refused by the admin page with its own message. Empty, then five characters
    // (one short of six), then two texts that differ in their last letter.
    for (const auto& c : admin_cases) {
        pw->setText(c.password);
        confirm->setText(c.confirmation);
        EXPECT_FALSE(next()) << c.password;
        EXPECT_EQ(last_text(), c.text);
    }
    pw->setText("abcdef");
    confirm->setText("abcdef");
    ASSERT_TRUE(next());

    QLineEdit* port = app_->port()->port_edit();
    // Without a value of its own, the port page proposes 22200.
    EXPECT_EQ(port->text(), "22200");
    EXPECT_EQ(port->maxLength(), 5);
    // Widgets are found by object name; this edit must already hold a text when the page opens.
    EXPECT_FALSE(sheet_->findChild<QLineEdit*>("6023")->text().isEmpty()) << "the host name is shown";
    // "1023" and "65536" lie just outside 1024 to 65535. Traced through the check below: "1023"
    // has a first character, so 6028 and the range text are expected; "" has none, so 6027 and no
    // range check.
    for (const char* bad : {"1023", "65536", ""}) {
        port->setText(bad);
        EXPECT_FALSE(next()) << bad;
        EXPECT_EQ(last_text(), rc_text(bad[0] ? 6028 : 6027));
        if (bad[0])
            EXPECT_NE(last_text().find(u"from 1024 to 65535"), std::u16string::npos) << "the range is told";
    }
    // 1024 is the lowest port accepted.
    port->setText("1024");
    ASSERT_TRUE(next());

    // Back keeps the values; the containers page is the commit page with "Finish".
    sheet_->back();
    // Back returns to the port page with "1024" still in the edit, so a page is not reset when it
    // is shown again.
    EXPECT_EQ(sheet_->currentId(), CInitWizardSheet::PORT);
    EXPECT_EQ(port->text(), "1024");
    ASSERT_TRUE(next());
    EXPECT_TRUE(app_->ledrin()->isCommitPage());
    EXPECT_EQ(button(QWizard::CommitButton), "Finish");
    EXPECT_EQ(app_->ledrin()->browse_button(0)->text(), "Browse...");

    // An empty primary folder: 6065, and no service is registered.
    hooks_.clear();
    // Taken before the commit attempt and compared after it, to show that a refused Next wrote
    // nothing.
    auto before = snapshot();
    EXPECT_FALSE(next());
    EXPECT_EQ(last_text(), rc_text(6065));
    EXPECT_EQ(hooks_.message_boxes.back().type, mb::OK | mb::ICONEXCLAMATION);
    EXPECT_FALSE(service_registered());
    EXPECT_EQ(snapshot(), before);
    // A relative folder is refused the same way, before anything is done.
    app_->ledrin()->folder_edit(0)->setText("relative/folder");
    EXPECT_FALSE(next());
    // The relative path is put into text 6077 as its argument.
    EXPECT_EQ(last_text(), rc_format_args(6077, {u"relative/folder"}));
    EXPECT_EQ(snapshot(), before);
}

// A root that holds an earlier initialisation's settings: the intro page's Next, clicked, is
// refused with a message naming the folder the values were read from, the one under the root.
TEST_F(WizardPages, EarlierSettingsAreNamedByTheFolderTheyWereReadFrom)
{
    // The folder under the test root where the saved values are expected as files, one per value
    // name.
    const std::string folder = (root() / "etc/osmundel/OsmundelServer/Settings").string();
    struct Case {
        const char* name;
        std::vector<std::pair<const char16_t*, const char16_t*>> values;
    } cases[] = {
        {"the port of an earlier run", {{u"Port", u"22200"}}},
        {"the primary container of an earlier run", {{u"PrimaryContainer", u"/srv/OsmundelContainer"}}},
        {"both, as a finished run leaves them", {{u"Port", u"23000"}, {u"PrimaryContainer", u"/srv/c"}}},
    };
    // The sheet is made active so the typed keys reach the name edit.
    QApplication::setActiveWindow(sheet_);
    QTest::keyClicks(app_->intro()->name_edit(), "Morvane");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [value, text] : c.values)
            ASSERT_EQ(reg_save_string(value, text, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false), 0);
        // Proves the values were saved under the root and not outside it; the message check below
        // relies on that.
        for (const auto& [value, text] : c.values)
            ASSERT_TRUE(fs::exists(fs::path(folder) / u16_to_utf8(value))) << "the values lie under the root";
        // Cleared so that the size check counts only the box from this click.
        hooks_.clear();
        QTest::mouseClick(sheet_->button(QWizard::NextButton), Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_EQ(sheet_->currentId(), CInitWizardSheet::INTRO) << "the wizard stays on the first page";
        ASSERT_EQ(hooks_.message_boxes.size(), 1u) << show(texts());
        const std::string told = u16_to_utf8(hooks_.message_boxes.back().text);
        EXPECT_NE(told.find("'" + folder + "'"), std::string::npos) << told;
        // No quoted path may start at the real /etc; only the folder under the root may be named.
        EXPECT_EQ(told.find("'/etc/osmundel"), std::string::npos) << "no folder outside the root: " << told;
        // Saving a null text is used here to clear each value, so the next case starts with only
        // its own values; the final Next below depends on every value being gone.
        for (const auto& [value, text] : c.values)
            reg_save_string(value, nullptr, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false);
    }
    hooks_.clear();
    QTest::mouseClick(sheet_->button(QWizard::NextButton), Qt::LeftButton);
    QCoreApplication::processEvents();
    // With all earlier values gone, the same click moves on to the admin page.
    EXPECT_EQ(sheet_->currentId(), CInitWizardSheet::ADMIN) << "without them Next goes on: " << show(texts());
}

// The password fields take what the client's password fields take: every printable character
// typed, and a pasted text without its control characters (which no login could type).
TEST_F(WizardPages, ThePasswordFieldsHoldWhatTheLoginCanType)
{
    app_->intro()->name_edit()->setText("Holder");
    ASSERT_TRUE(next()) << show(texts());
    QLineEdit* pw = app_->admin()->password_edit();
    QLineEdit* confirm = app_->admin()->confirm_edit();
    // Typed letters, digits, punctuation and the space all stay in the edit.
    QTest::keyClicks(pw, "Adm!n.2024 #");
    EXPECT_EQ(pw->text(), "Adm!n.2024 #");
    // The pasted text holds a tab and a line break; after Ctrl+V the confirm edit holds only
    // "Adm!n2024".
    QApplication::clipboard()->setText("Adm!n\t2024\n");
    confirm->setFocus();
    QTest::keyClick(confirm, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(confirm->text(), "Adm!n2024");
    // The client's filter is given the same input, so the wizard and the login must agree on what
    // a password can hold.
    EXPECT_EQ(to_u16(confirm->text()), password_text_filtered(u"Adm!n\t2024\n")) << "the client's rule";
}

TEST_F(WizardPages, LanguageSwitchRelabelsButtonsAndShownPages)
{
    app_->intro()->name_edit()->setText("Morvane");
    ASSERT_TRUE(next());
    // The admin page has been visited, so the switch must re-label a shown page as well as the
    // first one.
    sheet_->back();
    QComboBox* language = app_->intro()->language_list();
    ASSERT_EQ(language->count(), 2);
    EXPECT_EQ(language->itemText(0), "English");
    EXPECT_EQ(language->itemText(1), "Magyar");
    language->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt sends only for user choices, so the test
    // emits it to run the wizard's handler.
    emit language->activated(1);
    // Index 1 of the list is language 1 in the text tables.
    EXPECT_EQ(rc_get_language(), 1u);
    EXPECT_EQ(button(QWizard::BackButton), "< Vissza");
    EXPECT_EQ(button(QWizard::NextButton), "Tovább >");
    EXPECT_EQ(button(QWizard::CancelButton), "Mégse");
    EXPECT_EQ(sheet_->findChild<QLabel*>("6001")->text(), "Cégnév");
    EXPECT_EQ(sheet_->findChild<QLabel*>("6015")->text(), "Az admin bejelentkezési jelszava");
    // A page not shown yet takes the language when it opens.
    ASSERT_TRUE(next());
    app_->admin()->password_edit()->setText("abcdef");
    app_->admin()->confirm_edit()->setText("abcdef");
    ASSERT_TRUE(next());
    // The port page was not shown before the switch, yet it opens in Hungarian.
    EXPECT_EQ(sheet_->findChild<QLabel*>("6025")->text(), "A szerver portszáma");
    // Messages follow the language too.
    app_->port()->port_edit()->setText("");
    // An empty port is refused in the chosen language too.
    EXPECT_FALSE(next());
    EXPECT_EQ(last_text(), u"A portot kötelező megadni.");
}

TEST_F(WizardPages, BrowseFillsTheEditBesideTheButtonAndStoresNothing)
{
    app_->intro()->name_edit()->setText("Morvane");
    ASSERT_NO_FATAL_FAILURE(fill_to_containers("Morvane", "abcdef", 22200));
    QString chosen = QString::fromStdString(data().string());
    std::vector<std::pair<QString, unsigned>> seen;
    // Records each dialog's title and initial folder, joined by "|", with its flags, and picks
    // `chosen` as if the user had chosen it.
    CFolderDialog::set_chooser([&](const CFolderDialog& d) {
        seen.push_back({d.title() + "|" + d.initial_folder(), d.flags()});
        return chosen;
    });
    // Only the second Browse is clicked; the first and third edits must stay empty.
    app_->ledrin()->browse_button(1)->click();
    EXPECT_EQ(app_->ledrin()->folder_edit(1)->text(), chosen);
    EXPECT_TRUE(app_->ledrin()->folder_edit(0)->text().isEmpty());
    EXPECT_TRUE(app_->ledrin()->folder_edit(2)->text().isEmpty());
    ASSERT_EQ(seen.size(), 1u);
    // "|" alone means both the title and the initial folder were empty.
    EXPECT_EQ(seen[0].first, "|") << "no title, no starting folder";
    EXPECT_EQ(seen[0].second, 0x8050u);
    // Cancelled: the edit keeps its text.
    CFolderDialog::set_chooser([](const CFolderDialog&) { return QString(); });
    // An empty result stands for a cancelled dialog; the third edit keeps its empty text.
    app_->ledrin()->browse_button(2)->click();
    EXPECT_TRUE(app_->ledrin()->folder_edit(2)->text().isEmpty());
    std::u16string value_path;
    // The file that would hold the client's last folder must not exist, unlike in the next test,
    // where the client's dialog writes it.
    ASSERT_EQ(settings_value_path(SETTINGS_USER, nullptr, u"DefaultPath", &value_path), 0);
    EXPECT_FALSE(fs::exists(u16_to_utf8(value_path))) << "the wizard keeps no last folder";
}

TEST_F(WizardPages, TheClientsFolderDialogStartsAtTheLastFolder)
{
    QString folder = QString::fromStdString(data().string());
    write_new_file(data() / "plain.txt", "x");
    QString result;
    // The lambda captures `result` by reference, so each DoModal returns whatever `result` holds
    // at that moment.
    CFolderDialog::set_chooser([&](const CFolderDialog&) { return result; });
    {
        CFolderDialog d;
        // A first dialog, with no last folder stored, starts with an empty initial folder.
        EXPECT_TRUE(d.initial_folder().isEmpty());
        result = folder;
        EXPECT_EQ(d.DoModal(), CFolderDialog::IDOK);
        EXPECT_EQ(d.GetFolderPath(), folder);
    }
    char16_t stored[1025] = {};
    // Choosing a folder stored it as DefaultPath; the buffer holds up to 1024 characters and a
    // terminator.
    ASSERT_EQ(reg_load_string(u"DefaultPath", stored, 1025), 0);
    EXPECT_EQ(to_qstring(stored), folder);
    {
        CFolderDialog d;
        EXPECT_EQ(d.initial_folder(), folder);
        result.clear();
        // An empty result gives IDCANCEL.
        EXPECT_EQ(d.DoModal(), CFolderDialog::IDCANCEL);
        result = QString::fromStdString((data() / "plain.txt").string());
        // A path to a plain file gives -1 and leaves the folder path empty.
        EXPECT_EQ(d.DoModal(), -1) << "not a folder";
        EXPECT_TRUE(d.GetFolderPath().isEmpty());
    }
    ASSERT_EQ(reg_load_string(u"DefaultPath", stored, 1025), 0);
    EXPECT_EQ(to_qstring(stored), folder) << "cancelling keeps the last folder";
    CFolderDialog d;
    // An existing folder is accepted as root; a path that does not exist is refused, and the root
    // stays the first folder.
    EXPECT_TRUE(d.SetRootFolder(folder));
    EXPECT_FALSE(d.SetRootFolder(QString::fromStdString((data() / "none").string())));
    QString root;
    ASSERT_TRUE(d.GetRootFolderPath(&root));
    EXPECT_EQ(root, folder);
}

TEST_F(WizardPages, StartUpExitCodes)
{
    // The fixture's app is destroyed first, so only the apps built in this test exist while it
    // runs.
    app_.reset();
    {
        // Without administrator rights: 6076 and exit code 0, no window.
        write_new_file(dir_.path() / "plain-file", "x");
        // The root variable points at a plain file; the test expects InitInstance to show text
        // 6076 and return 0 without building a sheet.
        ScopedEnv env("OSMUNDEL_ROOT", (dir_.path() / "plain-file").string());
        CServerInitApp app(utf8_to_u16(OSM_WIZARD_PROGRAM));
        // Given only the wizard's path, the app is expected to work out the server program's path
        // on its own.
        EXPECT_EQ(app.server_program_path(), utf8_to_u16(OSM_SERVER_PROGRAM));
        EXPECT_EQ(app.InitInstance(), 0);
        ASSERT_EQ(texts().size(), 1u);
        EXPECT_EQ(texts()[0], rc_text(6076));
        EXPECT_EQ(hooks_.message_boxes[0].type, mb::OK | mb::ICONEXCLAMATION);
        EXPECT_EQ(app.sheet(), nullptr);
    }
    {
        // Cancelled: exit code 1 and nothing written.
        auto before = snapshot();
        CServerInitApp app(utf8_to_u16(OSM_WIZARD_PROGRAM));
        // A zero-delay timer fires once InitInstance's event loop runs and rejects the sheet as
        // Cancel would; without it the call would not return.
        QTimer::singleShot(0, [&app]() { app.sheet()->reject(); });
        EXPECT_EQ(app.InitInstance(), 1);
        EXPECT_EQ(snapshot(), before);
    }
    settings_set_application(nullptr, nullptr);
}

TEST_F(WizardPages, AFailureOnTheCommitPageLeavesNothingAndNextTriesAgain)
{
    // A free port, so that the server started by the commit can bind it.
    int port = harness::free_port();
    ASSERT_NO_FATAL_FAILURE(fill_to_containers("Morvane", "abcdef", port));
    app_->ledrin()->folder_edit(0)->setText(QString::fromStdString((data() / "vault").string()));
    // A plain file takes the place of the settings folder's parent, so saving the Port setting
    // fails during the commit.
    write_new_file(root() / "etc/osmundel/OsmundelServer", "in the way");
    auto before = snapshot();
    EXPECT_FALSE(next());
    EXPECT_EQ(sheet_->currentId(), CInitWizardSheet::LEDRIN);
    ASSERT_EQ(texts().size(), 1u);
    // rfind with position 0 equal to 0 is a starts-with test: the message must open with the
    // failed setting, Port.
    EXPECT_EQ(texts()[0].rfind(u"The initialization of the OsmundelServer has failed (setting Port", 0), 0u)
        << show(texts());
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(service_registered());

    // The obstacle gone, the same Next succeeds from the start.
    fs::remove(root() / "etc/osmundel/OsmundelServer");
    // With the file removed, the same page and values commit, the server runs and the wizard
    // reaches the finish page.
    ASSERT_TRUE(next()) << show(texts());
    EXPECT_EQ(sheet_->currentId(), CInitWizardSheet::FINISH);
    EXPECT_GT(service_manager().running_pid(), 0);
    // The service is deleted so the started server does not outlive the test.
    EXPECT_EQ(delete_server_service(), 0);
}

// The port typed on the port page is held by another program listening on the loopback address:
// Next on the containers page fails, names the system's reason and leaves nothing behind.
TEST_F(WizardPages, APortHeldByAnotherProgramIsReportedWithTheSystemsReason)
{
    int port = harness::free_port();
    // SOCK_CLOEXEC keeps this socket out of any program the wizard starts through exec, so only
    // the test holds the port.
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    // Listening makes the port busy, so the server's own bind fails with EADDRINUSE.
    ASSERT_EQ(::listen(held, 1), 0);

    app_->intro()->name_edit()->setText("Morvane");
    ASSERT_TRUE(next()) << show(texts());
    app_->admin()->password_edit()->setText("abcdef");
    app_->admin()->confirm_edit()->setText("abcdef");
    ASSERT_TRUE(next()) << show(texts());
    QLineEdit* port_edit = app_->port()->port_edit();
    // Selecting all first makes the typed digits replace the proposed port.
    port_edit->selectAll();
    QTest::keyClicks(port_edit, QString::number(port));
    QTest::mouseClick(sheet_->button(QWizard::NextButton), Qt::LeftButton);
    ASSERT_EQ(sheet_->currentId(), CInitWizardSheet::LEDRIN) << show(texts());
    QTest::keyClicks(app_->ledrin()->folder_edit(0), QString::fromStdString((data() / "vault").string()));
    auto before = snapshot();
    // On the commit page the forward button is the Commit button, so that one is clicked.
    QTest::mouseClick(sheet_->button(QWizard::CommitButton), Qt::LeftButton);
    QCoreApplication::processEvents();

    EXPECT_EQ(sheet_->currentId(), CInitWizardSheet::LEDRIN);
    ASSERT_EQ(texts().size(), 1u) << show(texts());
    const std::u16string told = texts()[0];
    // Starts-with test: the message names the service and the port typed.
    EXPECT_EQ(told.rfind(u"The service OsmundelServer could not be started (port " +
                             utf8_to_u16(std::to_string(port)), 0),
              0u)
        << show(texts());
    // The system's own text for EADDRINUSE must be part of the message.
    EXPECT_NE(told.find(utf8_to_u16(std::strerror(EADDRINUSE))), std::u16string::npos) << show(texts());
    EXPECT_EQ(told.find(rc_text(10302)), std::u16string::npos) << "no code of an earlier step: " << show(texts());
    // The failed start must leave the settings as they were and no service registered.
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(service_registered());
    ::close(held);
}

TEST_F(WizardPages, AFullRunServesTheAdministratorWithItsVaultKey)
{
    // 40 two-byte letters (80 bytes) come through whole.
    std::u16string name(40, u'\u0151');
    const QString password = "Adm1n-pw";
    int port = harness::free_port();
    // Each of the 40 letters is two bytes in UTF-8, which checks that the name is not cut at 40
    // bytes on its way to the client.
    ASSERT_NO_FATAL_FAILURE(fill_to_containers(to_qstring(name), password, port));
    app_->ledrin()->folder_edit(0)->setText(QString::fromStdString((data() / "vault").string()));
    app_->ledrin()->folder_edit(1)->setText(QString::fromStdString((data() / "copy").string()));
    ASSERT_TRUE(next()) << show(texts());
    // A successful commit shows no message box.
    EXPECT_TRUE(hooks_.message_boxes.empty()) << show(texts());

    // The last page: only Close, Cancel disabled, no way back.
    EXPECT_EQ(sheet_->currentId(), CInitWizardSheet::FINISH);
    EXPECT_EQ(button(QWizard::FinishButton), "Close");
    EXPECT_TRUE(sheet_->button(QWizard::FinishButton)->isVisible());
    EXPECT_FALSE(sheet_->button(QWizard::CancelButton)->isEnabled());
    // Back must be either disabled or hidden on the last page.
    EXPECT_FALSE(sheet_->button(QWizard::BackButton)->isEnabled() && sheet_->button(QWizard::BackButton)->isVisible());
    EXPECT_EQ(sheet_->findChild<QLabel*>("6050")->text().toStdU16String(), std::u16string(rc_text(6050)));
    // The server's pid is kept to prove after Close that this process has stopped.
    pid_t pid = service_manager().running_pid();
    ASSERT_GT(pid, 0);

    // The client logs in as admin and gets the vault key from admin's key file.
    rc_install_table(client_rc_rows, client_rc_row_count);
    ASSERT_EQ(DataMan::init(), 0);
    // The client is pointed at the server just started, on the loopback address and the chosen
    // port.
    CommMan::set_server(u"127.0.0.1", port);
    g_config.set_session("Osmundel", "admin", nullptr, password.toStdString().c_str());
    int rc = DataMan::login(u"admin", to_u16(password).c_str(), u"Osmundel");
    EXPECT_EQ(rc, 0) << get_error_code() << " " << show(texts());
    // The key and name checks run only after a successful login, so a failed login reports one
    // error, not a chain of them.
    if (rc == 0) {
        EXPECT_TRUE(DataMan::has_ledrin_key());
        EXPECT_TRUE(DataMan::has_ledrin_key_stamp());
        ASSERT_EQ(DataMan::open_cur_ledrin(), 0);
        char16_t buf[256] = {};
        ASSERT_EQ(DataMan::get_cur_ledrin_client_name(buf, 256), 0);
        // The company name typed on the intro page comes back whole as both the vault's client
        // name and the holder name.
        EXPECT_EQ(std::u16string(buf), name);
        ASSERT_EQ(DataMan::get_holder_name(buf, 256), 0);
        EXPECT_EQ(std::u16string(buf), name);
    }
    // The first connection to the new server asks exactly one certificate question through the
    // hooks.
    EXPECT_EQ(hooks_.certificate_questions.size(), 1u);
    // The session ends before the wizard's table is restored and the sheet is closed.
    client_server_test::end_client_session();
    rc_install_table(serverinit_rc_rows, serverinit_rc_row_count);

    sheet_->button(QWizard::FinishButton)->click();
    EXPECT_EQ(sheet_->result(), QDialog::Accepted);
    EXPECT_EQ(delete_server_service(), 0);
    EXPECT_EQ(service_manager().running_pid(), 0);
    // Either the process entry is gone or it now runs a different program, since the pid may
    // already be reused.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/cmdline") &&
                 read_file_text("/proc/" + std::to_string(pid) + "/cmdline").rfind(OSM_SERVER_PROGRAM, 0) == 0)
        << "the server has stopped";
}

} // namespace
