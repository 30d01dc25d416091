// Shared by the pack tests: the real server on a fresh machine root whose vault has a real key,
// the client's DataMan logged in to it, users written straight into the authentication data,
// packs built from real files, and a bare protocol client for tests that run many sessions at
// once (PackClient.h).
#pragma once

#include "ClientServerFixture.h"
#include "PackClient.h"
#include "Crypt/AES.h"
#include "Crypt/AesFile.h"
#include "Crypt/Compress.h"
#include "Crypt/Pack.h"
#include "RecordingUiHooks.h"
#include "ServerHarness.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "TestSupport.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "VelmoraCommon/ServerInterface/VaultKey.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace packtest {

inline std::string read_all(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void write_all(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(gen());
    return s;
}

// A user written into the authentication data: member of the vault "Osmundel" with the given
// vault right and admin flag.
struct NewUser {
    std::string id, login, password;
    std::string ledrin_right = "w";
    bool admin = false;
};

class PackServerTest : public client_server_test::ClientServerFixture<> {
protected:
    void SetUp() override
    {
        ClientServerFixture::SetUp();
        fs::create_directories(files());
    }

    fs::path files() const { return dir_.path() / "files"; }

    // The installation of the harness with the vault key kVaultKey in admin's key file (under
    // admin's password) and its stamp in the catalog; users are added before the server starts.
    void start(const std::vector<NewUser>& users = {}, const std::string& quota_mb = "")
    {
        ASSERT_NO_FATAL_FAILURE(install());
        ASSERT_NO_FATAL_FAILURE(edit_store([&] {
            char stamp[VAULT_KEY_STAMP_SIZE];
            ASSERT_EQ(vault_key_stamp(kVaultKey, "Osmundel", stamp, sizeof stamp), 0);
            fs::path tmp = dir_.path() / "edit.tmp";
            std::u16string wtmp = utf8_to_u16(tmp.string());
            xml catalog;
            catalog.create_h0("ledrin_catalog");
            catalog.set_text_h0("ledrin_catalog/ledrin_id", "Osmundel");
            catalog.set_text_h0("ledrin_catalog/ledrin_key_stamp", stamp);
            ASSERT_EQ(catalog.save_h0(wtmp.c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr), 0);
            ASSERT_EQ(StoreHandler::put_store_file(wtmp.c_str(), "Osmundel-00.ldv"), 0);
            ASSERT_EQ(DataMan::write_key_file(u"Osmundel", wtmp.c_str(), kVaultKey, "PASSWORD"), 0);
            ASSERT_EQ(StoreHandler::put_store_file(wtmp.c_str(), "admin-00.ldk"), 0);
            edit_authent([&](xml& db) {
                if (!quota_mb.empty()) {
                    ASSERT_EQ(db.find_h0("authent_database/ledrins/ledrin", "ledrin_id", "Osmundel"), 0);
                    db.set_text_h0("authent_database/ledrins/ledrin/ledrin_quota", quota_mb.c_str());
                }
                for (const NewUser& u : users)
                    add_user(db, u);
            });
            for (const NewUser& u : users) {
                ASSERT_EQ(DataMan::write_key_file(u"Osmundel", wtmp.c_str(), kVaultKey, u.password.c_str()), 0);
                ASSERT_EQ(StoreHandler::put_store_file(wtmp.c_str(), (u.id + "-00.ldk").c_str()), 0);
            }
            fs::remove(tmp);
        }));
        ASSERT_NO_FATAL_FAILURE(run_server());
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    // Inside edit_store: the authentication database loaded, edited and stored again.
    void edit_authent(const std::function<void(xml&)>& edit)
    {
        fs::path tmp = dir_.path() / "authent.tmp";
        std::u16string wtmp = utf8_to_u16(tmp.string());
        xml db;
        ASSERT_EQ(StoreHandler::get_store_file(wtmp.c_str(), "authent-database-00.adb"), 0);
        ASSERT_EQ(db.load_from_encrypted_file_h0(wtmp.c_str(), "authent_database", nullptr), 0);
        edit(db);
        ASSERT_EQ(db.save_h0(wtmp.c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr), 0);
        ASSERT_EQ(StoreHandler::put_store_file(wtmp.c_str(), "authent-database-00.adb"), 0);
        fs::remove(tmp);
    }

    static void add_user(xml& db, const NewUser& u)
    {
        char code[PASSWORD_CODE_SIZE];
        ASSERT_EQ(make_password_code(u.login.c_str(), u.password.c_str(), code, sizeof code), 0);
        std::string name = "Name of " + u.login;
        db.append_h0("authent_database/users/user");
        db.set_text_h0("authent_database/users/user/user_id", u.id.c_str());
        db.set_text_h0("authent_database/users/user/user_login_name", u.login.c_str());
        db.set_text_h0("authent_database/users/user/name", name.c_str());
        db.set_text_h0("authent_database/users/user/authentication/password_code", code);
        db.set_text_h0("authent_database/users/user/ledrin/ledrin_id", "Osmundel");
        db.set_text_h0("authent_database/users/user/ledrin/ledrin_login_name", "Osmundel");
        ASSERT_EQ(db.find_h0("authent_database/ledrins/ledrin", "ledrin_id", "Osmundel"), 0);
        db.append_h0("authent_database/ledrins/ledrin/user");
        db.set_text_h0("authent_database/ledrins/ledrin/user/user_id", u.id.c_str());
        db.set_text_h0("authent_database/ledrins/ledrin/user/user_login_name", u.login.c_str());
        db.set_text_h0("authent_database/ledrins/ledrin/user/user_name", name.c_str());
        db.append_h0("authent_database/rights/user_rights");
        db.set_text_h0("authent_database/rights/user_rights/user_id", u.id.c_str());
        db.set_text_h0("authent_database/rights/user_rights/ledrin_id", "Osmundel");
        db.set_text_h0("authent_database/rights/user_rights/admin_right", u.admin ? "true" : "false");
        db.set_text_h0("authent_database/rights/user_rights/ledrin_right", u.ledrin_right.c_str());
    }

    void restart()
    {
        int status = -1;
        server_.stop(&status);
        ASSERT_EQ(status, 0) << server_.output;
        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    }

    // As the login dialog does, then the areas the application opens, the root selected.
    int enter(const char* user, const char* password)
    {
        DataMan::logout();
        g_config.set_session("Osmundel", user, nullptr, password);
        if (DataMan::login(utf8_to_u16(user).c_str(), utf8_to_u16(password).c_str(), u"Osmundel") != 0)
            return 1;
        for (auto open : {DataMan::open_cur_ledrin, DataMan::open_cur_user, DataMan::open_catalog})
            if (open() != 0)
                return 1;
        return select_dir("");
    }
    static int select_dir(const std::string& id)
    {
        return DataMan::select_dir(id.c_str()) || DataMan::open_cur_dir();
    }
    static int select_pack(const std::string& id)
    {
        return DataMan::select_pack(id.c_str()) || DataMan::open_cur_pack();
    }
    // A pack of the given files (name -> bytes, written under files()) built by Pack with the
    // vault key into a temporary file (which the upload deletes); a copy of the pack's bytes goes
    // to copy when given.
    fs::path build_pack(const std::map<std::string, std::string>& content, const std::string& title,
                        std::string* copy = nullptr)
    {
        char16_t path[PATH_BUF_UNITS];
        EXPECT_EQ(make_temp_file_name(path, PATH_BUF_UNITS), 0);
        fs::path pack = u16_to_utf8(path);
        fs::path src = files() / ("src-" + std::to_string(++built_));
        fs::create_directories(src);
        Pack p;
        EXPECT_EQ(p.begin_pack(path, title.c_str(), "admin", kVaultKey), 0) << get_error_code();
        for (const auto& [name, bytes] : content) {
            write_all(src / name, bytes);
            std::u16string stored = utf8_to_u16(name);
            EXPECT_EQ(p.add_file(utf8_to_u16((src / name).string()).c_str(), stored.c_str(), {},
                                 bytes.size() > 100000 ? COMPRESS_STORED : COMPRESS_LZSS),
                      0)
                << get_error_code();
        }
        EXPECT_EQ(p.end_pack(COMPRESS_LZSS, {}), 0) << get_error_code();
        if (copy)
            *copy = read_all(pack);
        return pack;
    }

    // The files of a pack file, extracted with the vault key: name -> bytes.
    std::map<std::string, std::string> extract(const fs::path& pack)
    {
        fs::path out = files() / ("out-" + std::to_string(++built_));
        Pack x;
        EXPECT_EQ(x.extract_pack(utf8_to_u16(pack.string()).c_str(), utf8_to_u16(out.string()).c_str(), kVaultKey,
                                 {}),
                  0)
            << get_error_code();
        std::map<std::string, std::string> got;
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(out, ec))
            if (e.is_regular_file())
                got[fs::relative(e.path(), out).string()] = read_all(e.path());
        fs::remove_all(out, ec);
        return got;
    }

    // The selected pack downloaded: its bytes ("<failed N>" when the command failed).
    std::string download()
    {
        char16_t path[PATH_BUF_UNITS];
        if (DataMan::get_pack(path, PATH_BUF_UNITS) != 0)
            return "<failed " + std::to_string(get_error_code()) + ">";
        fs::path p = u16_to_utf8(path);
        std::string bytes = read_all(p);
        fs::remove(p);
        return bytes;
    }

    // pack_id -> "type|path|title|size" of the client's cached catalog.
    static std::map<std::string, std::string> cached()
    {
        std::map<std::string, std::string> out;
        xml& d = DataMan::document();
        const char* list = "DataMan/cur_ledrin/ledrin_catalog/pack";
        KeepErrorCode keep;
        for (int w = d.first_h0(list); w == 0; w = d.next_h0(list))
            out[text_at(d, "DataMan/cur_ledrin/ledrin_catalog/pack/pack_id")] =
                text_at(d, "DataMan/cur_ledrin/ledrin_catalog/pack/pack_type") + "|" +
                text_at(d, "DataMan/cur_ledrin/ledrin_catalog/pack/path") + "|" +
                text_at(d, "DataMan/cur_ledrin/ledrin_catalog/pack/pack_info/title") + "|" +
                text_at(d, "DataMan/cur_ledrin/ledrin_catalog/pack/size");
        return out;
    }

    // The id of the cached entry with the title ("" when none).
    static std::string id_of(const std::string& title)
    {
        for (const auto& [id, v] : cached())
            if (v.find("|" + title + "|") != std::string::npos)
                return id;
        return "";
    }

    // The files of the primary container: relative name -> size (working copies left by a
    // killed writer, "-$", not counted).
    std::map<std::string, uint64_t> container_files() const
    {
        std::map<std::string, uint64_t> out;
        fs::path c = harness::container(root());
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(c, ec))
            if (e.is_regular_file() && e.path().filename().string().find("-$") == std::string::npos)
                out[fs::relative(e.path(), c).string()] = e.file_size();
        return out;
    }

    int built_ = 0;
};

// The pack server tests whose sessions speak the protocol directly (RawClient): the server is
// started, the first contact pins its certificate, and later certificate questions are accepted
// silently.
class RawPackServerTest : public PackServerTest {
protected:
    struct QuietHooks : UiHooks {
        bool confirm_server_certificate(std::u16string_view, int, std::u16string_view) override { return true; }
    };
    void SetUp() override
    {
        PackServerTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
        DataMan::logout();
        previous_ = install_ui_hooks(&quiet_);
    }
    void TearDown() override
    {
        install_ui_hooks(previous_);
        PackServerTest::TearDown();
    }

    QuietHooks quiet_;
    UiHooks* previous_ = nullptr;
};

} // namespace packtest
