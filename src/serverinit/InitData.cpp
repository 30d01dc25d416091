/*
 * Builds a new server's data from an "init" document. It checks the program name, home folder,
 * vaults, users and the container paths of store "00", then creates the home and container
 * folders. Into every container it writes the store catalog, the authentication database and the
 * user-state table, plus a vault catalog when one is named. Writer carries the shared state
 * through run's numbered steps: a working copy of the document, one output document reused for
 * each file, the container lists and one timestamp. Once folders exist, most failures call
 * rollback so the home and the containers made by the call are removed again.
 */
#include "serverinit/InitData.h"

#include "StoreModule/DirContainer.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "VelmoraCommon/ServerInterface/Utf8Cut.h"
#include "Crypt/AES.h"
#include "serverinit/ServerConfig.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Byte caps of the values copied into derived fields.
constexpr std::size_t USER_ID_BYTES = 16;
constexpr std::size_t LOGIN_BYTES = 16;
constexpr std::size_t DISPLAY_NAME_BYTES = 40;
constexpr std::size_t PASSWORD_BYTES = 127;
constexpr std::size_t LEDRIN_ID_BYTES = 16;
constexpr std::size_t LEDRIN_LOGIN_BYTES = 16;
constexpr std::size_t CLIENT_NAME_BYTES = 64;
constexpr std::size_t PROGRAM_NAME_BYTES = 31;
constexpr std::size_t STORE_SIZE_BYTES = 31;
constexpr std::size_t KEY_STAMP_BYTES = 28;

// Formats message id with path as its one argument and shows it in an error box with an OK button;
// a missing text gives an empty box.
void show_message(uint32_t id, const std::u16string& path)
{
    const char16_t* text = rc_format_args(id, {path});
    ui_hooks().message_box(text ? std::u16string_view(text) : std::u16string_view(), {}, mb::OK | mb::ICONERROR);
}

// The text at path cut to max_bytes at a character boundary ("" when missing).
std::string read_cut(xml& doc, const char* path, std::size_t max_bytes)
{
    const char* p = nullptr;
    if (doc.get_text_ptr_h0(path, &p) != 0 || !p)
        return std::string();
    // utf8_cut_length keeps at most max_bytes bytes without splitting a multi-byte character, so
    // every derived field stays within its cap above.
    return std::string(p, utf8_cut_length(p, max_bytes));
}

// True only when the node exists and its text is not empty; a present but empty element counts as
// missing.
bool has_text(xml& doc, const char* path)
{
    const char* p = nullptr;
    return doc.get_text_ptr_h0(path, &p) == 0 && p && *p;
}

// For example "/data/c1" gives "/data", while "c1" (no slash) and "/c1" (slash first) both give
// "/".
std::u16string parent_folder(const std::u16string& p)
{
    std::size_t slash = p.find_last_of(u"/\\");
    return slash == std::u16string::npos || slash == 0 ? std::u16string(u"/") : p.substr(0, slash);
}

// State of one init_from_document call; run must come first, since build_authent_database reads
// work, doc and now as run leaves them.
struct Writer {
    // work holds a reparsed copy of the "init" subtree, so the caller's document is only read.
    xml work{0};
    // doc is cleared and rebuilt for each file written into the containers.
    xml doc{0};
    std::u16string home;
    std::vector<std::u16string> containers;  // non-empty container paths, primary first
    // Only folders this call made, so rollback never removes a container that existed before.
    std::vector<std::u16string> created;     // container folders made by this call
    // One timestamp shared by every created_on and from_date of the call.
    std::string now;

    // The home is removed within the server base folder, each created container only within its
    // own parent folder.
    void rollback()
    {
        remove_directory_tree(home.c_str());
        for (const auto& c : created)
            remove_directory_tree(c.c_str(), parent_folder(c).c_str());
    }

    // Saves doc as name into every container; a file that is missing afterwards is reported and
    // undoes the whole call.
    int save_everywhere(const char* name, bool check)
    {
        for (const auto& c : containers) {
            char16_t path[PATH_BUF_UNITS];
            // Without check, a container whose file path cannot be built is skipped and the others
            // still get the file.
            if (!DirContainerHandler::make_file_path(c.c_str(), name, path, PATH_BUF_UNITS)) {
                if (!check)
                    continue;
                show_message(10507, c + u"/" + utf8_to_u16(name));
                rollback();
                return set_error_code(err::CREATE), 1;
            }
            // The save's result is not tested; with check, the file's existence afterwards is the
            // test.
            doc.save_h0(path, xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr);
            if (check && !file_exists(path)) {
                show_message(10507, path);
                rollback();
                return set_error_code(err::CREATE), 1;
            }
        }
        return 0;
    }

    int run(xml* init);
    int build_authent_database();
};

bool exists_anything(const std::u16string& path)
{
    return dir_exists(path.c_str()) || file_exists(path.c_str());
}

// Steps run in order; before step 9 nothing has been created, so early failures only set an error
// code.
int Writer::run(xml* init)
{
    // 2. A working copy of the "init" subtree.
    {
        std::string text;
        // Serializing and reparsing gives work an independent copy whose paths start at "init".
        if (init->to_std_string(0, "init", &text, xml::MODE_COMPACT) != 0 || work.parse_h0(text.c_str()) != 0)
            return 1;
    }
    // 3. Program name.
    std::string program = read_cut(work, "init/program_name", PROGRAM_NAME_BYTES);
    if (program.empty())
        return set_error_code(err::BAD_DATA), 1;
    // Any character char_is_alnum rejects fails with INVALID_DATA, while an empty name fails with
    // BAD_DATA.
    for (char c : program)
        if (!char_is_alnum(c))
            return set_error_code(err::INVALID_DATA), 1;
    // 4. Home folder.
    char16_t wide[PATH_BUF_UNITS] = {};
    if (work.get_wide_text_h0("init/program/home_dir", wide, PATH_BUF_UNITS) != 0 || !wide[0])
        return set_error_code(err::BAD_DATA), 1;
    home = wide;
    // 5. Vaults.
    int vaults = 0, users = 0;
    work.count_h0("init/authent_database/ledrins/ledrin", &vaults);
    // No vault at all is INVALID_DATA; a vault missing one of the three fields below is BAD_DATA.
    if (vaults == 0)
        return set_error_code(err::INVALID_DATA), 1;
    for (int i = 0; i < vaults; ++i)
        for (const char* field : {"ledrin_id", "ledrin_login_name", "client/name"})
            if (!has_text(work, xml::format_path("init/authent_database/ledrins/ledrin[%d]/%s", i, field)))
                return set_error_code(err::BAD_DATA), 1;
    // 6. Users.
    work.count_h0("init/authent_database/users/user", &users);
    if (users == 0)
        return set_error_code(err::INVALID_DATA), 1;
    for (int i = 0; i < users; ++i)
        for (const char* field : {"user_id", "user_login_name", "name", "authentication/password"})
            if (!has_text(work, xml::format_path("init/authent_database/users/user[%d]/%s", i, field)))
                return set_error_code(err::BAD_DATA), 1;
    // 7. The container paths of store "00" (the first three).
    std::u16string paths[3];
    // Slots stay empty where a container or its path is absent, so only the first path is
    // required.
    for (int i = 0; i < 3; ++i) {
        char16_t p[PATH_BUF_UNITS] = {};
        if (work.exists_h0(xml::format_path("init/store_catalog/store[store_id=00]/container[%d]/path", i)) &&
            work.get_wide_text_h0(xml::format_path("init/store_catalog/store[store_id=00]/container[%d]/path", i), p,
                                  PATH_MAX_UNITS) == 0)
            paths[i] = p;
    }
    // The first container is the primary; later slots may be empty and are skipped below.
    if (paths[0].empty())
        return set_error_code(err::BAD_DATA), 1;
    // 8. No container folder may exist already.
    for (const auto& p : paths) {
        if (p.empty())
            continue;
        // Checked before any folder is made, so this refusal leaves nothing to undo.
        if (exists_anything(p)) {
            show_message(10510, p);
            return set_error_code(err::ALREADY_EXIST), 1;
        }
        // Order is kept with gaps dropped: paths [A, "", C] give containers [A, C].
        containers.push_back(p);
    }
    // 9. The home folder, emptied and re-created.
    if (exists_anything(home) && remove_directory_tree(home.c_str()) != 0)
        return 1;
    dir_create(home.c_str());
    if (!dir_exists(home.c_str())) {
        show_message(10508, home);
        return set_error_code(err::CREATE), 1;
    }
    // 10. The store catalog.
    SysTime t;
    time_now(&t);
    char stamp[64];
    now = time_format(&t, stamp);
    uint32_t counter = 0;
    // An absent or zero counter becomes 1.
    if (work.get_uint_h0("init/store_catalog/pack_id_counter", &counter) != 0 || counter == 0)
        counter = 1;
    doc.create_h0("store_catalog");
    doc.set_uint_h0("store_catalog/pack_id_counter", counter);
    if (!work.exists_h0("init/store_catalog/store[store_id=00]"))
        return set_error_code(err::BAD_DATA), 1;
    doc.set_text_h0("store_catalog/store/store_id", "00");
    // 11. The container folders.
    for (std::size_t i = 0; i < containers.size(); ++i) {
        dir_create(containers[i].c_str());
        if (!dir_exists(containers[i].c_str())) {
            show_message(10508, containers[i]);
            rollback();
            return set_error_code(err::CREATE), 1;
        }
        created.push_back(containers[i]);
        doc.append_h0("store_catalog/store/container");
        char id[4];
        // The id is the index in containers, not in paths: with paths [A, "", C], C gets id "1".
        std::snprintf(id, sizeof id, "%d", int(i));
        doc.set_attr_h0("store_catalog/store/container/__id__", id);
        doc.set_attr_h0("store_catalog/store/container/type", "directory");
        doc.set_wide_text_h0("store_catalog/store/container/path", containers[i].c_str());
        doc.set_text_h0("store_catalog/store/container/created_on", now.c_str());
        // Only containers[0], the first path of step 7, is marked primary.
        if (i == 0)
            doc.set_text_h0("store_catalog/store/container/primary", "yes");
    }
    // 12. Size and creation time; the catalog into every container.
    doc.set_text_h0("store_catalog/store/store_size",
                    read_cut(work, "init/store_catalog/store[store_id=00]/store_size", STORE_SIZE_BYTES).c_str());
    doc.set_text_h0("store_catalog/store/created_on", now.c_str());
    // save_everywhere already rolled back on failure, so run only passes the error on.
    if (save_everywhere("store-catalog-00.dat", true) != 0)
        return 1;
    // 13. The authentication database.
    doc.clear();
    if (build_authent_database() != 0) {
        // The error code is kept before rollback, whose removals may set another code.
        int code = get_error_code();
        rollback();
        return set_error_code(code), 1;
    }
    if (save_everywhere("authent-database-00.adb", true) != 0)
        return 1;
    // 14. The user-state table.
    doc.clear();
    doc.create_h0("userstate_table");
    if (save_everywhere("userstate-table-00.dat", true) != 0)
        return 1;
    // 15. The vault catalog, when the document names a vault and its key stamp.
    doc.clear();
    std::string ledrin_id = read_cut(work, "init/ledrin_catalog/ledrin_id", LEDRIN_ID_BYTES);
    std::string key_stamp = read_cut(work, "init/ledrin_catalog/ledrin_key_stamp", KEY_STAMP_BYTES);
    // Both values are needed; without either, no vault catalog is written and the call still
    // succeeds.
    if (!ledrin_id.empty() && !key_stamp.empty()) {
        doc.create_h0("ledrin_catalog");
        doc.set_text_h0("ledrin_catalog/ledrin_id", ledrin_id.c_str());
        doc.set_text_h0("ledrin_catalog/ledrin_key_stamp", key_stamp.c_str());
        std::string name = ledrin_id + "-00.ldv";
        // The file name comes from document data, so it must pass store_file_name_valid before it
        // is used.
        if (store_file_name_valid(name.c_str()))
            save_everywhere(name.c_str(), false);
        else
            trace_error("init_from_document", "Vault id not usable as a file name; no vault catalog written");
    }
    return 0;
}

// Copies each vault and user into doc, replaces each user's password by its code, and links users
// to vaults with rights entries.
int Writer::build_authent_database()
{
    doc.create_h0("authent_database");
    int vaults = 0, users = 0;
    work.count_h0("init/authent_database/ledrins/ledrin", &vaults);
    work.count_h0("init/authent_database/users/user", &users);
    struct Vault {
        std::string id, login, client;
    };
    // Indexed like the document's vaults, so a match at index i also names the doc's ledrin[i],
    // appended in the same order.
    std::vector<Vault> vault_list;
    for (int i = 0; i < vaults; ++i) {
        doc.append_h0("authent_database/ledrins/ledrin");
        if (doc.copy_subtree_h0("authent_database/ledrins/ledrin", &work,
                                xml::format_path("init/authent_database/ledrins/ledrin[%d]", i)) != 0)
            return 1;
        doc.set_text_h0("authent_database/ledrins/ledrin/from_date", now.c_str());
        Vault v;
        v.id = read_cut(work, xml::format_path("init/authent_database/ledrins/ledrin[%d]/ledrin_id", i), LEDRIN_ID_BYTES);
        v.login = read_cut(work, xml::format_path("init/authent_database/ledrins/ledrin[%d]/ledrin_login_name", i),
                           LEDRIN_LOGIN_BYTES);
        v.client = read_cut(work, xml::format_path("init/authent_database/ledrins/ledrin[%d]/client/name", i),
                            CLIENT_NAME_BYTES);
        vault_list.push_back(std::move(v));
    }
    for (int j = 0; j < users; ++j) {
        const char* base = "init/authent_database/users/user[%d]/%s";
        std::string user_id = read_cut(work, xml::format_path(base, j, "user_id"), USER_ID_BYTES);
        std::string login = read_cut(work, xml::format_path(base, j, "user_login_name"), LOGIN_BYTES);
        std::string name = read_cut(work, xml::format_path(base, j, "name"), DISPLAY_NAME_BYTES);
        std::string password = read_cut(work, xml::format_path(base, j, "authentication/password"), PASSWORD_BYTES);
        char code[PASSWORD_CODE_SIZE] = {};
        // The code is derived from the login and the password as cut to their caps.
        int rc = make_password_code(login.c_str(), password.c_str(), code, sizeof code);
        // The clear password is wiped as soon as the code exists, before any failure return.
        secure_wipe(password.data(), password.size());
        if (rc != 0)
            return 1;

        doc.append_h0("authent_database/users/user");
        if (doc.copy_subtree_h0("authent_database/users/user", &work,
                                xml::format_path("init/authent_database/users/user[%d]", j)) != 0)
            return 1;
        xml::handle_t hu = xml::NO_HANDLE;
        if (doc.open_handle_h0(&hu, "authent_database/users/user") != 0)
            return 1;
        // The copied subtree still holds the clear password, so it is removed and only the code is
        // stored.
        doc.remove(hu, "user/authentication/password");
        doc.set_text(hu, "user/authentication/password_code", code);

        int links = 0;
        // Links are counted in the copied user, whose ledrin elements match the source's by index
        // k.
        doc.count(hu, "user/ledrin", &links);
        for (int k = 0; k < links; ++k) {
            std::string link_id = read_cut(work, xml::format_path("init/authent_database/users/user[%d]/ledrin[%d]/ledrin_id", j, k),
                                           LEDRIN_ID_BYTES);
            int v = -1;
            // With duplicate vault ids, the first vault in document order wins.
            for (std::size_t i = 0; i < vault_list.size() && v < 0; ++i)
                if (vault_list[i].id == link_id)
                    v = int(i);
            // A link naming no vault is traced and skipped: it keeps no login or client name and
            // gets no rights entry.
            if (v < 0) {
                trace_error("init_from_document", "A user's vault link names no vault of the document");
                continue;
            }
            const Vault& vault = vault_list[std::size_t(v)];
            doc.set_text(hu, xml::format_path("user/ledrin[%d]/ledrin_login_name", k), vault.login.c_str());
            doc.set_text(hu, xml::format_path("user/ledrin[%d]/client_name", k), vault.client.c_str());

            // The user is listed under the matched vault as well, with the id, login and name cut
            // to their caps.
            doc.append_h0(xml::format_path("authent_database/ledrins/ledrin[%d]/user", v));
            doc.set_text_h0("authent_database/ledrins/ledrin/user/user_id", user_id.c_str());
            doc.set_text_h0("authent_database/ledrins/ledrin/user/user_login_name", login.c_str());
            doc.set_text_h0("authent_database/ledrins/ledrin/user/user_name", name.c_str());

            // One rights entry per resolved link, holding the user's id and the vault's id.
            doc.append_h0("authent_database/rights/user_rights");
            doc.set_text_h0("authent_database/rights/user_rights/user_id", user_id.c_str());
            doc.set_text_h0("authent_database/rights/user_rights/ledrin_id", vault.id.c_str());
            // The login "admin" gets admin and write rights on every linked vault; other users get
            // admin, key manager and write rights except on vaults with ids "operator", "support"
            // or "manager", where they get no rights fields.
            if (login == "admin") {
                doc.set_text_h0("authent_database/rights/user_rights/admin_right", "true");
                doc.set_text_h0("authent_database/rights/user_rights/ledrin_right", "w");
            } else if (vault.id != "operator" && vault.id != "support" && vault.id != "manager") {
                doc.set_text_h0("authent_database/rights/user_rights/admin_right", "true");
                doc.set_text_h0("authent_database/rights/user_rights/key_manager_right", "true");
                doc.set_text_h0("authent_database/rights/user_rights/ledrin_right", "w");
            }
        }
        doc.close_handle(hu);
        // The password code is wiped once the user is written.
        secure_wipe(code, sizeof code);
    }
    return 0;
}

} // namespace

// A null document is BAD_PARAMETER; each call uses a fresh Writer, so no state passes between
// calls.
int init_from_document(xml* init)
{
    if (!init)
        return set_error_code(err::BAD_PARAMETER), 1;
    Writer w;
    return w.run(init);
}

// Removes folder only inside an enclosing folder that exists, which is within or, when within is
// null, the server base folder.
int remove_directory_tree(const char16_t* folder, const char16_t* within)
{
    if (!folder || !*folder)
        return set_error_code(err::BAD_PARAMETER), 1;
    std::u16string base = within ? std::u16string(within) : utf8_to_u16(server_base_dir());
    if (base.empty() || !dir_exists(base.c_str())) {
        trace_error("remove_directory_tree", "Refused: the enclosing folder does not exist");
        return set_error_code(err::BAD_PARAMETER), 1;
    }
    // A folder outside base is refused here, as is a removal that fails part way.
    if (dir_delete_tree_inside(folder, base.c_str()) != 0) {
        // The code is kept before tracing so the caller sees the removal's error.
        int code = get_error_code();
        trace_error("remove_directory_tree", "Can't remove %s (outside %s, or a removal failed)",
                    u16_to_utf8(folder).c_str(), u16_to_utf8(base).c_str());
        return set_error_code(code), 1;
    }
    return 0;
}
