// The views' tests against a real vault server: a fresh machine root whose admin key file holds
// a real vault key (so directories can be made), the server program started on it, and admin
// logged in with the client's data areas open, as the client does after its login dialog.
#pragma once

#include "../server/ServerHarness.h"
#include "RecordingUiHooks.h"
#include "TestSupport.h"
#include "Sys/SysError.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "VelmoraCommon/ServerInterface/VaultKey.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <functional>
#include <optional>

namespace view_test {

namespace fs = std::filesystem;

constexpr const char* kVaultKey = "0123456789ABCDEFGHJKLMNPQRSTUVWX";

// Recording hooks whose tree refresh does what the main window's does.
class ViewHooks : public ScopedRecordingHooks {
public:
    void refresh_tree() override
    {
        ScopedRecordingHooks::refresh_tree();
        if (on_refresh_tree)
            on_refresh_tree();
    }
    std::function<void()> on_refresh_tree;
};

class ViewServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::chmod(dir_.path().c_str(), 0755); // the server may run as another user
        env_.set("OSMUNDEL_ROOT", (dir_.path() / "root").string());
        env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
        fs::create_directories(dir_.path() / "root/var/lib/osmundel");
        fs::create_directories(dir_.path() / "config");
        fs::create_directories(dir_.path() / "tmp");
        ::chmod((dir_.path() / "tmp").c_str(), 0777);
        env_.set("TMPDIR", (dir_.path() / "tmp").string());
        saved_table_ = rc_installed_table();
        hooks_.accept_server_certificate = true;
        DataMan::detail::end_session();
        DataMan::put_ledrin_key(nullptr);
        RequestEnvelope::reset_session();
    }
    void TearDown() override
    {
        hooks_.on_refresh_tree = nullptr;
        DataMan::logout();
        DataMan::detail::end_session();
        DataMan::put_ledrin_key(nullptr);
        DataMan::exit();
        RequestEnvelope::reset_session();
        g_config.set_session("", "", "", "");
        if (server_.pid() > 0)
            server_.stop(nullptr);
        rc_install_table(saved_table_.rows, saved_table_.count);
    }

    fs::path root() const { return dir_.path() / "root"; }

    // The installation with a real vault key, the server started, admin logged in, the areas
    // open and the root directory selected.
    void start_and_login()
    {
        rc_install_table(serverinit_rc_rows, serverinit_rc_row_count);
        std::string error;
        int port = harness::free_port();
        ASSERT_EQ(harness::prepare_root(root(), port, true, &error), 0) << error;
        ASSERT_NO_FATAL_FAILURE(store_real_key(port));
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
        ASSERT_EQ(DataMan::init(), 0);
        CommMan::set_server(u"127.0.0.1", port);
        g_config.set_session("Osmundel", "admin", nullptr, "PASSWORD");
        ASSERT_EQ(DataMan::login(u"admin", u"PASSWORD", u"Osmundel"), 0) << get_error_code();
        for (auto open : {DataMan::open_cur_ledrin, DataMan::open_cur_user, DataMan::open_catalog, DataMan::open_admin})
            ASSERT_EQ(open(), 0) << get_error_code();
        ASSERT_EQ(DataMan::select_dir(nullptr), 0);
        ASSERT_EQ(DataMan::open_cur_dir(), 0);
    }

    void store_real_key(int port)
    {
        char stamp[VAULT_KEY_STAMP_SIZE];
        ASSERT_EQ(vault_key_stamp(kVaultKey, "Osmundel", stamp, sizeof stamp), 0);
        fs::path key = dir_.path() / "key.tmp", cat = dir_.path() / "catalog.tmp";
        ASSERT_EQ(DataMan::write_key_file(u"Osmundel", utf8_to_u16(key.string()).c_str(), kVaultKey, "PASSWORD"), 0);
        xml catalog;
        catalog.create_h0("ledrin_catalog");
        catalog.set_text_h0("ledrin_catalog/ledrin_id", "Osmundel");
        catalog.set_text_h0("ledrin_catalog/ledrin_key_stamp", stamp);
        ASSERT_EQ(catalog.save_h0(utf8_to_u16(cat.string()).c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr), 0);
        std::u16string primary = utf8_to_u16(harness::container(root()).string());
        std::u16string port_text = utf8_to_u16(std::to_string(port));
        int rc = 1;
        if (Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", u"", primary.c_str(),
                                        port_text.c_str()) == 0 &&
            StoreHandler::init() == 0)
            rc = StoreHandler::put_store_file(utf8_to_u16(key.string()).c_str(), "admin-00.ldk") ||
                 StoreHandler::put_store_file(utf8_to_u16(cat.string()).c_str(), "Osmundel-00.ldv");
        StoreHandler::exit();
        {
            std::lock_guard<std::recursive_mutex> guard(g_config.lock());
            g_config.document().clear();
        }
        fs::remove(key);
        fs::remove(cat);
        ASSERT_EQ(rc, 0) << get_error_code();
        if (::geteuid() == 0) {
            ASSERT_EQ(std::system(("chown -R nobody '" + root().string() + "'").c_str()), 0);
        }
    }

    // A directory under parent (empty: the root) on the server; its id.
    std::string make_dir(const std::string& parent, const char16_t* title)
    {
        char id[DataMan::PACK_ID_MAX + 1] = "";
        if (DataMan::select_dir(parent.c_str()) != 0 || DataMan::open_cur_dir() != 0 ||
            DataMan::new_directory(title, id, sizeof id) != 0)
            return "<failed " + std::to_string(get_error_code()) + ">";
        return id;
    }

    std::vector<std::u16string> box_texts() const
    {
        std::vector<std::u16string> out;
        for (const auto& b : hooks_.message_boxes)
            out.push_back(b.text);
        return out;
    }

    TempDir dir_;
    ScopedEnv env_;
    ViewHooks hooks_;
    RcTableView saved_table_{};
    harness::ServerProcess server_;
};

} // namespace view_test
