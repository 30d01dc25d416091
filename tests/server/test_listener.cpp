// The listener in this process: key and certificate made once, the connection limit (a newcomer
// of the address that holds the most places takes its own longest silent one's place), the idle
// timeout and stopping, and TLS sessions resumed on whichever connection thread (and so TLS
// context) takes the connection while many handshakes run at once.
#include "ServerHarness.h"
#include "TestSupport.h"
#include "server/Listener.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using namespace server;

int connect_to(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using harness::closed_within;

// Options of a listener on 127.0.0.1 at a free port; dir gets its key and certificate.
ListenerOptions local_listener(const TempDir& dir, int threads)
{
    std::string fingerprint, error;
    EXPECT_EQ(ensure_certificate(dir.str(), &fingerprint, &error), 0) << error;
    ListenerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.threads = threads;
    return options;
}

TEST(Certificate, MadeOnceWithPrivateModes)
{
    TempDir dir;
    std::string first, second, error;
    ASSERT_EQ(ensure_certificate(dir.str(), &first, &error), 0) << error;
    for (const char* name : {"server.key", "server.crt"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(first.size(), 95u); // 32 bytes as "AB:" pairs
    EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF:"), std::string::npos);
    ASSERT_EQ(ensure_certificate(dir.str(), &second, &error), 0);
    EXPECT_EQ(second, first) << "a second start keeps the key and certificate";
    write_file_text(dir / "server.crt", "damaged");
    EXPECT_EQ(ensure_certificate(dir.str(), &second, &error), 1);
    EXPECT_NE(error.find("server.crt"), std::string::npos);
}

TEST(Listener, ClosesConnectionsBeyondTheLimitAndIdleOnes)
{
    TempDir dir;
    std::string error;
    ServerContext ctx;
    ListenerOptions options = local_listener(dir, 1);
    options.max_connections = 1;
    options.idle_timeout_ms = 3000;
    Listener listener(ctx, options);
    ASSERT_EQ(listener.open((dir / "server.key").string(), (dir / "server.crt").string(), &error), 0) << error;
    ASSERT_GT(listener.port(), 0);
    std::thread runner([&] { listener.run(); });

    int a = connect_to(listener.port());
    ASSERT_GE(a, 0);
    int b = connect_to(listener.port());
    ASSERT_GE(b, 0);
    // Both have sent nothing: the one silent for longer makes way for the newcomer.
    EXPECT_TRUE(closed_within(a, 2000)) << "over the limit: the older silent one is closed at once";
    EXPECT_FALSE(closed_within(b, 0)) << "the newcomer is served";
    EXPECT_TRUE(closed_within(b, 20000)) << "closed after the idle timeout without a handshake";
    ::close(a);
    ::close(b);

    listener.stop();
    runner.join(); // run() returns after stop()
}

// One exchange over TLS: a ping without a session, answered with the session error. resume: the
// session to resume (a copy is used); *next gets the newest session; *resumed whether the
// handshake resumed. False when the connection or the answer failed.
bool ping_over_tls(SSL_CTX* ctx, int port, SSL_SESSION* resume, SSL_SESSION** next, bool* resumed)
{
    int fd = connect_to(port);
    if (fd < 0)
        return false;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (resume) {
        SSL_SESSION* copy = SSL_SESSION_dup(resume);
        SSL_set_session(ssl, copy);
        SSL_SESSION_free(copy);
    }
    static const std::string envelope =
        "<Envelope><Header><request><command>ping</command></request></Header></Envelope>";
    std::string request = "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(envelope.size()) +
                          "\r\nContent-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
    std::string reply;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), int(request.size())) == int(request.size())) {
        char buf[4096];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
            reply.append(buf, std::size_t(n));
    }
    *resumed = SSL_session_reused(ssl) == 1;
    if (next)
        *next = SSL_get1_session(ssl);
    SSL_shutdown(ssl); // a session of a connection not shut down is not resumed
    SSL_free(ssl);
    ::close(fd);
    return reply.find("<code>11203</code>") != std::string::npos;
}

TEST(Listener, ResumesSessionsOnEveryConnectionThreadWhileManyHandshakesRunAtOnce)
{
    TempDir dir;
    std::string error;
    ServerContext ctx;
    Listener listener(ctx, local_listener(dir, 2));
    ASSERT_EQ(listener.open((dir / "server.key").string(), (dir / "server.crt").string(), &error), 0) << error;
    std::thread runner([&] { listener.run(); });

    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_CLIENT);
    SSL_SESSION* session = nullptr;
    bool resumed = true;
    ASSERT_TRUE(ping_over_tls(client, listener.port(), nullptr, &session, &resumed));
    EXPECT_FALSE(resumed) << "the first connection has nothing to resume";
    ASSERT_NE(session, nullptr);

    // Sixteen threads, twenty exchanges each, every one resuming the session it got last.
    std::atomic<int> answered{0}, reused{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t)
        clients.emplace_back([&] {
            SSL_SESSION* mine = SSL_SESSION_dup(session);
            for (int i = 0; i < 20; ++i) {
                SSL_SESSION* next = nullptr;
                bool r = false;
                if (ping_over_tls(client, listener.port(), mine, &next, &r))
                    ++answered;
                reused += r ? 1 : 0;
                if (next && SSL_SESSION_is_resumable(next)) {
                    SSL_SESSION_free(mine);
                    mine = next;
                } else {
                    SSL_SESSION_free(next);
                }
            }
            SSL_SESSION_free(mine);
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(answered.load(), 16 * 20);
    EXPECT_EQ(reused.load(), 16 * 20);

    // Twelve connections held at once take twelve different connection threads, and so several
    // TLS contexts; each resumes the one session.
    {
        std::vector<int> fds;
        std::vector<SSL*> held;
        for (int i = 0; i < 12; ++i) {
            fds.push_back(connect_to(listener.port()));
            ASSERT_GE(fds.back(), 0);
            held.push_back(SSL_new(client));
            SSL_set_fd(held.back(), fds.back());
            SSL_SESSION* copy = SSL_SESSION_dup(session);
            SSL_set_session(held.back(), copy);
            SSL_SESSION_free(copy);
            ASSERT_EQ(SSL_connect(held.back()), 1) << i;
            EXPECT_EQ(SSL_session_reused(held.back()), 1) << i;
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
            SSL_free(held[i]);
            ::close(fds[i]);
        }
    }

    SSL_SESSION_free(session);
    SSL_CTX_free(client);
    listener.stop();
    runner.join();
}

} // namespace
