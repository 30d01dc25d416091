// What the benchmarks that start the real server program share: the server on a temporary machine
// root (OSM_SERVER_PROGRAM, which the benchmark's target defines), a client that takes its
// certificate, and a logged-in user's session.
#pragma once

#include "../tests/server/ServerHarness.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench_server {

struct AcceptingHooks : UiHooks {
    bool confirm_server_certificate(std::u16string_view, int, std::u16string_view) override { return true; }
};

// The text at path, or "" where there is none.
inline std::string text_of(xml& doc, const char* path)
{
    const char* t = nullptr;
    return doc.exists_h0(path) && doc.get_text_ptr_h0(path, &t) == 0 && t ? t : "";
}

// Removes the files a response's attachments were written to (they are not needed here).
inline void drop_attachments(xml& response)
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

// Logs the administrator in; 0, or 1.
inline int login(Session* s)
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

// The server program on a machine root in a new folder /tmp/osm-bench-<name>-XXXXXX (removed at
// the end), with the client pointed at it; ok once it runs. store_size_mb: store "00"'s size.
struct Server {
    harness::fs::path dir;
    harness::ServerProcess server;
    AcceptingHooks hooks;
    bool ok = false;

    explicit Server(const std::string& name, const char* store_size_mb = "100")
    {
        std::string tmpl = "/tmp/osm-bench-" + name + "-XXXXXX";
        dir = ::mkdtemp(tmpl.data());
        ::chmod(dir.c_str(), 0755);
        setenv("OSMUNDEL_ROOT", (dir / "root").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        harness::fs::create_directories(dir / "root/var/lib/osmundel");
        install_ui_hooks(&hooks);
        std::string error;
        int port = harness::free_port();
        if (harness::prepare_root(dir / "root", port, true, &error, store_size_mb) != 0 ||
            server.start(OSM_SERVER_PROGRAM) != 0 || CommMan::init() != 0) {
            std::fprintf(stderr, "server not started: %s %s\n", error.c_str(), server.output.c_str());
            return;
        }
        CommMan::set_server(u"127.0.0.1", server.port);
        ok = true;
    }
    ~Server()
    {
        server.stop(nullptr);
        std::error_code ec;
        harness::fs::remove_all(dir, ec);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
};

} // namespace bench_server
