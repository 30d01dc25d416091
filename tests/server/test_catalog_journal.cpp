// The vault catalog kept in the server's memory and made durable through its journal: writers in
// several sessions at once while the server is killed (SIGKILL) at random points, journals cut off
// in the middle of a record, background checkpoints replayed by a later start, and what a crash
// leaves behind (files in Temp, pack files no catalog names) cleared at the next start.
#include "PackTestSupport.h"

#include "Crypt/AesFile.h"
#include "StoreModule/StoreHandler.h"
#include "server/VaultCatalog.h"
#include "xml/XmlFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace packtest;

// One entry as the tests compare them.
struct Seen {
    std::string type, path, info;
    bool operator==(const Seen&) const = default;
};
using Entries = std::map<std::string, Seen>;

std::string long_path(const std::string& path, const std::string& id)
{
    return path.empty() || path == "/" ? "/" + id : path + "/" + id;
}

bool is_below(const std::string& path, const std::string& dir)
{
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// The catalog a reply carries: pack id -> type, path, encrypted_pack_info.
Entries reply_catalog(xml& response)
{
    Entries out;
    std::string file = RawClient::attachment(response, "ledrin_catalog");
    xml cat;
    if (file.empty() || cat.load_from_encrypted_file_h0(utf8_to_u16(file).c_str(), "ledrin_catalog", nullptr) != 0)
        return out;
    KeepErrorCode keep;
    for (int w = cat.first_h0("ledrin_catalog/pack"); w == 0; w = cat.next_h0("ledrin_catalog/pack"))
        out[text_at(cat, "ledrin_catalog/pack/pack_id")] = {text_at(cat, "ledrin_catalog/pack/pack_type"),
                                                             text_at(cat, "ledrin_catalog/pack/path"),
                                                             text_at(cat, "ledrin_catalog/pack/encrypted_pack_info")};
    return out;
}

class CatalogJournalTest : public RawPackServerTest {
protected:

    fs::path home() const { return harness::home(root()); }
    fs::path journals() const { return home() / "Journal"; }

    fs::path pack_file(unsigned seed)
    {
        fs::path plain = files() / ("plain-" + std::to_string(seed)), pack = files() / ("pack-" + std::to_string(seed));
        write_all(plain, random_bytes(2000 + seed % 3000, seed));
        EXPECT_EQ(make_raw_pack(plain, pack, "t" + std::to_string(seed)), 0);
        fs::remove(plain);
        return pack;
    }

    // Logs c in as admin and stores pack_file(seed) at the root through it; the pack's id.
    std::string store_pack(RawClient& c, unsigned seed)
    {
        EXPECT_EQ(c.login("admin", "PASSWORD"), 0);
        xml response;
        EXPECT_EQ(c.command("new_pack", {{"path", "/"}}, {{"pack", pack_file(seed)}}, response), 0);
        std::string id = text_at(response, "Envelope/Body/return/pack_id");
        RawClient::drop_files(response);
        return id;
    }

    fs::path info_file(const std::string& info)
    {
        fs::path p = files() / ("info-" + info);
        write_all(p, info);
        return p;
    }

    Entries listing()
    {
        RawClient c;
        EXPECT_EQ(c.login("admin", "PASSWORD"), 0);
        xml response;
        EXPECT_EQ(c.command("get_ledrin_catalog", {}, {}, response), 0);
        Entries out = reply_catalog(response);
        RawClient::drop_files(response);
        return out;
    }

    // The catalog as the store holds it (the server stopped).
    Entries stored_catalog()
    {
        Entries out;
        edit_store([&] {
            fs::path tmp = dir_.path() / "stored.tmp";
            ASSERT_EQ(StoreHandler::get_store_file(utf8_to_u16(tmp.string()).c_str(), "Osmundel-00.ldv"), 0);
            xml cat;
            ASSERT_EQ(cat.load_from_encrypted_file_h0(utf8_to_u16(tmp.string()).c_str(), "ledrin_catalog", nullptr), 0);
            KeepErrorCode keep;
            for (int w = cat.first_h0("ledrin_catalog/pack"); w == 0; w = cat.next_h0("ledrin_catalog/pack"))
                out[text_at(cat, "ledrin_catalog/pack/pack_id")] = {
                    text_at(cat, "ledrin_catalog/pack/pack_type"), text_at(cat, "ledrin_catalog/pack/path"),
                    text_at(cat, "ledrin_catalog/pack/encrypted_pack_info")};
            fs::remove(tmp);
        });
        return out;
    }

    void kill_server()
    {
        ASSERT_EQ(::kill(server_.pid(), SIGKILL), 0);
        EXPECT_EQ(server_.wait_exit(10000), 128 + SIGKILL);
        server_.stop(nullptr);
    }

    void kill_and_restart()
    {
        ASSERT_NO_FATAL_FAILURE(kill_server());
        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    }
};

// ---- Writers in several sessions, the server killed among them ------------------------------------

// A change one writer makes in its own subtree, and what it does to the writer's view of it.
struct Op {
    std::string command;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::pair<std::string, fs::path>> attachments;
    // The change applied to the entries; a new entry gets the id "?".
    std::function<void(Entries&)> apply;
};

// Whether got equals want, where want may hold one new entry "?" (its id unknown until the reply)
// whose info is not compared when empty.
bool matches(const Entries& got, const Entries& want)
{
    if (got.size() != want.size())
        return false;
    const Seen* unknown = want.count("?") ? &want.at("?") : nullptr;
    bool used = false;
    for (const auto& [id, e] : got) {
        auto it = want.find(id);
        if (it != want.end() && it->second == e)
            continue;
        if (it == want.end() && unknown && !used && e.type == unknown->type && e.path == unknown->path &&
            (unknown->info.empty() || unknown->info == e.info)) {
            used = true;
            continue;
        }
        return false;
    }
    return true;
}

Entries region(const Entries& all, const std::string& root_id)
{
    Entries out;
    for (const auto& [id, e] : all)
        if (id == root_id || is_below(e.path, "/" + root_id))
            out[id] = e;
    return out;
}

TEST_F(CatalogJournalTest, KilledAmongConcurrentWritersTheCatalogKeepsEveryAcknowledgedChangeAndNoHalfOne)
{
    constexpr int WRITERS = 4;
    // Each writer works below a folder of its own at the root.
    std::vector<std::string> roots(WRITERS);
    std::vector<Entries> acked(WRITERS);
    {
        RawClient c;
        ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
        for (int w = 0; w < WRITERS; ++w) {
            xml response;
            ASSERT_EQ(c.command("new_directory", {{"path", "/"}}, {{"pack_info", info_file("root" + std::to_string(w))}},
                                response),
                      0);
            roots[w] = text_at(response, "Envelope/Body/return/pack_id");
            acked[w] = region(reply_catalog(response), roots[w]);
            RawClient::drop_files(response);
        }
    }
    std::mt19937 rng(2024);
    unsigned seed = 1;
    // Fewer kills in the sanitizer build, whose server starts and serves several times slower.
    const int rounds = sized_for_build(6, 4);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::optional<Op>> pending(WRITERS);
        std::atomic<bool> stop{false};
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        std::mutex files_lock;
        for (int w = 0; w < WRITERS; ++w)
            threads.emplace_back([&, w, start = seed + unsigned(w) * 1000] {
                RawClient c;
                if (c.login("admin", "PASSWORD") != 0)
                    return;
                std::mt19937 gen(start);
                unsigned s = start;
                while (!stop.load()) {
                    Entries& mine = acked[w];
                    std::vector<std::string> folders, packs;
                    for (const auto& [id, e] : mine)
                        (e.type == "folder" ? folders : packs).push_back(id);
                    auto dir_of = [&](const std::string& id) { return long_path(mine[id].path, id); };
                    std::string where = dir_of(folders[gen() % folders.size()]);
                    std::string info = "i" + std::to_string(++s);
                    fs::path info_path, pack_path;
                    {
                        std::lock_guard<std::mutex> g(files_lock);
                        info_path = info_file(info);
                        pack_path = pack_file(s);
                    }
                    Op op;
                    int kind = int(gen() % 7);
                    std::vector<std::string> movable;
                    for (const auto& f : folders)
                        if (f != roots[w])
                            movable.push_back(f);
                    if (kind == 2 && packs.empty())
                        kind = 1;
                    if ((kind == 3 || kind == 4) && movable.empty())
                        kind = 0;
                    if (kind == 5 && packs.empty())
                        kind = 0;
                    if (kind == 0) {
                        op = {"new_directory", {{"path", where}}, {{"pack_info", info_path}},
                              [=](Entries& m) { m["?"] = {"folder", where, info}; }};
                    } else if (kind == 1 || kind == 6) {
                        op = {"new_pack", {{"path", where}}, {{"pack", pack_path}},
                              [=](Entries& m) { m["?"] = {"pack", where, ""}; }};
                    } else if (kind == 2) {
                        std::string id = packs[gen() % packs.size()];
                        op = {"rename_pack", {{"pack_id", id}}, {{"pack_info", info_path}},
                              [=](Entries& m) { m[id].info = info; }};
                    } else if (kind == 3) {
                        // A folder with everything below it into another folder outside it.
                        std::string id = movable[gen() % movable.size()];
                        std::string own = dir_of(id), target = where;
                        if (is_below(target, own) || mine[id].path == target)
                            target = "/" + roots[w];
                        if (mine[id].path == target) {
                            op = {"rename_directory", {{"pack_id", id}}, {{"pack_info", info_path}},
                                  [=](Entries& m) { m[id].info = info; }};
                        } else {
                            op = {"move_directory", {{"pack_id", id}, {"path", target}}, {}, [=](Entries& m) {
                                      std::string moved = long_path(target, id);
                                      for (auto& [eid, e] : m)
                                          if (is_below(e.path, own))
                                              e.path = moved + e.path.substr(own.size());
                                      m[id].path = target;
                                  }};
                        }
                    } else if (kind == 4) {
                        std::string id = movable[gen() % movable.size()];
                        std::string own = dir_of(id);
                        op = {"delete_directory", {{"pack_id", id}}, {}, [=](Entries& m) {
                                  for (auto it = m.begin(); it != m.end();)
                                      it = it->first == id || is_below(it->second.path, own) ? m.erase(it)
                                                                                            : std::next(it);
                              }};
                    } else {
                        std::string id = packs[gen() % packs.size()];
                        op = {"delete_pack", {{"pack_id", id}}, {}, [=](Entries& m) { m.erase(id); }};
                    }
                    if (stop.load())
                        return;
                    pending[w] = op;
                    xml response;
                    int rc = c.command(op.command, op.fields, op.attachments, response);
                    if (rc == 0) {
                        mine = region(reply_catalog(response), roots[w]);
                        pending[w].reset();
                        ++done;
                    }
                    RawClient::drop_files(response);
                    if (rc != 0 && rc < 11000)
                        return; // the server is gone
                    if (rc != 0)
                        pending[w].reset(); // refused: nothing changed
                }
            });
        int target = 4 + int(rng() % 12);
        for (int waited = 0; done.load() < target && waited < 4000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        stop = true;
        ASSERT_NO_FATAL_FAILURE(kill_and_restart());
        for (auto& t : threads)
            t.join();
        seed += 10 * WRITERS * 1000;

        Entries now = listing();
        for (int w = 0; w < WRITERS; ++w) {
            SCOPED_TRACE("writer " + std::to_string(w));
            Entries got = region(now, roots[w]);
            Entries after = acked[w];
            if (pending[w])
                pending[w]->apply(after);
            bool before_ok = matches(got, acked[w]), after_ok = pending[w] && matches(got, after);
            EXPECT_TRUE(before_ok || after_ok) << "the writer's entries are neither as acknowledged nor with its "
                                                  "change in flight applied whole";
            acked[w] = got;
        }
        // No entry lies in a directory that does not exist.
        for (const auto& entry : now) {
            const std::string& path = entry.second.path;
            EXPECT_TRUE(path == "/" || std::any_of(now.begin(), now.end(), [&](const auto& d) {
                            return d.second.type == "folder" && long_path(d.second.path, d.first) == path;
                        }))
                << entry.first << " in " << path;
        }
    }
    // A clean stop writes the catalog into the store and leaves no journal.
    Entries last = listing();
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    EXPECT_EQ(stored_catalog(), last);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(journals(), ec))
        if (e.path().extension() != ".snap")
            ADD_FAILURE() << "journal left after a clean stop: " << e.path();
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
}

// ---- Journals cut off by a crash ----------------------------------------------------------------------

TEST_F(CatalogJournalTest, AJournalCutOffInARecordKeepsEveryWholeRecordBeforeIt)
{
    const struct {
        const char* name;
        std::string tail;
    } cases[] = {
        {"a length cut in half", std::string("\x20\x00", 2)},
        {"a length beyond the end", std::string("\xff\x00\x00\x00\x01\x02\x03\x04" "abc", 11)},
        {"a wrong checksum", std::string("\x03\x00\x00\x00\x01\x02\x03\x04" "abc", 11)},
    };
    Entries want;
    RawClient c;
    ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        xml response;
        ASSERT_EQ(c.command("new_directory", {{"path", "/"}}, {{"pack_info", info_file(std::string("d") + k.name[2])}},
                            response),
                  0);
        want = reply_catalog(response);
        RawClient::drop_files(response);
        ASSERT_NO_FATAL_FAILURE(kill_server());
        fs::path journal = journals() / "Osmundel.jnl";
        ASSERT_TRUE(fs::exists(journal)) << "the acknowledged change is in the journal";
        std::ofstream(journal, std::ios::binary | std::ios::app) << k.tail;
        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
        EXPECT_EQ(listing(), want);
        EXPECT_FALSE(fs::exists(journal)) << "the start set the torn journal aside: it is never appended to";
        // The set-aside journal goes once its checkpoint is in the store.
        fs::path aside = journals() / "Osmundel.jnl.old";
        for (int i = 0; i < 300 && fs::exists(aside); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(fs::exists(aside)) << "the start's checkpoint was written";
        ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
    }
}

// ---- Damaged journals -----------------------------------------------------------------------------------

// The offsets at which the journal's records begin (after its header), and its end.
std::vector<std::size_t> record_offsets(const std::string& bytes)
{
    std::vector<std::size_t> out;
    std::size_t pos = bytes.compare(0, 6, "OsmJnl") == 0 ? 20 : 0;
    while (pos + 8 <= bytes.size()) {
        out.push_back(pos);
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= uint32_t(uint8_t(bytes[pos + std::size_t(i)])) << (8 * i);
        pos += 8 + n;
    }
    out.push_back(bytes.size());
    return out;
}

// Acknowledged uploads, the server killed, its journal damaged: only a torn tail may be cut.
// Anything else is reported (log and standard error, with the file and the record), the sound
// records before and after it are kept, and no pack file is deleted (the ones whose records were
// lost stay in the store or go to the quarantine folder).
TEST_F(CatalogJournalTest, ADamagedJournalIsReportedKeepsItsSoundRecordsAndNoPackFileIsDeleted)
{
    const int UPLOADS = sized_for_build(8, 5), LAST = UPLOADS - 1;
    auto from = [&](int first) {
        std::set<int> out;
        for (int i = first; i < UPLOADS; ++i)
            out.insert(i);
        return out;
    };
    const std::string last_said = "record " + std::to_string(UPLOADS) + " at offset";
    const struct Case {
        const char* name;
        std::function<void(std::string&, const std::vector<std::size_t>&)> damage;
        std::set<int> lost; // uploads (0-based) that cannot come back
        std::string said;   // what the report names
    } cases[] = {
        {"a flipped byte in record 4", [](std::string& b, const auto& at) { b[at[3] + 12] ^= 0x01; }, {3}, "record 4 at offset"},
        {"4 KiB of zeros before record 4",
         [](std::string& b, const auto& at) { b.insert(at[3], std::string(4096, '\0')); }, {}, "record 4 at offset"},
        {"cut inside record 4", [](std::string& b, const auto& at) { b.resize(at[3] + 10); }, from(3), "header says"},
        {"a flipped byte in the complete last record",
         [&](std::string& b, const auto& at) { b[at[std::size_t(LAST)] + 12] ^= 0x20; }, {LAST}, last_said},
        {"an empty journal", [](std::string& b, const auto&) { b.clear(); }, from(0), "less than its header"},
    };
    std::vector<std::string> lost_files; // of the last case
    std::size_t copies = 0;
    // Each case uploads to the server the case before started (its new journal holds only
    // these uploads).
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> ids;
        {
            RawClient c;
            ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
            for (int i = 0; i < UPLOADS; ++i) {
                xml response;
                ASSERT_EQ(c.command("new_pack", {{"path", "/"}}, {{"pack", pack_file(100 + unsigned(i))}}, response), 0);
                ids.push_back(text_at(response, "Envelope/Body/return/pack_id"));
                RawClient::drop_files(response);
            }
        }
        ASSERT_NO_FATAL_FAILURE(kill_server());
        fs::path journal = journals() / "Osmundel.jnl";
        std::string bytes = read_all(journal);
        std::vector<std::size_t> at = record_offsets(bytes);
        ASSERT_EQ(at.size(), std::size_t(UPLOADS) + 1) << "one record per upload";
        k.damage(bytes, at);
        write_all(journal, bytes);

        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
        EXPECT_NE(server_.output.find("Osmundel.jnl is damaged"), std::string::npos) << server_.output;
        EXPECT_NE(server_.output.find(k.said), std::string::npos) << server_.output;
        Entries now = listing();
        for (int i = 0; i < UPLOADS; ++i)
            EXPECT_EQ(now.count(ids[std::size_t(i)]), k.lost.count(i) ? 0u : 1u) << "upload " << i + 1;
        // Every upload's pack file is still in the store (a start after damage sweeps nothing),
        // and a copy of the damaged journal is kept.
        std::set<std::string> in_store, quarantined;
        for (const auto& [name, size] : container_files())
            in_store.insert(fs::path(name).filename().string());
        for (int i = 0; i < UPLOADS; ++i)
            EXPECT_EQ(in_store.count(ids[std::size_t(i)] + ".pck"), 1u) << "upload " << i + 1;
        lost_files.clear();
        for (int i : k.lost)
            lost_files.push_back(ids[std::size_t(i)] + ".pck");
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home() / "Quarantine", ec))
            if (e.path().filename().string().find(".jnl") != std::string::npos)
                quarantined.insert(e.path().filename().string());
        EXPECT_EQ(quarantined.size(), ++copies) << "a copy of each damaged journal";
    }
    // The next clean start moves the lost uploads' pack files into the quarantine folder.
    ASSERT_NO_FATAL_FAILURE(kill_server());
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    for (const std::string& file : lost_files)
        EXPECT_TRUE(fs::exists(home() / "Quarantine" / file)) << file << " no catalog names is kept in quarantine";
    EXPECT_EQ(fs::status(home() / "Quarantine").permissions() & fs::perms::all, fs::perms::owner_all);
}

// ---- Damaged stored catalogs --------------------------------------------------------------------------

// The stored catalog damaged in the primary container, and no snapshot to read instead: the copy
// of another container is read and put back; damaged in every container, the start is refused
// with a message that names the damaged file (never a server that answers every login with an
// internal error).
TEST_F(CatalogJournalTest, ADamagedStoredCatalogIsReadFromAnotherContainerOrTheStartIsRefusedNamingIt)
{
    RawClient c;
    std::string id = store_pack(c, 21);
    ASSERT_FALSE(id.empty());
    xml response;
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    fs::path second = root() / "data/c1/OsmundelContainer";
    edit_store([&] {
        xml container;
        container.create_h0("container");
        container.set_text_h0("container/path", second.string().c_str());
        ASSERT_EQ(StoreHandler::new_container("00", &container), 0) << get_error_code();
    });
    const fs::path stored = "O/Os/Osm/Osmundel-00.ldv";
    const fs::path primary_copy = harness::container(root()) / stored, other_copy = second / stored;
    ASSERT_TRUE(fs::exists(primary_copy));
    const std::string good = read_all(other_copy);
    ASSERT_EQ(read_all(primary_copy), good);
    auto damage = [&](const fs::path& file) {
        std::string bytes = read_all(file);
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16; ++i)
            bytes[i] = char(bytes[i] ^ 0x5a);
        write_all(file, bytes);
        fs::remove(journals() / "Osmundel.snap"); // nothing else to read it from
    };

    damage(primary_copy);
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    EXPECT_EQ(listing().count(id), 1u) << "read from the other container";
    EXPECT_EQ(read_all(primary_copy), good) << "the good copy is put back";
    EXPECT_NE(read_all(home() / "Log/server.log").find("the copy of container 1 is read"), std::string::npos);
    ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
    EXPECT_EQ(c.command("get_pack", {{"pack_id", id}}, {}, response), 0);
    RawClient::drop_files(response);

    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    damage(primary_copy);
    damage(other_copy);
    EXPECT_NE(server_.start(OSM_SERVER_PROGRAM, 30000), 0) << "the start is refused";
    EXPECT_GT(server_.wait_exit(10000), 0) << server_.output;
    EXPECT_NE(server_.output.find("Osmundel-00.ldv is damaged in every container"), std::string::npos)
        << server_.output;
    EXPECT_TRUE(fs::exists(primary_copy) && fs::exists(other_copy)) << "the damaged copies stay for the operator";
    // The operator puts a good copy back: the server starts with the vault whole.
    write_all(primary_copy, good);
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    EXPECT_EQ(listing().count(id), 1u);
}

// ---- What a crash leaves behind ---------------------------------------------------------------------

TEST_F(CatalogJournalTest, AStartEmptiesTempAndQuarantinesPackFilesNoCatalogNames)
{
    RawClient c;
    std::string kept = store_pack(c, 7);
    ASSERT_FALSE(kept.empty());
    xml response;
    ASSERT_NO_FATAL_FAILURE(kill_server());

    // What a killed server leaves: temporary files, and packs stored just before the kill.
    fs::create_directories(home() / "Temp/sub");
    write_all(home() / "Temp/~osm1234.tmp", "left over");
    write_all(home() / "Temp/sub/x.tmp", "left over");
    fs::path pack = pack_file(8);
    edit_store([&] {
        for (const char* orphan : {"orphanA-00.pck", "orphanB-00.pck"})
            ASSERT_EQ(StoreHandler::put_store_file(utf8_to_u16(pack.string()).c_str(), orphan), 0);
    });
    auto packs_in_store = [&] {
        std::set<std::string> out;
        for (const auto& [name, size] : container_files())
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pck") == 0)
                out.insert(fs::path(name).filename().string());
        return out;
    };
    ASSERT_EQ(packs_in_store().count("orphanA-00.pck"), 1u);
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;

    EXPECT_FALSE(fs::exists(home() / "Temp/~osm1234.tmp"));
    EXPECT_FALSE(fs::exists(home() / "Temp/sub"));
    EXPECT_EQ(packs_in_store(), std::set<std::string>{kept + ".pck"}) << "only the pack the catalog names stays";
    for (const char* orphan : {"orphanA-00.pck", "orphanB-00.pck"}) {
        EXPECT_EQ(read_all(home() / "Quarantine" / orphan), read_all(pack)) << orphan << " moved, never deleted";
        EXPECT_NE(read_all(home() / "Log/server.log").find(std::string("pack file ") + orphan), std::string::npos)
            << "a log line for each";
    }
    ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
    xml got;
    EXPECT_EQ(c.command("get_pack", {{"pack_id", kept}}, {}, got), 0);
    RawClient::drop_files(got);
}

// ---- Checkpoints in the background ------------------------------------------------------------------

// The book itself on the test's store: a small journal limit makes it set journals aside and
// write checkpoints while changes go on; a second book opened on a copy of the journals (the
// state a crash would leave) replays them onto the last checkpoint and ends up equal.
TEST_F(CatalogJournalTest, CheckpointsWrittenInTheBackgroundAndTheJournalsReplayToTheSameCatalog)
{
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0);
    fs::path dir1 = dir_.path() / "j1", dir2 = dir_.path() / "j2";
    std::string text1, text2;
    bool set_aside = false;
    edit_store([&] {
        using namespace server;
        CatalogBook book;
        ASSERT_EQ(book.open(dir1.string(), 2048), 0);
        for (int i = 0; i < 200; ++i) {
            CatalogChange change;
            std::string id = "cp" + std::to_string(i);
            change.put(CatalogEntry{id, i % 3 == 0 ? "/" : "/cp0", i == 0 ? "folder" : "pack", "", std::to_string(i),
                                    "2026-01-01T00:00:00", "admin", "info" + std::to_string(i), ""});
            if (i % 7 == 6)
                change.remove("cp" + std::to_string(i - 3));
            ASSERT_EQ(book.with("Osmundel", [&](VaultCatalog& v) { return v.apply(change); }), 0);
            set_aside = set_aside || fs::exists(dir1 / "Osmundel.jnl.old");
        }
        book.wait_idle();
        EXPECT_FALSE(fs::exists(dir1 / "Osmundel.jnl.old")) << "every set-aside journal went with its checkpoint";
        fs::copy(dir1, dir2);
        book.with("Osmundel", [&](VaultCatalog& v) { return text1 = *v.text(), 0; });
        {
            CatalogBook after_crash;
            ASSERT_EQ(after_crash.open(dir2.string()), 0);
            after_crash.with("Osmundel", [&](VaultCatalog& v) { return text2 = *v.text(), 0; });
            EXPECT_EQ(after_crash.close(), 0);
        }
        EXPECT_EQ(book.close(), 0);
    });
    EXPECT_TRUE(set_aside) << "the journal limit was reached";
    EXPECT_NE(text1.find("info199"), std::string::npos);
    EXPECT_EQ(text2, text1);
    EXPECT_EQ(stored_catalog().count("cp199"), 1u);
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
}

// ---- The stored form read back ------------------------------------------------------------------------

// A catalog the book writes leaves a snapshot of its text beside the journals, and the next load
// reads that instead of decoding the stored file, but only while the snapshot belongs to the very
// file the store holds. To tell which was read, the snapshot is replaced by one with other entries
// and the matching stamp.
TEST_F(CatalogJournalTest, TheSnapshotIsReadOnlyWhileItMatchesTheStoredCatalog)
{
    using namespace server;
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0);
    fs::path dir = dir_.path() / "snap", snap = dir / "Osmundel.snap";
    auto entry = [](const std::string& id) {
        return CatalogEntry{id, "/", "pack", "", "1", "2026-01-01T00:00:00", "admin", "aW5mbw==", ""};
    };
    // The ids of the packs a new book finds.
    auto loaded_ids = [&] {
        std::set<std::string> ids;
        CatalogBook book;
        EXPECT_EQ(book.open(dir.string()), 0);
        book.with("Osmundel", [&](VaultCatalog& v) {
            for (const auto& [lp, e] : v.entries())
                ids.insert(e.pack_id);
            return 0;
        });
        EXPECT_EQ(book.close(), 0);
        return ids;
    };
    // Writes a snapshot of the stored catalog with its entry sn1 renamed id, with the stamp of the
    // current snapshot.
    auto forge = [&](const std::string& id) {
        std::string stamp;
        ASSERT_EQ(crypt_header_field(utf8_to_u16(snap.string()).c_str(), "pack_info", &stamp), 0);
        ASSERT_FALSE(stamp.empty());
        CatalogBook scratch;
        std::string text;
        scratch.with("Osmundel", [&](VaultCatalog& v) { return text = *v.text(), 0; }); // not open: the store's copy
        std::size_t at = text.find("<pack_id>sn1<");
        ASSERT_NE(at, std::string::npos);
        text.replace(at + 9, 3, id);
        fs::path plain = dir_.path() / "forged.txt";
        write_all(plain, text);
        fs::remove(snap);
        ASSERT_EQ(aes_encrypt_file(utf8_to_u16(plain.string()).c_str(), utf8_to_u16(snap.string()).c_str(), nullptr,
                                   stamp.c_str()),
                  0);
    };
    edit_store([&] {
        {
            CatalogBook book;
            ASSERT_EQ(book.open(dir.string()), 0);
            CatalogChange change;
            change.put(entry("sn1"));
            ASSERT_EQ(book.with("Osmundel", [&](VaultCatalog& v) { return v.apply(change); }), 0);
            ASSERT_EQ(book.close(), 0);
        }
        ASSERT_TRUE(fs::exists(snap)) << "the catalog written at close left its snapshot";
        EXPECT_EQ(loaded_ids().count("sn1"), 1u);

        ASSERT_NO_FATAL_FAILURE(forge("forged"));
        EXPECT_EQ(loaded_ids(), std::set<std::string>{"forged"}) << "a matching snapshot is read";

        // Damaged: its own checksum no longer holds.
        {
            std::string bytes = read_all(snap);
            bytes[bytes.size() - 5] ^= 0x40;
            write_all(snap, bytes);
        }
        EXPECT_EQ(loaded_ids().count("sn1"), 1u) << "a damaged snapshot is ignored";

        // The stored catalog written by someone else (as the initialisation does): the snapshot
        // names a file the store no longer holds.
        ASSERT_NO_FATAL_FAILURE(forge("forged"));
        std::string stored;
        {
            CatalogBook plain_book; // not open: reads the store itself
            plain_book.with("Osmundel", [&](VaultCatalog& v) { return stored = *v.text(), 0; });
        }
        std::size_t at = stored.find("<pack_id>sn1<");
        ASSERT_NE(at, std::string::npos);
        stored.replace(at + 9, 3, "sn2");
        ASSERT_EQ(write_catalog_file("Osmundel", std::make_shared<const std::string>(stored)), 0);
        EXPECT_EQ(loaded_ids(), std::set<std::string>{"sn2"}) << "a snapshot of another stored file is ignored";
    });
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
}

// Entries with characters the text must escape, empty and optional fields: written through the
// journal into the store at close, and read back by a new book (the store's reader) unchanged.
TEST_F(CatalogJournalTest, EntriesReadBackFromTheStoreAsTheyWereWritten)
{
    using server::CatalogEntry;
    const struct {
        const char* name;
        CatalogEntry entry;
    } cases[] = {
        {"a plain pack", {"rb1", "/", "pack", "", "17", "2026-01-01T00:00:00", "admin", "aW5mbw==", ""}},
        {"an ampersand and angle brackets", {"rb2", "/", "folder", "", "0", "2026-01-02T00:00:00", "a&b<c>d", "x&amp;y", ""}},
        {"a subtype and a store file", {"rb3", "/rb2", "pack", "sheet", "5", "2026-01-03T00:00:00", "admin", "eQ==", "rb9"}},
        {"quotes and apostrophes", {"rb4", "/rb2", "pack", "it's \"q\"", "1", "", "admin", "", ""}},
        {"a cdata end, a comment and a tag", {"rb5", "/", "pack", "x]]>y", "2", "", "<!-- c --><i>&lt;", "", ""}},
        {"markup past the first eight bytes", {"rb6", "/", "pack", "", "3", "", "abcdefghijklm<nopq&rstuvwxyz>", "", ""}},
    };
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0);
    std::vector<CatalogEntry> got;
    std::string stamp;
    edit_store([&] {
        using namespace server;
        {
            CatalogBook book;
            ASSERT_EQ(book.open((dir_.path() / "rb").string()), 0);
            CatalogChange change;
            for (const auto& k : cases)
                change.put(k.entry);
            ASSERT_EQ(book.with("Osmundel", [&](VaultCatalog& v) { return v.apply(change); }), 0);
            ASSERT_EQ(book.close(), 0);
        }
        CatalogBook again;
        ASSERT_EQ(again.open((dir_.path() / "rb").string()), 0);
        again.with("Osmundel", [&](VaultCatalog& v) {
            for (const auto& k : cases)
                got.push_back(v.find(k.entry.pack_id) ? *v.find(k.entry.pack_id) : CatalogEntry{});
            stamp = v.key_stamp();
            return 0;
        });
        EXPECT_EQ(again.close(), 0);
    });
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CatalogEntry& want = cases[i].entry;
        EXPECT_EQ(std::tie(got[i].pack_id, got[i].path, got[i].pack_type, got[i].pack_subtype, got[i].size,
                           got[i].created_on, got[i].created_by, got[i].encrypted_pack_info, got[i].store_file_id),
                  std::tie(want.pack_id, want.path, want.pack_type, want.pack_subtype, want.size, want.created_on,
                           want.created_by, want.encrypted_pack_info, want.store_file_id));
    }
    EXPECT_FALSE(stamp.empty()) << "the catalog's other children (the key stamp) stay";
    Entries stored = stored_catalog();
    EXPECT_EQ(stored["rb2"].info, "x&amp;y");
    EXPECT_EQ(stored["rb3"].path, "/rb2");
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
}

// The consistency check reads the vault catalogs from the store: the server writes them there
// before it runs, so a change only journalled so far counts too.
TEST_F(CatalogJournalTest, TheConsistencyCheckWritesJournalledChangesIntoTheStoreFirst)
{
    RawClient c;
    std::string id = store_pack(c, 11);
    ASSERT_FALSE(id.empty());
    xml response;
    ASSERT_TRUE(fs::exists(journals() / "Osmundel.jnl"));
    ASSERT_EQ(c.command("check_store_consistency", {{"store_id", ""}}, {}, response), 0);
    RawClient::drop_files(response);
    EXPECT_FALSE(fs::exists(journals() / "Osmundel.jnl"));
    // With no journal to replay, the store alone names the pack.
    ASSERT_NO_FATAL_FAILURE(kill_server());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(journals(), ec))
        fs::remove(e.path());
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    EXPECT_EQ(listing().count(id), 1u);
}

// ---- Private files ------------------------------------------------------------------------------------

// Everything the wizard and the server write under the containers, the server home and the
// settings is the service account's alone, files made by an earlier version (0644) included.
TEST_F(CatalogJournalTest, ContainersHomeAndSettingsArePrivateToTheServiceAccount)
{
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0);
    const fs::path trees[] = {harness::container(root()), home(), root() / "etc/osmundel/OsmundelServer"};
    // As an earlier version left them.
    for (const fs::path& t : trees)
        for (const auto& e : fs::recursive_directory_iterator(t))
            fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    RawClient c;
    ASSERT_FALSE(store_pack(c, 5).empty());
    int seen = 0;
    for (const fs::path& t : trees)
        for (const auto& e : fs::recursive_directory_iterator(t)) {
            if (e.is_symlink())
                continue;
            ++seen;
            auto mode = e.status().permissions() & fs::perms::all;
            EXPECT_EQ(mode, e.is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write)
                << e.path();
        }
    EXPECT_GT(seen, 10);
    EXPECT_EQ(fs::status(harness::container(root()) / "a/ad/adm/admin-00.ldk").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// ---- A store that fills up ----------------------------------------------------------------------------

// A small store: a few uploads fill it.
class FullStoreTest : public CatalogJournalTest {
protected:
    void SetUp() override
    {
        store_size_mb_ = "5";
        CatalogJournalTest::SetUp();
    }

    fs::path big_pack(unsigned seed)
    {
        fs::path plain = files() / ("big-" + std::to_string(seed)), pack = files() / ("bigpack-" + std::to_string(seed));
        write_all(plain, random_bytes(sized_for_build(700000, 1000000), seed));
        EXPECT_EQ(make_raw_pack(plain, pack, "b" + std::to_string(seed)), 0);
        fs::remove(plain);
        return pack;
    }
};

// One writer uploads, renames and changes directories while the server is killed (SIGKILL) again
// and again, until its store is full and beyond: after every restart each acknowledged change is
// there, and a change in flight is there whole or not at all.
TEST_F(FullStoreTest, KilledAgainAndAgainUntilTheStoreIsFullEveryAcknowledgedChangeComesBack)
{
    Entries acked = listing();
    std::mt19937 rng(77);
    unsigned seed = 1;
    int rounds_after_full = 0;
    std::atomic<bool> full{false};
    for (int round = 0; round < 40 && rounds_after_full < sized_for_build(2, 1); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::optional<Op> pending;
        std::atomic<bool> stop{false}, ended{false};
        std::atomic<int> done{0};
        int refused = 0; // an answer other than success or "Disk full" before the kill
        std::thread writer([&, start = seed] {
            struct End {
                std::atomic<bool>& e;
                ~End() { e = true; }
            } end{ended};
            RawClient c;
            if (c.login("admin", "PASSWORD") != 0)
                return;
            std::mt19937 gen(start);
            unsigned s = start;
            while (!stop.load()) {
                std::vector<std::string> folders = {""}, packs;
                for (const auto& [id, e] : acked)
                    (e.type == "folder" ? folders : packs).push_back(id);
                std::string pick = folders[gen() % folders.size()];
                std::string where = pick.empty() ? "/" : long_path(acked[pick].path, pick);
                std::string info = "k" + std::to_string(++s);
                fs::path info_path = info_file(info);
                Op op;
                int kind = int(gen() % 6);
                if (kind == 1)
                    kind = 0; // uploads half the time: the store fills in a few rounds
                if ((kind == 3 || kind == 4) && packs.empty())
                    kind = 0;
                if (kind == 5 && folders.size() < 2)
                    kind = 2;
                if (kind == 0) {
                    op = {"new_pack", {{"path", where}}, {{"pack", big_pack(s)}},
                          [=](Entries& m) { m["?"] = {"pack", where, ""}; }};
                } else if (kind == 2) {
                    op = {"new_directory", {{"path", where}}, {{"pack_info", info_path}},
                          [=](Entries& m) { m["?"] = {"folder", where, info}; }};
                } else if (kind == 3 || kind == 4) {
                    std::string id = packs[gen() % packs.size()];
                    op = {"rename_pack", {{"pack_id", id}}, {{"pack_info", info_path}},
                          [=](Entries& m) { m[id].info = info; }};
                } else {
                    std::string id = folders[1 + gen() % (folders.size() - 1)];
                    op = {"rename_directory", {{"pack_id", id}}, {{"pack_info", info_path}},
                          [=](Entries& m) { m[id].info = info; }};
                }
                if (stop.load())
                    return;
                pending = op;
                xml response;
                int rc = c.command(op.command, op.fields, op.attachments, response);
                if (rc == 0) {
                    acked = reply_catalog(response);
                    pending.reset();
                    ++done;
                } else if (rc == err::DISK_FULL) {
                    full = true;
                    pending.reset(); // refused: nothing changed
                }
                RawClient::drop_files(response);
                if (rc != 0 && rc != err::DISK_FULL) {
                    if (!stop.load())
                        refused = rc;
                    return; // the server is gone, or refused (which fails below)
                }
            }
        });
        int target = sized_for_build(2, 4) + int(rng() % 5);
        for (int waited = 0; done.load() < target && !full.load() && !ended.load() && waited < 6000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (full.load())
            ++rounds_after_full;
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
        stop = true;
        ASSERT_NO_FATAL_FAILURE(kill_server());
        writer.join();
        ASSERT_EQ(refused, 0) << "a change answered neither with success nor with \"Disk full\"";
        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << "the server comes back after a kill: " << server_.output;
        Entries got = listing();
        Entries after = acked;
        if (pending)
            pending->apply(after);
        EXPECT_TRUE(matches(got, acked) || (pending && matches(got, after)))
            << "the entries are neither as acknowledged nor with the change in flight applied whole";
        acked = got;
        seed += 1000;
    }
    ASSERT_TRUE(full.load()) << "the store was filled";
    // Full, the server still stops and starts cleanly, reads, and makes room by deleting.
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    EXPECT_EQ(listing(), acked);
    RawClient c;
    ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
    std::vector<std::string> packs;
    for (const auto& [id, e] : acked)
        if (e.type == "pack")
            packs.push_back(id);
    ASSERT_GE(packs.size(), 2u);
    xml response;
    ASSERT_EQ(c.command("get_pack", {{"pack_id", packs[0]}}, {}, response), 0);
    RawClient::drop_files(response);
    ASSERT_EQ(c.command("new_pack", {{"path", "/"}}, {{"pack", big_pack(999)}}, response), err::DISK_FULL)
        << "a full store answers \"Disk full\"";
    RawClient::drop_files(response);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(c.command("delete_pack", {{"pack_id", packs[std::size_t(i)]}}, {}, response), 0);
        RawClient::drop_files(response);
    }
    EXPECT_EQ(c.command("new_pack", {{"path", "/"}}, {{"pack", big_pack(998)}}, response), 0);
    RawClient::drop_files(response);
}

} // namespace
