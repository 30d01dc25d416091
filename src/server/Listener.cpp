#include "server/Listener.h"

#include "Sys/SysError.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// A TLS connection as a wire stream with timeouts.
class TlsStream : public CommMan::WireStream {
public:
    TlsStream(SSL* ssl, int fd, int first_ms, int later_ms) : ssl_(ssl), fd_(fd), wait_ms_(first_ms), later_ms_(later_ms) {}
    int read_some(void* data, std::size_t n, std::size_t* done, const ProgressFn&) override
    {
        *done = 0;
        if (SSL_pending(ssl_) == 0 && !wait(POLLIN))
            return fail(err::READ);
        int r = SSL_read(ssl_, data, int(n));
        if (r <= 0)
            return fail(err::READ);
        wait_ms_ = later_ms_; // the request has begun: reads now wait the read timeout
        *done = std::size_t(r);
        return 0;
    }
    int write_some(const void* data, std::size_t n, std::size_t* done, const ProgressFn&) override
    {
        *done = 0;
        int r = SSL_write(ssl_, data, int(n));
        if (r <= 0)
            return fail(err::WRITE);
        *done = std::size_t(r);
        return 0;
    }

private:
    static int fail(int code)
    {
        ERR_clear_error();
        set_error_code(code);
        return 1;
    }
    bool wait(short events)
    {
        pollfd p{fd_, events, 0};
        for (;;) {
            int r = ::poll(&p, 1, wait_ms_);
            if (r > 0)
                return true;
            if (r == 0 || errno != EINTR)
                return false;
        }
    }
    SSL* ssl_;
    int fd_;
    int wait_ms_, later_ms_;
};

void set_timeout(int fd, int option, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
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
    for (auto& q : queue_)
        ::close(q.first);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
    SSL_CTX_free(tls_);
}

int Listener::open(const std::string& key_file, const std::string& cert_file, std::string* error)
{
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_file(tls_, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls_) != 1) {
        *error = "cannot set up TLS: " + ssl_error_text();
        return 1;
    }
    SSL_CTX_set_options(tls_, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(tls_, SSL_SESS_CACHE_OFF);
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
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_.load()) {
        int r = ::poll(p, 2, 1000);
        if (r <= 0 || !(p[0].revents & POLLIN))
            continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        char addr[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        std::lock_guard<std::mutex> lock(mutex_);
        if (busy_ + int(queue_.size()) >= opt_.max_connections) {
            ::close(fd); // over the connection limit
            continue;
        }
        queue_.emplace_back(fd, addr);
        cv_.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }
    for (auto& t : threads_)
        t.join();
    threads_.clear();
}

void Listener::worker()
{
    for (;;) {
        std::pair<int, std::string> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
            if (stopping_.load())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
        }
        serve(job.first, job.second);
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
    }
}

void Listener::serve(int fd, const std::string& peer)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Blocking reads and writes end after the read timeout; the first wait uses the idle one.
    set_timeout(fd, SO_RCVTIMEO, opt_.idle_timeout_ms);
    set_timeout(fd, SO_SNDTIMEO, opt_.read_timeout_ms);
    SSL* ssl = SSL_new(tls_);
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        set_timeout(fd, SO_RCVTIMEO, opt_.read_timeout_ms);
        TlsStream stream(ssl, fd, opt_.idle_timeout_ms, opt_.read_timeout_ms);
        if (serve_exchange(ctx_, stream, peer) == 0)
            SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
}

} // namespace server
