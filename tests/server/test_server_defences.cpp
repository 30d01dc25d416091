// The server's defences against peers that connect and then stall, trickle or upload without a
// session, tried on the real server program over TLS: a legitimate client logged in from
// 127.0.0.1 is served while hostile peers (bound to other loopback addresses) hold connections,
// the deadlines end the hostile connections, an address gets only its share of connections, and
// detached blocks never reach the server's temporary folder without a session or beyond the
// temporary budget.
#include "PackTestSupport.h"
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace packtest;

// A TCP connection to 127.0.0.1:port from the loopback address source (with a receive buffer of
// that many bytes when not 0); -1 when it fails.
int connect_from(const char* source, int port, int receive_buffer = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection within timeout_ms (bytes it sent are skipped and
// counted into *skipped when given).
bool closed_within(int fd, int timeout_ms, uint64_t* skipped = nullptr)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
        if (skipped)
            *skipped += uint64_t(n);
    }
}

// A TLS connection of a hostile peer: the handshake done, then whatever the test sends.
struct TlsPeer {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;

    TlsPeer(const char* source, int port, int receive_buffer = 0)
    {
        ctx = SSL_CTX_new(TLS_client_method());
        fd = connect_from(source, port, receive_buffer);
        if (fd < 0)
            return;
        ssl = SSL_new(ctx);
        if (SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
        }
    }
    ~TlsPeer()
    {
        SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
        SSL_CTX_free(ctx);
    }
    bool ok() const { return ssl != nullptr; }
    bool send(const std::string& bytes) { return SSL_write(ssl, bytes.data(), int(bytes.size())) == int(bytes.size()); }
};

const std::string MESSAGE_HEADER = "POST * HTTP/1.1\r\nEnvelope-Length: 100\r\nContent-Length: 100\r\n\r\n";
const std::string BLOCK_HEADER = "POST * HTTP/1.1\r\nMess-Type: File 1 1\r\nContent-Length: 1048576\r\n\r\n";

class ServerDefenceTest : public PackServerTest {
protected:
    // Files of detached request blocks in the server's temporary folder (its other working files
    // come and go with the store's own work).
    std::vector<std::string> server_temp_files()
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(harness::home(root()) / "Temp", ec))
            if (e.path().filename().string().rfind("request-", 0) == 0)
                out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(ServerDefenceTest, APingIsAnsweredWhileIdleSlowAndUploadingPeersHoldConnections)
{
    // Deadlines far beyond the test: every hostile connection is still held when the ping runs.
    server_.extra_args = {"--handshake-timeout", "600000", "--request-timeout", "600000"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();

    // 64 connections that never start TLS, eight from each of eight addresses.
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        std::string source = "127.0.1." + std::to_string(1 + i / 8);
        idle.push_back(connect_from(source.c_str(), port_));
        ASSERT_GE(idle.back(), 0) << i;
    }
    // 16 peers that sent a valid header and one byte of the message.
    std::vector<std::unique_ptr<TlsPeer>> slow;
    for (int i = 0; i < 16; ++i) {
        std::string source = "127.0.2." + std::to_string(1 + i / 4);
        slow.push_back(std::make_unique<TlsPeer>(source.c_str(), port_));
        ASSERT_TRUE(slow.back()->ok()) << i;
        ASSERT_TRUE(slow.back()->send(MESSAGE_HEADER + "<"));
    }
    // A peer without a session that starts uploading a detached block.
    TlsPeer uploader("127.0.3.1", port_);
    ASSERT_TRUE(uploader.ok());
    ASSERT_TRUE(uploader.send(BLOCK_HEADER + std::string(65536, 'x')));

    EXPECT_EQ(raw("ping"), 0) << "the logged-in client is answered";
    EXPECT_EQ(raw("get_ledrin_catalog"), 0);

    // The ping did not get through because the others had been dropped.
    int dropped = 0;
    for (int fd : idle)
        dropped += closed_within(fd, 0) ? 1 : 0;
    for (auto& p : slow)
        dropped += closed_within(p->fd, 0) ? 1 : 0;
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(server_temp_files(), std::vector<std::string>{}) << "the uploader's bytes are not stored";
    for (int fd : idle)
        ::close(fd);
}

TEST_F(ServerDefenceTest, DeadlinesEndSilentAndTricklingPeers)
{
    server_.extra_args = {"--handshake-timeout", "1000", "--request-timeout", "2000"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();

    struct Case {
        const char* name;
        bool tls;
        std::string first;   // sent after the handshake
        bool trickle;        // then one byte every 200 ms
    };
    const Case cases[] = {
        {"no handshake", false, "", false},
        {"handshake, then silence", true, "", false},
        {"half a header", true, "POST * HTTP/1.1\r\nContent-", false},
        {"a header, then a byte every 200 ms", true, MESSAGE_HEADER, true},
        {"a block header, then a byte every 200 ms", true, BLOCK_HEADER, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.tls) {
            int fd = connect_from("127.0.5.1", port_);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(closed_within(fd, 20000));
            ::close(fd);
            continue;
        }
        TlsPeer peer("127.0.5.2", port_);
        ASSERT_TRUE(peer.ok());
        if (!c.first.empty())
            ASSERT_TRUE(peer.send(c.first));
        std::atomic<bool> stop{false};
        std::thread trickler;
        if (c.trickle)
            trickler = std::thread([&] {
                for (int i = 0; i < 100 && !stop.load(); ++i) {
                    if (SSL_write(peer.ssl, "x", 1) != 1) // inside TLS: a well-formed record each
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            });
        EXPECT_TRUE(closed_within(peer.fd, 20000)) << "the server ends the connection at its deadline";
        stop.store(true);
        if (trickler.joinable())
            trickler.join();
    }
    EXPECT_EQ(raw("ping"), 0);
}

TEST_F(ServerDefenceTest, AnAddressGetsOnlyItsShareOfConnectionsInHandshakeOrReading)
{
    server_.extra_args = {"--peer-limit", "4", "--handshake-timeout", "600000"};
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(connect_from("127.0.6.1", port_));
        ASSERT_GE(held.back(), 0);
    }
    int fifth = connect_from("127.0.6.1", port_);
    ASSERT_GE(fifth, 0);
    EXPECT_TRUE(closed_within(fifth, 5000)) << "beyond the address's share: closed at once";
    ::close(fifth);
    int other = connect_from("127.0.6.2", port_);
    ASSERT_GE(other, 0);
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << "another address is served" << get_error_code();
    EXPECT_EQ(raw("ping"), 0);
    for (int fd : held)
        EXPECT_FALSE(closed_within(fd, 0));
    EXPECT_FALSE(closed_within(other, 0));

    // A connection of the address that ends gives its place back.
    ::close(held.back());
    held.pop_back();
    TlsPeer again("127.0.6.1", port_);
    bool served = again.ok();
    for (int i = 0; i < 50 && !served; ++i) { // the server notices the close a moment later
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        TlsPeer retry("127.0.6.1", port_);
        served = retry.ok();
    }
    EXPECT_TRUE(served);
    for (int fd : held)
        ::close(fd);
    ::close(other);
}

TEST_F(ServerDefenceTest, DetachedBytesBeyondTheTemporaryBudgetAreRefusedAndLeaveNothing)
{
    server_.extra_args = {"--temp-limit-mb", "2"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    std::string bytes;
    fs::path big = build_pack({{"big.bin", random_bytes(3 << 20, 5)}}, "Big", &bytes);
    ASSERT_GT(bytes.size(), std::size_t(2) << 20);
    EXPECT_EQ(DataMan::new_pack(utf8_to_u16(big.string()).c_str(), "", nullptr), 1);
    EXPECT_EQ(get_error_code(), 11201);
    EXPECT_TRUE(id_of("Big").empty());
    EXPECT_EQ(server_temp_files(), std::vector<std::string>{});
    clear_hooks();

    // Within the budget uploads go through one after the other: each gives its space back.
    for (const char* title : {"First", "Second", "Third"}) {
        fs::path pack = build_pack({{"b.bin", random_bytes(1500000, 8)}}, title, &bytes);
        ASSERT_GT(bytes.size(), std::size_t(1) << 20);
        ASSERT_EQ(DataMan::new_pack(utf8_to_u16(pack.string()).c_str(), "", nullptr), 0) << title << " "
                                                                                           << get_error_code();
        EXPECT_FALSE(id_of(title).empty());
    }
    EXPECT_EQ(server_temp_files(), std::vector<std::string>{});
}

// The server sends a pack's blocks a few ahead of their acknowledgements; a peer that asks for a
// pack and then stops reading, or reads on without acknowledging, still loses its connection at
// the pause limit of the reply, before the whole pack has gone out, and the server serves on.
TEST_F(ServerDefenceTest, ADownloadThatStopsReadingOrAcknowledgingEndsAtTheReplyDeadline)
{
    server_.extra_args = {"--reply-timeout", "1000"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    constexpr uint64_t kPackBytes = uint64_t(CommMan::BLOCK_WINDOW + 16) << 20;
    fs::path plain = files() / "big.plain", pack = files() / "big.pck";
    write_all(plain, random_bytes(std::size_t(kPackBytes), 21));
    ASSERT_EQ(make_raw_pack(plain, pack, "Big"), 0);
    RawClient client;
    ASSERT_EQ(client.login("admin", "PASSWORD"), 0);
    xml response;
    ASSERT_EQ(client.command("new_pack", {{"path", "/"}}, {{"pack", pack}}, response), 0);
    std::string id = text_at(response, "Envelope/Body/return/pack_id");
    RawClient::drop_files(response);
    ASSERT_FALSE(id.empty());

    struct Case {
        const char* name;
        int receive_buffer;  // of the peer's socket (0: the system's)
        bool reads;          // reads on at once (without acknowledging), or waits first
    };
    const Case cases[] = {
        {"stops reading after its request", 65536, false},
        {"reads on but acknowledges nothing", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer("127.0.7.1", port_, c.receive_buffer);
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(peer.send(client.request_bytes("get_pack", {{"pack_id", id}})));
        auto t0 = std::chrono::steady_clock::now();
        if (!c.reads)
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        uint64_t received = 0;
        EXPECT_TRUE(closed_within(peer.fd, 10000, &received)) << "the server ends the reply at its pause limit";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
        EXPECT_LT(received, uint64_t(CommMan::BLOCK_WINDOW + 2) << 20)
            << "no more than the blocks ahead of the missing acknowledgement went out";
    }
    EXPECT_EQ(raw("ping"), 0);
    ASSERT_EQ(client.command("get_pack", {{"pack_id", id}}, {}, response), 0);
    std::string got = RawClient::attachment(response, "pack");
    EXPECT_TRUE(!got.empty() && read_all(got) == read_all(pack)) << "a client that acknowledges gets the whole pack";
    RawClient::drop_files(response);
}

} // namespace

namespace {

// A value in kB from the process's /proc status ("VmRSS", "VmHWM"); -1 when unreadable.
long status_kb(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// A login envelope whose "login" element carries n distinct attribute names.
std::string envelope_of_names(int n)
{
    std::string text = "<Envelope><Header><request><command>login</command></request></Header><Body><login";
    for (int i = 0; i < n; ++i)
        text += " n" + std::to_string(i) + "=\"\"";
    return text + "/></Body></Envelope>";
}

} // namespace

TEST_F(ServerDefenceTest, EnvelopesOfManyDistinctNamesAreRefusedQuicklyWhileAUserLogsIn)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    const long rss_before = status_kb(server_.pid(), "VmRSS");
    ASSERT_GT(rss_before, 0);

    struct Case {
        const char* what;
        const char* source;
        std::string envelope;
    };
    const Case cases[] = {
        {"200,000 distinct names (2.3 MB)", "127.0.6.1", envelope_of_names(200000)},
        {"as many distinct names as fit the largest envelope", "127.0.6.2", envelope_of_names(80000)},
    };
    struct Outcome {
        bool handshake = false;
        std::string reply;
        double seconds = 0;
    };
    std::vector<Outcome> outcomes(std::size(cases));
    std::vector<std::thread> peers;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        peers.emplace_back([&, i] {
            const Case& c = cases[i];
            Outcome& o = outcomes[i];
            auto t0 = std::chrono::steady_clock::now();
            TlsPeer peer(c.source, port_);
            if (!(o.handshake = peer.ok()))
                return;
            timeval limit{30, 0};
            ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // The server may answer and close before the whole message is written.
            peer.send("POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(c.envelope.size()) +
                      "\r\nContent-Length: " + std::to_string(c.envelope.size()) + "\r\n\r\n" + c.envelope);
            char buf[4096];
            for (int n; (n = SSL_read(peer.ssl, buf, sizeof buf)) > 0;)
                o.reply.append(buf, std::size_t(n));
            o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
    // Meanwhile a user logs in and is served.
    DataMan::logout();
    EXPECT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    EXPECT_EQ(raw("ping"), 0);
    for (std::thread& t : peers)
        t.join();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(outcomes[i].handshake);
        EXPECT_NE(outcomes[i].reply.find("<code>11001</code>"), std::string::npos) << outcomes[i].reply.substr(0, 300);
        EXPECT_LT(outcomes[i].seconds, sized_for_build(10.0, 20.0));
    }
    // The server's peak memory grew by far less than the names would take.
    long peak = status_kb(server_.pid(), "VmHWM");
    EXPECT_LT(peak - rss_before, 100 * 1024) << "peak " << peak / 1024 << " MB, before " << rss_before / 1024 << " MB";
    EXPECT_EQ(raw("ping"), 0);
}
