// The server's defences against peers that connect and then stall, trickle or upload without a
// session, tried on the real server program over TLS: a legitimate client logged in from
// 127.0.0.1 is served while hostile peers (bound to other loopback addresses) hold connections,
// many addresses fill every place, headers announce messages of 32 MiB, a logged-in user stalls
// downloads, and an outsider at a logged-in user's address uploads; the deadlines end the hostile
// connections, an address gets only its share of connections, replies in flight and temporary
// space, and detached blocks never reach the server's temporary folder without a session,
// beyond the temporary budgets or into the disk's reserve.
#include "PackTestSupport.h"
#include "StrangerFloods.h"
#include "TestSupport.h"
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"
#include "server/EventLog.h"
#include "server/Listener.h"
#include "server/LoginLane.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace packtest;
using namespace floods;

using harness::closed_within;

// A user's exchange beside a flood that takes longer than this has stalled. A test judges only
// that (and refusals and closes): a loaded two-core machine takes many times the goal of 2 s that
// bench_gate measures.
constexpr double STALL_SECONDS = 20.0;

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

// Everything the server sends on the peer's connection until it closes it (or timeout_ms pass
// without a byte).
std::string read_to_end(TlsPeer& p, int timeout_ms)
{
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[65536];
    for (int n; (n = SSL_read(p.ssl, buf, sizeof buf)) > 0;)
        out.append(buf, std::size_t(n));
    return out;
}

// The code of a reply without detached blocks (its envelope into doc); -1 when there is none.
int reply_code(const std::string& bytes, xml* doc)
{
    std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos)
        return -1;
    uint64_t length = CommMan::_get_header_int(bytes.substr(0, end + 4).c_str(), "Envelope-Length");
    const char* stop = nullptr;
    if (length == 0 || end + 4 + length > bytes.size() || doc->parse(nullptr, bytes.data() + end + 4, length, &stop) != 0)
        return -1;
    return std::atoi(text_at(*doc, "Envelope/Body/return/code").c_str());
}

std::string message_bytes(xml& request)
{
    std::string text;
    request.to_std_string(0, nullptr, &text, xml::MODE_STANDARD);
    return "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(text.size()) +
           "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// A session opened over the raw protocol from a loopback address of the test's choosing.
struct WireUser {
    explicit WireUser(std::string from) : source(std::move(from)) {}
    std::string source, session, ledrin, user;
    uint64_t next = 2;

    // 0, the server's code, or -1 when no reply came.
    int login(int port, const char* name, const char* password)
    {
        xml request, reply;
        make_login_request(request, name, password);
        TlsPeer p(source.c_str(), port);
        if (!p.ok() || !p.send(message_bytes(request)))
            return -1;
        int rc = reply_code(read_to_end(p, 20000), &reply);
        if (rc == 0) {
            session = text_at(reply, "Envelope/Body/return/session_id");
            ledrin = text_at(reply, "Envelope/Header/response/ledrin_id");
            user = text_at(reply, "Envelope/Header/response/user_id");
        }
        return rc;
    }
    // The wire bytes of a command of this session.
    std::string request(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields)
    {
        xml r;
        r.create_h0("Envelope");
        r.set_text_h0("Envelope/Header/request/command", name.c_str());
        r.set_text_h0("Envelope/Header/request/ledrin_id", ledrin.c_str());
        r.set_text_h0("Envelope/Header/request/user_id", user.c_str());
        r.set_text_h0("Envelope/Header/request/session_id", session.c_str());
        r.set_text_h0("Envelope/Header/request/request_id", std::to_string(next++).c_str());
        for (const auto& [k, v] : fields)
            r.set_text_h0(("Envelope/Body/" + name + "/" + k).c_str(), v.c_str());
        return message_bytes(r);
    }
};

// The resident memory of a process in MiB (0 when unknown).
long resident_mib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6) / 1024;
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The acknowledgement of a detached block, as the client sends it and as the server answers one.
const std::string ACK = "POST * HTTP/1.1\r\nMess-Status: 0\r\nContent-Length: 0\r\n\r\n";
const std::string SERVER_ACK = "HTTP/1.1 200 OK\r\nMess-Status: 0\r\nContent-Length: 0\r\n\r\n";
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

    // Starts the server with every connection place (fewer in the sanitizer builds) and deadlines
    // long enough that held connections stay; addresses: how many addresses of 16 connections
    // each take more than all places.
    void start_crowded(int* addresses)
    {
        const int places = sized_for_build(512, 256);
        server_.extra_args = {"--handshake-timeout", "600000", "--request-timeout", "600000"};
        if (places != 512) // the default
            server_.extra_args.insert(server_.extra_args.end(), {"--connection-limit", std::to_string(places)});
        ASSERT_NO_FATAL_FAILURE(start());
        *addresses = sized_for_build(48, 24);
    }

    // The pack file that store_random_pack sends.
    fs::path random_pack() { return files() / "big.pck"; }

    // Logs client in as admin and stores a pack of `bytes` random bytes through it; its id.
    std::string store_random_pack(RawClient& client, uint64_t bytes, unsigned seed)
    {
        fs::path plain = files() / "big.plain", pack = random_pack();
        write_all(plain, random_bytes(std::size_t(bytes), seed));
        EXPECT_EQ(make_raw_pack(plain, pack, "Big"), 0);
        EXPECT_EQ(client.login("admin", "PASSWORD"), 0);
        xml response;
        EXPECT_EQ(client.command("new_pack", {{"path", "/"}}, {{"pack", pack}}, response), 0);
        std::string id = text_at(response, "Envelope/Body/return/pack_id");
        RawClient::drop_files(response);
        return id;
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
    RawClient client;
    std::string id = store_random_pack(client, kPackBytes, 21);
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
    xml response;
    ASSERT_EQ(client.command("get_pack", {{"pack_id", id}}, {}, response), 0);
    std::string got = RawClient::attachment(response, "pack");
    EXPECT_TRUE(!got.empty() && read_all(got) == read_all(random_pack()))
        << "a client that acknowledges gets the whole pack";
    RawClient::drop_files(response);
}

// Many addresses, each within its share, fill every place with connections that sent three bytes
// of a TLS record or a header and one byte: a login from yet another address still gets a place
// (an address that holds the most places makes way) and is answered. (How fast: bench_gate.)
TEST_F(ServerDefenceTest, ALoginIsServedWhileManyAddressesHoldIdleAndSlowConnections)
{
    int addresses = 0;
    ASSERT_NO_FATAL_FAILURE(start_crowded(&addresses));
    std::vector<int> idle;
    std::vector<std::unique_ptr<TlsPeer>> slow;
    for (int a = 0; a < addresses; ++a)
        for (int i = 0; i < 16; ++i) {
            std::string source = "127.1." + std::to_string(a) + ".1";
            if (a % 2 == 0) {
                int fd = connect_from(source.c_str(), port_);
                ASSERT_GE(fd, 0);
                ::send(fd, "\x16\x03\x01", 3, MSG_NOSIGNAL);
                idle.push_back(fd);
            } else {
                slow.push_back(std::make_unique<TlsPeer>(source.c_str(), port_));
                if (slow.back()->ok())
                    slow.back()->send(MESSAGE_HEADER + "<");
            }
        }
    double longest = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
        ASSERT_EQ(raw("get_ledrin_catalog"), 0);
        longest = std::max(longest, seconds_since(t0));
        DataMan::logout();
    }
    std::printf("login and catalog beside %zu held connections: at most %.3f s\n", idle.size() + slow.size(), longest);
    // Only a stall fails here: the time a busy two-core machine may take is many times the goal.
    EXPECT_LT(longest, STALL_SECONDS);
    for (int fd : idle)
        ::close(fd);
}

// Headers that announce a message of 32 MiB and send one byte of it: from addresses without a
// session they are refused at once with the session error (a login is a few KB), from the logged-in user's address the
// message costs only the bytes that arrived; the server's memory stays small and the user is
// served.
TEST_F(ServerDefenceTest, AnnouncedMessageLengthsCostOnlyTheBytesThatArrive)
{
    server_.extra_args = {"--request-timeout", "600000"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    const long before = resident_mib(server_.pid());
    const std::string huge = "POST * HTTP/1.1\r\nEnvelope-Length: 100\r\nContent-Length: 33554432\r\n\r\n<";
    struct Case {
        const char* name;
        std::vector<std::string> sources;
        bool refused;    // answered 11203 at once, else held
    };
    std::vector<std::string> strangers;
    for (int a = 0; a < sized_for_build(4, 2); ++a)
        for (int i = 0; i < 8; ++i)
            strangers.push_back("127.0.10." + std::to_string(1 + a));
    const Case cases[] = {
        {"addresses without a session", strangers, true},
        {"the logged-in user's address", std::vector<std::string>(8, "127.0.0.1"), false},
    };
    std::vector<std::unique_ptr<TlsPeer>> held;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<TlsPeer>> peers;
        for (const std::string& source : c.sources) {
            peers.push_back(std::make_unique<TlsPeer>(source.c_str(), port_));
            ASSERT_TRUE(peers.back()->ok());
            ASSERT_TRUE(peers.back()->send(huge));
        }
        for (auto& p : peers) {
            if (c.refused) {
                xml reply;
                EXPECT_EQ(reply_code(read_to_end(*p, 10000), &reply), 11203);
            } else {
                EXPECT_FALSE(closed_within(p->fd, 0));
                held.push_back(std::move(p));
            }
        }
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(raw("get_ledrin_catalog"), 0);
    double took = seconds_since(t0);
    long rss = resident_mib(server_.pid());
    std::printf("server resident memory with %zu held 32 MiB announcements: %ld MiB (%ld MiB before); catalog in "
                "%.3f s\n",
                held.size(), rss, before, took);
    EXPECT_GT(before, 0);
    EXPECT_LT(rss - before, 64) << "the announced lengths were not allocated";
    if (!sanitizer_build())
        EXPECT_LT(rss, 500);
    for (auto& p : held)
        EXPECT_FALSE(closed_within(p->fd, 0)) << "held, not refused";
}

// The start of a message whose envelope is env with one inline attachment of body_bytes after it
// (the envelope gets that attachment): its header, the envelope and the first `sent` bytes of the
// attachment.
std::string long_message_start(xml& env, uint64_t body_bytes, std::size_t sent)
{
    env.set_text_h0("Envelope/Body/attachment/type", "data");
    env.set_text_h0("Envelope/Body/attachment/size", std::to_string(body_bytes).c_str());
    std::string text;
    env.to_std_string(0, nullptr, &text, xml::MODE_STANDARD);
    return "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(text.size()) +
           "\r\nContent-Length: " + std::to_string(text.size() + body_bytes) + "\r\n\r\n" + text +
           std::string(sent, 'x');
}

// Into r: a ping envelope naming the session (none when empty) of user.
void ping_envelope(xml& r, const WireUser& user, const std::string& session, uint64_t request_id)
{
    r.create_h0("Envelope");
    r.set_text_h0("Envelope/Header/request/command", "ping");
    if (!session.empty()) {
        r.set_text_h0("Envelope/Header/request/ledrin_id", user.ledrin.c_str());
        r.set_text_h0("Envelope/Header/request/user_id", user.user.c_str());
        r.set_text_h0("Envelope/Header/request/session_id", session.c_str());
        r.set_text_h0("Envelope/Header/request/request_id", std::to_string(request_id).c_str());
    }
}

// A user is logged in from 127.0.9.1. Messages beyond the pre-session cap (64 KiB) whose envelope
// names no live session of the connection's address are answered 11203 once the envelope has
// arrived, from that address as from any other, without the rest being waited for (the server
// would otherwise hold up to 32 MiB for each); the user's own long message is served.
TEST_F(ServerDefenceTest, AMessageBeyondThePreSessionCapNeedsALiveSessionOfItsAddressInItsEnvelope)
{
    server_.extra_args = {"--request-timeout", "600000"};
    ASSERT_NO_FATAL_FAILURE(start());
    WireUser alice{"127.0.9.1"};
    ASSERT_EQ(alice.login(port_, "alice", "secret"), 0);
    const std::string dead = std::string(alice.session.size(), '7');
    struct Case {
        const char* name;
        const char* source;
        std::string session; // named in the envelope
        bool served;
    };
    const Case cases[] = {
        {"no session, from the logged-in address", "127.0.9.1", "", false},
        {"no session, from another address", "127.0.9.2", "", false},
        {"an unknown session, from the logged-in address", "127.0.9.1", dead, false},
        {"the user's session, from another address", "127.0.9.2", alice.session, false},
        {"the user's session, from her address", "127.0.9.1", alice.session, true},
    };
    const long before = resident_mib(server_.pid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Refused: nearly 32 MiB announced (the cap), 1 MiB sent and the rest held back; served:
        // 1 MiB whole.
        const uint64_t body = c.served ? 1u << 20 : (32u << 20) - 4096;
        std::vector<std::unique_ptr<TlsPeer>> peers;
        for (int i = 0; i < (c.served ? 1 : 8); ++i) {
            peers.push_back(std::make_unique<TlsPeer>(c.source, port_));
            ASSERT_TRUE(peers.back()->ok());
            xml env;
            ping_envelope(env, alice, c.session, alice.next++);
            ASSERT_TRUE(peers.back()->send(long_message_start(env, body, 1u << 20)));
        }
        for (auto& p : peers) {
            xml reply;
            EXPECT_EQ(reply_code(read_to_end(*p, sized_for_build(5000, 15000)), &reply), c.served ? 0 : 11203);
        }
    }
    long rss = resident_mib(server_.pid());
    std::printf("server resident memory after the long messages: %ld MiB (%ld MiB before)\n", rss, before);
    EXPECT_EQ(alice.login(port_, "alice", "secret"), 0) << "the server still serves";
}

// A stranger sends pings without a session, with an unknown session, unknown commands and
// envelopes without a command, many times: the event log takes the first refusal and then one
// counted line for the address (written here when the server stops), not one line per request.
TEST_F(ServerDefenceTest, RefusalsOfAStrangerAreFoldedInTheEventLog)
{
    ASSERT_NO_FATAL_FAILURE(start());
    WireUser stranger{"127.0.11.1"};
    stranger.ledrin = "Osmundel";
    stranger.user = "admin01";
    auto event_lines = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(harness::home(root()) / "Log" / "events", ec)) {
            std::ifstream f(e.path());
            for (std::string line; std::getline(f, line);)
                ++n;
        }
        return n;
    };
    const std::size_t before = event_lines();
    const int requests = sized_for_build(240, 80);
    for (int i = 0; i < requests; ++i) {
        xml r;
        switch (i % 4) {
        case 0: ping_envelope(r, stranger, "", 0); break;
        case 1: ping_envelope(r, stranger, std::string(32, char('a' + i % 26)), uint64_t(i) + 2); break;
        case 2:
            ping_envelope(r, stranger, "", 0);
            r.set_text_h0("Envelope/Header/request/command", ("no_such_command_" + std::to_string(i)).c_str());
            break;
        default:
            r.create_h0("Envelope");
            r.set_text_h0("Envelope/Body/nothing", "here");
            break;
        }
        TlsPeer p(stranger.source.c_str(), port_);
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p.send(message_bytes(r)));
        xml reply;
        int code = reply_code(read_to_end(p, 10000), &reply);
        ASSERT_TRUE(code == 11203 || code == 11001) << i << ": " << code;
    }
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    const std::size_t added = event_lines() - before;
    std::printf("%d refused requests of one stranger: %zu event log lines\n", requests, added);
    EXPECT_LE(added, 2u);
    std::string all;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(harness::home(root()) / "Log" / "events", ec))
        all += read_all(e.path());
    EXPECT_NE(all.find(std::to_string(requests - 1) + " more refused requests from 127.0.11.1"), std::string::npos)
        << all;
}

// A logged-in user's requests refused although they name her live session: six replays of one
// request id (11202) and requests whose user or vault is not the session's (11203). An audit
// keeps each of them: every one is an event log line of its own, with the session's user and
// vault, and none is folded into a stranger's count.
TEST_F(ServerDefenceTest, RefusalsThatNameALiveSessionAreLoggedOneByOneWithItsUser)
{
    ASSERT_NO_FATAL_FAILURE(start());
    WireUser alice{"127.0.11.2"};
    ASSERT_EQ(alice.login(port_, "alice", "secret"), 0);
    auto send = [&](xml& r) {
        TlsPeer p(alice.source.c_str(), port_);
        xml reply;
        return p.ok() && p.send(message_bytes(r)) ? reply_code(read_to_end(p, 10000), &reply) : -1;
    };
    const uint64_t id = alice.next++;
    xml first;
    ping_envelope(first, alice, alice.session, id);
    ASSERT_EQ(send(first), 0);
    struct Case {
        const char* name;
        const char* field; // set to another value (none: the request id is replayed)
        int code;
        int times;
    };
    const Case cases[] = {
        {"the request id replayed", nullptr, 11202, 6},
        {"another user", "Envelope/Header/request/user_id", 11203, 2},
        {"another vault", "Envelope/Header/request/ledrin_id", 11203, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.times; ++i) {
            xml r;
            ping_envelope(r, alice, alice.session, c.field ? alice.next++ : id);
            if (c.field)
                r.set_text_h0(c.field, "Someone0");
            EXPECT_EQ(send(r), c.code);
        }
    }
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    std::map<int, int> lines; // per code: refused pings logged with alice's user and vault
    std::error_code ec;
    for (auto& f : fs::directory_iterator(harness::home(root()) / "Log" / "events", ec)) {
        std::ifstream in(f.path());
        for (std::string line; std::getline(in, line);) {
            server::LogEvent e;
            ASSERT_TRUE(server::parse_log_line(line, &e)) << line;
            EXPECT_EQ(e.text.find("more refused requests"), std::string::npos) << line;
            if (e.command == "ping" && e.user_id == alice.user && e.ledrin_id == alice.ledrin)
                ++lines[e.error];
        }
    }
    EXPECT_EQ(lines[0], 1);
    EXPECT_EQ(lines[11202], 6);
    EXPECT_EQ(lines[11203], 4);
}

// All places are held by many addresses' slow connections. A newcomer from 127.0.0.1 that has
// connected but not yet sent (a slow link) is not the one that makes way when yet another
// connection comes: its handshake and login then go through.
TEST_F(ServerDefenceTest, ANewcomerThatHasNotYetSentKeepsItsPlaceWhenAllAreTaken)
{
    int addresses = 0;
    ASSERT_NO_FATAL_FAILURE(start_crowded(&addresses));
    std::vector<std::unique_ptr<TlsPeer>> slow;
    auto open_slow = [&](int a) {
        std::string source = "127.1." + std::to_string(a) + ".1";
        auto p = std::make_unique<TlsPeer>(source.c_str(), port_);
        bool ok = p->ok() && p->send(MESSAGE_HEADER + "<");
        if (ok)
            slow.push_back(std::move(p));
        return ok;
    };
    for (int a = 0; a < addresses; ++a)
        for (int i = 0; i < 16; ++i)
            open_slow(a);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int fd = connect_from("127.0.0.1", port_);
        ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Another address's connection takes a place now.
        bool arrived = false;
        for (int a = 0; a < addresses && !arrived; ++a)
            arrived = open_slow(a);
        ASSERT_TRUE(arrived);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the other loops' turn to make way
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        bool handshaken = SSL_connect(ssl) == 1;
        EXPECT_TRUE(handshaken) << "the newcomer was closed";
        if (handshaken) {
            xml request, reply;
            make_login_request(request, "admin", "PASSWORD");
            std::string bytes = message_bytes(request);
            ASSERT_EQ(SSL_write(ssl, bytes.data(), int(bytes.size())), int(bytes.size()));
            std::string got;
            char buf[65536];
            for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
                got.append(buf, std::size_t(n));
            EXPECT_EQ(reply_code(got, &reply), 0);
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ::close(fd);
    }
}

// Few places (64) and silent TCP connections arriving from many addresses, about a hundred a
// second, each one taking a place: a logged-in user who sends a long message at a steady pace
// keeps her connection and is answered, whether the flood began with her upload or had filled
// every place before she connected. The silent ones are the ones that make way.
TEST_F(ServerDefenceTest, ASteadySenderKeepsItsConnectionUnderAFloodOfFreshSilentConnections)
{
    server_.extra_args = {"--connection-limit", "64", "--handshake-timeout", "600000", "--request-timeout",
                          "600000"};
    ASSERT_NO_FATAL_FAILURE(start());
    WireUser alice{"127.0.12.1"};
    ASSERT_EQ(alice.login(port_, "alice", "secret"), 0);
    struct Case {
        const char* name;
        int flood_first; // silent connections opened before the sender connects
    };
    const Case cases[] = {
        {"the flood begins with the upload", 0},
        {"the flood has taken every place before", 100},
    };
    const int pieces = sized_for_build(48, 24); // of 8 KiB, one every 40 ms: about 200 KiB/s
    int address = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At most `limit` silent connections, one every 10 ms from addresses 127.3.x.y, 16 each.
        std::vector<int> silent;
        std::atomic<bool> sending{true};
        auto open_silent = [&](std::size_t limit) {
            while (silent.size() < limit) {
                std::string source = "127.3." + std::to_string(address / 16 / 250) + "." +
                                     std::to_string(1 + address / 16 % 250);
                ++address;
                int fd = connect_from(source.c_str(), port_);
                if (fd >= 0)
                    silent.push_back(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        open_silent(std::size_t(c.flood_first));
        std::thread flood([&] {
            const std::size_t most = silent.size() + std::size_t(pieces) * 4 + 100;
            while (sending.load() && silent.size() < most)
                open_silent(silent.size() + 1);
        });
        xml env;
        ping_envelope(env, alice, alice.session, alice.next++);
        const uint64_t body = uint64_t(pieces) << 13;
        std::string bytes = long_message_start(env, body, std::size_t(body));
        TlsPeer sender(alice.source.c_str(), port_);
        bool sent = sender.ok();
        for (std::size_t at = 0; sent && at < bytes.size(); at += 8192) {
            sent = sender.send(bytes.substr(at, 8192));
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        xml reply;
        int code = sent ? reply_code(read_to_end(sender, 20000), &reply) : -1;
        sending.store(false);
        flood.join();
        std::printf("%s: %zu silent connections, the sender's reply %d\n", c.name, silent.size(), code);
        EXPECT_TRUE(sent) << "the sender's connection was closed under it";
        EXPECT_EQ(code, 0);
        for (int fd : silent)
            ::close(fd);
    }
}

// Many addresses, each within its share, hold connections that sent three bytes of a TLS record
// and connect again at once when closed, thousands a second: a logged-in user's logins, pings and
// catalog requests, each over a connection of its own, all go through.
TEST_F(ServerDefenceTest, AUsersExchangesGoThroughWhileManyAddressesReconnectAtOnce)
{
    int addresses = 0;
    ASSERT_NO_FATAL_FAILURE(start_crowded(&addresses));
    WireUser alice{"127.0.12.2"};
    ASSERT_EQ(alice.login(port_, "alice", "secret"), 0);
    std::vector<std::string> sources;
    for (int a = 0; a < addresses; ++a)
        sources.push_back("127.4." + std::to_string(a) + ".1");
    ReconnectingFlood flood(port_, sources, 16, sized_for_build(400000L, 100000L));
    // Every place taken and taken again before the user starts.
    while (flood.opened() < long(sources.size()) * 16 * 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> failed;
    const int rounds = sized_for_build(20, 6);
    for (int round = 0; round < rounds; ++round)
        for (const char* command : {"login", "ping", "get_ledrin_catalog"}) {
            int code = -1;
            if (std::strcmp(command, "login") == 0) {
                WireUser again{alice.source};
                code = again.login(port_, "alice", "secret");
            } else {
                TlsPeer p(alice.source.c_str(), port_);
                xml reply;
                if (p.ok() && p.send(alice.request(command, {})))
                    code = reply_code(read_to_end(p, 20000), &reply);
            }
            if (code != 0)
                failed.push_back(std::string(command) + " of round " + std::to_string(round) + ": " +
                                 std::to_string(code));
        }
    std::printf("%d exchanges beside %ld flooding connections; %zu failed\n", rounds * 3, flood.opened(),
                failed.size());
    EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
}

// One exchange on a connection of its own from source, with every wait on the socket bounded by
// limit_ms: the handshake, `bytes` sent in pieces of `piece` bytes `pause_ms` apart (0: at once),
// and the reply until the server closes. The reply's code (-1: none) and the seconds it all took.
struct TimedExchange {
    int code = -1;
    double seconds = 0;
};
TimedExchange timed_exchange(const std::string& source, int port, const std::string& bytes, int limit_ms,
                             std::size_t piece = 0, int pause_ms = 0)
{
    auto t0 = std::chrono::steady_clock::now();
    TimedExchange out;
    int fd = connect_from(source.c_str(), port);
    if (fd < 0)
        return out;
    timeval tv{limit_ms / 1000, (limit_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    bool ok = SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
    const std::size_t step = piece > 0 ? piece : bytes.size();
    for (std::size_t at = 0; ok && at < bytes.size(); at += step) {
        int n = int(std::min(step, bytes.size() - at));
        ok = SSL_write(ssl, bytes.data() + at, n) == n;
        if (ok && pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    std::string got;
    char buf[65536];
    for (int n; ok && (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
        got.append(buf, std::size_t(n));
    xml reply;
    if (ok)
        out.code = reply_code(got, &reply);
    out.seconds = seconds_since(t0);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return out;
}

// An address's exchanges, each served and answered (a refused ping, a wrong login, a request
// whose header the reader refuses), leave none of its places behind once their connections close:
// when that address then holds every place with silent connections, a newcomer from another
// address is answered and the address's connection silent the longest is the one that makes way
// (the server neither dies nor picks a connection that is gone).
TEST_F(ServerDefenceTest, ServedExchangesLeaveNoPlaceThatCouldGiveWayLater)
{
    const int places = 4;
    server_.extra_args = {"--connection-limit", std::to_string(places), "--handshake-timeout", "600000",
                          "--request-timeout", "600000"};
    ASSERT_NO_FATAL_FAILURE(start());
    xml wrong;
    make_login_request(wrong, "mallory", "guess");
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"a ping without a session", WireUser{"127.7.0.1"}.request("ping", {})},
        {"a login whose password fails", message_bytes(wrong)},
        {"a header the reader refuses", std::string(1000, 'x')},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        const std::string holder = "127.7." + std::to_string(round) + ".1";
        const std::string newcomer = "127.7." + std::to_string(round) + ".2";
        for (int i = 0; i < 3; ++i) {
            TimedExchange t = timed_exchange(holder, port_, c.request, 20000);
            EXPECT_GT(t.code, 0) << "answered with a refusal";
        }
        // The served connections are closed; the address now takes every place, one at a time.
        std::vector<std::unique_ptr<TlsPeer>> silent;
        for (int i = 0; i < places; ++i) {
            silent.push_back(std::make_unique<TlsPeer>(holder.c_str(), port_));
            ASSERT_TRUE(silent.back()->ok());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        xml login;
        make_login_request(login, "admin", "PASSWORD");
        TimedExchange t = timed_exchange(newcomer, port_, message_bytes(login), 20000);
        EXPECT_EQ(t.code, 0) << "the newcomer's login is answered";
        EXPECT_TRUE(closed_within(silent.front()->fd, 3000)) << "the address's connection silent the longest made way";
        for (std::size_t i = 1; i < silent.size(); ++i)
            EXPECT_FALSE(closed_within(silent[i]->fd, 0)) << "connection " << i << " keeps its place";
    }
}

enum class FlightUser { SESSION, LOGIN, UPLOAD };
struct FirstFlightCase {
    const char* name;
    const char* what;
    std::size_t flight; // bytes of the first flight: 3, a record's start; else of a ClientHello
    int per_second;     // reconnections a second (0: at once)
    bool many;          // from `addresses` addresses, 16 connections each (else from one)
    FlightUser user;
};
void PrintTo(const FirstFlightCase& c, std::ostream* os)
{
    *os << c.what;
}

class FirstFlightTest : public ServerDefenceTest, public ::testing::WithParamInterface<FirstFlightCase> {};

// Strangers flood every place with connections whose first flight never becomes a handshake (a
// record's three bytes, or 16 or 128 KiB of a ClientHello, which a real client's 0.5 KiB never
// outranks by bytes), connecting again at once or at a steady rate, from many addresses or one.
// Meanwhile a user works, each exchange on a fresh connection every half second: the logged-in
// user's pings and catalogs, a login from an address that holds no session yet, or the logged-in
// user's inline upload. Every exchange is answered (none refused, closed or stalled): strangers'
// connections give way among themselves, never the user's. (How fast: bench_gate.) One test a row.
TEST_P(FirstFlightTest, AUsersExchangesKeepTheirPlacesWhateverFirstFlightsStrangersSend)
{
    using User = FlightUser;
    const FirstFlightCase& c = GetParam();
    int addresses = 0;
    ASSERT_NO_FATAL_FAILURE(start_crowded(&addresses));
    WireUser alice{"127.0.12.3"};
    ASSERT_EQ(alice.login(port_, "alice", "secret"), 0);
    const double limit = STALL_SECONDS;
    const int ticks = sized_for_build(3, 2); // exchanges of each row, half a second apart
    int fresh = 0;                            // addresses that logged in so far
    std::vector<std::string> sources;
    for (int a = 0; a < (c.many ? addresses : 1); ++a)
        sources.push_back("127.5." + std::to_string(a) + ".1");
    ReconnectingFlood flood(port_, sources, 16, sized_for_build(400000L, 100000L),
                            c.flight == 3 ? RECORD_START : endless_client_hello(c.flight), c.per_second);
    // Every place taken, and taken again, before the user starts (at least 1 s, at most 3 s).
    auto t0 = std::chrono::steady_clock::now();
    while ((flood.opened() < long(sources.size()) * 32 || seconds_since(t0) < 1.0) && seconds_since(t0) < 3.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> failed;
    int tried = 0;
    double longest = 0;
    for (int tick = 0; tick < ticks; ++tick) {
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        std::vector<std::pair<std::string, std::string>> sends; // what, bytes
        std::string source = alice.source;
        std::size_t piece = 0;
        int pause_ms = 0;
        switch (c.user) {
        case User::SESSION:
            sends = {{"ping", alice.request("ping", {})},
                     {"get_ledrin_catalog", alice.request("get_ledrin_catalog", {})}};
            break;
        case User::LOGIN: {
            xml request;
            make_login_request(request, "alice", "secret");
            sends = {{"login", message_bytes(request)}};
            source = "127.0.13." + std::to_string(++fresh);
            break;
        }
        case User::UPLOAD: {
            xml env;
            ping_envelope(env, alice, alice.session, alice.next++);
            sends = {{"inline upload of 256 KiB", long_message_start(env, 256u << 10, 256u << 10)}};
            piece = 8192;
            pause_ms = 10;
            break;
        }
        }
        for (const auto& [what, bytes] : sends) {
            TimedExchange t = timed_exchange(source, port_, bytes, int(limit * 1000), piece, pause_ms);
            ++tried;
            longest = std::max(longest, t.seconds);
            if (t.code != 0 || t.seconds > limit)
                failed.push_back(what + " of tick " + std::to_string(tick) + ": code " + std::to_string(t.code) +
                                 " after " + std::to_string(t.seconds) + " s");
        }
        std::this_thread::sleep_until(next);
    }
    std::printf("%s: %zu of %d exchanges failed, the longest %.3f s, %ld flooding connections\n", c.what,
                failed.size(), tried, longest, flood.opened());
    EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
}

const FirstFlightCase FIRST_FLIGHT_CASES[] = {
    {"Record3BAtOnceManyLogin", "3 B at once from many addresses; a login without a session", 3, 0, true,
     FlightUser::LOGIN},
    {"Record3BAtOnceManySession", "3 B at once from many addresses; the session's exchanges", 3, 0, true,
     FlightUser::SESSION},
    {"Record3BAt500ManyUpload", "3 B at 500/s from many addresses; an inline upload", 3, 500, true, FlightUser::UPLOAD},
    {"Hello16KAt2000ManySession", "16 KiB at 2000/s from many addresses; the session's exchanges", 16384, 2000, true,
     FlightUser::SESSION},
    {"Hello16KAt500ManySession", "16 KiB at 500/s from many addresses; the session's exchanges", 16384, 500, true,
     FlightUser::SESSION},
    {"Hello16KAt2000ManyLogin", "16 KiB at 2000/s from many addresses; a login without a session", 16384, 2000, true,
     FlightUser::LOGIN},
    {"Hello16KAt2000ManyUpload", "16 KiB at 2000/s from many addresses; an inline upload", 16384, 2000, true,
     FlightUser::UPLOAD},
    {"Hello128KAtOnceManySession", "128 KiB at once from many addresses; the session's exchanges", 131072, 0, true,
     FlightUser::SESSION},
    {"Hello128KAtOnceManyLogin", "128 KiB at once from many addresses; a login without a session", 131072, 0, true,
     FlightUser::LOGIN},
    {"Hello128KAt500ManyUpload", "128 KiB at 500/s from many addresses; an inline upload", 131072, 500, true,
     FlightUser::UPLOAD},
    {"Hello16KAtOnceOneSession", "16 KiB at once from one address; the session's exchanges", 16384, 0, false,
     FlightUser::SESSION},
    {"Hello128KAt2000OneLogin", "128 KiB at 2000/s from one address; a login without a session", 131072, 2000, false,
     FlightUser::LOGIN},
};

INSTANTIATE_TEST_SUITE_P(Rows, FirstFlightTest, ::testing::ValuesIn(FIRST_FLIGHT_CASES),
                         [](const ::testing::TestParamInfo<FirstFlightCase>& info) { return std::string(info.param.name); });


// Strangers from many addresses, 16 connections each, finish their handshakes and then stay
// silent, trickle a login a byte at a time, or send whole logins their passwords fail (served, each
// waits for its address's turn and delay in the login lane). The user's pings with a session, and
// logins from addresses with no session, are answered (none refused, closed or stalled): a login
// waiting for its turn gives its place up like a connection a loop holds. (How fast: bench_gate.)
TEST_F(ServerDefenceTest, AUsersExchangesKeepTheirPlacesWhileStrangersFinishHandshakesOrLogInWrongly)
{
    int addresses = 0;
    ASSERT_NO_FATAL_FAILURE(start_crowded(&addresses));
    WireUser alice{"127.0.12.3"};
    ASSERT_EQ(alice.login(port_, "alice", "secret"), 0);
    xml wrong;
    make_login_request(wrong, "mallory", "guess");
    const std::string login = message_bytes(wrong);
    struct Case {
        const char* name;
        std::string request;
        int trickle_ms;
        bool user_login;
    };
    const Case cases[] = {
        {"silent after the handshake; session", "", 0, false},
        {"trickling a login a byte every 20 ms; session", login, 20, false},
        {"wrong logins; session", login, 0, false},
        {"wrong logins; login", login, 0, true},
    };
    int fresh = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sources;
        for (int a = 0; a < addresses; ++a)
            sources.push_back("127.5." + std::to_string(a) + ".1");
        HandshakenFlood flood(port_, sources, 16, 100000, c.request, c.trickle_ms);
        auto t0 = std::chrono::steady_clock::now();
        while (seconds_since(t0) < 3.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> failed;
        int tried = 0;
        double longest = 0;
        for (int tick = 0; tick < 4; ++tick) {
            auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            std::string source = alice.source, bytes = alice.request("ping", {});
            if (c.user_login) {
                xml request;
                make_login_request(request, "alice", "secret");
                bytes = message_bytes(request);
                source = "127.0.13." + std::to_string(++fresh);
            }
            TimedExchange t = timed_exchange(source, port_, bytes, int(STALL_SECONDS * 1000));
            ++tried;
            longest = std::max(longest, t.seconds);
            if (t.code != 0 || t.seconds > STALL_SECONDS)
                failed.push_back("tick " + std::to_string(tick) + ": code " + std::to_string(t.code) + " after " +
                                 std::to_string(t.seconds) + " s");
            std::this_thread::sleep_until(next);
        }
        std::printf("%s: %zu of %d failed, the longest %.3f s, %ld flooding connections\n", c.name, failed.size(),
                    tried, longest, flood.opened());
        EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
    }
}

// A logged-in user (from an address of her own) asks for a pack again and again and reads none of
// the replies: beyond the replies a session and an address may have in flight the requests are
// answered 11201 at once; another user's download is served in full.
TEST_F(ServerDefenceTest, StalledDownloadsAreBoundedPerSessionAndPerAddress)
{
    server_.extra_args = {"--reply-timeout", "600000", "--session-replies", "2", "--peer-replies", "3"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    RawClient client;
    std::string id = store_random_pack(client, uint64_t(CommMan::BLOCK_WINDOW + 4) << 20, 23);
    ASSERT_FALSE(id.empty());

    struct Case {
        const char* name;
        const char* source;
        int sessions;
        int requests;      // per session
        int held;          // of all requests, still held once the others are answered
    };
    const Case cases[] = {
        {"one session", "127.0.8.1", 1, 5, 2},
        {"two sessions of one address", "127.0.8.2", 2, 3, 3},
    };
    std::vector<std::unique_ptr<TlsPeer>> all;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<TlsPeer>> peers;
        for (int s = 0; s < c.sessions; ++s) {
            WireUser staller{c.source};
            ASSERT_EQ(staller.login(port_, "admin", "PASSWORD"), 0);
            for (int r = 0; r < c.requests; ++r) {
                peers.push_back(std::make_unique<TlsPeer>(c.source, port_, 65536));
                ASSERT_TRUE(peers.back()->ok());
                ASSERT_TRUE(peers.back()->send(staller.request("get_pack", {{"pack_id", id}})));
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // in this order
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        int answered = 0;
        for (auto& p : peers)
            answered += closed_within(p->fd, 200) ? 1 : 0;
        EXPECT_EQ(int(peers.size()) - answered, c.held);
        for (auto& p : peers)
            all.push_back(std::move(p));
    }
    auto t0 = std::chrono::steady_clock::now();
    xml response;
    ASSERT_EQ(client.command("get_pack", {{"pack_id", id}}, {}, response), 0);
    std::string got = RawClient::attachment(response, "pack");
    EXPECT_TRUE(!got.empty() && read_all(got) == read_all(random_pack())) << "another user's download is served in full";
    RawClient::drop_files(response);
    std::printf("a download beside the stalled ones: %.3f s\n", seconds_since(t0));
}

// A peer that reads a download and acknowledges one block now and then moves bytes well within
// the pause limit but below the minimum pace: the reply ends before the pack has gone out.
TEST_F(ServerDefenceTest, ADownloadBelowTheMinimumPaceIsEnded)
{
    server_.extra_args = {"--reply-timeout", "1500", "--reply-pace-kb", "16384"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    const uint64_t kPackBytes = uint64_t(CommMan::BLOCK_WINDOW + sized_for_build(16, 8)) << 20;
    RawClient client;
    std::string id = store_random_pack(client, kPackBytes, 24);
    ASSERT_FALSE(id.empty());

    WireUser reader{"127.0.7.2"};
    ASSERT_EQ(reader.login(port_, "admin", "PASSWORD"), 0);
    TlsPeer peer("127.0.7.2", port_);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.send(reader.request("get_pack", {{"pack_id", id}})));
    timeval tv{10, 0};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto t0 = std::chrono::steady_clock::now();
    std::string buf;
    uint64_t blocks = 0;
    bool whole = false;
    auto more = [&] {
        char chunk[65536];
        int n = SSL_read(peer.ssl, chunk, sizeof chunk);
        if (n > 0)
            buf.append(chunk, std::size_t(n));
        return n > 0;
    };
    for (bool open = true; open && !whole;) {
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos && (open = more())) {
        }
        if (!open)
            break;
        std::string header = buf.substr(0, end + 4);
        uint64_t length = CommMan::_get_header_int(header.c_str(), "Content-Length");
        while (buf.size() < end + 4 + length && (open = more())) {
        }
        if (!open)
            break;
        buf.erase(0, end + 4 + length);
        if (header.find("Mess-Type: File") == std::string::npos) {
            whole = true;
            break;
        }
        ++blocks;
        std::this_thread::sleep_for(std::chrono::milliseconds(400)); // 2.5 blocks a second
        open = peer.send(ACK);
    }
    double took = seconds_since(t0);
    std::printf("a reply acknowledged at 2.5 MiB/s ended after %llu blocks and %.1f s\n", (unsigned long long)blocks,
                took);
    EXPECT_FALSE(whole) << "the slow reader does not get the whole pack";
    EXPECT_LT(blocks, kPackBytes >> 20);
    EXPECT_LT(took, 8.0);
    xml response;
    ASSERT_EQ(client.command("get_pack", {{"pack_id", id}}, {}, response), 0);
    std::string got = RawClient::attachment(response, "pack");
    EXPECT_TRUE(!got.empty() && read_all(got) == read_all(random_pack()))
        << "a client that reads at speed gets the whole pack";
    RawClient::drop_files(response);
}

// An outsider at the address of a logged-in user (a shared machine, a NAT) uploads blocks without
// a session of its own: it gets only the address's share of temporary space, the time a block
// earns does not add up, and the whole request has a bound; the user from another address
// uploads as usual.
TEST_F(ServerDefenceTest, AnOutsiderAtALoggedInAddressGetsABoundedShareOfTemporarySpaceAndTime)
{
    server_.extra_args = {"--request-timeout", "1500", "--block-timeout", "1000", "--upload-timeout", "4000",
                          "--peer-temp-limit-mb", "4"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    WireUser alice{"127.0.9.1"};
    ASSERT_EQ(alice.login(port_, "alice", "secret"), 0);

    struct Case {
        const char* name;
        int blocks;
        uint64_t block_bytes;
        int pause_ms;          // between two blocks
        double closed_by_s;    // from the last block sent (pause 0) or from the first (pauses)
    };
    const Case cases[] = {
        {"six blocks fast, beyond the address's share", 6, 1 << 20, 0, 2.5},
        {"a small block every 250 ms", 40, 65536, 250, 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer outsider("127.0.9.1", port_);
        ASSERT_TRUE(outsider.ok());
        std::string bytes(std::size_t(c.block_bytes), 'x');
        auto first = std::chrono::steady_clock::now();
        int sent = 0;
        for (; sent < c.blocks; ++sent) {
            std::string header = "POST * HTTP/1.1\r\nMess-Type: File 1 " + std::to_string(sent + 1) +
                                 "\r\nContent-Length: " + std::to_string(c.block_bytes) + "\r\n\r\n";
            if (!outsider.send(header + bytes))
                break;
            if (c.pause_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        }
        auto last = std::chrono::steady_clock::now();
        if (c.pause_ms == 0) {
            // Every block arrived (each acknowledged), then the temporary files of the request.
            std::size_t expected = SERVER_ACK.size() * std::size_t(c.blocks), got = 0;
            char ack[4096];
            for (int n; got < expected && (n = SSL_read(outsider.ssl, ack, int(std::min(sizeof ack, expected - got)))) > 0;)
                got += std::size_t(n);
            EXPECT_EQ(got, expected);
            last = std::chrono::steady_clock::now();
            uint64_t stored = 0;
            for (const std::string& name : server_temp_files()) {
                std::error_code ec;
                stored += fs::file_size(harness::home(root()) / "Temp" / name, ec);
            }
            EXPECT_LE(stored, uint64_t(4) << 20) << "the address's share";
        }
        EXPECT_TRUE(closed_within(outsider.fd, 10000));
        double took = seconds_since(c.pause_ms == 0 ? last : first);
        std::printf("%s: %d blocks sent, closed after %.1f s\n", c.name, sent, took);
        EXPECT_LT(took, c.closed_by_s);
    }
    // The user at 127.0.0.1 uploads as usual.
    std::string bytes;
    fs::path pack = build_pack({{"b.bin", random_bytes(1500000, 9)}}, "Mine", &bytes);
    ASSERT_GT(bytes.size(), std::size_t(1) << 20);
    EXPECT_EQ(DataMan::new_pack(utf8_to_u16(pack.string()).c_str(), "", nullptr), 0) << get_error_code();
    EXPECT_FALSE(id_of("Mine").empty());
    EXPECT_EQ(server_temp_files(), std::vector<std::string>{});
}

// The temporary folder never takes the disk's reserve of free space: with a reserve larger than
// the free space, an upload is refused as "Disk full" (10314), leaves nothing behind, and logins go
// on.
TEST_F(ServerDefenceTest, UploadsNeverTakeTheDisksReserve)
{
    server_.extra_args = {"--temp-reserve-mb", "100000000"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    std::string bytes;
    fs::path pack = build_pack({{"b.bin", random_bytes(1500000, 10)}}, "Full", &bytes);
    ASSERT_GT(bytes.size(), std::size_t(1) << 20);
    EXPECT_EQ(DataMan::new_pack(utf8_to_u16(pack.string()).c_str(), "", nullptr), 1);
    EXPECT_EQ(get_error_code(), err::DISK_FULL);
    EXPECT_TRUE(id_of("Full").empty());
    EXPECT_EQ(server_temp_files(), std::vector<std::string>{});
    clear_hooks();
    WireUser other{"127.0.11.1"};
    EXPECT_EQ(other.login(port_, "alice", "secret"), 0) << "logins go on";
    EXPECT_EQ(raw("ping"), 0);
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
    // Beyond the largest envelope a request is malformed; beyond what may come before a session
    // (64 KiB) its envelope is not read even from an address with a live session, since it names
    // no session yet; within it the caps of names must hold.
    WireUser holder{"127.0.6.2"};
    ASSERT_EQ(holder.login(port_, "alice", "secret"), 0);
    const long rss_before = status_kb(server_.pid(), "VmRSS");
    ASSERT_GT(rss_before, 0);

    struct Case {
        const char* what;
        const char* source;
        std::string envelope;
        const char* code;
    };
    const Case cases[] = {
        {"200,000 distinct names (2.3 MB)", "127.0.6.1", envelope_of_names(200000), "11001"},
        {"as many distinct names as fit the largest envelope, from a logged-in address", "127.0.6.2",
         envelope_of_names(80000), "11203"},
        {"as many distinct names as fit a message before a session", "127.0.6.3", envelope_of_names(5000), "11001"},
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
        EXPECT_NE(outcomes[i].reply.find(std::string("<code>") + cases[i].code + "</code>"), std::string::npos)
            << outcomes[i].reply.substr(0, 300);
        EXPECT_LT(outcomes[i].seconds, sized_for_build(10.0, 20.0));
    }
    // The server's peak memory grew by far less than the names would take.
    long peak = status_kb(server_.pid(), "VmHWM");
    EXPECT_LT(peak - rss_before, 100 * 1024) << "peak " << peak / 1024 << " MB, before " << rss_before / 1024 << " MB";
    EXPECT_EQ(raw("ping"), 0);
}

namespace {

// The states a stranger's connection can be in while it holds a place, and how a flood fills
// every place with connections in that state.
enum class Held {
    ACCEPTED,   // TCP connected, nothing sent
    HANDSHAKE,  // a TLS record's first bytes, never a handshake
    HEADER,     // handshake done, half a header
    HANDED_OFF, // handshake done, a whole header too short to start a request
    LOGIN_LANE, // handshake done, a whole login its password fails
    REPLY,      // a refused request; the reply never read, a small receive buffer
    DRAIN,      // a refused request; then bytes the server drops, never closing
    ACKS,       // records of one-byte detached blocks, then a request; never reading the
                // acknowledgements and the reply (small segments, a small receive buffer)
    BURST,      // whole requests whose last bytes all arrive at once, again and again
};

struct GateCase {
    const char* name;        // the test's name
    const char* description;
    Held held;
    int addresses;           // 32 or 48
    int each;                // connections per address (32 x 16 or 48 x 11 fill all 512 places)
    int per_second;          // reconnections a second (0: at once)
    std::string bytes;       // what each sends after its handshake
};

std::ostream& operator<<(std::ostream& out, const GateCase& c)
{
    return out << c.description;
}

std::string wrong_login_bytes()
{
    xml r;
    make_login_request(r, "mallory", "guess");
    return message_bytes(r);
}

// A login refused before any password is checked: it names no user.
std::string nameless_login_bytes()
{
    xml r;
    r.create_h0("Envelope");
    r.set_text_h0("Envelope/Header/request/command", "login");
    r.set_text_h0("Envelope/Header/request/request_id", "1");
    r.set_text_h0("Envelope/Body/login/password_code", "guess");
    r.set_text_h0("Envelope/Body/login/ledrin_login_name", "Osmundel");
    return message_bytes(r);
}

// A catalog request that names a session nobody opened.
std::string strangers_catalog_bytes()
{
    xml r;
    r.create_h0("Envelope");
    r.set_text_h0("Envelope/Header/request/command", "get_ledrin_catalog");
    r.set_text_h0("Envelope/Header/request/ledrin_id", "1");
    r.set_text_h0("Envelope/Header/request/user_id", "1");
    r.set_text_h0("Envelope/Header/request/session_id", "0123456789abcdef");
    r.set_text_h0("Envelope/Header/request/request_id", "1");
    return message_bytes(r);
}

std::string strangers_ping_bytes()
{
    const std::string envelope = "<Envelope><Header><request><command>ping</command></request></Header></Envelope>";
    return "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(envelope.size()) +
           "\r\nContent-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

const std::string HALF_HEADER = "POST * HTTP/1.1\r\nContent-";
// Server threads a flood of strangers may add to those of a server at rest: the connection threads
// the server allows addresses without a session (a few beyond the logins its login lane holds,
// which grows with the processors) and a margin for the user's own exchanges, the same whatever
// the machine.
constexpr long USERS_THREADS_MARGIN = 32;
long gate_threads_above_rest()
{
    const std::size_t lane = server::LoginLane::capacity_for(server::LoginLane::SERVER_THREADS,
                                                             server::LoginLane::SERVER_MOST_WAITING);
    return server::Listener::stranger_thread_cap(lane) + USERS_THREADS_MARGIN;
}

const GateCase GATE_CASES[] = {
    {"Accepted48x11AtOnce", "silent TCP connections, 48 addresses x 11, reconnecting at once", Held::ACCEPTED, 48, 11,
     0, ""},
    {"Handshake32x16At100", "a record's first bytes, 32 addresses x 16, reconnecting 100 a second", Held::HANDSHAKE,
     32, 16, 100, RECORD_START},
    {"Header48x11AtOnce", "half a header after the handshake, 48 addresses x 11, at once", Held::HEADER, 48, 11, 0,
     HALF_HEADER},
    {"Header4B48x11At100", "a 4-byte header (an empty line), 48 addresses x 11, 100 a second", Held::HANDED_OFF, 48,
     11, 100, "\r\n\r\n"},
    {"Header7B48x11AtOnce", "a 7-byte header, 48 addresses x 11, at once", Held::HANDED_OFF, 48, 11, 0,
     "BAD\r\n\r\n"},
    {"Header18B32x16AtOnce", "an 18-byte header, 32 addresses x 16, at once", Held::HANDED_OFF, 32, 16, 0,
     "GET / HTTP/1.0\r\n\r\n"},
    {"Header19B32x16At100", "a 19-byte header, 32 addresses x 16, 100 a second", Held::HANDED_OFF, 32, 16, 100,
     "POST * HTTP/1.1\r\n\r\n"},
    {"Header4B32x16AtOnce", "a 4-byte header, 32 addresses x 16, at once", Held::HANDED_OFF, 32, 16, 0, "\r\n\r\n"},
    {"Header18B48x11At100", "an 18-byte header, 48 addresses x 11, 100 a second", Held::HANDED_OFF, 48, 11, 100,
     "GET / HTTP/1.0\r\n\r\n"},
    {"LoginLane48x11AtOnce", "wrong logins waiting in the login lane, 48 addresses x 11, at once", Held::LOGIN_LANE,
     48, 11, 0, wrong_login_bytes()},
    {"LoginLane32x16At100", "wrong logins waiting in the login lane, 32 addresses x 16, 100 a second",
     Held::LOGIN_LANE, 32, 16, 100, wrong_login_bytes()},
    {"LoginLaneNameless48x11AtOnce", "logins that name no user waiting in the login lane, 48 addresses x 11, at once",
     Held::LOGIN_LANE, 48, 11, 0, nameless_login_bytes()},
    {"Reply32x16At100", "refused pings whose replies are never read, 32 addresses x 16, 100 a second", Held::REPLY,
     32, 16, 100, strangers_ping_bytes()},
    {"Drain48x11AtOnce", "refused pings, then bytes to drain and never a close, 48 addresses x 11, at once",
     Held::DRAIN, 48, 11, 0, strangers_ping_bytes()},
    {"Acks48x16NeverRead", "dropped one-byte blocks whose acknowledgements and reply are never read, 48 addresses x 16",
     Held::ACKS, 48, 16, 0, strangers_ping_bytes()},
    {"Burst32x16AtOnce", "whole requests of a session nobody opened, their last bytes all at once, 32 addresses x 16",
     Held::BURST, 32, 16, 0, strangers_catalog_bytes()},
};

// The number of threads of a process (0 when unknown).
long threads_of(pid_t pid)
{
    return std::max(0L, status_kb(pid, "Threads"));
}

// A handshaken TLS connection of a stranger that advertises a small segment size and a small
// receive buffer (the server's send buffer stays small and fills with little), then never reads.
struct NarrowPeer {
    SSL* ssl = nullptr;
    int fd = -1;
    NarrowPeer(SSL_CTX* ctx, const std::string& source, int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rcv = 2048, mss = 536;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (floods::bind_and_connect(fd, source.c_str(), port) != 0)
            return;
        ssl = SSL_new(ctx);
        if (SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
        }
    }
    ~NarrowPeer()
    {
        SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
    // Each string as one record; false once a write does not go through at once.
    bool send_records(const std::vector<std::string>& records)
    {
        for (const std::string& r : records)
            if (!ssl || SSL_write(ssl, r.data(), int(r.size())) != int(r.size()))
                return false;
        return true;
    }
};

// Records of one-byte detached blocks (dropped by the server, each acknowledged), `blocks` of
// them, numbered on from *next.
std::string dropped_blocks(int blocks, int* next)
{
    std::string out;
    for (int i = 0; i < blocks; ++i)
        out += "POST * HTTP/1.1\r\nMess-Type: File 1 " + std::to_string(1 + (*next)++ % 60000) +
               "\r\nContent-Length: 1\r\n\r\nx";
    return out;
}

// The flood of one row: connections from `addresses` addresses (127.8.a.1), `each` per address,
// held in the row's state.
struct StrangersFlood {
    std::unique_ptr<ReconnectingFlood> raw;
    std::unique_ptr<HandshakenFlood> tls;
    // ACKS and BURST: rounds of connections made on a thread of their own until stopped.
    std::thread rounds;
    std::atomic<bool> stop{false};
    std::atomic<long> made{0};

    StrangersFlood(int port, const GateCase& c, int each)
    {
        std::vector<std::string> sources;
        for (int a = 0; a < c.addresses; ++a)
            sources.push_back("127.8." + std::to_string(a) + ".1");
        AfterRequest after;
        after.per_second = c.per_second;
        after.hold = c.held == Held::REPLY || c.held == Held::DRAIN;
        after.receive_buffer = c.held == Held::REPLY ? 2048 : 0;
        if (c.held == Held::ACKS)
            rounds = std::thread([this, port, sources, each, bytes = c.bytes] { never_reading(port, sources, each, bytes); });
        else if (c.held == Held::BURST)
            rounds = std::thread([this, port, sources, each, bytes = c.bytes] { bursts(port, sources, each, bytes); });
        else if (c.held == Held::ACCEPTED || c.held == Held::HANDSHAKE)
            raw = std::make_unique<ReconnectingFlood>(port, sources, each, 400000L, c.bytes, c.per_second);
        else
            tls = std::make_unique<HandshakenFlood>(port, sources, each, 400000L, c.bytes, 0, after);
    }
    ~StrangersFlood()
    {
        stop.store(true);
        if (rounds.joinable())
            rounds.join();
    }
    long opened() const { return raw ? raw->opened() : tls ? tls->opened() : made.load(); }

private:
    // Rounds of `each` connections per address that never read: each sends records of dropped
    // blocks (2 to 4 of 16 KB), then one with more blocks and the request; the acknowledgements
    // and the reply find the server's send buffer full. Those answered at once are gone by the
    // next round; what the server still holds stays.
    void never_reading(int port, const std::vector<std::string>& sources, int each, const std::string& request)
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        std::vector<std::unique_ptr<NarrowPeer>> peers;
        const int per_record = 16000 / 62;
        int next = 0;
        for (int round = 0; !stop.load(); ++round) {
            for (int i = 0; i < int(sources.size()) * each && !stop.load(); ++i) {
                auto p = std::make_unique<NarrowPeer>(ctx, sources[std::size_t(i) % sources.size()], port);
                made.fetch_add(1);
                if (!p->ssl)
                    continue;
                std::vector<std::string> records;
                for (int r = 0; r < 2 + (i / int(sources.size()) + round) % 3; ++r)
                    records.push_back(dropped_blocks(per_record, &next));
                records.push_back(dropped_blocks(per_record - 6, &next) + request);
                p->send_records(records);
                peers.push_back(std::move(p));
            }
            for (int w = 0; w < 25 && !stop.load(); ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        peers.clear();
        SSL_CTX_free(ctx);
    }
    // Rounds of `each` connections per address that send all of the request but its last byte;
    // then the last bytes of all go out at once.
    void bursts(int port, const std::vector<std::string>& sources, int each, const std::string& request)
    {
        while (!stop.load()) {
            std::vector<std::unique_ptr<TlsPeer>> peers;
            for (int i = 0; i < int(sources.size()) * each && !stop.load(); ++i) {
                auto p = std::make_unique<TlsPeer>(sources[std::size_t(i) % sources.size()].c_str(), port);
                made.fetch_add(1);
                if (p->ok() && p->send(request.substr(0, request.size() - 1)))
                    peers.push_back(std::move(p));
            }
            for (auto& p : peers)
                p->send(request.substr(request.size() - 1));
            for (int w = 0; w < 5 && !stop.load(); ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
};

// How many of 16 connections of one address, all open at once, finish their handshake and have a
// stranger's ping answered.
int places_of_address(const std::string& source, int port)
{
    std::vector<std::unique_ptr<TlsPeer>> held;
    for (int i = 0; i < 16; ++i)
        held.push_back(std::make_unique<TlsPeer>(source.c_str(), port));
    int answered = 0;
    for (auto& p : held) {
        xml doc;
        if (p->ok() && p->send(strangers_ping_bytes()) && reply_code(read_to_end(*p, 5000), &doc) > 0)
            ++answered;
    }
    return answered;
}

class GateStateTest : public ServerDefenceTest, public ::testing::WithParamInterface<GateCase> {};

// Strangers without a password fill every place with connections in one state a connection can be
// in, from 32 or 48 addresses, reconnecting at once or 100 times a second. Meanwhile a user works,
// each exchange on a connection of its own: the logged-in user's ping and catalog, a login from an
// address without a session and the logged-in user's inline upload. None is refused or closed
// (every place a stranger holds can be taken back, whatever state it is in), the server keeps a
// bounded number of threads (a margin above rest that does not grow with the places), once the
// flood ends a fresh address and a flooding one get all their places again, and SIGTERM stops the
// server under the flood.
TEST_P(GateStateTest, AUsersExchangesAreNeverRefusedForPlacesStrangersHold)
{
    const GateCase& c = GetParam();
    int addresses = 0;
    ASSERT_NO_FATAL_FAILURE(start_crowded(&addresses));
    const pid_t pid = server_.pid();
    WireUser alice{"127.0.14.1"};
    ASSERT_EQ(alice.login(port_, "alice", "secret"), 0);
    const long threads_at_rest = threads_of(pid);
    ASSERT_GT(threads_at_rest, 0);
    // The sanitizer build has half the places: half the connections of each address fill them.
    const int each = sized_for_build(c.each, (c.each + 1) / 2);

    auto flood = std::make_unique<StrangersFlood>(port_, c, each);
    std::atomic<bool> sampling{true};
    std::atomic<long> most_threads{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            most_threads.store(std::max(most_threads.load(), threads_of(pid)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Every place taken (at least 1.5 s, at most 10 s).
    auto wait_for_places_taken = [&] {
        auto t0 = std::chrono::steady_clock::now();
        while ((flood->opened() < long(c.addresses) * each || seconds_since(t0) < 1.5) && seconds_since(t0) < 10.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    wait_for_places_taken(); // before the user starts

    // Every wait on the socket is bounded far beyond what a busy machine takes: what is judged is
    // whether the exchange is answered at all.
    const int limit_ms = int(STALL_SECONDS * 1000);
    std::vector<std::string> failed;
    int tried = 0, fresh = 0;
    double longest = 0;
    for (int tick = 0; tick < sized_for_build(2, 1); ++tick) {
        xml login, env;
        make_login_request(login, "alice", "secret");
        ping_envelope(env, alice, alice.session, 0);
        struct Exchange {
            std::string what, source, bytes;
            std::size_t piece;
            int pause_ms;
        };
        std::vector<Exchange> exchanges = {
            {"the session's ping", alice.source, alice.request("ping", {}), 0, 0},
            {"the session's catalog", alice.source, alice.request("get_ledrin_catalog", {}), 0, 0},
            {"a login from a new address", "127.0.15." + std::to_string(++fresh), message_bytes(login), 0, 0},
        };
        env.set_text_h0("Envelope/Header/request/request_id", std::to_string(alice.next++).c_str());
        exchanges.push_back({"an inline upload of 256 KiB", alice.source, long_message_start(env, 256u << 10, 256u << 10),
                             8192, 5});
        for (const Exchange& e : exchanges) {
            TimedExchange t = timed_exchange(e.source, port_, e.bytes, limit_ms, e.piece, e.pause_ms);
            ++tried;
            longest = std::max(longest, t.seconds);
            if (t.code != 0)
                failed.push_back(e.what + " of tick " + std::to_string(tick) + ": code " + std::to_string(t.code) +
                                 " after " + std::to_string(t.seconds) + " s");
        }
    }
    const long threads_flooded = most_threads.load();
    const long opened = flood->opened();
    // The flood ends: every place it held is given back (a login whose peer hung up leaves the
    // login lane), to a fresh address and to one that flooded.
    // Asked again until both have all their places or the wide deadline has passed.
    flood.reset();
    int fresh_places = 0, flooder_places = 0;
    const auto flood_ended = std::chrono::steady_clock::now();
    for (;;) {
        fresh_places = places_of_address("127.0.16.1", port_);
        flooder_places = places_of_address("127.8.0.1", port_);
        if ((fresh_places == 16 && flooder_places == 16) || seconds_since(flood_ended) > 2 * STALL_SECONDS)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // SIGTERM while a flood holds the places.
    flood = std::make_unique<StrangersFlood>(port_, c, each);
    wait_for_places_taken();
    auto stop_start = std::chrono::steady_clock::now();
    int status = -1;
    server_.stop(&status);
    const double stop_seconds = seconds_since(stop_start);
    sampling.store(false);
    sampler.join();
    std::printf("%s: %zu of %d exchanges refused or closed, the longest %.3f s; %ld flooding connections; server "
                "threads %ld at rest, at most %ld flooded; afterwards places %d of 16 (fresh), %d of 16 (flooder); "
                "stopped in %.2f s\n",
                c.description, failed.size(), tried, longest, opened, threads_at_rest, threads_flooded, fresh_places,
                flooder_places, stop_seconds);
    EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
    // Connection threads serve requests that have arrived whole and never wait for a stranger's
    // bytes: a flood of strangers costs a few of them, not one per place.
    EXPECT_LE(threads_flooded, threads_at_rest + gate_threads_above_rest()) << "server threads under the flood";
    EXPECT_EQ(fresh_places, 16) << "a fresh address's places after the flood";
    EXPECT_EQ(flooder_places, 16) << "a flooding address's places after the flood";
    EXPECT_EQ(status, 0) << "SIGTERM stops the server under the flood\n" << server_.output.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(EveryState, GateStateTest, ::testing::ValuesIn(GATE_CASES),
                         [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

} // namespace
