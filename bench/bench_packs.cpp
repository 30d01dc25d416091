// Upload and download of packs on loopback against the real server program: many small packs
// (default 1,000 of 100 KB) and one large pack (default 1 GB), with 1 and with 16 clients at once
// (the 16 clients of the large case each move the large pack once). Every client has its own
// session and, as the client program does, opens a fresh TLS connection per request; an upload's
// reply carries the vault catalog as the user sees it, so its cost grows with the catalog. Packs
// per second and MB/s over the wall time of all clients together (wall_s).
//
// The one-client large upload and download are set against a plain TLS copy of the same pack with
// the openssl command (openssl_copy.h), measured in turns with it: each round moves the pack once
// each way and copies it once beside each move (which goes first alternates from round to round),
// with the file system's pending writes done, the pack's size of memory (and a little more)
// freshly used and every source file read once just before each measurement on either side
// (openssl_copy::warm). The times are the medians over the rounds (min_s and max_s show the
// spread; pair_x is the median of the rounds' own ratios; each round's times go to stderr).
// The server makes an uploaded pack durable before it answers, so the upload is compared with the
// copy whose sink is synced to the disk too (openssl_copy_large_synced); the client's download is
// written to a file it does not sync, as is the plain copy's sink (openssl_copy_large). The ratios
// are printed at the end.
//
// Usage (from the build folder): bench_packs [count] [small_kb] [large_mb] [rounds] [benchmark flags]
// (rounds default 5). The 512 MiB figures alone:
//   bench_packs 1 100 512 5 --benchmark_filter='^(up|down)load_large/|openssl'
// The large case with 16 clients needs about 3 x 16 x large_mb of free disk; pick it with
// --benchmark_filter or run it with a smaller large_mb.
#include "../tests/server/PackClient.h"
#include "bench_ratio.h"
#include "bench_server.h"
#include "openssl_copy.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

int g_count = 1000;
std::size_t g_small = 100 * 1024;
uint64_t g_large = 1024ull << 20;
int g_rounds = 5;

// A pack file of n random bytes (written in pieces, never held whole).
int make_pack_file(const harness::fs::path& dir, const char* name, uint64_t n, harness::fs::path* out)
{
    harness::fs::path plain = dir / (std::string(name) + ".plain");
    {
        std::ofstream f(plain, std::ios::binary);
        std::mt19937_64 gen(n);
        std::vector<uint64_t> piece(1 << 17);
        for (uint64_t left = n; left > 0;) {
            for (auto& v : piece)
                v = gen();
            std::size_t k = std::size_t(std::min<uint64_t>(left, piece.size() * 8));
            f.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(k));
            left -= k;
        }
    }
    *out = dir / (std::string(name) + ".pck");
    int rc = packtest::make_raw_pack(plain, *out, name);
    harness::fs::remove(plain);
    return rc;
}

// The server, with room for the large packs, and the packs made once.
struct World : bench_server::Server {
    harness::fs::path small_pack, large_pack;
    std::mutex lock;
    std::vector<std::string> small_ids;
    std::string large_id;

    World() : bench_server::Server("packs", "1000000")
    {
        if (!ok)
            return;
        ok = false;
        if (make_pack_file(dir, "small", g_small, &small_pack) != 0 ||
            make_pack_file(dir, "large", g_large, &large_pack) != 0) {
            std::fprintf(stderr, "packs not made: %d\n", get_error_code());
            return;
        }
        ok = true;
    }
};

World& world()
{
    static World w;
    return w;
}

// One session per benchmark thread.
bool enter(benchmark::State& state, packtest::RawClient* c)
{
    if (!world().ok) {
        state.SkipWithError("server not started");
        return false;
    }
    if (c->login("admin", "PASSWORD") != 0) {
        state.SkipWithError("login failed");
        return false;
    }
    return true;
}

int upload(packtest::RawClient& c, const harness::fs::path& pack, std::string* id)
{
    xml response;
    int rc = c.command("new_pack", {{"path", "/"}}, {{"pack", pack}}, response);
    *id = packtest::text_at(response, "Envelope/Body/return/pack_id");
    packtest::RawClient::drop_files(response);
    return rc;
}

int download(packtest::RawClient& c, const std::string& id, uint64_t expected)
{
    xml response;
    int rc = c.command("get_pack", {{"pack_id", id}}, {}, response);
    std::string file = packtest::RawClient::attachment(response, "pack");
    std::error_code ec;
    if (rc == 0 && (file.empty() || harness::fs::file_size(file, ec) != expected))
        rc = 1;
    packtest::RawClient::drop_files(response);
    return rc;
}

// The wall time of one run over all its clients: from the first iteration that starts to the
// last that ends. The last client to finish reports the run's figures from it.
struct Span {
    std::mutex m;
    Clock::time_point start = Clock::time_point::max(), end = Clock::time_point::min();
    int done = 0;
    int64_t packs = 0;
    uint64_t bytes = 0;
};
Span g_span;

void span_begin()
{
    std::lock_guard<std::mutex> g(g_span.m);
    g_span.start = std::min(g_span.start, Clock::now());
}

void report(benchmark::State& state, uint64_t bytes, int64_t failures)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["failures"] = benchmark::Counter(double(failures));
    std::lock_guard<std::mutex> g(g_span.m);
    g_span.end = std::max(g_span.end, Clock::now());
    g_span.packs += int64_t(state.iterations());
    g_span.bytes += state.iterations() * bytes;
    double wall = 0, packs = 0, mb = 0;
    if (++g_span.done == state.threads()) {
        wall = std::chrono::duration<double>(g_span.end - g_span.start).count();
        packs = double(g_span.packs) / wall;
        mb = double(g_span.bytes) / 1e6 / wall;
        g_span.start = Clock::time_point::max();
        g_span.end = Clock::time_point::min();
        g_span.done = 0;
        g_span.packs = 0;
        g_span.bytes = 0;
    }
    // Summed over the clients: only the last one's values count.
    state.counters["wall_s"] = benchmark::Counter(wall);
    state.counters["packs/s"] = benchmark::Counter(packs);
    state.counters["MB/s"] = benchmark::Counter(mb);
}

void BM_UploadSmall(benchmark::State& state)
{
    packtest::RawClient c;
    if (!enter(state, &c))
        return;
    int64_t failures = 0;
    std::error_code ec;
    uint64_t size = harness::fs::file_size(world().small_pack, ec);
    bool first = true;
    for (auto _ : state) {
        if (std::exchange(first, false))
            span_begin();
        std::string id;
        if (upload(c, world().small_pack, &id) != 0 || id.empty()) {
            ++failures;
            continue;
        }
        std::lock_guard<std::mutex> g(world().lock);
        world().small_ids.push_back(id);
    }
    report(state, size, failures);
}

void BM_DownloadSmall(benchmark::State& state)
{
    packtest::RawClient c;
    if (!enter(state, &c))
        return;
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> g(world().lock);
        ids = world().small_ids;
    }
    if (ids.empty()) {
        state.SkipWithError("nothing uploaded");
        return;
    }
    std::error_code ec;
    uint64_t size = harness::fs::file_size(world().small_pack, ec);
    int64_t failures = 0;
    std::size_t next = std::size_t(state.thread_index()) * 7919;
    bool first = true;
    for (auto _ : state) {
        if (std::exchange(first, false))
            span_begin();
        failures += download(c, ids[next++ % ids.size()], size) != 0;
    }
    report(state, size, failures);
}

void BM_UploadLarge(benchmark::State& state)
{
    packtest::RawClient c;
    if (!enter(state, &c))
        return;
    std::error_code ec;
    uint64_t size = harness::fs::file_size(world().large_pack, ec);
    int64_t failures = 0;
    for (auto _ : state) {
        span_begin();
        std::string id;
        failures += upload(c, world().large_pack, &id) != 0 || id.empty();
        std::lock_guard<std::mutex> g(world().lock);
        if (!id.empty())
            world().large_id = id;
    }
    report(state, size, failures);
}

void BM_DownloadLarge(benchmark::State& state)
{
    packtest::RawClient c;
    if (!enter(state, &c))
        return;
    std::string id;
    {
        std::lock_guard<std::mutex> g(world().lock);
        id = world().large_id;
    }
    if (id.empty()) {
        state.SkipWithError("nothing uploaded");
        return;
    }
    std::error_code ec;
    uint64_t size = harness::fs::file_size(world().large_pack, ec);
    int64_t failures = 0;
    for (auto _ : state) {
        span_begin();
        failures += download(c, id, size) != 0;
    }
    report(state, size, failures);
}

// ---- One client against the plain copy, in rounds ---------------------------------------------

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The seconds of each side in every round, and the rounds' own ratios (anchor over ours).
struct Sides {
    std::vector<double> ours, anchor, ratios;
};

struct LargeRounds {
    bool done = false;
    std::string error;
    Sides upload, download;
};

// The store's files of a pack (every container's copy).
std::vector<harness::fs::path> store_files(const std::string& id)
{
    std::vector<harness::fs::path> out;
    std::error_code ec;
    for (harness::fs::recursive_directory_iterator it(world().dir / "root", ec), end; it != end; it.increment(ec))
        if (it->path().filename() == id + ".pck")
            out.push_back(it->path());
    return out;
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One measurement of each side, in the order given, added to sides; false with the error.
bool measure_pair(Sides& sides, bool ours_first, const std::function<double()>& ours_run,
                  const std::function<double()>& anchor_run, const char* what, std::string* error)
{
    double ours = ours_first ? ours_run() : -1;
    double anchor = anchor_run();
    if (!ours_first)
        ours = ours_run();
    if (ours <= 0 || anchor <= 0) {
        *error = ours <= 0 ? std::string(what) + " failed" : "openssl copy failed";
        return false;
    }
    sides.ours.push_back(ours);
    sides.anchor.push_back(anchor);
    sides.ratios.push_back(anchor / ours);
    return true;
}

// Runs the rounds once; both sides of both directions are measured there.
LargeRounds& large_rounds()
{
    static LargeRounds r;
    if (r.done)
        return r;
    r.done = true;
    World& w = world();
    if (!w.ok) {
        r.error = "server not started";
        return r;
    }
    harness::fs::path cert = w.dir / "copy.crt", key = w.dir / "copy.key";
    if (!openssl_copy::make_certificate(cert, key)) {
        r.error = "no certificate for the openssl copy";
        return r;
    }
    packtest::RawClient c;
    if (c.login("admin", "PASSWORD") != 0) {
        r.error = "login failed";
        return r;
    }
    std::error_code ec;
    uint64_t size = harness::fs::file_size(w.large_pack, ec);
    // The memory a measurement fills: the pack's pages on the receiving side, and some more.
    const uint64_t fill = size + (64u << 20);
    auto anchor = [&](bool durable) {
        openssl_copy::warm(w.large_pack, fill);
        return openssl_copy::copy(w.dir, cert, key, w.large_pack, size, harness::free_port(), durable);
    };
    std::string kept; // the pack the downloads fetch
    for (int round = 0; round < g_rounds && r.error.empty(); ++round) {
        bool ours_first = round % 2 == 0;
        std::string id;
        auto up = [&] {
            openssl_copy::warm(w.large_pack, fill);
            auto t0 = Clock::now();
            return upload(c, w.large_pack, &id) == 0 && !id.empty() ? seconds_since(t0) : -1;
        };
        if (!measure_pair(r.upload, ours_first, up, [&] { return anchor(true); }, "upload", &r.error))
            break;
        if (!kept.empty()) {
            xml response;
            c.command("delete_pack", {{"pack_id", kept}}, {}, response);
            packtest::RawClient::drop_files(response);
        }
        kept = id;
        // Download of the pack just stored.
        auto down = [&] {
            openssl_copy::warm(w.large_pack, fill);
            for (const auto& f : store_files(kept))
                openssl_copy::warm(f);
            auto t0 = Clock::now();
            return download(c, kept, size) == 0 ? seconds_since(t0) : -1;
        };
        if (!measure_pair(r.download, ours_first, down, [&] { return anchor(false); }, "download", &r.error))
            break;
        std::fprintf(stderr, "round %d (%s first): upload %.3f s, synced copy %.3f s; download %.3f s, copy %.3f s\n",
                     round + 1, ours_first ? "ours" : "copy", r.upload.ours.back(), r.upload.anchor.back(),
                     r.download.ours.back(), r.download.anchor.back());
    }
    std::lock_guard<std::mutex> g(w.lock);
    w.large_id = kept;
    return r;
}

// Reports one side of the rounds: the median as the iteration's time.
void report_rounds(benchmark::State& state, const std::vector<double>& seconds, const std::vector<double>* ratios)
{
    const LargeRounds& r = large_rounds();
    if (!r.error.empty() || seconds.empty()) {
        state.SkipWithError(r.error.empty() ? "no rounds" : r.error.c_str());
        return;
    }
    std::error_code ec;
    uint64_t size = harness::fs::file_size(world().large_pack, ec);
    for (auto _ : state)
        state.SetIterationTime(median(seconds));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["rounds"] = benchmark::Counter(double(seconds.size()));
    state.counters["min_s"] = benchmark::Counter(*std::min_element(seconds.begin(), seconds.end()));
    state.counters["max_s"] = benchmark::Counter(*std::max_element(seconds.begin(), seconds.end()));
    if (ratios)
        state.counters["pair_x"] = benchmark::Counter(median(*ratios));
}

void BM_UploadLargeRounds(benchmark::State& state)
{
    report_rounds(state, large_rounds().upload.ours, &large_rounds().upload.ratios);
}

void BM_DownloadLargeRounds(benchmark::State& state)
{
    report_rounds(state, large_rounds().download.ours, &large_rounds().download.ratios);
}

// The anchors: the large pack's bytes copied with the openssl command (s_client into s_server on
// loopback) in the same rounds; synced to the disk beside the uploads, not beside the downloads.
void BM_OpensslCopyLargeSynced(benchmark::State& state)
{
    report_rounds(state, large_rounds().upload.anchor, nullptr);
}

void BM_OpensslCopyLarge(benchmark::State& state)
{
    report_rounds(state, large_rounds().download.anchor, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    // Leading plain numbers are the sizes; the rest goes to the benchmark library.
    std::vector<char*> rest = {argv[0]};
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        long long v = std::strtoll(argv[i], &end, 10);
        if (argv[i][0] != '-' && end && *end == 0 && v > 0 && positional < 4) {
            if (positional == 0)
                g_count = int(v);
            else if (positional == 1)
                g_small = std::size_t(v) * 1024;
            else if (positional == 2)
                g_large = uint64_t(v) << 20;
            else
                g_rounds = int(std::min<long long>(v, 100));
            ++positional;
        } else {
            rest.push_back(argv[i]);
        }
    }
    for (int clients : {1, 16}) {
        int per = std::max(1, g_count / clients);
        benchmark::RegisterBenchmark("upload_small", BM_UploadSmall)->Threads(clients)->Iterations(per)->UseRealTime();
        benchmark::RegisterBenchmark("download_small", BM_DownloadSmall)
            ->Threads(clients)
            ->Iterations(per)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("upload_large", BM_UploadLargeRounds)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("openssl_copy_large_synced", BM_OpensslCopyLargeSynced)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("download_large", BM_DownloadLargeRounds)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("openssl_copy_large", BM_OpensslCopyLarge)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("upload_large_16", BM_UploadLarge)->Threads(16)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("download_large_16", BM_DownloadLarge)->Threads(16)->Iterations(1)->UseRealTime();
    bench_ratio::compare("upload_large", "openssl_copy_large_synced");
    bench_ratio::compare("download_large", "openssl_copy_large");
    // For reference: the upload against the copy that leaves its sink in the cache.
    bench_ratio::compare("upload_large", "openssl_copy_large");
    return bench_ratio::run(int(rest.size()), rest.data());
}
