// A scripted TLS peer for the client's wire tests: an OpenSSL server on 127.0.0.1 and a free port
// with a throwaway self-signed certificate, serving one connection at a time on a thread of its
// own. A script reads the client's request bytes and answers with whatever bytes the test wants.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// A self-signed certificate for "localhost" and 127.0.0.1 made with the openssl command.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::string fingerprint; // SHA-256 as the openssl command prints it: "AB:CD:..."

    static TestCertificate make(const std::filesystem::path& dir, const std::string& name,
                                const std::string& subject_alt_name = "DNS:localhost,IP:127.0.0.1");
};

// What the client sent in one exchange, read with the protocol's framing.
struct RecordedRequest {
    struct Block {
        unsigned file = 0;
        unsigned block = 0;
        std::string data;
    };
    std::vector<Block> blocks;
    std::string message_header;
    std::string envelope;
    std::string inline_data;
};

class PeerConnection {
public:
    explicit PeerConnection(SSL* ssl) : ssl_(ssl) {}
    bool read_exact(std::string* out, std::size_t n);
    // One header, up to its empty line.
    bool read_header(std::string* header);
    bool send(std::string_view bytes);
    // Reads a whole request: every detached block is acknowledged; stops after the message.
    bool read_request(RecordedRequest* out);
    // Whether the client resumed an earlier TLS session instead of a full handshake.
    bool resumed() const;

private:
    SSL* ssl_;
};

class TlsTestPeer {
public:
    using Script = std::function<void(PeerConnection&)>;

    explicit TlsTestPeer(const TestCertificate& certificate);
    ~TlsTestPeer();
    TlsTestPeer(const TlsTestPeer&) = delete;
    TlsTestPeer& operator=(const TlsTestPeer&) = delete;

    int port() const { return port_; }
    // The certificate presented from the next connection on.
    void set_certificate(const TestCertificate& certificate);
    // The highest TLS version spoken from the next connection on (TLS1_2_VERSION, ...).
    void set_max_version(int version);
    // Serves the next connection with the script on the peer's thread (a previous one is joined).
    void serve(Script script);
    // Waits for the connection being served to end.
    void join();
    // Connections accepted so far.
    int connections() const { return connections_.load(); }

private:
    void run(Script script);

    int listen_fd_ = -1;
    int port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
    std::atomic<int> connections_{0};
};

// Reply headers as the server writes them.
std::string reply_message(std::string_view envelope, std::string_view inline_data = {},
                          std::string_view extra_fields = {});
std::string reply_block(unsigned file, unsigned block, std::string_view data, std::string_view extra_fields = {});
// The inline data of n bytes with a recognisable pattern.
std::string pattern_bytes(std::size_t n, unsigned seed = 1);
