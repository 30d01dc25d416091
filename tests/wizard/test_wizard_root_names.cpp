// The intro check's refusal names the settings folder under a root whose path holds spaces,
// letters beyond ASCII and format-like sequences: each shown as it is.
#include "WizardFixture.h"

#include "Win/WinSettings.h"
#include "serverinit/wizard/WizardLogic.h"

using namespace wizard_test;

class WizardRootNames : public WizardFixture {};

TEST_F(WizardRootNames, EarlierSettingsNameAFolderWhosePathLooksLikeAFormat)
{
    struct Case {
        const char* what;
        std::string root; // below the test folder
    } cases[] = {
        {"spaces and letters beyond ASCII", "my r\xC3\xB6\xC3\xB6t with spaces"},
        {"a string conversion", "root %s here"},
        {"a count conversion and a number", "root %n %d %1 here"},
        {"a lone percent sign at the end", "root 100%"},
        {"two percent signs", "root %%s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = dir_.path() / c.root;
        fs::create_directories(root / "etc");
        env_.set("OSMUNDEL_ROOT", root.string());
        ASSERT_EQ(reg_save_string(u"Port", u"22200", SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false), 0);
        const std::string folder = (root / "etc/osmundel/OsmundelServer/Settings").string();
        ASSERT_TRUE(fs::exists(fs::path(folder) / "Port")) << "the value lies under the root";
        wizard::Refusal r = wizard::IntroCheck::check(u"Morvane");
        const std::string told = u16_to_utf8(r.text);
        EXPECT_EQ(r.id, 6071u);
        EXPECT_NE(told.find("'" + folder + "'"), std::string::npos) << told;
        reg_save_string(u"Port", nullptr, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false);
    }
}
