// The listener in this process: key and certificate made once, the connection limit, the idle
// timeout and stopping.
#include "TestSupport.h"
#include "server/Listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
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

// True when the server closed the connection within timeout_ms.
bool closed_within(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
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
    std::string fingerprint, error;
    ASSERT_EQ(ensure_certificate(dir.str(), &fingerprint, &error), 0);
    ServerContext ctx;
    ListenerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.threads = 1;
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
    EXPECT_TRUE(closed_within(b, 2000)) << "over the limit: closed at once";
    EXPECT_FALSE(closed_within(a, 0)) << "the first one is still served";
    EXPECT_TRUE(closed_within(a, 20000)) << "closed after the idle timeout without a handshake";
    ::close(a);
    ::close(b);

    listener.stop();
    runner.join(); // run() returns after stop()
}

} // namespace
