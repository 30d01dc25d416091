// DataMan: the client's single module between the user interface and the vault server. It keeps
// everything the server has sent in one document (root "DataMan", built at login, emptied at
// logout) and lets the user interface read it only through the accessors below, grouped into
// areas that the application opens after login and closes at logout:
//
//   DataMan/cur_ledrin/ledrin          the vault logged in to (ledrin_id, ledrin_login_name,
//                                      client/name, ledrin_quota, user*)
//   DataMan/cur_ledrin/ledrin_catalog  the vault catalog: ledrin_key_stamp, ledrin_size and one
//                                      "pack" per pack or directory (pack_id, path, pack_type
//                                      "pack"/"folder", pack_subtype, size, created_on,
//                                      created_by, pack_info {title, compress, file*},
//                                      pack_info_checksum)
//   DataMan/cur_user/user              the logged-in user (user_id, user_login_name, name, ledrin*)
//   DataMan/cur_user/rights            user_id and one user_rights per vault
//   DataMan/cur_user/login_list        login* sorted by server_time, newest first
//   DataMan/admin/...                  records about other vaults and users, the store catalog and
//                                      the live statistics
//   DataMan/holder/holder_name         the organisation that holds the server
//
// Conventions: 0 on success, 1 on failure with the error code set; an accessor on a closed area
// fails with 10304, one whose element is missing with 10104 and an emptied buffer. Text results
// are UTF-16 with a size in characters (terminator included), cut to the buffer; pack ids are
// UTF-8. Accessors never show anything; the command functions show their outcome themselves in
// one message box (see show_command_error).
//
// The module state is per thread and meant for the user-interface thread only.
#pragma once

#include "Sys/Progress.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class MadeFile;
class xml;
struct SysTime;

namespace DataMan {

constexpr std::size_t PACK_ID_MAX = 19;      // bytes of a pack id
constexpr std::size_t CHECKSUM_SIZE = 29;    // 28 Base64 characters and the terminator
constexpr std::size_t LEDRIN_KEY_CHARS = 32; // bytes of a vault key
constexpr std::size_t LEDRIN_KEY_SIZE = 33;  // with the terminator

// ---- Lifecycle ----------------------------------------------------------------------------------

// Initialises the request layer (and CommMan); remembers whether that worked.
int init();
// Releases the request layer when init succeeded.
void exit();
bool is_logged_in();
// Seconds of server time minus the local UTC clock, measured at login and re-login.
int server_time_offset();
// The last exchange could not open a connection to the server, and none has reached it since (a
// login or a logout ends it too).
bool server_unreachable();
// That the server (its address and port as set) cannot be reached and what to check; empty when
// the program's table has no such text.
std::u16string server_unreachable_text();
// The DataMan document itself (for tests and the application's own reading).
xml& document();

// ---- Areas and selection cursors ----------------------------------------------------------------

// The open functions need a login (10304) and close the area first; the close functions return
// whether the area was open.
int open_cur_ledrin();
bool close_cur_ledrin();
int open_cur_user();
bool close_cur_user();
int open_catalog();
bool close_catalog(); // also closes the iter_pack cursor
int open_admin();
bool close_admin();

// Selection (catalog area): a null or empty id selects the root directory.
int select_dir(const char* pack_id);
int select_pack(const char* pack_id);
// The pack_id of the index-th catalog entry (from 0, catalog order).
int select_pack_at(int index);
// The selected ids (UTF-8, valid until the selection changes).
const char* cur_dir_id();
const char* cur_pack_id();
const char* iter_pack_id();

int open_cur_dir();
bool close_cur_dir();
int open_cur_pack();
bool close_cur_pack();
bool is_cur_pack_open();
int open_iter_pack(int index);
bool close_iter_pack();
// 10102 when index is not below the entry's file count.
int open_iter_pack_file(int index);
bool close_iter_pack_file();
int open_cur_pack_file(int index);
bool close_cur_pack_file();

// ---- Accessors ----------------------------------------------------------------------------------

int get_cur_ledrin_id(char16_t* out, std::size_t size);
int get_cur_ledrin_login_name(char16_t* out, std::size_t size);
int get_cur_ledrin_client_name(char16_t* out, std::size_t size);
bool is_cur_ledrin_system();
bool is_cur_ledrin_manager();
bool is_cur_ledrin_support();
bool is_cur_ledrin_operator();

int get_cur_user_id(char16_t* out, std::size_t size);
int get_cur_user_login_name(char16_t* out, std::size_t size);
int get_cur_user_name(char16_t* out, std::size_t size);

int get_holder_name(char16_t* out, std::size_t size);

// The text of one of the accessors above (at most chars characters); empty when it fails.
inline std::u16string accessor_text(int (*get)(char16_t*, std::size_t), std::size_t chars)
{
    std::u16string buf(chars + 1, u'\0');
    if (get(buf.data(), buf.size()) != 0)
        return {};
    buf.resize(std::char_traits<char16_t>::length(buf.c_str()));
    return buf;
}

// Catalog area.
int get_pack_count(int* out);
int get_pack_subtype(const char* pack_id, char16_t* out, std::size_t size);
int get_pack_title(const char* pack_id, char16_t* out, std::size_t size);
// The display path: the vault login name, then "/" and each entry's title, a title of more than
// TITLE_IN_PATH_BYTES bytes of UTF-8 cut at a character's end and ending in an ellipsis.
// Into a buffer of size units the path is never cut: fit_display_path shortens its middle levels
// and keeps the pack's own title.
inline constexpr std::size_t TITLE_IN_PATH_BYTES = 128;
int get_display_path(const char* pack_id, char16_t* out, std::size_t size);
int get_display_path(const char* pack_id, std::u16string* out);
// The levels (vault login name, each title) joined with "/"; longer than max_units, the middle
// levels from the first below the vault name on give way to one "\u2026" until it fits, the last
// level (the pack's own title) stays whole, and the vault name is cut only when nothing else is left.
std::u16string fit_display_path(const std::vector<std::u16string>& levels, std::size_t max_units);
// target: root "ledrin_catalog" with a copy of the cached catalog.
int copy_catalog(xml* target);
// Entries of pack_type "pack": their number, the sum of their sizes in MiB (raised to 0.1 when
// above 0.00001) and the percentage of the vault quota ("ledrin_quota", megabytes; -1 without quota).
int get_catalog_statistics(int* count, double* megabytes, int* percent);
// target: root "TreeViewMap", one "Node" {pack_id, path, pack_long_id, name} per directory.
int build_tree_view_map(xml* target);

// The entry under the iter_pack or the cur_pack cursor.
enum class Entry { ITER_PACK, CUR_PACK };
int get_entry_type(Entry e, char16_t* out, std::size_t size);
int get_entry_subtype(Entry e, char16_t* out, std::size_t size);
int get_entry_size(Entry e, uint64_t* out);
// The sum of the sizes the pack's file list gives; 10104 (and 0) when a size is 4 GiB or more,
// which no file of a pack can have, or the sum does not fit 64 bits.
int get_entry_files_size(Entry e, uint64_t* out);
int get_entry_created_on(Entry e, SysTime* out);
int get_entry_created_by(Entry e, char16_t* out, std::size_t size);
int get_entry_file_count(Entry e, int* out);
int get_entry_title(Entry e, char16_t* out, std::size_t size);
int get_entry_id(Entry e, char16_t* out, std::size_t size);
int get_entry_path(Entry e, char16_t* out, std::size_t size);
int get_entry_display_path(Entry e, char16_t* out, std::size_t size);
int get_entry_display_path(Entry e, std::u16string* out);
int get_entry_long_path(Entry e, char16_t* out, std::size_t size);
// cur_pack only: "pack_info/compress", 1 when absent.
int get_cur_pack_compress(int* out);

// The selected directory (the root: created_on fails with 10302, title is the vault login name,
// id and path are empty, long path "/").
int get_cur_dir_created_by(char16_t* out, std::size_t size);
int get_cur_dir_created_on(SysTime* out);
int get_cur_dir_title(char16_t* out, std::size_t size);
int get_cur_dir_id(char16_t* out, std::size_t size);
int get_cur_dir_path(char16_t* out, std::size_t size);
int get_cur_dir_display_path(char16_t* out, std::size_t size);
int get_cur_dir_long_path(char16_t* out, std::size_t size);

// The file under the iter_pack_file or cur_pack_file cursor.
enum class EntryFile { ITER_PACK_FILE, CUR_PACK_FILE };
int get_file_size(EntryFile f, uint64_t* out);
int get_file_datetime(EntryFile f, SysTime* out);
int get_file_name(EntryFile f, char16_t* out, std::size_t size);
int get_file_short_name(EntryFile f, char16_t* out, std::size_t size);
int get_file_folder(EntryFile f, char16_t* out, std::size_t size);
int get_file_folder_name(EntryFile f, char16_t* out, std::size_t size);

// ---- Rights -------------------------------------------------------------------------------------
//
// These answer false whenever the cur_user area is closed or no rights record matches (with the
// error code 10304 or 10104): a question that cannot be answered never grants a right.
bool has_admin_right();
bool has_key_manager_right();
// Whether the server lets this session use its server-wide commands (statistics, active users,
// stop, logins, stores and containers): what its last login reply said ("server_admin"), as long
// as the user keeps the administrator right in the current vault.
bool is_server_admin();
bool has_write_right(const char* pack_id, const char* path);
bool can_write_dir(const char* dir_pack_id);
bool can_write_cur_pack();
bool can_edit_user(const char* user_login_name, const char* ledrin_login_name);
bool can_access_ledrin(const char* ledrin_login_name, char access);
bool is_system_ledrin(const char* ledrin_id);
bool is_manager_ledrin(const char* ledrin_id);
bool is_support_ledrin(const char* ledrin_id);
bool is_operator_ledrin(const char* ledrin_id);

// ---- Documents for the user interface -----------------------------------------------------------

int build_cur_user_list(xml* target);
int build_cur_ledrin_list(xml* target);
int copy_login_list(xml* target);
int build_user_list(xml* ledrin_document, xml* target);
int build_ledrin_list(xml* user_document, xml* target);
// Fills target by its root name: "ledrin", "user_list", "user", "ledrin_list", "user_rights",
// "ledrins", "store_catalog", "store"; other roots are left unchanged. Always 0 once the admin
// area is open.
int fill_admin_document(xml* target);

// ---- Other --------------------------------------------------------------------------------------

// Logged in: the server's clock as "date shorttime"; otherwise the empty text.
int get_server_time_text(char16_t* out, std::size_t size);
// "?", four base-64 digits of the process's start minute and the counter digits (least
// significant first): at most 10 characters, in a per-thread buffer valid until the next call.
const char16_t* new_local_id();

// ---- Reply processing ---------------------------------------------------------------------------

// Shows the reply's messages, files its attachments into the document (the catalog merged entry
// by entry), shows its forms (a declined form marked mandatory="yes" closes the main window).
// is_update is false only for the login reply. Keeps the error code.
void process_reply(xml* reply, bool is_update);
// Base64 of the SHA-1 digest of the text: 28 characters (size at least 29).
int make_checksum(const char* text, char* out, std::size_t size);
int get_value_checksum(xml* document, const char* path, char* out, std::size_t size);

// ---- Command outcome ----------------------------------------------------------------------------

// How a command shows a failure: 10316, 10317, 10318, 11101 and the command's own codes with their
// own texts; 11202 and the listed record codes (11003, 11004 for the commands that send records)
// as sequence_text (10319, or 10316 for new_directory); any other code as 10101 "Operation
// failed". A request the program made on its own (UnaskedRequests) shows nothing: the main
// window's status bar tells of a server it cannot reach.
struct ErrorDisplay {
    std::vector<int> own_codes;
    std::vector<int> record_codes;
    uint32_t sequence_text = 10319;
};
void show_command_error(int code, const ErrorDisplay& display);

// The pattern every server command follows. build fills the request made with the command (it
// runs again when the request is repeated after a re-login); send with the progress callback;
// the reply is processed (messages, attachments, forms) whatever the outcome; then on_reply (may
// be empty) reads the command's own results while the reply's attachment files still exist;
// then the attachment files are deleted. On failure: 11203 runs ask_relogin (OK repeats the
// whole command, Cancel returns 1 without a message); any other code is shown with display.
// Returns 0, or 1 with the failure's code.
int run_command(const char* command, const std::function<int(xml& request)>& build,
                const std::function<void(xml& response, int rc)>& on_reply, const ErrorDisplay& display,
                const ProgressFn& progress = {});

// ---- Login, re-login, logout, ping --------------------------------------------------------------

// Before the call the login dialog stores the vault login name and the password as session fields
// of the Config document (the reply's key file is opened with them). The callback (may be empty)
// is polled while the exchange waits for the server; a false answer cancels it (10108).
int login(const char16_t* user_login_name, const char16_t* password, const char16_t* ledrin_login_name,
          const ProgressFn& progress = {});
int relogin(const char16_t* password, const ProgressFn& progress = {});
// The re-login dialog (UiHooks::relogin): 0 when the session was renewed (repeat the request); 1
// when the user gave up (the main window is asked to close). Inside an UnaskedRequests scope it
// shows nothing and returns 1 at once: the request fails quietly and the re-login is left
// pending. Either answer of the dialog settles a pending re-login too.
int ask_relogin();
// Marks the requests made while it lives as the program's own, nothing the user asked for (the
// status timer's refresh): a failure of one opens no message box, and one that finds the session
// gone opens no dialog that could take keys
// meant for another window or stop a job that pumps messages below it. The program offers the
// pending re-login itself once the user is free; a request of the user's own asks at once.
// Scopes nest.
class UnaskedRequests {
public:
    UnaskedRequests();
    ~UnaskedRequests();
    UnaskedRequests(const UnaskedRequests&) = delete;
    UnaskedRequests& operator=(const UnaskedRequests&) = delete;
};
// A request of the program's own found the session gone and no re-login has been asked since
// (a login or a logout ends it too).
bool relogin_pending();
// Ends the session (the server is told) and wipes what the login brought into memory: the vault
// key, the session fields of the Config document (the password among them) and the request
// layer's session.
void logout();
void ping(const ProgressFn& progress = {});

// ---- Directory commands -------------------------------------------------------------------------
//
// Each follows run_command and shows its own failure; a closed area (10304) or a missing id (10302)
// is shown as "Operation failed". The server answers every change with its full catalog.

// A directory titled title under the selected directory (catalog and cur_dir areas); its new id
// (UTF-8, cut to size) goes to out_pack_id when given. The title travels encrypted with the vault
// key: without a key held nothing is sent (err::NO_LEDRIN_KEY).
int new_directory(const char16_t* title, char* out_pack_id, std::size_t size);
// Moves the directory pack_id below the directory destination (empty: the root). Moving it into
// the directory that holds it, into itself or below itself returns 1 with 11445 before anything
// is sent, and an id missing from the catalog returns 1 at once; neither shows a message.
int move_directory(const char* pack_id, const char* destination);
// move_directory for the selected directory (cur_dir area; the root cannot be moved: 10302).
int move_cur_directory(const char* destination);
// Deletes the selected directory and everything in it (cur_dir area; the root: 10302).
int delete_directory();
// Gives the selected directory a new title (cur_dir area).
int rename_directory(const char16_t* title);

// ---- Pack commands and rights of packs and directories ------------------------------------------
//
// new_pack, get_pack, replace_pack, rename_pack, move/copy, delete, the right documents. Each
// follows run_command and shows its own failure; a closed area (10304) or a missing id (10302)
// is shown as "Operation failed". Pack ids are UTF-8; an empty destination id means the root.

// Asks the server for the whole catalog (merged by the reply processing).
int get_ledrin_catalog();
// Uploads a finished pack file (built with get_pack_key) into the directory parent: null the
// selected one, empty the root, else the entry with that id (one missing from the catalog
// returns 1 at once, nothing shown). subtype is sent when not null. The pack file is deleted
// after the command (when it lies in the temporary or working folder), also after a failure;
// after a re-login the same file is sent again. made (may be null): the caller's note of the
// pack file it made; the file is then taken away only through it, so a file another program put
// under the name meanwhile is kept.
int new_pack(const char16_t* pack_file, const char* parent, const char16_t* subtype,
             const ProgressFn& progress = {}, MadeFile* made = nullptr);
int delete_pack(const char* pack_id);
int delete_cur_pack();
// Moves or copies the pack pack_id into the selected directory (cur_dir area), or the selected
// pack into destination (cur_pack area). Into the directory that already holds it: 1 with 11445,
// nothing sent or shown.
int move_pack(const char* pack_id);
int move_cur_pack(const char* destination);
int copy_pack(const char* pack_id);
int copy_cur_pack(const char* destination);
// Downloads the selected pack into a temporary file whose path goes to out (size units); the
// caller owns the file.
int get_pack(char16_t* out, std::size_t size, const ProgressFn& progress = {});
// Replaces the bytes of the selected pack with a finished pack file (deleted as for new_pack).
int replace_pack(const char16_t* pack_file, const ProgressFn& progress = {}, MadeFile* made = nullptr);
// Gives the selected pack a new title (the rest of its pack information goes back unchanged).
int rename_pack(const char16_t* title);
// The rights document of the selected directory (not the root: 10302) or pack into target (root
// "pack_right": created_by, user* {user_id, user_login_name, user_name, right}, and type, title,
// path_with_names added here).
int get_directory_right(xml* target);
int get_pack_right(xml* target);
// Sends the edited rights document (its changed rights marked) for the selection.
int modify_directory_right(xml* pack_right);
int modify_pack_right(xml* pack_right);

// (end of the pack commands)

// ---- Vault and user administration --------------------------------------------------------------
//
// The records of vaults, users and their rights, and users' passwords. Records travel as
// documents: "ledrin" (a vault), "user" and "rights" (a user's rights, one "user_rights" per
// vault); change requests carry the dialogs' change markers. Each command follows run_command and
// shows its own failure; a closed area (10304) or a missing argument (10102) shows "Operation
// failed". Ids written to outputs are UTF-16, cut to size.

// The current vault's full record into target (cur_ledrin area).
int get_ledrin_data(xml* target);
// The logged-in user's own password (cur_user area). A key file holding the vault key under the
// new password goes with it, which later logins bring back: without a key held nothing is sent
// (err::NO_LEDRIN_KEY, shown with its own text).
int modify_user_password(const char16_t* old_password, const char16_t* new_password);
// A new vault from its record (admin area); its id goes to out when given.
int new_ledrin(xml* ledrin, char16_t* out_ledrin_id, std::size_t size);
int modify_ledrin_data(xml* ledrin);
int delete_ledrin(const char16_t* ledrin_login_name);
// A new user of the vault from the user and rights documents (admin area); the id goes to out
// when given.
int new_user(const char16_t* ledrin_login_name, xml* user, xml* rights, char16_t* out_user_id, std::size_t size);
// Makes the user add_user_login_name of the vault add_ledrin_login_name a user of the vault
// ledrin_login_name too.
int add_user(const char16_t* ledrin_login_name, const char16_t* add_ledrin_login_name,
             const char16_t* add_user_login_name);
// A user's record and rights into the two targets (admin area).
int get_user_data(const char16_t* user_login_name, const char16_t* ledrin_login_name, xml* user_target,
                  xml* rights_target);
int modify_user_data(xml* user);
int modify_user_rights(const char16_t* user_id, xml* rights);
int delete_user(const char16_t* user_login_name, const char16_t* ledrin_login_name);
int suspend_user(const char16_t* user_login_name, const char16_t* ledrin_login_name);
int permit_user(const char16_t* user_login_name, const char16_t* ledrin_login_name);
// Clears the user's count of failed logins.
int reset_user_password(const char16_t* user_login_name, const char16_t* ledrin_login_name);
// Sets another user's password (admin area) with a key file of the held vault key under it. Only
// for the current vault (the only key held) and only with a key held: otherwise nothing is sent
// (err::NO_LEDRIN_KEY, shown with its own text).
int init_user_password(const char16_t* user_login_name, const char16_t* ledrin_login_name,
                       const char16_t* new_password);
// The vaults the server lets the user administer into target (root "ledrins", one "ledrin"
// {ledrin_id, ledrin_login_name, client_name, suspended} each); also kept as
// "DataMan/admin/ledrins" for fill_admin_document (admin area).
int get_all_ledrins(xml* target);

// (end of the vault and user administration)

// ---- Server administration ----------------------------------------------------------------------
//
// Statistics, logins, stopping the server, stores and containers, the event log. Each needs the
// admin area open (else 10304, shown as "Operation failed") and follows run_command.

// The parts of the statistics cache a mask names: any of 0x1f "DataMan/admin/Stat", 0x20
// "DataMan/admin/ActiveUsers", 0x40 "DataMan/admin/server_status".
constexpr unsigned ADMIN_CACHE_STAT = 0x1f;
constexpr unsigned ADMIN_CACHE_ACTIVE_USERS = 0x20;
constexpr unsigned ADMIN_CACHE_SERVER_STATUS = 0x40;
// True when every part the mask names is cached (a mask naming none: true).
bool is_admin_cached(unsigned mask);
// Removes "Stat" only when all five bits 0x1f are set, "ActiveUsers" for 0x20, "server_status"
// for 0x40. Always 0.
int clear_admin_cache(unsigned mask);
// A null target refreshes the cache from the server; a target is answered from the cache when the
// part is cached (no request) and becomes root "Stat", "ActiveUsers" or "server_status" with a
// copy of it. A request meeting a running exchange fails with 10403 and shows nothing.
int get_todays_statistics(xml* target);
int get_active_users(xml* target);
int get_server_status(xml* target);
// "stop": the server's answer 11000 counts as success (0, nothing shown).
int stop();
int enable_logins(bool enable);
// Stores and containers; the server answers each with the store catalog, which the reply
// processing files as "DataMan/admin/store_catalog". store: root "store"; container: root
// "container" (each sent as a compressed, encrypted document).
int new_store(xml* store);
int delete_store(const char* store_id);
int modify_store(const char* store_id, const char16_t* store_name);
int new_container(const char* store_id, xml* container);
int delete_container(const char* store_id, const char* container_id);
int modify_container(const char* store_id, const char* container_id, const char16_t* container_name);
int set_as_primary_container(const char* store_id, const char* container_id);
// A null or empty store id checks every store.
int check_store_consistency(const char* store_id);
// target: root "store_catalog", the catalog the server sent.
int get_store_catalog(xml* target);
// The event log of the days from..to (both set to their date at 00:00:00 in place) for the vault
// and the user (null or empty: all users), written into result_file as UTF-8 text, one event a
// line: server time, user, event and status separated by tabs (see write_log_text). A result
// file that cannot be created or written fails with its code (and a message), leaving no file.
int get_log(const char16_t* result_file, const char16_t* ledrin_login_name, const char16_t* user_login_name,
            SysTime* from, SysTime* to);
// The conversion of get_log from a "logfile" document: each "logfile/log" {d, u, m, ul, dl, t,
// tc, e} becomes one line of four fields. A tab, line break, carriage return or backslash inside
// a field is written as "\t", "\n", "\r" or "\\", so every event stays one line of four
// columns. 0, or 1 (10305 not created, 10310 not written) with no file left behind.
// A refused login (no user id) names the login name that was tried as its user. The server's own
// texts of a ban ("banned after N wrong passwords in a row, the last from ADDRESS") and of a
// folded count ("N more refused logins|requests from ADDRESS in S s") are shown in the chosen
// language, a ban with its own status; any other text of an event with a command follows the
// command's name.
int write_log_text(xml& logfile, const char16_t* path);
// The text id of a command's display name ("get_active_users": 26670 "Get active users"), the
// name History and the Errors bar show; 0 for a name the table does not know.
uint32_t command_text_id(std::string_view command);

// (end of the server administration)

// ---- Vault key (the key files themselves: VaultKey.h) -------------------------------------------

// 0; -1 when the key (UTF-8) is not exactly 32 bytes (nothing changes); null or empty clears
// (the held key and the plain copy get_ledrin_key(nullptr) gave are wiped). The key is the one
// the login's reply brought: a login starts without one and a logout wipes it.
int put_ledrin_key(const char* key);
bool has_ledrin_key();
// The key in plain in buffer (33 bytes) or, when null, in a per-thread buffer valid until the
// next such call; the empty text when no key is held. Callers wipe their buffer after use.
const char* get_ledrin_key(char* buffer);
// The key for pack encryption: 10304 when the cur_ledrin area is closed, 10103 when size < 33,
// and err::NO_LEDRIN_KEY (text: no vault key held) when no key is held: packs are never made or
// opened with the built-in key.
int get_pack_key(char* out, std::size_t size);
int get_pack_key_wide(char16_t* out, std::size_t size);
// Key files of the vault key (see VaultKey.h for the format).
int write_key_file(const char16_t* ledrin_login_name, const char16_t* path, const char* key, const char* password);
int read_key_file(const char16_t* ledrin_login_name, const char16_t* path, char* out, std::size_t size,
                  const char* password);
int load_key_file(const char16_t* ledrin_login_name, const char16_t* path, char16_t* out, std::size_t size,
                  const char16_t* password);
int save_key_file_as(const char16_t* ledrin_login_name, const char16_t* target, const char16_t* key,
                     const char16_t* password);
bool has_ledrin_key_stamp();
// The command "set_ledrin_key" for a vault that has no key yet; the key is held only once the
// server has taken its stamp.
int set_ledrin_key(const char16_t* key);
// A new random key (size at least 33; 10102 otherwise or when the generator fails).
int new_ledrin_key(char16_t* out, std::size_t size);

} // namespace DataMan

namespace err {
// "No ledrin key is held. Packs cannot be encrypted or decrypted."
enum : int { NO_LEDRIN_KEY = 10322 };
// "The pack lists too many files for the vault server. Split it into smaller packs."
enum : int { PACK_INFO_TOO_LARGE = 10324 };
} // namespace err
