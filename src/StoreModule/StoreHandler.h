// The store handler: the server's stores, held as one module-wide store catalog document (root
// "store_catalog", saved as the store file "store-catalog-00.dat").
//
// A store ("store_catalog/store") has a two-digit base-36 id, a size and free space in MiB with a
// byte correction ("undersize": free bytes = free_space * 1 MiB - undersize), and up to
// STORE_MAX_CONTAINERS containers (DirContainer.h), each a full copy of the store's files, one of
// them primary. A store file name ends its base name (before the extension) with "-" and the
// store id, as in "admin-00.ldk"; only names that store_file_name_valid() accepts are stored.
//
// Only pack files (".pck") count against a store's size: the store's own books are never refused
// for it (10314), only for a disk that is really full.
//
// Writing a file puts it into every container of its store at once: each container gets a
// working copy "<name>-$", the local file is read once in pieces of 1 MiB that go to every
// container, the copies are flushed to disk and then renamed over the old files, so a reader
// sees either the old or the new file. Reading takes the primary copy and falls back to the
// other containers, repairing the store from the copy that was read.
//
// The pack counter lives in the catalog ("pack_id_counter", saved with the catalog every 100
// ids) and in the machine setting "PackId" (written for every id); init takes the larger.
//
// Every change of the catalog is followed by a space update and a save of the catalog into the
// store. The module is locked: any thread may call it.
//
// Functions return 0 on success and 1 on failure after set_error_code(): 11460 unknown store id,
// 11461 unknown container id, 11462 too few containers left, 11002 invalid new store or
// container, 10105 more containers than a store can keep, 10306 a store that still holds files,
// 10305 a container that cannot be created, 10314 store full, 10102 an invalid file name or id.
#pragma once

#include "xml/xml.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* STORE_CATALOG_FILE = "store-catalog-00.dat";
constexpr int STORE_MAX_CONTAINERS = 7;
// The machine settings key of the server's values ("Port", "PrimaryContainer", "PackId").
constexpr const char16_t* SERVER_SETTINGS_KEY = u"Software\\Morvane Kft\\OsmundelServer\\Settings";

// The accounting of a write that replaces old_size bytes by new_size bytes (a deletion has
// new_size 0): undersize U grows by the difference; whole mebibytes beyond +1 MiB move out of
// free_mb, and a deficit beyond -1 MiB returns whole mebibytes (rounded up, U keeping the
// complement). free_mb never goes below 0.
void store_space_account(int64_t* free_mb, int64_t* undersize, int64_t old_size, int64_t new_size);

namespace StoreHandler {

// Creates the catalog from the primary container of the configuration (g_config
// "main_store/container[0]/path"), checks that the configured primary is the catalog's primary
// of store "00" (10104), that every container exists and can be written, refreshes the space,
// saves the catalog into the store and synchronises the pack counter.
int init();
// Releases the catalog (always 0).
int exit();

// With may_link the store may keep the local file itself as one of its copies (a second name of
// it): for a local file that nobody writes again.
int put_store_file(const char16_t* local, const char* name, bool may_link = false);
int get_store_file(const char16_t* local, const char* name);
// The store file in its primary container, opened for reading (a descriptor the caller closes).
// A store file is replaced by renaming a new one into its place, so the open file keeps the
// bytes it had; the caller reads them without the store's lock.
int open_store_file(const char* name, int* fd);
// The number of containers (copies) of the store a file name belongs to (0 for an unknown one),
// and the copy in the container at index (0 to that number - 1) into local, without repairs.
int store_file_copies(const char* name);
int get_store_file_copy(const char16_t* local, const char* name, int index);
int delete_store_file(const char* name);
// Moves the store file out of the store to local (a new name; an existing file is never replaced)
// so that a power cut never loses it: the copy of the primary container (or, when that cannot be
// moved, of the next container) is renamed to local when both lie on one file system, else copied
// and synced before it is deleted (file_move_synced); then the other copies go and the space
// is accounted. When no copy can be moved the store keeps the file (1 with the error code).
int take_store_file(const char16_t* local, const char* name);
int get_store_file_size(const char* name, uint64_t* size);
bool store_file_exists(const char* name);

// store: a document with root "store" (its "store_size" in MiB, 5 to 1,048,576, and 1 to 7
// "container" elements whose "path" passes container_path_valid()). The store gets the first
// free id and is appended; its containers are created (an existing folder is refused).
int new_store(xml* store);
int delete_store(const char* store_id);
int modify_store(const char* store_id, const char* name);
// container: a document with root "container" whose "path" passes container_path_valid(); it is
// created and filled with a copy of the primary container.
int new_container(const char* store_id, xml* container);
int delete_container(const char* store_id, const char* container_id);
int modify_container(const char* store_id, const char* container_id, const char* name);
int set_as_primary_container(const char* store_id, const char* container_id);

// The names of the files in the primary container of every store (working copies "-$" left out).
int list_store_files(std::vector<std::string>* names);

int update_store_space();
// Saves the catalog into the store; the temporary file is deleted.
int save_catalog();
// Refreshes the space and saves the catalog (compressed, encrypted with the built-in key) into a
// new temporary file whose path goes to out (size units); the caller deletes it.
int save_catalog_to_temp(char16_t* out, std::size_t size);
int copy_catalog(xml* target, bool refresh);
// The catalog in the standard text form, a new text (release with mem_free).
int get_catalog_text(char** out, bool refresh);
int sync_pack_id_counter();

// The next pack id into out (at least PACK_ID_SIZE bytes): store_index 0 to 1295, -1 (the store
// with the most free space other than "00", or "00" when that one has below 16 MiB and "00"
// more) or PACK_ID_PLAIN (no store suffix). Ids whose pack file exists already are skipped.
int new_pack_id(char* out, std::size_t size, int store_index);
int new_plain_pack_id(char* out, std::size_t size);
// Compares the containers of one store (or of all stores for a null or empty id) with the files
// the store must hold and copies missing or differing copies from a sound one. Temporary copies
// are deleted.
int check_store_consistency(const char* store_id);

} // namespace StoreHandler
