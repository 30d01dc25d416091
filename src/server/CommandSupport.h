// What every command handler of the server shares: reading request fields and attachments,
// attaching documents to the reply, the vault catalog's entries, and the command tables that
// handle_request dispatches through.
#pragma once

#include "Crypt/Pack.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "server/Commands.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>

class xml;

namespace server {

class VaultCatalog;
class CatalogChange;
struct CatalogEntry;

constexpr std::size_t COMMAND_MAX = 64;
// The event log's text id for a request that named no command ("Unknown command").
constexpr uint32_t TEXT_UNKNOWN_COMMAND = 26711;
constexpr std::size_t FIELD_MAX = 256;
constexpr std::size_t PATH_MAX_CHARS = 4096;
// A pack's information (its title and file table) and a directory's (its title only).
constexpr std::size_t PACK_INFO_MAX = PACK_INFO_TEXT_MAX;
constexpr std::size_t DIRECTORY_INFO_MAX = 64 * 1024;
constexpr std::size_t ID_MAX = 19;
// The entries of a vault catalog.
constexpr const char* ENTRIES = "ledrin_catalog/pack";

// Who sends a request: the session's user and vault (checked against the session table).
struct Caller {
    std::string user_id, ledrin_id, session_id;
};

// One command: its body element's name and its handler. The handler sets the reply's code (0 is
// the default) and whatever the reply carries.
using CommandHandler = void (*)(ServerContext&, const Caller&, Request&, Reply&);
struct CommandEntry {
    const char* name;
    CommandHandler handler;
};

// The command groups; each lives in a file of its own.
std::span<const CommandEntry> directory_commands();
std::span<const CommandEntry> pack_commands();
std::span<const CommandEntry> ledrin_commands();
std::span<const CommandEntry> admin_commands();

// An optional text field of the request (empty when absent); false when it is longer than max.
bool field(xml& doc, const char* path, std::string* out, std::size_t max = FIELD_MAX);
// 1 to 18 decimal digits.
bool digits_only(const std::string& s);
// Letters, digits and '-', 1 to ID_MAX characters: the form of pack, vault and user ids.
bool id_valid(const std::string& id);
// The bytes of the request's attachment of that type; false when there is none or it is larger
// than max.
bool attachment_text(Request& r, const char* type, std::string* out, std::size_t max);
// An encrypted pack information: Base64 text.
bool pack_info_valid(const std::string& s);

// Attaches a document as plain text (the client reads plain documents too).
int attach_document(Reply& reply, const char* type, xml& doc);
// The user's key file from the store, attached as it is; nothing when the store has none.
int attach_key_file(Reply& reply, const std::string& user_id);
// The vault's catalog as "ledrin_catalog" (a plain document: the connection protects it), as far
// as the user may see it.
int attach_catalog(Reply& reply, Accounts& accounts, const std::string& user_id, const std::string& ledrin_id);
// Runs f on the caller's vault catalog (held meanwhile); f answers 0 or a reply code. 11201 when
// the catalog cannot be read.
int on_catalog(const Caller& c, const std::function<int(VaultCatalog&)>& f);

// Long paths: "/" + id for the root's entries, else path + "/" + id.
std::string long_path_of(const std::string& path, const std::string& id);
// Whether path is dir or lies below it.
bool below(const std::string& path, const std::string& dir);
// A field of the entry the catalog's cursor stands on.
std::string entry_field(xml& cat, const char* name);
// With the catalogs' lock held, runs f on the caller's vault catalog and puts a code it answers
// (or 11201 when the catalog cannot be read) into the reply.
void change_catalog(ServerContext& ctx, const Caller& c, Reply& reply, const std::function<int(VaultCatalog&)>& f);
// The vault's quota: its packs' bytes, or the text its catalog may carry.
constexpr int CODE_CATALOG_FULL = 11444;

// finish_change with one entry added or replaced; 0 (f's answer for change_catalog).
int put_entry(ServerContext& ctx, const Caller& c, VaultCatalog& v, CatalogEntry e, Reply& reply);
// Deletes a store file the catalog no longer names (one that cannot be removed is only left over).
void drop_store_file(const std::string& name);
// Applies the change to the catalog and attaches the catalog, as far as the caller may see it, to
// the reply (11201 when the change cannot be made durable, or attaching fails; 11444 when it would
// grow the catalog beyond ServerContext::catalog_max). True when the change was made.
bool finish_change(ServerContext& ctx, const Caller& c, VaultCatalog& v, const CatalogChange& change, Reply& reply);
// The current time as the catalog's dates are written ("created_on").
std::string date_now_text();
// The user's login name (the id when the user has no record).
std::string login_name_of(ServerContext& ctx, const std::string& user_id);

} // namespace server
