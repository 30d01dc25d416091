// The directory commands: new_directory, rename_directory, move_directory, delete_directory.
#include "server/CommandSupport.h"

#include "StoreModule/PackId.h"
#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "Sys/SysTime.h"
#include "xml/xml.h"

#include <mutex>
#include <vector>

namespace server {

namespace {

void do_new_directory(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string path, info;
    if (!field(req, "Envelope/Body/new_directory/path", &path, PATH_MAX_CHARS))
        return reply.set_code(CODE_INVALID_REQUEST);
    if (path.empty())
        path = "/";
    if (!attachment_text(request, "pack_info", &info, DIRECTORY_INFO_MAX) || !pack_info_valid(info))
        return reply.set_code(CODE_INCOMPLETE);
    std::lock_guard<std::mutex> guard(ctx.catalog_lock);
    xml cat;
    if (load_ledrin_catalog(c.ledrin_id, &cat) != 0)
        return reply.set_code(CODE_INTERNAL);
    if (!directory_exists(cat, path) || !ctx.accounts->can_write(c.user_id, c.ledrin_id, path))
        return reply.set_code(CODE_NO_DIRECTORY);
    char id[PACK_ID_SIZE];
    if (StoreHandler::new_plain_pack_id(id, sizeof id) != 0)
        return reply.set_code(CODE_INTERNAL);
    SysTime now;
    time_now(&now);
    // The owner is named by the user id (the rights dialog and the properties look it up so).
    const std::string& by = c.user_id;
    if (cat.append_h0(ENTRIES) != 0 || cat.set_text_h0("ledrin_catalog/pack/pack_id", id) != 0 ||
        cat.set_text_h0("ledrin_catalog/pack/path", path.c_str()) != 0 ||
        cat.set_text_h0("ledrin_catalog/pack/pack_type", "folder") != 0 ||
        cat.set_text_h0("ledrin_catalog/pack/size", "0") != 0 ||
        cat.set_date_h0("ledrin_catalog/pack/created_on", &now) != 0 ||
        cat.set_text_h0("ledrin_catalog/pack/created_by", by.c_str()) != 0 ||
        cat.set_text_h0("ledrin_catalog/pack/encrypted_pack_info", info.c_str()) != 0)
        return reply.set_code(CODE_INTERNAL);
    finish_change(ctx, c, cat, reply);
    if (reply.code() == 0)
        reply.envelope.set_text_h0("Envelope/Body/return/pack_id", id);
}

void do_rename_directory(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string id, info;
    if (!field(req, "Envelope/Body/rename_directory/pack_id", &id))
        return reply.set_code(CODE_INVALID_REQUEST);
    if (!attachment_text(request, "pack_info", &info, DIRECTORY_INFO_MAX) || !pack_info_valid(info))
        return reply.set_code(CODE_INCOMPLETE);
    std::lock_guard<std::mutex> guard(ctx.catalog_lock);
    xml cat;
    if (load_ledrin_catalog(c.ledrin_id, &cat) != 0)
        return reply.set_code(CODE_INTERNAL);
    if (!id_valid(id) || !find_entry(cat, id) || entry_field(cat, "pack_type") != "folder")
        return reply.set_code(CODE_NO_PACK);
    if (!ctx.accounts->can_write(c.user_id, c.ledrin_id, long_path_of(entry_field(cat, "path"), id)))
        return reply.set_code(CODE_NO_DIRECTORY);
    if (cat.set_text_h0("ledrin_catalog/pack/encrypted_pack_info", info.c_str()) != 0)
        return reply.set_code(CODE_INTERNAL);
    finish_change(ctx, c, cat, reply);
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
    std::lock_guard<std::mutex> guard(ctx.catalog_lock);
    xml cat;
    if (load_ledrin_catalog(c.ledrin_id, &cat) != 0)
        return reply.set_code(CODE_INTERNAL);
    if (!id_valid(id) || !find_entry(cat, id) || entry_field(cat, "pack_type") != "folder")
        return reply.set_code(CODE_NO_DIRECTORY);
    std::string path = entry_field(cat, "path");
    if (path.empty())
        path = "/";
    std::string own = long_path_of(path, id);
    if (path == target || below(target, own))
        return reply.set_code(CODE_BAD_DESTINATION);
    if (!directory_exists(cat, target) || !ctx.accounts->can_write(c.user_id, c.ledrin_id, own) ||
        !ctx.accounts->can_write(c.user_id, c.ledrin_id, target))
        return reply.set_code(CODE_NO_DIRECTORY);
    // The directory itself, then every entry below it.
    std::string moved = long_path_of(target, id);
    if (!find_entry(cat, id) || cat.set_text_h0("ledrin_catalog/pack/path", target.c_str()) != 0)
        return reply.set_code(CODE_INTERNAL);
    for (int w = cat.first_h0(ENTRIES); w == 0; w = cat.next_h0(ENTRIES)) {
        std::string p = entry_field(cat, "path");
        if (!below(p, own))
            continue;
        std::string now = moved + p.substr(own.size());
        if (cat.set_text_h0("ledrin_catalog/pack/path", now.c_str()) != 0)
            return reply.set_code(CODE_INTERNAL);
    }
    finish_change(ctx, c, cat, reply);
}

void do_delete_directory(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string id;
    if (!field(req, "Envelope/Body/delete_directory/pack_id", &id))
        return reply.set_code(CODE_INVALID_REQUEST);
    std::lock_guard<std::mutex> guard(ctx.catalog_lock);
    xml cat;
    if (load_ledrin_catalog(c.ledrin_id, &cat) != 0)
        return reply.set_code(CODE_INTERNAL);
    if (!id_valid(id) || !find_entry(cat, id) || entry_field(cat, "pack_type") != "folder")
        return reply.set_code(CODE_NO_DIRECTORY);
    std::string own = long_path_of(entry_field(cat, "path"), id);
    // Everything inside goes too: the user must be able to write every entry of it.
    if (!ctx.accounts->can_write(c.user_id, c.ledrin_id, own))
        return reply.set_code(CODE_NO_DIRECTORY);
    for (int w = cat.first_h0(ENTRIES); w == 0; w = cat.next_h0(ENTRIES)) {
        std::string p = entry_field(cat, "path");
        if (below(p, own) &&
            !ctx.accounts->can_write(c.user_id, c.ledrin_id, long_path_of(p, entry_field(cat, "pack_id"))))
            return reply.set_code(CODE_NO_DIRECTORY);
    }
    std::vector<std::string> pack_files;
    {
        KeepErrorCode keep;
        int w = cat.first_h0(ENTRIES);
        while (w == 0) {
            std::string eid = entry_field(cat, "pack_id");
            if (eid == id || below(entry_field(cat, "path"), own)) {
                if (entry_field(cat, "pack_type") == "pack" && id_valid(eid)) {
                    pack_files.push_back(eid + ".pck");
                    // A replacement that never finished leaves the bytes under another id.
                    std::string held = entry_field(cat, "store_file_id");
                    if (id_valid(held))
                        pack_files.push_back(held + ".pck");
                }
                w = cat.remove_and_next_h0(ENTRIES);
            } else {
                w = cat.next_h0(ENTRIES);
            }
        }
    }
    finish_change(ctx, c, cat, reply);
    if (reply.code() != 0)
        return;
    // The catalog no longer names them: a file that cannot be removed is only left over.
    for (const std::string& name : pack_files)
        if (StoreHandler::store_file_exists(name.c_str()) && StoreHandler::delete_store_file(name.c_str()) != 0)
            trace_error("server", "pack file %s not deleted (error %d)", name.c_str(), get_error_code());
}

const CommandEntry COMMANDS[] = {
    {"new_directory", do_new_directory},
    {"rename_directory", do_rename_directory},
    {"move_directory", do_move_directory},
    {"delete_directory", do_delete_directory},
};

} // namespace

std::span<const CommandEntry> directory_commands()
{
    return COMMANDS;
}

} // namespace server
