// Accounts: reading and changing the records of vaults, users and rights as whole-database
// transactions. A change works on a copy of the database while the table stays locked, so no
// other thread sees or changes the records in between; the copy is written into the store first
// and only then replaces the table, so a failed save leaves the table, the store and the files
// that belong to the change as they were.
#include "server/ServerTables.h"
#include "server/TreeRootLock.h"

#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "server/WireServer.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <unistd.h>

namespace server {

namespace {

using handle_t = STreeTable::handle_t;

constexpr const char* ROOT = "authent_database";
constexpr const char* STORE_NAME = "authent-database-00.adb";
// The parts of the database a change may replace.
constexpr const char* SECTIONS[] = {"authent_database/ledrins", "authent_database/users", "authent_database/rights"};

int copy_table(STreeTable& t, handle_t h, xml* out)
{
    std::string text;
    if (t.to_std_string(h, ROOT, &text, xml::MODE_COMPACT) != 0)
        return 1;
    out->clear();
    return out->parse(nullptr, text.data(), text.size(), nullptr);
}

// Saves the document into the store as the authentication database.
int save_to_store(xml& db)
{
    char16_t path[PATH_BUF_UNITS];
    if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
        return 1;
    int rc = db.save_h0(path, xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr);
    if (rc == 0)
        rc = StoreHandler::put_store_file(path, STORE_NAME);
    ::unlink(u16_to_utf8(path).c_str());
    return rc;
}

} // namespace

int Accounts::read_records(const std::function<int(xml& db)>& read)
{
    xml db;
    {
        TreeRootLock lock(authent_, ROOT);
        if (!lock.ok() || copy_table(authent_, lock.h(), &db) != 0)
            return CODE_INTERNAL;
    }
    return read(db);
}

int Accounts::change_records(const std::function<int(xml& db)>& change, const std::function<int()>& store_files,
                             const std::function<void()>& undo_files)
{
    // The same order as every save: the save lock, then the table.
    std::lock_guard<std::mutex> guard(authent_save_);
    TreeRootLock lock(authent_, ROOT);
    xml db;
    if (!lock.ok() || copy_table(authent_, lock.h(), &db) != 0)
        return CODE_INTERNAL;
    int code = change(db);
    if (code != 0)
        return code;
    if (store_files && store_files() != 0) {
        trace_error("server", "store files of a record change not written (error %d)", get_error_code());
        return CODE_INTERNAL;
    }
    if (save_to_store(db) != 0) {
        trace_error("server", "Saving %s failed (error %d)", STORE_NAME, get_error_code());
        if (undo_files)
            undo_files();
        return CODE_INTERNAL;
    }
    // The store holds the new records: the table follows.
    KeepErrorCode keep;
    handle_t h = lock.h();
    for (const char* section : SECTIONS) {
        if (authent_.exists(h, section) && authent_.remove(h, section) != 0)
            trace_error("server", "table section %s not replaced (error %d)", section, get_error_code());
        if (db.exists_h0(section) && authent_.copy_subtree(h, section, &db, 0, section) != 0)
            trace_error("server", "table section %s not replaced (error %d)", section, get_error_code());
    }
    return 0;
}

} // namespace server
