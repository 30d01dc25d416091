/*
 * Tests Config from the outside: create builds a document of program, holder and module entries
 * and makes the module folders under the file layer's per-user temporary folder, and get,
 * get_string, set_session, get_session and copy_to then read or copy that state. Each test that
 * calls create first builds a TempEnv, which points TMPDIR at a new folder so the folders made by
 * create land there and can be counted. The get tests check the formatted path, its cut at 378
 * bytes, and empty text with no error for a missing element. The session tests check fixed buffers
 * that are cut at character boundaries.
 */
#include "VelmoraCommon/ServerInterface/Config.h"

#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "TestSupport.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Points the temporary folder of the file layer into a fresh folder for one test.
class TempEnv {
public:
    // The private folder the file layer makes inside TMPDIR.
    std::filesystem::path user_temp() const { return dir_.path() / ("osmundel-" + std::to_string(getuid())); }

private:
    TempDir dir_;
    // env_ is declared after dir_, so it is built from an existing folder and destroyed before
    // that folder is.
    ScopedEnv env_{"TMPDIR", dir_.str()};
};

} // namespace

TEST(Config, CreateBuildsTheDocumentAndTheModuleFolders)
{
    TempEnv env;
    Config config;
    EXPECT_EQ(config.create("Osmundel", "Osmundel", u"Holder \u00e9"), 0);
    const std::string home = (env.user_temp() / "Osmundel").string();
    EXPECT_STREQ(config.get("program/name"), "Osmundel");
    EXPECT_EQ(std::string(config.get("program/home_dir")), home);
    char16_t work[PATH_BUF_UNITS];
    ASSERT_EQ(get_work_dir(work, PATH_BUF_UNITS), 0);
    EXPECT_EQ(std::string(config.get("program/temp_dir")), u16_to_utf8(work));
    EXPECT_STREQ(config.get("holder/holder_name"), "Holder \xc3\xa9");

    // Five modules; Store and Authent share Control's home, so only Log, Control and State are
    // created as folders.
    const char* expected[5][2] = {{"Log", "Log"}, {"Store", "Control"}, {"Authent", "Control"},
                                  {"Control", "Control"}, {"State", "State"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(config.get("module[%d]/name", i), expected[i][0]);
        EXPECT_EQ(std::string(config.get("module[%d]/home_dir", i)), home + "/" + expected[i][1]);
    }
    // An index past the last module gives empty text.
    EXPECT_STREQ(config.get("module[5]/name"), "");
    for (const char* sub : {"Log", "Control", "State"})
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(home) / sub)) << sub;
    // Exactly three entries: create makes no other folder or file in home.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home), {}), 3);

    // The child order of the document.
    char* text = nullptr;
    // to_string allocates the text, which mem_free must release.
    ASSERT_EQ(config.to_string(&text), 0);
    std::string s = text;
    mem_free(text);
    EXPECT_LT(s.find("<program>"), s.find("<holder>"));
    EXPECT_LT(s.find("<holder>"), s.find("<module>"));
    EXPECT_LT(s.find("<name>Osmundel</name>"), s.find("<home_dir>"));
}

TEST(Config, WithoutHolderTheHolderNameIsEmpty)
{
    TempEnv env;
    Config config;
    config.create("Osmundel", "Osmundel", nullptr);
    xml& doc = config.document();
    EXPECT_TRUE(doc.exists_h0("Config/holder/holder_name"));
    EXPECT_STREQ(config.get("holder/holder_name"), "");
}

TEST(Config, MissingElementsAndNullFormatGiveEmptyTextWithoutError)
{
    TempEnv env;
    Config config;
    config.create("P", "H", nullptr);
    // A preset code shows that a missing element leaves the error code untouched.
    set_error_code(4711);
    EXPECT_STREQ(config.get("program/nothing"), "");
    EXPECT_STREQ(config.get("shared[id=%s]/semaphore/name", "StoreCatalog"), "");
    EXPECT_STREQ(config.get(nullptr), "");
    EXPECT_EQ(get_error_code(), 4711);
}

TEST(Config, FormattedPathIsCutAt378Bytes)
{
    TempEnv env;
    Config config;
    config.create("P", "H", nullptr);
    // An element whose name has exactly 378 - "program/".size() bytes is found through a longer
    // format: everything behind the 378th byte is dropped.
    std::string name(378 - 8, 'n');
    ASSERT_EQ(config.document().set_text_h0(("Config/program/" + name).c_str(), "found"), 0);
    EXPECT_STREQ(config.get("program/%sEXTRA", name.c_str()), "found");
    // A cut never splits a character: a two-byte character across the limit is left out whole.
    std::string shorter(378 - 8 - 1, 'm');
    ASSERT_EQ(config.document().set_text_h0(("Config/program/" + shorter).c_str(), "whole"), 0);
    EXPECT_STREQ(config.get("program/%s\xc3\xa9", shorter.c_str()), "whole");
}

TEST(Config, GetWithoutDocumentIsFatal)
{
    Config config;
    // Records the fatal report made when get runs before create.
    FatalRecorder fatal;
    EXPECT_STREQ(config.get("program/temp_dir"), "");
    fatal.restore();
    EXPECT_EQ(fatal.calls, 1);
    EXPECT_EQ(fatal.name, "Config");
    EXPECT_EQ(fatal.message, "Invalid config...");
}

TEST(Config, SessionTexts)
{
    Config config;
    // 17-byte buffers hold 16 bytes plus the terminator.
    char a[17], b[17], c[17], d[Config::SESSION_PASSWORD_BUF];
    config.get_session(a, b, c, d);
    for (const char* s : {a, b, c, d})
        EXPECT_STREQ(s, "");

    config.set_session("vault", "a-user-login-name-20", "42", "secret");
    config.get_session(a, b, c, d);
    EXPECT_STREQ(a, "vault");
    EXPECT_STREQ(b, "a-user-login-nam"); // 16 of 20
    EXPECT_STREQ(c, "42");
    EXPECT_STREQ(d, "secret");

    // All null changes nothing; null buffers are skipped.
    config.set_session(nullptr, nullptr, nullptr, nullptr);
    config.set_session(nullptr, "other", nullptr, nullptr);
    // a is filled with 'x' so the check below shows get_session really wrote it.
    std::fill(std::begin(a), std::end(a), 'x');
    config.get_session(nullptr, b, nullptr, d);
    EXPECT_STREQ(b, "other");
    EXPECT_STREQ(d, "secret");
    config.get_session(a, nullptr, nullptr, nullptr);
    EXPECT_STREQ(a, "vault");

    // 15 ASCII bytes and a two-byte character: the character does not fit and is left out.
    config.set_session(nullptr, "abcdefghijklmno\xc3\xa9", nullptr, nullptr);
    config.get_session(nullptr, b, nullptr, nullptr);
    EXPECT_STREQ(b, "abcdefghijklmno");
}

// The password keeps 16 UTF-16 characters whatever their UTF-8 length, never cut inside one.
TEST(Config, SessionPasswordKeepsSixteenCharacters)
{
    // Worked cases: a 4-byte clef is a surrogate pair, two UTF-16 units, so 9 clefs make 18 units
    // and 8 are kept; 15 p's plus a clef make 17 units, so the clef is dropped.
    const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", clef = "\xf0\x9d\x84\x9e"; // 2, 3, 4 bytes
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    struct Case {
        const char* what;
        std::string given, kept;
    } cases[] = {
        {"17 ASCII", repeat("p", 17), repeat("p", 16)},
        {"16 two-byte", repeat(e_acute, 16), repeat(e_acute, 16)},
        {"17 three-byte: 48 bytes kept", repeat(euro, 17), repeat(euro, 16)},
        {"surrogate pairs count two", repeat(clef, 9), repeat(clef, 8)},
        {"a pair that would be the 17th unit", repeat("p", 15) + clef, repeat("p", 15)},
    };
    for (const Case& c : cases) {
        Config config;
        config.set_session(nullptr, nullptr, nullptr, c.given.c_str());
        char d[Config::SESSION_PASSWORD_BUF];
        config.get_session(nullptr, nullptr, nullptr, d);
        EXPECT_EQ(std::string(d), c.kept) << c.what;
    }
}

TEST(Config, CopyToGivesTheWholeDocument)
{
    TempEnv env;
    Config config;
    config.create("Osmundel", "Osmundel", u"H");
    xml target;
    target.create_h0("Other");
    target.set_text_h0("Other/x", "1");
    // The copy replaces the target's own content: Other/x is gone, since both texts end up equal.
    ASSERT_EQ(config.copy_to(&target), 0);
    char* mine = nullptr;
    char* copied = nullptr;
    ASSERT_EQ(config.to_string(&mine), 0);
    ASSERT_EQ(target.to_string_h0(&copied, xml::MODE_STANDARD), 0);
    EXPECT_STREQ(mine, copied);
    mem_free(mine);
    mem_free(copied);
    // A null target returns 1 and sets BAD_PARAMETER.
    EXPECT_EQ(config.copy_to(nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

// Eight threads make 200 rounds each against one Config, mixing get_string with set_session and
// get_session; beyond non-empty module names, the test passes if nothing crashes.
TEST(Config, ReadersOnManyThreads)
{
    TempEnv env;
    Config config;
    config.create("Osmundel", "Osmundel", nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&config, t] {
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(config.get_string("module[%d]/name", (i + t) % 5).empty(), false);
                config.set_session(nullptr, nullptr, std::to_string(i).c_str(), nullptr);
                char id[17];
                config.get_session(nullptr, nullptr, id, nullptr);
            }
        });
    for (auto& th : threads)
        th.join();
}
