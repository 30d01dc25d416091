// Helpers of the store module tests: a machine root in a temporary folder, the wizard's text
// table, recording UI hooks, "init" documents and a started store handler.
#pragma once

#include "RecordingUiHooks.h"
#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "TestSupport.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "serverinit/InitData.h"
#include "serverinit/ServerConfig.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Converts a path to UTF-16 for the calls below that take char16_t strings.
inline std::u16string w(const fs::path& p) { return utf8_to_u16(p.string()); }

// Files below a folder, relative, sorted.
inline std::vector<std::string> files_in(const fs::path& dir)
{
    std::vector<std::string> out;
    // A folder that does not exist gives an empty list instead of an iterator error.
    if (!fs::exists(dir))
        return out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory())
            out.push_back(fs::relative(e.path(), dir).string());
    // Sorting makes the result independent of directory order, so tests can compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

// One user of the init document, with the ledrin ids listed under it.
struct InitUser {
    std::string id, login, name, password;
    std::vector<std::string> vaults;
};

// The defaults give one vault, "ledrin01", and one admin user with access to it, so a request with
// no changes is complete.
struct InitRequest {
    std::string program = "Osmundel";
    std::vector<std::string> containers;
    std::string store_size = "1000";
    std::string counter;  // empty: absent
    // When true, build_init reads vaults[0], so vaults must then be non-empty.
    bool vault_catalog = true;
    std::vector<std::string> vaults = {"ledrin01"};
    std::vector<InitUser> users = {{"admin01", "admin", "Administrator", "PASSWORD", {"ledrin01"}}};
};

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store locates its machine root through this variable, pointed at the temporary root.
        root_env_.emplace("OSMUNDEL_ROOT", root_.str());
        // The installed text table is saved so TearDown can put it back after the serverinit rows
        // replace it.
        saved_table_ = rc_installed_table();
        rc_install_table(serverinit_rc_rows, serverinit_rc_row_count);
        previous_hooks_ = install_ui_hooks(&ui_);
        // Only the parent of the home folder is created, and home itself is left to the code under
        // test.
        fs::create_directories(home().parent_path());
    }
    void TearDown() override
    {
        // The store handler stops first, then the shared configuration is cleared under its own
        // lock, and the hooks, text table and environment are restored in reverse order of SetUp.
        StoreHandler::exit();
        {
            std::lock_guard<std::recursive_mutex> guard(g_config.lock());
            g_config.document().clear();
        }
        install_ui_hooks(previous_hooks_);
        rc_install_table(saved_table_.rows, saved_table_.count);
        root_env_.reset();
    }

    fs::path home() const { return root_.path() / "var/lib/osmundel/OsmundelServer"; }
    // For example, container(2) is <root>/data/c2/OsmundelContainer.
    fs::path container(int i) const { return root_.path() / ("data/c" + std::to_string(i)) / "OsmundelContainer"; }

    // An "init" document as the wizard builds it.
    void build_init(xml& doc, const InitRequest& req) const
    {
        doc.create_h0("init");
        doc.set_text_h0("init/program_name", req.program.c_str());
        doc.set_text_h0("init/program/home_dir", home().string().c_str());
        doc.set_text_h0("init/program/port", "22200");
        doc.set_text_h0("init/holder/holder_name", "Org");
        for (const auto& v : req.vaults) {
            doc.append_h0("init/authent_database/ledrins/ledrin");
            doc.set_text_h0("init/authent_database/ledrins/ledrin/ledrin_id", v.c_str());
            // Each vault gets a login name and a client name derived from its id, for example
            // "Lledrin01" and "Client ledrin01".
            doc.set_text_h0("init/authent_database/ledrins/ledrin/ledrin_login_name", ("L" + v).c_str());
            doc.set_text_h0("init/authent_database/ledrins/ledrin/client/name", ("Client " + v).c_str());
            doc.set_attr_h0("init/authent_database/ledrins/ledrin/client/client_type", "company");
        }
        for (const auto& u : req.users) {
            doc.append_h0("init/authent_database/users/user");
            doc.set_text_h0("init/authent_database/users/user/user_id", u.id.c_str());
            doc.set_text_h0("init/authent_database/users/user/user_login_name", u.login.c_str());
            doc.set_text_h0("init/authent_database/users/user/name", u.name.c_str());
            doc.set_text_h0("init/authent_database/users/user/authentication/password", u.password.c_str());
            // Each vault of a user becomes a ledrin entry nested inside that user.
            for (const auto& v : u.vaults) {
                doc.append_h0("init/authent_database/users/user/ledrin");
                doc.set_text_h0("init/authent_database/users/user/ledrin/ledrin_id", v.c_str());
            }
        }
        if (!req.counter.empty())
            doc.set_text_h0("init/store_catalog/pack_id_counter", req.counter.c_str());
        // All containers go into one store with id "00".
        doc.set_text_h0("init/store_catalog/store/store_id", "00");
        for (const auto& c : req.containers) {
            doc.append_h0("init/store_catalog/store/container");
            doc.set_text_h0("init/store_catalog/store/container/path", c.c_str());
        }
        doc.set_text_h0("init/store_catalog/store/store_size", req.store_size.c_str());
        if (req.vault_catalog) {
            doc.set_text_h0("init/ledrin_catalog/ledrin_id", req.vaults[0].c_str());
            doc.set_text_h0("init/ledrin_catalog/ledrin_key_stamp", "c3RhbXBzdGFtcHN0YW1wc3RhbXA=");
        }
    }

    // Initial data in n containers, the server configuration and a started store handler.
    void start_store(int n, const std::string& store_size = "1000")
    {
        InitRequest req;
        // The containers are numbered 0 to n-1, for example c0 and c1 for n = 2.
        for (int i = 0; i < n; ++i)
            req.containers.push_back(container(i).string());
        req.store_size = store_size;
        xml doc(0);
        build_init(doc, req);
        ASSERT_EQ(init_from_document(&doc), 0) << get_error_code();
        // The server configuration always uses container 0's path, whatever n is.
        ASSERT_EQ(Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", u"Org", w(container(0)).c_str(),
                                              u"22200"),
                  0);
        // The handler starts last, after the initial data and the configuration exist.
        ASSERT_EQ(StoreHandler::init(), 0) << get_error_code();
    }

    // A value of the current catalog.
    std::string catalog_text(const char* path)
    {
        xml copy(0);
        EXPECT_EQ(StoreHandler::copy_catalog(&copy, false), 0);
        // The buffer starts zero-filled, so the result is empty if get_text_h0 writes nothing.
        char buf[1100] = {};
        copy.get_text_h0(path, buf, sizeof buf);
        return buf;
    }
    // Empty or non-numeric text gives 0.
    long long catalog_int(const char* path) { return std::atoll(catalog_text(path).c_str()); }

    static std::vector<std::string> files_below(const fs::path& dir) { return files_in(dir); }

    TempDir root_;
    RecordingUiHooks ui_;

private:
    // Held as an optional so that TearDown can restore the variable while root_ still exists.
    std::optional<ScopedEnv> root_env_;
    RcTableView saved_table_{};
    // The hooks that were installed before SetUp, put back in TearDown.
    UiHooks* previous_hooks_ = nullptr;
};
