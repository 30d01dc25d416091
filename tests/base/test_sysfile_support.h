// Helpers shared by the file-layer tests.
#pragma once

#include "Sys/SysFile.h"
#include "TestSupport.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

inline std::u16string U(const std::filesystem::path& p)
{
    return utf8_to_u16(p.string());
}

inline std::string N(const char16_t* p)
{
    return u16_to_utf8(p);
}

// Points TMPDIR at a fresh folder for the test, so the private temporary folder
// (<TMPDIR>/osmundel-<uid>) is the test's own.
class PrivateTempTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tmpdir_.emplace("TMPDIR", root_.str());
        char16_t buf[PATH_BUF_UNITS];
        ASSERT_EQ(get_temp_dir(buf, PATH_BUF_UNITS), 0);
        temp_ = N(buf);
    }
    void TearDown() override
    {
        tmpdir_.reset();
    }

    TempDir root_;                      // stands in for TMPDIR
    std::filesystem::path temp_;        // the private temporary folder inside it
    std::optional<ScopedEnv> tmpdir_;
};
