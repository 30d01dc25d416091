// Upload and download of one large attachment through the client's exchange (CommMan::message:
// TLS connection, 1 MiB detached blocks streamed a window ahead of their acknowledgements,
// temporary files on both ends of the client) against a minimal TLS peer in this program that speaks the same framing and
// echoes the uploaded bytes back. Beside it, a plain TLS copy of the same bytes with the openssl
// command (s_client into s_server on loopback). The vault server has no command that takes or
// returns such an attachment yet, so the peer stands in for it.
//
// Usage: bench_transfer [megabytes] [benchmark options]   (default 512). Needs the openssl command
// on the PATH. Each measurement runs once (manual time); the ratios of the client's upload and
// download to the plain copy are printed at the end.
#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"
#include "openssl_copy.h"

#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BLOCK = 1 << 20;

struct AcceptingHooks : UiHooks {
    bool confirm_server_certificate(std::u16string_view, int, std::u16string_view) override { return true; }
};

int shell(const std::string& command)
{
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

int listen_loopback(int* port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

int free_port()
{
    int port = 0;
    int fd = listen_loopback(&port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// The peer: serves `exchanges` connections, one exchange each. Detached request blocks are kept
// (and acknowledged); a request whose envelope names the command "download" is answered with the
// kept bytes as detached blocks of file 1, any other with an empty reply.
class EchoPeer {
public:
    // capacity: the most bytes an upload brings. The buffer is had and touched before any
    // exchange, so that the peer's own memory work stays out of the timed transfer.
    EchoPeer(const fs::path& cert, const fs::path& key, int exchanges, std::size_t capacity)
        : data_(new char[capacity]), capacity_(capacity)
    {
        std::memset(data_.get(), 0, capacity_);
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        fd_ = listen_loopback(&port);
        if (fd_ >= 0)
            thread_ = std::thread([this, exchanges] {
                for (int i = 0; i < exchanges; ++i)
                    serve_one();
            });
    }
    ~EchoPeer()
    {
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return fd_ >= 0; }

    int port = 0;
    bool failed = false;
    std::size_t kept = 0;

private:
    bool read_exact(SSL* ssl, char* data, std::size_t n)
    {
        for (std::size_t done = 0; done < n;) {
            int r = SSL_read(ssl, data + done, int(std::min<std::size_t>(n - done, BLOCK)));
            if (r <= 0)
                return false;
            done += std::size_t(r);
        }
        return true;
    }
    bool write_all(SSL* ssl, const char* data, std::size_t n)
    {
        for (std::size_t done = 0; done < n;) {
            int r = SSL_write(ssl, data + done, int(std::min<std::size_t>(n - done, BLOCK)));
            if (r <= 0)
                return false;
            done += std::size_t(r);
        }
        return true;
    }
    bool read_header(SSL* ssl, std::string* header)
    {
        header->clear();
        char c;
        while (header->size() < 1024) {
            if (SSL_read(ssl, &c, 1) != 1)
                return false;
            *header += c;
            if (header->size() >= 4 && header->compare(header->size() - 4, 4, "\r\n\r\n") == 0)
                return true;
        }
        return false;
    }
    static std::size_t field(const std::string& header, const char* name)
    {
        std::size_t at = header.find(std::string(name) + ": ");
        return at == std::string::npos ? 0 : std::strtoull(header.c_str() + at + std::strlen(name) + 2, nullptr, 10);
    }

    bool exchange(SSL* ssl)
    {
        std::string header, envelope;
        for (;;) {
            if (!read_header(ssl, &header))
                return false;
            if (header.find("Mess-Type: File ") == std::string::npos)
                break;
            std::size_t n = field(header, "Content-Length");
            if (n > BLOCK || n > capacity_ - kept)
                return false;
            if (!read_exact(ssl, data_.get() + kept, n))
                return false;
            kept += n;
            static const char ack[] = "HTTP/1.1 200 OK\r\nMess-Status: 0\r\n\r\n";
            if (!write_all(ssl, ack, sizeof ack - 1))
                return false;
        }
        envelope.resize(field(header, "Content-Length"));
        if (!read_exact(ssl, envelope.data(), envelope.size()))
            return false;
        std::string body = "<return><code>0</code></return>";
        if (envelope.find("<command>download</command>") != std::string::npos) {
            // As the server does: the blocks go out a window ahead of their acknowledgements.
            unsigned block = 0;
            int unanswered = 0;
            for (std::size_t at = 0; at < kept; at += BLOCK) {
                std::size_t n = std::min(BLOCK, kept - at);
                std::string h = "HTTP/1.1 200 OK\r\nMess-Type: File 1 " + std::to_string(++block) +
                                "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
                if (!write_all(ssl, h.data(), h.size()) || !write_all(ssl, data_.get() + at, n))
                    return false;
                ++unanswered;
                for (int keep = at + n < kept ? CommMan::BLOCK_WINDOW : 0; unanswered > keep; --unanswered)
                    if (!read_header(ssl, &header))
                        return false;
            }
            body += "<attachment><type>blob</type><detached_file_id>1</detached_file_id><size>" +
                    std::to_string(kept) + "</size></attachment>";
        }
        std::string text = "<Envelope><Header/><Body>" + body + "</Body></Envelope>";
        std::string h = "HTTP/1.1 200 OK\r\nEnvelope-Length: " + std::to_string(text.size()) +
                        "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
        return write_all(ssl, h.data(), h.size());
    }

    void serve_one()
    {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) {
            failed = true;
            return;
        }
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1 || !exchange(ssl))
            failed = true;
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(c);
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::thread thread_;
    std::unique_ptr<char[]> data_;
    std::size_t capacity_;
};

double mb_per_s(std::size_t bytes, double seconds) { return double(bytes) / 1e6 / seconds; }

// One exchange through the client library; seconds, or -1 with a message.
double client_exchange(const char* command, const fs::path* upload, std::size_t size, std::string* received)
{
    xml request, response;
    request.create_h0("Envelope");
    request.set_text_h0("Envelope/Header/request/command", command);
    request.set_text_h0("Envelope/Body/transfer", "");
    if (upload) {
        request.set_text_h0("Envelope/Body/attachment/type", "blob");
        request.set_text_h0("Envelope/Body/attachment/file_name", upload->c_str());
        request.set_text_h0("Envelope/Body/attachment/size", std::to_string(size).c_str());
    }
    auto t0 = Clock::now();
    if (CommMan::message(&request, &response, {}) != 0) {
        std::fprintf(stderr, "%s: exchange failed with %d\n", command, get_error_code());
        return -1;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const char* name = nullptr;
    if (response.exists_h0("Envelope/Body/attachment/file_name") &&
        response.get_text_ptr_h0("Envelope/Body/attachment/file_name", &name) == 0 && name)
        *received = name;
    return s;
}

// The files, the measurements and their results, made once.
struct Transfer {
    std::size_t megabytes = 512;
    std::size_t size = 0;
    fs::path dir, cert, key, source;
    double up = -1, down = -1, plain = -1;
    bool same = false;
    bool prepared = false;

    ~Transfer()
    {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }

    bool prepare()
    {
        if (prepared)
            return !dir.empty();
        prepared = true;
        size = megabytes * BLOCK;
        char dir_template[] = "/tmp/bench-transfer-XXXXXX";
        if (!::mkdtemp(dir_template))
            return false;
        dir = dir_template;
        setenv("TMPDIR", dir.c_str(), 1);
        cert = dir / "peer.crt";
        key = dir / "peer.key";
        source = dir / "source.bin";
        if (!openssl_copy::make_certificate(cert, key)) {
            std::fprintf(stderr, "openssl req failed\n");
            dir.clear();
            return false;
        }
        std::ofstream out(source, std::ios::binary);
        std::mt19937_64 rng(7);
        std::vector<uint64_t> buf(BLOCK / 8);
        for (std::size_t i = 0; i < megabytes; ++i) {
            for (auto& w : buf)
                w = rng();
            out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(BLOCK));
        }
        return true;
    }

    // The client library against the echo peer: upload, then download of the same bytes.
    void client()
    {
        AcceptingHooks hooks;
        UiHooks* previous = install_ui_hooks(&hooks);
        std::string received;
        {
            EchoPeer peer(cert, key, 2, size);
            if (peer.ok() && CommMan::init() == 0) {
                CommMan::set_server(u"127.0.0.1", peer.port);
                up = client_exchange("upload", &source, size, &received);
                if (up > 0)
                    down = client_exchange("download", nullptr, 0, &received);
            }
        }
        CommMan::cleanup();
        install_ui_hooks(previous);
        same = !received.empty() && shell("cmp -s '" + source.string() + "' '" + received + "'") == 0;
        if (!received.empty())
            fs::remove(received);
    }

    // The plain TLS copy of the same file: s_client into s_server (one connection, process start
    // and handshake included), the received bytes counted.
    void openssl_copy()
    {
        double seconds = openssl_copy::copy(dir, cert, key, source, size, free_port());
        if (seconds > 0)
            plain = seconds;
    }
};

Transfer& transfer()
{
    static Transfer t;
    return t;
}

// One measurement: seconds > 0 becomes the iteration's time and the MB/s counter.
void report(benchmark::State& state, double seconds)
{
    for (auto _ : state) {
        if (seconds <= 0) {
            state.SkipWithError("the transfer failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["MB/s"] = mb_per_s(transfer().size, seconds);
}

void BM_ClientUpload(benchmark::State& state)
{
    Transfer& t = transfer();
    if (t.prepare() && t.up < 0)
        t.client();
    report(state, t.up);
}

void BM_ClientDownload(benchmark::State& state)
{
    Transfer& t = transfer();
    if (t.prepare() && t.down < 0)
        t.client();
    report(state, t.same ? t.down : -1);
}

void BM_OpensslCopy(benchmark::State& state)
{
    Transfer& t = transfer();
    if (t.prepare() && t.plain < 0)
        t.openssl_copy();
    report(state, t.plain);
}

BENCHMARK(BM_ClientUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        Transfer& t = transfer();
        if (t.up > 0 && t.down > 0 && t.plain > 0)
            std::printf("%zu MiB: ratio client/plain (openssl s_client -> s_server): upload %.2f, download %.2f%s\n",
                        t.megabytes, t.plain / t.up, t.plain / t.down, t.same ? "" : " (bytes DIFFER)");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1][0] >= '1' && argv[1][0] <= '9') {
        transfer().megabytes = std::strtoul(argv[1], nullptr, 10);
        for (int i = 1; i + 1 < argc; ++i)
            argv[i] = argv[i + 1];
        --argc;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
