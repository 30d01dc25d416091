// The pack commands and the right commands of packs and directories.
//
// A pack entry of the catalog {pack_id, path, pack_type "pack", pack_subtype, size, created_on,
// created_by (user id), encrypted_pack_info} has its bytes in the store file "<pack_id>.pck".
// Uploads are checked as encrypted files and their catalog entry takes the pack information from
// the file's own header. A file is always complete in the store before the catalog names it:
// new and copied packs are stored before their entry is saved; a replacement is first stored
// under a new id that the entry names ("store_file_id") while the file "<pack_id>.pck" is
// rewritten, and the entry points back at it only afterwards. Every change is durable (the
// catalog's journal, VaultCatalog.h) before the reply, which carries the catalog as far as the
// caller may see it.
//
// Rights: an entry the caller cannot see (right '-' along its long path) counts as missing;
// changing a pack needs the write right at its long path (11101), putting one into a directory
// the write right there (11441, like the directory commands); the rights of an entry are changed
// by its owner or a vault administrator who can write it, and the owner keeps at least read.
#include "server/CommandSupport.h"

#include "Crypt/AesFile.h"
#include "StoreModule/PackId.h"
#include "StoreModule/StoreHandler.h"
#include "server/VaultCatalog.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "xml/StrUtil.h"
#include "xml/XmlFiles.h"
#include "xml/xml.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

namespace server {

namespace {

constexpr int CODE_QUOTA = 11444;
constexpr uint64_t INLINE_MAX = 64ull << 20;
constexpr std::size_t RIGHTS_DOCUMENT_MAX = 1u << 20;

// A local file holding an attachment: the request's own detached file, or a temporary copy of
// inline bytes that goes with the object.
struct LocalFile {
    std::u16string path;
    bool owned = false;
    // Whether the bytes were checked as an encrypted file as they arrived, and the result.
    bool checked = false;
    bool crypt_valid = false;
    LocalFile() = default;
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile()
    {
        if (owned && !path.empty())
            ::unlink(u16_to_utf8(path).c_str());
    }
};

int write_temp(const std::string& bytes, LocalFile* out)
{
    char16_t path[PATH_BUF_UNITS];
    if (make_temp_file_name(path, PATH_BUF_UNITS) != 0 ||
        file_write_all(path, bytes.data(), bytes.size()) != 0)
        return 1;
    out->path = path;
    out->owned = true;
    return 0;
}

// The request's attachment of that type as a local file: 0, CODE_INCOMPLETE when there is none,
// or "Disk full" when an inline one finds no room in the temporary folder.
int attachment_file(Request& r, const char* type, LocalFile* out)
{
    KeepErrorCode keep;
    xml& doc = r.envelope;
    const char* list = "Envelope/Body/attachment";
    for (int w = doc.first_h0(list); w == 0; w = doc.next_h0(list)) {
        std::string t, id_text;
        field(doc, "Envelope/Body/attachment/type", &t);
        if (t != type)
            continue;
        field(doc, "Envelope/Body/attachment/detached_file_id", &id_text);
        uint64_t id = std::strtoull(id_text.c_str(), nullptr, 10);
        if (id != 0 && id <= r.files.size() && !r.files[id - 1].path.empty()) {
            out->path = r.files[id - 1].path;
            out->checked = r.files[id - 1].crypt_checked;
            out->crypt_valid = r.files[id - 1].crypt_valid;
            return 0;
        }
        break;
    }
    std::string bytes;
    if (!attachment_text(r, type, &bytes, INLINE_MAX))
        return CODE_INCOMPLETE;
    if (write_temp(bytes, out) == 0)
        return 0;
    return get_error_code() == err::DISK_FULL ? int(err::DISK_FULL) : int(CODE_INCOMPLETE);
}

uint64_t file_size_of(const std::u16string& path)
{
    std::error_code ec;
    uint64_t n = std::filesystem::file_size(u16_to_utf8(path), ec);
    return ec ? 0 : n;
}

// The "crypt/pack_info" text of an encrypted file's header.
bool header_pack_info(const std::u16string& path, std::string* out)
{
    KeepErrorCode keep;
    return crypt_header_field(path.c_str(), "pack_info", out) == 0 && out->size() <= PACK_INFO_MAX &&
           pack_info_valid(*out);
}

// An uploaded pack: a sound encrypted file with its pack information; else 11004.
int check_pack(const LocalFile& f, std::string* pack_info)
{
    KeepErrorCode keep;
    bool valid = f.checked ? f.crypt_valid : aes_verify_file(f.path.c_str()) == 0;
    if (!valid || !header_pack_info(f.path, pack_info))
        return CODE_ATTACHMENT;
    return 0;
}

std::string store_name(const std::string& id)
{
    return id + ".pck";
}

// Whether the vault may hold total bytes of packs: its "ledrin_quota" is in MiB, 0 or missing
// meaning no limit.
bool within_quota(ServerContext& ctx, const std::string& ledrin_id, uint64_t total)
{
    KeepErrorCode keep;
    xml rec;
    std::string q;
    if (ctx.accounts->ledrin_record(ledrin_id, &rec) != 0)
        return true;
    field(rec, "ledrin/ledrin_quota", &q);
    uint64_t mb = std::strtoull(q.c_str(), nullptr, 10);
    return mb == 0 || total <= mb * 1048576ull;
}

// The visible entry of the type with that id (null when missing or hidden from the caller).
const CatalogEntry* find_visible(const VaultCatalog& v, const std::string& id, const char* type,
                                 const Accounts::RightsView& view)
{
    const CatalogEntry* e = id_valid(id) ? v.find(id) : nullptr;
    if (!e || e->pack_type != type || view.at(e->long_path()) == '-')
        return nullptr;
    return e;
}

// The caller's rights in the vault; false when they cannot be read.
bool caller_view(ServerContext& ctx, const Caller& c, Accounts::RightsView* view)
{
    return ctx.accounts->rights_view(c.user_id, c.ledrin_id, view) == 0;
}

// A destination directory the caller may write into.
bool writable_dir(ServerContext& ctx, const Caller& c, const VaultCatalog& v, const std::string& path)
{
    return v.directory_exists(path) && ctx.accounts->can_write(c.user_id, c.ledrin_id, path);
}

// Replacements of one pack run one after the other.
class PackLocks {
public:
    class Hold {
    public:
        Hold(PackLocks& l, const std::string& id) : l_(l), id_(id)
        {
            std::unique_lock<std::mutex> g(l_.m_);
            l_.cv_.wait(g, [&] { return l_.busy_.count(id_) == 0; });
            l_.busy_.insert(id_);
        }
        ~Hold()
        {
            std::lock_guard<std::mutex> g(l_.m_);
            l_.busy_.erase(id_);
            l_.cv_.notify_all();
        }

    private:
        PackLocks& l_;
        std::string id_;
    };

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::set<std::string> busy_;
};

PackLocks g_pack_locks;

// ---- Packs ----------------------------------------------------------------------------------------

// Stores a new pack with the bytes of local under a new id into directory path. The checks run
// before the bytes are stored and again, with the catalog held, before the entry is added.
void store_new_pack(ServerContext& ctx, const Caller& c, Reply& reply, const std::u16string& local,
                    const std::string& path, const std::string& subtype, uint64_t size, const std::string& info)
{
    auto check = [&](VaultCatalog& v) -> int {
        if (!writable_dir(ctx, c, v, path))
            return CODE_NO_DIRECTORY;
        if (!within_quota(ctx, c.ledrin_id, v.pack_bytes() + size))
            return CODE_QUOTA;
        return 0;
    };
    {
        std::lock_guard<std::mutex> guard(ctx.catalog_lock);
        if (int code = on_catalog(c, check))
            return reply.set_code(code);
    }
    char id[PACK_ID_SIZE];
    if (StoreHandler::new_pack_id(id, sizeof id, -1) != 0)
        return reply.set_code(CODE_INTERNAL);
    // The request's file is written no more: the store may keep it as it is.
    if (StoreHandler::put_store_file(local.c_str(), store_name(id).c_str(), true) != 0) {
        int code = get_error_code();
        trace_error("server", "pack not stored (error %d)", code);
        drop_store_file(store_name(id));
        set_error_code(code);
        return reply.set_code(CODE_INTERNAL);
    }
    bool saved = false;
    {
        std::lock_guard<std::mutex> guard(ctx.catalog_lock);
        int code = on_catalog(c, [&](VaultCatalog& v) {
            if (int rc = check(v))
                return rc;
            CatalogChange change;
            change.put(CatalogEntry{id, path, "pack", subtype, std::to_string(size), date_now_text(), c.user_id, info, {}});
            saved = finish_change(ctx, c, v, change, reply);
            return 0;
        });
        if (code != 0)
            reply.set_code(code);
    }
    if (!saved)
        drop_store_file(store_name(id));
    else
        reply.envelope.set_text_h0("Envelope/Body/return/pack_id", id);
}

void do_new_pack(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string path, subtype, info;
    if (!field(req, "Envelope/Body/new_pack/path", &path, PATH_MAX_CHARS) ||
        !field(req, "Envelope/Body/new_pack/pack_subtype", &subtype))
        return reply.set_code(CODE_INVALID_REQUEST);
    if (path.empty())
        path = "/";
    LocalFile pack;
    if (int code = attachment_file(request, "pack", &pack))
        return reply.set_code(code);
    if (int code = check_pack(pack, &info))
        return reply.set_code(code);
    store_new_pack(ctx, c, reply, pack.path, path, subtype, file_size_of(pack.path), info);
}

// A copy of a visible pack entry; 0 or the reply code.
int read_entry(ServerContext& ctx, const Caller& c, const std::string& id, CatalogEntry* entry)
{
    Accounts::RightsView view;
    if (!caller_view(ctx, c, &view))
        return CODE_INTERNAL;
    return on_catalog(c, [&](VaultCatalog& v) {
        const CatalogEntry* e = find_visible(v, id, "pack", view);
        if (!e)
            return int(CODE_NO_PACK);
        *entry = *e;
        return 0;
    });
}

bool same_bytes(const CatalogEntry& a, const CatalogEntry& b)
{
    return a.store_name() == b.store_name() && a.pack_subtype == b.pack_subtype && a.size == b.size &&
           a.encrypted_pack_info == b.encrypted_pack_info;
}

// The bytes of a visible pack into a new temporary file. The catalog is not held while they are
// copied: when a replacement moves them to another store file meanwhile, the copy is made again
// from the file the entry names then. With matching set, the entry must also be unchanged after
// the copy, so that its fields (store file, pack_subtype, size, encrypted_pack_info) go to entry
// together with the bytes they describe. 0 or the reply code.
int fetch_pack(ServerContext& ctx, const Caller& c, const std::string& id, LocalFile* out, CatalogEntry* entry,
               bool matching)
{
    std::string tried;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (int code = read_entry(ctx, c, id, entry))
            return code;
        const std::string name = entry->store_name();
        if (name == tried)
            return CODE_INTERNAL;
        char16_t path[PATH_BUF_UNITS];
        if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
            return CODE_INTERNAL;
        out->path = path;
        out->owned = true;
        if (StoreHandler::get_store_file(path, name.c_str()) == 0) {
            CatalogEntry after;
            if (!matching)
                return 0;
            if (int code = read_entry(ctx, c, id, &after))
                return code;
            if (same_bytes(after, *entry))
                return 0;
        } else {
            tried = name;
        }
        ::unlink(u16_to_utf8(path).c_str());
        out->path.clear();
    }
    return CODE_INTERNAL;
}

void do_get_pack(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    std::string id;
    if (!field(request.envelope, "Envelope/Body/get_pack/pack_id", &id))
        return reply.set_code(CODE_INVALID_REQUEST);
    // The pack is sent straight from its store file, read without the store's lock; only when its
    // primary container cannot give it, a copy is fetched (which repairs it from another one).
    CatalogEntry entry;
    if (int code = read_entry(ctx, c, id, &entry))
        return reply.set_code(code);
    int fd = -1;
    if (StoreHandler::open_store_file(entry.store_name().c_str(), &fd) == 0) {
        if (reply.attach_fd("pack", fd) != 0)
            reply.set_code(CODE_INTERNAL);
        return;
    }
    LocalFile pack;
    if (int code = fetch_pack(ctx, c, id, &pack, &entry, false))
        return reply.set_code(code);
    // The reply takes the file over.
    pack.owned = false;
    if (reply.attach_file("pack", pack.path, true) != 0) {
        ::unlink(u16_to_utf8(pack.path).c_str());
        reply.set_code(CODE_INTERNAL);
    }
}

void do_delete_pack(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    std::string id;
    if (!field(request.envelope, "Envelope/Body/delete_pack/pack_id", &id))
        return reply.set_code(CODE_INVALID_REQUEST);
    Accounts::RightsView view;
    if (!caller_view(ctx, c, &view))
        return reply.set_code(CODE_INTERNAL);
    std::string held, own;
    bool done = false;
    {
        std::lock_guard<std::mutex> guard(ctx.catalog_lock);
        int code = on_catalog(c, [&](VaultCatalog& v) {
            const CatalogEntry* e = find_visible(v, id, "pack", view);
            if (!e)
                return int(CODE_NO_PACK);
            if (!ctx.accounts->can_write(c.user_id, c.ledrin_id, e->long_path()))
                return int(CODE_NO_RIGHT);
            held = e->store_name();
            own = store_name(id);
            CatalogChange change;
            change.remove(id);
            done = finish_change(ctx, c, v, change, reply);
            return 0;
        });
        if (code != 0)
            return reply.set_code(code);
    }
    if (!done)
        return;
    // The catalog no longer names it: a file that cannot be removed is only left over.
    drop_store_file(held);
    if (held != own)
        drop_store_file(own);
}

// move_pack and copy_pack: the pack id and the destination directory.
bool move_fields(Request& request, const char* command, std::string* id, std::string* target)
{
    xml& req = request.envelope;
    std::string base = std::string("Envelope/Body/") + command;
    if (!field(req, (base + "/pack_id").c_str(), id) || !field(req, (base + "/path").c_str(), target, PATH_MAX_CHARS))
        return false;
    if (target->empty())
        *target = "/";
    return true;
}

void do_move_pack(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    std::string id, target;
    if (!move_fields(request, "move_pack", &id, &target))
        return reply.set_code(CODE_INVALID_REQUEST);
    Accounts::RightsView view;
    if (!caller_view(ctx, c, &view))
        return reply.set_code(CODE_INTERNAL);
    change_catalog(ctx, c, reply, [&](VaultCatalog& v) {
        const CatalogEntry* e = find_visible(v, id, "pack", view);
        if (!e)
            return int(CODE_NO_PACK);
        if (e->dir() == target)
            return int(CODE_BAD_DESTINATION);
        if (!ctx.accounts->can_write(c.user_id, c.ledrin_id, e->long_path()))
            return int(CODE_NO_RIGHT);
        if (!writable_dir(ctx, c, v, target))
            return int(CODE_NO_DIRECTORY);
        CatalogEntry moved = *e;
        moved.path = target;
        return put_entry(ctx, c, v, std::move(moved), reply);
    });
}

void do_copy_pack(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    std::string id, target;
    if (!move_fields(request, "copy_pack", &id, &target))
        return reply.set_code(CODE_INVALID_REQUEST);
    CatalogEntry entry;
    {
        std::lock_guard<std::mutex> guard(ctx.catalog_lock);
        if (int code = read_entry(ctx, c, id, &entry))
            return reply.set_code(code);
        if (entry.dir() == target)
            return reply.set_code(CODE_BAD_DESTINATION);
    }
    LocalFile copy;
    if (int code = fetch_pack(ctx, c, id, &copy, &entry, true))
        return reply.set_code(code);
    store_new_pack(ctx, c, reply, copy.path, target, entry.pack_subtype, file_size_of(copy.path),
                   entry.encrypted_pack_info);
}

void do_rename_pack(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    std::string id, info;
    if (!field(request.envelope, "Envelope/Body/rename_pack/pack_id", &id))
        return reply.set_code(CODE_INVALID_REQUEST);
    if (!attachment_text(request, "pack_info", &info, PACK_INFO_MAX) || !pack_info_valid(info))
        return reply.set_code(CODE_INCOMPLETE);
    Accounts::RightsView view;
    if (!caller_view(ctx, c, &view))
        return reply.set_code(CODE_INTERNAL);
    change_catalog(ctx, c, reply, [&](VaultCatalog& v) {
        const CatalogEntry* e = find_visible(v, id, "pack", view);
        if (!e)
            return int(CODE_NO_PACK);
        if (!ctx.accounts->can_write(c.user_id, c.ledrin_id, e->long_path()))
            return int(CODE_NO_RIGHT);
        // The information came from the pack's header, within its size (and the quota); a new
        // title may lengthen it, but not by more than a directory's information.
        if (info.size() > e->bytes() + DIRECTORY_INFO_MAX)
            return int(CODE_INCOMPLETE);
        CatalogEntry renamed = *e;
        renamed.encrypted_pack_info = info;
        return put_entry(ctx, c, v, std::move(renamed), reply);
    });
}

void do_replace_pack(ServerContext& ctx, const Caller& c, Request& request, Reply& reply)
{
    xml& req = request.envelope;
    std::string id, subtype, info;
    if (!field(req, "Envelope/Body/replace_pack/pack_id", &id) ||
        !field(req, "Envelope/Body/replace_pack/pack_subtype", &subtype))
        return reply.set_code(CODE_INVALID_REQUEST);
    if (!id_valid(id))
        return reply.set_code(CODE_NO_PACK);
    LocalFile pack;
    if (int code = attachment_file(request, "pack", &pack))
        return reply.set_code(code);
    // The pack information comes from the pack's own header, not from the "pack_info" attachment.
    if (int code = check_pack(pack, &info))
        return reply.set_code(code);
    uint64_t size = file_size_of(pack.path);
    PackLocks::Hold hold(g_pack_locks, id);
    Accounts::RightsView view;
    if (!caller_view(ctx, c, &view))
        return reply.set_code(CODE_INTERNAL);
    auto check = [&](VaultCatalog& v, const CatalogEntry** out) -> int {
        const CatalogEntry* e = find_visible(v, id, "pack", view);
        if (!e)
            return CODE_NO_PACK;
        if (!ctx.accounts->can_write(c.user_id, c.ledrin_id, e->long_path()))
            return CODE_NO_RIGHT;
        uint64_t old = e->bytes();
        if (size > old && !within_quota(ctx, c.ledrin_id, v.pack_bytes() - old + size))
            return CODE_QUOTA;
        *out = e;
        return 0;
    };
    {
        std::lock_guard<std::mutex> guard(ctx.catalog_lock);
        const CatalogEntry* e = nullptr;
        if (int code = on_catalog(c, [&](VaultCatalog& v) { return check(v, &e); }))
            return reply.set_code(code);
    }
    // 1. The new bytes under an id of their own.
    char fresh[PACK_ID_SIZE];
    if (StoreHandler::new_pack_id(fresh, sizeof fresh, -1) != 0)
        return reply.set_code(CODE_INTERNAL);
    if (StoreHandler::put_store_file(pack.path.c_str(), store_name(fresh).c_str()) != 0) {
        int code = get_error_code();
        trace_error("server", "replacement of %s not stored (error %d)", id.c_str(), code);
        drop_store_file(store_name(fresh));
        set_error_code(code);
        return reply.set_code(CODE_INTERNAL);
    }
    // 2. The entry takes the new size and information and names the new file.
    std::string earlier;
    {
        std::lock_guard<std::mutex> guard(ctx.catalog_lock);
        int code = on_catalog(c, [&](VaultCatalog& v) {
            const CatalogEntry* e = nullptr;
            if (int rc = check(v, &e))
                return rc;
            earlier = e->store_file_id;
            CatalogEntry next = *e;
            next.store_file_id = fresh;
            next.size = std::to_string(size);
            next.encrypted_pack_info = info;
            if (!subtype.empty())
                next.pack_subtype = subtype;
            CatalogChange change;
            change.put(std::move(next));
            return v.apply(change) == 0 ? 0 : int(CODE_INTERNAL);
        });
        if (code != 0) {
            drop_store_file(store_name(fresh));
            return reply.set_code(code);
        }
    }
    if (!earlier.empty() && earlier != fresh)
        drop_store_file(store_name(earlier)); // left by a replacement that never finished
    // 3. "<pack_id>.pck" is rewritten while nothing reads it; 4. the entry points back at it.
    bool back = StoreHandler::put_store_file(pack.path.c_str(), store_name(id).c_str()) == 0;
    bool saved = false;
    {
        std::lock_guard<std::mutex> guard(ctx.catalog_lock);
        int code = on_catalog(c, [&](VaultCatalog& v) {
            const CatalogEntry* e = v.find(id);
            if (!e) {
                // Deleted meanwhile: nothing names either file any more.
                drop_store_file(store_name(fresh));
                drop_store_file(store_name(id));
                return int(CODE_NO_PACK);
            }
            CatalogChange change;
            if (back && e->store_file_id == fresh) {
                CatalogEntry next = *e;
                next.store_file_id.clear();
                change.put(std::move(next));
            } else {
                back = false;
            }
            saved = finish_change(ctx, c, v, change, reply);
            return 0;
        });
        if (code != 0)
            return reply.set_code(code);
    }
    // 5. The file no entry names any more.
    if (back && saved)
        drop_store_file(store_name(fresh));
}

// ---- Rights ---------------------------------------------------------------------------------------

// Whether user may change the rights of the entry: the owner or an administrator of the vault,
// with the write right there.
bool may_change_rights(ServerContext& ctx, const Caller& c, const CatalogEntry& e, const Accounts::RightsView& view)
{
    const std::string& owner = e.created_by;
    bool is_owner = !owner.empty() && (owner == c.user_id || owner == login_name_of(ctx, c.user_id));
    return view.at(e.long_path()) == 'w' && (is_owner || view.admin);
}

// The owner's user id (older entries may name the login name).
std::string owner_id(const std::string& created_by, const std::vector<Accounts::LedrinUser>& users)
{
    for (const auto& u : users)
        if (u.user_login_name == created_by && u.user_id != created_by)
            return u.user_id;
    return created_by;
}

void get_rights(ServerContext& ctx, const Caller& c, Request& request, Reply& reply, const char* command,
                const char* type, int missing)
{
    std::string id;
    if (!field(request.envelope, (std::string("Envelope/Body/") + command + "/pack_id").c_str(), &id))
        return reply.set_code(CODE_INVALID_REQUEST);
    std::string long_path, created_by;
    {
        Accounts::RightsView view;
        if (!caller_view(ctx, c, &view))
            return reply.set_code(CODE_INTERNAL);
        int code = on_catalog(c, [&](VaultCatalog& v) {
            const CatalogEntry* e = find_visible(v, id, type, view);
            if (!e)
                return missing;
            long_path = e->long_path();
            created_by = e->created_by;
            return 0;
        });
        if (code != 0)
            return reply.set_code(code);
    }
    std::vector<Accounts::LedrinUser> users;
    if (ctx.accounts->ledrin_users(c.ledrin_id, &users) != 0)
        return reply.set_code(CODE_INTERNAL);
    xml doc;
    if (doc.create_h0("pack_right") != 0 ||
        doc.set_text_h0("pack_right/created_by", owner_id(created_by, users).c_str()) != 0)
        return reply.set_code(CODE_INTERNAL);
    for (const auto& u : users) {
        Accounts::RightsView view;
        if (ctx.accounts->rights_view(u.user_id, c.ledrin_id, &view) != 0)
            return reply.set_code(CODE_INTERNAL);
        const char right[2] = {view.at(long_path), 0};
        if (doc.append_h0("pack_right/user") != 0 ||
            doc.set_text_h0("pack_right/user/user_id", u.user_id.c_str()) != 0 ||
            doc.set_text_h0("pack_right/user/user_login_name", u.user_login_name.c_str()) != 0 ||
            doc.set_text_h0("pack_right/user/user_name", u.user_name.c_str()) != 0 ||
            doc.set_text_h0("pack_right/user/right", right) != 0)
            return reply.set_code(CODE_INTERNAL);
    }
    if (attach_document(reply, "pack_right", doc) != 0)
        reply.set_code(CODE_INTERNAL);
}

void modify_rights(ServerContext& ctx, const Caller& c, Request& request, Reply& reply, const char* command,
                   const char* type, int missing)
{
    std::string id, bytes;
    if (!field(request.envelope, (std::string("Envelope/Body/") + command + "/pack_id").c_str(), &id))
        return reply.set_code(CODE_INVALID_REQUEST);
    // The rights document as the dialog left it: only the rights marked as changed are applied.
    xml doc;
    LocalFile file;
    if (!attachment_text(request, "pack_right", &bytes, RIGHTS_DOCUMENT_MAX) || write_temp(bytes, &file) != 0 ||
        doc.load_from_encrypted_file_h0(file.path.c_str(), "pack_right", nullptr) != 0)
        return reply.set_code(CODE_ATTACHMENT);
    std::vector<std::pair<std::string, char>> changes;
    {
        KeepErrorCode keep;
        const char* list = "pack_right/user";
        for (int w = doc.first_h0(list); w == 0; w = doc.next_h0(list)) {
            if (!doc.is_different_h0("pack_right/user/right"))
                continue;
            std::string uid, right;
            field(doc, "pack_right/user/user_id", &uid);
            field(doc, "pack_right/user/right", &right);
            if (uid.empty() || right.size() != 1 || (right != "w" && right != "r" && right != "-"))
                return reply.set_code(CODE_INVALID_REQUEST);
            changes.emplace_back(uid, right[0]);
        }
    }
    Accounts::RightsView view;
    if (!caller_view(ctx, c, &view))
        return reply.set_code(CODE_INTERNAL);
    std::lock_guard<std::mutex> guard(ctx.catalog_lock);
    CatalogEntry entry;
    int code = on_catalog(c, [&](VaultCatalog& v) {
        const CatalogEntry* e = find_visible(v, id, type, view);
        if (!e)
            return missing;
        entry = *e;
        return 0;
    });
    if (code != 0)
        return reply.set_code(code);
    if (!may_change_rights(ctx, c, entry, view))
        return reply.set_code(CODE_NO_RIGHT);
    std::vector<Accounts::LedrinUser> users;
    if (ctx.accounts->ledrin_users(c.ledrin_id, &users) != 0)
        return reply.set_code(CODE_INTERNAL);
    std::string owner = owner_id(entry.created_by, users);
    for (const auto& [uid, right] : changes)
        if (uid == owner && right == '-')
            return reply.set_code(CODE_NO_RIGHT); // the owner keeps at least read
    if (!changes.empty() && ctx.accounts->set_pack_rights(c.ledrin_id, id, changes) != 0)
        return reply.set_code(get_error_code() == err::BAD_PARAMETER ? CODE_INVALID_REQUEST : CODE_INTERNAL);
    xml rights;
    if (attach_catalog(reply, *ctx.accounts, c.user_id, c.ledrin_id) != 0 ||
        ctx.accounts->rights_record(c.user_id, &rights) != 0 || attach_document(reply, "user_rights", rights) != 0) {
        reply.attachments.clear();
        reply.set_code(CODE_INTERNAL);
    }
}

void do_get_directory_right(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    get_rights(ctx, c, r, reply, "get_directory_right", "folder", CODE_NO_DIRECTORY);
}

void do_get_pack_right(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    get_rights(ctx, c, r, reply, "get_pack_right", "pack", CODE_NO_PACK);
}

void do_modify_directory_right(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    modify_rights(ctx, c, r, reply, "modify_directory_right", "folder", CODE_NO_DIRECTORY);
}

void do_modify_pack_right(ServerContext& ctx, const Caller& c, Request& r, Reply& reply)
{
    modify_rights(ctx, c, r, reply, "modify_pack_right", "pack", CODE_NO_PACK);
}

const CommandEntry PACK_COMMANDS[] = {
    {"new_pack", do_new_pack},
    {"get_pack", do_get_pack},
    {"delete_pack", do_delete_pack},
    {"move_pack", do_move_pack},
    {"copy_pack", do_copy_pack},
    {"rename_pack", do_rename_pack},
    {"replace_pack", do_replace_pack},
    {"get_directory_right", do_get_directory_right},
    {"get_pack_right", do_get_pack_right},
    {"modify_directory_right", do_modify_directory_right},
    {"modify_pack_right", do_modify_pack_right},
};

} // namespace

std::span<const CommandEntry> pack_commands()
{
    return PACK_COMMANDS;
}

} // namespace server
