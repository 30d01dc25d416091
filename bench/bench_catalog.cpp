// The cost of the vault catalog's size on the server: new_pack (10 KB), new_directory, login,
// rename_pack and delete_pack with a catalog of 1,000, 10,000 and 100,000 entries, against the
// real server program on loopback, and the server's peak memory (VmHWM of its process) for each
// size. Every reply carries the whole catalog, as the protocol wants. Also for each size: how long
// the server takes from its start until it answers, and its peak memory over its whole life, read
// when it has exited: a clean stop writes every changed catalog back into the store, the same work
// as the background checkpoint of a grown journal. The second start reads what that stop wrote.
//
// The catalog is written straight into the store before the server starts: random, distinct
// entries (folders and packs with their own random pack information), never one entry repeated,
// which would compress to nothing. There is no outside program to compare with: the anchor is
// the same operation at 1,000 entries, and the growth 10k -> 100k is printed (ideal: 1).
//
// Usage (from the build folder): bench_catalog [benchmark flags]
#include "../tests/server/PackClient.h"
#include "../tests/server/ServerHarness.h"
#include "Sys/UiHooks.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = harness::fs;

struct AcceptingHooks : UiHooks {
    bool confirm_server_certificate(std::u16string_view, int, std::u16string_view) override { return true; }
};

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string random_b64(std::mt19937_64& gen, std::size_t n)
{
    std::string s(n, 'A');
    for (char& c : s)
        c = B64[gen() % 64];
    return s + "==";
}

// The text of a catalog of n random entries: about one folder in 50, two levels deep at most.
std::string catalog_text(int n, std::vector<std::string>* pack_ids)
{
    std::mt19937_64 gen(uint64_t(n) * 7919u);
    std::string out = "<ledrin_catalog><ledrin_id>Osmundel</ledrin_id><ledrin_key_stamp>";
    out += harness::KEY_STAMP;
    out += "</ledrin_key_stamp>";
    std::vector<std::string> dirs{"/"};
    char id[32];
    for (int i = 0; i < n; ++i) {
        bool folder = i % 50 == 0;
        std::snprintf(id, sizeof id, "bz%07d%s", i, folder ? "" : "-00");
        const std::string& dir = dirs[gen() % dirs.size()];
        out += "<pack><pack_id>";
        out += id;
        out += "</pack_id><path>" + dir + "</path><pack_type>" + (folder ? "folder" : "pack") + "</pack_type>";
        if (!folder)
            out += "<pack_subtype></pack_subtype>";
        out += "<size>" + std::to_string(folder ? 0 : 1000 + gen() % 5000000) + "</size>";
        out += "<created_on>2026-0" + std::to_string(1 + gen() % 9) + "-1" + std::to_string(gen() % 10) +
               "T1" + std::to_string(gen() % 10) + ":2" + std::to_string(gen() % 10) + ":3" +
               std::to_string(gen() % 10) + "</created_on>";
        out += "<created_by>admin</created_by><encrypted_pack_info>" + random_b64(gen, 200 + gen() % 200) +
               "</encrypted_pack_info></pack>";
        if (folder && dir.size() < 24)
            dirs.push_back(dir == "/" ? std::string("/") + id : dir + "/" + id);
        else if (!folder)
            pack_ids->push_back(id);
    }
    return out + "</ledrin_catalog>";
}

// One server with a catalog of n entries.
struct World {
    int entries = 0;
    double start_mb = 0; // the server's peak memory right after its start
    double start_s = 0;  // from the server's start until it answers
    fs::path dir;
    harness::ServerProcess server;
    fs::path pack, info;
    std::vector<std::string> pack_ids; // prebuilt packs, renamed and deleted in turn
    std::size_t next_rename = 0, next_delete = 0;
    bool ok = false;

    explicit World(int n) : entries(n)
    {
        char tmpl[] = "/tmp/osm-bench-catalog-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::chmod(dir.c_str(), 0755);
        setenv("OSMUNDEL_ROOT", (dir / "root").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        fs::create_directories(dir / "root/var/lib/osmundel");
        std::string error;
        int port = harness::free_port();
        if (harness::prepare_root(dir / "root", port, true, &error, "1000000") != 0) {
            std::fprintf(stderr, "root not prepared: %s\n", error.c_str());
            return;
        }
        if (write_catalog(dir / "root", port) != 0) {
            std::fprintf(stderr, "catalog not written: %d\n", get_error_code());
            return;
        }
        auto started = Clock::now();
        if (server.start(OSM_SERVER_PROGRAM, 600000) != 0) {
            std::fprintf(stderr, "server not started: %d %s\n", get_error_code(), server.output.c_str());
            return;
        }
        start_s = std::chrono::duration<double>(Clock::now() - started).count();
        CommMan::set_server(u"127.0.0.1", server.port);
        start_mb = peak_mb();
        fs::path plain = dir / "p.plain";
        {
            std::ofstream f(plain, std::ios::binary);
            std::mt19937_64 gen(42);
            for (int i = 0; i < 10 * 1024 / 8; ++i) {
                uint64_t v = gen();
                f.write(reinterpret_cast<const char*>(&v), 8);
            }
        }
        pack = dir / "p.pck";
        info = dir / "info.txt";
        std::mt19937_64 gen(7);
        std::ofstream(info, std::ios::binary) << random_b64(gen, 300);
        ok = packtest::make_raw_pack(plain, pack, "bench") == 0;
    }

    int write_catalog(const fs::path& root, int port)
    {
        std::string text = catalog_text(entries, &pack_ids);
        std::u16string primary = utf8_to_u16(harness::container(root).string());
        std::u16string port_text = utf8_to_u16(std::to_string(port));
        int rc = Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", u"", primary.c_str(),
                                             port_text.c_str());
        if (rc == 0)
            rc = StoreHandler::init();
        if (rc == 0) {
            xml cat;
            fs::path file = root / "catalog.tmp";
            rc = cat.parse(nullptr, text.data(), text.size(), nullptr) ||
                 cat.save_h0(utf8_to_u16(file.string()).c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr) ||
                 StoreHandler::put_store_file(utf8_to_u16(file.string()).c_str(), "Osmundel-00.ldv");
            fs::remove(file);
        }
        StoreHandler::exit();
        {
            std::lock_guard<std::recursive_mutex> guard(g_config.lock());
            g_config.document().clear();
        }
        if (rc == 0 && ::geteuid() == 0)
            rc = std::system(("chown -R nobody '" + root.string() + "'").c_str());
        return rc;
    }

    // The server's peak (VmHWM) or current (VmRSS) resident memory in MB.
    double memory_mb(const char* key = "VmHWM:") const
    {
        std::ifstream f("/proc/" + std::to_string(server.pid()) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind(key, 0) == 0)
                return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
        return 0;
    }
    double peak_mb() const { return memory_mb(); }

    ~World();
};

// entries -> seconds to the first start, and to a start after the clean stop wrote the catalog;
// the peak memory over the first server's life
std::map<int, double> g_start_s, g_restart_s, g_life_peak;

World::~World()
{
    server.stop(nullptr);
    if (ok) {
        g_start_s[entries] = start_s;
        g_life_peak[entries] = double(server.exit_peak_kb) / 1024.0;
        auto started = Clock::now();
        if (server.start(OSM_SERVER_PROGRAM, 600000) == 0)
            g_restart_s[entries] = std::chrono::duration<double>(Clock::now() - started).count();
        server.stop(nullptr);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

std::unique_ptr<World> g_world;
std::map<std::string, std::map<int, double>> g_seconds; // operation -> entries -> seconds per call
std::map<int, double> g_peak;

World* world(benchmark::State& state, int n)
{
    if (!g_world || g_world->entries != n) {
        g_world.reset();
        g_world = std::make_unique<World>(n);
    }
    if (!g_world->ok) {
        state.SkipWithError("server not started");
        return nullptr;
    }
    return g_world.get();
}

// One operation: run(client, world) per iteration, timed over the whole loop.
template <class Run>
void measure(benchmark::State& state, const char* op, Run run)
{
    int n = int(state.range(0));
    World* w = world(state, n);
    if (!w)
        return;
    packtest::RawClient c;
    if (c.login("admin", "PASSWORD") != 0)
        return state.SkipWithError("login failed");
    int64_t failures = 0;
    auto start = Clock::now();
    for (auto _ : state)
        if (run(c, *w) != 0)
            ++failures;
    double s = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    g_seconds[op][n] = s;
    g_peak[n] = w->peak_mb();
    state.counters["failures"] = benchmark::Counter(double(failures));
    state.counters["server_peak_MB"] = benchmark::Counter(g_peak[n]);
    state.counters["server_start_MB"] = benchmark::Counter(w->start_mb);
    state.counters["server_now_MB"] = benchmark::Counter(w->memory_mb("VmRSS:"));
    state.counters["entries"] = benchmark::Counter(double(n));
}

int command(packtest::RawClient& c, const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& fields,
            const std::vector<std::pair<std::string, fs::path>>& attachments)
{
    xml response;
    int rc = c.command(name, fields, attachments, response);
    if (rc == 0 && packtest::RawClient::attachment(response, "ledrin_catalog").empty())
        rc = 1;
    packtest::RawClient::drop_files(response);
    return rc;
}

void BM_NewPack(benchmark::State& state)
{
    measure(state, "new_pack", [](packtest::RawClient& c, World& w) {
        return command(c, "new_pack", {{"path", "/"}}, {{"pack", w.pack}});
    });
}

void BM_NewDirectory(benchmark::State& state)
{
    measure(state, "new_directory", [](packtest::RawClient& c, World& w) {
        return command(c, "new_directory", {{"path", "/"}}, {{"pack_info", w.info}});
    });
}

void BM_Login(benchmark::State& state)
{
    measure(state, "login", [](packtest::RawClient&, World&) {
        packtest::RawClient fresh;
        return fresh.login("admin", "PASSWORD");
    });
}

void BM_RenamePack(benchmark::State& state)
{
    measure(state, "rename_pack", [](packtest::RawClient& c, World& w) {
        const std::string& id = w.pack_ids[w.next_rename++ % w.pack_ids.size()];
        return command(c, "rename_pack", {{"pack_id", id}}, {{"pack_info", w.info}});
    });
}

void BM_DeletePack(benchmark::State& state)
{
    measure(state, "delete_pack", [](packtest::RawClient& c, World& w) {
        const std::string& id = w.pack_ids[w.pack_ids.size() - 1 - w.next_delete++ % w.pack_ids.size()];
        return command(c, "delete_pack", {{"pack_id", id}}, {});
    });
}

void print_growth()
{
    std::printf("\nseconds per call by catalog entries (anchor: 1k; growth 10k -> 100k, ideal 1):\n");
    for (const auto& [op, by_n] : g_seconds) {
        auto at = [&](int n) { return by_n.count(n) ? by_n.at(n) : 0.0; };
        double a = at(1000), b = at(10000), c = at(100000);
        std::printf("  %-14s 1k %.4f s  10k %.4f s  100k %.4f s  100k/1k %.2f  growth 10k->100k %.2f\n", op.c_str(),
                    a, b, c, a > 0 ? c / a : 0.0, b > 0 ? c / b : 0.0);
    }
    for (const auto& [n, mb] : g_peak)
        std::printf("  %d entries: server peak memory (VmHWM) %.0f MB while serving, %.0f MB over its life (with "
                    "the clean stop's catalog write); start %.2f s, again after that stop %.2f s\n",
                    n, mb, g_life_peak[n], g_start_s[n], g_restart_s[n]);
}

} // namespace

int main(int argc, char** argv)
{
    AcceptingHooks hooks;
    install_ui_hooks(&hooks);
    if (CommMan::init() != 0) {
        std::fprintf(stderr, "CommMan not started\n");
        return 1;
    }
    const struct {
        int entries, iterations;
    } sizes[] = {{1000, 40}, {10000, 20}, {100000, 10}};
    for (const auto& s : sizes) {
        const std::string n = "/" + std::to_string(s.entries);
        for (auto [name, fn] : {std::pair{"BM_NewPack", &BM_NewPack}, {"BM_NewDirectory", &BM_NewDirectory},
                                {"BM_Login", &BM_Login}, {"BM_RenamePack", &BM_RenamePack},
                                {"BM_DeletePack", &BM_DeletePack}})
            benchmark::RegisterBenchmark((name + n).c_str(), fn)
                ->Arg(s.entries)
                ->Iterations(s.iterations)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_world.reset();
    print_growth();
    benchmark::Shutdown();
    return 0;
}
