// The whole path a user feels, against its everyday equivalent, in one run: a folder of mixed
// files (default 200 MB: text, random data, many small files) is packed (compressed and
// encrypted), uploaded to the real server over TLS on loopback and exported again (downloaded,
// decrypted, unpacked), and the anchor moves the same folder with `tar | zstd -3 | openssl enc`,
// sends those bytes through `openssl s_client` to an `openssl s_server` on loopback, fetches them
// back from an `openssl s_server -WWW` and unpacks them with `openssl enc -d | zstd -d | tar x`.
// Both results are compared with the folder; the ratio of the mean wall times is printed last.
//
// Usage (from the build folder): bench_roundtrip [megabytes] [benchmark flags]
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kVaultKey = "0123456789ABCDEFGHJKLMNPQRSTUVWX";
uint64_t g_megabytes = 200;

struct AcceptingHooks : UiHooks {
    bool confirm_server_certificate(std::u16string_view, int, std::u16string_view) override { return true; }
    int message_box(std::u16string_view text, std::u16string_view, unsigned type, int, const int*) override
    {
        std::fprintf(stderr, "message: %s\n", u16_to_utf8(text).c_str());
        return default_message_box_answer(type);
    }
};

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
    double ours_s = 0, anchor_s = 0;
    int ours_runs = 0, anchor_runs = 0;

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
        rc_install_table(client_rc_rows, client_rc_row_count);
        source = dir / "folder";
        make_folder(source, g_megabytes);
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
        if (ours_runs && anchor_runs)
            std::printf("\nround trip of %llu MB: osmundel %.2f s, tar|zstd -3|openssl enc + s_client/s_server %.2f s, "
                        "ratio %.2f\n",
                        (unsigned long long)g_megabytes, ours_s / ours_runs, anchor_s / anchor_runs,
                        (ours_s / ours_runs) / (anchor_s / anchor_runs));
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

// Pack, upload, export: the client's own path.
bool osmundel_round_trip(int n)
{
    World& w = world();
    std::string title = "bench" + std::to_string(n);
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
    Pack pack;
    if (pack.create_from_file_list(&list, utf8_to_u16(pack_file.string()).c_str(), key, {}) != 0) {
        std::fprintf(stderr, "pack not built: %d\n", get_error_code());
        return false;
    }
    uintmax_t pack_size = fs::file_size(pack_file, ec);
    if (DataMan::new_pack(utf8_to_u16(pack_file.string()).c_str(), "", nullptr) != 0) {
        std::fprintf(stderr, "pack not uploaded: %d (pack file %llu bytes)\n", get_error_code(),
                     (unsigned long long)pack_size);
        return false;
    }
    std::string id;
    xml cat;
    DataMan::copy_catalog(&cat);
    for (int r = cat.first_h0("ledrin_catalog/pack"); r == 0; r = cat.next_h0("ledrin_catalog/pack")) {
        char pid[64] = {};
        cat.get_text_h0("ledrin_catalog/pack/pack_id", pid, sizeof pid);
        char16_t t[256] = {};
        DataMan::get_pack_title(pid, t, 256);
        if (u16_to_utf8(t) == title)
            id = pid;
    }
    char16_t downloaded[PATH_BUF_UNITS] = {};
    fs::path out = w.dir / "out-ours";
    fs::remove_all(out);
    fs::create_directories(out);
    bool ok = !id.empty() && DataMan::select_pack(id.c_str()) == 0 && DataMan::open_cur_pack() == 0 &&
              DataMan::get_pack(downloaded, PATH_BUF_UNITS) == 0;
    if (!ok)
        std::fprintf(stderr, "pack not downloaded: %d\n", get_error_code());
    if (ok) {
        Pack unpack;
        ok = unpack.extract_pack(downloaded, utf8_to_u16(out.string()).c_str(), key, {}) == 0;
        if (!ok)
            std::fprintf(stderr, "pack not unpacked: %d\n", get_error_code());
        file_delete(downloaded);
    }
    std::memset(key, 0, sizeof key);
    if (!id.empty())
        DataMan::delete_cur_pack();
    return ok;
}

// The same folder with the everyday tools.
bool anchor_round_trip()
{
    World& w = world();
    fs::path enc = w.dir / "anchor.enc", recv = w.dir / "www" / "recv.bin", got = w.dir / "got.bin",
             out = w.dir / "out-anchor";
    fs::remove_all(out);
    fs::create_directories(out);
    fs::create_directories(recv.parent_path());
    const std::string pass = " -pbkdf2 -pass pass:benchmark-secret ";
    if (sh("tar -C " + q(w.source.parent_path()) + " -cf - folder | zstd -3 -q -c | openssl enc -aes-256-cbc" + pass +
           "-out " + q(enc)) != 0)
        return false;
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
    if (rc != 0)
        return false;
    // Download: the same bytes from a web server mode, then the HTTP head is cut off.
    port = harness::free_port();
    server = "cd " + q(recv.parent_path()) + " && openssl s_server -accept " + std::to_string(port) + " -cert " +
             q(w.dir / "c.pem") + " -key " + q(w.dir / "k.pem") + " -quiet -naccept 1 -WWW > /dev/null 2>&1";
    FILE* down = ::popen(server.c_str(), "w");
    if (!down)
        return false;
    rc = 1;
    for (int tries = 0; tries < 100 && rc != 0; ++tries) {
        rc = sh("printf 'GET /recv.bin HTTP/1.0\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:" +
                std::to_string(port) + " -quiet -nocommands > " + q(got) + " 2>/dev/null");
        if (rc != 0 || fs::file_size(got) == 0) {
            rc = 1;
            ::usleep(50000);
        }
    }
    ::pclose(down);
    if (rc != 0)
        return false;
    return sh("tail -c " + std::to_string(fs::file_size(enc)) + " " + q(got) + " | openssl enc -d -aes-256-cbc" + pass +
              "| zstd -d -q -c | tar -C " + q(out) + " -xf -") == 0;
}

void BM_OsmundelRoundTrip(benchmark::State& state)
{
    if (!world().ok) {
        state.SkipWithError("server not started");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!osmundel_round_trip(n++)) {
            state.SkipWithError("round trip failed");
            return;
        }
        world().ours_s += std::chrono::duration<double>(Clock::now() - start).count();
        ++world().ours_runs;
    }
    if (!same_tree(world().source, world().dir / "out-ours" / "folder"))
        state.SkipWithError("the export differs from the folder");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_megabytes << 20));
}

void BM_AnchorRoundTrip(benchmark::State& state)
{
    if (!world().ok) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        auto start = Clock::now();
        if (!anchor_round_trip()) {
            state.SkipWithError("anchor failed");
            return;
        }
        world().anchor_s += std::chrono::duration<double>(Clock::now() - start).count();
        ++world().anchor_runs;
    }
    if (!same_tree(world().source, world().dir / "out-anchor" / "folder"))
        state.SkipWithError("the anchor's copy differs from the folder");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_megabytes << 20));
}

BENCHMARK(BM_OsmundelRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AnchorRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1][0] != '-') {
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
