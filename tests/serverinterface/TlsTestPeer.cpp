/*
 * Implements the scripted TLS peer. TestCertificate::make runs the openssl command to produce a
 * key, a certificate and its SHA-256 fingerprint. TlsTestPeer listens on a loopback port chosen by
 * the kernel and builds an SSL_CTX from that certificate. serve starts a thread that accepts
 * connections and hands the first one carrying data to the script as a PeerConnection, which reads
 * and writes with header-then-Content-Length framing. set_certificate, set_max_version, serve and
 * the destructor all join the running thread first, so ctx_ and listen_fd_ are never changed while
 * a connection is being served.
 */
#include "TlsTestPeer.h"

#include "TestSupport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Writes name.crt and name.key into dir. If key generation fails, it throws runtime_error carrying
// openssl's combined stdout and stderr.
TestCertificate TestCertificate::make(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& subject_alt_name)
{
    TestCertificate c;
    c.cert = dir / (name + ".crt");
    c.key = dir / (name + ".key");
    std::string out;
    int rc = run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                         " -subj /CN=localhost -addext subjectAltName=" + subject_alt_name +
                         " -keyout '" + c.key.string() + "' -out '" + c.cert.string() + "' 2>&1",
                         &out);
    if (rc != 0)
        throw std::runtime_error("openssl req failed: " + out);
    if (run_command("openssl x509 -noout -fingerprint -sha256 -in '" + c.cert.string() + "'", &out) != 0)
        throw std::runtime_error("openssl x509 failed");
    // The fingerprint is everything after the first '=' of the printed line, with trailing CR/LF
    // stripped. If no '=' is found, npos + 1 wraps to 0 and the whole output is kept.
    std::size_t eq = out.find('=');
    c.fingerprint = out.substr(eq + 1);
    while (!c.fingerprint.empty() && (c.fingerprint.back() == '\n' || c.fingerprint.back() == '\r'))
        c.fingerprint.pop_back();
    return c;
}

// Sizes out to n first and fills it in place. Each read is capped at 1 MiB so the length fits
// SSL_read's int. Any read returning 0 or less gives false with out partly filled, and n == 0
// gives true with an empty string.
bool PeerConnection::read_exact(std::string* out, std::size_t n)
{
    out->assign(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        int r = SSL_read(ssl_, out->data() + done, int(std::min<std::size_t>(n - done, 1 << 20)));
        if (r <= 0)
            return false;
        done += std::size_t(r);
    }
    return true;
}

// Reads one byte at a time so nothing past the blank line is taken from the TLS stream, leaving
// the body for read_exact. The result keeps its CRLFCRLF. A closed connection, or 4096 bytes
// without a terminator, gives false.
bool PeerConnection::read_header(std::string* header)
{
    header->clear();
    char c;
    while (header->size() < 4096) {
        if (SSL_read(ssl_, &c, 1) != 1)
            return false;
        *header += c;
        if (header->size() >= 4 && header->compare(header->size() - 4, 4, "\r\n\r\n") == 0)
            return true;
    }
    return false;
}

// Loops because SSL_write may accept fewer bytes than asked, in chunks of at most 1 MiB. An empty
// view returns true without writing.
bool PeerConnection::send(std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        int r = SSL_write(ssl_, bytes.data() + done, int(std::min<std::size_t>(bytes.size() - done, 1 << 20)));
        if (r <= 0)
            return false;
        done += std::size_t(r);
    }
    return true;
}

namespace {

// Parses the number after the first "name: " found anywhere in the header, so an absent field
// counts as 0. For example, "Content-Length: 42\r\n" gives 42 because stoull stops at the CR.
unsigned long long field(const std::string& header, const std::string& name)
{
    std::size_t at = header.find(name + ": ");
    return at == std::string::npos ? 0 : std::stoull(header.substr(at + name.size() + 2));
}

} // namespace

// Each header with "Mess-Type: File" is a detached block: its body is read by Content-Length,
// recorded and answered with Mess-Status 0 before the next header is read. The first header
// without it is the message and ends the request.
bool PeerConnection::read_request(RecordedRequest* out)
{
    for (;;) {
        std::string header;
        if (!read_header(&header))
            return false;
        std::size_t type = header.find("Mess-Type: File ");
        if (type != std::string::npos) {
            RecordedRequest::Block b;
            // 16 is the length of "Mess-Type: File ", so the scan starts at the two numbers.
            std::sscanf(header.c_str() + type + 16, "%u %u", &b.file, &b.block);
            if (!read_exact(&b.data, field(header, "Content-Length")))
                return false;
            out->blocks.push_back(std::move(b));
            if (!send("HTTP/1.1 200 OK\r\nMess-Status: 0\r\n\r\n"))
                return false;
            continue;
        }
        out->message_header = header;
        std::string data;
        if (!read_exact(&data, field(header, "Content-Length")))
            return false;
        std::size_t e = field(header, "Envelope-Length");
        out->envelope = data.substr(0, e);
        // min keeps substr in range when Envelope-Length exceeds the body. With e = 10 and 6 body
        // bytes, envelope gets all 6 and inline_data is empty.
        out->inline_data = data.substr(std::min(e, data.size()));
        return true;
    }
}

// Port 0 lets the kernel pick a free port, which is read back with getsockname. The context is
// built last, so a listen failure throws before any certificate is loaded.
TlsTestPeer::TlsTestPeer(const TestCertificate& certificate)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 8) != 0)
        throw std::runtime_error("peer cannot listen");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    set_certificate(certificate);
}

// Joins first so the serving thread has stopped using listen_fd_ and ctx_ before they are
// released.
TlsTestPeer::~TlsTestPeer()
{
    join();
    close(listen_fd_);
    SSL_CTX_free(ctx_);
}

bool PeerConnection::resumed() const { return SSL_session_reused(ssl_) == 1; }

// The new context is complete before the swap, so a bad certificate throws and the old ctx_ stays
// in use. A version limit from set_max_version belonged to the old context and does not carry
// over.
void TlsTestPeer::set_certificate(const TestCertificate& certificate)
{
    join();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, certificate.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("peer certificate cannot be used");
    SSL_CTX_free(ctx_);
    ctx_ = ctx;
}

// Changes ctx_ in place, so it must follow the last set_certificate to take effect.
void TlsTestPeer::set_max_version(int version)
{
    join();
    SSL_CTX_set_max_proto_version(ctx_, version);
}

void TlsTestPeer::serve(Script script)
{
    join();
    // The lambda captures this, so the peer must outlive the thread; the destructor's join ensures
    // that.
    thread_ = std::thread([this, script = std::move(script)] { run(script); });
}

void TlsTestPeer::join()
{
    if (thread_.joinable())
        thread_.join();
}

void TlsTestPeer::run(Script script)
{
    // A client at its first contact closes the connection after the handshake, asks its user about
    // the certificate and connects again: a connection that ends before its first byte is followed
    // by the next one (when it comes soon), which the script then serves.
    int wait_ms = 30000;
    // Serves at most 4 connections. The first wait is 30 s; after a connection that closed without
    // data, the next must arrive within 2 s. A poll timeout or error ends run.
    for (int connection = 0; connection < 4; ++connection) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1)
            return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ++connections_;
        // Send and receive timeouts make a stalled client end the blocking SSL calls, so join
        // cannot hang indefinitely.
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        bool ended_before_a_byte = false;
        // A failed handshake leaves ended_before_a_byte false, so cleanup is followed by the end
        // of run.
        if (SSL_accept(ssl) == 1) {
            char first = 0;
            // SSL_peek waits for the first application byte without consuming it, so the script
            // still reads the whole request. A result of 0 or less means the client closed or the
            // read timed out.
            if (SSL_peek(ssl, &first, 1) <= 0) {
                ended_before_a_byte = true;
            } else {
                PeerConnection c(ssl);
                if (script)
                    script(c);
                SSL_shutdown(ssl);
            }
        }
        SSL_free(ssl);
        // Clears this thread's OpenSSL error queue so this connection's failures do not show up in
        // later checks.
        ERR_clear_error();
        close(fd);
        if (!ended_before_a_byte)
            return;
        wait_ms = 2000;
    }
}

// extra_fields go straight after the status line and must end each field with CRLF. With a 5-byte
// envelope and 3 inline bytes, the headers are Envelope-Length 5 and Content-Length 8, the split
// read_request expects.
std::string reply_message(std::string_view envelope, std::string_view inline_data, std::string_view extra_fields)
{
    std::string h = "HTTP/1.1 200 OK\r\n";
    h += extra_fields;
    h += "Envelope-Length: " + std::to_string(envelope.size()) + "\r\n";
    h += "Content-Length: " + std::to_string(envelope.size() + inline_data.size()) + "\r\n\r\n";
    h += envelope;
    h += inline_data;
    return h;
}

// Uses the same Mess-Type: File framing that read_request accepts for detached blocks.
std::string reply_block(unsigned file, unsigned block, std::string_view data, std::string_view extra_fields)
{
    std::string h = "HTTP/1.1 200 OK\r\n";
    h += extra_fields;
    h += "Mess-Type: File " + std::to_string(file) + " " + std::to_string(block) +
         "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n";
    h += data;
    return h;
}

// Deterministic for a given n and seed. The seed is scrambled once by a multiplication, then a
// linear congruential step runs per byte and the top 8 bits of the 32-bit state, which wraps mod
// 2^32, become that byte.
std::string pattern_bytes(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}
