#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"

#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace CommMan {

namespace {

struct ModuleState {
    std::mutex lock;
    std::string server = DEFAULT_SERVER;
    int port = DEFAULT_PORT;
    SSL_CTX* context = nullptr;
    // The last TLS session the server handed out, for the host and port it came from: the next
    // connection there resumes it and saves the full handshake. The kept object is a copy that
    // no connection uses, and every connection resumes from a copy of its own: connections of
    // several threads never share one session object, which the TLS library changes while it
    // reads new tickets. (Copies share the server's certificate by reference: no decoding.)
    std::string session_key;
    SSL_SESSION* session = nullptr;
};

ModuleState& state()
{
    static ModuleState s;
    return s;
}

// The host and port of a connection (its application data) under which its sessions are kept.
std::string session_key(const std::string& host, int port) { return host + ":" + std::to_string(port); }

int keep_session(SSL* ssl, SSL_SESSION* session)
{
    auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
    SSL_SESSION* copy = key ? SSL_SESSION_dup(session) : nullptr;
    if (!copy)
        return 0;
    ModuleState& st = state();
    std::lock_guard<std::mutex> guard(st.lock);
    std::swap(st.session, copy);
    st.session_key = *key;
    // The one kept before goes under the lock that every copy of it is made under.
    SSL_SESSION_free(copy);
    return 0; // the library keeps its reference to the session and frees it
}

// Forgets the kept session when it belongs to the host and port: a session made with a
// certificate the user has not accepted yet is not resumed.
void forget_session(const std::string& key)
{
    ModuleState& st = state();
    std::lock_guard<std::mutex> guard(st.lock);
    if (st.session && st.session_key == key) {
        SSL_SESSION_free(st.session);
        st.session = nullptr;
        st.session_key.clear();
    }
}

// A private copy of the kept session for the host and port (the caller frees it), or null.
SSL_SESSION* kept_session(const std::string& key)
{
    // The copy is made under the lock that the kept object is replaced and freed under: its
    // reads and its end are ordered by the lock, not only by the library's reference counts.
    ModuleState& st = state();
    std::lock_guard<std::mutex> guard(st.lock);
    if (!st.session || st.session_key != key || !SSL_SESSION_is_resumable(st.session))
        return nullptr;
    return SSL_SESSION_dup(st.session);
}

// The pins are read, changed and written under one lock (the settings store has its own).
std::mutex g_pin_lock;

// Which version of a settings value file was read: the file is read again only after it changed
// (values are replaced by renaming a new file over them, so a change gives a new file), and an
// exchange then costs one stat instead of reading, deciphering and parsing the value.
struct FileStamp {
    bool known = false;  // a stamp was taken
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The folder of the application's user settings (UTF-8), or empty when it is unknown.
std::string settings_dir()
{
    int saved = get_error_code();
    std::u16string folder;
    bool known = settings_folder(SETTINGS_USER, nullptr, &folder) == 0;
    set_error_code(saved);
    return known ? u16_to_utf8(folder) : std::string();
}

// The stamp of the value file name in the settings folder dir (from settings_dir()).
FileStamp stamp_of_value(const std::string& dir, const char16_t* name)
{
    FileStamp stamp;
    if (dir.empty())
        return stamp;
    stamp.known = true;
    struct stat st {};
    if (::stat((dir + "/" + u16_to_utf8(name)).c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.dev = st.st_dev;
        stamp.ino = st.st_ino;
        stamp.size = st.st_size;
        stamp.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        stamp.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    }
    return stamp;
}

// The last pin looked up (under g_pin_lock) and the CA file setting last read.
struct PinCache {
    FileStamp stamp;
    std::string host;
    int port = 0;
    bool found = false;
    std::string fingerprint;
} g_pin_cache;

struct CaCache {
    std::mutex lock;
    FileStamp stamp;
    std::string path;
} g_ca_cache;

std::atomic<int> g_idle_timeout_ms{IDLE_TIMEOUT_MS};

using Clock = std::chrono::steady_clock;

// One slice of a wait: poll the socket for up to WAIT_SLICE_MS, then let the UI run (no callback)
// or ask the callback. 1 with 10108 when the callback stops.
int wait_slice(int fd, short events, const ProgressFn& progress)
{
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    int r = poll(&p, 1, WAIT_SLICE_MS);
    (void)r;
    if (progress) {
        if (!progress(PROGRESS_POLL, nullptr, -1))
            return fail(err::CANCELLED);
    } else {
        ui_hooks().pump_messages();
    }
    return 0;
}

// ---- A socket BIO that never raises SIGPIPE -------------------------------------------------------

// The socket under one connection's TLS. The client's last handshake flight (written after the
// server's first bytes arrived) is held back and goes out in one segment with the next write,
// the request, so the server wakes once for both; held bytes are sent before any read, so a
// handshake that waits for the server (TLS 1.2, a retried hello) never waits on them.
struct SocketLink {
    int fd = -1;
    bool handshaking = true; // until the handshake has completed
    bool holding = false;    // the server's first bytes have arrived during the handshake
    std::string held;
};

SocketLink& link_of(BIO* b)
{
    return *static_cast<SocketLink*>(BIO_get_data(b));
}

// Sends the held bytes and then data (may be empty) with one call; the count of data's bytes
// sent, or -1 (errno set) when not even the held bytes went out.
ssize_t send_with_held(SocketLink& link, const char* data, std::size_t n)
{
    if (link.held.empty())
        return send(link.fd, data, n, MSG_NOSIGNAL);
    iovec parts[2] = {{link.held.data(), link.held.size()}, {const_cast<char*>(data), n}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = n ? 2 : 1;
    ssize_t r = sendmsg(link.fd, &msg, MSG_NOSIGNAL);
    if (r < 0)
        return -1;
    std::size_t sent = std::min(std::size_t(r), link.held.size());
    link.held.erase(0, sent);
    if (!link.held.empty()) {
        errno = EAGAIN;
        return -1;
    }
    return r - ssize_t(sent);
}

int bio_write(BIO* b, const char* data, int n)
{
    BIO_clear_retry_flags(b);
    SocketLink& link = link_of(b);
    if (link.handshaking && link.holding) {
        link.held.append(data, std::size_t(n));
        return n;
    }
    ssize_t r = send_with_held(link, data, std::size_t(n));
    if (r <= 0 && n > 0) {
        if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_write(b);
        return -1;
    }
    return int(r);
}

int bio_read(BIO* b, char* data, int n)
{
    BIO_clear_retry_flags(b);
    SocketLink& link = link_of(b);
    if (!link.held.empty() && send_with_held(link, nullptr, 0) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_read(b); // tried again after the next wait
        return -1;
    }
    ssize_t r = recv(link.fd, data, std::size_t(n), 0);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_read(b);
        return -1;
    }
    if (r > 0 && link.handshaking)
        link.holding = true;
    return int(r);
}

int bio_puts(BIO* b, const char* text)
{
    return bio_write(b, text, int(std::strlen(text)));
}

long bio_ctrl(BIO*, int cmd, long, void*)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* b)
{
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socket_method()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "osmundel socket");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_puts(m, bio_puts);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

// ---- The TLS connection as a wire stream ------------------------------------------------------------

class TlsStream : public WireStream {
public:
    TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd), idle_(g_idle_timeout_ms.load()), moved_(Clock::now()) {}

    int read_some(void* data, std::size_t n, std::size_t* done, const ProgressFn& progress) override
    {
        return ahead_.read(data, n, done, [&](void* to, std::size_t size, std::size_t* got) {
            return io(false, to, size, got, progress);
        });
    }
    int write_some(const void* data, std::size_t n, std::size_t* done, const ProgressFn& progress) override
    {
        return io(true, const_cast<void*>(data), n, done, progress);
    }

private:
    int io(bool write, void* data, std::size_t n, std::size_t* done, const ProgressFn& progress)
    {
        *done = 0;
        int fail_code = write ? err::WRITE : err::READ;
        for (;;) {
            ERR_clear_error();
            int r = write ? SSL_write(ssl_, data, int(std::min(n, PIECE_MAX)))
                          : SSL_read(ssl_, data, int(std::min(n, PIECE_MAX)));
            if (r > 0) {
                *done = std::size_t(r);
                moved_ = Clock::now();
                return 0;
            }
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (Clock::now() - moved_ >= std::chrono::milliseconds(idle_)) {
                    trace_error("CommMan::message", "%s: the server moved no byte for %d ms",
                                write ? "SSL_write" : "SSL_read", idle_);
                    return fail(err::SERVER_SILENT);
                }
                if (wait_slice(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, progress) != 0)
                    return 1;
                continue;
            }
            return fail(fail_code);
        }
    }

    SSL* ssl_;
    int fd_;
    int idle_;
    Clock::time_point moved_; // the last move of bytes (or the start)
    ReadAhead ahead_;
};

// ---- Connection -------------------------------------------------------------------------------------

void close_connection(SSL* ssl, int fd)
{
    if (ssl) {
        ERR_clear_error();
        if (SSL_shutdown(ssl) == 0) {
            if (fd >= 0)
                shutdown(fd, SHUT_WR);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
    if (fd >= 0)
        close(fd);
}

int resolve(const std::string& host, struct in_addr* out)
{
    if (inet_pton(AF_INET, host.c_str(), out) == 1)
        return 0;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) {
        trace_error("CommMan::message", "gethostbyname()/gethostbyaddr(): Couldn't resolve host %s", host.c_str());
        return fail(err::CONNECTION_OPEN);
    }
    *out = reinterpret_cast<struct sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
    return 0;
}

// One connect attempt on a fresh non-blocking socket. 0 with *fd; otherwise 1 and *cost (1 for
// a refusal or other failure, CONNECT_TIMEOUT_COST for a timeout), or 10108 when cancelled.
int connect_once(const struct sockaddr_in& addr, int* fd, int* cost, const ProgressFn& progress)
{
    *cost = 1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (s < 0) {
        trace_error("CommMan::message", "socket(): Couldn't create socket");
        *cost = CONNECT_BUDGET;
        return fail(err::CONNECTION_OPEN);
    }
    if (connect(s, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0) {
        *fd = s;
        return 0;
    }
    if (errno != EINPROGRESS) {
        close(s);
        return fail(err::CONNECTION_OPEN);
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(CONNECT_TIMEOUT_MS);
    for (;;) {
        struct pollfd p {};
        p.fd = s;
        p.events = POLLOUT;
        if (poll(&p, 1, 0) > 0) {
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
                so_error = errno;
            if (so_error == 0) {
                *fd = s;
                return 0;
            }
            close(s);
            if (so_error == ETIMEDOUT)
                *cost = CONNECT_TIMEOUT_COST;
            return fail(err::CONNECTION_OPEN);
        }
        if (Clock::now() >= deadline) {
            close(s);
            *cost = CONNECT_TIMEOUT_COST;
            return fail(err::CONNECTION_OPEN);
        }
        if (wait_slice(s, POLLOUT, progress) != 0) {
            close(s);
            return 1;
        }
    }
}

int connect_server(const std::string& host, int port, int* fd, const ProgressFn& progress)
{
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (resolve(host, &addr.sin_addr) != 0)
        return 1;
    int used = 0;
    for (int attempt = 1; used < CONNECT_BUDGET; ++attempt) {
        int cost = 1;
        if (connect_once(addr, fd, &cost, progress) == 0)
            return 0;
        if (get_error_code() == err::CANCELLED)
            return 1;
        used += cost;
        trace_error("CommMan::message", "connect(): attempt %d to %s:%d failed (budget used %d of %d)", attempt,
                    host.c_str(), port, used, CONNECT_BUDGET);
        // The pause between attempts lets the UI run and the callback cancel.
        for (int waited = 0; used < CONNECT_BUDGET && waited < CONNECT_RETRY_PAUSE_MS; waited += WAIT_SLICE_MS)
            if (wait_slice(-1, 0, progress) != 0)
                return 1;
    }
    trace_error("CommMan::message", "connect(): Couldn't connect socket");
    return fail(err::CONNECTION_OPEN);
}

std::string lower_host(const std::string& host)
{
    std::string h = host;
    for (char& c : h)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return h;
}

std::string fingerprint_of(X509* cert)
{
    // Fetched once: the digest is not looked up again in the provider tables on every exchange.
    static const EVP_MD* const sha256 = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return md ? md : EVP_sha256();
    }();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(cert, sha256, digest, &n))
        return std::string();
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < n; ++i) {
        if (i)
            text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// The CA file named in the settings, or empty.
std::string ca_file(const std::string& dir)
{
    FileStamp stamp = stamp_of_value(dir, SETTING_CA_FILE);
    if (stamp.known && !stamp.exists)
        return std::string();
    {
        std::lock_guard<std::mutex> guard(g_ca_cache.lock);
        if (stamp.known && stamp == g_ca_cache.stamp)
            return g_ca_cache.path;
    }
    int saved = get_error_code();
    char16_t value[PATH_BUF_UNITS];
    std::string path;
    if (reg_load_string(SETTING_CA_FILE, value, PATH_BUF_UNITS) == 0)
        path = u16_to_utf8(value);
    set_error_code(saved);
    std::lock_guard<std::mutex> guard(g_ca_cache.lock);
    g_ca_cache.stamp = stamp;
    g_ca_cache.path = path;
    return path;
}

SSL_CTX* new_context(const std::string& ca_path)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Records are read as far as they have arrived (every wait comes after SSL_read asked).
    SSL_CTX_set_read_ahead(ctx, 1);
    if (ca_path.empty()) {
        // The certificate is checked against its pin after the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx, ca_path.c_str(), nullptr) != 1) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

// The handshake on the non-blocking socket, bounded by HANDSHAKE_TIMEOUT_MS.
int handshake(SSL* ssl, int fd, const ProgressFn& progress)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS);
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl);
        if (r == 1)
            return 0;
        int e = SSL_get_error(ssl, r);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || Clock::now() >= deadline) {
            long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                trace_error("CommMan::message", "SSL_connect(): certificate not trusted: %s",
                            X509_verify_cert_error_string(verify));
            trace_error("CommMan::message", "SSL_connect(): SSL connect error");
            return fail(err::CONNECTION_OPEN);
        }
        if (wait_slice(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, progress) != 0)
            return 1;
    }
}

// Pinning: the certificate must be the one stored for host and port. At the first contact the
// user is asked, but never while a connection is held (the server ends a connection whose request
// does not come in time): the fingerprint goes to *unknown and the caller closes the connection,
// asks, and connects again with the accepted fingerprint, which then passes once more even when it
// could not be stored.
bool pinned_in(const std::string& dir, const std::string& host, int port, std::string* fingerprint);

constexpr int PIN_UNKNOWN = 2;

int check_pin(SSL* ssl, const std::string& dir, const std::string& host, int port, const std::string& accepted,
              std::string* unknown)
{
    X509* cert = SSL_get1_peer_certificate(ssl);
    std::string fingerprint = cert ? fingerprint_of(cert) : std::string();
    X509_free(cert);
    if (fingerprint.empty()) {
        trace_error("CommMan::message", "SSL_connect(): no server certificate");
        return fail(err::CONNECTION_OPEN);
    }
    std::string pinned;
    if (pinned_in(dir, host, port, &pinned)) {
        if (pinned == fingerprint)
            return 0;
        trace_error("CommMan::message", "Server certificate of %s:%d has changed (SHA-256 %s, expected %s)",
                    host.c_str(), port, fingerprint.c_str(), pinned.c_str());
        return fail(err::SERVER_CERTIFICATE);
    }
    if (accepted.empty()) {
        *unknown = fingerprint;
        return PIN_UNKNOWN;
    }
    if (fingerprint != accepted) {
        trace_error("CommMan::message", "Server certificate of %s:%d changed while the user was asked (SHA-256 %s, "
                    "accepted %s)", host.c_str(), port, fingerprint.c_str(), accepted.c_str());
        return fail(err::SERVER_CERTIFICATE);
    }
    return 0;
}

// Asks the user about the certificate of a first contact (no connection held) and stores the
// pin when accepted; 0 when accepted.
int ask_about_certificate(const std::string& host, int port, const std::string& fingerprint)
{
    if (!ui_hooks().confirm_server_certificate(utf8_to_u16(host), port, utf8_to_u16(fingerprint))) {
        trace_error("CommMan::message", "Server certificate of %s:%d not accepted (SHA-256 %s)", host.c_str(),
                    port, fingerprint.c_str());
        return fail(err::CONNECTION_OPEN);
    }
    if (pin_certificate(host, port, fingerprint) != 0)
        trace_error("CommMan::message", "Server certificate of %s:%d could not be stored", host.c_str(), port);
    return 0;
}

bool is_ip_literal(const std::string& host)
{
    struct in_addr a {};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

} // namespace

// ---- Module ---------------------------------------------------------------------------------------

void set_server(const char16_t* host, int port)
{
    ModuleState& st = state();
    std::lock_guard<std::mutex> guard(st.lock);
    if (host) {
        std::string h = u16_to_utf8(host);
        if (h.size() > SERVER_NAME_MAX) {
            h.resize(SERVER_NAME_MAX);
            while (!h.empty() && (static_cast<unsigned char>(h.back()) & 0xC0) == 0x80)
                h.pop_back(); // no cut UTF-8 sequence
            if (!h.empty() && static_cast<unsigned char>(h.back()) >= 0xC0)
                h.pop_back();
        }
        st.server = h;
    }
    st.port = port;
}

void set_idle_timeout(int ms)
{
    if (ms > 0)
        g_idle_timeout_ms.store(ms);
}

void get_server(std::string* host, int* port)
{
    ModuleState& st = state();
    std::lock_guard<std::mutex> guard(st.lock);
    if (host)
        *host = st.server;
    if (port)
        *port = st.port;
}

int init()
{
    std::signal(SIGPIPE, SIG_IGN);
    ModuleState& st = state();
    std::lock_guard<std::mutex> guard(st.lock);
    if (st.context)
        return 0;
    st.context = new_context(std::string());
    if (st.context) {
        SSL_CTX_set_session_cache_mode(st.context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(st.context, keep_session);
    }
    if (!st.context || !socket_method()) {
        trace_error("CommMan::init", "SSL_CTX_new failed");
        return fail(err::OPEN);
    }
    return 0;
}

void cleanup()
{
    ModuleState& st = state();
    std::lock_guard<std::mutex> guard(st.lock);
    SSL_CTX_free(st.context);
    st.context = nullptr;
    SSL_SESSION_free(st.session);
    st.session = nullptr;
    st.session_key.clear();
}

namespace {
// One connection: connect, handshake, check the certificate, send the request, receive the reply.
// PIN_UNKNOWN (the connection closed, nothing sent) when the certificate of a first contact is
// not the accepted one yet; its fingerprint is in *unknown then.
int exchange(SSL_CTX* ctx, const std::string& ca, const std::string& dir, const std::string& host, int port,
             const std::string& accepted, std::string* unknown, xml* request, xml* response,
             const ProgressFn& progress);
} // namespace

int message(xml* request, xml* response, const ProgressFn& progress)
{
    if (!request || !response)
        return fail(err::BAD_PARAMETER);
    response->clear();
    std::string host;
    int port = 0;
    SSL_CTX* ctx = nullptr;
    {
        ModuleState& st = state();
        std::lock_guard<std::mutex> guard(st.lock);
        host = st.server;
        port = st.port;
        if (!st.context) {
            trace_error("CommMan::message", "not initialised");
            return fail(err::CONNECTION_OPEN);
        }
        ctx = st.context;
        SSL_CTX_up_ref(ctx);
    }
    const std::string dir = settings_dir(); // where the pins and the CA file setting are
    std::string ca = ca_file(dir);
    if (!ca.empty()) {
        SSL_CTX* verified = new_context(ca);
        SSL_CTX_free(ctx);
        ctx = verified;
        if (!ctx) {
            trace_error("CommMan::message", "CA file %s cannot be used", ca.c_str());
            return fail(err::CONNECTION_OPEN);
        }
    }

    struct ContextGuard {
        SSL_CTX* ctx;
        ~ContextGuard() { SSL_CTX_free(ctx); }
    } context{ctx};

    ui_hooks().begin_wait_cursor();
    struct CursorGuard {
        ~CursorGuard() { ui_hooks().end_wait_cursor(); }
    } cursor;

    // A first contact closes its connection before the user is asked, then connects again.
    std::string accepted;
    for (;;) {
        std::string unknown;
        int rc = exchange(ctx, ca, dir, host, port, accepted, &unknown, request, response, progress);
        if (rc != PIN_UNKNOWN)
            return rc;
        if (ask_about_certificate(host, port, unknown) != 0)
            return 1;
        accepted = unknown;
    }
}

namespace {

int exchange(SSL_CTX* ctx, const std::string& ca, const std::string& dir, const std::string& host, int port,
             const std::string& accepted, std::string* unknown, xml* request, xml* response,
             const ProgressFn& progress)
{
    const std::string key = session_key(host, port); // outlives the connection that points to it
    SocketLink link;                                 // the same
    struct Guard {
        SocketLink& link;
        SSL* ssl = nullptr;
        int fd = -1;
        ~Guard()
        {
            // Bytes still held (an alert of a failed handshake) go out before the close.
            link.handshaking = false;
            if (!link.held.empty())
                send_with_held(link, nullptr, 0);
            close_connection(ssl, fd);
        }
    } g{link};

    _set_progress(0);
    if (connect_server(host, port, &g.fd, progress) != 0)
        return 1;
    _set_progress(10);
    int one = 1;
    setsockopt(g.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    _set_progress(20);

    g.ssl = SSL_new(ctx);
    BIO* bio = g.ssl ? BIO_new(socket_method()) : nullptr;
    if (!bio) {
        trace_error("CommMan::message", "SSL_connect(): SSL connect error");
        return fail(err::CONNECTION_OPEN);
    }
    link.fd = g.fd;
    BIO_set_data(bio, &link);
    SSL_set_bio(g.ssl, bio, bio);
    // Pinned connections resume the last session of this host and port (its certificate was
    // checked against the pin when it was made, and is checked again below).
    if (ca.empty()) {
        SSL_set_app_data(g.ssl, &key);
        if (SSL_SESSION* kept = kept_session(key)) {
            SSL_set_session(g.ssl, kept);
            SSL_SESSION_free(kept);
        }
    }
    if (!ca.empty()) {
        if (is_ip_literal(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(g.ssl), host.c_str());
        } else {
            SSL_set_tlsext_host_name(g.ssl, host.c_str());
            SSL_set1_host(g.ssl, host.c_str());
        }
    }
    if (handshake(g.ssl, g.fd, progress) != 0)
        return 1;
    link.handshaking = false; // what is held goes out with the first write
    if (ca.empty()) {
        if (int rc = check_pin(g.ssl, dir, host, port, accepted, unknown)) {
            // Tickets this server sends later (read while the connection closes) are not kept.
            SSL_set_app_data(g.ssl, nullptr);
            if (rc == PIN_UNKNOWN)
                forget_session(key);
            return rc == PIN_UNKNOWN ? PIN_UNKNOWN : 1;
        }
    }
    _set_progress(30);

    TlsStream stream(g.ssl, g.fd);
    if (send_request(stream, request, progress) != 0) {
        response->clear();
        return 1;
    }
    return receive_reply(stream, response, progress);
}

} // namespace

// ---- Pins -----------------------------------------------------------------------------------------

bool pinned_certificate(const std::string& host, int port, std::string* fingerprint)
{
    return pinned_in(settings_dir(), host, port, fingerprint);
}

namespace {

// pinned_certificate with the settings folder already known.
bool pinned_in(const std::string& dir, const std::string& host, int port, std::string* fingerprint)
{
    int saved = get_error_code();
    std::string h = lower_host(host);
    FileStamp stamp = stamp_of_value(dir, SETTING_PINS);
    std::lock_guard<std::mutex> guard(g_pin_lock);
    PinCache& cache = g_pin_cache;
    if (stamp.known && stamp == cache.stamp && cache.host == h && cache.port == port) {
        if (cache.found)
            *fingerprint = cache.fingerprint;
        return cache.found;
    }
    xml doc;
    bool found = false;
    if (reg_load_xml(SETTING_PINS, &doc, "ServerCertificates") == 0 && doc.is_valid_h0() &&
        doc.exists_h0("ServerCertificates/server")) {
        for (int walk = doc.first_h0("ServerCertificates/server"); walk == 0 && !found;
             walk = doc.next_h0("ServerCertificates/server")) {
            char name[256] = {}, sha[128] = {};
            int p = 0;
            if (doc.get_text_h0("ServerCertificates/server/host", name, sizeof name) == 0 &&
                doc.get_int_h0("ServerCertificates/server/port", &p) == 0 && h == name && p == port &&
                doc.get_text_h0("ServerCertificates/server/sha256", sha, sizeof sha) == 0) {
                *fingerprint = sha;
                found = true;
            }
        }
    }
    set_error_code(saved);
    cache.stamp = stamp;
    cache.host = h;
    cache.port = port;
    cache.found = found;
    cache.fingerprint = found ? *fingerprint : std::string();
    return found;
}

} // namespace

int pin_certificate(const std::string& host, int port, const std::string& fingerprint)
{
    std::lock_guard<std::mutex> guard(g_pin_lock);
    g_pin_cache = PinCache();
    xml doc;
    int saved = get_error_code();
    if (reg_load_xml(SETTING_PINS, &doc, "ServerCertificates") != 0 || !doc.is_valid_h0()) {
        doc.clear();
        doc.create_h0("ServerCertificates");
    }
    set_error_code(saved);
    std::string h = lower_host(host);
    bool placed = false;
    if (doc.exists_h0("ServerCertificates/server")) {
        for (int walk = doc.first_h0("ServerCertificates/server"); walk == 0;
             walk = doc.next_h0("ServerCertificates/server")) {
            char name[256] = {};
            int p = 0;
            if (doc.get_text_h0("ServerCertificates/server/host", name, sizeof name) == 0 &&
                doc.get_int_h0("ServerCertificates/server/port", &p) == 0 && h == name && p == port) {
                placed = true;
                break;
            }
        }
        set_error_code(saved);
    }
    if (!placed && doc.append_h0("ServerCertificates/server") != 0)
        return 1;
    if (doc.set_text_h0("ServerCertificates/server/host", h.c_str()) != 0 ||
        doc.set_int_h0("ServerCertificates/server/port", port) != 0 ||
        doc.set_text_h0("ServerCertificates/server/sha256", fingerprint.c_str()) != 0)
        return 1;
    return reg_save_xml(SETTING_PINS, &doc);
}

} // namespace CommMan
