// The checks of the wizard's pages, called on their plain classes: organisation name and earlier
// settings, the administrator password, the port bounds, the container folders; the
// administrator check of the start-up and the programs found beside the wizard.
#include "WizardFixture.h"

#include "Win/WinSettings.h"
#include "StoreModule/StoreHandler.h"
#include "Sys/UiHooks.h"
#include "serverinit/wizard/WizardLogic.h"

namespace {

using namespace wizard_test;
using wizard::Refusal;

// A fixture that adds nothing: each check runs against WizardFixture's fresh machine root, the
// wizard's text table and the recording UI hooks, all undone in TearDown.
class WizardChecks : public WizardFixture {};

// The text and icon are compared only when a refusal is expected. An accepted value (id 0) passes
// whatever text or icon the returned Refusal carries, so callers may pass an empty text for it.
void expect_refusal(const Refusal& r, uint32_t id, const std::u16string& text, unsigned icon)
{
    EXPECT_EQ(r.id, id);
    if (id != 0) {
        EXPECT_EQ(r.text, text);
        EXPECT_EQ(r.icon, icon);
    }
}

TEST_F(WizardChecks, AdminPasswordRules)
{
    // Lengths are counted in UTF-16 units. The last password is p(1) + emoji(2) + ssw0rd(6) +
    // three emoji(6) + ab(2) = 17 units, so it is refused for length. Its confirmation "x" also
    // differs, which shows that the length refusal is chosen before the mismatch one.
    const struct {
        std::u16string password, confirmation;
        uint32_t id;
        unsigned icon;
    } cases[] = {
        {u"", u"", 6061, mb::ICONEXCLAMATION},
        {u"abcde", u"abcde", 6063, mb::ICONEXCLAMATION},                            // five characters
        {u"abcdef", u"abcdeF", 6078, mb::ICONEXCLAMATION},                          // exact comparison
        {u"abcdef", u"abcdef", 0, 0},                             // six pass
        {u"\u00e1rv\u00edzt\u0171r\u0151", u"\u00e1rv\u00edzt\u0171r\u0151", 0, 0}, // any characters
        {u"0123456789abcdef", u"0123456789abcdef", 0, 0},         // sixteen: what the client holds
        {u"0123456789abcdefg", u"0123456789abcdefg", 6064, mb::ICONEXCLAMATION},    // seventeen never
        {u"p\U0001F600ssw0rd\U0001F600\U0001F600\U0001F600ab", u"x", 6064, mb::ICONEXCLAMATION}, // 17 UTF-16 units
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(u16_to_utf8(c.password));
        std::u16string text;
        // The texts for 6063 and 6064 are written out, so this test pins their exact wording.
        // Other refusals take their text from the installed table. Accepted cases leave text
        // empty, and expect_refusal never reads it.
        if (c.id == 6063)
            text = u"Your password has to be at least 6 characters long.";
        else if (c.id == 6064)
            text = u"Your password can be at most 16 characters long.";
        else if (c.id)
            text = rc_text(c.id);
        expect_refusal(wizard::AdminCheck::check(c.password, c.confirmation), c.id, text, c.icon);
    }
}

TEST_F(WizardChecks, PortBounds)
{
    const struct {
        std::u16string port;
        uint32_t id;
    } cases[] = {
        {u"", 6027},     {u"1023", 6028}, {u"1024", 0},    {u"65535", 0}, {u"65536", 6028},
        {u"0", 6028},    {u"99999", 6028}, {u"22200", 0},  {u"8080x", 0}, // read up to the first non-digit
        {u"x8080", 6028},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(u16_to_utf8(c.port));
        // The text is looked up only for refusals. The icon is passed for every case but is
        // ignored when the id is 0.
        expect_refusal(wizard::PortCheck::check(c.port), c.id, c.id ? rc_text(c.id) : u"", mb::ICONEXCLAMATION);
    }
}

TEST_F(WizardChecks, IntroNeedsANameAndNoEarlierSettings)
{
    // A name alone is enough on this page while no earlier settings exist; only an empty name is
    // refused.
    expect_refusal(wizard::IntroCheck::check(u""), 6060, rc_text(6060), mb::ICONEXCLAMATION);
    expect_refusal(wizard::IntroCheck::check(u"Morvane"), 0, u"", 0);

    // Only the Port and PrimaryContainer settings mark an earlier initialisation. PackId is stored
    // in the same key but is expected to pass.
    const struct {
        const char16_t* value;
        const char16_t* text;
        uint32_t id;
    } cases[] = {
        {u"Port", u"22200", 6071},
        {u"PrimaryContainer", u"/srv/OsmundelContainer", 6071},
        {u"PackId", u"12", 0}, // only the two values tell of an earlier initialisation
    };
    std::u16string folder;
    // The settings folder is read once, because the refusal's text names it through
    // rc_format_args.
    ASSERT_EQ(settings_folder(SETTINGS_MACHINE, SERVER_SETTINGS_KEY, &folder), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(u16_to_utf8(c.value));
        ASSERT_EQ(reg_save_string(c.value, c.text, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false), 0);
        // Every Next is refused again, whatever the name.
        for (int i = 0; i < 2; ++i)
            expect_refusal(wizard::IntroCheck::check(u"Morvane"), c.id, c.id ? rc_format_args(c.id, {folder}) : u"",
                           mb::ICONEXCLAMATION);
        // A null value removes the setting again. Without this, Port would still be stored when
        // PrimaryContainer and PackId are checked, and the PackId case would be refused.
        reg_save_string(c.value, nullptr, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false);
    }
    // The hook records would hold any message box; an empty record shows that check() returns a
    // Refusal and leaves showing it to the caller.
    EXPECT_TRUE(hooks_.message_boxes.empty()) << "the checks only decide; the page shows";
}

TEST_F(WizardChecks, ContainerFoldersMustBeGivenAndAbsolute)
{
    const struct {
        std::u16string folders[3];
        uint32_t id;
        std::u16string named;
    } cases[] = {
        {{u"", u"/srv/b", u""}, 6065, u""},
        {{u"data", u"", u""}, 6077, u"data"},
        {{u"/srv/a", u"./b", u""}, 6077, u"./b"},
        {{u"/srv/a", u"", u"~/c"}, 6077, u"~/c"},
        {{u"/srv/a", u"", u""}, 0, u""},
        {{u"/srv/a", u"/srv/b", u"/srv/c"}, 0, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(u16_to_utf8(c.folders[0] + u"|" + c.folders[1] + u"|" + c.folders[2]));
        Refusal r = wizard::LedrinCheck::check(c.folders);
        // Only 6077 is formatted with the offending folder; the other ids use their plain text.
        std::u16string text = c.id == 6077 ? rc_format_args(6077, {c.named}) : c.id ? rc_text(c.id) : u"";
        expect_refusal(r, c.id, text, mb::ICONEXCLAMATION);
        if (c.id == 6077)
            EXPECT_NE(text.find(u"must begin with \"/\""), std::u16string::npos) << "says what a usable folder is";
    }
}

TEST_F(WizardChecks, AdministratorCheckNeedsTheSettingsRootAndServiceTable)
{
    // With the fixture's root, both the settings root and the service table can be written, so the
    // check passes.
    EXPECT_TRUE(wizard::has_administrator_rights());
    {
        // A root below which nothing can be made (a file in the way).
        write_new_file(dir_.path() / "plain-file", "x");
        // A plain file stands as the root, so nothing below it can be made. The ScopedEnv puts
        // OSMUNDEL_ROOT back at the end of the block.
        ScopedEnv env("OSMUNDEL_ROOT", (dir_.path() / "plain-file").string());
        EXPECT_FALSE(wizard::has_administrator_rights());
    }
    {
        // The settings root in the way, the service table fine.
        ScopedEnv env("OSMUNDEL_ROOT", (dir_.path() / "r2").string());
        fs::create_directories(dir_.path() / "r2/var/lib/osmundel/services");
        fs::create_directories(dir_.path() / "r2");
        // Here the service table folder exists but etc is a file, so the settings root alone makes
        // the check fail.
        write_new_file(dir_.path() / "r2/etc", "x");
        EXPECT_FALSE(wizard::has_administrator_rights());
    }
    // Root ignores permission bits, so a read-only etc would not stop it; this case runs only for
    // other users. The mode is set back afterwards so TempDir can remove the folder.
    if (::geteuid() != 0) {
        ScopedEnv env("OSMUNDEL_ROOT", (dir_.path() / "r3").string());
        fs::create_directories(dir_.path() / "r3/etc");
        ::chmod((dir_.path() / "r3/etc").c_str(), 0555);
        EXPECT_FALSE(wizard::has_administrator_rights());
        ::chmod((dir_.path() / "r3/etc").c_str(), 0755);
    }
}

TEST_F(WizardChecks, ProgramsBesideTheWizard)
{
    // The last path component is replaced by the program name. A program at the top level stays at
    // the top level, and a relative wizard path gives an empty result.
    EXPECT_EQ(wizard::program_beside(u"/opt/osm/bin/osmundel-serverinit", u"osmundel-server"),
              u"/opt/osm/bin/osmundel-server");
    EXPECT_EQ(wizard::program_beside(u"/osmundel-serverinit", u"osmundel-server"), u"/osmundel-server");
    // The build's wizard and server programs are expected to lie in one folder.
    EXPECT_EQ(wizard::program_beside(utf8_to_u16(OSM_WIZARD_PROGRAM), wizard::SERVER_PROGRAM_NAME),
              utf8_to_u16(OSM_SERVER_PROGRAM));
    EXPECT_EQ(wizard::program_beside(u"relative", u"osmundel-server"), u"");
}

TEST_F(WizardChecks, HostNameAndAddressOfTheMachine)
{
    std::u16string name, address;
    wizard::PortCheck::host_name_and_address(&name, &address);
    EXPECT_FALSE(name.empty());
    // The machine may have no address. When it has one, it must be in dotted IPv4 form, which has
    // exactly three dots.
    if (!address.empty()) {
        int dots = 0;
        for (char16_t c : address)
            dots += c == u'.';
        EXPECT_EQ(dots, 3) << u16_to_utf8(address);
    }
}

} // namespace

namespace {

using namespace wizard_test;

// A fixture that adds nothing, for the registration tests.
class WizardService : public WizardFixture {};

// The systemd form of the registration: an argument vector, an unprivileged account, the settings
// the server writes reachable, and systemctl run from argument vectors.
TEST_F(WizardService, SystemdUnitRunsTheServerUnprivilegedFromAnArgumentVector)
{
    std::string unit = ServiceManager::unit_text({"/opt/osm/osmundel-server", "--address", "10.0.0.1"}, "osmundel");
    // Each argument is quoted on its own in ExecStart. ReadWritePaths starts with "-", which lets
    // the unit start even when /etc/osmundel is missing.
    EXPECT_NE(unit.find("ExecStart=\"/opt/osm/osmundel-server\" \"--address\" \"10.0.0.1\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("User=osmundel\n"), std::string::npos);
    EXPECT_NE(unit.find("ReadWritePaths=-/etc/osmundel\n"), std::string::npos);
    EXPECT_EQ(ServiceManager::unit_text({"osmundel-server"}, "osmundel"), "") << "relative program";
    // An argument holding a line break would start another directive in the unit, so no unit text
    // is given at all.
    EXPECT_EQ(ServiceManager::unit_text({"/opt/s", "a\nExecStartPre=/bin/sh"}, "osmundel"), "") << "line break";

    // A ServiceManager of its own, not the fixture's service_manager(). The unit folder is in the
    // test folder, and the command runner records each argument vector and returns 0, so no real
    // systemctl runs.
    ServiceManager m;
    std::vector<std::vector<std::string>> ran;
    m.set_backend(ServiceManager::Backend::SYSTEMD);
    m.set_unit_dir((dir_.path() / "units").string());
    fs::create_directories(dir_.path() / "units");
    m.set_user(::geteuid() == 0 ? "nobody" : "osmundel");
    m.set_program({"/opt/osm/osmundel-server"});
    m.set_command_runner([&](const std::vector<std::string>& argv, std::string*) {
        ran.push_back(argv);
        return 0;
    });
    ASSERT_EQ(m.create_service(), 0);
    EXPECT_TRUE(fs::exists(dir_.path() / "units/OsmundelServer.service"));
    ASSERT_GE(ran.size(), 2u);
    EXPECT_EQ(ran.back(), (std::vector<std::string>{"systemctl", "enable", "OsmundelServer.service"}));
    // A second registration is reported, never written over.
    hooks_.clear();
    EXPECT_EQ(m.create_service(), 1);
    EXPECT_EQ(get_error_code(), 6073);
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_EQ(texts()[0], std::u16string(rc_text(6073)));
}

} // namespace
