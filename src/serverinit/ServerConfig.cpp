/*
 * Builds the server's configuration document and reports the folder that holds the server homes.
 * server_base_dir trims trailing slashes from $OSMUNDEL_ROOT so that joining it to
 * "var/lib/osmundel" never doubles a slash. build_server_config fills the program, holder, main
 * store, module and shared-table entries in document order. It then creates the module home
 * folders on disk.
 */
#include "serverinit/ServerConfig.h"

#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "xml/StrUtil.h"

#include <cstdlib>
#include <string>

const char* const SHARED_TABLE_IDS[SHARED_TABLE_COUNT] = {
    "LogFile", "TraceFile", "StoreCatalog", "Ledrins", "AuthentDataBase",
    "UserStateTable", "ActiveUsers", "Mailboxes", "StatFile"};

std::string server_base_dir()
{
    // An unset or empty OSMUNDEL_ROOT falls back to "/". For example, "/opt/x//" becomes "/opt/x/"
    // and yields "/opt/x/var/lib/osmundel".
    const char* root = std::getenv("OSMUNDEL_ROOT");
    std::string base = root && *root ? root : "/";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base != "/")
        base += '/';
    return base + "var/lib/osmundel";
}

int Config::build_server_config(xml* config, const char* program_name, const char* home_folder_name,
                                const char16_t* holder_name, const char16_t* primary_container_path,
                                const char16_t* port)
{
    // The lock is deferred: only the process-wide document is locked, held until return; a
    // document passed in by the caller is filled without locking.
    std::unique_lock<std::recursive_mutex> guard(g_config.lock(), std::defer_lock);
    if (!config) {
        config = &g_config.document();
        guard.lock();
    }
    const std::string program = program_name ? program_name : "";
    // For example, with OSMUNDEL_ROOT unset and home folder "srv1", home is
    // "/var/lib/osmundel/srv1".
    const std::string home = server_base_dir() + '/' + (home_folder_name ? home_folder_name : "");
    char16_t work[PATH_BUF_UNITS] = {};
    get_work_dir(work, PATH_BUF_UNITS);

    xml& doc = *config;
    doc.create_h0("Config");
    doc.set_text_h0("Config/program/name", program.c_str());
    doc.set_text_h0("Config/program/home_dir", home.c_str());
    doc.set_text_h0("Config/program/temp_dir", u16_to_utf8(work).c_str());
    // A null port is stored as 0; otherwise the UTF-16 text is converted to UTF-8 and parsed as an
    // integer.
    doc.set_int_h0("Config/program/port", port ? str_to_int(u16_to_utf8(port).c_str()) : 0);
    doc.set_text_h0("Config/holder/holder_name", holder_name ? u16_to_utf8(holder_name).c_str() : "");
    doc.set_text_h0("Config/main_store/store_id", "00");
    doc.set_text_h0("Config/main_store/container/path",
                    primary_container_path ? u16_to_utf8(primary_container_path).c_str() : "");
    doc.set_text_h0("Config/main_store/container/primary", "yes");
    static const char* const modules[5][2] = {
        {"Log", "Log"}, {"Store", "Control"}, {"Authent", "Control"}, {"Control", "Control"}, {"State", "State"}};
    // Each pass appends a Config/module element and then fills name and home_dir through the same
    // path. Store and Authent share the Control home.
    for (const auto& m : modules) {
        doc.append_h0("Config/module");
        doc.set_text_h0("Config/module/name", m[0]);
        doc.set_text_h0("Config/module/home_dir", (home + '/' + m[1]).c_str());
    }
    for (const char* id : SHARED_TABLE_IDS) {
        // For example, program "Vault" and id "StoreCatalog" give "/Vault_StoreCatalog.mem" and
        // "/Vault_StoreCatalog.sem". LogFile gets only the semaphore name.
        const std::string stem = "/" + program + "_" + id;
        doc.append_h0("Config/shared");
        doc.set_text_h0("Config/shared/id", id);
        if (std::string(id) != "LogFile")
            doc.set_text_h0("Config/shared/memory/name", (stem + ".mem").c_str());
        doc.set_text_h0("Config/shared/semaphore/name", (stem + ".sem").c_str());
    }
    // Only the three distinct module homes exist as folders; the result of dir_create is not
    // checked, and the function returns 0 in every case.
    for (const char* sub : {"Log", "Control", "State"})
        dir_create(utf8_to_u16(home + '/' + sub).c_str());
    return 0;
}
