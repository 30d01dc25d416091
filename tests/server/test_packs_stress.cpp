// The pack commands under load and under crashes, against the real server: 16 sessions at once
// uploading, listing and downloading; and the server killed (SIGKILL) at random points while
// packs are uploaded and replaced, then restarted on the same root.
//
// The sessions speak the protocol through CommMan directly, one per thread: the client's request
// layer runs one exchange per process at a time.
#include "PackTestSupport.h"

#include "StoreModule/StoreHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace packtest;

class PackStressTest : public RawPackServerTest {
protected:
    // A new encrypted pack of n random bytes under dir; its bytes go to bytes.
    fs::path new_pack_file(const fs::path& dir, std::size_t n, unsigned seed, std::string* bytes)
    {
        fs::create_directories(dir);
        fs::path plain = dir / ("plain-" + std::to_string(seed));
        fs::path pack = dir / ("pack-" + std::to_string(seed));
        write_all(plain, random_bytes(n, seed));
        EXPECT_EQ(make_raw_pack(plain, pack, "t" + std::to_string(seed)), 0) << get_error_code();
        fs::remove(plain);
        *bytes = read_all(pack);
        return pack;
    }

    // The bytes of a pack downloaded in a session ("<failed N>" when refused).
    static std::string fetch(RawClient& c, const std::string& id)
    {
        xml response;
        int rc = c.command("get_pack", {{"pack_id", id}}, {}, response);
        std::string file = RawClient::attachment(response, "pack");
        std::string bytes = rc == 0 && !file.empty() ? read_all(file) : "<failed " + std::to_string(rc) + ">";
        RawClient::drop_files(response);
        return bytes;
    }

    static std::map<std::string, std::string> listing(RawClient& c, std::vector<std::string>* order = nullptr)
    {
        xml response;
        EXPECT_EQ(c.command("get_ledrin_catalog", {}, {}, response), 0);
        auto out = RawClient::catalog(response, order);
        RawClient::drop_files(response);
        return out;
    }
};

TEST_F(PackStressTest, SixteenSessionsUploadListAndDownloadAtOnce)
{
    // The sanitizer build runs fewer rounds: sixteen sessions still upload, list and download at once.
    const int kClients = 16, kRounds = sized_for_build(4, 2);
    std::mutex m;
    std::map<std::string, std::string> uploaded; // pack id -> bytes
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> g(m);
        failures.push_back(what);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&, t] {
            RawClient c;
            if (c.login("admin", "PASSWORD") != 0)
                return fail("login " + std::to_string(t));
            std::vector<std::pair<std::string, std::string>> mine;
            std::mt19937 rng{unsigned(t)};
            for (int r = 0; r < kRounds; ++r) {
                // The first round's packs are detached (over 1 MiB), the others inline.
                std::size_t n = r == 0 ? (3u << 19) : 20000 + rng() % 60000;
                std::string bytes;
                fs::path file = new_pack_file(files() / ("t" + std::to_string(t)), n, unsigned(1000 * t + r), &bytes);
                xml response;
                int rc = c.command("new_pack", {{"path", "/"}}, {{"pack", file}}, response);
                std::string id = text_at(response, "Envelope/Body/return/pack_id");
                auto cat = RawClient::catalog(response);
                RawClient::drop_files(response);
                fs::remove(file);
                if (rc != 0 || id.empty())
                    return fail("upload " + std::to_string(t) + "/" + std::to_string(r) + ": " + std::to_string(rc));
                if (cat.count(id) != 1 || cat[id] != std::to_string(bytes.size()))
                    fail("the reply's catalog lacks " + id);
                mine.emplace_back(id, bytes);
                {
                    std::lock_guard<std::mutex> g(m);
                    uploaded[id] = bytes;
                }
                // List, then fetch one of the own packs back.
                auto listed = listing(c);
                for (const auto& [pid, b] : mine)
                    if (listed.count(pid) != 1)
                        fail("listing lacks " + pid);
                const auto& [pid, b] = mine[rng() % mine.size()];
                if (fetch(c, pid) != b)
                    fail("download of " + pid + " differs: " + fetch(c, pid).substr(0, 20));
            }
        });
    for (auto& th : threads)
        th.join();
    ASSERT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    ASSERT_EQ(uploaded.size(), std::size_t(kClients * kRounds)) << "every upload has its own id";

    // The catalog lists each pack exactly once, and each comes back byte for byte.
    RawClient c;
    ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
    std::vector<std::string> order;
    auto listed = listing(c, &order);
    EXPECT_EQ(order.size(), uploaded.size());
    for (const auto& [id, bytes] : uploaded) {
        EXPECT_EQ(std::count(order.begin(), order.end(), id), 1) << id;
        EXPECT_TRUE(fetch(c, id) == bytes) << id;
    }
}

TEST_F(PackStressTest, ReplacementsDeletionsAndDownloadsOfTheSamePacksDoNotMix)
{
    constexpr int kPacks = 4, kClients = 8, kOps = 12;
    // Every content ever sent for a pack: a download must be one of them, whole.
    std::mutex m;
    std::map<std::string, std::set<std::string>> sent;
    std::set<std::string> deleting; // packs a deletion was sent for
    std::vector<std::string> ids, failures;
    RawClient setup;
    ASSERT_EQ(setup.login("admin", "PASSWORD"), 0);
    for (int i = 0; i < kPacks; ++i) {
        std::string bytes;
        fs::path file = new_pack_file(files() / "setup", 30000, unsigned(90000 + i), &bytes);
        xml response;
        ASSERT_EQ(setup.command("new_pack", {{"path", "/"}}, {{"pack", file}}, response), 0);
        ids.push_back(text_at(response, "Envelope/Body/return/pack_id"));
        sent[ids.back()].insert(bytes);
        RawClient::drop_files(response);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&, t] {
            RawClient c;
            if (c.login("admin", "PASSWORD") != 0) {
                std::lock_guard<std::mutex> g(m);
                failures.push_back("login");
                return;
            }
            std::mt19937 rng{unsigned(77 + t)};
            for (int k = 0; k < kOps; ++k) {
                const std::string& id = ids[rng() % ids.size()];
                unsigned op = rng() % 10;
                xml response;
                if (op < 5) {
                    std::string bytes;
                    fs::path file = new_pack_file(files() / ("r" + std::to_string(t)), 10000 + rng() % 300000,
                                                  unsigned(100000 + 100 * t + k), &bytes);
                    {
                        std::lock_guard<std::mutex> g(m);
                        sent[id].insert(bytes);
                    }
                    int rc = c.command("replace_pack", {{"pack_id", id}, {"path", "/"}}, {{"pack", file}}, response);
                    fs::remove(file);
                    if (rc != 0 && rc != 11442) {
                        std::lock_guard<std::mutex> g(m);
                        failures.push_back("replace " + id + ": " + std::to_string(rc));
                    }
                } else if (op < 9) {
                    std::string got = fetch(c, id);
                    std::lock_guard<std::mutex> g(m);
                    if (got == "<failed 11442>" ? deleting.count(id) == 0 : sent[id].count(got) == 0)
                        failures.push_back("download of " + id + " gave " + got.substr(0, 20));
                } else if (k > kOps / 2) {
                    {
                        std::lock_guard<std::mutex> g(m);
                        deleting.insert(id);
                    }
                    int rc = c.command("delete_pack", {{"pack_id", id}}, {}, response);
                    if (rc != 0 && rc != 11442) {
                        std::lock_guard<std::mutex> g(m);
                        failures.push_back("delete " + id + ": " + std::to_string(rc));
                    }
                }
                RawClient::drop_files(response);
            }
        });
    for (auto& th : threads)
        th.join();
    ASSERT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();

    // What is left: whole packs, the size the catalog says, and exactly one store file each.
    auto listed = listing(setup);
    for (const auto& [id, size] : listed) {
        std::string got = fetch(setup, id);
        EXPECT_EQ(std::to_string(got.size()), size) << id;
        EXPECT_EQ(sent[id].count(got), 1u) << id;
    }
    std::set<std::string> stored, expected;
    for (const auto& [name, size] : container_files())
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pck") == 0)
            stored.insert(fs::path(name).stem().string());
    for (const auto& [id, size] : listed)
        expected.insert(id);
    EXPECT_EQ(stored, expected) << "no bytes of a replaced or deleted pack are left in the store";
}

TEST_F(PackStressTest, AKilledServerKeepsEveryAcknowledgedPackAndNoHalfChange)
{
    std::map<std::string, std::string> acked; // pack id -> bytes the server confirmed
    std::mt19937 rng(12345);
    unsigned seed = 1;
    int replaced = 0, uploaded = 0;
    // Fewer kills in the sanitizer build, whose server starts and serves several times slower.
    const int rounds = sized_for_build(8, 4);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // What was sent when the server died: an upload (its bytes) or a replacement (id, bytes).
        std::string pending_new, pending_id, pending_bytes;
        std::atomic<bool> stop{false}, ready{false};
        std::atomic<int> done{0};
        std::thread worker([&] {
            RawClient c;
            int rc = c.login("admin", "PASSWORD");
            ready = true;
            if (rc != 0)
                return;
            std::mt19937 wgen(seed * 7);
            while (!stop.load()) {
                bool replace = !acked.empty() && wgen() % 2 == 0;
                std::size_t n = wgen() % 5 == 0 ? (3u << 19) : 5000 + wgen() % 200000;
                std::string bytes;
                fs::path file = new_pack_file(files() / "crash", n, seed++, &bytes);
                // No new exchange once the kill is under way (a refused connection is retried
                // for seconds).
                if (stop.load()) {
                    fs::remove(file);
                    return;
                }
                xml response;
                int rc;
                if (replace) {
                    auto it = acked.begin();
                    std::advance(it, wgen() % acked.size());
                    pending_id = it->first;
                    pending_bytes = bytes;
                    rc = c.command("replace_pack", {{"pack_id", pending_id}, {"path", "/"}},
                                   {{"pack", file}, {"pack_info", file}}, response);
                    if (rc == 0) {
                        acked[pending_id] = bytes;
                        ++replaced;
                    }
                } else {
                    pending_new = bytes;
                    rc = c.command("new_pack", {{"path", "/"}}, {{"pack", file}}, response);
                    std::string id = text_at(response, "Envelope/Body/return/pack_id");
                    if (rc == 0 && !id.empty()) {
                        acked[id] = bytes;
                        ++uploaded;
                    }
                }
                RawClient::drop_files(response);
                fs::remove(file);
                if (rc != 0)
                    return; // the server is gone
                pending_new.clear();
                pending_id.clear();
                ++done;
            }
        });
        // The kill lands after a random number of finished changes, at a random point of the next
        // one (however long the login took).
        int target = int(rng() % 3);
        for (int waited = 0; !(ready.load() && done.load() >= target) && waited < 4000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 120));
        stop = true;
        ASSERT_EQ(::kill(server_.pid(), SIGKILL), 0);
        worker.join();
        EXPECT_EQ(server_.wait_exit(10000), 128 + SIGKILL);
        server_.stop(nullptr);
        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;

        RawClient c;
        ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
        auto listed = listing(c);
        for (const auto& [id, size] : listed) {
            std::string got = fetch(c, id);
            EXPECT_EQ(std::to_string(got.size()), size) << id << ": the entry's size is its file's";
            if (acked.count(id)) {
                // Either the acknowledged bytes or, for the replacement in flight, the new ones.
                bool known = got == acked[id];
                if (!known && id == pending_id && got == pending_bytes) {
                    acked[id] = got;
                    known = true;
                }
                EXPECT_TRUE(known) << id << " holds bytes nobody sent last";
            } else {
                // Only the upload in flight may have arrived, and then whole.
                EXPECT_TRUE(!pending_new.empty() && got == pending_new) << id << " was never acknowledged";
                acked[id] = got;
                pending_new.clear();
            }
        }
        for (const auto& [id, bytes] : acked)
            EXPECT_EQ(listed.count(id), 1u) << "acknowledged " << id << " is gone";
    }
    EXPECT_GT(uploaded + replaced, 0);

    // The store is consistent: the check finds nothing to repair, and every pack of the catalog
    // has its sound file.
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    auto before = container_files();
    ASSERT_NO_FATAL_FAILURE(edit_store([&] {
        EXPECT_EQ(StoreHandler::check_store_consistency(""), 0) << get_error_code();
        fs::path tmp = dir_.path() / "check.tmp";
        xml cat;
        ASSERT_EQ(StoreHandler::get_store_file(utf8_to_u16(tmp.string()).c_str(), "Osmundel-00.ldv"), 0);
        ASSERT_EQ(cat.load_from_encrypted_file_h0(utf8_to_u16(tmp.string()).c_str(), "ledrin_catalog", nullptr), 0);
        std::set<std::string> named;
        for (int w = cat.first_h0("ledrin_catalog/pack"); w == 0; w = cat.next_h0("ledrin_catalog/pack")) {
            std::string id = text_at(cat, "ledrin_catalog/pack/pack_id");
            std::string held = text_at(cat, "ledrin_catalog/pack/store_file_id");
            std::string name = (held.empty() ? id : held) + ".pck";
            named.insert(id + ".pck");
            named.insert(name);
            ASSERT_EQ(StoreHandler::get_store_file(utf8_to_u16(tmp.string()).c_str(), name.c_str()), 0) << name;
            EXPECT_EQ(aes_verify_file(utf8_to_u16(tmp.string()).c_str()), 0) << name;
            EXPECT_TRUE(read_all(tmp) == acked[id]) << name;
        }
        fs::remove(tmp);
        // Packs stored just before a kill but never entered were removed by the next start.
        for (const auto& [file, size] : container_files())
            if (file.size() > 4 && file.compare(file.size() - 4, 4, ".pck") == 0)
                EXPECT_EQ(named.count(fs::path(file).filename().string()), 1u) << file << " is named by no entry";
    }));
    // (The store catalog is written by every start of the store handler.)
    auto after = container_files();
    for (auto* files : {&before, &after})
        for (auto it = files->begin(); it != files->end();)
            it = it->first.find("store-catalog") != std::string::npos ? files->erase(it) : std::next(it);
    EXPECT_EQ(after, before) << "the consistency check repaired something";
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
}

} // namespace
