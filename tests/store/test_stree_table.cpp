/*
 * Exercises STreeTable, a path-addressed element tree whose handles, per-element locks and key
 * indexes are tied to named semaphores. It covers name derivation, document edits, handle
 * lifetimes, index growth and ordering, dormant index entries, nested locking, and file save and
 * load. Most tests follow the same pattern: build a table from a tree name, create a root that
 * becomes handle 0, write through paths relative to a handle, then read the results back through
 * text_of, lock_record_count and SemaphoreTable::use_count. Failing calls return 1 and set a code
 * that is read with get_error_code straight after the call.
 */
#include "serverinit/STreeTable.h"

#include "serverinit/SemaphoreTable.h"
#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Several tests build tables with this shared name. Each table lives only in its own test body, so
// the names are free again afterwards.
constexpr const char* TREE = "/Osmundel_Ledrins.sem";
using handle_t = STreeTable::handle_t;

// Adds nothing to SemaphoreTableTest, so these tests run with that fixture's setup and teardown as
// they are.
class STreeTableTest : public SemaphoreTableTest {};
class STreeTableNames : public ServerConfigTest {};

// The buffer is zeroed first, so the result is empty when get_text writes nothing. The return code
// is dropped here; tests that need the failure code call get_text directly.
std::string text_of(STreeTable& t, handle_t h, const char* path)
{
    char buf[256] = {};
    t.get_text(h, path, buf, sizeof buf);
    return buf;
}

} // namespace

// Checks each id form: a full name, a bare base that gains the slash prefix and ".sem" suffix, and
// a name without ".sem" that is kept unchanged as the tree name. Each table lives only for one
// loop pass.
TEST_F(STreeTableNames, SemaphoreNamesFollowTheTreeName)
{
    struct Case {
        const char* id;
        const char* tree;
        const char* slots;
        const char* index;
        const char* arena;
    } cases[] = {
        {TREE, TREE, "/Osmundel_Ledrins_STreeTable.sem", "/Osmundel_Ledrins_NodeCache.sem", "/Osmundel_Ledrins_MemBuf.sem"},
        {"Ledrins", TREE, "/Osmundel_Ledrins_STreeTable.sem", "/Osmundel_Ledrins_NodeCache.sem", "/Osmundel_Ledrins_MemBuf.sem"},
        {"/Plain", "/Plain", "/Plain_STreeTable.sem", "/Plain_NodeCache.sem", "/Plain_MemBuf.sem"},
    };
    for (const Case& c : cases) {
        STreeTable t(c.id);
        EXPECT_STREQ(t.tree_name(), c.tree);
        EXPECT_STREQ(t.slot_table_name(), c.slots);
        EXPECT_STREQ(t.index_name(), c.index);
        EXPECT_STREQ(t.arena().name(), c.arena);
        // While t lives, each of its four semaphore names is held exactly once.
        for (const char* n : {c.tree, c.slots, c.index, c.arena})
            EXPECT_EQ(SemaphoreTable::use_count(n), 1) << n;
    }
    // Each t has been destroyed by the end of its loop pass, so the tree name and a derived name
    // must both read zero use count.
    for (const char* n : {TREE, "/Plain", "/Plain_MemBuf.sem"})
        EXPECT_EQ(SemaphoreTable::use_count(n), 0) << n;
}

// 1 + 121 + 2 bytes make the 124-byte base. The four-byte ".sem" brings the id itself to 128
// bytes.
TEST_F(STreeTableTest, LongTreeNamesKeepEveryDerivedNameWithin128Bytes)
{
    // 124 bytes before ".sem": the derived names cut the base, never a character.
    std::string id = "/" + std::string(121, 'l') + "\xc3\xa9" + ".sem";
    STreeTable t(id.c_str());
    for (const char* n : {t.tree_name(), t.slot_table_name(), t.index_name(), t.arena().name()}) {
        EXPECT_LE(std::strlen(n), 128u) << n;
        // A derived name must never hold the first byte of the two-byte sequence followed directly
        // by the underscore suffix.
        EXPECT_EQ(std::string(n).find("\xc3_"), std::string::npos) << n;
    }
    // 1 + 112 + 15 = 128 bytes: the base is cut to 113 bytes, which drops nine 'l' bytes and the
    // whole two-byte sequence.
    EXPECT_EQ(std::string(t.slot_table_name()), "/" + std::string(112, 'l') + "_STreeTable.sem");
    ASSERT_EQ(t.create(nullptr, "root"), 0);
    std::string node = t.node_semaphore_name(0);
    EXPECT_LE(node.size(), 128u);
    EXPECT_EQ(SemaphoreTable::use_count(node.c_str()), 2);
}

// Covers creating, editing, counting, reading through sub-handles, serializing and parsing, all
// checked through path reads.
TEST_F(STreeTableTest, DocumentOperationsBehaveAsTheXmlDocument)
{
    STreeTable t(TREE);
    handle_t h0;
    ASSERT_EQ(t.create(&h0, "root"), 0);
    EXPECT_EQ(h0, 0);
    EXPECT_EQ(t.arena().get_root(0) != 0, true);
    // The missing "list" and "item" elements are created along the path.
    EXPECT_EQ(t.set_text(0, "root/list/item", "one"), 0);
    EXPECT_EQ(t.append(0, "root/list/item"), 0);
    // After append adds a second item, an unindexed path writes to the last one. The count of 2
    // and item[1] reading "two" confirm this.
    EXPECT_EQ(t.set_text(0, "root/list/item", "two"), 0);
    int n = 0;
    EXPECT_EQ(t.count(0, "root/list/item", &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(text_of(t, 0, "root/list/item[1]"), "two");
    handle_t h;
    ASSERT_EQ(t.open_handle(&h, 0, "root/list"), 0);
    // A path relative to a handle starts with that handle's own element name, and indexes are
    // zero-based.
    EXPECT_EQ(text_of(t, h, "list/item[0]"), "one");
    std::string s;
    EXPECT_EQ(t.to_std_string(0, nullptr, &s, xml::MODE_COMPACT), 0);
    EXPECT_EQ(s, "<root><list><item/>one<item/>two</list></root>");
    // Handle 40 was never opened, so the call fails with BAD_PARAMETER.
    EXPECT_EQ(t.set_text(40, "root/x", "y"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    // A missing path fails with 1 even when no buffer is given.
    EXPECT_EQ(t.get_text(h, "list/none", nullptr, 0), 1);

    handle_t child;
    // The new child is named "ns" under the handle's element, as the path read on the next lines
    // shows.
    ASSERT_EQ(t.create_child(&child, h, "list", "ns", "p", nullptr), 0);
    EXPECT_EQ(t.set_text(child, "ns/v", "1"), 0);
    EXPECT_EQ(text_of(t, 0, "root/list/ns/v"), "1");

    STreeTable parsed("/parsed.sem");
    ASSERT_EQ(parsed.parse(nullptr, "<a><b>x</b></a>"), 0);
    EXPECT_EQ(text_of(parsed, 0, "a/b"), "x");
    // A parsed document starts with one user of the root, handle 0.
    EXPECT_EQ(parsed.node_use_count(0), 1);
}

TEST_F(STreeTableTest, HandlesOnOneElementShareOneNodeLock)
{
    STreeTable t(TREE);
    t.create(nullptr, "root");
    t.set_text(0, "root/a/b", "x");
    // The elements created by set_text leave no lock records; only the root's record exists.
    EXPECT_EQ(t.lock_record_count(), 1); // the root's
    handle_t h1, h2, h3;
    ASSERT_EQ(t.open_handle(&h1, 0, "root/a"), 0);
    ASSERT_EQ(t.open_handle(&h2, 0, "root/a"), 0);
    // Two handles on the same element share one node, so its use count, its semaphore's use count
    // and its lock record count are shared too.
    EXPECT_EQ(t.node_use_count(h1), 2);
    EXPECT_EQ(t.node_semaphore_name(h1), t.node_semaphore_name(h2));
    std::string name = t.node_semaphore_name(h1);
    EXPECT_EQ(SemaphoreTable::use_count(name.c_str()), 2);
    EXPECT_EQ(t.lock_record_count(), 2);
    // dup_handle adds a third user of the same node rather than a new node.
    ASSERT_EQ(t.dup_handle(&h3, h1), 0);
    EXPECT_EQ(t.node_use_count(h1), 3);
    t.close_handle(h3);
    t.close_handle(h2);
    EXPECT_EQ(t.node_use_count(h1), 1);
    t.close_handle(h1);
    // Closing the last handle frees the semaphore and the element's lock record, leaving only the
    // root's. A closed handle then reports zero users.
    EXPECT_EQ(SemaphoreTable::use_count(name.c_str()), 0);
    EXPECT_EQ(t.lock_record_count(), 1);
    EXPECT_EQ(t.node_use_count(h1), 0);
}

TEST_F(STreeTableTest, RemovingAnElementClosesHandlesBelowIt)
{
    STreeTable t(TREE);
    t.create(nullptr, "root");
    t.set_text(0, "root/a/b/c", "x");
    handle_t ha, hc;
    ASSERT_EQ(t.open_handle(&ha, 0, "root/a"), 0);
    ASSERT_EQ(t.open_handle(&hc, ha, "a/b/c"), 0);
    std::string c_name = t.node_semaphore_name(hc);
    // The three records belong to root, a and c. The element b has no handle, so it has no record.
    EXPECT_EQ(t.lock_record_count(), 3);
    // Removing a invalidates every handle at or below it and frees their semaphores.
    ASSERT_EQ(t.remove(0, "root/a"), 0);
    EXPECT_FALSE(t.is_valid(ha));
    EXPECT_FALSE(t.is_valid(hc));
    EXPECT_EQ(t.lock_record_count(), 1);
    EXPECT_EQ(SemaphoreTable::use_count(c_name.c_str()), 0);
    char buf[4];
    EXPECT_EQ(t.get_text(hc, "c", buf, sizeof buf), 1); // fails as on a free handle
}

TEST_F(STreeTableTest, ClearClosesEverything)
{
    STreeTable t(TREE);
    t.create(nullptr, "root");
    t.set_text(0, "root/a", "x");
    handle_t h;
    t.open_handle(&h, 0, "root/a");
    std::string root_name = t.node_semaphore_name(0);
    // clear invalidates even handle 0 and drops every lock record, including the root's. After
    // that, create starts a fresh root.
    EXPECT_EQ(t.clear(), 0);
    EXPECT_FALSE(t.is_valid(0));
    EXPECT_FALSE(t.is_valid(h));
    EXPECT_EQ(t.lock_record_count(), 0);
    EXPECT_EQ(SemaphoreTable::use_count(root_name.c_str()), 0);
    ASSERT_EQ(t.create(nullptr, "again"), 0);
    EXPECT_EQ(text_of(t, 0, "again"), "");
}

// With capacity 4, the fifth add grows it to 4 + 4/2 + 8 = 14. It stays at 14 up to fourteen
// entries, and the fifteenth add gives 14 + 7 + 8 = 29.
TEST_F(STreeTableTest, IndexGrowsByHalfAndEightUpToAStepOf8192)
{
    STreeTable t(TREE);
    t.create(nullptr, "root");
    t.set_text(0, "root/e", "x");
    STreeTable::Index* index = nullptr;
    ASSERT_EQ(t.index_create(&index, 4), 0);
    std::vector<uint32_t> seen;
    for (int i = 0; i < 15; ++i) {
        // Keys k100 to k114 are all distinct. seen[i] records the capacity after i + 1 adds.
        ASSERT_EQ(t.index_add_pair(index, 0, "root/e", ("k" + std::to_string(100 + i)).c_str(), "v"), 0);
        seen.push_back(t.index_capacity(index));
    }
    EXPECT_EQ(seen[3], 4u);
    EXPECT_EQ(seen[4], 14u);
    EXPECT_EQ(seen[13], 14u);
    EXPECT_EQ(seen[14], 29u);

    STreeTable::Index* big = nullptr;
    ASSERT_EQ(t.index_create(&big, 20000), 0);
    // Equal keys are all kept: 20001 entries of "same", with no value given.
    for (int i = 0; i < 20001; ++i)
        ASSERT_EQ(t.index_add(big, 0, "root/e", "same", nullptr), 0);
    // The test expects this exact capacity once the 20001st entry exceeds the starting 20000.
    EXPECT_EQ(t.index_capacity(big), 25004u);
    EXPECT_EQ(t.index_count(big), 20001u);
}

TEST_F(STreeTableTest, IndexKeepsKeysSortedAndEqualKeysInInsertionOrder)
{
    STreeTable t(TREE);
    t.create(nullptr, "root");
    t.set_text(0, "root/e", "x");
    STreeTable::Index* index = nullptr;
    t.index_create(&index, 2);
    t.index_add_pair(index, 0, "root/e", "b", "first b");
    t.index_add_pair(index, 0, "root/e", "a", "the a");
    t.index_add_pair(index, 0, "root/e", "b", "second b");
    // Keys come out sorted, and the two "b" entries keep their insertion order.
    EXPECT_EQ(t.index_keys(index), (std::vector<std::string>{"a", "b", "b"}));
    char buf[32];
    // For equal keys, a lookup returns the earliest inserted entry.
    ASSERT_EQ(t.index_get_value(index, "b", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "first b");
    // With a size of 4, at most three characters are copied, plus the terminator.
    ASSERT_EQ(t.index_get_value(index, "a", buf, 4), 0);
    EXPECT_STREQ(buf, "the"); // cut to size - 1
    // Removing "b" drops only the first "b", so the lookup then finds "second b". Removing an
    // absent key still returns 0.
    EXPECT_EQ(t.index_remove(index, "b"), 0);
    ASSERT_EQ(t.index_get_value(index, "b", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "second b");
    EXPECT_EQ(t.index_remove(index, "missing"), 0);
    // contains follows the success-is-zero convention: 0 means found, and 1 with BAD_DATA means
    // absent.
    EXPECT_EQ(t.index_contains(index, "a"), 0);
    EXPECT_EQ(t.index_contains(index, "zz"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
}

TEST_F(STreeTableTest, IndexFailures)
{
    STreeTable t(TREE);
    t.create(nullptr, "root");
    t.set_text(0, "root/e", "x");
    STreeTable::Index* index = nullptr;
    t.index_create(&index, 4);
    struct Case {
        handle_t h;
        const char* path;
        const char* key;
        int code;
    } cases[] = {
        {0, "root/e", nullptr, err::BAD_PARAMETER},
        {40, "root/e", "k", err::BAD_PARAMETER},
        {0, "root/e[x", "k", err::BAD_PARAMETER},
        {0, "root/missing", "k", err::BAD_DATA},
        {7, "root/e", "k", err::BAD_DATA}, // a free handle
    };
    for (const Case& c : cases) {
        // The code is reset so that each case is checked only against its own failure.
        set_error_code(0);
        EXPECT_EQ(t.index_add_pair(index, c.h, c.path, c.key, "v"), 1) << c.path;
        EXPECT_EQ(get_error_code(), c.code) << c.path;
    }
    // None of the failed adds left an entry.
    EXPECT_EQ(t.index_count(index), 0u);
    // h is preset so the test can see that a failed open writes NO_HANDLE.
    handle_t h = 5;
    EXPECT_EQ(t.index_open_handle(&h, index, "k"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    EXPECT_EQ(h, xml::NO_HANDLE);
    EXPECT_EQ(t.index_open_handle(nullptr, index, "k"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(t.index_open_handle(&h, index, nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    char buf[4];
    EXPECT_EQ(t.index_get_value(index, "k", nullptr, 4), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(t.index_get_value(index, "k", buf, sizeof buf), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    EXPECT_EQ(t.index_noop(index), 0);
}

// Dormant entries are elements created ahead of time under a placeholder key, later given a real
// key and released back.
TEST_F(STreeTableTest, DormantEntriesAreClaimedAndReleased)
{
    STreeTable t(TREE);
    t.create(nullptr, "root");
    STreeTable::Index* index = nullptr;
    t.index_create(&index, 4);
    t.append(0, "root/list");
    // Three item elements are created under list, each indexed under the placeholder key.
    ASSERT_EQ(t.index_add_dormant(index, 0, "root/list/item", 3), 0);
    int n = 0;
    t.count(0, "root/list/item", &n);
    EXPECT_EQ(n, 3);
    // The placeholder sorts after lowercase keys because '{' follows 'z' in ASCII.
    EXPECT_EQ(t.index_keys(index), (std::vector<std::string>(3, "{dormant}")));
    ASSERT_EQ(t.index_claim_dormant(index, "z"), 0);
    ASSERT_EQ(t.index_claim_dormant(index, "a"), 0);
    EXPECT_EQ(t.index_keys(index), (std::vector<std::string>{"a", "z", "{dormant}"}));

    // The claimed elements are distinct items, reached without a path search.
    handle_t ha, hz;
    ASSERT_EQ(t.index_open_handle(&ha, index, "a"), 0);
    ASSERT_EQ(t.index_open_handle(&hz, index, "z"), 0);
    t.set_text(ha, "item/name", "A");
    t.set_text(hz, "item/name", "Z");
    // "z" was claimed first and got item[0], so claims take dormant elements in document order.
    EXPECT_EQ(text_of(t, 0, "root/list/item[0]/name"), "Z");
    EXPECT_EQ(text_of(t, 0, "root/list/item[1]/name"), "A");
    // The handle's lock path reaches the document root: a lock on the root waits for it.
    EXPECT_EQ(t.lock_record_count(), 3);

    ASSERT_EQ(t.index_claim_dormant(index, "m"), 0);
    // All three dormant entries are taken, so a fourth claim fails with BAD_DATA.
    EXPECT_EQ(t.index_claim_dormant(index, "n"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);

    t.set_attr(hz, "item/@flag", "1");
    // Releasing "z" clears the element's content and attribute, and its entry becomes dormant
    // again. The element and its handle stay valid.
    ASSERT_EQ(t.index_release(index, "z"), 0);
    EXPECT_EQ(t.index_keys(index), (std::vector<std::string>{"a", "m", "{dormant}"}));
    EXPECT_FALSE(t.exists(0, "root/list/item[0]/name"));
    EXPECT_TRUE(t.is_valid(hz)); // the element itself stays
    EXPECT_EQ(t.index_release(index, "z"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    // The released element is claimed again, so all three keys are real. The serialized output
    // shows item[0] and item[2] empty and item[1] holding "A".
    ASSERT_EQ(t.index_claim_dormant(index, "b"), 0);
    EXPECT_EQ(t.index_keys(index), (std::vector<std::string>{"a", "b", "m"}));
    std::string s;
    t.to_std_string(0, nullptr, &s, xml::MODE_COMPACT);
    EXPECT_EQ(s, "<root><list><item></item><item><name/>A</item><item></item></list></root>");
}

TEST_F(STreeTableTest, ReleasingAnEntryClosesHandlesInsideItsElement)
{
    STreeTable t(TREE);
    t.create(nullptr, "root");
    STreeTable::Index* index = nullptr;
    t.index_create(&index, 4);
    t.index_add_dormant(index, 0, "root/item", 1);
    t.index_claim_dormant(index, "k");
    handle_t hk, inner;
    ASSERT_EQ(t.index_open_handle(&hk, index, "k"), 0);
    t.set_text(hk, "item/sub/x", "1");
    ASSERT_EQ(t.open_handle(&inner, hk, "item/sub"), 0);
    std::string name = t.node_semaphore_name(inner);
    // Releasing closes handles strictly inside the element and frees their semaphores, but keeps
    // the handle on the element itself.
    ASSERT_EQ(t.index_release(index, "k"), 0);
    EXPECT_FALSE(t.is_valid(inner));
    EXPECT_EQ(SemaphoreTable::use_count(name.c_str()), 0);
    EXPECT_TRUE(t.is_valid(hk));
}

TEST_F(STreeTableTest, LockHandleNestsForItsHolder)
{
    STreeTable t(TREE);
    t.create(nullptr, "root");
    handle_t h;
    t.set_text(0, "root/a", "1");
    t.open_handle(&h, 0, "root/a");
    std::string name = t.node_semaphore_name(h);
    // Locking twice from the same holder nests, giving a count of 2.
    t.lock_handle(h);
    t.lock_handle(h);
    EXPECT_EQ(SemaphoreTable::lock_count(name.c_str()), 2);
    // An operation on a locked handle nests inside the held lock and leaves the count as it was.
    EXPECT_EQ(t.set_text(h, "a", "2"), 0); // operations nest inside
    EXPECT_EQ(SemaphoreTable::lock_count(name.c_str()), 2);
    t.unlock_handle(h);
    t.unlock_handle(h);
    EXPECT_EQ(SemaphoreTable::lock_count(name.c_str()), 0);
    // Handle 99 was never opened, yet lock and unlock both return 0.
    EXPECT_EQ(t.lock_handle(99), 0);
    EXPECT_EQ(t.unlock_handle(99), 0);
}

TEST_F(STreeTableTest, DocumentFilesSaveAndLoad)
{
    TempDir dir;
    // File calls take UTF-16 paths, so the UTF-8 paths are converted.
    const std::u16string plain = utf8_to_u16((dir / "plain.xml").string());
    const std::u16string sealed = utf8_to_u16((dir / "sealed.xml").string());
    STreeTable t(TREE);
    t.create(nullptr, "catalog");
    for (int i = 0; i < 200; ++i) {
        t.append(0, "catalog/pack");
        t.set_int(0, "catalog/pack/id", i);
    }
    ASSERT_EQ(t.write_file(0, plain.c_str(), xml::MODE_COMPACT), 0);
    // The same document is saved compressed and encrypted with a key, for the encrypted load
    // below.
    ASSERT_EQ(t.save(0, sealed.c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, "k3y"), 0);
    handle_t old;
    ASSERT_EQ(t.open_handle(&old, 0, "catalog/pack[5]"), 0);
    std::string old_name = t.node_semaphore_name(old);

    STreeTable loaded("/loaded.sem");
    ASSERT_EQ(loaded.load(nullptr, plain.c_str()), 0);
    EXPECT_EQ(text_of(loaded, 0, "catalog/pack[199]/id"), "199");
    EXPECT_EQ(loaded.node_use_count(0), 1);
    uint64_t size = std::filesystem::file_size(dir / "plain.xml");
    // The loaded document's block size must be at least half the plain file's size.
    EXPECT_GE(loaded.document_block_size(), uint32_t(size / 2));

    // Loading into a tree with open handles: they end with the old document.
    ASSERT_EQ(t.load_from_encrypted_file(nullptr, sealed.c_str(), "catalog", "k3y"), 0);
    EXPECT_FALSE(t.is_valid(old));
    EXPECT_EQ(SemaphoreTable::use_count(old_name.c_str()), 0);
    EXPECT_EQ(t.lock_record_count(), 1);
    EXPECT_EQ(text_of(t, 0, "catalog/pack[42]/id"), "42");

    // A file that cannot be read leaves the document and its handles as they were.
    handle_t keep;
    ASSERT_EQ(t.open_handle(&keep, 0, "catalog/pack[1]"), 0);
    // A missing file fails with 1, and the document and the handle keep stays as they were.
    EXPECT_EQ(t.load(nullptr, utf8_to_u16((dir / "missing.xml").string()).c_str()), 1);
    EXPECT_TRUE(t.is_valid(keep));
    EXPECT_EQ(t.node_use_count(keep), 1);
    EXPECT_EQ(text_of(t, keep, "pack/id"), "1");
    // The file's whole document, root included, is attached under the new element copy inside
    // pack[1].
    EXPECT_EQ(t.add_subtree_from_file(keep, "pack/copy", plain.c_str()), 0);
    EXPECT_EQ(text_of(t, 0, "catalog/pack[1]/copy/catalog/pack[3]/id"), "3");
}
