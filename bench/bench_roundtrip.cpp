// The whole path a user feels, against its everyday equivalents, in one run: a folder (default a
// generated 200 MB of mixed files: text, random data, many small files; or a real folder given)
// is packed (compressed and encrypted), uploaded to the real server over TLS on loopback and
// exported again (downloaded, decrypted, unpacked). The anchors move the same folder
//  - with `tar | zstd -3 | openssl enc`, and
//  - with 7zz's PPMd (order 16, 20 MiB, AES with encrypted names: what our packs do),
// send those bytes through `openssl s_client` to an `openssl s_server` on loopback, which writes
// them to a file that is then synced as the vault server syncs a pack, fetch them back from an
// `openssl s_server -WWW` and unpack them. Ours codes and writes the records on every core (one
// thread per core, at most 16); beside it runs ours on one thread, and the anchors as called here
// code on one thread (zstd without -T, 7zz's PPMd). The four run in turn in every round (the
// order rotating), each stage timed; every result is compared with the folder. Printed last: the
// threads each way codes on, the stage times and the ratios of the mean wall times.
//
// Usage (from the build folder): bench_roundtrip [megabytes | folder] [benchmark flags]
#include "../tests/server/ServerHarness.h"
#include "Crypt/Pack.h"
#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "VelmoraCommon/ServerInterface/VaultKey.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kVaultKey = "0123456789ABCDEFGHJKLMNPQRSTUVWX";
uint64_t g_megabytes = 200;
fs::path g_folder; // a real folder to move instead of the generated one

struct AcceptingHooks : UiHooks {
    bool confirm_server_certificate(std::u16string_view, int, std::u16string_view) override { return true; }
    int message_box(std::u16string_view text, std::u16string_view, unsigned type, int, const int*) override
    {
        std::fprintf(stderr, "message: %s\n", u16_to_utf8(text).c_str());
        return default_message_box_answer(type);
    }
};

bool bench_have(const char* program)
{
    return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

int sh(const std::string& command)
{
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

std::string q(const fs::path& p)
{
    std::string out = "'";
    for (char c : p.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Pseudo-text that compresses about as well as prose.
void write_text(const fs::path& p, std::size_t n, std::mt19937_64& gen)
{
    static const char* words[] = {"vault ", "pack ", "the ", "of ", "encrypted ", "file ", "server ", "and ",
                                  "client ", "folder ", "report ", "2026 ", "invoice\n", "data ", "a ", "to "};
    std::string s;
    s.reserve(n);
    while (s.size() < n)
        s += words[gen() % 16];
    s.resize(n);
    std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
}

void write_random(const fs::path& p, std::size_t n, std::mt19937_64& gen)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = gen();
        std::memcpy(&s[i], &v, 8);
    }
    std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
}

// The folder: 40 % text in 1 MB files, 35 % random data in 1 MB files, 25 % small files of
// 20 KB (half text, half random) in nested folders.
void make_folder(const fs::path& root, uint64_t megabytes)
{
    std::mt19937_64 gen(42);
    fs::create_directories(root / "text");
    fs::create_directories(root / "binary");
    uint64_t text = megabytes * 40 / 100, random = megabytes * 35 / 100;
    for (uint64_t i = 0; i < text; ++i)
        write_text(root / "text" / ("doc" + std::to_string(i) + ".txt"), 1 << 20, gen);
    for (uint64_t i = 0; i < random; ++i)
        write_random(root / "binary" / ("blob" + std::to_string(i) + ".bin"), 1 << 20, gen);
    uint64_t small = (megabytes - text - random) * 1024 / 20;
    for (uint64_t i = 0; i < small; ++i) {
        fs::path dir = root / "small" / ("d" + std::to_string(i % 20));
        fs::create_directories(dir);
        if (i % 2)
            write_text(dir / ("n" + std::to_string(i) + ".txt"), 20 * 1024, gen);
        else
            write_random(dir / ("r" + std::to_string(i) + ".dat"), 20 * 1024, gen);
    }
}

bool same_tree(const fs::path& a, const fs::path& b)
{
    std::map<std::string, uintmax_t> left, right;
    for (const auto& e : fs::recursive_directory_iterator(a))
        if (e.is_regular_file())
            left[fs::relative(e.path(), a).string()] = e.file_size();
    for (const auto& e : fs::recursive_directory_iterator(b))
        if (e.is_regular_file())
            right[fs::relative(e.path(), b).string()] = e.file_size();
    if (left != right)
        return false;
    for (const auto& [name, size] : left)
        if (sh("cmp -s " + q(a / name) + " " + q(b / name)) != 0)
            return false;
    return true;
}

struct World {
    fs::path dir, source;
    harness::ServerProcess server;
    AcceptingHooks hooks;
    bool ok = false;
    // Stage seconds summed over the rounds: pack, upload, download, unpack.
    struct Way {
        std::string name;
        unsigned threads = 1; // the threads it codes on
        const char* out = "";  // the folder it unpacks into
        double stage[4] = {0, 0, 0, 0};
        int runs = 0;
        double total() const { return stage[0] + stage[1] + stage[2] + stage[3]; }
    };
    static constexpr int WAYS = 4;
    Way ways[WAYS] = {{"osmundel", PACK_WORKERS_MAX, "out-ours"},
                      {"osmundel, one thread", 1, "out-ours-1"},
                      {"tar|zstd -3|openssl enc", 1, "out-tar"},
                      {"7zz PPMd o16 + AES", 1, "out-7zz"}};

    World()
    {
        char tmpl[] = "/tmp/osm-bench-roundtrip-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::chmod(dir.c_str(), 0755);
        fs::create_directories(dir / "tmp");
        ::chmod((dir / "tmp").c_str(), 0777);
        setenv("OSMUNDEL_ROOT", (dir / "root").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        fs::create_directories(dir / "root/var/lib/osmundel");
        install_ui_hooks(&hooks);
        ways[0].threads = std::min(PACK_WORKERS_MAX, std::max(1u, std::thread::hardware_concurrency()));
        rc_install_table(client_rc_rows, client_rc_row_count);
        if (g_folder.empty()) {
            source = dir / "folder";
            make_folder(source, g_megabytes);
        } else {
            // The real folder is copied beside the rest, so that every tool reads it alike.
            source = dir / "folder";
            if (sh("cp -a " + q(g_folder) + " " + q(source)) != 0)
                return;
            uintmax_t bytes = 0;
            for (const auto& e : fs::recursive_directory_iterator(source))
                if (e.is_regular_file())
                    bytes += e.file_size();
            g_megabytes = bytes >> 20;
        }
        std::string error;
        int port = harness::free_port();
        if (harness::prepare_root(dir / "root", port, true, &error, "1000000") != 0 || !store_key() ||
            server.start(OSM_SERVER_PROGRAM) != 0) {
            std::fprintf(stderr, "server not started: %s %s\n", error.c_str(), server.output.c_str());
            return;
        }
        if (DataMan::init() != 0)
            return;
        CommMan::set_server(u"127.0.0.1", server.port);
        g_config.set_session("Osmundel", "admin", nullptr, "PASSWORD");
        if (DataMan::login(u"admin", u"PASSWORD", u"Osmundel") != 0 || DataMan::open_catalog() != 0 ||
            DataMan::open_cur_ledrin() != 0 || DataMan::open_cur_user() != 0 || DataMan::select_dir(nullptr) != 0) {
            std::fprintf(stderr, "login failed: %d\n", get_error_code());
            return;
        }
        if (sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + q(dir / "k.pem") + " -out " +
               q(dir / "c.pem") + " -days 1 -subj /CN=localhost >/dev/null 2>&1") != 0)
            return;
        ok = true;
    }

    // Admin's key file with the vault key, and the vault catalog with its stamp.
    bool store_key()
    {
        char stamp[VAULT_KEY_STAMP_SIZE];
        if (vault_key_stamp(kVaultKey, "Osmundel", stamp, sizeof stamp) != 0)
            return false;
        fs::path key = dir / "key.tmp", cat = dir / "catalog.tmp";
        std::u16string wkey = utf8_to_u16(key.string()), wcat = utf8_to_u16(cat.string());
        if (DataMan::write_key_file(u"Osmundel", wkey.c_str(), kVaultKey, "PASSWORD") != 0)
            return false;
        xml catalog;
        catalog.create_h0("ledrin_catalog");
        catalog.set_text_h0("ledrin_catalog/ledrin_id", "Osmundel");
        catalog.set_text_h0("ledrin_catalog/ledrin_key_stamp", stamp);
        if (catalog.save_h0(wcat.c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr) != 0)
            return false;
        std::u16string primary = utf8_to_u16(harness::container(dir / "root").string());
        bool ok = Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", u"", primary.c_str(), u"1") == 0 &&
                  StoreHandler::init() == 0 && StoreHandler::put_store_file(wkey.c_str(), "admin-00.ldk") == 0 &&
                  StoreHandler::put_store_file(wcat.c_str(), "Osmundel-00.ldv") == 0;
        StoreHandler::exit();
        {
            std::lock_guard<std::recursive_mutex> guard(g_config.lock());
            g_config.document().clear();
        }
        if (::geteuid() == 0)
            sh("chown -R nobody " + q(dir / "root"));
        fs::remove(key);
        fs::remove(cat);
        return ok;
    }

    void print_ratio() const
    {
        static const char* stages[4] = {"pack", "upload", "download", "unpack"};
        std::printf("\nround trip of %llu MB (mean seconds per round: pack, upload, download, unpack):\n",
                    (unsigned long long)g_megabytes);
        for (const Way& w : ways) {
            if (!w.runs)
                continue;
            std::printf("  %-30s %2u thread%s %7.2f s =", w.name.c_str(), w.threads, w.threads == 1 ? " " : "s",
                        w.total() / w.runs);
            for (int i = 0; i < 4; ++i)
                std::printf(" %s %.2f", stages[i], w.stage[i] / w.runs);
            std::printf("\n");
        }
        for (int a = 1; a < WAYS; ++a)
            if (ways[0].runs && ways[a].runs) {
                double r = (ways[0].total() / ways[0].runs) / (ways[a].total() / ways[a].runs);
                std::printf("ratio %s / %s: %.2f (%s)\n", ways[0].name.c_str(), ways[a].name.c_str(), r,
                            r >= 1 ? (std::to_string(r).substr(0, 4) + "x slower").c_str()
                                   : (std::to_string(1 / r).substr(0, 4) + "x faster").c_str());
            }
    }

    // Logs out, stops the server and removes the folder (before the program's statics go).
    void shut_down()
    {
        if (dir.empty())
            return;
        DataMan::logout();
        DataMan::exit();
        server.stop(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
        dir.clear();
    }

    ~World() { shut_down(); }
};

World& world()
{
    static World w;
    return w;
}

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Pack, upload, export: the client's own path, coding and writing the records on the way's
// threads; stage seconds into t.
bool osmundel_round_trip(int n, const World::Way& way, double t[4])
{
    World& w = world();
    std::string title = "bench" + std::to_string(n) + "-" + std::to_string(way.threads);
    xml list;
    list.create_h0("filelist");
    list.set_text_h0("filelist/title", title.c_str());
    list.set_text_h0("filelist/owner", "Osmundel");
    list.set_int_h0("filelist/compress", 1);
    list.append_h0("filelist/file");
    list.set_wide_text_h0("filelist/file/fullfilename", utf8_to_u16(w.source.string()).c_str());
    fs::path pack_file = w.dir / "tmp" / "bench.pck";
    std::error_code ec;
    char key[64] = {};
    if (DataMan::get_pack_key(key, sizeof key) != 0)
        return false;
    auto t0 = Clock::now();
    Pack pack;
    pack.set_workers(way.threads);
    if (pack.create_from_file_list(&list, utf8_to_u16(pack_file.string()).c_str(), key, {}) != 0) {
        std::fprintf(stderr, "pack not built: %d\n", get_error_code());
        return false;
    }
    t[0] = since(t0);
    uintmax_t pack_size = fs::file_size(pack_file, ec);
    t0 = Clock::now();
    if (DataMan::new_pack(utf8_to_u16(pack_file.string()).c_str(), "", nullptr) != 0) {
        std::fprintf(stderr, "pack not uploaded: %d (pack file %llu bytes)\n", get_error_code(),
                     (unsigned long long)pack_size);
        return false;
    }
    t[1] = since(t0);
    std::string id;
    xml cat;
    DataMan::copy_catalog(&cat);
    for (int r = cat.first_h0("ledrin_catalog/pack"); r == 0; r = cat.next_h0("ledrin_catalog/pack")) {
        char pid[64] = {};
        cat.get_text_h0("ledrin_catalog/pack/pack_id", pid, sizeof pid);
        char16_t tt[256] = {};
        DataMan::get_pack_title(pid, tt, 256);
        if (u16_to_utf8(tt) == title)
            id = pid;
    }
    char16_t downloaded[PATH_BUF_UNITS] = {};
    fs::path out = w.dir / way.out;
    fs::remove_all(out);
    fs::create_directories(out);
    t0 = Clock::now();
    bool ok = !id.empty() && DataMan::select_pack(id.c_str()) == 0 && DataMan::open_cur_pack() == 0 &&
              DataMan::get_pack(downloaded, PATH_BUF_UNITS) == 0;
    t[2] = since(t0);
    if (!ok)
        std::fprintf(stderr, "pack not downloaded: %d\n", get_error_code());
    if (ok) {
        t0 = Clock::now();
        Pack unpack;
        unpack.set_workers(way.threads);
        ok = unpack.extract_pack(downloaded, utf8_to_u16(out.string()).c_str(), key, {}) == 0;
        t[3] = since(t0);
        if (!ok)
            std::fprintf(stderr, "pack not unpacked: %d\n", get_error_code());
        file_delete(downloaded);
    }
    std::memset(key, 0, sizeof key);
    if (!id.empty())
        DataMan::delete_cur_pack();
    return ok;
}

// The anchors' transport: enc goes through s_client to s_server, which writes it to a file that is
// then synced (upload); it comes back from s_server -WWW into *got, HTTP head and all (download).
bool send_and_fetch(const fs::path& enc, fs::path* got, double* up_s, double* down_s)
{
    World& w = world();
    fs::path recv = w.dir / "www" / "recv.bin";
    *got = w.dir / "got.bin";
    fs::remove(recv);
    fs::create_directories(recv.parent_path());
    auto t0 = Clock::now();
    // Upload: the server writes what it receives; its input stays open until the client is done.
    int port = harness::free_port();
    std::string server = "openssl s_server -accept " + std::to_string(port) + " -cert " + q(w.dir / "c.pem") +
                         " -key " + q(w.dir / "k.pem") + " -quiet -naccept 1 > " + q(recv) + " 2>/dev/null";
    FILE* up = ::popen(server.c_str(), "w");
    if (!up)
        return false;
    int rc = 1;
    for (int tries = 0; tries < 100 && rc != 0; ++tries) {
        rc = sh("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -quiet -no_ign_eof -nocommands < " +
                q(enc) + " > /dev/null 2>&1");
        if (rc != 0)
            ::usleep(50000);
    }
    ::pclose(up);
    // Stored as the vault server stores a pack: on the disk before the upload counts as done.
    if (rc != 0 || sh("sync " + q(recv)) != 0)
        return false;
    *up_s = since(t0);
    // Download: the same bytes from a web server mode.
    t0 = Clock::now();
    port = harness::free_port();
    server = "cd " + q(recv.parent_path()) + " && openssl s_server -accept " + std::to_string(port) + " -cert " +
             q(w.dir / "c.pem") + " -key " + q(w.dir / "k.pem") + " -quiet -naccept 1 -WWW > /dev/null 2>&1";
    FILE* down = ::popen(server.c_str(), "w");
    if (!down)
        return false;
    rc = 1;
    for (int tries = 0; tries < 100 && rc != 0; ++tries) {
        rc = sh("printf 'GET /recv.bin HTTP/1.0\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:" +
                std::to_string(port) + " -quiet -nocommands > " + q(*got) + " 2>/dev/null");
        if (rc != 0 || fs::file_size(*got) == 0) {
            rc = 1;
            ::usleep(50000);
        }
    }
    ::pclose(down);
    *down_s = since(t0);
    return rc == 0;
}

const std::string kPass = "benchmark-secret";

// The folder with tar, zstd -3 and openssl enc.
bool tar_round_trip(double t[4])
{
    World& w = world();
    fs::path enc = w.dir / "anchor.enc", got, out = w.dir / "out-tar";
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string pass = " -pbkdf2 -pass pass:" + kPass + " ";
    auto t0 = Clock::now();
    if (sh("tar -C " + q(w.source.parent_path()) + " -cf - folder | zstd -3 -q -c | openssl enc -aes-256-cbc" + pass +
           "-out " + q(enc)) != 0)
        return false;
    t[0] = since(t0);
    if (!send_and_fetch(enc, &got, &t[1], &t[2]))
        return false;
    t0 = Clock::now();
    bool ok = sh("tail -c " + std::to_string(fs::file_size(enc)) + " " + q(got) + " | openssl enc -d -aes-256-cbc" +
                 pass + "| zstd -d -q -c | tar -C " + q(out) + " -xf -") == 0;
    t[3] = since(t0);
    return ok;
}

// The folder with 7zz's PPMd, order 16 and 20 MiB, under AES with encrypted names.
bool sevenzip_round_trip(double t[4])
{
    World& w = world();
    fs::path archive = w.dir / "anchor.7z", got, back = w.dir / "back.7z", out = w.dir / "out-7zz";
    fs::remove_all(out);
    fs::remove(archive);
    fs::create_directories(out);
    auto t0 = Clock::now();
    if (sh("cd " + q(w.source.parent_path()) + " && 7zz a -t7z -m0=PPMd:o=16:mem=20m -mhe=on -p" + kPass +
           " -bd -bso0 -bsp0 -y " + q(archive) + " folder") != 0)
        return false;
    t[0] = since(t0);
    if (!send_and_fetch(archive, &got, &t[1], &t[2]))
        return false;
    t0 = Clock::now();
    bool ok = sh("tail -c " + std::to_string(fs::file_size(archive)) + " " + q(got) + " > " + q(back)) == 0 &&
              sh("7zz x -p" + kPass + " -bd -bso0 -bsp0 -y -o" + q(out) + " " + q(back)) == 0;
    t[3] = since(t0);
    return ok;
}

// Rounds of the four ways in turn, the order rotating from round to round.
void BM_RoundTrips(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("server not started");
        return;
    }
    if (!bench_have("zstd") || !bench_have("7zz") || !bench_have("openssl") || !bench_have("tar")) {
        std::fprintf(stderr, "REFERENCE MISSING: tar, zstd, openssl and 7zz are all needed\n");
        state.SkipWithError("a reference program is missing");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < World::WAYS; ++k) {
            int way = (round + k) % World::WAYS;
            double t[4] = {0, 0, 0, 0};
            bool ok = way < 2 ? osmundel_round_trip(round, w.ways[way], t) : way == 2 ? tar_round_trip(t)
                                                                                     : sevenzip_round_trip(t);
            if (!ok) {
                std::fprintf(stderr, "%s failed\n", w.ways[way].name.c_str());
                state.SkipWithError("a round trip failed");
                return;
            }
            for (int i = 0; i < 4; ++i)
                w.ways[way].stage[i] += t[i];
            ++w.ways[way].runs;
        }
        ++round;
    }
    for (const World::Way& way : w.ways)
        if (!same_tree(w.source, w.dir / way.out / "folder")) {
            std::fprintf(stderr, "%s: the copy differs from the folder\n", way.name.c_str());
            state.SkipWithError("a copy differs from the folder");
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_megabytes << 20));
}

BENCHMARK(BM_RoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1][0] != '-') {
        if (fs::is_directory(argv[1]))
            g_folder = fs::absolute(argv[1]);
        else
            g_megabytes = std::max<uint64_t>(4, std::strtoull(argv[1], nullptr, 10));
        --argc;
        ++argv;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    world().print_ratio();
    world().shut_down();
    benchmark::Shutdown();
    std::fflush(stdout);
    return 0;
}
