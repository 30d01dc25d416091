/*
 * Checks make_password_code against the openssl and base64 commands run through the shell, then
 * its argument and buffer-length errors. A buffer of exactly PASSWORD_CODE_CHARS bytes receives
 * the code with no terminator.
 */
#include "VelmoraCommon/ServerInterface/PasswordCode.h"

#include "Sys/SysError.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Wraps the text in single quotes for the shell, turning each embedded quote into '\'' (close,
// escaped quote, reopen). So a'b becomes 'a'\''b', and printf receives the bytes unchanged.
std::string sh_quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
} // namespace

// The code is the one the openssl command computes over "login/password", for ASCII and UTF-8
// texts, an empty password and a password holding '/'.
TEST(PasswordCode, MatchesOpensslDigestOfLoginSlashPassword)
{
    // Without both commands there is nothing to compare against, so the test is skipped rather
    // than failed.
    if (!command_exists("openssl") || !command_exists("base64"))
        GTEST_SKIP() << "openssl command not installed";
    const std::pair<const char*, const char*> cases[] = {
        {"admin", "PASSWORD"},
        {"j\xC3\xA1nos", "j\xC3\xB3jelsz\xC3\xB3"},
        {"bob", ""},
        {"a/b", "c/d e"},
    };
    for (const auto& [login, password] : cases) {
        char code[PASSWORD_CODE_SIZE] = {};
        ASSERT_EQ(make_password_code(login, password, code, sizeof code), 0);
        std::string expected;
        ASSERT_EQ(run_command("printf '%s' " + sh_quote(std::string(login) + "/" + password) +
                                  " | openssl dgst -sha1 -binary | base64",
                              &expected),
                  0);
        // base64 ends its output with a newline, which the computed code does not contain.
        while (!expected.empty() && expected.back() == '\n')
            expected.pop_back();
        EXPECT_EQ(std::string(code), expected) << login;
        EXPECT_EQ(std::string(code).size(), PASSWORD_CODE_CHARS);
    }
}

TEST(PasswordCode, BadArgumentsAndShortBuffers)
{
    char code[PASSWORD_CODE_SIZE];
    EXPECT_EQ(make_password_code(nullptr, "pw", code, sizeof code), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(make_password_code("admin", nullptr, code, sizeof code), 1);
    EXPECT_EQ(make_password_code("admin", "pw", nullptr, sizeof code), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    // A buffer one byte short of the code characters fails with BUFFER_LENGTH and is not filled
    // with a truncated code.
    EXPECT_EQ(make_password_code("admin", "pw", code, PASSWORD_CODE_CHARS - 1), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
    // Exactly 28 fits without a terminator; 29 gives the terminated text.
    char exact[PASSWORD_CODE_CHARS + 1];
    // This sentinel just past the buffer shows that the call writes no terminator when the size
    // equals the code length.
    exact[PASSWORD_CODE_CHARS] = 'X';
    EXPECT_EQ(make_password_code("admin", "pw", exact, PASSWORD_CODE_CHARS), 0);
    EXPECT_EQ(exact[PASSWORD_CODE_CHARS], 'X');
    EXPECT_EQ(make_password_code("admin", "pw", code, sizeof code), 0);
    EXPECT_EQ(std::string(code), std::string(exact, PASSWORD_CODE_CHARS));
}
