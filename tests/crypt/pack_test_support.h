// The fixture of the pack tests: the texts a pack may show (installed for the test and put back
// after it), a temporary folder, the message boxes shown, and file lists to build packs from.
#pragma once

#include "compress_test_support.h"

#include "Crypt/Pack.h"
#include "RecordingUiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace pack_test {

inline const RcStringRow kPackRows[] = {
    {10101, "Operation failed", "Operation failed"},
    {10108, "Cancelled", "Cancelled"},
    {10502, "Open error (%s)", "Open error (%s)"},
    {10503, "Create error (%s)", "Create error (%s)"},
    {10504, "Memory error (%s)", "Memory error (%s)"},
    {10505, "Compress error (%s)", "Compress error (%s)"},
    {10511, "File %s not exist.", "File %s not exist."},
    {10343, "not a file", "not a file"},
    {10349, "a link to nothing", "a link to nothing"},
    {10332, "Can't read %s: %s. Give access.", "Can't read %s: %s. Give access."},
    {10350, "Can't read %s: %s. Remove it.", "Can't read %s: %s. Remove it."},
    {10512, "Directory %s not exist.", "Directory %s not exist."},
    {PACK_SIZE_MESSAGE, "Size cannot be true (%s)", "Size cannot be true (%s)"},
    {PACK_NAME_TWICE_MESSAGE, "The pack is damaged: %s twice", "The pack is damaged: %s twice"},
    {COMPRESS_SOURCE_CHANGED, "%s changed while the pack was made", "%s changed while the pack was made"},
};

class PackFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_table_ = rc_installed_table();
        rc_install_table(kPackRows, sizeof kPackRows / sizeof *kPackRows);
    }
    void TearDown() override { rc_install_table(saved_table_.rows, saved_table_.count); }

    // A file list with one "file" per item given (files and folders).
    static void make_list(xml& list, const std::vector<std::filesystem::path>& items, int method)
    {
        list.create_h0("filelist");
        list.set_text_h0("filelist/title", "Test pack");
        list.set_text_h0("filelist/owner", "tester");
        list.set_int_h0("filelist/compress", method);
        for (const std::filesystem::path& p : items) {
            list.append_h0("filelist/file");
            list.set_text_h0("filelist/file/fullfilename", p.string().c_str());
        }
    }

    TempDir dir;
    ScopedRecordingHooks hooks;

private:
    RcTableView saved_table_{};
};

} // namespace pack_test
