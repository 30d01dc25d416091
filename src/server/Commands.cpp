#include "server/Commands.h"

#include "StoreModule/PackId.h"
#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "xml/StrUtil.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>
#include <unistd.h>

namespace server {

namespace {

constexpr std::size_t COMMAND_MAX = 64;
constexpr std::size_t FIELD_MAX = 256;

class KeepError {
public:
    KeepError() : code_(get_error_code()) {}
    ~KeepError() { set_error_code(code_); }

private:
    int code_;
};

// An optional text field of the request (empty when absent); false when it is longer than max.
bool field(xml& doc, const char* path, std::string* out, std::size_t max = FIELD_MAX)
{
    KeepError keep;
    out->clear();
    const char* t = nullptr;
    if (!doc.exists_h0(path))
        return true;
    if (doc.get_text_ptr_h0(path, &t) != 0 || !t)
        return true;
    if (std::strlen(t) > max)
        return false;
    *out = t;
    return true;
}

bool digits_only(const std::string& s)
{
    if (s.empty() || s.size() > 18)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Saves a document (compressed, encrypted with the built-in key) into a temporary file and
// attaches it.
int attach_document(Reply& reply, const char* type, xml& doc)
{
    char16_t path[PATH_BUF_UNITS];
    if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
        return 1;
    if (doc.save_h0(path, xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr) != 0) {
        ::unlink(u16_to_utf8(path).c_str());
        return 1;
    }
    return reply.attach_file(type, path, true);
}

// The user's key file from the store, attached as it is; nothing when the store has none.
int attach_key_file(Reply& reply, const std::string& user_id)
{
    std::string name = user_id + "-00.ldk";
    if (!StoreHandler::store_file_exists(name.c_str()))
        return 0;
    char16_t path[PATH_BUF_UNITS];
    if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
        return 1;
    if (StoreHandler::get_store_file(path, name.c_str()) != 0) {
        ::unlink(u16_to_utf8(path).c_str());
        return 1;
    }
    return reply.attach_file("ledrin_key", path, true);
}

int attach_catalog(Reply& reply, const std::string& ledrin_id)
{
    xml catalog;
    if (load_ledrin_catalog(ledrin_id, &catalog) != 0)
        return 1;
    return attach_document(reply, "ledrin_catalog", catalog);
}

void do_login(ServerContext& ctx, xml& req, Reply& reply, const std::string& peer)
{
    LoginInput in;
    if (!field(req, "Envelope/Body/login/user_login_name", &in.user_login_name) ||
        !field(req, "Envelope/Body/login/password_code", &in.password_code) ||
        !field(req, "Envelope/Body/login/ledrin_login_name", &in.ledrin_login_name) ||
        !field(req, "Envelope/Body/login/ledrin_key_stamp", &in.ledrin_key_stamp) ||
        !field(req, "Envelope/Body/login/local_time", &in.local_time)) {
        reply.set_code(CODE_INVALID_REQUEST);
        return;
    }
    if (in.user_login_name.empty() || in.ledrin_login_name.empty() || in.password_code.empty()) {
        reply.set_code(CODE_INCOMPLETE);
        return;
    }
    in.address = peer;
    LoginOutcome out = ctx.accounts->login(in);
    trace("server", "login %s@%s from %s: %d", in.user_login_name.c_str(), in.ledrin_login_name.c_str(),
          peer.c_str(), out.code);
    if (out.code != 0) {
        reply.set_code(out.code);
        return;
    }
    std::string sid;
    if (ctx.sessions->create(out.ledrin_id, out.user_id, in.user_login_name, &sid) != 0) {
        reply.set_code(CODE_INTERNAL);
        return;
    }
    xml ledrin, user, rights, logins;
    if (ctx.accounts->ledrin_record(out.ledrin_id, &ledrin) != 0 ||
        ctx.accounts->user_record(out.user_id, &user) != 0 || ctx.accounts->rights_record(out.user_id, &rights) != 0 ||
        ctx.accounts->login_list(out.user_id, &logins) != 0 || attach_document(reply, "ledrin", ledrin) != 0 ||
        attach_document(reply, "user", user) != 0 || attach_document(reply, "user_rights", rights) != 0 ||
        attach_document(reply, "login_list", logins) != 0 || attach_catalog(reply, out.ledrin_id) != 0 ||
        attach_key_file(reply, out.user_id) != 0) {
        trace_error("server", "login reply of %s failed (error %d)", out.user_id.c_str(), get_error_code());
        ctx.sessions->remove(sid);
        reply.attachments.clear();
        reply.set_code(CODE_INTERNAL);
        return;
    }
    SysTime now;
    time_now(&now);
    xml& env = reply.envelope;
    env.set_text_h0("Envelope/Header/response/ledrin_id", out.ledrin_id.c_str());
    env.set_text_h0("Envelope/Header/response/user_id", out.user_id.c_str());
    env.set_text_h0("Envelope/Body/return/session_id", sid.c_str());
    env.set_date_h0("Envelope/Body/return/datetime", &now);
    env.set_text_h0("Envelope/Body/return/holder_name", ctx.holder_name.c_str());
}


// ---- Directory commands -------------------------------------------------------------------------

constexpr std::size_t PATH_MAX_CHARS = 4096;
constexpr std::size_t PACK_INFO_MAX = 64 * 1024;
constexpr std::size_t ID_MAX = 19;
constexpr const char* ENTRIES = "ledrin_catalog/pack";

struct Caller {
    std::string user_id, ledrin_id;
};

std::string long_path_of(const std::string& path, const std::string& id)
{
    if (path.empty() || path == "/")
        return "/" + id;
    return path + "/" + id;
}

bool below(const std::string& path, const std::string& dir)
{
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

bool id_valid(const std::string& id)
{
    if (id.empty() || id.size() > ID_MAX)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
            return false;
    return true;
}

// The bytes of the request's attachment of that type; false when there is none or it is larger
// than max.
bool attachment_text(Request& r, const char* type, std::string* out, std::size_t max)
{
    KeepError keep;
    xml& doc = r.envelope;
    const char* list = "Envelope/Body/attachment";
    uint64_t offset = 0;
    for (int w = doc.first_h0(list); w == 0; w = doc.next_h0(list)) {
        std::string t, size_text, id_text;
        field(doc, "Envelope/Body/attachment/type", &t);
        field(doc, "Envelope/Body/attachment/size", &size_text);
        field(doc, "Envelope/Body/attachment/detached_file_id", &id_text);
        uint64_t size = std::strtoull(size_text.c_str(), nullptr, 10);
        uint64_t id = std::strtoull(id_text.c_str(), nullptr, 10);
        if (t != type) {
            if (id == 0)
                offset += size;
            continue;
        }
        if (size > max)
            return false;
        if (id == 0) {
            if (offset + size > r.inline_data.size())
                return false;
            *out = r.inline_data.substr(offset, size);
            return true;
        }
        if (id > r.files.size())
            return false;
        DetachedFile& f = r.files[id - 1];
        if (f.path.empty()) {
            *out = f.data.substr(0, size);
            return true;
        }
        std::string name = u16_to_utf8(f.path);
        FILE* fp = std::fopen(name.c_str(), "rb");
        if (!fp)
            return false;
        out->assign(size, '\0');
        bool ok = std::fread(out->data(), 1, size, fp) == size;
        std::fclose(fp);
        return ok;
    }
    return false;
}

// An encrypted pack information: Base64 text.
bool pack_info_valid(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/' ||
              c == '=' || c == '\r' || c == '\n'))
            return false;
    return true;
}

std::string entry_field(xml& cat, const char* name)
{
    KeepError keep;
    std::string out;
    field(cat, (std::string(ENTRIES) + "/" + name).c_str(), &out, PATH_MAX_CHARS);
    return out;
}

// Positions the catalog's cursor on the entry with the id; false when it is missing.
bool find_entry(xml& cat, const std::string& id)
{
    KeepError keep;
    return !id.empty() && cat.find(0, ENTRIES, "pack_id", id.c_str()) == 0;
}

// Whether the long path names the root or an existing directory.
bool directory_exists(xml& cat, const std::string& long_path)
{
    if (long_path == "/")
        return true;
    KeepError keep;
    for (int w = cat.first_h0(ENTRIES); w == 0; w = cat.next_h0(ENTRIES))
        if (entry_field(cat, "pack_type") == "folder" &&
            long_path_of(entry_field(cat, "path"), entry_field(cat, "pack_id")) == long_path)
            return true;
    return false;
}

// Puts the entries into the byte order of their long paths (the order the client merges in).
int sort_catalog(xml& cat)
{
    KeepError keep;
    for (int w = cat.first_h0(ENTRIES); w == 0; w = cat.next_h0(ENTRIES))
        if (cat.set_text_h0("ledrin_catalog/pack/sort_key",
                            long_path_of(entry_field(cat, "path"), entry_field(cat, "pack_id")).c_str()) != 0)
            return 1;
    int rc = cat.sort_h0(ENTRIES, "sort_key", xml::SORT_CASE_SENSITIVE);
    for (int w = cat.first_h0(ENTRIES); w == 0; w = cat.next_h0(ENTRIES))
        cat.remove_h0("ledrin_catalog/pack/sort_key");
    return rc;
}

// Sorts and saves the changed catalog and attaches it to the reply.
void finish_change(const Caller& c, xml& cat, Reply& reply)
{
    if (sort_catalog(cat) != 0 || save_ledrin_catalog(c.ledrin_id, cat) != 0) {
        trace_error("server", "catalog of %s not saved (error %d)", c.ledrin_id.c_str(), get_error_code());
        reply.set_code(CODE_INTERNAL);
        return;
    }
    if (attach_document(reply, "ledrin_catalog", cat) != 0) {
        reply.attachments.clear();
        reply.set_code(CODE_INTERNAL);
    }
}

std::string login_name_of(ServerContext& ctx, const std::string& user_id)
{
    KeepError keep;
    xml user;
    std::string name;
    if (ctx.accounts->user_record(user_id, &user) == 0)
        field(user, "user/user_login_name", &name);
    return name.empty() ? user_id : name;
}


void do_new_directory(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string path, info;
    if (!field(req, "Envelope/Body/new_directory/path", &path, PATH_MAX_CHARS))
        return reply.set_code(CODE_INVALID_REQUEST);
    if (path.empty())
        path = "/";
    if (!attachment_text(request, "pack_info", &info, PACK_INFO_MAX) || !pack_info_valid(info))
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
    std::string by = login_name_of(ctx, c.user_id);
    if (cat.append_h0(ENTRIES) != 0 || cat.set_text_h0("ledrin_catalog/pack/pack_id", id) != 0 ||
        cat.set_text_h0("ledrin_catalog/pack/path", path.c_str()) != 0 ||
        cat.set_text_h0("ledrin_catalog/pack/pack_type", "folder") != 0 ||
        cat.set_text_h0("ledrin_catalog/pack/size", "0") != 0 ||
        cat.set_date_h0("ledrin_catalog/pack/created_on", &now) != 0 ||
        cat.set_text_h0("ledrin_catalog/pack/created_by", by.c_str()) != 0 ||
        cat.set_text_h0("ledrin_catalog/pack/encrypted_pack_info", info.c_str()) != 0)
        return reply.set_code(CODE_INTERNAL);
    finish_change(c, cat, reply);
    if (reply.code() == 0)
        reply.envelope.set_text_h0("Envelope/Body/return/pack_id", id);
}

void do_rename_directory(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string id, info;
    if (!field(req, "Envelope/Body/rename_directory/pack_id", &id))
        return reply.set_code(CODE_INVALID_REQUEST);
    if (!attachment_text(request, "pack_info", &info, PACK_INFO_MAX) || !pack_info_valid(info))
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
    finish_change(c, cat, reply);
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
    finish_change(c, cat, reply);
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
        KeepError keep;
        int w = cat.first_h0(ENTRIES);
        while (w == 0) {
            std::string eid = entry_field(cat, "pack_id");
            if (eid == id || below(entry_field(cat, "path"), own)) {
                if (entry_field(cat, "pack_type") == "pack" && id_valid(eid))
                    pack_files.push_back(eid + ".pck");
                w = cat.remove_and_next_h0(ENTRIES);
            } else {
                w = cat.next_h0(ENTRIES);
            }
        }
    }
    finish_change(c, cat, reply);
    if (reply.code() != 0)
        return;
    // The catalog no longer names them: a file that cannot be removed is only left over.
    for (const std::string& name : pack_files)
        if (StoreHandler::store_file_exists(name.c_str()) && StoreHandler::delete_store_file(name.c_str()) != 0)
            trace_error("server", "pack file %s not deleted (error %d)", name.c_str(), get_error_code());
}

} // namespace

void handle_request(ServerContext& ctx, Request& request, Reply& reply, const std::string& peer)
{
    xml& req = request.envelope;
    std::string command, session_id, ledrin_id, user_id, request_id;
    if (!field(req, "Envelope/Header/request/command", &command, COMMAND_MAX) || command.empty()) {
        reply.set_code(CODE_INVALID_REQUEST);
        return;
    }
    if (command == "login") {
        do_login(ctx, req, reply, peer);
        return;
    }
    if (!field(req, "Envelope/Header/request/session_id", &session_id) ||
        !field(req, "Envelope/Header/request/ledrin_id", &ledrin_id) ||
        !field(req, "Envelope/Header/request/user_id", &user_id) ||
        !field(req, "Envelope/Header/request/request_id", &request_id)) {
        reply.set_code(CODE_BAD_SESSION);
        return;
    }
    if (session_id.empty() || ledrin_id.empty() || user_id.empty()) {
        reply.set_code(CODE_BAD_SESSION);
        return;
    }
    if (!digits_only(request_id)) {
        reply.set_code(CODE_BAD_SEQUENCE);
        return;
    }
    int code = ctx.sessions->check(session_id, ledrin_id, user_id, std::strtoull(request_id.c_str(), nullptr, 10));
    if (code != 0) {
        reply.set_code(code);
        return;
    }
    if (command == "ping")
        return;
    if (command == "logout") {
        ctx.sessions->remove(session_id);
        return;
    }
    if (command == "get_ledrin_catalog") {
        char right = ctx.accounts->ledrin_right(user_id, ledrin_id);
        if (right == 0 || right == '-') {
            reply.set_code(CODE_NO_RIGHT);
            return;
        }
        if (attach_catalog(reply, ledrin_id) != 0)
            reply.set_code(CODE_INTERNAL);
        return;
    }
    using DirHandler = void (*)(ServerContext&, const Caller&, Request&, Reply&);
    static const std::pair<const char*, DirHandler> directory_commands[] = {
        {"new_directory", do_new_directory},
        {"rename_directory", do_rename_directory},
        {"move_directory", do_move_directory},
        {"delete_directory", do_delete_directory},
    };
    for (const auto& [name, handler] : directory_commands)
        if (command == name) {
            handler(ctx, Caller{user_id, ledrin_id}, request, reply);
            return;
        }
    trace("server", "unknown command \"%s\" from %s", command.c_str(), peer.c_str());
    reply.set_code(CODE_INVALID_REQUEST);
}

int serve_exchange(ServerContext& ctx, CommMan::WireStream& s, const std::string& peer)
{
    Request request;
    Reply reply;
    ctx.exchanges.fetch_add(1);
    if (read_request(s, &request, ctx.limits) != 0) {
        int code = get_error_code();
        if (code < 11001 || code > 11500)
            return 1; // the stream failed: nobody to answer
        trace("server", "request from %s refused: %d", peer.c_str(), code);
        reply.set_code(code);
    } else {
        handle_request(ctx, request, reply, peer);
    }
    return write_reply(s, reply);
}

} // namespace server
