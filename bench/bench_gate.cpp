// How long a user's exchange takes while strangers flood the server's gate: the real server
// program on a temporary machine root, a logged-in user's ping over a fresh TLS connection (as the
// client sends it) beside each flood of tests/server/StrangerFloods.h, 48 addresses with 11
// connections each (all 512 places and more). The goal: every exchange within 2 s. The tests of
// the gate judge only that no exchange is refused, closed or stalled; the time is measured here.
// Run it from the build folder (-DOSMUNDEL_BENCH=ON): it starts build/src/osmundel-server.
#include "../tests/server/StrangerFloods.h"
#include "bench_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double GOAL_SECONDS = 2.0;

using bench_server::Session;
using bench_server::drop_attachments;
using bench_server::login;
using bench_server::text_of;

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

bench_server::Server& world()
{
    static bench_server::Server w("gate");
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
