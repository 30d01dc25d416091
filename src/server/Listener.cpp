#include "server/Listener.h"
#include "server/LoginLane.h"

#include "Sys/SysError.h"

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
#include <poll.h>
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

// A TLS connection on a non-blocking socket as a wire stream. Every wait ends at the deadline;
// while the request is read, a stop of the server (its wake pipe) ends it as well. With a pause
// limit each move of bytes pushes the deadline that far ahead.
class TlsStream : public CommMan::WireStream {
public:
    TlsStream(SSL* ssl, int fd, int wake_fd) : ssl_(ssl), fd_(fd), wake_fd_(wake_fd) {}

    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
    void extend(int ms) { deadline_ += std::chrono::milliseconds(ms); }
    // From now on: no stop wake-up, and at most pause_ms between two moves.
    void writing_phase(int pause_ms)
    {
        wake_fd_ = -1;
        pause_ms_ = pause_ms;
        deadline_ = Clock::now() + std::chrono::milliseconds(pause_ms);
    }

    // The handshake; 0 when it completed before the deadline.
    int accept()
    {
        for (;;) {
            ERR_clear_error();
            int r = SSL_accept(ssl_);
            if (r == 1)
                return 0;
            if (!wait(SSL_get_error(ssl_, r)))
                return fail(err::READ);
        }
    }
    int read_some(void* data, std::size_t n, std::size_t* done, const ProgressFn&) override
    {
        return ahead_.read(data, n, done,
                           [&](void* to, std::size_t size, std::size_t* got) { return move(false, to, size, got); });
    }
    int write_some(const void* data, std::size_t n, std::size_t* done, const ProgressFn&) override
    {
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
                if (pause_ms_ > 0)
                    deadline_ = Clock::now() + std::chrono::milliseconds(pause_ms_);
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
    int pause_ms_ = 0;
    Clock::time_point deadline_ = Clock::now();
    CommMan::ReadAhead ahead_;
};

// Admits the detached blocks of one connection: the peer must hold a live session, the bytes
// must fit the server-wide budget (given back when the connection ends), and each block earns
// the stream more time.
class ConnectionGate : public BlockGate {
public:
    ConnectionGate(ServerContext& ctx, const std::string& peer, TlsStream& stream, int block_ms)
        : ctx_(ctx), peer_(peer), stream_(stream), block_ms_(block_ms)
    {
    }
    ~ConnectionGate() override { ctx_.temp_budget.release(reserved_); }
    int admit_block(uint64_t bytes) override
    {
        if (reserved_ == 0 && (!ctx_.sessions || !ctx_.session_peers.any_alive(peer_, *ctx_.sessions))) {
            trace("server", "detached block from %s without a session refused", peer_.c_str());
            set_error_code(CODE_BAD_SESSION);
            return 1;
        }
        if (!ctx_.temp_budget.reserve(bytes, ctx_.limits.temp_total_max)) {
            trace("server", "detached block from %s refused: temporary space in use", peer_.c_str());
            set_error_code(CODE_INTERNAL);
            return 1;
        }
        reserved_ += bytes;
        stream_.extend(block_ms_);
        return 0;
    }

private:
    ServerContext& ctx_;
    const std::string& peer_;
    TlsStream& stream_;
    int block_ms_;
    uint64_t reserved_ = 0;
};

// After the reply to a refused request: the peer may still be sending what was not read. Closing
// now could reset the connection before the peer has read the reply, so the rest is read and
// dropped for a short while first.
void drain(int fd)
{
    ::shutdown(fd, SHUT_WR);
    auto until = Clock::now() + std::chrono::milliseconds(2000);
    char buf[16384];
    for (std::size_t total = 0; total < (8u << 20);) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
            return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        total += std::size_t(n);
    }
}

} // namespace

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
    // One TLS context per group of connection threads, each in a library context of its own:
    // handshakes on different groups share none of the TLS library's tables, locks and counters.
    // All contexts take the first one's ticket keys, so any of them resumes any session.
    // Two groups per processor: threads that run at once rarely share a group.
    unsigned groups = std::clamp(2 * std::thread::hardware_concurrency(), 2u, 32u);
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
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (listen_fd_ < 0 || ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 128) != 0) {
        *error = "cannot listen on " + opt_.address + ":" + std::to_string(opt_.port) + ": " + std::strerror(errno);
        return 1;
    }
    // Connection threads wait in accept; one that waited this long without a connection ends
    // (unless it is the last one).
    timeval idle{30, 0};
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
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

void Listener::run()
{
    for (int i = 0; i < opt_.threads; ++i)
        threads_.emplace_back([this] { worker(); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        start_serving_thread();
    }
    // The connection threads accept for themselves; this thread waits for the stop and, should
    // no thread be waiting in accept (one could not be started), starts one again.
    pollfd p{wake_[0], POLLIN, 0};
    while (!stopping_.load()) {
        ::poll(&p, 1, 1000);
        std::lock_guard<std::mutex> lock(mutex_);
        if (accepting_ == 0 && !stopping_.load())
            start_serving_thread();
    }
    // Threads blocked in accept return once the socket is shut down.
    ::shutdown(listen_fd_, SHUT_RDWR);
    std::unique_lock<std::mutex> lock(mutex_);
    idle_cv_.wait(lock, [&] { return connections_ == 0 && serving_threads_ == 0; });
    cv_.notify_all();
    lock.unlock();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
}

bool Listener::start_serving_thread()
{
    try {
        std::thread([this] { serve_loop(); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    ++serving_threads_;
    ++accepting_; // counted at once, so that no second thread is started for it
    return true;
}

void Listener::serve_loop()
{
    SSL_CTX* tls = tls_[next_group_.fetch_add(1) % tls_.size()].tls;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // accepting_ counts this thread here (it came in counted, or counted itself below).
        lock.unlock();
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        int accept_error = fd < 0 ? errno : 0;
        char addr[INET_ADDRSTRLEN] = "?";
        if (fd >= 0)
            ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        lock.lock();
        --accepting_;
        if (fd < 0) {
            // Kept for the next connections a while (the socket's receive timeout), one always;
            // gone when the server stops.
            bool idle = accept_error == EAGAIN || accept_error == EWOULDBLOCK;
            if (stopping_.load() || (idle && accepting_ > 0)) {
                --serving_threads_;
                idle_cv_.notify_all();
                return;
            }
            if (accept_error == EMFILE || accept_error == ENFILE || accept_error == ENOBUFS ||
                accept_error == ENOMEM) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // no spinning while out of descriptors
                lock.lock();
            }
            ++accepting_;
            continue;
        }
        int& reading = reading_[addr];
        if (stopping_.load() || connections_ >= opt_.max_connections || reading >= opt_.max_per_peer) {
            if (reading == 0)
                reading_.erase(addr);
            ::close(fd); // over the connection limit or the address's share
            ++accepting_;
            continue;
        }
        ++reading;
        ++connections_;
        // Somebody must accept while this thread serves: an idle thread, or a new one.
        if (accepting_ == 0)
            start_serving_thread();
        lock.unlock();
        serve(tls, fd, addr);
        lock.lock();
        --connections_;
        ++accepting_;
        idle_cv_.notify_all();
    }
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
    auto it = reading_.find(peer);
    if (it != reading_.end() && --it->second <= 0)
        reading_.erase(it);
}

void Listener::serve(SSL_CTX* tls, int fd, const std::string& peer)
{
    auto accepted = Clock::now();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(tls);
    bool reading = true;
    auto end_reading = [&] {
        if (reading)
            reading_done(peer);
        reading = false;
    };
    if (ssl && SSL_set_fd(ssl, fd) == 1) {
        TlsStream stream(ssl, fd, wake_[0]);
        stream.set_deadline(accepted + std::chrono::milliseconds(opt_.idle_timeout_ms));
        if (stream.accept() == 0) {
            stream.set_deadline(accepted + std::chrono::milliseconds(opt_.request_timeout_ms));
            ConnectionGate gate(ctx_, peer, stream, opt_.block_timeout_ms);
            // Once the request is read, the command runs on a command thread (a quick one right
            // here) and the reply is written with the pause limit.
            bool refused = false, corked = false;
            auto command = [&](const std::function<void()>& run, CommandKind kind) {
                // A quick command's reply is small and nothing is read after it: the ticket, the
                // reply and the closing alert are held back and leave in one segment.
                if (run && kind == CommandKind::QUICK) {
                    corked = ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0;
                    run();
                } else if (run && kind == CommandKind::LOGIN && ctx_.logins) {
                    ctx_.logins->run(peer, run);
                } else if (run) {
                    run_command(run);
                }
                // The request counts against its address's share until it is answered: queued
                // requests of one address cannot crowd out the others.
                end_reading();
                refused = !run;
                // The session ticket goes out with the reply (TLS 1.3): the client is woken once.
                if (run)
                    SSL_new_session_ticket(ssl);
                stream.writing_phase(opt_.read_timeout_ms);
            };
            int rc = serve_exchange(ctx_, stream, peer, &gate, command);
            if (rc == 0)
                SSL_shutdown(ssl);
            if (corked) {
                int zero = 0;
                ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
            }
            if (rc == 0 && refused)
                drain(fd);
        }
    }
    end_reading();
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
}

} // namespace server
