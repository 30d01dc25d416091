// The TLS side of the server: its key and self-signed certificate, the listening socket and a
// bounded pool of connection threads.
//
// Key and certificate live in the server's home as "server.key" and "server.crt" (mode 0600),
// made on first start (an EC P-256 key, a certificate valid for ten years signed with SHA-256).
// Connections speak TLS 1.2 or later. Each connection carries one exchange: the handshake and
// the first header must come within the idle timeout, every later read and write within the
// read timeout. Connections beyond the limit (busy threads plus waiting connections) are closed
// at once.
#pragma once

#include "server/Commands.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace server {

// Makes key and certificate in dir when either is missing; the SHA-256 fingerprint of the
// certificate ("AB:CD:...") goes to fingerprint. 1 with a message in error.
int ensure_certificate(const std::string& dir, std::string* fingerprint, std::string* error);

struct ListenerOptions {
    std::string address = "0.0.0.0";
    int port = 22200;
    int threads = 16;
    int max_connections = 64;
    int idle_timeout_ms = 15000;
    int read_timeout_ms = 60000;
};

class Listener {
public:
    Listener(ServerContext& ctx, ListenerOptions options);
    ~Listener();
    // Loads the key and certificate into a TLS context and binds the socket; 1 with a message.
    int open(const std::string& key_file, const std::string& cert_file, std::string* error);
    // The port actually bound.
    int port() const { return bound_port_; }
    // Accepts and serves until stop(); then waits for the running exchanges.
    void run();
    // Safe from a signal handler.
    void stop();

private:
    void worker();
    void serve(int fd, const std::string& peer);

    ServerContext& ctx_;
    ListenerOptions opt_;
    SSL_CTX* tls_ = nullptr;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int bound_port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<int, std::string>> queue_;
    int busy_ = 0;
    std::vector<std::thread> threads_;
};

} // namespace server
