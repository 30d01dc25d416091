#include "server/Listener.h"
#include "server/LoginLane.h"

#include "Sys/SysError.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <csignal>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace server {

namespace {

std::string ssl_error_text()
{
    unsigned long e = ERR_get_error();
    char buf[256] = "unknown TLS error";
    if (e)
        ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Opens a new file with mode 0600 for writing (replacing an old one).
FILE* create_private(const std::string& path)
{
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "w");
    if (!f)
        ::close(fd);
    return f;
}

int make_certificate(const std::string& key_file, const std::string& cert_file, std::string* error)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        unsigned char serial[16];
        BIGNUM* bn = nullptr;
        ok = RAND_bytes(serial, sizeof serial) == 1;
        serial[0] &= 0x7F;
        if (ok && (bn = BN_bin2bn(serial, sizeof serial, nullptr)) != nullptr)
            ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
        BN_free(bn);
    }
    if (ok) {
        X509_set_version(cert, 2);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("osmundel-server"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
        FILE* f = create_private(key_file);
        ok = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (f && std::fclose(f) != 0)
            ok = false;
    }
    if (ok) {
        FILE* f = create_private(cert_file);
        ok = f && PEM_write_X509(f, cert) == 1;
        if (f && std::fclose(f) != 0)
            ok = false;
    }
    if (!ok) {
        *error = "cannot create the TLS key and certificate in " + key_file + ": " + ssl_error_text();
        ::unlink(key_file.c_str());
        ::unlink(cert_file.c_str());
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok ? 0 : 1;
}

using Clock = std::chrono::steady_clock;

// Connections the loops may hold beyond the limit while the connections that gave way to them are
// not yet closed (one held by another loop or by a connection thread is shut down both ways, and
// its holder closes it when it wakes); beyond that, only a connection of the newcomer's loop gives
// way.
constexpr int OVER_LIMIT = 64;
// After the reply to a refused request: how long, and how many bytes, a loop reads and drops.
constexpr int DRAIN_MS = 2000;
constexpr uint64_t DRAIN_MAX = 8u << 20;
// The most connections a loop accepts in one turn before it reads the ones it holds.
constexpr int ACCEPT_TURN = 16;
// The longest reply (acknowledgements of dropped blocks included) made in memory for a connection
// whose address holds no live session: error replies and a login's reply are far shorter.
constexpr std::size_t REPLY_IN_MEMORY_MAX = 256u << 10;
// Connection threads for the requests of addresses without a live session beyond the logins the
// login lane holds (waiting or running).
constexpr int STRANGER_THREADS_BEYOND_LOGINS = 8;

} // namespace

// A TLS connection on a non-blocking socket as a wire stream; the bytes the event loop read
// ahead of it (prefix) come first. Every wait ends at the deadline; while the request is read, a
// stop of the server (its wake pipe) ends it as well. While the reply is written each move of
// bytes pushes the deadline the pause limit ahead, but never beyond what the minimum pace allows.
// In memory (to_memory) it never touches the socket: the request is the prefix alone and the reply
// is kept, up to a cap, for an event loop to write; a longer reply fails unless may_spill says
// otherwise (a login that opened a session: its address holds one now), and then it is written
// here (spilled).
class TlsStream : public CommMan::WireStream {
public:
    TlsStream(SSL* ssl, int fd, int wake_fd, std::string prefix)
        : ssl_(ssl), fd_(fd), wake_fd_(wake_fd), prefix_(std::move(prefix))
    {
    }

    void to_memory(std::string* out, std::size_t cap, std::function<bool()> may_spill)
    {
        memory_ = out;
        memory_cap_ = cap;
        may_spill_ = std::move(may_spill);
    }
    bool spilled() const { return spilled_; }

    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
    // From now on: no stop wake-up, at most pause_ms between two moves, and written bytes at a
    // pace of at least pace bytes per second once pause_ms have passed.
    void writing_phase(int pause_ms, uint64_t pace)
    {
        wake_fd_ = -1;
        pause_ms_ = pause_ms;
        pace_ = std::max<uint64_t>(pace, 1);
        writing_since_ = Clock::now();
        deadline_ = writing_since_ + std::chrono::milliseconds(pause_ms);
    }

    int read_some(void* data, std::size_t n, std::size_t* done, const ProgressFn&) override
    {
        if (prefix_at_ < prefix_.size()) {
            *done = std::min(n, prefix_.size() - prefix_at_);
            std::memcpy(data, prefix_.data() + prefix_at_, *done);
            prefix_at_ += *done;
            if (prefix_at_ == prefix_.size())
                std::string().swap(prefix_);
            return 0;
        }
        if (memory_) {
            *done = 0;
            return fail(err::READ);
        }
        return ahead_.read(data, n, done,
                           [&](void* to, std::size_t size, std::size_t* got) { return move(false, to, size, got); });
    }
    int write_some(const void* data, std::size_t n, std::size_t* done, const ProgressFn&) override
    {
        if (memory_) {
            *done = 0;
            if (n <= memory_cap_ - std::min(memory_cap_, memory_->size())) {
                memory_->append(static_cast<const char*>(data), n);
                *done = n;
                return 0;
            }
            if (!may_spill_ || !may_spill_())
                return fail(err::WRITE);
            std::string held;
            held.swap(*memory_);
            memory_ = nullptr;
            spilled_ = true;
            for (std::size_t at = 0; at < held.size();) {
                std::size_t moved = 0;
                if (move(true, held.data() + at, held.size() - at, &moved) != 0)
                    return 1;
                at += moved;
            }
        }
        return move(true, const_cast<void*>(data), n, done);
    }

private:
    int move(bool write, void* data, std::size_t n, std::size_t* done)
    {
        *done = 0;
        int chunk = int(std::min<std::size_t>(n, 1u << 30));
        for (;;) {
            ERR_clear_error();
            int r = write ? SSL_write(ssl_, data, chunk) : SSL_read(ssl_, data, chunk);
            if (r > 0) {
                *done = std::size_t(r);
                if (pause_ms_ > 0) {
                    if (write)
                        written_ += uint64_t(r);
                    auto pause = std::chrono::milliseconds(pause_ms_);
                    auto paced = writing_since_ + pause + std::chrono::milliseconds(written_ * 1000 / pace_);
                    deadline_ = std::min(Clock::now() + pause, paced);
                }
                return 0;
            }
            if (!wait(SSL_get_error(ssl_, r)))
                return fail(write ? err::WRITE : err::READ);
        }
    }
    static int fail(int code)
    {
        ERR_clear_error();
        set_error_code(code);
        return 1;
    }
    // Waits for what OpenSSL asked for; false on any other answer, the deadline or a stop.
    bool wait(int ssl_error)
    {
        if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE)
            return false;
        pollfd p[2] = {{fd_, short(ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0)
                return false;
            int r = ::poll(p, wake_fd_ >= 0 ? 2 : 1, int(std::min<long long>(left, 1 << 30)));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 || (wake_fd_ >= 0 && p[1].revents))
                return false;
            if (r > 0)
                return true;
        }
    }

    SSL* ssl_;
    int fd_;
    int wake_fd_;
    std::string prefix_;
    std::size_t prefix_at_ = 0;
    std::string* memory_ = nullptr;
    std::size_t memory_cap_ = 0;
    std::function<bool()> may_spill_;
    bool spilled_ = false;
    int pause_ms_ = 0;
    uint64_t pace_ = 1, written_ = 0;
    Clock::time_point writing_since_;
    Clock::time_point deadline_ = Clock::now();
    CommMan::ReadAhead ahead_;
};

namespace {

// The session id a request names (empty when none); it is not checked yet.
std::string named_session(xml& envelope)
{
    KeepErrorCode keep;
    const char* t = nullptr;
    if (envelope.get_text_ptr_h0("Envelope/Header/request/session_id", &t) != 0 || !t)
        return std::string();
    return std::string(t, strnlen(t, 64));
}

} // namespace

bool Listener::names_live_session(const std::string& peer, xml& envelope)
{
    std::string session = named_session(envelope);
    return !session.empty() && ctx_.sessions && ctx_.sessions->alive(session) &&
           ctx_.session_peers.opened_from(peer, session);
}

// What an address may send before its reply, asked both by the event loop that holds a
// connection's first bytes and by the connection thread that reads the request: detached blocks
// only while the address holds a live session; a message beyond the pre-session cap only when its
// envelope names a live session opened from that address.
class PeerGate : public BlockGate {
public:
    PeerGate(Listener& l, const std::string& peer) : l_(l), ctx_(l.ctx_), peer_(peer) {}
    int admit_block(uint64_t) override
    {
        if (holds_session())
            return 0;
        set_error_code(CODE_BAD_SESSION);
        return 1;
    }
    uint64_t message_limit() override { return uint64_t(l_.opt_.message_before_session_kb) << 10; }
    bool long_message_possible() override { return holds_session(); }
    bool admits_message(xml& envelope) override { return l_.names_live_session(peer_, envelope); }

protected:
    bool holds_session() { return l_.holds_session(peer_); }

    Listener& l_;
    ServerContext& ctx_;
    const std::string& peer_;
};

// What one handed-off connection may hold beyond that: detached blocks within the server-wide and
// the address's temporary budgets and outside the disk's reserve (each admitted block gives the
// request the block timeout, never beyond the upload timeout); a reply only while its session and
// its address are within their counts of replies being written.
class ConnectionGate : public PeerGate {
public:
    ConnectionGate(Listener& l, const std::string& peer, TlsStream& stream, Clock::time_point accepted)
        : PeerGate(l, peer), stream_(stream), accepted_(accepted)
    {
    }
    ~ConnectionGate() override
    {
        ctx_.temp_budget.release(reserved_);
        std::lock_guard<std::mutex> lock(l_.mutex_);
        if (reserved_ > 0) {
            auto it = l_.peer_temp_.find(peer_);
            if (it != l_.peer_temp_.end() && (it->second -= std::min(it->second, reserved_)) == 0)
                l_.peer_temp_.erase(it);
        }
        if (replying_) {
            if (--l_.replying_peer_[peer_] <= 0)
                l_.replying_peer_.erase(peer_);
            if (!session_.empty() && --l_.replying_session_[session_] <= 0)
                l_.replying_session_.erase(session_);
        }
    }
    int admit_block(uint64_t bytes) override
    {
        if (reserved_ == 0 && PeerGate::admit_block(bytes) != 0) {
            trace("server", "detached block from %s without a session refused", peer_.c_str());
            return 1;
        }
        if (!ctx_.temp_budget.reserve(bytes, ctx_.limits.temp_total_max)) {
            trace("server", "detached block from %s refused: temporary space in use", peer_.c_str());
            set_error_code(CODE_INTERNAL);
            return 1;
        }
        {
            std::lock_guard<std::mutex> lock(l_.mutex_);
            uint64_t& used = l_.peer_temp_[peer_];
            if (used + bytes > (uint64_t(l_.opt_.peer_temp_limit_mb) << 20)) {
                if (used == 0)
                    l_.peer_temp_.erase(peer_);
                ctx_.temp_budget.release(bytes);
                trace("server", "detached block from %s refused: the address's temporary space is in use",
                      peer_.c_str());
                set_error_code(CODE_INTERNAL);
                return 1;
            }
            used += bytes;
        }
        reserved_ += bytes;
        if (l_.temp_space_left() < bytes) {
            trace("server", "detached block from %s refused: the temporary folder's disk is nearly full",
                  peer_.c_str());
            set_error_code(err::DISK_FULL);
            return 1; // the bytes stay reserved until the connection ends; no more are admitted
        }
        auto now = Clock::now();
        stream_.set_deadline(std::min(std::max(accepted_ + std::chrono::milliseconds(l_.opt_.request_timeout_ms),
                                               now + std::chrono::milliseconds(l_.opt_.block_timeout_ms)),
                                      accepted_ + std::chrono::milliseconds(l_.opt_.upload_timeout_ms)));
        return 0;
    }
    bool admits_message(xml& envelope) override
    {
        if (PeerGate::admits_message(envelope))
            return true;
        trace("server", "a long message from %s names no live session of that address: refused", peer_.c_str());
        return false;
    }
    int admit_command(const Request& request) override
    {
        std::string session = named_session(const_cast<Request&>(request).envelope);
        std::lock_guard<std::mutex> lock(l_.mutex_);
        auto peer_it = l_.replying_peer_.find(peer_);
        auto session_it = session.empty() ? l_.replying_session_.end() : l_.replying_session_.find(session);
        if ((peer_it != l_.replying_peer_.end() && peer_it->second >= l_.opt_.replies_per_peer) ||
            (session_it != l_.replying_session_.end() && session_it->second >= l_.opt_.replies_per_session)) {
            trace("server", "request from %s refused: too many of its replies are being written", peer_.c_str());
            return CODE_INTERNAL;
        }
        ++l_.replying_peer_[peer_];
        if (!session.empty())
            ++l_.replying_session_[session];
        session_ = session;
        replying_ = true;
        return 0;
    }

private:
    TlsStream& stream_;
    Clock::time_point accepted_;
    uint64_t reserved_ = 0;
    bool replying_ = false;
    std::string session_;
};


// A connection from its accept to its close: held by an event loop (in its handshake, reading its
// request, sending a reply made in memory, or draining after a refusal) or, with no loop, by a
// connection thread (its request answered: a login waiting in the login lane, a command waiting
// for a command thread; for an address with a live session also its detached blocks stored and
// its reply written) or on its way from a thread to a loop. It is listed in its address's holder all that time, so it may give way in
// every state. Other loops read its fd, peer, loop and heard while it is listed (under mutex_).
struct Listener::Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string peer;
    Loop* loop = nullptr;    // (mutex_)
    // It gave way: its socket is shut down both ways (which wakes a loop or thread that waits on
    // it), a waiting login never runs, and whoever holds it closes it.
    std::atomic<bool> withdrawn{false};
    Clock::time_point accepted, deadline;
    // When it last earned a place: its accept, the end of its handshake, its last bytes of a
    // request (a handshake's bytes earn nothing).
    std::atomic<Clock::rep> heard{0};
    bool listed = false;     // in its holder's held (mutex_)
    bool counted = true;     // one of its address's places: it has not given way (mutex_)
    bool handshaken = false;
    bool reading = true;     // one of its address's connections before their reply (reading_)
    bool sending = false;    // a loop writes out (a reply made in memory), then ends TLS
    bool drain_after = false; // ... and then drains (the reply refused the request), else closes
    bool draining = false;   // the reply to a refusal is out: what still arrives is dropped
    Clock::time_point writing_since;
    uint64_t written = 0;
    uint64_t drained = 0;
    int refusal = 0;         // the code a request the loop refused is answered with
    std::string in;          // the request's bytes from scan on (from the start unless dropping)
    std::size_t scan = 0;    // where the next header starts in in
    bool dropping = false;   // detached blocks of an address without a live session are dropped
    uint64_t drop_left = 0;  // bytes of the current dropped block still to come
    uint64_t dropped = 0;
    bool message_admitted = false; // the reader's rule lets the message be read whole
    std::string out;         // acknowledgements, or the reply being sent, not yet written
    uint32_t events = 0;     // what epoll watches for
};

struct Listener::Loop {
    int epoll = -1;
    int wake = -1;           // an eventfd: connections wait in inbox
    SSL_CTX* tls = nullptr;
    std::unordered_map<int, std::unique_ptr<Conn>> conns;
    std::vector<std::unique_ptr<Conn>> inbox; // passed by connection threads to drain (mutex_)
    std::thread thread;
};

int ensure_certificate(const std::string& dir, std::string* fingerprint, std::string* error)
{
    std::string key_file = dir + "/server.key", cert_file = dir + "/server.crt";
    if ((!exists(key_file) || !exists(cert_file)) && make_certificate(key_file, cert_file, error) != 0)
        return 1;
    FILE* f = std::fopen(cert_file.c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) {
        X509_free(cert);
        *error = "cannot read the certificate " + cert_file;
        return 1;
    }
    X509_free(cert);
    static const char hex[] = "0123456789ABCDEF";
    fingerprint->clear();
    for (unsigned i = 0; i < len; ++i) {
        if (i)
            *fingerprint += ':';
        *fingerprint += hex[md[i] >> 4];
        *fingerprint += hex[md[i] & 15];
    }
    return 0;
}

Listener::Listener(ServerContext& ctx, ListenerOptions options) : ctx_(ctx), opt_(std::move(options)) {}

Listener::~Listener()
{
    stop();
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
    for (TlsGroup& g : tls_) {
        SSL_CTX_free(g.tls);
        OSSL_LIB_CTX_free(g.lib);
    }
}

namespace {

// A server TLS context in the library context lib (null: the process's own).
SSL_CTX* new_server_context(OSSL_LIB_CTX* lib, const std::string& key_file, const std::string& cert_file)
{
    SSL_CTX* tls = SSL_CTX_new_ex(lib, nullptr, TLS_server_method());
    if (!tls || SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_file(tls, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls) != 1) {
        SSL_CTX_free(tls);
        return nullptr;
    }
    SSL_CTX_set_options(tls, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);
    // TLS 1.3 tickets are not sent at the end of the handshake but with the reply, one per
    // answered request (serve).
    SSL_CTX_set_num_tickets(tls, 0);
    // Records are read as far as they have arrived, not header and body in two calls; every
    // wait for the socket comes only after SSL_read asked for more.
    SSL_CTX_set_read_ahead(tls, 1);
    return tls;
}

} // namespace

int Listener::open(const std::string& key_file, const std::string& cert_file, std::string* error)
{
    // One TLS context per event loop, each in a library context of its own: handshakes on
    // different loops share none of the TLS library's tables, locks and counters. All contexts
    // take the first one's ticket keys, so any of them resumes any session. One loop per two
    // processors (two at least, eight at most).
    unsigned groups = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    unsigned char ticket_keys[80];
    for (unsigned i = 0; i < groups; ++i) {
        TlsGroup g;
        if (i > 0 && !(g.lib = OSSL_LIB_CTX_new()))
            break; // fewer groups
        g.tls = new_server_context(g.lib, key_file, cert_file);
        bool keys_ok = g.tls && (i == 0 ? SSL_CTX_get_tlsext_ticket_keys(g.tls, ticket_keys, sizeof ticket_keys)
                                        : SSL_CTX_set_tlsext_ticket_keys(g.tls, ticket_keys, sizeof ticket_keys)) == 1;
        if (!keys_ok) {
            std::string reason = ssl_error_text();
            SSL_CTX_free(g.tls);
            OSSL_LIB_CTX_free(g.lib);
            if (i == 0) {
                *error = "cannot set up TLS: " + reason;
                return 1;
            }
            break;
        }
        tls_.push_back(g);
    }
    OPENSSL_cleanse(ticket_keys, sizeof ticket_keys);
    // A connection that gave way is shut down both ways while its thread may still write to it:
    // the write fails instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "cannot create a pipe";
        return 1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(opt_.port));
    if (::inet_pton(AF_INET, opt_.address.c_str(), &sa.sin_addr) != 1) {
        *error = "invalid listening address " + opt_.address;
        return 1;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (listen_fd_ < 0 || ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 1024) != 0) {
        *error = "cannot listen on " + opt_.address + ":" + std::to_string(opt_.port) + ": " + std::strerror(errno);
        return 1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    bound_port_ = ntohs(sa.sin_port);
    return 0;
}

void Listener::stop()
{
    stopping_.store(true);
    if (wake_[1] >= 0) {
        char c = 1;
        ssize_t ignored = ::write(wake_[1], &c, 1);
        (void)ignored;
    }
}

int Listener::stranger_thread_cap(std::size_t login_capacity)
{
    return int(login_capacity) + STRANGER_THREADS_BEYOND_LOGINS;
}

void Listener::run()
{
    stranger_cap_ = stranger_thread_cap(ctx_.logins ? ctx_.logins->capacity() : 0);
    for (int i = 0; i < opt_.threads; ++i)
        threads_.emplace_back([this] { worker(); });
    for (TlsGroup& g : tls_) {
        auto loop = std::make_unique<Loop>();
        loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        loop->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        loop->tls = g.tls;
        if (loop->epoll < 0 || loop->wake < 0) {
            if (loop->epoll >= 0)
                ::close(loop->epoll);
            if (loop->wake >= 0)
                ::close(loop->wake);
            break;
        }
        loops_.push_back(std::move(loop));
    }
    // Every loop is in loops_ before any starts.
    std::size_t started = 0;
    for (auto& l : loops_) {
        try {
            l->thread = std::thread([this, raw = l.get()] { event_loop(*raw); });
            ++started;
        } catch (const std::system_error&) {
            break;
        }
    }
    if (started == 0) {
        trace_error("server", "no event loop could be started");
        stop();
    }
    pollfd p{wake_[0], POLLIN, 0};
    while (!stopping_.load())
        ::poll(&p, 1, 1000);
    for (auto& l : loops_)
        if (l->thread.joinable())
            l->thread.join();
    ::shutdown(listen_fd_, SHUT_RDWR);
    std::unique_lock<std::mutex> lock(mutex_);
    handoff_cv_.notify_all();
    stranger_cv_.notify_all();
    idle_cv_.wait(lock, [&] { return connections_ == 0 && serving_threads_ == 0; });
    cv_.notify_all();
    lock.unlock();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    for (auto& l : loops_) {
        ::close(l->epoll);
        ::close(l->wake);
    }
    loops_.clear();
}

void Listener::event_loop(Loop& loop)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.events = EPOLLIN;
    ev.data.fd = wake_[0];
    ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, wake_[0], &ev);
    ev.data.fd = loop.wake;
    ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.wake, &ev);
    auto next_sweep = Clock::now();
    epoll_event events[128];
    while (!stopping_.load()) {
        int n = ::epoll_wait(loop.epoll, events, 128, 100);
        // The connections held are read first (a connection another loop shut down is closed
        // here), then the newcomers are seen to.
        bool newcomers = false;
        for (int i = 0; i < n && !stopping_.load(); ++i) {
            int fd = events[i].data.fd;
            if (fd == wake_[0])
                continue;
            if (fd == listen_fd_) {
                newcomers = true;
                continue;
            }
            if (fd == loop.wake) {
                adopt(loop);
                continue;
            }
            auto it = loop.conns.find(fd);
            if (it == loop.conns.end())
                continue;
            if (it->second->withdrawn.load())
                close_conn(loop, fd); // it gave way to a newcomer of another loop
            else
                advance(loop, *it->second);
        }
        if (newcomers && !stopping_.load())
            accept_turn(loop);
        auto now = Clock::now();
        if (now >= next_sweep) {
            next_sweep = now + std::chrono::milliseconds(100);
            std::vector<int> late;
            for (auto& [fd, c] : loop.conns)
                if (now >= c->deadline)
                    late.push_back(fd);
            for (int fd : late)
                close_conn(loop, fd);
        }
    }
    adopt(loop); // a connection thread passes no more once stopping_ is set (pass_to_loop)
    std::vector<int> all;
    for (auto& [fd, c] : loop.conns)
        all.push_back(fd);
    for (int fd : all)
        close_conn(loop, fd);
}

void Listener::adopt(Loop& loop)
{
    uint64_t count = 0;
    ssize_t ignored = ::read(loop.wake, &count, sizeof count);
    (void)ignored;
    std::vector<std::unique_ptr<Conn>> arrived;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        arrived.swap(loop.inbox);
        for (auto& c : arrived)
            c->loop = &loop;
    }
    for (auto& c : arrived) {
        int fd = c->fd;
        epoll_event ev{};
        ev.events = c->events = c->sending ? EPOLLOUT : EPOLLIN;
        ev.data.fd = fd;
        bool watched = ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
        loop.conns.emplace(fd, std::move(c));
        if (!watched || loop.conns[fd]->withdrawn.load())
            close_conn(loop, fd);
    }
}

void Listener::accept_turn(Loop& loop)
{
    // A few at a time, at most a quarter of the loop's share of the places: under a flood of
    // connections the loop reads those it holds between two turns (the listening socket stays
    // ready for the next turn), and a turn never replaces all it holds before it has read them.
    const int turn = std::clamp(opt_.max_connections / (4 * int(loops_.size())), 1, ACCEPT_TURN);
    for (int taken = 0; taken < turn; ++taken) {
        // One loop at a time takes a connection and counts it: connections are counted in the
        // order they came, so an address's first ones are the ones it keeps.
        std::unique_lock<std::mutex> in_order(accept_lock_);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // no spinning while out of descriptors
            return;
        }
        char addr[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        bool full = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            int& reading = reading_[addr];
            if (stopping_.load() || reading >= opt_.max_per_peer) {
                if (reading == 0)
                    reading_.erase(addr);
                ::close(fd); // beyond the address's share
                continue;
            }
            full = connections_ >= opt_.max_connections;
            if (!full) {
                ++reading;
                ++connections_;
                place_taken(addr);
            } else if (reading == 0) {
                reading_.erase(addr);
            }
        }
        if (full) {
            // All places are taken: a connection of the address that holds the most gives way
            // (yielder), or the newcomer is closed. One of another loop is shut down here and
            // closed by its loop; while too many of those are pending, only one of this loop may.
            Conn* yielding = nullptr;
            bool withdrawn = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const bool slack = connections_ < opt_.max_connections + OVER_LIMIT;
                int& reading = reading_[addr];
                if (reading < opt_.max_per_peer)
                    yielding = yielder(addr, slack ? nullptr : &loop);
                if (!yielding) {
                    if (reading == 0)
                        reading_.erase(addr);
                    ::close(fd);
                    continue;
                }
                trace("server", "all connections taken: the longest silent of %s makes way for %s",
                      yielding->peer.c_str(), addr);
                list_conn(*yielding, false);
                yielding->counted = false;
                place_left(yielding->peer);
                if (yielding->loop != &loop) {
                    // Held by another loop, by a connection thread (a login waiting for its turn
                    // never runs), or on its way to a loop; listed until now, so still open. Shut
                    // down both ways, it wakes its holder whatever that waits for (bytes, room to
                    // write, its turn), and the holder closes it.
                    yielding->withdrawn.store(true);
                    ::shutdown(yielding->fd, SHUT_RDWR);
                    withdrawn = !yielding->loop;
                    yielding = nullptr;
                }
                ++reading;
                ++connections_;
                place_taken(addr);
            }
            if (yielding)
                close_conn(loop, yielding->fd);
            if (withdrawn && ctx_.logins)
                ctx_.logins->wake();
        }
        // The accept lock is held until the connection is listed in its address's holder:
        // another loop that finds all places taken must see it.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->peer = addr;
        c->loop = &loop;
        c->accepted = Clock::now();
        c->heard.store(c->accepted.time_since_epoch().count());
        c->deadline = c->accepted + std::chrono::milliseconds(opt_.idle_timeout_ms);
        c->ssl = SSL_new(loop.tls);
        epoll_event ev{};
        ev.events = c->events = EPOLLIN;
        ev.data.fd = fd;
        if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1 || ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ERR_clear_error();
            SSL_free(c->ssl);
            ::close(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            reading_done_locked(addr);
            place_left(addr);
            --connections_;
            idle_cv_.notify_all();
            continue;
        }
        SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        Conn& held = *c;
        loop.conns.emplace(fd, std::move(c));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            list_conn(held, true);
        }
        in_order.unlock();
        // Its first flight is often here already: the handshake moves on before the next newcomer.
        advance(loop, held);
    }
}

bool Listener::holds_session(const std::string& peer)
{
    return ctx_.sessions && ctx_.session_peers.any_alive(peer, *ctx_.sessions);
}

void Listener::rank(const std::string& addr, const Holder& h, bool in)
{
    if (h.held.empty())
        return;
    if (in)
        ranking_.emplace(h.places, addr);
    else
        ranking_.erase({h.places, addr});
}

void Listener::place_taken(const std::string& addr)
{
    Holder& h = holders_[addr];
    rank(addr, h, false);
    ++h.places;
    rank(addr, h, true);
}

void Listener::place_left(const std::string& addr)
{
    auto it = holders_.find(addr);
    if (it == holders_.end())
        return;
    rank(addr, it->second, false);
    --it->second.places;
    rank(addr, it->second, true);
    if (it->second.places <= 0 && it->second.held.empty())
        holders_.erase(it);
}

void Listener::list_conn(Conn& c, bool may_give_way)
{
    if (c.listed == may_give_way)
        return;
    Holder& h = holders_[c.peer];
    rank(c.peer, h, false);
    if (may_give_way)
        h.held.push_back(&c);
    else
        std::erase(h.held, &c);
    c.listed = may_give_way;
    rank(c.peer, h, true);
    if (h.places <= 0 && h.held.empty())
        holders_.erase(c.peer);
}

namespace {

// Of the connections that may give way, the one silent the longest (only one of the loop `only`
// when not null); null when none.
template <class ConnT, class LoopT>
ConnT* longest_silent(const std::vector<ConnT*>& held, const LoopT* only)
{
    ConnT* silent = nullptr;
    for (ConnT* c : held)
        if ((!only || c->loop == only) && (!silent || c->heard.load() < silent->heard.load()))
            silent = c;
    return silent;
}

} // namespace

Listener::Conn* Listener::yielder(const std::string& addr, const Loop* only)
{
    auto mine = holders_.find(addr);
    const int places = mine == holders_.end() ? 0 : mine->second.places;
    int newcomer_session = -1; // not asked yet
    // From the address that holds the most places down to those that hold one more than addr's.
    for (auto it = ranking_.rbegin(); it != ranking_.rend() && it->first > places; ++it) {
        Conn* silent = longest_silent(holders_[it->second].held, only);
        if (!silent)
            continue;
        if (holds_session(it->second)) {
            if (newcomer_session < 0)
                newcomer_session = holds_session(addr) ? 1 : 0;
            if (newcomer_session == 0)
                continue;
        }
        return silent;
    }
    // No other address holds more: the newcomer takes the place of its own address's connection
    // silent the longest, if it has one, and of no one else's.
    return mine == holders_.end() ? nullptr : longest_silent(mine->second.held, only);
}

void Listener::close_conn(Loop& loop, int fd)
{
    auto it = loop.conns.find(fd);
    if (it == loop.conns.end())
        return;
    std::unique_ptr<Conn> c = std::move(it->second);
    loop.conns.erase(it);
    ::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, fd, nullptr);
    finish(std::move(c)); // the map's key is the connection's fd
}

Listener::Step Listener::consume(Conn& c)
{
    KeepErrorCode keep; // the loop's checks leave the thread's error code as it was
    for (;;) {
        if (c.drop_left > 0) {
            std::size_t take = std::size_t(std::min<uint64_t>(c.drop_left, c.in.size() - c.scan));
            c.scan += take;
            c.drop_left -= take;
            if (c.drop_left > 0) {
                c.in.erase(0, c.scan);
                c.scan = 0;
                return Step::WAIT;
            }
            c.out += ACK_HEADER;
            continue;
        }
        // Only a header's length is searched: the message after it may be long.
        std::size_t end = std::string_view(c.in).substr(c.scan, HEADER_MAX).find("\r\n\r\n");
        if (end != std::string::npos)
            end += c.scan;
        if (end == std::string::npos) {
            if (c.in.size() - c.scan >= HEADER_MAX) {
                c.refusal = CODE_INVALID_REQUEST; // no header within its longest length
                return Step::REFUSE;
            }
            if (c.dropping) {
                c.in.erase(0, c.scan);
                c.scan = 0;
            }
            return Step::WAIT;
        }
        // A header that cannot start a request (however short: its empty line ends it) is
        // answered now; no thread waits for bytes that would complete it.
        WireHeader h;
        if (parse_request_header(std::string_view(c.in).substr(c.scan, end + 4 - c.scan), &h) != 0) {
            c.refusal = CODE_INVALID_REQUEST;
            return Step::REFUSE;
        }
        PeerGate gate(*this, c.peer);
        if (h.is_block) {
            if (!c.dropping && gate.admit_block(h.content_length) == 0)
                return Step::HAND_OFF; // stored as it arrives, on a connection thread
            c.dropping = true;
            if (h.content_length == 0 || h.content_length > BLOCK_MAX ||
                c.dropped + h.content_length > ctx_.limits.detached_total_max) {
                c.refusal = CODE_BAD_SESSION;
                return Step::REFUSE;
            }
            c.scan = end + 4;
            c.drop_left = h.content_length;
            c.dropped += h.content_length;
            continue;
        }
        // The reader's rule, asked before more of the message is held (the reader asks again).
        std::string_view arrived = std::string_view(c.in).substr(end + 4);
        if (!c.message_admitted) {
            xml envelope;
            switch (may_read_message(h, ctx_.limits, &gate, arrived, &envelope)) {
            case MessageRead::ENVELOPE:
                return Step::WAIT;
            case MessageRead::READ:
                c.message_admitted = true;
                break;
            default:
                // Refused by the reader's rule, with the rest unread (blocks dropped: the
                // session's code).
                c.refusal = c.dropping ? CODE_BAD_SESSION : get_error_code();
                return Step::REFUSE;
            }
        }
        if (arrived.size() < h.content_length)
            return Step::WAIT;
        if (c.dropping) {
            c.refusal = CODE_BAD_SESSION; // its blocks were dropped: answered without the command
            return Step::REFUSE;
        }
        return Step::HAND_OFF;
    }
}

void Listener::watch(Loop& loop, Conn& c, uint32_t events)
{
    if (c.events == events)
        return;
    epoll_event ev{};
    ev.events = c.events = events;
    ev.data.fd = c.fd;
    ::epoll_ctl(loop.epoll, EPOLL_CTL_MOD, c.fd, &ev);
}

void Listener::advance(Loop& loop, Conn& c)
{
    // What OpenSSL asks for next: the socket readable or writable; false: the connection failed.
    auto wants = [&](int r) {
        int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ)
            watch(loop, c, EPOLLIN);
        else if (e == SSL_ERROR_WANT_WRITE)
            watch(loop, c, EPOLLOUT);
        else
            return false;
        return true;
    };
    if (c.sending) {
        send_reply(loop, c, wants);
        return;
    }
    if (c.draining) {
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0 || (c.drained += uint64_t(n)) >= DRAIN_MAX) {
                close_conn(loop, c.fd);
                return;
            }
        }
    }
    ERR_clear_error();
    if (!c.handshaken) {
        int r = SSL_accept(c.ssl);
        if (r != 1) {
            if (!wants(r))
                close_conn(loop, c.fd);
            return;
        }
        c.handshaken = true;
        c.heard.store(Clock::now().time_since_epoch().count());
        c.deadline = c.accepted + std::chrono::milliseconds(opt_.request_timeout_ms);
    }
    for (;;) {
        while (!c.out.empty()) {
            int r = SSL_write(c.ssl, c.out.data(), int(c.out.size()));
            if (r <= 0) {
                if (!wants(r))
                    close_conn(loop, c.fd);
                return;
            }
            c.out.erase(0, std::size_t(r));
        }
        char buf[16384];
        int r = SSL_read(c.ssl, buf, sizeof buf);
        if (r <= 0) {
            if (!wants(r))
                close_conn(loop, c.fd);
            return;
        }
        c.in.append(buf, std::size_t(r));
        c.heard.store(Clock::now().time_since_epoch().count());
        Step step = consume(c);
        if (step == Step::REFUSE) {
            refuse(loop, c);
            return;
        }
        if (step == Step::HAND_OFF) {
            hand_off(loop, c.fd);
            return;
        }
    }
}

void Listener::refuse(Loop& loop, Conn& c)
{
    if (c.dropping)
        trace("server", "detached blocks from %s without a session dropped", c.peer.c_str());
    std::string().swap(c.in);
    c.scan = 0;
    // The refusal's reply, behind the acknowledgements not yet written, made here: no command
    // runs and nothing more is read.
    TlsStream stream(c.ssl, c.fd, -1, std::string());
    stream.to_memory(&c.out, REPLY_IN_MEMORY_MAX, nullptr);
    {
        KeepErrorCode keep;
        if (serve_exchange(ctx_, stream, c.peer, nullptr, nullptr, c.refusal) != 0) {
            close_conn(loop, c.fd);
            return;
        }
    }
    if (c.reading) {
        reading_done(c.peer);
        c.reading = false;
    }
    start_sending(c, true);
    watch(loop, c, EPOLLOUT);
    advance(loop, c);
}

void Listener::start_sending(Conn& c, bool drain_after)
{
    c.sending = true;
    c.drain_after = drain_after;
    c.written = 0;
    c.writing_since = Clock::now();
    c.deadline = c.writing_since + std::chrono::milliseconds(opt_.read_timeout_ms);
    // The reply, the closing alert (and a login's ticket) leave together.
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
}

void Listener::send_reply(Loop& loop, Conn& c, const std::function<bool(int)>& wants)
{
    // Each move of bytes pushes the deadline the pause limit ahead, never beyond the minimum pace.
    const auto pause = std::chrono::milliseconds(opt_.read_timeout_ms);
    const uint64_t pace = std::max<uint64_t>(uint64_t(opt_.reply_pace_kb) << 10, 1);
    ERR_clear_error();
    while (!c.out.empty()) {
        int r = SSL_write(c.ssl, c.out.data(), int(std::min<std::size_t>(c.out.size(), 1u << 30)));
        if (r <= 0) {
            if (!wants(r))
                close_conn(loop, c.fd);
            return;
        }
        c.out.erase(0, std::size_t(r));
        c.written += uint64_t(r);
        c.deadline = std::min(Clock::now() + pause,
                              c.writing_since + pause + std::chrono::milliseconds(c.written * 1000 / pace));
    }
    std::string().swap(c.out);
    ERR_clear_error();
    int r = SSL_shutdown(c.ssl);
    if (r < 0 && SSL_get_error(c.ssl, r) == SSL_ERROR_WANT_WRITE) {
        watch(loop, c, EPOLLOUT);
        return;
    }
    int zero = 0;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
    c.sending = false;
    if (r < 0 || !c.drain_after) {
        close_conn(loop, c.fd);
        return;
    }
    start_draining(c);
    watch(loop, c, EPOLLIN);
}

void Listener::start_draining(Conn& c)
{
    ERR_clear_error();
    SSL_free(c.ssl);
    c.ssl = nullptr;
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.deadline = Clock::now() + std::chrono::milliseconds(DRAIN_MS);
}

void Listener::hand_off(Loop& loop, int fd)
{
    auto it = loop.conns.find(fd);
    std::unique_ptr<Conn> c = std::move(it->second);
    loop.conns.erase(it);
    ::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, fd, nullptr);
    Handoff h;
    h.peer = c->peer;
    h.prefix = c->in.substr(c->scan);
    std::string().swap(c->in);
    h.acks = std::move(c->out);
    h.in_memory = !holds_session(h.peer);
    std::lock_guard<std::mutex> lock(mutex_);
    // Served now, and still listed: it may give way on its thread as it could in the loop.
    c->loop = nullptr;
    h.conn = std::move(c);
    const bool strangers = h.in_memory;
    std::deque<Handoff>& queue = strangers ? stranger_handoffs_ : handoffs_;
    queue.push_back(std::move(h));
    if (int(queue.size()) > (strangers ? stranger_waiting_ : waiting_threads_) &&
        (!strangers || stranger_threads_ < stranger_cap_)) {
        try {
            std::thread([this, strangers] { serve_loop(strangers); }).detach();
            ++serving_threads_;
            if (strangers)
                ++stranger_threads_;
        } catch (const std::system_error&) {
            // served by a connection thread once one is free
        }
    }
    (strangers ? stranger_cv_ : handoff_cv_).notify_one();
}

void Listener::serve_loop(bool strangers)
{
    std::deque<Handoff>& queue = strangers ? stranger_handoffs_ : handoffs_;
    std::condition_variable& cv = strangers ? stranger_cv_ : handoff_cv_;
    int& waiting = strangers ? stranger_waiting_ : waiting_threads_;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++waiting;
        // Kept a while for the next connections; gone when the server stops.
        bool woken = cv.wait_for(lock, std::chrono::seconds(30), [&] { return !queue.empty() || stopping_.load(); });
        --waiting;
        if (queue.empty()) {
            if (!woken || stopping_.load()) {
                // The thread's state in the TLS library (per context) goes now, while the listener
                // still waits for it: once it stops counting, run() returns and the contexts are
                // freed, and a thread that still held state in them would crash as it ends.
                OPENSSL_thread_stop();
                --serving_threads_;
                if (strangers)
                    --stranger_threads_;
                idle_cv_.notify_all();
                return;
            }
            continue;
        }
        Handoff h = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        serve(h);
        lock.lock();
    }
}

void Listener::finish(std::unique_ptr<Conn> c)
{
    {
        // Out of its holder before its fd is closed: no other loop shuts down a reused fd.
        std::lock_guard<std::mutex> lock(mutex_);
        list_conn(*c, false);
    }
    ERR_clear_error();
    SSL_free(c->ssl);
    ::close(c->fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (c->reading)
        reading_done_locked(c->peer);
    if (c->counted)
        place_left(c->peer);
    --connections_;
    idle_cv_.notify_all();
}

void Listener::pass_to_loop(std::unique_ptr<Conn> c)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_.load() || loops_.empty() || c->withdrawn.load()) {
        lock.unlock();
        finish(std::move(c));
        return;
    }
    Loop& loop = *loops_[std::size_t(c->fd) % loops_.size()];
    loop.inbox.push_back(std::move(c));
    lock.unlock();
    uint64_t one = 1;
    ssize_t ignored = ::write(loop.wake, &one, sizeof one);
    (void)ignored;
}

void Listener::worker()
{
    for (;;) {
        std::function<void()> command;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return !commands_.empty() || (stopping_.load() && connections_ == 0); });
            if (commands_.empty())
                return;
            command = std::move(commands_.front());
            commands_.pop_front();
        }
        command();
    }
}

void Listener::run_command(const std::function<void()>& command)
{
    std::mutex done_lock;
    std::condition_variable done_cv;
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back([&] {
            command();
            std::lock_guard<std::mutex> guard(done_lock);
            done = true;
            done_cv.notify_one();
        });
        cv_.notify_one();
    }
    std::unique_lock<std::mutex> wait(done_lock);
    done_cv.wait(wait, [&] { return done; });
}

void Listener::reading_done(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reading_done_locked(peer);
}

void Listener::reading_done_locked(const std::string& peer)
{
    auto it = reading_.find(peer);
    if (it != reading_.end() && --it->second <= 0)
        reading_.erase(it);
}

uint64_t Listener::temp_space_left()
{
    struct statvfs fs {};
    if (ctx_.temp_dir.empty() || ::statvfs(ctx_.temp_dir.c_str(), &fs) != 0)
        return UINT64_MAX;
    uint64_t free = uint64_t(fs.f_bavail) * fs.f_frsize;
    uint64_t reserve = opt_.temp_reserve_mb > 0
                           ? uint64_t(opt_.temp_reserve_mb) << 20
                           : std::min<uint64_t>(uint64_t(fs.f_blocks) * fs.f_frsize / 20, uint64_t(1) << 30);
    return free > reserve ? free - reserve : 0;
}

void Listener::serve(Handoff& h)
{
    std::unique_ptr<Conn> conn = std::move(h.conn);
    int fd = conn->fd;
    SSL* ssl = conn->ssl;
    const std::string peer = h.peer;
    int one = 1;
    auto end_reading = [&] {
        if (conn->reading)
            reading_done(peer);
        conn->reading = false;
    };
    // An address without a live session sent its whole request to the loop (no detached block is
    // admitted from it): its reply is made in memory and written by a loop, so no thread waits
    // for a stranger that does not read. A live session's exchange is read and written here.
    const bool in_memory = h.in_memory;
    std::string reply;
    TlsStream stream(ssl, fd, wake_[0], std::move(h.prefix));
    stream.set_deadline(conn->accepted + std::chrono::milliseconds(opt_.request_timeout_ms));
    if (in_memory) {
        reply.swap(h.acks);
        // A reply beyond the cap (a login's catalog) is written here only when its address holds
        // a live session now: it was bought with a password.
        stream.to_memory(&reply, REPLY_IN_MEMORY_MAX, [this, &peer] { return holds_session(peer); });
    }
    int rc = 1;
    bool refused = false;
    // Acknowledgements of dropped blocks the loop could not write yet go first.
    if (h.acks.empty() || CommMan::_write(stream, h.acks.data(), h.acks.size(), nullptr) == 0) {
        ConnectionGate gate(*this, peer, stream, conn->accepted);
        // Once the request is read, the command runs on a command thread (a quick one right
        // here) and the reply is written with the pause limit and the minimum pace.
        bool corked = false;
        auto command = [&](const std::function<void()>& run, CommandKind kind) {
            // A connection that gave way runs no command and gets no reply.
            const bool gone = conn->withdrawn.load();
            if (gone) {
                ::shutdown(fd, SHUT_RDWR);
            } else if (run && kind == CommandKind::QUICK) {
                // A quick command's reply is small and nothing is read after it: the ticket, the
                // reply and the closing alert are held back and leave in one segment.
                if (!in_memory)
                    corked = ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0;
                run();
            } else if (run && kind == CommandKind::LOGIN && ctx_.logins) {
                // While it waits for its address's turn its place may be given up like any
                // other: a stranger's logins queued behind their delays hold no place a user
                // needs. One that gave way never runs and gets no reply.
                // One whose peer hung up leaves the lane as well.
                auto hung_up = [fd] {
                    pollfd p{fd, POLLRDHUP, 0};
                    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
                };
                if (!ctx_.logins->run(peer, run, &conn->withdrawn, hung_up))
                    ::shutdown(fd, SHUT_RDWR);
            } else if (run) {
                run_command(run);
            }
            // The request counts against its address's share until it is answered: queued
            // requests of one address cannot crowd out the others.
            end_reading();
            refused = !run;
            // The session ticket goes out with the reply (TLS 1.3): the client is woken once.
            if (run && !gone)
                SSL_new_session_ticket(ssl);
            stream.writing_phase(opt_.read_timeout_ms, uint64_t(opt_.reply_pace_kb) << 10);
        };
        rc = serve_exchange(ctx_, stream, peer, &gate, command, 0);
        if (rc == 0 && (!in_memory || stream.spilled()))
            SSL_shutdown(ssl);
        if (corked) {
            int zero = 0;
            ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
        }
    }
    end_reading();
    if (rc == 0 && in_memory && !stream.spilled()) {
        conn->out = std::move(reply);
        start_sending(*conn, refused);
        pass_to_loop(std::move(conn));
    } else if (rc == 0 && refused) {
        start_draining(*conn);
        pass_to_loop(std::move(conn));
    } else {
        finish(std::move(conn));
    }
}

} // namespace server
