// The real vault server and the client library in one test: a fresh test folder as the machine
// (OSMUNDEL_ROOT, the user settings and the temporary folder inside it), the harness's
// installation, the server program started on it, and DataMan logging in as the login dialog
// does. Each test class derives from ClientServerFixture and keeps its own helpers; Hooks is the
// recording UI hooks class the tests look at (a ScopedRecordingHooks or a class derived from it).
//
// At the end every test logs out, resets the client's session, stops the server (which must exit
// cleanly), restores the text table, and (unless check_left_behind_ is off) fails when a request
// or reply left a file behind in the temporary folder.
#pragma once

#include "RecordingUiHooks.h"
#include "ServerHarness.h"
#include "TestSupport.h"
#include "XmlTestSupport.h"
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

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace client_server_test {

// The vault key that store_real_key() puts into admin's key file.
constexpr const char* kVaultKey = "0123456789ABCDEFGHJKLMNPQRSTUVWX";

// The test folder dir as a machine: OSMUNDEL_ROOT names dir/root, the user settings are in
// dir/config and the temporary folder is dir/tmp, open to the server's account (the server may
// run as another user).
inline void set_up_test_machine(const std::filesystem::path& dir, ScopedEnv& env)
{
    ::chmod(dir.c_str(), 0755);
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "tmp");
    ::chmod((dir / "tmp").c_str(), 0777);
    env.set("OSMUNDEL_ROOT", (dir / "root").string());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("TMPDIR", (dir / "tmp").string());
}

// The client library logged out and back to its state before any login: no session, no vault
// key, DataMan ended.
inline void end_client_session()
{
    DataMan::logout();
    DataMan::detail::end_session();
    DataMan::put_ledrin_key(nullptr);
    DataMan::exit();
    RequestEnvelope::reset_session();
    g_config.set_session("", "", "", "");
}

// The texts of the message boxes the hooks recorded, in order.
inline std::vector<std::u16string> box_texts(const RecordingUiHooks& hooks)
{
    std::vector<std::u16string> out;
    for (const auto& b : hooks.message_boxes)
        out.push_back(b.text);
    return out;
}

template <class Hooks = ScopedRecordingHooks>
class ClientServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_up_test_machine(dir_.path(), env_);
        std::filesystem::create_directories(root() / "var/lib/osmundel");
        saved_table_ = rc_installed_table();
        hooks_.accept_server_certificate = true;
        DataMan::detail::end_session();
        DataMan::put_ledrin_key(nullptr);
        RequestEnvelope::reset_session();
    }

    void TearDown() override
    {
        end_client_session();
        {
            std::lock_guard<std::recursive_mutex> guard(g_config.lock());
            g_config.document().clear();
        }
        if (server_.pid() > 0) {
            int status = -1;
            server_.stop(&status);
            EXPECT_EQ(status, 0) << "the server stops cleanly on SIGTERM\n" << server_.output;
        }
        rc_install_table(saved_table_.rows, saved_table_.count);
        rc_set_language(0);
        // Every attachment file of the requests and replies has been deleted (the per-user
        // temporary folders themselves stay).
        std::error_code ec;
        if (check_left_behind_)
            for (auto& e : std::filesystem::recursive_directory_iterator(tmp(), ec))
                if (!e.is_directory())
                    ADD_FAILURE() << "left behind: " << e.path();
    }

    std::filesystem::path root() const { return dir_.path() / "root"; }
    std::filesystem::path tmp() const { return dir_.path() / "tmp"; }
    // A folder for the containers of new stores, open to the server's account.
    std::filesystem::path stores()
    {
        std::filesystem::path p = dir_.path() / "stores";
        std::filesystem::create_directories(p);
        ::chmod(p.c_str(), 0777);
        return p;
    }

    // The harness's installation on a free port (port_); with real_key, admin's key file holds
    // kVaultKey under "PASSWORD" and the vault catalog carries that key's stamp (stamp_).
    // The size of store "00" in MiB that install() gives it.
    std::string store_size_mb_ = "100";

    void install(bool real_key = false)
    {
        rc_install_table(serverinit_rc_rows, serverinit_rc_row_count);
        std::string error;
        port_ = harness::free_port();
        ASSERT_EQ(harness::prepare_root(root(), port_, true, &error, store_size_mb_.c_str()), 0) << error;
        if (real_key) {
            ASSERT_NO_FATAL_FAILURE(store_real_key());
        }
    }

    // The server program on the installation, with the client's text table (English) in place.
    void run_server()
    {
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
        ASSERT_EQ(server_.port, port_);
    }

    void start_server(bool real_key = false)
    {
        ASSERT_NO_FATAL_FAILURE(install(real_key));
        ASSERT_NO_FATAL_FAILURE(run_server());
    }

    // DataMan ready to talk to the server.
    void connect()
    {
        ASSERT_EQ(DataMan::init(), 0);
        CommMan::set_server(u"127.0.0.1", port_);
    }

    // The server started and DataMan ready to talk to it.
    void start(bool real_key = false)
    {
        ASSERT_NO_FATAL_FAILURE(start_server(real_key));
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    // With the server stopped (or not yet started): runs edit on the store as the server sees it.
    void edit_store(const std::function<void()>& edit)
    {
        std::u16string primary = utf8_to_u16(harness::container(root()).string());
        std::u16string port_text = utf8_to_u16(std::to_string(port_));
        ASSERT_EQ(Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", u"", primary.c_str(),
                                              port_text.c_str()),
                  0);
        ASSERT_EQ(StoreHandler::init(), 0) << get_error_code();
        edit();
        StoreHandler::exit();
        {
            std::lock_guard<std::recursive_mutex> guard(g_config.lock());
            g_config.document().clear();
        }
        if (::geteuid() == 0) {
            ASSERT_EQ(std::system(("chown -R nobody '" + root().string() + "'").c_str()), 0);
        }
    }

    // With the server stopped: sets a user's "admin_right" in a vault in the stored
    // authentication database, as an operator would.
    void set_stored_admin_right(const char* user_id, const char* ledrin_id, const char* value)
    {
        std::filesystem::path tmp = dir_.path() / "authent.tmp";
        std::u16string wtmp = utf8_to_u16(tmp.string());
        ASSERT_NO_FATAL_FAILURE(edit_store([&] {
            xml db;
            ASSERT_EQ(StoreHandler::get_store_file(wtmp.c_str(), "authent-database-00.adb"), 0) << get_error_code();
            ASSERT_EQ(db.load_from_encrypted_file_h0(wtmp.c_str(), "authent_database", nullptr), 0);
            ASSERT_EQ(db.find_pair(0, "authent_database/rights/user_rights", "user_id", user_id, "ledrin_id", ledrin_id),
                      0);
            ASSERT_EQ(db.set_text_h0("authent_database/rights/user_rights/admin_right", value), 0);
            ASSERT_EQ(db.save_h0(wtmp.c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr), 0);
            ASSERT_EQ(StoreHandler::put_store_file(wtmp.c_str(), "authent-database-00.adb"), 0) << get_error_code();
        }));
        std::filesystem::remove(tmp);
    }

    // Admin's key file with kVaultKey under "PASSWORD", and the vault catalog with its stamp.
    void store_real_key()
    {
        char stamp[VAULT_KEY_STAMP_SIZE];
        ASSERT_EQ(vault_key_stamp(kVaultKey, "Osmundel", stamp, sizeof stamp), 0);
        stamp_ = stamp;
        std::filesystem::path key = dir_.path() / "key.tmp", cat = dir_.path() / "catalog.tmp";
        std::u16string wkey = utf8_to_u16(key.string()), wcat = utf8_to_u16(cat.string());
        ASSERT_EQ(DataMan::write_key_file(u"Osmundel", wkey.c_str(), kVaultKey, "PASSWORD"), 0);
        xml catalog;
        catalog.create_h0("ledrin_catalog");
        catalog.set_text_h0("ledrin_catalog/ledrin_id", "Osmundel");
        catalog.set_text_h0("ledrin_catalog/ledrin_key_stamp", stamp);
        ASSERT_EQ(catalog.save_h0(wcat.c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr), 0);
        ASSERT_NO_FATAL_FAILURE(edit_store([&] {
            ASSERT_EQ(StoreHandler::put_store_file(wkey.c_str(), "admin-00.ldk"), 0) << get_error_code();
            ASSERT_EQ(StoreHandler::put_store_file(wcat.c_str(), "Osmundel-00.ldv"), 0) << get_error_code();
        }));
        std::filesystem::remove(key);
        std::filesystem::remove(cat);
    }

    // As the login dialog does: the session fields first, then DataMan's login.
    int login(const char16_t* user, const char16_t* password, const char16_t* vault = u"Osmundel")
    {
        g_config.set_session(u16_to_utf8(vault).c_str(), u16_to_utf8(user).c_str(), nullptr,
                             u16_to_utf8(password).c_str());
        return DataMan::login(user, password, vault);
    }

    // The login, then the areas the application opens after it; 1 at the first failure.
    int login_with_areas(const char16_t* user, const char16_t* password, const char16_t* vault = u"Osmundel")
    {
        if (login(user, password, vault) != 0)
            return 1;
        for (auto open : {DataMan::open_catalog, DataMan::open_cur_ledrin, DataMan::open_cur_user, DataMan::open_admin})
            if (open() != 0)
                return 1;
        return 0;
    }

    // A directory under parent (empty: the root) on the server; its id, or "<failed code>".
    std::string make_dir(const std::string& parent, const char16_t* title)
    {
        char id[DataMan::PACK_ID_MAX + 1] = "";
        if (DataMan::select_dir(parent.c_str()) != 0 || DataMan::open_cur_dir() != 0 ||
            DataMan::new_directory(title, id, sizeof id) != 0)
            return "<failed " + std::to_string(get_error_code()) + ">";
        return id;
    }

    // A request sent behind DataMan's back with the current session (request layer only): its
    // code, 0 when the server accepted it.
    int raw(const std::string& command, const std::vector<std::pair<std::string, std::string>>& fields = {})
    {
        xml request, response;
        RequestEnvelope::create(&request, &response, command.c_str());
        for (const auto& [name, value] : fields)
            request.set_text_h0(("Envelope/Body/" + command + "/" + name).c_str(), value.c_str());
        int rc = RequestEnvelope::send(&request, &response, {});
        int code = rc == 0 ? 0 : get_error_code();
        RequestEnvelope::delete_attachments(&request, &response);
        return code;
    }

    std::vector<std::u16string> box_texts() const { return client_server_test::box_texts(hooks_); }

    // A field of a user in the current vault's record as the server has it now ("<error N>" when
    // the record cannot be read).
    std::string user_field(const char* login, const char* name)
    {
        xml ledrin;
        ledrin.create_h0("ledrin");
        if (DataMan::get_ledrin_data(&ledrin) != 0)
            return "<error " + std::to_string(get_error_code()) + ">";
        return xml_test::text_of(ledrin,
                                 (std::string("ledrin/user[user_login_name=") + login + "]/" + name).c_str());
    }

    // Forgets what the hooks recorded; certificates are still accepted.
    void clear_hooks()
    {
        hooks_.clear();
        hooks_.accept_server_certificate = true;
    }

    TempDir dir_;
    ScopedEnv env_;
    Hooks hooks_;
    RcTableView saved_table_{};
    harness::ServerProcess server_;
    int port_ = 0;
    std::string stamp_;
    // Off for tests whose program keeps files of its own in the temporary folder.
    bool check_left_behind_ = true;
};

} // namespace client_server_test
