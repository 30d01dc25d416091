// The module state of DataMan and the helpers its source files share (not for other callers).
#pragma once

#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <string>

namespace DataMan::detail {

using handle_t = xml::handle_t;
constexpr handle_t NONE = xml::NO_HANDLE;

struct State {
    xml doc{0};
    bool logged_in = false;
    bool comm_ready = false;
    int server_time_offset = 0;
    // The depth of UnaskedRequests scopes; a re-login one of their requests needed and nobody
    // has asked for yet.
    int unasked_depth = 0;
    bool relogin_pending = false;
    // The last exchange could not open a connection to the server (the next one that reaches
    // it ends this; so do a login and a logout).
    bool server_unreachable = false;

    // Areas.
    bool cur_ledrin_open = false, cur_user_open = false, catalog_open = false, admin_open = false;
    bool cur_dir_open = false, cur_pack_open = false, cur_pack_file_open = false;
    bool iter_pack_open = false, iter_pack_file_open = false;

    // Cursors into doc.
    handle_t cur_ledrin = NONE;      // DataMan/cur_ledrin/ledrin
    handle_t cur_user = NONE;        // DataMan/cur_user/user
    handle_t catalog = NONE;         // DataMan/cur_ledrin/ledrin_catalog
    handle_t rights = NONE;          // DataMan/cur_user/rights
    handle_t iter_pack = NONE, iter_pack_file = NONE;
    handle_t cur_dir = NONE, cur_pack = NONE, cur_pack_file = NONE;
    handle_t admin_ledrin = NONE;    // DataMan/admin/ledrin
    handle_t admin_user = NONE;      // DataMan/admin/user
    handle_t admin_rights = NONE;    // DataMan/admin/user_rights

    std::string cur_dir_id, cur_pack_id, iter_pack_id;

    // The vault key, each byte XOR VAULT_KEY_MASK; key_held says whether there is one.
    bool key_held = false;
    std::string key_ledrin; // login name of the vault the key belongs to ("" unknown)
    unsigned char masked_key[LEDRIN_KEY_SIZE] = {};
    char key_buffer[LEDRIN_KEY_SIZE] = {};

    // Local ids.
    bool local_id_ready = false;
    char16_t local_id_digits[5] = {};
    unsigned local_id_counter = 0;
    char16_t local_id[11] = {};

    ~State();
};

State& st();

// The pack entries of a vault catalog, from the catalog's element.
constexpr const char* ENTRIES = "ledrin_catalog/pack";

// UTF-8 form of a text; empty for none.
inline std::string utf8(const char16_t* text) { return text ? u16_to_utf8(text) : std::string(); }

// Where the login reply's "server_admin" is kept ("yes" or "no").
constexpr const char* SERVER_ADMIN_PATH = "DataMan/session/server_admin";

// Closes a cursor of the document and forgets it.
void close_cursor(handle_t& h);
// Every cursor closed, every area flag and selection cleared.
void reset_cursors();
// A new document with the root "DataMan" and the vault login name in the current vault record,
// the cur_ledrin cursor open, everything else reset; marks the user logged in.
void begin_session(const char* ledrin_login_name);
// Every cursor and area closed, the document emptied, logged out.
void end_session();
// Opens h on path of the document (closing it first); 0/1.
int open_cursor(handle_t& h, const char* path);

// Error code kept across a block.
using ::KeepErrorCode;

// The text of path from handle h of doc: false (and "") when missing or not text.
bool read_text(xml& doc, handle_t h, const char* path, std::string* out);
std::string text_or_empty(xml& doc, handle_t h, const char* path);
// A decimal count (leading blanks allowed): 0 when there is none, UINT64_MAX when too large.
uint64_t parse_u64(const std::string& text);

using ::fail;
// A failed precondition of a command, shown like any other unexpected code; 1 with the code.
int refuse(int code, const ErrorDisplay& display);

// Catalog paths: "/" + id for the root's entries, else path + "/" + id.
std::string long_path_of(const std::string& path, const std::string& id);
// The "path" of the catalog entry with the id (the catalog cursor moves there); false (error
// code of the lookup) when it is missing.
bool entry_path(const std::string& id, std::string* out);
// The selected directory's long path ("/" for the root).
std::string cur_dir_long_path();

// Writes bytes into a new temporary file and appends it to the request as an attachment of the
// type; 0/1 (nothing left behind on failure).
int attach_temp(xml& request, const char* type, const std::string& bytes);
// The pack information (compact text) encrypted with the vault key as the "pack_info"
// attachment; without a key held nothing is attached (err::NO_LEDRIN_KEY).
int attach_pack_info_text(xml& request, const std::string& text);

// A message box with plain text, the program's name as caption.
void show_text(const char16_t* text, unsigned type);
void show_text_id(uint32_t id, unsigned type);
// A failed connection: "Connection open error." followed by the server and port that were tried
// and what to check (CONNECTION_OPEN_WHERE) when the program's table has that text.
void show_connection_open_error(unsigned type);
constexpr uint32_t CONNECTION_OPEN_WHERE = 10330;
// After an exchange (rc and its error code): whether it reached the server. A refused second
// exchange and a cancelled one say nothing about the server and change nothing.
void note_server_reach(int rc, int code);

} // namespace DataMan::detail
