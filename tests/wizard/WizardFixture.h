// A fresh machine root for the wizard's tests: OSMUNDEL_ROOT, the user settings and the temporary
// folder in a temporary folder, the wizard's text table, recording UI hooks, and the local service
// table as the service backend. Any service left registered is stopped and removed at the end.
#pragma once

#include "../server/ClientServerFixture.h"
#include "RecordingUiHooks.h"
#include "TestSupport.h"
#include "Sys/SysFile.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "serverinit/ServiceManager.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace wizard_test {

namespace fs = std::filesystem;

class WizardFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        client_server_test::set_up_test_machine(dir_.path(), env_);
        fs::create_directories(dir_.path() / "data");
        ::chmod((dir_.path() / "data").c_str(), 0755);
        // Folders that a first use makes and that stay: made now, so that snapshots compare.
        fs::create_directories(ServiceManager::table_dir());
        fs::create_directories(root() / "etc"); // as on a machine: readable by the service account
        ::chmod((root() / "etc").c_str(), 0755);
        char16_t temp[PATH_BUF_UNITS];
        get_temp_dir(temp, PATH_BUF_UNITS);
        saved_table_ = rc_installed_table();
        rc_install_table(serverinit_rc_rows, serverinit_rc_row_count);
        rc_set_language(0);
        service_manager().set_backend(ServiceManager::Backend::TABLE);
        service_manager().set_user(::geteuid() == 0 ? "nobody" : "osmundel");
        hooks_.accept_server_certificate = true;
    }
    void TearDown() override
    {
        if (fs::exists(fs::path(ServiceManager::table_dir()) / "OsmundelServer.service"))
            delete_server_service();
        rc_install_table(saved_table_.rows, saved_table_.count);
        rc_set_language(0);
    }

public:
    fs::path root() const { return dir_.path() / "root"; }
    fs::path data() const { return dir_.path() / "data"; }
    std::u16string data16(const std::string& rel) const { return utf8_to_u16((data() / rel).string()); }
    bool service_registered() const
    {
        return fs::exists(fs::path(ServiceManager::table_dir()) / "OsmundelServer.service");
    }

protected:

    // Every path below the test folder except the user settings (the certificate pins).
    std::set<std::string> snapshot() const
    {
        std::set<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir_.path()))
            if (e.path().string().rfind((dir_.path() / "config").string(), 0) != 0)
                out.insert(fs::relative(e.path(), dir_.path()).string());
        return out;
    }

    std::vector<std::u16string> texts() const { return client_server_test::box_texts(hooks_); }

    TempDir dir_;
    ScopedEnv env_;
    ScopedRecordingHooks hooks_;
    RcTableView saved_table_{};
};

// Writes a file, making its folders.
inline void write_new_file(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    write_file_text(path, text);
}

inline std::string show(const std::vector<std::u16string>& texts)
{
    std::string out;
    for (const auto& t : texts)
        out += "[" + u16_to_utf8(t) + "] ";
    return out;
}

} // namespace wizard_test
