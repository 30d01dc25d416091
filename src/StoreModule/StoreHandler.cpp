/*
 * Keeps the store catalog, an XML document read at init from the main store's first configured
 * container, in one process-wide object guarded by a recursive mutex. Maps each store file name to
 * its store and the store's containers, each of which holds one copy of the file. Reads go to the
 * primary container and fall back to the others. Writes reach every container through working
 * copies that are renamed over the old files, and the store's space figures are kept as they go.
 * Store and container changes edit the catalog, recompute space and save the catalog back as a
 * store file through put_store_file. The file also hands out pack ids from a counter kept in both
 * the catalog and the machine settings, and it restores missing or differing copies between
 * containers.
 */
#include "StoreModule/StoreHandler.h"

#include "Crypt/AesFile.h"
#include "StoreModule/DirContainer.h"
#include "StoreModule/PackId.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "Sys/SysTime.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "Win/WinSettings.h"
#include "xml/MemBuf.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Space is booked as whole MiB of free space (free_space) plus a byte remainder (undersize). MIB
// converts between the two.
constexpr int64_t MIB = 1048576;
constexpr std::size_t PIECE = 1048576;
// The catalog is saved compressed and encrypted.
constexpr unsigned SAVE_MODE_3 = xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT;

// Guards g_catalog and the reservations in g_writes. It is recursive because locked operations
// call others that lock again: commit_change reaches save_catalog_to_temp and put_store_file, and
// new_pack_id reaches store_file_exists.
std::recursive_mutex g_mutex;
// Null before init and after exit. Without a loaded catalog, operations fail in have_catalog with
// BAD_PARAMETER.
std::unique_ptr<xml> g_catalog;

using Lock = std::lock_guard<std::recursive_mutex>;

// A handle of the catalog, closed when the guard goes.
class Handle {
public:
    Handle() = default;
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Moving empties the source, so only one guard closes the handle. The vector of Handle in
    // check_store_consistency relies on this.
    Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = xml::NO_HANDLE; }
    // Closes any handle held before. On failure the guard stays empty (NO_HANDLE), and its
    // destructor then does nothing.
    int open(xml::handle_t from, const char* path)
    {
        close();
        xml::handle_t h = xml::NO_HANDLE;
        if (g_catalog->open_handle(&h, from, path) != 0)
            return 1;
        h_ = h;
        return 0;
    }
    void close()
    {
        // Checking g_catalog lets a guard still alive after exit() skip the close instead of
        // touching a dropped catalog.
        if (h_ != xml::NO_HANDLE && g_catalog)
            g_catalog->close_handle(h_);
        h_ = xml::NO_HANDLE;
    }
    xml::handle_t get() const { return h_; }
    // The implicit conversion lets a guard be passed straight to catalog and container calls that
    // take an xml::handle_t.
    operator xml::handle_t() const { return h_; }

private:
    xml::handle_t h_ = xml::NO_HANDLE;
};

// Fails when there is no catalog or its root handle is not valid. That covers a failed init and
// the time after exit.
bool have_catalog()
{
    if (g_catalog && g_catalog->is_valid_h0())
        return true;
    set_error_code(err::BAD_PARAMETER);
    return false;
}

// The store element of an id (two base-36 digits); 11460 for any other or unknown id.
int open_store(Handle& store, const char* store_id)
{
    // The id is checked first, so only two base-36 digits ever reach the path query. An unknown
    // store gets the same 11460 as a malformed id.
    if (store_index_from_id(store_id) < 0 ||
        store.open(0, xml::format_path("store_catalog/store[store_id=%s]", store_id)) != 0)
        return set_error_code(11460), 1;
    return 0;
}

int container_count(xml::handle_t store)
{
    // A failed count reads as 0 containers, so every loop over the containers then does nothing.
    int n = 0;
    if (g_catalog->count(store, "store/container", &n) != 0)
        return 0;
    return n;
}

int open_container(Handle& c, xml::handle_t store, int index)
{
    return c.open(store, xml::format_path("store/container[%d]", index));
}

// A container id from outside: digits only.
int open_container_by_id(Handle& c, xml::handle_t store, const char* container_id)
{
    // Only non-empty ids of at most 16 digits reach the query. Null, empty, overlong or non-digit
    // ids fail with 11461, the same code as an id no container has.
    bool ok = container_id && *container_id && std::strlen(container_id) <= 16;
    for (const char* p = container_id; ok && *p; ++p)
        ok = char_is_digit(*p);
    if (!ok || c.open(store, xml::format_path("store/container[__id__=%s]", container_id)) != 0)
        return set_error_code(11461), 1;
    return 0;
}

// Position of the primary container (the first when none is marked).
int primary_index(xml::handle_t store)
{
    // Returns the first container whose primary text is "yes" in any case. When none is marked,
    // the result is 0, the first container.
    int n = container_count(store);
    for (int i = 0; i < n; ++i) {
        char v[16] = {};
        if (g_catalog->get_text(store, xml::format_path("store/container[%d]/primary", i), v, sizeof v) == 0 &&
            str_icmp(v, "yes") == 0)
            return i;
    }
    return 0;
}

// The store id named by a store file name: the last two characters of its base name.
bool store_id_of(const char* name, char id[3])
{
    // Example: "store-catalog-00.dat" loses ".dat" and gives "00". A name without a dot uses its
    // whole text. A base shorter than two characters, such as "a.bc", is refused.
    if (!store_file_name_valid(name))
        return false;
    std::string base = name;
    std::size_t dot = base.rfind('.');
    if (dot != std::string::npos)
        base.resize(dot);
    if (base.size() < 2)
        return false;
    id[0] = base[base.size() - 2];
    id[1] = base[base.size() - 1];
    id[2] = 0;
    return true;
}

int open_store_of_file(Handle& store, const char* name)
{
    // A bad name gives BAD_PARAMETER with a trace line. A store id that names no store gives 11460
    // from open_store.
    char id[3];
    if (!have_catalog())
        return 1;
    if (!store_id_of(name, id)) {
        trace_error("StoreHandler", "Invalid store file name");
        return set_error_code(err::BAD_PARAMETER), 1;
    }
    return open_store(store, id);
}

// With the lock held: the primary container of the store a file name belongs to; 0, or 1 with the
// error code set.
int open_primary_of_file(Handle& pc, const char* name)
{
    // The store guard closes on return. pc stays open in the caller's guard.
    Handle store;
    if (!have_catalog() || open_store_of_file(store, name) != 0)
        return 1;
    return open_container(pc, store, primary_index(store));
}

int64_t get_i64(xml::handle_t h, const char* path)
{
    // The result of get_int is ignored, so a missing or unreadable value reads as 0. The value
    // passes through an int.
    int v = 0;
    g_catalog->get_int(h, path, &v);
    return v;
}

uint32_t get_u32(xml::handle_t h, const char* path)
{
    uint32_t v = 0;
    g_catalog->get_uint(h, path, &v);
    return v;
}

void count_error(xml::handle_t store, int index, const char* field)
{
    // Adds 1 to the container's read_errors or write_errors counter in the catalog. Callers ignore
    // its result.
    g_catalog->add_int(store, xml::format_path("store/container[%d]/%s", index, field), 1);
}

void set_space(xml::handle_t store, int64_t F, int64_t U)
{
    // free_space is an unsigned 32-bit MiB count, so F is capped at 0xFFFFFFFF. After
    // store_space_account, U lies between -MIB and MIB, so it fits an int.
    g_catalog->set_uint(store, "store/free_space", uint32_t(std::min<int64_t>(F, 0xFFFFFFFF)));
    g_catalog->set_int(store, "store/undersize", int(U));
}

// The size of the file's copy in the store's primary container (0 when it cannot be read).
uint64_t primary_file_size(xml::handle_t store, const char* name)
{
    uint64_t size = 0;
    Handle pc;
    if (open_container(pc, store, primary_index(store)) != 0 ||
        ContainerHandler::get_container_file_size(g_catalog.get(), pc, name, &size) != 0)
        size = 0;
    return size;
}

// Deletes the file's copies in every container but the one at index except (-1: every one) and
// gives the store its size back.
void delete_file_copies(xml::handle_t store, const char* name, uint64_t size, int except)
{
    // Copies are deleted container by container and their results are ignored. The size is given
    // back whether or not each delete succeeded.
    int n = container_count(store);
    for (int i = 0; i < n; ++i) {
        Handle c;
        if (i != except && open_container(c, store, i) == 0)
            ContainerHandler::delete_container_file(g_catalog.get(), c, name);
    }
    int64_t F = get_u32(store, "store/free_space");
    int64_t U = get_i64(store, "store/undersize");
    // A delete moves the file's bytes out of U. Example: a 3 MiB file with U = 0 makes U =
    // -3145728. F then grows by 3 and U becomes 0.
    store_space_account(&F, &U, int64_t(size), 0);
    set_space(store, F, U);
}

void now_text(char* out)
{
    SysTime t;
    time_now(&t);
    time_format(&t, out);
}

// The destructor deletes the temporary name only when reserve succeeded, whether or not anything
// was written into it, on every return path.
struct TempFile {
    char16_t path[PATH_BUF_UNITS] = {};
    bool made = false;
    int reserve()
    {
        made = make_temp_file_name(path, PATH_BUF_UNITS) == 0;
        return made ? 0 : 1;
    }
    ~TempFile()
    {
        if (made)
            file_delete(path);
    }
};

// Saves the catalog to a temporary file and writes it as STORE_CATALOG_FILE into every container
// of its store. The put's error code is restored after the temporary file is deleted, because that
// delete may change it.
int save_and_put_catalog()
{
    char16_t temp[PATH_BUF_UNITS];
    if (StoreHandler::save_catalog_to_temp(temp, PATH_BUF_UNITS) != 0)
        return 1;
    int rc = StoreHandler::put_store_file(temp, STORE_CATALOG_FILE);
    int code = get_error_code();
    file_delete(temp);
    if (rc != 0)
        set_error_code(code);
    return rc;
}

// The change of the catalog is followed by a space update and a save.
int commit_change()
{
    StoreHandler::update_store_space();
    return save_and_put_catalog();
}

// Under the lock, opens a store's container and runs change(store, container); when that
// answers 0, closes both and commits the catalog.
template <class Change>
int change_container(const char* store_id, const char* container_id, Change change)
{
    Lock lock(g_mutex);
    if (!have_catalog())
        return 1;
    Handle store, c;
    if (open_store(store, store_id) != 0 || open_container_by_id(c, store, container_id) != 0)
        return 1;
    // A non-zero answer leaves the catalog uncommitted. The change sets its own error code, as
    // delete_container's 11462 does.
    if (change(store, c) != 0)
        return 1;
    // Both handles are closed before the commit, not at return.
    c.close();
    store.close();
    return commit_change();
}

std::string normalised_lower(const char16_t* path)
{
    char16_t buf[PATH_BUF_UNITS];
    // Uses the path_join form when it succeeds and the raw text otherwise. Trailing '/' is
    // dropped, but a lone "/" is kept, and each byte of the UTF-8 text goes through char_to_lower.
    // So "C:/Store/OsmundelContainer/" and "c:/store/osmundelcontainer" compare equal.
    std::string s = path_join(buf, path) ? u16_to_utf8(buf) : u16_to_utf8(path);
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    for (char& c : s)
        c = char(char_to_lower((unsigned char)c));
    return s;
}

} // namespace

// Keeps F*MIB - U, the free bytes, unchanged while it brings U back to between -MIB and MIB. F is
// clamped at 0 afterwards. Example: F = 100, U = 0, a new 2.5 MiB file (2621440) gives U =
// 2621440, so F = 98 and U = 524288. Deleting that file gives U = -2097152, so F = 100 and U = 0.
void store_space_account(int64_t* F, int64_t* U, int64_t old_size, int64_t new_size)
{
    *U = *U - old_size + new_size;
    if (*U > MIB) {
        *F -= *U / MIB;
        *U %= MIB;
    } else if (*U < -MIB) {
        // When U is negative, whole MiB go back to F. A part MiB r borrows one more MiB and leaves
        // U = MIB - r. Example: U = -1572864 gives F + 2 and U = 524288.
        int64_t d = -*U;
        *F += d / MIB;
        int64_t r = d % MIB;
        if (r > 0) {
            *F += 1;
            *U = MIB - r;
        } else {
            *U = 0;
        }
    }
    if (*F < 0)
        *F = 0;
}

namespace {

// Whether a file's bytes are held against the store's logical size: pack files only.
bool counts_against_size(const char* name)
{
    std::size_t n = std::strlen(name);
    // Only names ending in ".pck" (any case) and longer than the suffix count.
    return n > 4 && str_icmp(name + n - 4, ".pck") == 0;
}

} // namespace

namespace StoreHandler {

int init()
{
    Lock lock(g_mutex);
    // A new catalog object replaces any earlier one, so calling init again drops the catalog
    // loaded before.
    g_catalog = std::make_unique<xml>(0);
    // The catalog file is read from the first container configured for the main store. An empty
    // path, or one that cannot form a layout path, gives BAD_PARAMETER.
    std::u16string primary = utf8_to_u16(g_config.get_string("main_store/container[0]/path"));
    char16_t path[PATH_BUF_UNITS];
    if (primary.empty() || !DirContainerHandler::make_file_path(primary.c_str(), STORE_CATALOG_FILE, path, PATH_BUF_UNITS))
        return set_error_code(err::BAD_PARAMETER), 1;
    if (g_catalog->load_from_encrypted_file_h0(path, "store_catalog", nullptr) != 0)
        return 1;
    // The main store's configured primary folder must equal the catalog's primary folder of store
    // "00", compared by normalised_lower. An empty configured path or any difference gives
    // BAD_DATA.
    std::u16string configured = utf8_to_u16(g_config.get_string("main_store/container[primary=yes]/path"));
    char16_t in_catalog[PATH_BUF_UNITS] = {};
    g_catalog->get_wide_text_h0("store_catalog/store[store_id=00]/container[primary=yes]/path", in_catalog,
                                PATH_BUF_UNITS);
    if (configured.empty() || normalised_lower(configured.c_str()) != normalised_lower(in_catalog))
        return set_error_code(err::BAD_DATA), 1;
    int stores = 0;
    g_catalog->count_h0("store_catalog/store", &stores);
    // Every container of every store must exist and pass the write check of check_container. The
    // first failure ends init with its error, and the loaded catalog stays in place.
    for (int s = 0; s < stores; ++s) {
        Handle store;
        if (store.open(0, xml::format_path("store_catalog/store[%d]", s)) != 0)
            return 1;
        int n = container_count(store);
        for (int i = 0; i < n; ++i) {
            Handle c;
            if (open_container(c, store, i) != 0)
                return 1;
            if (!ContainerHandler::container_exists(g_catalog.get(), c)) {
                trace_error("StoreHandler::init", "Container not found");
                return set_error_code(err::NOT_EXIST), 1;
            }
            if (ContainerHandler::check_container(g_catalog.get(), c) != 0) {
                trace_error("StoreHandler::init", "Container write error");
                return 1;
            }
            // The files of every container are the service account's alone, also those written
            // before containers were kept private.
            char16_t folder[PATH_BUF_UNITS] = {};
            g_catalog->get_wide_text(c, "container/path", folder, PATH_BUF_UNITS);
            // A folder that cannot be made private is only traced, and the start goes on.
            if (tree_make_private(u16_to_utf8(folder).c_str()) != 0)
                trace_error("StoreHandler::init", "Container %s not made private", u16_to_utf8(folder).c_str());
        }
    }
    update_store_space();
    // The catalog is saved only to keep its space figures current: a disk too full for that
    // (the read of the store went well) does not stop the start.
    if (save_and_put_catalog() != 0) {
        // The save's code is read before the store and statistics calls, which may change it.
        // free_mb stays 0 when those fail, so the disk-full note then appears as well.
        int code = get_error_code();
        std::string folder = u16_to_utf8(primary.c_str());
        uint32_t free_mb = 0;
        Handle store, pc;
        if (open_store(store, "00") == 0 && open_container(pc, store, primary_index(store)) == 0)
            ContainerHandler::get_container_statistics(g_catalog.get(), pc, nullptr, &free_mb, nullptr, nullptr, nullptr);
        trace_error("StoreHandler::init", "%s: the store catalog not saved (error %d)%s", folder.c_str(), code,
                    free_mb == 0 ? "; disk full" : "");
    }
    // A counter that cannot be synced is only traced, and init still answers 0.
    if (sync_pack_id_counter() != 0)
        trace_error("StoreHandler::init", "the pack counter not saved (error %d)", get_error_code());
    return 0;
}

int exit()
{
    // After this, have_catalog fails, so later calls return 1.
    Lock lock(g_mutex);
    if (g_catalog)
        g_catalog->clear();
    g_catalog.reset();
    return 0;
}

namespace {

// Writes of store files run without the module's lock while their bytes are copied. Two writes
// of one name take turns (they share the working copy), and the bytes of writes in progress
// count as used when the next write checks a store's free space.
class WritesInProgress {
public:
    void begin_name(const std::string& name)
    {
        // Blocks until no other write holds this name, then claims it. This lets writes of one
        // name take turns over their shared working copy.
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return names_.count(name) == 0; });
        names_.insert(name);
    }
    void end_name(const std::string& name)
    {
        std::lock_guard<std::mutex> g(m_);
        names_.erase(name);
        // Wakes every waiter. Each one rechecks its own name in the wait predicate.
        cv_.notify_all();
    }
    // Called with the module's lock held.
    uint64_t reserved(const std::string& store) { return reserved_[store]; }
    // reserve and release adjust the bytes booked per store id. reserved() on an unknown store
    // creates an entry of 0.
    void reserve(const std::string& store, uint64_t n) { reserved_[store] += n; }
    void release(const std::string& store, uint64_t n) { reserved_[store] -= n; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::set<std::string> names_;
    std::map<std::string, uint64_t> reserved_;
};

WritesInProgress g_writes;

class NameTurn {
public:
    // The name is claimed for the guard's lifetime, so it is freed on every return of
    // put_store_file, including through fail.
    explicit NameTurn(const char* name) : name_(name) { g_writes.begin_name(name_); }
    ~NameTurn() { g_writes.end_name(name_); }
    NameTurn(const NameTurn&) = delete;
    NameTurn& operator=(const NameTurn&) = delete;

private:
    std::string name_;
};

// The folders of a store's containers in order, to see whether they changed meanwhile.
std::vector<std::u16string> container_folders(xml::handle_t store, int n)
{
    // put_store_file compares this before and after its unlocked copy. Equal vectors mean the same
    // folders in the same order, so a record's index still names the folder it was opened in.
    std::vector<std::u16string> out;
    for (int i = 0; i < n; ++i) {
        char16_t path[PATH_BUF_UNITS] = {};
        g_catalog->get_wide_text(store, xml::format_path("store/container[%d]/path", i), path, PATH_BUF_UNITS);
        out.emplace_back(path);
    }
    return out;
}

} // namespace

int put_store_file(const char16_t* local, const char* name, bool may_link)
{
    if (!local || !name)
        return set_error_code(err::BAD_PARAMETER), 1;
    // The turn is taken before this function locks g_mutex, and it is held until return.
    NameTurn turn(name);
    // For example, "store-catalog-00.dat" is written through "store-catalog-00.dat-$" in each
    // container.
    const std::string temp_name = std::string(name) + STORE_TEMP_SUFFIX;
    char sid[3] = {};
    std::vector<ContainerFileHandle*> records;
    std::vector<std::u16string> folders;
    uint64_t N = 0;
    FileHandle in;
    // Each record is nulled after its close, so a later fail or close_all never closes it twice.
    auto close_all = [&]() {
        int rc = 0;
        for (auto*& r : records)
            if (r) {
                rc |= ContainerHandler::close_container_file(r);
                r = nullptr;
            }
        return rc;
    };
    // Gives up after the copies were opened: reports container i (when not -1), closes what is
    // open, removes the working copies from containers that are still the store's and returns
    // the reservation. The error code stays the failure's.
    auto fail = [&](int i) {
        // The code is read first because file_close, close_all and the catalog calls below may
        // change it.
        int code = get_error_code();
        file_close(&in);
        close_all();
        // fail may run while this function already holds the lock in its last phase. The recursive
        // mutex lets it lock again.
        Lock lock(g_mutex);
        // Every call of fail comes after g_writes.reserve, so this release always matches the
        // reservation.
        g_writes.release(sid, N);
        Handle store;
        // Working copies are removed only while the store's container folders are unchanged.
        // Otherwise an index could point at a folder the copy was never opened in.
        if (have_catalog() && open_store(store, sid) == 0 &&
            container_folders(store, container_count(store)) == folders) {
            if (i >= 0) {
                count_error(store, i, "write_errors");
                trace_error("StoreHandler", "Write error (store id=%s, container=%d, store file name=%s)", sid, i,
                            temp_name.c_str());
            }
            for (int c = 0; c < int(folders.size()); ++c) {
                Handle h;
                if (open_container(h, store, c) == 0)
                    ContainerHandler::delete_container_file(g_catalog.get(), h, temp_name.c_str());
            }
        }
        return set_error_code(code), 1;
    };

    // With the lock: the space test (with the writes in progress) and a working copy per container.
    {
        Lock lock(g_mutex);
        Handle store;
        if (open_store_of_file(store, name) != 0)
            return 1;
        // Cannot fail here, because open_store_of_file has already accepted the name.
        store_id_of(name, sid);
        xml* cat = g_catalog.get();
        int64_t F = get_u32(store, "store/free_space");
        int64_t U = get_i64(store, "store/undersize");
        // A local file whose size cannot be read counts as 0 bytes for the space test and the
        // reservation.
        if (file_get_size(local, &N) != 0)
            N = 0;
        // The test in 64 bits: a size beyond 32 bits never slips through as a small one. Only
        // pack files count against the store's size: the store's own books (the catalogs, the
        // authentication data, key files) are small and must stay writable in a full store, or
        // the packs that fill it could never be deleted again.
        int64_t need = (int64_t(N) + int64_t(g_writes.reserved(sid)) + U + (MIB - 1)) / MIB;
        if (need < 0)
            need = 0;
        if (need > F && counts_against_size(name)) {
            trace("StoreHandler::put_store_file",
                  "Store full!! pcLocalFileName=%s pcStoreShortFileName=%s uFileSize=%llu uStoreFreeSpace=%lld",
                  u16_to_utf8(local).c_str(), name, (unsigned long long)N, (long long)F);
            std::string text;
            // The whole catalog text goes into the trace line.
            cat->to_std_string(0, nullptr, &text, xml::MODE_STANDARD);
            trace_error("StoreHandler", "Store full (%s) -- store_catalog=%s", sid, text.c_str());
            return set_error_code(err::DISK_FULL), 1;
        }
        // At most STORE_MAX_CONTAINERS copies are written. Containers beyond that number get none.
        int n = std::min(container_count(store), STORE_MAX_CONTAINERS);
        folders = container_folders(store, n);
        records.assign(std::size_t(std::max(n, 0)), nullptr);
        // Reserved before any working copy is opened, so later writes see these bytes as used
        // while this one copies without the lock.
        g_writes.reserve(sid, N);
        for (int i = 0; i < n; ++i) {
            Handle c;
            // open_container_file deletes an existing file of that name first, so a working copy
            // left by an earlier write is started afresh.
            if (open_container(c, store, i) != 0 ||
                ContainerHandler::open_container_file(&records[i], cat, c, temp_name.c_str()) != 0)
                return fail(i);
        }
    }

    // Without the lock: the bytes go file to file into every working copy, which then reaches the disk.
    if (file_open(&in, local, FILE_OPEN_READ) != 0)
        return fail(-1);
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Only the first container may take the local file as a second name. When the link fails,
        // the copy falls back to fill_container_file. Every other container is filled from the
        // same descriptor, since fill reads from the file's start each time.
        if (i == 0 && may_link && ContainerHandler::link_container_file(records[i], local) == 0)
            continue;
        if (ContainerHandler::fill_container_file(records[i], in.fd(), N) != 0)
            return fail(int(i));
    }
    file_close(&in);
    for (std::size_t i = 0; i < records.size(); ++i) {
        ContainerFileHandle* r = records[i];
        // The record is nulled before its close, so fail does not close it again even when this
        // close fails.
        records[i] = nullptr;
        if (ContainerHandler::close_container_file(r) != 0)
            return fail(int(i));
    }

    // With the lock again: each working copy replaces the old file in one step, in containers
    // that are still the store's.
    Lock lock(g_mutex);
    Handle store;
    if (!have_catalog() || open_store(store, sid) != 0)
        return fail(-1);
    if (container_folders(store, container_count(store)) != folders) {
        trace_error("StoreHandler", "Containers changed while writing (store id=%s, store file name=%s)", sid, name);
        // fail keeps the error code that is current when it starts, so the caller sees WRITE.
        return set_error_code(err::WRITE), fail(-1);
    }
    xml* cat = g_catalog.get();
    uint64_t O = 0;
    {
        Handle pc;
        // O is the old file's size in the primary, kept only when it can be read. A missing old
        // file leaves O = 0, so a new file adds only its N bytes.
        if (open_container(pc, store, primary_index(store)) == 0 &&
            ContainerHandler::get_container_file_size(cat, pc, name, &O) != 0)
            O = 0;
    }
    for (int i = 0; i < int(folders.size()); ++i) {
        Handle c;
        // Each rename replaces the old file in one step. Renames finished before a failing one
        // stay done, and fail then removes the working copies still left.
        if (open_container(c, store, i) != 0 || ContainerHandler::rename_container_file(cat, c, temp_name.c_str(), name) != 0)
            return fail(i);
    }
    g_writes.release(sid, N);
    int64_t F = get_u32(store, "store/free_space");
    int64_t U = get_i64(store, "store/undersize");
    // The old O bytes leave U and the new N enter it. Example: replacing a 1 MiB file with a 3 MiB
    // one makes U grow by 2097152.
    store_space_account(&F, &U, int64_t(O), int64_t(N));
    set_space(store, F, U);
    return 0;
}

int open_store_file(const char* name, int* fd)
{
    Lock lock(g_mutex);
    Handle pc;
    if (open_primary_of_file(pc, name) != 0)
        return 1;
    // Only the primary's copy is opened. There is no fallback to the other containers here.
    return ContainerHandler::open_container_file_read(g_catalog.get(), pc, name, fd);
}

int get_store_file(const char16_t* local, const char* name)
{
    Lock lock(g_mutex);
    Handle store;
    if (open_store_of_file(store, name) != 0)
        return 1;
    xml* cat = g_catalog.get();
    int n = container_count(store);
    int primary = primary_index(store);
    {
        Handle pc;
        if (open_container(pc, store, primary) == 0 && ContainerHandler::get_container_file(local, cat, pc, name) == 0)
            return 0;
    }
    int code = get_error_code();
    // The loop below starts at 0, so it tries the primary once more. code keeps the error of the
    // last failed read.
    count_error(store, primary, "read_errors");
    int good = -1;
    for (int i = 0; i < n; ++i) {
        Handle c;
        if (open_container(c, store, i) != 0)
            continue;
        if (ContainerHandler::get_container_file(local, cat, c, name) == 0) {
            good = i;
            break;
        }
        code = get_error_code();
    }
    if (good < 0)
        return set_error_code(code), 1;
    // Every other container, the failed primary among them, gets the good copy back from local.
    // These puts ignore their results and book no space.
    for (int i = 0; i < n; ++i) {
        if (i == good)
            continue;
        Handle c;
        if (open_container(c, store, i) == 0)
            ContainerHandler::put_container_file(local, cat, c, name);
    }
    return 0;
}

int store_file_copies(const char* name)
{
    Lock lock(g_mutex);
    Handle store;
    // Gives 0 for a bad name or an unknown store, with the error code set.
    if (!have_catalog() || open_store_of_file(store, name) != 0)
        return 0;
    return std::min(container_count(store), STORE_MAX_CONTAINERS);
}

int get_store_file_copy(const char16_t* local, const char* name, int index)
{
    Lock lock(g_mutex);
    Handle store, c;
    if (!have_catalog() || open_store_of_file(store, name) != 0)
        return 1;
    // Reads exactly the copy at this position, without the fallback and repair of get_store_file.
    // A position outside the containers gives 11461.
    if (index < 0 || index >= container_count(store) || open_container(c, store, index) != 0)
        return set_error_code(11461), 1;
    return ContainerHandler::get_container_file(local, g_catalog.get(), c, name);
}

int delete_store_file(const char* name)
{
    Lock lock(g_mutex);
    Handle store;
    if (open_store_of_file(store, name) != 0)
        return 1;
    // The size is read from the primary before the copies go, so the store gets the bytes back.
    // The result is 0 even when some copies could not be deleted.
    delete_file_copies(store, name, primary_file_size(store, name), -1);
    return 0;
}

int take_store_file(const char16_t* local, const char* name)
{
    Lock lock(g_mutex);
    Handle store;
    if (open_store_of_file(store, name) != 0)
        return 1;
    uint64_t size = primary_file_size(store, name);
    // code starts as RENAME, so it is the error when no container could be opened.
    int n = container_count(store), primary = primary_index(store), taken = -1, code = err::RENAME;
    // The primary copy first, then the others in their order.
    for (int k = 0; k < n && taken < 0; ++k) {
        // Visits the primary first, then the rest in order with the primary left out. Example: 4
        // containers with primary 2 gives k = 0, 1, 2, 3 mapped to 2, 0, 1, 3.
        int i = k == 0 ? primary : k <= primary ? k - 1 : k;
        Handle c;
        if (open_container(c, store, i) != 0)
            continue;
        if (ContainerHandler::take_container_file(local, g_catalog.get(), c, name) == 0)
            taken = i;
        else
            code = get_error_code();
    }
    if (taken < 0)
        return set_error_code(code), 1;
    // The taken copy's container is skipped, the others are deleted, and the file's size is given
    // back as in delete_store_file.
    delete_file_copies(store, name, size, taken);
    return 0;
}

int get_store_file_size(const char* name, uint64_t* size)
{
    Lock lock(g_mutex);
    // Cleared first, so a failure leaves 0 in *size.
    if (size)
        *size = 0;
    Handle pc;
    if (open_primary_of_file(pc, name) != 0)
        return 1;
    return ContainerHandler::get_container_file_size(g_catalog.get(), pc, name, size);
}

bool store_file_exists(const char* name)
{
    Lock lock(g_mutex);
    Handle pc;
    if (open_primary_of_file(pc, name) != 0)
        return false;
    return ContainerHandler::container_file_exists(g_catalog.get(), pc, name);
}

int new_store(xml* store_doc)
{
    Lock lock(g_mutex);
    if (!have_catalog())
        return 1;
    if (!store_doc || !store_doc->is_valid_h0())
        return set_error_code(err::BAD_PARAMETER), 1;
    int n = 0;
    store_doc->count_h0("store/container", &n);
    uint32_t size = 0;
    // A store needs at least one container and a store_size from 5 to 1048576, in the MiB units
    // used by update_store_space. Anything else gives 11002.
    if (n < 1 || store_doc->get_uint_h0("store/store_size", &size) != 0 || size < 5 || size > 1048576)
        return set_error_code(11002), 1;
    if (n > STORE_MAX_CONTAINERS) {
        trace_error("StoreHandler::new_store", "Too many containers (%d, at most %d)", n, STORE_MAX_CONTAINERS);
        return set_error_code(err::INVALID_DATA), 1;
    }
    // Every path is checked before the catalog changes, so a bad one leaves it untouched.
    for (int i = 0; i < n; ++i) {
        char16_t path[PATH_BUF_UNITS] = {};
        if (store_doc->get_wide_text_h0(xml::format_path("store/container[%d]/path", i), path, PATH_BUF_UNITS) != 0 ||
            !container_path_valid(path)) {
            trace_error("StoreHandler::new_store", "Invalid container path");
            return set_error_code(11002), 1;
        }
    }
    char id[3] = {};
    // Search starts at 1, so "00" is never given to a new store. It takes the first free id: with
    // "00", "01" and "03" present, the new store becomes "02".
    int index = 1;
    for (; index <= STORE_INDEX_MAX; ++index) {
        store_id_from_index(index, id);
        if (!g_catalog->exists_h0(xml::format_path("store_catalog/store[store_id=%s]", id)))
            break;
    }
    if (index > STORE_INDEX_MAX)
        return set_error_code(err::INVALID_DATA), 1;
    char now[64];
    now_text(now);
    store_doc->set_text_h0("store/created_on", now);
    store_doc->set_text_h0("store/store_id", id);
    // The __id__ attributes are the containers' positions. open_container_by_id finds containers
    // by them.
    for (int i = 0; i < n; ++i)
        store_doc->set_attr_int(0, xml::format_path("store/container[%d]/__id__", i), i);
    std::string text;
    if (store_doc->to_std_string(0, nullptr, &text, xml::MODE_STANDARD) != 0 ||
        g_catalog->add_subtree_from_text(0, "store_catalog", text.c_str()) != 0)
        return 1;
    Handle store;
    if (open_store(store, id) != 0)
        return 1;
    // When a folder cannot be created, the whole store element is removed and CREATE is returned.
    // Folders created for earlier containers stay on disk.
    for (int i = 0; i < n; ++i) {
        Handle c;
        if (open_container(c, store, i) != 0 || ContainerHandler::create_container(g_catalog.get(), c) != 0) {
            c.close();
            store.close();
            g_catalog->remove_h0(xml::format_path("store_catalog/store[store_id=%s]", id));
            return set_error_code(err::CREATE), 1;
        }
    }
    store.close();
    return commit_change();
}

int delete_store(const char* store_id)
{
    Lock lock(g_mutex);
    if (!have_catalog())
        return 1;
    Handle store;
    if (open_store(store, store_id) != 0)
        return 1;
    xml* cat = g_catalog.get();
    {
        Handle pc;
        // A store is refused with DELETE while its primary lists any file. When the primary cannot
        // be opened or listed, the deletion goes on.
        if (open_container(pc, store, primary_index(store)) == 0) {
            MemBuf arena(8192);
            FileEntry* first = nullptr;
            if (ContainerHandler::list_container_files(cat, pc, &arena, &first) == 0 && first)
                return set_error_code(err::DELETE), 1;
        }
    }
    int n = container_count(store);
    // Each folder tree is removed and the results are ignored. The store element then leaves the
    // catalog.
    for (int i = 0; i < n; ++i) {
        Handle c;
        if (open_container(c, store, i) == 0)
            ContainerHandler::delete_container(cat, c);
    }
    store.close();
    g_catalog->remove_h0(xml::format_path("store_catalog/store[store_id=%s]", store_id));
    return commit_change();
}

int modify_store(const char* store_id, const char* name)
{
    Lock lock(g_mutex);
    if (!have_catalog())
        return 1;
    Handle store;
    if (open_store(store, store_id) != 0)
        return 1;
    g_catalog->set_text(store, "store/name", name ? name : "");
    store.close();
    return commit_change();
}

int new_container(const char* store_id, xml* container_doc)
{
    Lock lock(g_mutex);
    if (!have_catalog())
        return 1;
    Handle store;
    if (open_store(store, store_id) != 0)
        return 1;
    char16_t path[PATH_BUF_UNITS] = {};
    if (!container_doc || !container_doc->is_valid_h0() ||
        container_doc->get_wide_text_h0("container/path", path, PATH_BUF_UNITS) != 0 || !path[0])
        return set_error_code(11002), 1;
    if (!container_path_valid(path)) {
        trace_error("StoreHandler::new_container", "Invalid container path (%s)", u16_to_utf8(path).c_str());
        return set_error_code(11002), 1;
    }
    int n = container_count(store);
    if (n >= STORE_MAX_CONTAINERS) {
        trace_error("StoreHandler::new_container", "Too many containers (a store keeps at most %d)",
                    STORE_MAX_CONTAINERS);
        return set_error_code(err::INVALID_DATA), 1;
    }
    char now[64];
    now_text(now);
    container_doc->set_text_h0("container/created_on", now);
    std::string text;
    if (container_doc->to_std_string(0, nullptr, &text, xml::MODE_STANDARD) != 0 ||
        g_catalog->add_subtree_from_text(store, "store", text.c_str()) != 0)
        return 1;
    // Resets every container's __id__ to its position, the new one at n included.
    for (int i = 0; i <= n; ++i)
        g_catalog->set_attr_int(store, xml::format_path("store/container[%d]/__id__", i), i);
    Handle created;
    // The new element is taken to be at position n. When its folder cannot be made, it is removed
    // from the catalog again.
    if (open_container(created, store, n) != 0 || ContainerHandler::create_container(g_catalog.get(), created) != 0) {
        created.close();
        g_catalog->remove(store, xml::format_path("store/container[%d]", n));
        return set_error_code(err::CREATE), 1;
    }
    {
        Handle pc;
        if (open_container(pc, store, primary_index(store)) == 0)
            ContainerHandler::copy_container(g_catalog.get(), pc, created);
    }
    created.close();
    store.close();
    return commit_change();
}

int delete_container(const char* store_id, const char* container_id)
{
    return change_container(store_id, container_id, [&](Handle& store, Handle& c) {
        // A store with two containers or fewer is refused with 11462, so at least two always
        // remain.
        if (container_count(store) <= 2)
            return set_error_code(11462), 1;
        char primary[16] = {};
        // The primary mark is read before the element goes. When the deleted container was the
        // primary, the first remaining one becomes primary.
        g_catalog->get_text(c, "container/primary", primary, sizeof primary);
        ContainerHandler::delete_container(g_catalog.get(), c);
        c.close();
        g_catalog->remove(store, xml::format_path("store/container[__id__=%s]", container_id));
        if (str_icmp(primary, "yes") == 0)
            g_catalog->set_text(store, "store/container[0]/primary", "yes");
        return 0;
    });
}

int modify_container(const char* store_id, const char* container_id, const char* name)
{
    return change_container(store_id, container_id, [&](Handle&, Handle& c) {
        g_catalog->set_text(c, "container/name", name ? name : "");
        return 0;
    });
}

int set_as_primary_container(const char* store_id, const char* container_id)
{
    return change_container(store_id, container_id, [&](Handle& store, Handle& c) {
        char v[16] = {};
        g_catalog->get_text(c, "container/primary", v, sizeof v);
        // Nothing changes when the container is primary already. Otherwise every primary element
        // is removed before this one is set, so exactly one is marked.
        if (str_icmp(v, "yes") != 0) {
            int n = container_count(store);
            for (int i = 0; i < n; ++i) {
                Handle other;
                if (open_container(other, store, i) == 0 && g_catalog->exists(other, "container/primary"))
                    g_catalog->remove(other, "container/primary");
            }
            g_catalog->set_text(c, "container/primary", "yes");
        }
        return 0;
    });
}

int update_store_space()
{
    Lock lock(g_mutex);
    if (!have_catalog())
        return 1;
    xml* cat = g_catalog.get();
    int stores = 0;
    cat->count_h0("store_catalog/store", &stores);
    for (int s = 0; s < stores; ++s) {
        Handle store;
        if (store.open(0, xml::format_path("store_catalog/store[%d]", s)) != 0)
            continue;
        int n = container_count(store);
        std::vector<uint32_t> free(std::size_t(std::max(n, 0)), 0);
        uint32_t used = 0, rest = 0;
        for (int i = 0; i < n; ++i) {
            Handle c;
            if (open_container(c, store, i) != 0)
                continue;
            uint32_t total = 0, dfree = 0, mb = 0, r = 0, count = 0;
            // The results are ignored. A container whose statistics fail gets zeros in the
            // catalog.
            ContainerHandler::get_container_statistics(cat, c, &total, &dfree, &mb, &r, &count);
            cat->set_uint(c, "container/drive_total_size", total);
            cat->set_uint(c, "container/drive_free_size", dfree);
            cat->set_uint(c, "container/used_size", mb);
            cat->set_uint(c, "container/undersize", r);
            cat->set_uint(c, "container/no_of_files", count);
            free[std::size_t(i)] = dfree;
            // used and rest are overwritten for each container, so the last container opened sets
            // them.
            used = mb;
            rest = r;
        }
        uint32_t S = get_u32(store, "store/store_size");
        uint32_t Fmin = 0;
        // S becomes the smallest of the stored size and used plus each drive's free space, and
        // Fmin the smallest free space. Example: S = 1000, used = 300, free 500 and 900 give S =
        // 800 and Fmin = 500. With S = 600 instead, S stays 600 and Fmin is cut to 300.
        for (uint32_t dfree : free) {
            if (S == 0 || S > used + dfree)
                S = used + dfree;
            if (Fmin == 0 || Fmin > dfree)
                Fmin = dfree;
        }
        // A store whose files outgrew its size has no space left (never a wrapped-around one).
        if (used >= S)
            Fmin = 0;
        else if (used + Fmin > S)
            Fmin = S - used;
        // With no containers, used and Fmin are 0, so this sets S to 0.
        if (used + Fmin < S)
            S = used + Fmin;
        cat->set_uint(store, "store/store_size", S);
        // The measured remainder replaces the undersize kept by store_space_account.
        cat->set_int(store, "store/undersize", int(rest));
        cat->set_uint(store, "store/free_space", Fmin);
    }
    return 0;
}

int list_store_files(std::vector<std::string>* names)
{
    Lock lock(g_mutex);
    if (!names)
        return set_error_code(err::BAD_PARAMETER), 1;
    names->clear();
    if (!have_catalog())
        return 1;
    xml* cat = g_catalog.get();
    int stores = 0;
    cat->count_h0("store_catalog/store", &stores);
    for (int s = 0; s < stores; ++s) {
        Handle store, c;
        // Only each store's primary is listed. A store whose primary cannot be opened or listed
        // ends the call with 1, leaving the names gathered so far.
        if (store.open(0, xml::format_path("store_catalog/store[%d]", s)) != 0 ||
            open_container(c, store, primary_index(store)) != 0)
            return 1;
        MemBuf arena(65536);
        FileEntry* first = nullptr;
        if (ContainerHandler::list_container_files(cat, c, &arena, &first) != 0)
            return 1;
        for (FileEntry* e = first; e; e = e->next) {
            std::string name = u16_to_utf8(e->name);
            // Names holding "-$" are working copies of writes and are left out.
            if (name.find("-$") == std::string::npos)
                names->push_back(std::move(name));
        }
    }
    return 0;
}

int save_catalog()
{
    Lock lock(g_mutex);
    if (!have_catalog())
        return 1;
    return save_and_put_catalog();
}

int save_catalog_to_temp(char16_t* out, std::size_t size)
{
    Lock lock(g_mutex);
    // out must hold at least PATH_BUF_UNITS. On every later failure it is left empty, and a
    // temporary file already made is deleted.
    if (!out || size < PATH_BUF_UNITS)
        return set_error_code(err::BAD_PARAMETER), 1;
    out[0] = 0;
    if (!have_catalog())
        return 1;
    update_store_space();
    if (make_temp_file_name(out, size) != 0)
        return 1;
    // The coder runs on a thread of its own: its working memory (tens of MB per thread) goes
    // with that thread instead of staying with a long-lived caller. The lock stays held here.
    int rc = 1, code = 0;
    std::thread coder([&] {
        rc = g_catalog->save_h0(out, SAVE_MODE_3, nullptr);
        // The error code is carried from the coder thread and set again on this one. join()
        // returns before rc, code and out leave scope.
        code = get_error_code();
    });
    coder.join();
    if (rc != 0) {
        file_delete(out);
        out[0] = 0;
        return set_error_code(code), 1;
    }
    return 0;
}

int copy_catalog(xml* target, bool refresh)
{
    char* text = nullptr;
    if (!target)
        return set_error_code(err::BAD_PARAMETER), 1;
    if (get_catalog_text(&text, refresh) != 0)
        return 1;
    // The text comes from get_catalog_text and is freed with mem_free after target parses it.
    int rc = target->parse_h0(text);
    mem_free(text);
    return rc;
}

int get_catalog_text(char** out, bool refresh)
{
    Lock lock(g_mutex);
    if (!out)
        return set_error_code(err::BAD_PARAMETER), 1;
    *out = nullptr;
    if (!have_catalog())
        return 1;
    if (refresh)
        update_store_space();
    return g_catalog->to_string_h0(out, xml::MODE_STANDARD);
}

int sync_pack_id_counter()
{
    Lock lock(g_mutex);
    if (!have_catalog())
        return 1;
    char16_t text[32] = {};
    uint32_t P = 0;
    // A missing PackId setting reads as 0, and so does text strtoul cannot read.
    if (reg_load_string(u"PackId", text, 32, SETTINGS_MACHINE, SERVER_SETTINGS_KEY) == 0)
        P = uint32_t(std::strtoul(u16_to_utf8(text).c_str(), nullptr, 10));
    // Takes the larger counter, so neither copy goes back. Example: settings 5230 and catalog 5100
    // give 5230 in both.
    uint32_t C = std::max(P, get_u32(0, "store_catalog/pack_id_counter"));
    g_catalog->set_uint(0, "store_catalog/pack_id_counter", C);
    return reg_save_string(u"PackId", utf8_to_u16(std::to_string(C)).c_str(), SETTINGS_MACHINE, SERVER_SETTINGS_KEY);
}

namespace {

// The store of a new pack: the one with the most free space other than "00" (the first on ties),
// or "00" when that has below 16 MiB and "00" more.
int choose_store()
{
    int stores = 0;
    g_catalog->count_h0("store_catalog/store", &stores);
    int best = -1;
    uint32_t best_free = 0, zero_free = 0;
    for (int s = 0; s < stores; ++s) {
        Handle store;
        if (store.open(0, xml::format_path("store_catalog/store[%d]", s)) != 0)
            continue;
        char id[8] = {};
        g_catalog->get_text(store, "store/store_id", id, sizeof id);
        int index = store_index_from_id(id);
        if (index < 0)
            continue;
        uint32_t free = get_u32(store, "store/free_space");
        if (index == 0) {
            zero_free = free;
            continue;
        }
        // Only a larger free space replaces best, so on ties the first store stays. Stores whose
        // id is not two base-36 digits are skipped.
        if (best < 0 || free > best_free) {
            best = index;
            best_free = free;
        }
    }
    // Example: "00" with 50, "01" with 10, "02" with 12 picks "02" at first. 12 is below 16 and
    // "00" has more, so "00" is returned.
    if (best < 0 || (best_free < 16 && zero_free > best_free))
        return 0;
    return best;
}

bool pack_file_taken(const char* id, int store_index)
{
    // A plain id is taken when a file of it with any store's suffix exists.
    if (store_index != PACK_ID_PLAIN)
        return store_file_exists((std::string(id) + ".pck").c_str());
    int stores = 0;
    g_catalog->count_h0("store_catalog/store", &stores);
    for (int s = 0; s < stores; ++s) {
        char sid[8] = {};
        g_catalog->get_text_h0(xml::format_path("store_catalog/store[%d]/store_id", s), sid, sizeof sid);
        if (store_index_from_id(sid) >= 0 && store_file_exists((std::string(id) + "-" + sid + ".pck").c_str()))
            return true;
    }
    return false;
}

} // namespace

int new_pack_id(char* out, std::size_t size, int store_index)
{
    Lock lock(g_mutex);
    // store_index -1 lets choose_store pick the store. Otherwise it is a store index or
    // PACK_ID_PLAIN.
    if (!out || size < PACK_ID_SIZE || (store_index != -1 && store_index != PACK_ID_PLAIN &&
                                        (store_index < 0 || store_index > STORE_INDEX_MAX)))
        return set_error_code(err::BAD_PARAMETER), 1;
    out[0] = 0;
    if (!have_catalog())
        return 1;
    // Ids whose file exists already are skipped (the scramble repeats beyond 2^28 counters).
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The counter is advanced in the catalog and in the settings before the id is tested, so a
        // skipped id uses its counter up too.
        uint32_t C = get_u32(0, "store_catalog/pack_id_counter");
        g_catalog->set_uint(0, "store_catalog/pack_id_counter", C + 1);
        reg_save_string(u"PackId", utf8_to_u16(std::to_string(uint64_t(C) + 1)).c_str(), SETTINGS_MACHINE,
                        SERVER_SETTINGS_KEY);
        int index = store_index == -1 ? choose_store() : store_index;
        // The catalog is saved only when C is 0, 100, 200 and so on, and the result is ignored.
        // The settings copy is written every time, and sync_pack_id_counter takes the larger at
        // init.
        if (C % 100 == 0)
            save_and_put_catalog();
        // Cannot fail here: out is non-null, size is at least PACK_ID_SIZE, and the index was
        // checked or comes from choose_store.
        make_pack_id(C, index, out, size);
        if (!pack_file_taken(out, index))
            return 0;
        trace("StoreHandler::new_pack_id", "Pack id %s is taken; counter %u skipped", out, C);
    }
    out[0] = 0;
    return set_error_code(err::OPERATION_FAILED), 1;
}

int new_plain_pack_id(char* out, std::size_t size)
{
    return new_pack_id(out, size, PACK_ID_PLAIN);
}

namespace {

struct ListedFile {
    std::string rel;  // path relative to the container folder, '/' between the parts
    std::string name; // the store file name
    uint64_t size = 0;
};

bool iless(const std::string& a, const std::string& b) { return str_icmp(a.c_str(), b.c_str()) < 0; }

std::string layout_rel(const std::string& name)
{
    return name.substr(0, 1) + "/" + name.substr(0, 2) + "/" + name.substr(0, 3) + "/" + name;
}

bool ends_with(const std::string& s, const char* tail)
{
    std::size_t n = std::strlen(tail);
    return s.size() >= n && str_icmp(s.c_str() + s.size() - n, tail) == 0;
}

// Fetches a store file into a temporary file and loads it as an encrypted document.
int load_store_document(const char* name, const char* root, xml* doc)
{
    TempFile temp;
    if (temp.reserve() != 0)
        return 1;
    // The result of get_store_file is ignored. The check that follows is whether the temporary
    // file exists.
    get_store_file(temp.path, name);
    if (!file_exists(temp.path))
        return set_error_code(err::OPERATION_FAILED), 1;
    return doc->load_from_encrypted_file_h0(temp.path, root, nullptr);
}

// Copies one container's copy of name into another container when the copy passes the
// encrypted-file check.
void copy_between(xml* cat, xml::handle_t from, xml::handle_t to, const char* name)
{
    TempFile temp;
    if (temp.reserve() != 0)
        return;
    // A copy is written only when the read succeeds and the file passes aes_verify_file. Otherwise
    // nothing happens.
    if (ContainerHandler::get_container_file(temp.path, cat, from, name) == 0 && aes_verify_file(temp.path) == 0)
        ContainerHandler::put_container_file(temp.path, cat, to, name);
}

} // namespace

int check_store_consistency(const char* store_id)
{
    Lock lock(g_mutex);
    if (!have_catalog())
        return 1;
    // A null or empty store_id checks every store. A malformed one gives 11460.
    if (store_id && *store_id && store_index_from_id(store_id) < 0)
        return set_error_code(11460), 1;
    // The files the stores must hold.
    std::vector<std::string> expected;
    {
        xml doc(0);
        // The expected files are each pack of type "pack" from "Osmundel-00.ldv" plus ".pck", each
        // user of the authent database plus "-00.ldk", and four fixed files. When either document
        // cannot be loaded, the check ends with 1.
        if (load_store_document("Osmundel-00.ldv", "ledrin_catalog", &doc) != 0)
            return 1;
        int packs = 0;
        doc.count_h0("ledrin_catalog/pack", &packs);
        for (int i = 0; i < packs; ++i) {
            char type[32] = {}, id[64] = {};
            doc.get_text_h0(xml::format_path("ledrin_catalog/pack[%d]/pack_type", i), type, sizeof type);
            doc.get_text_h0(xml::format_path("ledrin_catalog/pack[%d]/pack_id", i), id, sizeof id);
            std::string name = std::string(id) + ".pck";
            if (std::strcmp(type, "pack") == 0 && store_file_name_valid(name.c_str()))
                expected.push_back(name);
        }
        doc.clear();
        if (load_store_document("authent-database-00.adb", "authent_database", &doc) != 0)
            return 1;
        int users = 0;
        doc.count_h0("authent_database/users/user", &users);
        for (int i = 0; i < users; ++i) {
            char id[64] = {};
            doc.get_text_h0(xml::format_path("authent_database/users/user[%d]/user_id", i), id, sizeof id);
            std::string name = std::string(id) + "-00.ldk";
            if (store_file_name_valid(name.c_str()))
                expected.push_back(name);
        }
    }
    for (const char* fixed : {"authent-database-00.adb", "userstate-table-00.dat", STORE_CATALOG_FILE, "Osmundel-00.ldv"})
        expected.push_back(fixed);
    // Sorted by layout path with iless, like the container lists below, so one forward walk
    // matches them.
    std::sort(expected.begin(), expected.end(),
              [](const std::string& a, const std::string& b) { return iless(layout_rel(a), layout_rel(b)); });

    xml* cat = g_catalog.get();
    int stores = 0;
    cat->count_h0("store_catalog/store", &stores);
    for (int s = 0; s < stores; ++s) {
        Handle store;
        if (store.open(0, xml::format_path("store_catalog/store[%d]", s)) != 0)
            continue;
        char sid[8] = {};
        cat->get_text(store, "store/store_id", sid, sizeof sid);
        if (store_id && *store_id && std::strcmp(sid, store_id) != 0)
            continue;
        // A name belongs to the store when it holds "-" + id + ".". For example, "-01." selects
        // "x-01.pck", and the "-00.ldk" and fixed "-00" files go only to store "00".
        const std::string mark = std::string("-") + sid + ".";
        std::vector<std::string> wanted;
        for (const auto& name : expected)
            if (name.find(mark) != std::string::npos)
                wanted.push_back(layout_rel(name));

        // Each directory container's files, relative to its folder.
        std::vector<Handle> containers;
        std::vector<std::vector<ListedFile>> lists;
        int primary = -1;
        int n = container_count(store);
        for (int i = 0; i < n && int(containers.size()) < STORE_MAX_CONTAINERS; ++i) {
            Handle c;
            if (open_container(c, store, i) != 0)
                continue;
            char type[17] = {};
            // A missing or empty type means directory. Other kinds are left out of the comparison.
            if (cat->get_attr(c, "container/type", type, sizeof type) == 0 && type[0] &&
                std::strcmp(type, "directory") != 0)
                continue;
            char16_t folder[PATH_BUF_UNITS] = {};
            cat->get_wide_text(c, "container/path", folder, PATH_BUF_UNITS);
            std::string base = u16_to_utf8(folder);
            while (!base.empty() && (base.back() == '/' || base.back() == '\\'))
                base.pop_back();
            std::vector<ListedFile> files;
            MemBuf arena(65536);
            FileEntry* first = nullptr;
            if (ContainerHandler::list_container_files(cat, c, &arena, &first) == 0) {
                for (FileEntry* e = first; e; e = e->next) {
                    ListedFile f;
                    f.name = u16_to_utf8(e->name);
                    std::string dir = u16_to_utf8(e->dir);
                    // Cuts the folder and one separator from the entry's directory. Example:
                    // folder "/d/OsmundelContainer" and dir "/d/OsmundelContainer/s/st/sto" give
                    // "s/st/sto/store-catalog-00.dat". A file directly in the folder gets only its
                    // name.
                    f.rel = (dir.size() > base.size() ? dir.substr(base.size() + 1) + "/" : std::string()) + f.name;
                    f.size = e->size;
                    if (ends_with(f.name, ".log") || ends_with(f.name, ".trace") || ends_with(f.name, ".sta"))
                        continue;
                    files.push_back(std::move(f));
                }
            }
            std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) { return iless(a.rel, b.rel); });
            char pv[16] = {};
            // primary is a position in containers and lists, not in the catalog. When no included
            // container is marked, it stays -1.
            if (primary < 0 && cat->get_text(c, "container/primary", pv, sizeof pv) == 0 && str_icmp(pv, "yes") == 0)
                primary = int(containers.size());
            containers.push_back(std::move(c));
            lists.push_back(std::move(files));
        }
        // One cursor per list. Each cursor moves past entries ordered below the wanted path and
        // past a match once it is handled.
        std::vector<std::size_t> pos(lists.size(), 0);
        auto head_is = [&](std::size_t k, const std::string& rel) {
            return pos[k] < lists[k].size() && str_icmp(lists[k][pos[k]].rel.c_str(), rel.c_str()) == 0;
        };
        for (const auto& rel : wanted) {
            for (std::size_t k = 0; k < lists.size(); ++k)
                while (pos[k] < lists[k].size() && iless(lists[k][pos[k]].rel, rel))
                    ++pos[k];
            int source = -1;
            // The primary is the source when it holds the file, otherwise the first container that
            // does. When none does, there is nothing to copy from.
            if (primary >= 0 && head_is(std::size_t(primary), rel))
                source = primary;
            for (std::size_t k = 0; source < 0 && k < lists.size(); ++k)
                if (head_is(k, rel))
                    source = int(k);
            if (source < 0)
                continue;
            std::string name = lists[std::size_t(source)][pos[std::size_t(source)]].name;
            for (std::size_t k = 0; k < lists.size(); ++k) {
                if (int(k) == source)
                    continue;
                if (head_is(k, rel)) {
                    // Sizes are compared only when the source is the primary. A differing copy is
                    // overwritten by the primary's when that verifies. Otherwise the other copy,
                    // when it verifies, goes to the primary.
                    if (source == primary &&
                        lists[k][pos[k]].size != lists[std::size_t(primary)][pos[std::size_t(primary)]].size) {
                        TempFile temp;
                        if (temp.reserve() == 0 &&
                            ContainerHandler::get_container_file(temp.path, cat, containers[std::size_t(primary)],
                                                                 name.c_str()) == 0 &&
                            aes_verify_file(temp.path) == 0)
                            ContainerHandler::put_container_file(temp.path, cat, containers[k], name.c_str());
                        else
                            copy_between(cat, containers[k], containers[std::size_t(primary)], name.c_str());
                    }
                } else {
                    // A container lacking the file gets the source's copy, but only when it
                    // verifies.
                    copy_between(cat, containers[std::size_t(source)], containers[k], name.c_str());
                }
            }
            for (std::size_t k = 0; k < lists.size(); ++k)
                if (head_is(k, rel))
                    ++pos[k];
        }
    }
    // Answers 0 even when copies could not be read, verified or written.
    return 0;
}

} // namespace StoreHandler
