#include "server/CommandSupport.h"

#include "StoreModule/StoreHandler.h"
#include "server/VaultCatalog.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace server {

// An optional text field of the request (empty when absent); false when it is longer than max.
bool field(xml& doc, const char* path, std::string* out, std::size_t max)
{
    KeepErrorCode keep;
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

// Attaches a document as plain text: the connection protects it, and the client reads plain
// documents as it reads compressed and encrypted ones (the coders stay off the request path).
int attach_document(Reply& reply, const char* type, xml& doc)
{
    std::string text;
    if (doc.to_std_string(0, nullptr, &text, xml::MODE_COMPACT) != 0)
        return 1;
    reply.attach_bytes(type, std::move(text));
    return 0;
}

// The user's key file from the store, attached as it is; nothing when the store has none. It is
// sent from the primary container itself (a login needs no free disk); only when that copy cannot
// be opened does the store's reader fetch another container's copy through a temporary file.
int attach_key_file(Reply& reply, const std::string& user_id)
{
    std::string name = user_id + "-00.ldk";
    if (!StoreHandler::store_file_exists(name.c_str()))
        return 0;
    int fd = -1;
    if (StoreHandler::open_store_file(name.c_str(), &fd) == 0 && reply.attach_fd("ledrin_key", fd) == 0)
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

int attach_catalog(Reply& reply, Accounts& accounts, const std::string& user_id, const std::string& ledrin_id)
{
    Accounts::RightsView view;
    if (accounts.rights_view(user_id, ledrin_id, &view) != 0)
        return 1;
    std::shared_ptr<const std::string> text;
    int rc = catalog_book().with(ledrin_id, [&](VaultCatalog& v) {
        bool hides = view.ledrin_right == '-';
        for (const auto& [id, right] : view.packs)
            hides = hides || right == '-';
        if (!hides)
            text = v.text(); // every entry is visible: the text every such reply shares
        else
            text = std::make_shared<const std::string>(
                v.text_if([&](const std::string& long_path) { return view.at(long_path) != '-'; }));
        return 0;
    });
    if (rc != 0)
        return 1;
    reply.attach_shared("ledrin_catalog", std::move(text));
    return 0;
}

int on_catalog(const Caller& c, const std::function<int(VaultCatalog&)>& f)
{
    int rc = catalog_book().with(c.ledrin_id, f);
    return rc == 1 ? int(CODE_INTERNAL) : rc;
}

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
    KeepErrorCode keep;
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
    KeepErrorCode keep;
    std::string out;
    field(cat, (std::string(ENTRIES) + "/" + name).c_str(), &out, PATH_MAX_CHARS);
    return out;
}

namespace {

// About the length of an entry's text in the catalog document (its fields and their tags).
std::size_t entry_weight(const CatalogEntry& e)
{
    return e.pack_id.size() + e.path.size() + e.pack_type.size() + e.pack_subtype.size() + e.size.size() +
           e.created_on.size() + e.created_by.size() + e.encrypted_pack_info.size() + e.store_file_id.size() + 200;
}

// The catalog's entry text after the change, estimated.
uint64_t text_after(const VaultCatalog& v, const CatalogChange& change)
{
    int64_t total = int64_t(v.entry_text_bytes());
    bool reset = false;
    std::unordered_map<std::string, std::size_t> put; // ids put by this change -> weight
    for (const CatalogChange::Op& op : change.ops()) {
        const std::string& id = op.kind == 'P' ? op.entry.pack_id : op.text;
        if (op.kind == 'R') {
            total = 0;
            reset = true;
            put.clear();
            continue;
        }
        // What the id weighs before this op: put earlier in the change, or in the catalog.
        int64_t before = 0;
        if (auto it = put.find(id); it != put.end())
            before = int64_t(it->second);
        else if (const CatalogEntry* e = reset ? nullptr : v.find(id))
            before = int64_t(entry_weight(*e));
        total -= before;
        if (op.kind == 'P') {
            std::size_t w = entry_weight(op.entry);
            total += int64_t(w);
            put[id] = w;
        } else {
            put[id] = 0;
        }
    }
    return uint64_t(std::max<int64_t>(total, 0));
}

} // namespace

bool finish_change(ServerContext& ctx, const Caller& c, VaultCatalog& v, const CatalogChange& change, Reply& reply)
{
    // Every login carries the whole catalog: a change that makes it grow beyond its bound is
    // refused (one that keeps or shrinks it never is).
    uint64_t after = text_after(v, change);
    if (after > ctx.catalog_max && after > v.entry_text_bytes()) {
        trace("server", "change of the catalog of %s refused: %llu bytes of entries, at most %llu", c.ledrin_id.c_str(),
              (unsigned long long)after, (unsigned long long)ctx.catalog_max);
        reply.set_code(CODE_CATALOG_FULL);
        return false;
    }
    if (v.apply(change) != 0) {
        trace_error("server", "catalog of %s not saved (error %d)", c.ledrin_id.c_str(), get_error_code());
        reply.set_code(CODE_INTERNAL);
        return false;
    }
    if (attach_catalog(reply, *ctx.accounts, c.user_id, c.ledrin_id) != 0) {
        reply.attachments.clear();
        reply.set_code(CODE_INTERNAL);
    }
    return true;
}

void change_catalog(ServerContext& ctx, const Caller& c, Reply& reply, const std::function<int(VaultCatalog&)>& f)
{
    std::lock_guard<std::mutex> guard(ctx.catalog_lock);
    if (int code = on_catalog(c, f))
        reply.set_code(code);
}

int put_entry(ServerContext& ctx, const Caller& c, VaultCatalog& v, CatalogEntry e, Reply& reply)
{
    CatalogChange change;
    change.put(std::move(e));
    finish_change(ctx, c, v, change, reply);
    return 0;
}

void drop_store_file(const std::string& name)
{
    KeepErrorCode keep;
    if (StoreHandler::store_file_exists(name.c_str()) && StoreHandler::delete_store_file(name.c_str()) != 0)
        trace_error("server", "store file %s not deleted (error %d)", name.c_str(), get_error_code());
}

std::string date_now_text()
{
    SysTime now;
    time_now(&now);
    xml d;
    KeepErrorCode keep;
    const char* t = nullptr;
    if (d.create_h0("d") != 0 || d.set_date_h0("d/on", &now) != 0 || d.get_text_ptr_h0("d/on", &t) != 0 || !t)
        return std::string();
    return t;
}

std::string login_name_of(ServerContext& ctx, const std::string& user_id)
{
    KeepErrorCode keep;
    xml user;
    std::string name;
    if (ctx.accounts->user_record(user_id, &user) == 0)
        field(user, "user/user_login_name", &name);
    return name.empty() ? user_id : name;
}

} // namespace server
