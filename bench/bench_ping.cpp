// Round trips of "ping" on loopback against the real server program, with 1 and with 16 clients
// at once (each with its own session; every ping is a fresh TLS connection, as in the client).
// Run it from the build folder: it starts build/src/osmundel-server on a temporary machine root.
// The anchor in the same run: 16 `openssl s_server -www` processes (one per client thread), each
// asked for its status page over a fresh TLS connection per round trip (with session resumption,
// as the client does); the ratio of pings/s to those round trips/s is printed at the end.
#include "bench_server.h"

#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <memory>
#include <mutex>
#include <spawn.h>

namespace {

using bench_server::Session;
using bench_server::login;
using bench_server::text_of;

int ping(Session* s)
{
    xml request, response;
    request.create_h0("Envelope");
    request.set_text_h0("Envelope/Header/request/command", "ping");
    request.set_text_h0("Envelope/Header/request/ledrin_id", s->ledrin_id.c_str());
    request.set_text_h0("Envelope/Header/request/user_id", s->user_id.c_str());
    request.set_text_h0("Envelope/Header/request/session_id", s->id.c_str());
    request.set_text_h0("Envelope/Header/request/request_id", std::to_string(s->next++).c_str());
    request.set_text_h0("Envelope/Body/ping", "");
    return CommMan::message(&request, &response, nullptr) != 0 || text_of(response, "Envelope/Body/return/code") != "0";
}

bench_server::Server& world()
{
    static bench_server::Server w("ping");
    return w;
}

void BM_Ping(benchmark::State& state)
{
    if (!world().ok) {
        state.SkipWithError("server not started");
        return;
    }
    Session s;
    if (login(&s) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    int64_t failures = 0;
    for (auto _ : state)
        failures += ping(&s);
    state.counters["failures"] = benchmark::Counter(double(failures), benchmark::Counter::kAvgThreads);
    state.counters["pings/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ping)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

// ---- The anchor: openssl s_server -www ---------------------------------------------------------

constexpr int ANCHOR_SERVERS = 16;

struct Anchor {
    harness::fs::path dir;
    std::vector<pid_t> pids;
    std::vector<int> ports;
    SSL_CTX* ctx = nullptr;
    bool ok = false;

    Anchor()
    {
        char tmpl[] = "/tmp/osm-bench-www-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::string key = (dir / "k.pem").string(), cert = (dir / "c.pem").string();
        std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                           " -subj /CN=localhost -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0)
            return;
        for (int i = 0; i < ANCHOR_SERVERS; ++i) {
            int port = harness::free_port();
            std::string port_text = std::to_string(port);
            std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www", "-accept", port_text,
                                             "-cert", cert, "-key", key};
            std::vector<char*> argv = harness::argv_of(args);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&fa);
            if (rc != 0)
                return;
            pids.push_back(pid);
            ports.push_back(port);
        }
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
        // Wait until every server answers.
        for (int port : ports) {
            bool up = false;
            for (int i = 0; i < 100 && !up; ++i) {
                up = round_trip(port, nullptr) == 0;
                if (!up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!up)
                return;
        }
        ok = true;
    }
    ~Anchor()
    {
        for (pid_t pid : pids) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        SSL_CTX_free(ctx);
        std::error_code ec;
        harness::fs::remove_all(dir, ec);
    }

    // One fresh TLS connection: the status page asked for and read to its end. session: the one
    // to resume (replaced by the newest).
    int round_trip(int port, SSL_SESSION** session)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return 1;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (session && *session)
            SSL_set_session(ssl, *session);
        int rc = 1;
        static const char get[] = "GET / HTTP/1.0\r\n\r\n";
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, get, int(sizeof get - 1)) > 0) {
            char buf[16384];
            std::size_t got = 0;
            for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
                got += std::size_t(n);
            rc = got > 0 ? 0 : 1;
            if (session) {
                SSL_SESSION* s = SSL_get1_session(ssl);
                if (s && SSL_SESSION_is_resumable(s)) {
                    SSL_SESSION_free(*session);
                    *session = s;
                } else {
                    SSL_SESSION_free(s);
                }
            }
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
        return rc;
    }
};

Anchor& anchor()
{
    static Anchor a;
    return a;
}

double g_rate[2] = {0, 0}; // [0] ping with 16 threads, [1] the anchor with 16 threads

void BM_OpensslWww(benchmark::State& state)
{
    if (!anchor().ok) {
        state.SkipWithError("openssl s_server not started");
        return;
    }
    int port = anchor().ports[std::size_t(state.thread_index()) % anchor().ports.size()];
    SSL_SESSION* session = nullptr;
    int64_t failures = 0;
    for (auto _ : state)
        failures += anchor().round_trip(port, &session);
    SSL_SESSION_free(session);
    state.counters["failures"] = benchmark::Counter(double(failures), benchmark::Counter::kAvgThreads);
    state.counters["trips/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpensslWww)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

// Keeps the 16-thread rates of both benchmarks and prints their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.threads != 16)
                continue;
            for (const char* counter : {"pings/s", "trips/s"}) {
                auto it = r.counters.find(counter);
                if (it != r.counters.end())
                    g_rate[std::string(counter) == "pings/s" ? 0 : 1] = it->second.value;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (g_rate[0] > 0 && g_rate[1] > 0)
            std::printf("16 clients: ping %.0f/s, openssl s_server -www %.0f/s, ratio %.2f\n", g_rate[0], g_rate[1],
                        g_rate[0] / g_rate[1]);
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
