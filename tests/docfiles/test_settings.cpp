// The settings store: enciphered values, where they live, file modes, atomic replacement, the
// document and string forms, the built-in key value and use from several threads.
#include "docfiles_test_support.h"

#include "Crypt/AES.h"
#include "Crypt/AesFile.h"
#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "Win/WinSettings.h"
#include "xml/xml.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <thread>

using namespace docfiles_test;
namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "config").c_str()};
    ScopedEnv root{"OSMUNDEL_ROOT", (dir / "root").c_str()};
    fs::path user_settings = dir / "config/Morvane Kft/Osmundel/Settings";

    void TearDown() override
    {
        settings_set_application(nullptr, nullptr);
        aes_reset_builtin_key();
    }

    static std::u16string load(const char16_t* value, SettingsRoot r = SETTINGS_USER, const char16_t* key = nullptr,
                               bool decrypt = true)
    {
        char16_t out[SETTINGS_VALUE_MAX];
        if (reg_load_string(value, out, SETTINGS_VALUE_MAX, r, key, decrypt))
            return u"<error " + utf8_to_u16(std::to_string(get_error_code())) + u">";
        return out;
    }
};

unsigned mode_of(const fs::path& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(SettingsTest, ValuesAreStoredEnciphered)
{
    const std::u16string text = u"English \u00e1rv\u00edzt\u0171r\u0151 \U0001F511";
    ASSERT_EQ(reg_save_string(u"Language", text.c_str()), 0);
    fs::path file = user_settings / "Language";
    ASSERT_TRUE(fs::exists(file));
    const std::string stored = read_file_text(file);
    EXPECT_EQ(stored.find("English"), std::string::npos);
    EXPECT_THAT(stored, ::testing::MatchesRegex("[A-Za-z0-9+/]+=*"));
    // The file is the encrypted string of the UTF-8 text under the built-in key.
    char* plain = nullptr;
    ASSERT_EQ(aes_decrypt_string(stored.c_str(), &plain, nullptr), 0);
    EXPECT_EQ(std::string(plain), u16_to_utf8(text));
    mem_free(plain);

    EXPECT_EQ(load(u"Language"), text);
    EXPECT_EQ(load(u"Language", SETTINGS_USER, nullptr, false), utf8_to_u16(stored));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(user_settings), 0700u);

    // Unencrypted strings are stored as they are; the output is cut to its buffer.
    ASSERT_EQ(reg_save_string(u"Plain", u"as is", SETTINGS_USER, nullptr, false), 0);
    EXPECT_EQ(read_file_text(user_settings / "Plain"), "as is");
    char16_t small[4];
    ASSERT_EQ(reg_load_string(u"Plain", small, 4, SETTINGS_USER, nullptr, false), 0);
    EXPECT_EQ(std::u16string(small), u"as ");

    // An empty text removes the value; reading it then fails with code 1 and an empty result.
    ASSERT_EQ(reg_save_string(u"Language", u""), 0);
    EXPECT_FALSE(fs::exists(file));
    char16_t out[8] = u"junk";
    EXPECT_EQ(reg_load_string(u"Language", out, 8), 1);
    EXPECT_EQ(get_error_code(), err::ERROR);
    EXPECT_EQ(out[0], 0);
    // An existing empty value reads as empty.
    write_file_text(user_settings / "Empty", "");
    EXPECT_EQ(load(u"Empty"), u"");
}

TEST_F(SettingsTest, WhereValuesLive)
{
    struct Case {
        SettingsRoot root;
        const char16_t* key;
        const char16_t* value;
        fs::path expected;
    } cases[] = {
        {SETTINGS_USER, nullptr, u"Language", user_settings / "Language"},
        {SETTINGS_USER, u"Software\\Morvane Kft\\Osmundel\\Login", u"Profile",
         dir / "config/Morvane Kft/Osmundel/Login/Profile"},
        {SETTINGS_MACHINE, u"Software\\Morvane Kft\\OsmundelServer\\Settings", u"Port",
         dir / "root/etc/osmundel/OsmundelServer/Settings/Port"},
        {SETTINGS_MACHINE, u"Software/Other Co/OsmundelServer/Settings/", u"Port",
         dir / "root/etc/osmundel/OsmundelServer/Settings/Port"},
        {SETTINGS_MACHINE, u"", u"BuiltinKey", dir / "root/etc/osmundel/BuiltinKey"},
        {SETTINGS_USER, u"Tools\\Viewer", u"Path", dir / "config/Tools/Viewer/Path"},
    };
    for (const Case& c : cases) {
        std::u16string path;
        ASSERT_EQ(settings_value_path(c.root, c.key, c.value, &path), 0);
        EXPECT_EQ(u16_to_utf8(path), c.expected.string());
        ASSERT_EQ(reg_save_string(c.value, u"v", c.root, c.key), 0);
        EXPECT_TRUE(fs::exists(c.expected)) << c.expected;
        EXPECT_EQ(load(c.value, c.root, c.key), u"v");
    }
    // The application's names choose the default key.
    settings_set_application(u"Morvane Kft", u"OsmundelServer");
    EXPECT_EQ(settings_key(), u"Software\\Morvane Kft\\OsmundelServer\\Settings");
    ASSERT_EQ(reg_save_string(u"PackId", u"17", SETTINGS_MACHINE), 0);
    EXPECT_TRUE(fs::exists(dir / "root/etc/osmundel/OsmundelServer/Settings/PackId"));

    // Without XDG_CONFIG_HOME (or with a relative one) the user store is ~/.config.
    for (const char* xdg_value : {static_cast<const char*>(nullptr), "relative/config"}) {
        ScopedEnv no_xdg("XDG_CONFIG_HOME", xdg_value);
        ScopedEnv home("HOME", (dir / "home").c_str());
        std::u16string folder;
        ASSERT_EQ(settings_folder(SETTINGS_USER, u"", &folder), 0);
        EXPECT_EQ(u16_to_utf8(folder), (dir / "home/.config").string());
    }
    // Names that could leave the store are refused.
    for (auto [key, value] : std::vector<std::pair<const char16_t*, const char16_t*>>{
             {u"Software\\..\\..\\x", u"v"}, {u"a/./b", u"v"}, {nullptr, u".."}, {nullptr, u"a/b"},
             {nullptr, u"a\\b"}, {nullptr, u""}, {nullptr, nullptr}}) {
        EXPECT_EQ(reg_save_string(value, u"x", SETTINGS_USER, key), 1);
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    }
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(SettingsTest, FailedWriteKeepsTheOldValue)
{
    ASSERT_EQ(reg_save_string(u"Commands", u"old value"), 0);
    std::u16string big(60000, u'x');
    {
        FileSizeLimit limit(1024);
        EXPECT_EQ(reg_save_string(u"Commands", big.c_str()), 1);
    }
    EXPECT_EQ(load(u"Commands"), u"old value");
    EXPECT_EQ(names_in(user_settings), std::set<std::string>{"Commands"});
    // A value that is too long to read is treated as absent.
    ASSERT_EQ(reg_save_string(u"Commands", big.c_str()), 0);
    EXPECT_TRUE(load(u"Commands") == u"<error 1>"); // not printed: it is long
}

TEST_F(SettingsTest, Documents)
{
    xml doc;
    doc.create_h0("Settings");
    doc.set_text_h0("Settings/compress/default_compress_method", "2");
    doc.set_wide_text_h0("Settings/name", u"\u00c1rp\u00e1d");
    ASSERT_EQ(reg_save_xml(u"Settings", &doc), 0);
    xml back;
    ASSERT_EQ(reg_load_xml(u"Settings", &back, "Settings"), 0);
    std::string a, b;
    doc.to_std_string(0, nullptr, &a, 0);
    back.to_std_string(0, nullptr, &b, 0);
    EXPECT_EQ(a, b);

    // Another root: a fresh document with the expected root, and success.
    xml other;
    ASSERT_EQ(reg_load_xml(u"Settings", &other, "Customize"), 0);
    std::string s;
    other.to_std_string(0, nullptr, &s, 0);
    EXPECT_EQ(s, "<Customize></Customize>");

    // Values that are missing, not Base64 or do not decrypt leave the document untouched.
    write_file_text(user_settings / "Broken", "not base64 at all!");
    char* foreign = nullptr;
    ASSERT_EQ(aes_encrypt_string("<Settings/>", &foreign, "another key"), 0);
    write_file_text(user_settings / "Foreign", foreign);
    mem_free(foreign);
    for (const char16_t* value : {u"Missing", u"Broken", u"Foreign"}) {
        xml kept;
        kept.create_h0("kept");
        EXPECT_EQ(reg_load_xml(value, &kept, "Settings"), 1);
        std::string t;
        kept.to_std_string(0, nullptr, &t, 0);
        EXPECT_EQ(t, "<kept></kept>");
    }
    // A value that decrypts but does not parse: a fresh document, and failure.
    ASSERT_EQ(reg_save_string(u"Garbage", u"no document here"), 0);
    xml fresh;
    EXPECT_EQ(reg_load_xml(u"Garbage", &fresh, "Settings"), 1);
    std::string t;
    fresh.to_std_string(0, nullptr, &t, 0);
    EXPECT_EQ(t, "<Settings></Settings>");
}

TEST_F(SettingsTest, BuiltinKeyFromTheMachineStore)
{
    char defaults[AES_BUILTIN_KEY_CHARS + 1];
    aes_builtin_key_hex(defaults);
    EXPECT_EQ(settings_load_builtin_key(), 1); // missing
    EXPECT_EQ(get_error_code(), err::ERROR);

    const std::string key(64, 'a');
    fs::create_directories(dir / "root/etc/osmundel");
    for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'g'), key + "0"}) {
        write_file_text(dir / "root/etc/osmundel/BuiltinKey", bad);
        EXPECT_EQ(settings_load_builtin_key(), 1);
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
        char now[AES_BUILTIN_KEY_CHARS + 1];
        aes_builtin_key_hex(now);
        EXPECT_STREQ(now, defaults);
    }
    ASSERT_EQ(reg_save_string(u"Before", u"secret"), 0);
    write_file_text(dir / "root/etc/osmundel/BuiltinKey", "  " + key + "\n");
    ASSERT_EQ(settings_load_builtin_key(), 0);
    char now[AES_BUILTIN_KEY_CHARS + 1];
    aes_builtin_key_hex(now);
    EXPECT_EQ(std::string(now), key);
    // Values are enciphered under the installed key from now on.
    EXPECT_EQ(load(u"Before").rfind(u"<error", 0), 0u);
    ASSERT_EQ(reg_save_string(u"After", u"secret"), 0);
    EXPECT_EQ(load(u"After"), u"secret");
}

TEST_F(SettingsTest, ManyThreadsShareTheStore)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            std::u16string own = u"Value" + utf8_to_u16(std::to_string(t));
            for (int i = 0; i < 50; ++i) {
                std::u16string text = utf8_to_u16("thread " + std::to_string(t) + " round " + std::to_string(i));
                char16_t out[128];
                if (reg_save_string(own.c_str(), text.c_str()) || reg_load_string(own.c_str(), out, 128) ||
                    text != out)
                    ++failures;
                // One value that every thread writes: whatever is read is some thread's whole text.
                if (reg_save_string(u"Shared", text.c_str()) || reg_load_string(u"Shared", out, 128) ||
                    std::u16string(out).rfind(u"thread ", 0) != 0)
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(names_in(user_settings).size(), 9u); // no temporary file left
}

} // namespace
