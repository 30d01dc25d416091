/*
 * Tests the store layer: the free-space bookkeeping of store_space_account, pack id and store id
 * encoding, and the static StoreHandler functions over a fixture store with several directory
 * containers. A store file is placed in each container under its first letter, first two letters
 * and first three letters, for example a/ad/adm/admin-00.ldk. Writes use working copies ending in
 * "-$", and the store catalog keeps free space, undersize, container error counts and pack
 * counters. The tests cover init/exit cycles, validation of new stores and containers, repair by
 * reads and by the consistency check, linked writes, and concurrent writers.
 */
#include "Crypt/AesFile.h"
#include "StoreModule/DirContainer.h"
#include "StoreModule/PackId.h"
#include "Win/WinSettings.h"
#include "store_fixture.h"

#include <cstring>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

// Files of this process's temporary names ("<pid>_<n>.~~~") in the working folder.
int own_temp_files()
{
    char16_t dir[PATH_BUF_UNITS];
    get_work_dir(dir, PATH_BUF_UNITS);
    std::string prefix = std::to_string(getpid()) + "_";
    int n = 0;
    for (auto& e : fs::directory_iterator(u16_to_utf8(dir)))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            ++n;
    return n;
}

// Any remaining "-$" working copy means a write was left unfinished or was not cleaned up.
std::vector<std::string> working_copies(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& f : files_in(dir))
        if (f.size() > 2 && f.compare(f.size() - 2, 2, "-$") == 0)
            out.push_back(f);
    return out;
}

std::string pack_id(uint32_t counter, int store)
{
    char id[PACK_ID_SIZE];
    make_pack_id(counter, store, id, sizeof id);
    return id;
}

// Returns "<missing>" when the machine-level server setting cannot be loaded.
std::string setting(const char16_t* name)
{
    char16_t buf[64] = {};
    if (reg_load_string(name, buf, 64, SETTINGS_MACHINE, SERVER_SETTINGS_KEY) != 0)
        return "<missing>";
    return u16_to_utf8(buf);
}

} // namespace

using StoreHandlerTest = StoreFixture;

TEST(StoreSpaceAccount, CarriesWholeMebibytes)
{
    struct Case {
        int64_t F, U, old_size, new_size, F_after, U_after;
    };
    // F is free space in whole MiB and U a byte correction. Case 1: U = 1000000 + 100000 =
    // 1100000, which exceeds 1048576, so F goes 10 to 9 and U becomes 51424. Case 3: U = -1572864;
    // two MiB go back to F (5 to 7) and U becomes 524288. Case 6: three MiB leave U, but F stays
    // at 0.
    const Case cases[] = {
        {10, 1000000, 0, 100000, 9, 51424},        // beyond +1 MiB: one MiB moves out
        {10, 0, 0, 1048576, 10, 1048576},           // exactly 1 MiB stays in the correction
        {5, 0, 1572864, 0, 7, 524288},              // -1.5 MiB: two MiB back, 0.5 MiB owed
        {5, 0, 2097152, 0, 7, 0},                   // -2 MiB exactly
        {5, 100, 0, 50, 5, 150},                    // small changes stay in U
        {0, 0, 0, 3 * 1048576 + 5, 0, 5},           // free space never below 0
    };
    for (const Case& c : cases) {
        int64_t F = c.F, U = c.U;
        store_space_account(&F, &U, c.old_size, c.new_size);
        EXPECT_EQ(F, c.F_after) << c.F << " " << c.U << " " << c.old_size << " " << c.new_size;
        EXPECT_EQ(U, c.U_after) << c.F << " " << c.U << " " << c.old_size << " " << c.new_size;
    }
}

TEST(PackIds, ShapeUniquenessAndStoreIds)
{
    char id[PACK_ID_SIZE];
    // An id is 11 characters: 8 from the counter, then '-' and a two-character store id. 1295 is
    // the largest store index and gives "zz", and 1296 is rejected. A plain id has only the 8
    // characters and fits a 9-byte buffer; 11 bytes leave no room for the terminator of a full id.
    ASSERT_EQ(make_pack_id(1, 0, id, sizeof id), 0);
    EXPECT_EQ(std::strlen(id), 11u);
    EXPECT_EQ(std::string(id).substr(8), "-00");
    ASSERT_EQ(make_pack_id(1, 1295, id, sizeof id), 0);
    EXPECT_EQ(std::string(id).substr(8), "-zz");
    ASSERT_EQ(make_pack_id(1, PACK_ID_PLAIN, id, 9), 0);
    EXPECT_EQ(std::strlen(id), 8u);
    EXPECT_EQ(make_pack_id(1, 0, id, 11), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
    EXPECT_EQ(make_pack_id(1, 1296, id, sizeof id), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    // Unique over a long run of counters, and every id is a valid store file name.
    std::set<std::string> seen;
    for (uint32_t c = 0; c < 200000; ++c) {
        make_pack_id(c, 3, id, sizeof id);
        ASSERT_TRUE(seen.insert(id).second) << c;
    }
    EXPECT_TRUE(store_file_name_valid((pack_id(77, 0) + ".pck").c_str()));
    // Beyond 2^28 the scramble repeats: the store has to check for existing files.
    EXPECT_EQ(pack_id(0, 0), pack_id(0xFFFFFFFFu, 0));

    // Store ids are two lowercase base-36 digits: 10 gives "0a" and 36 gives "10".
    const std::pair<int, const char*> stores[] = {{0, "00"}, {1, "01"}, {9, "09"}, {10, "0a"}, {36, "10"}, {1295, "zz"}};
    for (const auto& [index, text] : stores) {
        char sid[3];
        ASSERT_EQ(store_id_from_index(index, sid), 0);
        EXPECT_STREQ(sid, text);
        EXPECT_EQ(store_index_from_id(text), index);
    }
    // Wrong length, uppercase letters, signs and other characters all map to -1.
    for (const char* bad : {"", "0", "000", "0A", "-1", "0/"})
        EXPECT_EQ(store_index_from_id(bad), -1) << bad;
}

TEST_F(StoreHandlerTest, PutReplacesInEveryContainerAtOnce)
{
    // umask 022 shows the modes below come from the store, not the writer's umask; it is restored
    // at the end.
    mode_t old_mask = ::umask(022);
    start_store(2);
    // The counter setting reads 1 once the store is started.
    EXPECT_EQ(setting(u"PackId"), "1") << "init writes the pack counter";
    const fs::path local = root_.path() / "admin.ldk";
    write_file_text(local, std::string(300000, 'a'));
    int64_t F0 = catalog_int("store_catalog/store/free_space");
    int64_t U0 = catalog_int("store_catalog/store/undersize");
    ASSERT_EQ(StoreHandler::put_store_file(w(local).c_str(), "admin-00.ldk"), 0) << get_error_code();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(read_file_text(container(i) / "a/ad/adm/admin-00.ldk"), std::string(300000, 'a'));
        EXPECT_TRUE(working_copies(container(i)).empty());
        // The service account's alone, whatever the umask of the writer (the wizard's is 022).
        EXPECT_EQ(fs::status(container(i) / "a/ad/adm/admin-00.ldk").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        for (const char* dir : {"a", "a/ad", "a/ad/adm"})
            EXPECT_EQ(fs::status(container(i) / dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    }
    int64_t F = F0, U = U0;
    // The expected catalog values are worked out with the same function, starting from the values
    // before the write.
    store_space_account(&F, &U, 0, 300000);
    EXPECT_EQ(catalog_int("store_catalog/store/free_space"), F);
    EXPECT_EQ(catalog_int("store_catalog/store/undersize"), U);

    // Writing again: the accounting counts the difference of the sizes.
    write_file_text(local, std::string(2500000, 'b'));
    ASSERT_EQ(StoreHandler::put_store_file(w(local).c_str(), "admin-00.ldk"), 0);
    // Overwriting counts only the change, from 300000 to 2500000 bytes.
    store_space_account(&F, &U, 300000, 2500000);
    EXPECT_EQ(catalog_int("store_catalog/store/free_space"), F);
    EXPECT_EQ(catalog_int("store_catalog/store/undersize"), U);
    uint64_t size = 0;
    EXPECT_EQ(StoreHandler::get_store_file_size("admin-00.ldk", &size), 0);
    EXPECT_EQ(size, 2500000u);
    EXPECT_TRUE(StoreHandler::store_file_exists("admin-00.ldk"));

    // An empty file is a file too.
    write_file_text(local, "");
    ASSERT_EQ(StoreHandler::put_store_file(w(local).c_str(), "empty-00.dat"), 0);
    EXPECT_TRUE(fs::exists(container(1) / "e/em/emp/empty-00.dat"));

    ASSERT_EQ(StoreHandler::delete_store_file("admin-00.ldk"), 0);
    EXPECT_FALSE(StoreHandler::store_file_exists("admin-00.ldk"));
    EXPECT_FALSE(fs::exists(container(1) / "a/ad/adm/admin-00.ldk"));
    // Deleting gives all 2500000 bytes back.
    store_space_account(&F, &U, 2500000, 0);
    EXPECT_EQ(catalog_int("store_catalog/store/free_space"), F);
    ::umask(old_mask);
}

TEST_F(StoreHandlerTest, BadNamesFullStoreAndFailedRenameAreReported)
{
    // The second argument of start_store is the store size, 5 MiB per the comment below.
    start_store(2, "5");
    const fs::path local = root_.path() / "local";
    write_file_text(local, "data");
    // Traversal, path separators, a leading dot, a too-short name and a space are refused by put,
    // get and delete alike.
    for (const char* bad : {"../../x-00.ldk", "a/b-00.ldk", "a\\b-00.ldk", ".hidden-00", "ab", "x y-00.dat"}) {
        set_error_code(0);
        EXPECT_EQ(StoreHandler::put_store_file(w(local).c_str(), bad), 1) << bad;
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER) << bad;
        EXPECT_EQ(StoreHandler::get_store_file(w(root_.path() / "out").c_str(), bad), 1) << bad;
        EXPECT_EQ(StoreHandler::delete_store_file(bad), 1) << bad;
    }
    // Store id "zz" is not in the catalog, so the write fails with 11460.
    EXPECT_EQ(StoreHandler::put_store_file(w(local).c_str(), "abc-zz.dat"), 1);
    EXPECT_EQ(get_error_code(), 11460);

    // A store of 5 MiB refuses a pack file of 6 MiB; nothing is written.
    write_file_text(local, std::string(6 * 1048576, 'x'));
    EXPECT_EQ(StoreHandler::put_store_file(w(local).c_str(), "big-00.pck"), 1);
    EXPECT_EQ(get_error_code(), err::DISK_FULL);
    EXPECT_FALSE(fs::exists(container(0) / "b"));
    // The store's own books are never refused for its size: a full store must still take the
    // catalog that records the deletion of a pack.
    for (const char* book : {"vault-00.ldv", "authent-database-00.adb", STORE_CATALOG_FILE}) {
        EXPECT_EQ(StoreHandler::put_store_file(w(local).c_str(), book), 0) << book << " " << get_error_code();
        // The catalog file is kept; the other books are deleted again.
        if (book != std::string(STORE_CATALOG_FILE)) {
            EXPECT_EQ(StoreHandler::delete_store_file(book), 0);
        }
    }

    // A rename that cannot replace the target fails the write, counted against that container.
    fs::create_directories(container(1) / "k/ke/key/key-00.ldk/blocker");
    write_file_text(local, "new key");
    EXPECT_EQ(StoreHandler::put_store_file(w(local).c_str(), "key-00.ldk"), 1);
    EXPECT_EQ(get_error_code(), err::RENAME);
    EXPECT_EQ(catalog_text("store_catalog/store/container[1]/write_errors"), "1");
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(working_copies(container(i)).empty()) << i;
}

TEST_F(StoreHandlerTest, ReadFallsBackAndRepairsTheStore)
{
    start_store(3);
    const fs::path local = root_.path() / "local";
    write_file_text(local, "key file");
    ASSERT_EQ(StoreHandler::put_store_file(w(local).c_str(), "admin-00.ldk"), 0);
    // Only container 1 keeps a copy. The read falls back to it, writes the missing copies back to
    // containers 0 and 2, and counts a read error on container 0.
    fs::remove(container(0) / "a/ad/adm/admin-00.ldk");
    fs::remove(container(2) / "a/ad/adm/admin-00.ldk");
    ASSERT_EQ(StoreHandler::get_store_file(w(root_.path() / "out/copy").c_str(), "admin-00.ldk"), 0);
    EXPECT_EQ(read_file_text(root_.path() / "out/copy"), "key file");
    EXPECT_EQ(read_file_text(container(0) / "a/ad/adm/admin-00.ldk"), "key file");
    EXPECT_EQ(read_file_text(container(2) / "a/ad/adm/admin-00.ldk"), "key file");
    EXPECT_EQ(catalog_text("store_catalog/store/container[0]/read_errors"), "1");

    for (int i = 0; i < 3; ++i)
        fs::remove(container(i) / "a/ad/adm/admin-00.ldk");
    // With no copy anywhere the read fails and creates no output file.
    EXPECT_EQ(StoreHandler::get_store_file(w(root_.path() / "out/none").c_str(), "admin-00.ldk"), 1);
    EXPECT_FALSE(fs::exists(root_.path() / "out/none"));
}

TEST_F(StoreHandlerTest, InitChecksThePrimaryAndTheContainers)
{
    start_store(2);
    StoreHandler::exit();
    // The configuration names another primary.
    fs::create_directories(container(5));
    // Rebuilt with no document, the configuration names container 1 as primary, which the catalog
    // does not match, so init refuses.
    Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", u"Org", w(container(1)).c_str(), u"22200");
    EXPECT_EQ(StoreHandler::init(), 1);
    StoreHandler::exit();
    // A container that is gone.
    Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", u"Org", w(container(0)).c_str(), u"22200");
    fs::remove_all(container(1));
    EXPECT_EQ(StoreHandler::init(), 1);
    StoreHandler::exit();
    // After a refused init no catalog is loaded, so puts fail.
    EXPECT_EQ(StoreHandler::put_store_file(u"/x", "admin-00.ldk"), 1) << "no catalog";
}

// The start reads the store; saving the refreshed catalog is a courtesy a full disk must not
// turn into a refused start.
TEST_F(StoreHandlerTest, InitGoesOnWhenTheCatalogCannotBeSaved)
{
    start_store(2);
    StoreHandler::exit();
    // The working copy of the catalog cannot be made in the primary container.
    fs::create_directories(container(0) / "s/st/sto" / (std::string(STORE_CATALOG_FILE) + "-$") / "blocker");
    EXPECT_EQ(StoreHandler::init(), 0) << get_error_code();
    fs::path back = root_.path() / "back";
    ASSERT_EQ(StoreHandler::get_store_file(w(back).c_str(), STORE_CATALOG_FILE), 0) << "reads go on";
}

TEST_F(StoreHandlerTest, StoresAndContainersFromOutsideAreChecked)
{
    start_store(2);
    const int temps = own_temp_files();
    // Builds a store request: a size and one "directory" container element per path.
    auto store_doc = [&](xml& d, const std::vector<fs::path>& paths, const char* size) {
        d.create_h0("store");
        d.set_text_h0("store/store_size", size);
        for (const auto& p : paths) {
            d.append_h0("store/container");
            d.set_attr_h0("store/container/type", "directory");
            d.set_text_h0("store/container/path", p.string().c_str());
        }
    };
    const fs::path base = root_.path() / "more";
    struct Case {
        const char* what;
        std::vector<fs::path> paths;
        const char* size;
        int code;
    };
    fs::create_directories(base / "taken/OsmundelContainer");
    // Zero containers, a size of 4 or 1048577, a relative path, a ".." part and a last folder not
    // named OsmundelContainer all give 11002. Eight containers give INVALID_DATA. An already
    // existing folder gives CREATE even when the other container is new. No case adds a store.
    const Case bad[] = {
        {"no container", {}, "100", 11002},
        {"size too small", {base / "s1/OsmundelContainer"}, "4", 11002},
        {"size too large", {base / "s1/OsmundelContainer"}, "1048577", 11002},
        {"relative path", {fs::path("rel/OsmundelContainer")}, "100", 11002},
        {"dot-dot part", {base / "x/../../etc/OsmundelContainer"}, "100", 11002},
        {"wrong folder name", {base / "s1/Elsewhere"}, "100", 11002},
        {"eight containers",
         {base / "1/OsmundelContainer", base / "2/OsmundelContainer", base / "3/OsmundelContainer",
          base / "4/OsmundelContainer", base / "5/OsmundelContainer", base / "6/OsmundelContainer",
          base / "7/OsmundelContainer", base / "8/OsmundelContainer"},
         "100", err::INVALID_DATA},
        {"existing folder", {base / "new/OsmundelContainer", base / "taken/OsmundelContainer"}, "100", err::CREATE},
    };
    for (const Case& c : bad) {
        xml d(0);
        store_doc(d, c.paths, c.size);
        set_error_code(0);
        EXPECT_EQ(StoreHandler::new_store(&d), 1) << c.what;
        EXPECT_EQ(get_error_code(), c.code) << c.what;
        EXPECT_EQ(catalog_text("store_catalog/store[1]/store_id"), "") << c.what;
    }
    // The ".." path created nothing outside the base folder.
    EXPECT_FALSE(fs::exists(base / "etc"));

    // New stores take the first free ids.
    for (const char* expected : {"01", "02"}) {
        xml d(0);
        store_doc(d, {base / expected / "a/OsmundelContainer", base / expected / "b/OsmundelContainer"}, "100");
        ASSERT_EQ(StoreHandler::new_store(&d), 0) << get_error_code();
        EXPECT_TRUE(fs::is_directory(base / expected / "b/OsmundelContainer"));
    }
    EXPECT_EQ(catalog_text("store_catalog/store[2]/store_id"), "02");
    {
        xml copy(0);
        // The copy made by copy_catalog carries __id__ attributes; the second container of store
        // 02 has id "1".
        ASSERT_EQ(StoreHandler::copy_catalog(&copy, false), 0);
        char id[8] = {};
        copy.get_attr_h0("store_catalog/store[2]/container[1]/__id__", id, sizeof id);
        EXPECT_STREQ(id, "1");
    }
    // After 01 is deleted its id is free again, so the next store takes 01 even though it sits
    // third in the catalog; 01's old container folder is removed.
    ASSERT_EQ(StoreHandler::delete_store("01"), 0);
    {
        xml d(0);
        store_doc(d, {base / "again/OsmundelContainer"}, "100");
        ASSERT_EQ(StoreHandler::new_store(&d), 0);
        EXPECT_EQ(catalog_text("store_catalog/store[2]/store_id"), "01");
    }
    EXPECT_FALSE(fs::exists(base / "01/a/OsmundelContainer"));

    // The catalog in the store follows every change; no temporary file stays behind.
    xml saved(0);
    // The catalog is saved encrypted in the containers at s/st/sto/store-catalog-00.dat.
    ASSERT_EQ(saved.load_from_encrypted_file_h0(w(container(1) / "s/st/sto/store-catalog-00.dat").c_str(),
                                                "store_catalog", nullptr),
              0);
    EXPECT_TRUE(saved.exists_h0("store_catalog/store[store_id=02]"));
    EXPECT_EQ(own_temp_files(), temps);

    // A store that still holds a file is not deleted.
    write_file_text(root_.path() / "local", "pack");
    ASSERT_EQ(StoreHandler::put_store_file(w(root_.path() / "local").c_str(), "packfile-02.pck"), 0);
    // A store that still holds a file fails with DELETE, and a malformed id such as "0]" gives
    // 11460.
    EXPECT_EQ(StoreHandler::delete_store("02"), 1);
    EXPECT_EQ(get_error_code(), err::DELETE);
    EXPECT_EQ(StoreHandler::delete_store("0]"), 1);
    EXPECT_EQ(get_error_code(), 11460);
}

TEST_F(StoreHandlerTest, ContainersAreAddedUpToSevenAndKeptAboveTwo)
{
    start_store(2);
    write_file_text(root_.path() / "local", "key");
    ASSERT_EQ(StoreHandler::put_store_file(w(root_.path() / "local").c_str(), "admin-00.ldk"), 0);
    auto add = [&](const fs::path& p) {
        xml d(0);
        d.create_h0("container");
        d.set_attr_h0("container/type", "directory");
        d.set_text_h0("container/path", p.string().c_str());
        return StoreHandler::new_container("00", &d);
    };
    fs::create_directories(root_.path() / "taken/OsmundelContainer");
    // An existing folder gives CREATE, and a ".." part or a wrong last folder name gives 11002;
    // none of them is recorded.
    EXPECT_EQ(add(root_.path() / "taken/OsmundelContainer"), 1);
    EXPECT_EQ(get_error_code(), err::CREATE);
    EXPECT_EQ(add(root_.path() / "x/../y/OsmundelContainer"), 1);
    EXPECT_EQ(get_error_code(), 11002);
    EXPECT_EQ(add(root_.path() / "x/NotAContainer"), 1);
    EXPECT_EQ(get_error_code(), 11002);
    EXPECT_EQ(catalog_text("store_catalog/store/container[2]/path"), "");

    // Containers are added from index 2 up to STORE_MAX_CONTAINERS - 1, and each new one receives
    // copies of the primary's files and the catalog.
    for (int i = 2; i < STORE_MAX_CONTAINERS; ++i)
        ASSERT_EQ(add(container(i)), 0) << i;
    // A new container gets the primary's files.
    EXPECT_EQ(read_file_text(container(6) / "a/ad/adm/admin-00.ldk"), "key");
    EXPECT_TRUE(fs::exists(container(6) / "s/st/sto/store-catalog-00.dat"));
    EXPECT_EQ(add(container(7)), 1) << "an eighth container is beyond what a write reaches";
    EXPECT_EQ(get_error_code(), err::INVALID_DATA);
    // The refused eighth container leaves no folder behind.
    EXPECT_FALSE(fs::exists(container(7)));

    // Deleting the primary moves the flag to the first remaining container.
    ASSERT_EQ(StoreHandler::set_as_primary_container("00", "3"), 0);
    EXPECT_EQ(catalog_text("store_catalog/store/container[3]/primary"), "yes");
    EXPECT_EQ(catalog_text("store_catalog/store/container[0]/primary"), "");
    ASSERT_EQ(StoreHandler::modify_container("00", "3", "third"), 0);
    EXPECT_EQ(catalog_text("store_catalog/store/container[3]/name"), "third");
    ASSERT_EQ(StoreHandler::delete_container("00", "3"), 0);
    EXPECT_FALSE(fs::exists(container(3)));
    EXPECT_EQ(catalog_text("store_catalog/store/container[0]/primary"), "yes");
    // An unknown id ("9") or a malformed one ("0]") gives 11461.
    EXPECT_EQ(StoreHandler::delete_container("00", "9"), 1);
    EXPECT_EQ(get_error_code(), 11461);
    EXPECT_EQ(StoreHandler::delete_container("00", "0]"), 1);
    EXPECT_EQ(get_error_code(), 11461);
    for (const char* id : {"6", "5", "4", "2"})
        ASSERT_EQ(StoreHandler::delete_container("00", id), 0) << id;
    // Only containers 0 and 1 remain, and removing one would leave fewer than two, so 11462.
    EXPECT_EQ(StoreHandler::delete_container("00", "1"), 1);
    EXPECT_EQ(get_error_code(), 11462);
    ASSERT_EQ(StoreHandler::modify_store("00", "main"), 0);
    EXPECT_EQ(catalog_text("store_catalog/store/name"), "main");
}

TEST_F(StoreHandlerTest, PackIdsCountSaveEveryHundredAndSkipTakenNames)
{
    start_store(2);
    char id[PACK_ID_SIZE];
    // Store -1 lets the handler choose; id 1 is handed out and the saved counter moves to 2, and
    // the plain id then uses counter 2.
    ASSERT_EQ(StoreHandler::new_pack_id(id, sizeof id, -1), 0);
    EXPECT_EQ(std::string(id), pack_id(1, 0));
    EXPECT_EQ(setting(u"PackId"), "2");
    ASSERT_EQ(StoreHandler::new_plain_pack_id(id, sizeof id), 0);
    EXPECT_EQ(std::string(id), pack_id(2, PACK_ID_PLAIN));

    // A file of the next id exists already: that id is skipped.
    write_file_text(root_.path() / "pack", "p");
    // A file already stored under counter 3's id makes the next id skip to 4.
    ASSERT_EQ(StoreHandler::put_store_file(w(root_.path() / "pack").c_str(), (pack_id(3, 0) + ".pck").c_str()), 0);
    ASSERT_EQ(StoreHandler::new_pack_id(id, sizeof id, 0), 0);
    EXPECT_EQ(std::string(id), pack_id(4, 0));

    // Counter 100: the catalog with 101 is in the store when the id is made.
    StoreHandler::exit();
    // The counter is set to 100; handing out id 100 saves the catalog with counter 101 into the
    // store at that moment.
    reg_save_string(u"PackId", u"100", SETTINGS_MACHINE, SERVER_SETTINGS_KEY);
    ASSERT_EQ(StoreHandler::init(), 0);
    ASSERT_EQ(StoreHandler::new_pack_id(id, sizeof id, 0), 0);
    EXPECT_EQ(std::string(id), pack_id(100, 0));
    xml saved(0);
    ASSERT_EQ(saved.load_from_encrypted_file_h0(w(container(1) / "s/st/sto/store-catalog-00.dat").c_str(),
                                                "store_catalog", nullptr),
              0);
    uint32_t counter = 0;
    saved.get_uint_h0("store_catalog/pack_id_counter", &counter);
    EXPECT_EQ(counter, 101u);
    // An 11-byte buffer cannot hold an id with its terminator.
    EXPECT_EQ(StoreHandler::new_pack_id(id, 11, 0), 1);
}

TEST_F(StoreHandlerTest, PackIdStoreChoiceFollowsFreeSpace)
{
    // Store 00 has size 5000 and one container. With store 01 of size 20 added, the automatic
    // choice is 01; after 01 is replaced by a store of size 10 it is 00.
    start_store(1, "5000");
    auto add_store = [&](const char* name, const char* size) {
        xml d(0);
        d.create_h0("store");
        d.set_text_h0("store/store_size", size);
        d.set_text_h0("store/container/path", (root_.path() / name / "OsmundelContainer").string().c_str());
        return StoreHandler::new_store(&d);
    };
    ASSERT_EQ(add_store("s1", "20"), 0);
    char id[PACK_ID_SIZE];
    ASSERT_EQ(StoreHandler::new_pack_id(id, sizeof id, -1), 0);
    EXPECT_EQ(std::string(id).substr(8), "-01");
    ASSERT_EQ(StoreHandler::delete_store("01"), 0);
    ASSERT_EQ(add_store("s2", "10"), 0);
    ASSERT_EQ(StoreHandler::new_pack_id(id, sizeof id, -1), 0);
    EXPECT_EQ(std::string(id).substr(8), "-00");
}

// The consistency check copies what a container lacks and replaces a differing copy from a sound
// one; other files stay as they are; temporary copies do not stay behind.
TEST_F(StoreHandlerTest, ConsistencyCheckRepairsMissingAndDifferingCopies)
{
    start_store(3);
    const fs::path work = root_.path() / "work";
    fs::create_directories(work);
    // Encrypts a local file and puts it under the given name.
    auto put_encrypted = [&](const std::string& name, const std::string& content) {
        write_file_text(work / "plain", content);
        ASSERT_EQ(aes_encrypt_file(w(work / "plain").c_str(), w(work / "enc").c_str(), nullptr), 0);
        ASSERT_EQ(StoreHandler::put_store_file(w(work / "enc").c_str(), name.c_str()), 0) << name;
    };
    const std::string pack = pack_id(5, 0);
    {
        // This catalog lists one pack and one "folder" entry; it is stored as Osmundel-00.ldv,
        // which the check needs, as the last call shows.
        xml cat(0);
        cat.create_h0("ledrin_catalog");
        cat.set_text_h0("ledrin_catalog/pack/pack_id", pack.c_str());
        cat.set_text_h0("ledrin_catalog/pack/pack_type", "pack");
        cat.append_h0("ledrin_catalog/pack");
        cat.set_text_h0("ledrin_catalog/pack/pack_id", "folder01-00");
        cat.set_text_h0("ledrin_catalog/pack/pack_type", "folder");
        ASSERT_EQ(cat.save_h0(w(work / "ldv").c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr), 0);
        ASSERT_EQ(StoreHandler::put_store_file(w(work / "ldv").c_str(), "Osmundel-00.ldv"), 0);
    }
    put_encrypted("admin01-00.ldk", "key file of the administrator");
    put_encrypted(pack + ".pck", std::string(5000, 'p'));
    // Builds the pack's path from its first letter, first two letters and first three letters.
    const std::string pack_rel = pack.substr(0, 1) + "/" + pack.substr(0, 2) + "/" + pack.substr(0, 3) + "/" + pack + ".pck";
    const std::string good_pack = read_file_text(container(0) / pack_rel);

    // Damage setup: container 2 loses the key file, container 1's pack gets different bytes, and
    // unlisted files are added to containers 1 and 2.
    fs::remove(container(2) / "a/ad/adm/admin01-00.ldk");
    write_file_text(container(1) / pack_rel, "short and damaged");
    for (const char* dir : {"n/no/not", "s/st/str"})
        fs::create_directories(container(1) / dir);
    fs::create_directories(container(2) / "f/fo/fol");
    write_file_text(container(1) / "n/no/not/notes-00.log", "log");
    write_file_text(container(1) / "s/st/str/stray-00.dat", "stray");
    write_file_text(container(2) / "f/fo/fol/folder01-00", "not expected");
    const int temps = own_temp_files();

    ASSERT_EQ(StoreHandler::check_store_consistency("00"), 0) << get_error_code();
    EXPECT_EQ(read_file_text(container(2) / "a/ad/adm/admin01-00.ldk"),
              read_file_text(container(0) / "a/ad/adm/admin01-00.ldk"));
    EXPECT_EQ(read_file_text(container(1) / pack_rel), good_pack);
    EXPECT_EQ(read_file_text(container(1) / "n/no/not/notes-00.log"), "log");
    EXPECT_EQ(read_file_text(container(1) / "s/st/str/stray-00.dat"), "stray");
    // The folder entry's file in container 2 is not spread to other containers.
    EXPECT_FALSE(fs::exists(container(0) / "f"));
    EXPECT_EQ(own_temp_files(), temps);

    // A damaged primary copy is replaced from a sound copy of another container.
    write_file_text(container(0) / pack_rel, "damaged primary");
    // An empty store id is accepted here, and the damaged primary copy is repaired.
    ASSERT_EQ(StoreHandler::check_store_consistency(""), 0);
    EXPECT_EQ(read_file_text(container(0) / pack_rel), good_pack);

    // An unknown id gives 11460; once the .ldv is gone, the check fails even for a null id.
    EXPECT_EQ(StoreHandler::check_store_consistency("z!"), 1);
    EXPECT_EQ(get_error_code(), 11460);
    StoreHandler::delete_store_file("Osmundel-00.ldv");
    EXPECT_EQ(StoreHandler::check_store_consistency(nullptr), 1);
}

// A write that may keep the local file makes it the first container's copy (one file under two
// names, the bytes unchanged); the other containers get copies of their own.
TEST_F(StoreHandlerTest, LinkedWriteKeepsTheLocalFileAsTheFirstCopy)
{
    start_store(3);
    const fs::path local = root_.path() / "received";
    const std::string bytes = std::string(1500000, 'r') + std::string(1700000, 's');
    write_file_text(local, bytes);
    // The third argument lets the store keep the local file as a store copy instead of copying it.
    ASSERT_EQ(StoreHandler::put_store_file(w(local).c_str(), "linked-00.pck", true), 0) << get_error_code();
    EXPECT_EQ(read_file_text(local), bytes);
    for (int i = 0; i < 3; ++i) {
        const fs::path stored = container(i) / "l/li/lin/linked-00.pck";
        EXPECT_EQ(read_file_text(stored), bytes) << i;
        // Container 0's copy shares its file with the local name (link count 2); the other
        // containers hold separate copies.
        EXPECT_EQ(fs::hard_link_count(stored), i == 0 ? 2u : 1u) << i;
        EXPECT_TRUE(working_copies(container(i)).empty()) << i;
    }
    // The local name goes, the store keeps its copy.
    fs::remove(local);
    EXPECT_EQ(read_file_text(container(0) / "l/li/lin/linked-00.pck"), bytes);
    uint64_t size = 0;
    EXPECT_EQ(StoreHandler::get_store_file_size("linked-00.pck", &size), 0);
    EXPECT_EQ(size, bytes.size());
}

// Writes run at once: each lands whole in every container, writes of one name take turns, and
// the bytes of writes in progress count against the free space, so a store never takes more
// than it has.
TEST_F(StoreHandlerTest, WritesAtOnceLandWholeAndKeepWithinTheSpace)
{
    // Store size 5 MiB.
    start_store(2, "5");
    constexpr int WRITERS = 6;
    std::vector<fs::path> locals;
    for (int t = 0; t < WRITERS; ++t) {
        locals.push_back(root_.path() / ("local" + std::to_string(t)));
        write_file_text(locals.back(), std::string(3 * 1048576, char('a' + t)));
    }
    // Six writes of 3 MiB into 5 MiB: exactly one fits, the others are refused as a full store.
    std::vector<int> rc(WRITERS, -1), code(WRITERS, 0);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < WRITERS; ++t)
            threads.emplace_back([&, t] {
                std::string name = "big" + std::to_string(t) + "-00.pck";
                // Even-numbered writers use linked writes, so both kinds of write compete for the
                // space.
                rc[t] = StoreHandler::put_store_file(w(locals[t]).c_str(), name.c_str(), t % 2 == 0);
                code[t] = rc[t] ? get_error_code() : 0;
            });
        for (auto& th : threads)
            th.join();
    }
    int stored = 0;
    for (int t = 0; t < WRITERS; ++t) {
        std::string name = "big" + std::to_string(t) + "-00.pck";
        std::string dir = name.substr(0, 1) + "/" + name.substr(0, 2) + "/" + name.substr(0, 3) + "/";
        if (rc[t] == 0) {
            ++stored;
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(read_file_text(container(i) / dir / name), std::string(3 * 1048576, char('a' + t)));
        } else {
            EXPECT_EQ(code[t], err::DISK_FULL) << t;
            EXPECT_FALSE(StoreHandler::store_file_exists(name.c_str())) << t;
        }
    }
    // Two 3 MiB files would need 6 MiB, so only one fits in 5 MiB.
    EXPECT_EQ(stored, 1);

    // Small writes of one name and of other names at once: every container ends with one whole
    // version of each name, the same in all.
    std::vector<std::thread> threads;
    for (int t = 0; t < WRITERS; ++t) {
        write_file_text(locals[t], std::string(100000 + 1000 * t, char('k' + t)));
        // Every thread writes the shared name first and then its own, so writes of one name
        // overlap with writes of different names.
        threads.emplace_back([&, t] {
            rc[t] = StoreHandler::put_store_file(w(locals[t]).c_str(), "same-00.dat");
            std::string own = "own" + std::to_string(t) + "-00.dat";
            rc[t] |= StoreHandler::put_store_file(w(locals[t]).c_str(), own.c_str());
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<std::string> versions;
    for (int t = 0; t < WRITERS; ++t)
        versions.insert(std::string(100000 + 1000 * t, char('k' + t)));
    for (int t = 0; t < WRITERS; ++t) {
        ASSERT_EQ(rc[t], 0) << t;
        std::string own = "own" + std::to_string(t) + "-00.dat";
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(read_file_text(container(i) / "o/ow/own" / own), std::string(100000 + 1000 * t, char('k' + t)));
    }
    // Container 0 must hold exactly one writer's whole version of the shared name, and container 1
    // the same one.
    const std::string first = read_file_text(container(0) / "s/sa/sam/same-00.dat");
    EXPECT_EQ(versions.count(first), 1u);
    EXPECT_EQ(read_file_text(container(1) / "s/sa/sam/same-00.dat"), first);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(working_copies(container(i)).empty()) << i;
}
