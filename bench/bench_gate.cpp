// How long a user's exchange takes while strangers flood the server's gate: the real server
// program on a temporary machine root, a logged-in user's ping over a fresh TLS connection (as the
// client sends it) beside each flood of tests/server/StrangerFloods.h, 48 addresses with 11
// connections each (all 512 places and more). The goal: every exchange within 2 s. The tests of
// the gate judge only that no exchange is refused, closed or stalled; the time is measured here.
// Run it from the build folder (-DOSMUNDEL_BENCH=ON): it starts build/src/osmundel-server.
#include "../tests/server/ServerHarness.h"
#include "../tests/server/StrangerFloods.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double GOAL_SECONDS = 2.0;

struct AcceptingHooks : UiHooks {
    bool confirm_server_certificate(std::u16string_view, int, std::u16string_view) override { return true; }
};

std::string text_of(xml& doc, const char* path)
{
    const char* t = nullptr;
    return doc.exists_h0(path) && doc.get_text_ptr_h0(path, &t) == 0 && t ? t : "";
}

void drop_attachments(xml& response)
{
    int n = 0;
    response.count_h0("Envelope/Body/attachment", &n);
    for (int i = 0; i < n; ++i) {
        response.go_to_h0("Envelope/Body/attachment", uint32_t(i));
        std::remove(text_of(response, "Envelope/Body/attachment/file_name").c_str());
    }
}

struct Session {
    std::string id, ledrin_id, user_id;
    uint64_t next = 2;
};

int login(Session* s)
{
    xml request, response;
    request.create_h0("Envelope");
    request.set_text_h0("Envelope/Header/request/command", "login");
    request.set_text_h0("Envelope/Header/request/request_id", "1");
    char code[PASSWORD_CODE_SIZE];
    make_password_code("admin", "PASSWORD", code, sizeof code);
    request.set_text_h0("Envelope/Body/login/user_login_name", "admin");
    request.set_text_h0("Envelope/Body/login/password_code", code);
    request.set_text_h0("Envelope/Body/login/ledrin_login_name", "Osmundel");
    if (CommMan::message(&request, &response, nullptr) != 0 || text_of(response, "Envelope/Body/return/code") != "0")
        return 1;
    s->id = text_of(response, "Envelope/Body/return/session_id");
    s->ledrin_id = text_of(response, "Envelope/Header/response/ledrin_id");
    s->user_id = text_of(response, "Envelope/Header/response/user_id");
    drop_attachments(response);
    return 0;
}

int command(Session* s, const char* name)
{
    xml request, response;
    request.create_h0("Envelope");
    request.set_text_h0("Envelope/Header/request/command", name);
    request.set_text_h0("Envelope/Header/request/ledrin_id", s->ledrin_id.c_str());
    request.set_text_h0("Envelope/Header/request/user_id", s->user_id.c_str());
    request.set_text_h0("Envelope/Header/request/session_id", s->id.c_str());
    request.set_text_h0("Envelope/Header/request/request_id", std::to_string(s->next++).c_str());
    int rc = CommMan::message(&request, &response, nullptr) != 0 || text_of(response, "Envelope/Body/return/code") != "0";
    drop_attachments(response);
    return rc;
}

struct World {
    harness::fs::path dir;
    harness::ServerProcess server;
    AcceptingHooks hooks;
    bool ok = false;

    World()
    {
        char tmpl[] = "/tmp/osm-bench-gate-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::chmod(dir.c_str(), 0755);
        setenv("OSMUNDEL_ROOT", (dir / "root").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        harness::fs::create_directories(dir / "root/var/lib/osmundel");
        install_ui_hooks(&hooks);
        std::string error;
        int port = harness::free_port();
        if (harness::prepare_root(dir / "root", port, true, &error) != 0 || server.start(OSM_SERVER_PROGRAM) != 0 ||
            CommMan::init() != 0) {
            std::fprintf(stderr, "server not started: %s %s\n", error.c_str(), server.output.c_str());
            return;
        }
        CommMan::set_server(u"127.0.0.1", server.port);
        ok = true;
    }
    ~World()
    {
        server.stop(nullptr);
        std::error_code ec;
        harness::fs::remove_all(dir, ec);
    }
};

World& world()
{
    static World w;
    return w;
}

std::string wrong_login()
{
    xml r;
    r.create_h0("Envelope");
    r.set_text_h0("Envelope/Header/request/command", "login");
    r.set_text_h0("Envelope/Body/login/user_login_name", "mallory");
    r.set_text_h0("Envelope/Body/login/password_code", std::string(64, 'a').c_str());
    r.set_text_h0("Envelope/Body/login/ledrin_login_name", "Osmundel");
    std::string text;
    r.to_std_string(0, nullptr, &text, xml::MODE_STANDARD);
    return "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(text.size()) +
           "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

struct Flood {
    const char* name;
    int kind; // 0 none, 1 a record's first bytes, 2 half a header, 3 a 4-byte header, 4 a 19-byte
              // header, 5 wrong logins
};
const Flood FLOODS[] = {
    {"no flood", 0},
    {"a record's first bytes, reconnecting at once", 1},
    {"half a header after the handshake", 2},
    {"a 4-byte header, reconnecting at once", 3},
    {"a 19-byte header, reconnecting at once", 4},
    {"wrong logins in the login lane", 5},
};

std::vector<std::string> g_lines;

// arg: the flood (FLOODS). Each iteration: the session's ping, then its catalog.
void BM_UserExchangeUnderFlood(benchmark::State& state)
{
    if (!world().ok) {
        state.SkipWithError("server not started");
        return;
    }
    const Flood& f = FLOODS[state.range(0)];
    Session s;
    if (login(&s) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    std::vector<std::string> sources;
    for (int a = 0; a < 48; ++a)
        sources.push_back("127.8." + std::to_string(a) + ".1");
    const int port = world().server.port;
    std::unique_ptr<floods::ReconnectingFlood> raw;
    std::unique_ptr<floods::HandshakenFlood> tls;
    switch (f.kind) {
    case 1: raw = std::make_unique<floods::ReconnectingFlood>(port, sources, 11, 10000000L); break;
    case 2: tls = std::make_unique<floods::HandshakenFlood>(port, sources, 11, 10000000L, "POST * HTTP/1.1\r\nContent-"); break;
    case 3: tls = std::make_unique<floods::HandshakenFlood>(port, sources, 11, 10000000L, "\r\n\r\n"); break;
    case 4: tls = std::make_unique<floods::HandshakenFlood>(port, sources, 11, 10000000L, "POST * HTTP/1.1\r\n\r\n"); break;
    case 5: tls = std::make_unique<floods::HandshakenFlood>(port, sources, 11, 10000000L, wrong_login()); break;
    default: break;
    }
    if (f.kind != 0)
        std::this_thread::sleep_for(std::chrono::seconds(2)); // every place taken first
    double longest = 0, total = 0;
    int64_t failures = 0, exchanges = 0;
    for (auto _ : state) {
        for (const char* name : {"ping", "get_ledrin_catalog"}) {
            auto t0 = std::chrono::steady_clock::now();
            failures += command(&s, name);
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            longest = std::max(longest, took);
            total += took;
            ++exchanges;
        }
    }
    state.counters["longest_s"] = longest;
    state.counters["mean_s"] = exchanges ? total / double(exchanges) : 0;
    state.counters["failures"] = double(failures);
    char line[256];
    std::snprintf(line, sizeof line, "%-48s the longest exchange %.3f s, mean %.3f s, %lld failed (goal: %.0f s)%s",
                  f.name, longest, exchanges ? total / double(exchanges) : 0, (long long)failures, GOAL_SECONDS,
                  longest > GOAL_SECONDS || failures ? "  MISSED" : "");
    g_lines.push_back(line);
}
BENCHMARK(BM_UserExchangeUnderFlood)->DenseRange(0, int(std::size(FLOODS)) - 1)->Iterations(20)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const std::string& line : g_lines)
        std::printf("%s\n", line.c_str());
    benchmark::Shutdown();
    return 0;
}
