// The directory commands: new_directory, rename_directory, move_directory, delete_directory.
#include "server/CommandSupport.h"

#include "StoreModule/PackId.h"
#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "Sys/SysTime.h"
#include "server/VaultCatalog.h"
#include "xml/xml.h"

#include <mutex>
#include <vector>

namespace server {

namespace {

// Adds a folder entry under an existing directory the caller may write. The id is made inside the
// catalog call but is written to the reply only after it, and only when finish_change left the
// reply code at 0.
void do_new_directory(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string path, info;
    if (!field(req, "Envelope/Body/new_directory/path", &path, PATH_MAX_CHARS))
        return reply.set_code(CODE_INVALID_REQUEST);
    // An empty path means the root directory.
    if (path.empty())
        path = "/";
    if (!attachment_text(request, "pack_info", &info, DIRECTORY_INFO_MAX) || !pack_info_valid(info))
        return reply.set_code(CODE_INCOMPLETE);
    // The lock is held through the whole catalog call, so the existence check, the rights check
    // and the change see one state of the catalog.
    std::lock_guard<std::mutex> guard(ctx.catalog_lock);
    char id[PACK_ID_SIZE] = {};
    int code = on_catalog(c, [&](VaultCatalog& v) {
        if (!v.directory_exists(path) || !ctx.accounts->can_write(c.user_id, c.ledrin_id, path))
            return int(CODE_NO_DIRECTORY);
        if (StoreHandler::new_plain_pack_id(id, sizeof id) != 0)
            return int(CODE_INTERNAL);
        // The owner is named by the user id (the rights dialog and the properties look it up so).
        CatalogChange change;
        change.put(CatalogEntry{id, path, "folder", {}, "0", date_now_text(), c.user_id, info, {}});
        finish_change(ctx, c, v, change, reply);
        return 0;
    });
    // A nonzero code is a refusal from the lambda. A failure inside finish_change shows up as the
    // reply's own code instead, which is why that code is checked before pack_id is added.
    if (code != 0)
        return reply.set_code(code);
    if (reply.code() == 0)
        reply.envelope.set_text_h0("Envelope/Body/return/pack_id", id);
}

// The folder entry with that id (null when missing or not a folder).
const CatalogEntry* find_folder(const VaultCatalog& v, const std::string& id)
{
    // The id is checked first, so a malformed id never reaches v.find.
    const CatalogEntry* e = id_valid(id) ? v.find(id) : nullptr;
    return e && e->pack_type == "folder" ? e : nullptr;
}

// Only the encrypted pack_info is replaced. The id and path stay the same, so no entry below the
// folder changes.
void do_rename_directory(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string id, info;
    if (!field(req, "Envelope/Body/rename_directory/pack_id", &id))
        return reply.set_code(CODE_INVALID_REQUEST);
    if (!attachment_text(request, "pack_info", &info, DIRECTORY_INFO_MAX) || !pack_info_valid(info))
        return reply.set_code(CODE_INCOMPLETE);
    change_catalog(ctx, c, reply, [&](VaultCatalog& v) {
        const CatalogEntry* e = find_folder(v, id);
        // A directory the caller may not see is answered as a missing one: the answer must not
        // tell that it exists.
        Accounts::RightsView rights;
        // The rights view is fetched only when the folder exists. A failure to get it is reported
        // as an internal error, not as a refusal.
        if (e && ctx.accounts->rights_view(c.user_id, c.ledrin_id, &rights) != 0)
            return int(CODE_INTERNAL);
        // '-' (hidden) gets the same answer as a missing folder. 'r' gets CODE_NO_DIRECTORY. Only
        // 'w' goes on to the change.
        if (!e || rights.at(e->long_path()) == '-')
            return int(CODE_NO_PACK);
        if (rights.at(e->long_path()) != 'w')
            return int(CODE_NO_DIRECTORY);
        CatalogEntry renamed = *e;
        renamed.encrypted_pack_info = info;
        return put_entry(ctx, c, v, std::move(renamed), reply);
    });
}

void do_move_directory(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string id, target;
    if (!field(req, "Envelope/Body/move_directory/pack_id", &id) ||
        !field(req, "Envelope/Body/move_directory/path", &target, PATH_MAX_CHARS))
        return reply.set_code(CODE_INVALID_REQUEST);
    if (target.empty())
        target = "/";
    change_catalog(ctx, c, reply, [&](VaultCatalog& v) {
        const CatalogEntry* e = find_folder(v, id);
        if (!e)
            return int(CODE_NO_DIRECTORY);
        std::string path = e->dir();
        std::string own = e->long_path();
        // This refuses a target equal to the folder's current parent. It also refuses a target
        // that below() puts under the folder's own long path, because the folder would then
        // contain itself.
        if (path == target || below(target, own))
            return int(CODE_BAD_DESTINATION);
        if (!v.directory_exists(target) || !ctx.accounts->can_write(c.user_id, c.ledrin_id, own) ||
            !ctx.accounts->can_write(c.user_id, c.ledrin_id, target))
            return int(CODE_NO_DIRECTORY);
        // The directory itself, then every entry below it, in one change.
        std::string moved = long_path_of(target, id);
        CatalogChange change;
        CatalogEntry self = *e;
        self.path = target;
        change.put(std::move(self));
        // The folder and its descendants go into one change, so the catalog never shows them split
        // between old and new paths.
        for (const CatalogEntry* d : v.below(own)) {
            CatalogEntry next = *d;
            // This needs each path from below(own) to start with own. For example, with own "/a/f"
            // and moved "/b/f", the path "/a/f/g" keeps "/g" and becomes "/b/f/g".
            next.path = moved + d->path.substr(own.size());
            change.put(std::move(next));
        }
        finish_change(ctx, c, v, change, reply);
        return 0;
    });
}

void do_delete_directory(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string id;
    if (!field(req, "Envelope/Body/delete_directory/pack_id", &id))
        return reply.set_code(CODE_INVALID_REQUEST);
    std::lock_guard<std::mutex> guard(ctx.catalog_lock);
    std::vector<std::string> pack_files;
    bool done = false;
    // The store files are only collected here. They are deleted after the lock-held catalog change
    // has succeeded.
    int code = on_catalog(c, [&](VaultCatalog& v) {
        const CatalogEntry* e = find_folder(v, id);
        if (!e)
            return int(CODE_NO_DIRECTORY);
        std::string own = e->long_path();
        // Everything inside goes too: the user must be able to write every entry of it.
        if (!ctx.accounts->can_write(c.user_id, c.ledrin_id, own))
            return int(CODE_NO_DIRECTORY);
        // Every entry inside must be writable before anything is removed, so a single read-only or
        // hidden entry refuses the whole deletion.
        std::vector<const CatalogEntry*> inside = v.below(own);
        for (const CatalogEntry* d : inside)
            if (!ctx.accounts->can_write(c.user_id, c.ledrin_id, d->long_path()))
                return int(CODE_NO_DIRECTORY);
        CatalogChange change;
        change.remove(id);
        for (const CatalogEntry* d : inside) {
            // Only "pack" entries own store files, named "<id>.pck". A valid store_file_id adds a
            // second file to remove.
            if (d->pack_type == "pack" && id_valid(d->pack_id)) {
                pack_files.push_back(d->pack_id + ".pck");
                // A replacement that never finished leaves the bytes under another id.
                if (id_valid(d->store_file_id))
                    pack_files.push_back(d->store_file_id + ".pck");
            }
            // Every entry inside is removed by its pack_id, whatever its type.
            change.remove(d->pack_id);
        }
        done = finish_change(ctx, c, v, change, reply);
        return 0;
    });
    if (code != 0)
        return reply.set_code(code);
    // When finish_change did not succeed, the catalog may still name the files, so they are kept.
    if (!done)
        return;
    // The catalog no longer names them: a file that cannot be removed is only left over.
    for (const std::string& name : pack_files)
        drop_store_file(name);
}

// Maps each command name to its handler. directory_commands hands this table out as a span.
const CommandEntry DIRECTORY_COMMANDS[] = {
    {"new_directory", do_new_directory},
    {"rename_directory", do_rename_directory},
    {"move_directory", do_move_directory},
    {"delete_directory", do_delete_directory},
};

} // namespace

std::span<const CommandEntry> directory_commands()
{
    return DIRECTORY_COMMANDS;
}

} // namespace server
