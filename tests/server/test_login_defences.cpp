// The server's defences around logins, tried on the real server program over TLS with strangers
// on other loopback addresses: a flood of wrong passwords from one address leaves the logins and
// commands of others served, a ban is logged as a ban and the operator lifts it on the server
// machine, refused logins are folded in the logs, and one vault's catalog stays bounded.
#include "PackTestSupport.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "server/EventLog.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace packtest;
using Clock = std::chrono::steady_clock;

// The wire bytes of a login request.
std::string login_bytes(const char* user, const char* password, const char* vault = "Osmundel")
{
    xml request;
    make_login_request(request, user, password, vault);
    std::string text;
    request.to_std_string(0, nullptr, &text, xml::MODE_STANDARD);
    return "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(text.size()) +
           "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// A TLS connection from a loopback source address that sends one request; the server's answer
// is read later (or never).
struct Peer {
    SSL* ssl = nullptr;
    int fd = -1;

    Peer(SSL_CTX* ctx, const char* source, int port, const std::string& request)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{}, sa{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return;
        timeval t{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        ssl = SSL_new(ctx);
        if (SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1 ||
            SSL_write(ssl, request.data(), int(request.size())) != int(request.size())) {
            SSL_free(ssl);
            ssl = nullptr;
        }
    }
    ~Peer()
    {
        SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
    bool ok() const { return ssl != nullptr; }
    // Whether the server has answered (or closed).
    bool answered() const
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // The reply's code (-1 when none came within timeout_ms).
    int code(int timeout_ms = 30000)
    {
        std::string got;
        char buf[16384];
        auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < until) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, std::size_t(n));
        }
        std::size_t at = got.find("<code>");
        return at == std::string::npos ? -1 : std::atoi(got.c_str() + at + 6);
    }
};

// One login over a fresh connection from source; its code.
int login_from(const char* source, int port, const char* user, const char* password, const char* vault = "Osmundel")
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int code = -1;
    {
        Peer p(ctx, source, port, login_bytes(user, password, vault));
        if (p.ok())
            code = p.code();
    }
    SSL_CTX_free(ctx);
    return code;
}

class LoginDefenceTest : public PackServerTest {
protected:
    fs::path log_dir() { return harness::home(root()) / "Log"; }
    std::string read_all(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static int count_of(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // The entries of the event log's day files.
    std::vector<server::LogEvent> events()
    {
        std::vector<server::LogEvent> out;
        std::error_code ec;
        for (auto& f : fs::directory_iterator(log_dir() / "events", ec)) {
            std::ifstream in(f.path());
            for (std::string line; std::getline(in, line);) {
                server::LogEvent e;
                if (server::parse_log_line(line, &e))
                    out.push_back(e);
            }
        }
        return out;
    }
};

TEST_F(LoginDefenceTest, AUserLogsInAndListsTheCatalogWhileOneAddressQueuesWrongPasswords)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const int port = server_.port;
    const int flood = 768;
    auto login_and_catalog = [&](int* login, int* catalog) {
        auto t0 = Clock::now();
        RawClient user;
        *login = user.login("admin", "PASSWORD");
        xml reply;
        *catalog = *login == 0 ? user.command("get_ledrin_catalog", {}, {}, reply) : -1;
        RawClient::drop_files(reply);
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // The same without strangers, for comparison (and the vault's catalog loaded once).
    int login = -1, catalog = -1;
    double quiet = login_and_catalog(&login, &catalog);
    ASSERT_EQ(login, 0);
    // The stranger keeps up to 768 wrong-password logins open from one address, opening a new one
    // whenever the server answered or refused one, until the user is done.
    std::atomic<bool> done{false};
    std::atomic<int> sent{0}, answered{0}, held_max{0};
    std::thread stranger([&] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        // Names nobody has (a known one would only be banned after three).
        const std::string request = login_bytes("mallory", "not the password");
        std::vector<std::unique_ptr<Peer>> peers;
        while (!done.load()) {
            std::erase_if(peers, [&](const std::unique_ptr<Peer>& p) {
                bool gone = p->answered();
                answered += gone;
                return gone;
            });
            bool refused = false;
            while (!done.load() && int(peers.size()) < flood && !refused) {
                auto p = std::make_unique<Peer>(ctx, "127.0.9.9", port, request);
                refused = !p->ok();
                if (!refused) {
                    peers.push_back(std::move(p));
                    ++sent;
                }
            }
            held_max = std::max(held_max.load(), int(peers.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(refused ? 20 : 1));
        }
        peers.clear();
        SSL_CTX_free(ctx);
    });
    // The flood is under way: the server is hashing the stranger's passwords.
    auto until = Clock::now() + std::chrono::seconds(10);
    while (sent.load() < 16 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Only a stall fails here: a loaded two-core machine (and the sanitizers, which slow the
    // server's own work several times over) takes many times the goal of 2 s that bench_gate
    // measures.
    const double bound = 20.0;
    const int rounds = sized_for_build(3, 1);
    std::vector<double> seconds;
    for (int round = 0; round < rounds; ++round) {
        seconds.push_back(login_and_catalog(&login, &catalog));
        EXPECT_EQ(login, 0) << round;
        EXPECT_EQ(catalog, 0) << round;
        EXPECT_LT(seconds.back(), bound) << "login and catalog in round " << round;
    }
    done = true;
    stranger.join();
    std::string times;
    for (double t : seconds)
        times += " " + std::to_string(t);
    std::printf("login + catalog: %.3f s alone;%s s with the stranger, who sent %d logins, %d answered, %d held at most\n",
                quiet, times.c_str(), sent.load(), answered.load(), held_max.load());
}

TEST_F(LoginDefenceTest, ABanIsLoggedAsABanAndTheOperatorLiftsItOnTheServerMachine)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // A stranger bans the administrator with three requests.
    for (const char* password : {"guess1", "guess2", "guess3"})
        EXPECT_EQ(login_from("127.0.7.7", server_.port, "admin", password), 11120);
    EXPECT_EQ(login_from("127.0.0.1", server_.port, "admin", "PASSWORD"), 11120) << "banned";

    // While the server runs the ban cannot be lifted beside it.
    auto lift = [&](std::string* out) {
        harness::ServerProcess tool;
        tool.extra_args = {"--lift-ban", "admin"};
        tool.start(OSM_SERVER_PROGRAM, 1000);
        int rc = tool.wait_exit(60000);
        *out = tool.output;
        return rc;
    };
    std::string out;
    EXPECT_EQ(lift(&out), 2) << out;
    EXPECT_NE(out.find("stop it"), std::string::npos) << out;

    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    std::string log = read_all(log_dir() / "server.log");
    EXPECT_NE(log.find("user admin banned after 3 wrong passwords in a row (last from 127.0.7.7)"), std::string::npos)
        << log;
    bool ban_event = false;
    for (const server::LogEvent& e : events())
        ban_event = ban_event || (e.user_login_name == "admin" && e.text.find("banned") != std::string::npos);
    EXPECT_TRUE(ban_event) << "the event log names the ban";

    EXPECT_EQ(lift(&out), 0) << out;
    EXPECT_NE(out.find("is lifted"), std::string::npos) << out;
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    EXPECT_EQ(login_from("127.0.0.1", server_.port, "admin", "PASSWORD"), 0) << "back in";
    {
        harness::ServerProcess tool;
        tool.extra_args = {"--lift-ban", "nobody-here"};
        server_.stop(&status);
        tool.start(OSM_SERVER_PROGRAM, 1000);
        EXPECT_EQ(tool.wait_exit(60000), 2) << tool.output;
        EXPECT_NE(tool.output.find("no user with the login name \"nobody-here\""), std::string::npos) << tool.output;
    }
}

TEST_F(LoginDefenceTest, RefusedLoginsFromOneAddressAreFoldedIntoACountedLine)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const int tries = 12;
    for (int i = 0; i < tries; ++i)
        EXPECT_EQ(login_from("127.0.5.5", server_.port, i % 2 ? "mallory" : "nobody-here", "guess"), 11120) << i;
    EXPECT_EQ(login_from("127.0.0.1", server_.port, "admin", "PASSWORD"), 0);
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;

    std::string log = read_all(log_dir() / "server.log");
    EXPECT_EQ(count_of(log, "from 127.0.5.5: 11120"), 1) << log;
    EXPECT_EQ(count_of(log, "11 more refused logins from 127.0.5.5 in "), 1) << log;
    int full = 0, counted = 0;
    for (const server::LogEvent& e : events()) {
        if (e.command != "login" || e.error != 11120)
            continue;
        if (e.text.rfind("11 more refused logins from 127.0.5.5", 0) == 0)
            ++counted;
        else
            ++full;
    }
    EXPECT_EQ(full, 1);
    EXPECT_EQ(counted, 1);
}

TEST_F(LoginDefenceTest, AVaultsCatalogStaysWithinItsBound)
{
    server_.extra_args = {"--catalog-limit-mb", "1"};
    ASSERT_NO_FATAL_FAILURE(start());
    RawClient user;
    ASSERT_EQ(user.login("admin", "PASSWORD"), 0);
    // Directories with 60 KB of information each: about seventeen fit into 1 MiB.
    fs::path info = files() / "info.txt";
    std::ofstream(info) << std::string(60000, 'A');
    int made = 0, code = 0;
    std::string last;
    for (int i = 0; i < 40 && code == 0; ++i) {
        xml reply;
        code = user.command("new_directory", {{"path", "/"}}, {{"pack_info", info}}, reply);
        if (code == 0) {
            ++made;
            last = text_at(reply, "Envelope/Body/return/pack_id");
        }
        RawClient::drop_files(reply);
    }
    EXPECT_EQ(code, 11444) << "the vault-quota code";
    EXPECT_GE(made, 10);
    EXPECT_LE(made, 18);
    // What keeps the catalog's size is still done; the login carries the bounded catalog.
    xml reply;
    fs::path small = files() / "small.txt";
    std::ofstream(small) << "c21hbGw=";
    EXPECT_EQ(user.command("rename_directory", {{"pack_id", last}}, {{"pack_info", small}}, reply), 0);
    RawClient::drop_files(reply);
    EXPECT_EQ(user.command("delete_directory", {{"pack_id", last}}, {}, reply), 0);
    RawClient::drop_files(reply);
    RawClient again;
    EXPECT_EQ(again.login("admin", "PASSWORD"), 0);
    EXPECT_EQ(again.command("get_ledrin_catalog", {}, {}, reply), 0);
    EXPECT_EQ(RawClient::catalog(reply).size(), std::size_t(made - 1));
    RawClient::drop_files(reply);
}

} // namespace
