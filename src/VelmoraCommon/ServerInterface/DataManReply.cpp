// DataMan: reply processing (messages, attachments, forms), the catalog merge, the pack
// information checksum, and the command pattern with its error display.
#include "VelmoraCommon/ServerInterface/DataManState.h"

#include "Crypt/AES.h"
#include "Crypt/AesFile.h"
#include "Crypt/Base64.h"
#include "Crypt/Sha1.h"
#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "VelmoraCommon/ServerInterface/VaultKey.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace DataMan {

using namespace detail;

namespace {

// Where the merged catalog lives in the DataMan document.
constexpr const char* CATALOG = "DataMan/cur_ledrin/ledrin_catalog";

// The text of a message or form element: the table text of its "type" formatted with "p1" and
// "p2" as arguments (the server chooses the text id, never the format).
std::u16string reply_text(xml& reply, const char* list)
{
    KeepErrorCode keep;
    std::string base = list;
    int type = 0;
    // A missing, unreadable, zero or negative type gives an empty text, which every caller skips.
    if (reply.get_int_h0((base + "/type").c_str(), &type) != 0 || type <= 0)
        return std::u16string();
    std::u16string p1 = utf8_to_u16(text_or_empty(reply, 0, (base + "/p1").c_str()));
    std::u16string p2 = utf8_to_u16(text_or_empty(reply, 0, (base + "/p2").c_str()));
    // Missing p1 or p2 elements are passed as empty strings.
    return rc_format_args(uint32_t(type), {p1, p2});
}

// A record with an id ("ledrin", "user", "user_rights"): current and/or admin copy.
struct RecordKind {
    const char* root;         // root of the received document
    const char* id_path;      // id inside the received document
    const char* cur_path;     // current record in the DataMan document
    const char* cached_id;    // id of the current record (DataMan document path)
    const char* admin_path;   // admin record
};

void replace_record(xml& tmp, handle_t& cursor, const char* path, const char* root)
{
    State& s = st();
    // The cursor is closed first because it may stand in the subtree about to be removed; when the
    // copy fails it stays closed.
    close_cursor(cursor);
    s.doc.remove_h0(path);
    if (s.doc.copy_subtree_src_h0(0, path, &tmp, root) == 0)
        open_cursor(cursor, path);
}

void file_record(xml& tmp, const RecordKind& k, handle_t& cur_cursor, handle_t& admin_cursor, bool is_update)
{
    State& s = st();
    // Both ids are compared over their first 16 characters only.
    std::string new_id = text_or_empty(tmp, 0, k.id_path).substr(0, 16);
    std::string cached_id = text_or_empty(s.doc, 0, k.cached_id).substr(0, 16);
    // A login (is_update false) always fills the current record; an update fills it only when the
    // ids match. Example: a record for another user arriving on update has a different id, so only
    // the admin copy changes.
    if (!is_update || new_id == cached_id)
        replace_record(tmp, cur_cursor, k.cur_path, k.root);
    // Different ids also fill the admin copy, at login as well.
    if (new_id != cached_id)
        replace_record(tmp, admin_cursor, k.admin_path, k.root);
}

// Replaces the element at path with the received root's content.
void replace_plain(xml& tmp, const char* path, const char* source_path)
{
    State& s = st();
    // No cursor is kept on these elements, so none needs closing.
    s.doc.remove_h0(path);
    s.doc.copy_subtree_src_h0(0, path, &tmp, source_path);
}

void sort_stores()
{
    // Keeps stores in store_id order after every replacement.
    st().doc.sort_h0("DataMan/admin/store_catalog/store", "store_id", 0);
}

std::string long_id(xml& doc, handle_t h, const char* entry)
{
    std::string base = entry;
    // The path is cut to 256 characters and the id to PACK_ID_MAX. Example: path "/a" and id "p1"
    // give "/a/p1"; an empty path or "/" gives "/p1".
    std::string path = text_or_empty(doc, h, (base + "/path").c_str()).substr(0, 256);
    std::string id = text_or_empty(doc, h, (base + "/pack_id").c_str()).substr(0, PACK_ID_MAX);
    if (path.empty() || path == "/")
        return "/" + id;
    return path + "/" + id;
}

std::string checksum_of(xml& doc, handle_t h, const char* path)
{
    // Failures while summing do not change the error code; a missing element gives the sum of
    // empty text.
    KeepErrorCode keep;
    char sum[CHECKSUM_SIZE] = "";
    make_checksum(text_or_empty(doc, h, path).c_str(), sum, sizeof sum);
    return sum;
}

// Re-opens a selection cursor on the entry with its remembered id; forgets the id when the entry
// is gone.
void reresolve(bool open, handle_t& cursor, std::string& id)
{
    State& s = st();
    close_cursor(cursor);
    if (!open || id.empty())
        return;
    KeepErrorCode keep;
    // The handle below is opened where find left the ENTRIES cursor, so the order of the two calls
    // matters.
    if (s.doc.find(s.catalog, ENTRIES, "pack_id", id.c_str()) != 0) {
        id.clear();
        return;
    }
    handle_t h = NONE;
    if (s.doc.open_handle(&h, s.catalog, ENTRIES) == 0)
        cursor = h;
    else
        id.clear();
}

void merge_catalog(xml& n, bool is_update)
{
    State& s = st();
    // The selection cursors may stand on entries that the merge removes: close them now and
    // find their entries again afterwards.
    close_cursor(s.cur_pack_file);
    close_cursor(s.iter_pack_file);
    s.cur_pack_file_open = s.iter_pack_file_open = false;
    close_cursor(s.cur_dir);
    close_cursor(s.cur_pack);
    close_cursor(s.iter_pack);

    // A missing or invalid catalog cursor means no catalog yet: the received one is copied whole.
    bool first_catalog = s.catalog == NONE || !s.doc.is_valid(s.catalog);
    if (first_catalog) {
        s.doc.remove_h0(CATALOG);
        if (s.doc.copy_subtree_src_h0(0, CATALOG, &n, "ledrin_catalog") != 0 || open_cursor(s.catalog, CATALOG) != 0)
            return;
        // Every entry gets the checksum of its encrypted information, which later merges compare.
        for (int w = s.doc.first(s.catalog, ENTRIES); w == 0; w = s.doc.next(s.catalog, ENTRIES))
            s.doc.set_text(s.catalog, "ledrin_catalog/pack/pack_info_checksum",
                           checksum_of(s.doc, s.catalog, "ledrin_catalog/pack/encrypted_pack_info").c_str());
    } else {
        // Both lists are in the byte order of their long ids; walk them side by side.
        bool c_left = s.doc.first(s.catalog, ENTRIES) == 0;
        bool n_left = n.first_h0(ENTRIES) == 0;
        while (c_left || n_left) {
            std::string n_id = n_left ? long_id(n, 0, ENTRIES) : std::string();
            std::string c_id = c_left ? long_id(s.doc, s.catalog, ENTRIES) : std::string();
            // std::string comparison is byte order, matching the order of both lists.
            if (n_left && (!c_left || c_id > n_id)) {
                // A new entry: before c, or at the end.
                if ((c_left ? s.doc.insert_before(s.catalog, ENTRIES) : s.doc.append(s.catalog, ENTRIES)) != 0)
                    break;
                s.doc.copy_subtree(s.catalog, ENTRIES, &n, 0, ENTRIES);
                s.doc.set_text(s.catalog, "ledrin_catalog/pack/pack_info_checksum",
                               checksum_of(n, 0, "ledrin_catalog/pack/encrypted_pack_info").c_str());
                // insert_before leaves the cursor on the new entry.
                if (c_left)
                    s.doc.next(s.catalog, ENTRIES); // back on c
                n_left = n.next_h0(ENTRIES) == 0;
            } else if (n_left && c_left && c_id == n_id) {
                std::string k = checksum_of(n, 0, "ledrin_catalog/pack/encrypted_pack_info");
                if (k != text_or_empty(s.doc, s.catalog, "ledrin_catalog/pack/pack_info_checksum")) {
                    // Changed: the received entry takes c's place.
                    s.doc.copy_subtree(s.catalog, ENTRIES, &n, 0, ENTRIES);
                    s.doc.set_text(s.catalog, "ledrin_catalog/pack/pack_info_checksum", k.c_str());
                }
                c_left = s.doc.next(s.catalog, ENTRIES) == 0;
                n_left = n.next_h0(ENTRIES) == 0;
            } else {
                // Gone from the server's catalog.
                c_left = s.doc.remove_and_next(s.catalog, ENTRIES) == 0;
            }
        }
        // The key stamp follows the received catalog (set_ledrin_key gives a vault its first one).
        std::string stamp = text_or_empty(n, 0, "ledrin_catalog/ledrin_key_stamp");
        // A received catalog without a stamp leaves the cached one unchanged.
        if (n.exists_h0("ledrin_catalog/ledrin_key_stamp"))
            s.doc.set_text(s.catalog, "ledrin_catalog/ledrin_key_stamp", stamp.c_str());
    }

    // Sizes and pack information.
    close_cursor(s.catalog);
    // Reopened after the edits so the following walk starts from the catalog root.
    if (open_cursor(s.catalog, CATALOG) != 0)
        return;
    // The encrypted text is always removed; an older pack_info is removed only when new encrypted
    // text is present, and replaced only when there is a vault key and decryption succeeds.
    char key[LEDRIN_KEY_SIZE];
    get_ledrin_key(key);
    uint64_t total = 0;
    for (int w = s.doc.first(s.catalog, ENTRIES); w == 0; w = s.doc.next(s.catalog, ENTRIES)) {
        // The total adds the size of every entry, encrypted or not.
        total += parse_u64(text_or_empty(s.doc, s.catalog, "ledrin_catalog/pack/size"));
        if (!s.doc.exists(s.catalog, "ledrin_catalog/pack/encrypted_pack_info"))
            continue;
        std::string encrypted = text_or_empty(s.doc, s.catalog, "ledrin_catalog/pack/encrypted_pack_info");
        s.doc.remove(s.catalog, "ledrin_catalog/pack/encrypted_pack_info");
        if (encrypted.empty())
            continue;
        s.doc.remove(s.catalog, "ledrin_catalog/pack/pack_info");
        // Without a vault key nothing is decrypted (never with the built-in key).
        if (!key[0])
            continue;
        char* plain = nullptr;
        if (aes_decrypt_string(encrypted.c_str(), &plain, key) == 0 && plain) {
            s.doc.add_subtree_from_text(s.catalog, ENTRIES, plain);
            mem_free(plain);
        }
    }
    // The key leaves memory once the walk is done.
    secure_wipe(key, sizeof key);
    s.doc.set_text(s.catalog, "ledrin_catalog/ledrin_size", std::to_string(total).c_str());

    // The selection cursors are reopened on their entries; one whose entry vanished loses its id.
    reresolve(s.cur_dir_open, s.cur_dir, s.cur_dir_id);
    reresolve(s.cur_pack_open, s.cur_pack, s.cur_pack_id);
    reresolve(s.iter_pack_open, s.iter_pack, s.iter_pack_id);

    // Only updates ask the UI to redraw the tree.
    if (is_update)
        ui_hooks().refresh_tree();
}

void file_key(const std::u16string& file)
{
    char ledrin[Config::SESSION_BUF] = "";
    char password[Config::SESSION_PASSWORD_BUF] = "";
    // The session's ledrin name and password unlock the key file.
    g_config.get_session(ledrin, nullptr, nullptr, password);
    char key[LEDRIN_KEY_SIZE] = "";
    if (key_file_read(utf8_to_u16(ledrin).c_str(), file.c_str(), key, sizeof key, password) == 0)
        put_ledrin_key(key);
    secure_wipe(key, sizeof key);
    secure_wipe(password, sizeof password);
}

void file_attachment(xml& reply, bool is_update)
{
    State& s = st();
    std::string type = text_or_empty(reply, 0, "Envelope/Body/attachment/type");
    std::string name = text_or_empty(reply, 0, "Envelope/Body/attachment/file_name");
    // Attachments with a type over 20 characters, an empty file name or a name over 3072 bytes are
    // ignored.
    if (type.size() > 20 || name.empty() || name.size() > 1024 * 3)
        return;
    std::u16string file = utf8_to_u16(name);

    static const struct {
        const char* type;
        const char* root;
    } kRoots[] = {
        {"ledrin", "ledrin"},           {"user", "user"},
        {"user_rights", "rights"},      {"login_list", "user"},
        {"ledrin_catalog", "ledrin_catalog"}, {"store_catalog", "store_catalog"},
        {"ledrin_key", "KeyFile"},      {"active_users", "ActiveUsers"},
        {"today_statistics", "Stat"},   {"today_statistics2", "Usage"},
    };
    const char* root = nullptr;
    // The table gives the root element each file must load with; a type not listed is left alone.
    for (const auto& r : kRoots)
        if (type == r.type)
            root = r.root;
    if (!root)
        return; // read by the command that asked for it
    // The key is filed before the document check, so it is stored even when no DataMan document is
    // loaded.
    if (type == "ledrin_key") {
        file_key(file);
        return;
    }
    if (!s.doc.is_valid_h0())
        return; // nothing to file into (logged out)

    xml tmp;
    if (tmp.load_from_encrypted_file_h0(file.c_str(), root, nullptr) != 0)
        return;

    if (type == "ledrin") {
        file_record(tmp, {"ledrin", "ledrin/ledrin_id", "DataMan/cur_ledrin/ledrin", "DataMan/cur_ledrin/ledrin/ledrin_id",
                          "DataMan/admin/ledrin"},
                    s.cur_ledrin, s.admin_ledrin, is_update);
    } else if (type == "user") {
        file_record(tmp, {"user", "user/user_id", "DataMan/cur_user/user", "DataMan/cur_user/user/user_id",
                          "DataMan/admin/user"},
                    s.cur_user, s.admin_user, is_update);
    } else if (type == "user_rights") {
        file_record(tmp, {"rights", "rights/user_id", "DataMan/cur_user/rights", "DataMan/cur_user/user/user_id",
                          "DataMan/admin/user_rights"},
                    s.rights, s.admin_rights, is_update);
    } else if (type == "login_list") {
        replace_plain(tmp, "DataMan/cur_user/login_list", "user");
        // Login entries are kept newest first by server_time.
        s.doc.sort_h0("DataMan/cur_user/login_list/login", "server_time", xml::SORT_DESCENDING);
    } else if (type == "ledrin_catalog") {
        merge_catalog(tmp, is_update);
    } else if (type == "store_catalog") {
        replace_plain(tmp, "DataMan/admin/store_catalog", "store_catalog");
        sort_stores();
    } else if (type == "active_users") {
        replace_plain(tmp, "DataMan/admin/ActiveUsers", "ActiveUsers");
    } else if (type == "today_statistics") {
        replace_plain(tmp, "DataMan/admin/Stat", "Stat");
        // Statistics may carry a fresh store catalog, which replaces the stored one and is sorted
        // again.
        if (tmp.exists_h0("Stat/store_catalog")) {
            replace_plain(tmp, "DataMan/admin/store_catalog", "Stat/store_catalog");
            sort_stores();
        }
    } else if (type == "today_statistics2") {
        replace_plain(tmp, "DataMan/admin/Stat/Usage", "Usage");
    }
}

template <typename F>
void for_each(xml& reply, const char* list, F f)
{
    int n = 0;
    {
        KeepErrorCode keep;
        // A count failure or an empty list does nothing.
        if (reply.count_h0(list, &n) != 0 || n == 0)
            return;
    }
    // Walked by index: filing or a dialog may not move this document's cursor, but indexes keep
    // the walk safe whatever happens.
    for (int i = 0; i < n; ++i) {
        KeepErrorCode keep;
        // Positions the list path on element i, so the paths f reads without an index address that
        // element.
        if (reply.go_to_h0(list, uint32_t(i)) != 0)
            return;
        f();
    }
}

} // namespace

// SHA-1 over the text up to its terminator, base64 encoded: a 20-byte digest gives 28 characters
// plus the terminator.
int make_checksum(const char* text, char* out, std::size_t size)
{
    if (!text || !out)
        return set_error_code(err::BAD_PARAMETER), 1;
    // The size check comes before hashing, so a short buffer never receives a cut text.
    if (size < CHECKSUM_SIZE) // the text is always terminated
        return set_error_code(err::BUFFER_LENGTH), 1;
    unsigned char digest[SHA1_DIGEST_SIZE];
    sha1_digest(text, std::strlen(text), digest);
    return base64_encode(digest, sizeof digest, out, size);
}

int get_value_checksum(xml* document, const char* path, char* out, std::size_t size)
{
    if (!document || !path || !out)
        return set_error_code(err::BAD_PARAMETER), 1;
    // A missing element is summed as empty text, so it still yields a checksum.
    return make_checksum(text_or_empty(*document, 0, path).c_str(), out, size);
}

void process_reply(xml* reply, bool is_update)
{
    if (!reply || !reply->is_valid_h0())
        return;
    // The guard keeps the exchange's error code through every step here.
    KeepErrorCode keep;
    UiHooks& ui = ui_hooks();
    ui.begin_wait_cursor();

    // Messages are shown first, in list order, before anything is filed.
    for_each(*reply, "Envelope/Body/message", [&] {
        std::u16string text = reply_text(*reply, "Envelope/Body/message");
        if (!text.empty())
            show_text(text.c_str(), mb::OK | mb::ICONINFORMATION);
    });
    // The vault key first, wherever the server lists it: the catalog of the same reply is
    // decrypted with it.
    for_each(*reply, "Envelope/Body/attachment", [&] {
        if (text_or_empty(*reply, 0, "Envelope/Body/attachment/type") == "ledrin_key")
            file_attachment(*reply, is_update);
    });
    // The second pass files every other attachment in list order.
    for_each(*reply, "Envelope/Body/attachment", [&] {
        if (text_or_empty(*reply, 0, "Envelope/Body/attachment/type") != "ledrin_key")
            file_attachment(*reply, is_update);
    });
    for_each(*reply, "Envelope/Body/form", [&] {
        std::u16string text = reply_text(*reply, "Envelope/Body/form");
        if (text.empty())
            return;
        // The UI hook may take the form; otherwise a form marked mandatory="yes" closes the main
        // window.
        if (ui.show_server_form(text))
            return;
        char mandatory[9] = "";
        // The attribute is read into 9 bytes, enough for "yes".
        reply->get_attr_h0("Envelope/Body/form/mandatory", mandatory, sizeof mandatory);
        if (std::strcmp(mandatory, "yes") == 0)
            ::close_main_window(0);
    });

    ui.end_wait_cursor();
}

// ---- Command outcome ----------------------------------------------------------------------------

void show_command_error(int code, const ErrorDisplay& display)
{
    // While unasked_depth is above zero no error is shown.
    if (st().unasked_depth > 0)
        return;
    auto listed = [code](const std::vector<int>& codes) {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    };
    // Example: code 11442 with DELETE_PACK is in its own list and shows its own text; with
    // GET_RIGHT it shows err::OPERATION_FAILED.
    uint32_t id = err::OPERATION_FAILED;
    if (code == 10316 || code == 10317 || code == 10318 || code == err::DISK_FULL || code == 11101 ||
        listed(display.own_codes))
        id = uint32_t(code);
    else if (code == 11202 || listed(display.record_codes))
        id = display.sequence_text;
    // err::CONNECTION_OPEN gets its special dialog only when it was chosen as its own text.
    if (code == err::CONNECTION_OPEN && id == uint32_t(code))
        return show_connection_open_error(mb::OK | mb::ICONERROR);
    show_text_id(id, mb::OK | mb::ICONERROR);
}

int run_command(const char* command, const std::function<int(xml& request)>& build,
                const std::function<void(xml& response, int rc)>& on_reply, const ErrorDisplay& display,
                const ProgressFn& progress)
{
    // The loop repeats only after a successful re-login.
    for (;;) {
        xml request, response;
        // Each round gets fresh request and response documents, so build runs again on a clean
        // request.
        if (RequestEnvelope::create(&request, &response, command) != 0)
            return 1;
        if (build && build(request) != 0) {
            // Saved because deleting the attachments may change the code.
            int code = get_error_code();
            RequestEnvelope::delete_attachments(&request, &response);
            set_error_code(code);
            return 1;
        }
        int rc = RequestEnvelope::send(&request, &response, progress);
        // Saved right after send: reply processing and on_reply may set other codes.
        int code = get_error_code();
        note_server_reach(rc, code);
        // Messages, attachments and forms are processed even for a failed exchange, and before
        // on_reply, so on_reply sees the merged state.
        process_reply(&response, true);
        if (on_reply)
            on_reply(response, rc);
        // Deletes the attachment files of both documents, except those on_reply took out of them.
        RequestEnvelope::delete_attachments(&request, &response);
        if (rc == 0) {
            set_error_code(code);
            return 0;
        }
        // On 11203 the user is asked to log in again; if that fails, the code is returned without
        // an error dialog.
        if (code == 11203) {
            if (ask_relogin() == 0)
                continue;
            set_error_code(code);
            return 1;
        }
        show_command_error(code, display);
        set_error_code(code);
        return 1;
    }
}

} // namespace DataMan
