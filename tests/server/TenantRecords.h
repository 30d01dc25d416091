// Tenants added to the harness's installation: vaults that are neither the installation's vault
// nor a system vault, with an administrator of their own. Written into the stored authentication
// database (with the store open, the server stopped) as an operator would.
//
//   vault "Tenant" (id "tenant01", no key yet) and vault "Tenant2" (id "tenant02");
//   tina/tinapw (id "tina01"): administrator of both tenants, plain user of "Osmundel";
//   tom/tompw (id "tom01"): user of "Tenant" without any right but writing.
#pragma once

#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <filesystem>
#include <string>

namespace tenant_records {

struct Member {
    const char* vault_id;
    const char* vault_name;
    bool admin;
};

inline int add_vault(xml& db, const char* id, const char* name)
{
    int n = 0;
    db.count_h0("authent_database/ledrins/ledrin", &n);
    std::string v = "authent_database/ledrins/ledrin[" + std::to_string(n) + "]";
    return db.append_h0("authent_database/ledrins/ledrin") || db.set_text_h0((v + "/ledrin_id").c_str(), id) ||
           db.set_text_h0((v + "/ledrin_login_name").c_str(), name) ||
           db.set_text_h0((v + "/client/name").c_str(), (std::string("Holder of ") + name).c_str());
}

inline int count_of(xml& db, const std::string& list)
{
    int n = 0;
    return db.count_h0(list.c_str(), &n) == 0 ? n : 0;
}

inline std::string at(const std::string& list, int i)
{
    return list + "[" + std::to_string(i) + "]";
}

// A user with a raw password code (the server hashes it when it loads the database) and its
// memberships, each with the vault's user entry and a rights record. Elements are named by their
// index, so that no cursor decides where a value goes.
inline int add_user(xml& db, const char* id, const char* login, const char* password, std::initializer_list<Member> in)
{
    char code[32];
    if (make_password_code(login, password, code, sizeof code) != 0)
        return 1;
    std::string name = std::string("Name of ") + login;
    const std::string users = "authent_database/users/user", ledrins = "authent_database/ledrins/ledrin",
                      rights = "authent_database/rights/user_rights";
    std::string u = at(users, count_of(db, users));
    int rc = db.append_h0(users.c_str()) || db.set_text_h0((u + "/user_id").c_str(), id) ||
             db.set_text_h0((u + "/user_login_name").c_str(), login) ||
             db.set_text_h0((u + "/name").c_str(), name.c_str()) ||
             db.set_text_h0((u + "/authentication/password_code").c_str(), code);
    int k = 0;
    for (const Member& m : in) {
        std::string link = at(u + "/ledrin", k++);
        rc = rc || db.append_h0((u + "/ledrin").c_str()) || db.set_text_h0((link + "/ledrin_id").c_str(), m.vault_id) ||
             db.set_text_h0((link + "/ledrin_login_name").c_str(), m.vault_name);
        int v = -1;
        for (int i = 0; i < count_of(db, ledrins) && v < 0; ++i) {
            char buf[64] = "";
            if (db.get_text_h0((at(ledrins, i) + "/ledrin_id").c_str(), buf, sizeof buf) == 0 &&
                std::string(buf) == m.vault_id)
                v = i;
        }
        if (v < 0)
            return 1;
        std::string list = at(ledrins, v) + "/user";
        std::string e = at(list, count_of(db, list));
        rc = rc || db.append_h0(list.c_str()) || db.set_text_h0((e + "/user_id").c_str(), id) ||
             db.set_text_h0((e + "/user_login_name").c_str(), login) ||
             db.set_text_h0((e + "/user_name").c_str(), name.c_str());
        std::string r = at(rights, count_of(db, rights));
        rc = rc || db.append_h0(rights.c_str()) || db.set_text_h0((r + "/user_id").c_str(), id) ||
             db.set_text_h0((r + "/ledrin_id").c_str(), m.vault_id) ||
             db.set_text_h0((r + "/admin_right").c_str(), m.admin ? "yes" : "no") ||
             db.set_text_h0((r + "/key_manager_right").c_str(), "no") ||
             db.set_text_h0((r + "/ledrin_right").c_str(), "w");
    }
    return rc;
}

// Adds the tenants to the stored database; scratch is a file name the function may use. 0/1.
inline int add_tenants(const std::filesystem::path& scratch)
{
    std::u16string path = utf8_to_u16(scratch.string());
    xml db;
    if (StoreHandler::get_store_file(path.c_str(), "authent-database-00.adb") != 0 ||
        db.load_from_encrypted_file_h0(path.c_str(), "authent_database", nullptr) != 0)
        return 1;
    int rc = add_vault(db, "tenant01", "Tenant") || add_vault(db, "tenant02", "Tenant2") ||
             add_user(db, "tina01", "tina", "tinapw",
                      {{"tenant01", "Tenant", true}, {"tenant02", "Tenant2", true}, {"Osmundel", "Osmundel", false}}) ||
             add_user(db, "tom01", "tom", "tompw", {{"tenant01", "Tenant", false}}) ||
             db.save_h0(path.c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr) ||
             StoreHandler::put_store_file(path.c_str(), "authent-database-00.adb");
    std::error_code ec;
    std::filesystem::remove(scratch, ec);
    return rc;
}

} // namespace tenant_records
