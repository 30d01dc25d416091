// Round trips of "ping" on loopback against the real server program, with 1 and with 16 clients
// at once (each with its own session; every ping is a fresh TLS connection, as in the client).
// Run it from the build folder: it starts build/src/osmundel-server on a temporary machine root.
#include "../tests/server/ServerHarness.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

struct AcceptingHooks : UiHooks {
    bool confirm_server_certificate(std::u16string_view, int, std::u16string_view) override { return true; }
};

struct Session {
    std::string id, ledrin_id, user_id;
    uint64_t next = 2;
};

std::string text_of(xml& doc, const char* path)
{
    const char* t = nullptr;
    return doc.exists_h0(path) && doc.get_text_ptr_h0(path, &t) == 0 && t ? t : "";
}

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
    // The login's attachment files are not needed here.
    int n = 0;
    response.count_h0("Envelope/Body/attachment", &n);
    for (int i = 0; i < n; ++i) {
        response.go_to_h0("Envelope/Body/attachment", uint32_t(i));
        std::remove(text_of(response, "Envelope/Body/attachment/file_name").c_str());
    }
    return 0;
}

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

struct World {
    harness::fs::path dir;
    harness::ServerProcess server;
    AcceptingHooks hooks;
    bool ok = false;

    World()
    {
        char tmpl[] = "/tmp/osm-bench-ping-XXXXXX";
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

} // namespace

BENCHMARK_MAIN();
