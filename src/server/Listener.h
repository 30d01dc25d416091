// The TLS side of the server: its key and self-signed certificate, the listening socket, the
// connections and the pool of threads that run commands.
//
// Key and certificate live in the server's home as "server.key" and "server.crt" (mode 0600),
// made on first start (an EC P-256 key, a certificate valid for ten years signed with SHA-256).
// Connections speak TLS 1.2 or later and carry one exchange each. Every connection has a thread
// of its own for its handshake, the reading of its request and the writing of its reply: the
// connection threads accept connections themselves (one more is started whenever none is left
// waiting in accept; idle ones are kept a while for later connections). Only a completely read
// request goes to the command threads (a quick one such as ping is answered on the connection's
// thread), so peers that are slow or silent never hold them. Deadlines: the handshake within the idle timeout of the accept, the whole request
// within the request timeout (each admitted detached block adds the block timeout), the reply
// with at most the read timeout between two moves. Connections beyond the limit, and those of an
// address that already has its share of connections still in handshake or reading, are closed at
// once. Detached blocks are admitted only from an address holding a live session and within the
// server-wide temporary budget.
#pragma once

#include "server/Commands.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

namespace server {

// Makes key and certificate in dir when either is missing; the SHA-256 fingerprint of the
// certificate ("AB:CD:...") goes to fingerprint. 1 with a message in error.
int ensure_certificate(const std::string& dir, std::string* fingerprint, std::string* error);

struct ListenerOptions {
    std::string address = "0.0.0.0";
    int port = 22200;
    int threads = 16;              // threads that run commands
    int max_connections = 512;     // connections open at once
    int max_per_peer = 16;         // connections of one address before their reply
    int idle_timeout_ms = 10000;   // the handshake, from the accept
    int request_timeout_ms = 60000; // the whole request, from the accept
    int block_timeout_ms = 60000;  // added for each admitted detached block
    int read_timeout_ms = 60000;   // longest pause while the reply is written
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
    // A connection thread: accepts connections and serves them one after the other.
    void serve_loop();
    // Starts a connection thread (mutex_ held); false when no thread can be made.
    bool start_serving_thread();
    void serve(SSL_CTX* tls, int fd, const std::string& peer);
    // Runs a command on a command thread and waits for it.
    void run_command(const std::function<void()>& command);
    // The connection of peer no longer reads its request.
    void reading_done(const std::string& peer);

    ServerContext& ctx_;
    ListenerOptions opt_;
    // TLS contexts, each in a library context of its own (the first in the process's); each
    // connection thread uses one, the threads spread over them in turn.
    struct TlsGroup {
        OSSL_LIB_CTX* lib = nullptr;
        SSL_CTX* tls = nullptr;
    };
    std::vector<TlsGroup> tls_;
    std::atomic<unsigned> next_group_{0};
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int bound_port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable cv_;      // commands queued, or stopping
    std::condition_variable idle_cv_; // a connection or a connection thread ended
    std::deque<std::function<void()>> commands_;
    int connections_ = 0;             // connections accepted and not yet closed
    int serving_threads_ = 0;         // connection threads
    int accepting_ = 0;               // of those, waiting in accept (or about to)
    std::unordered_map<std::string, int> reading_; // per address: connections before their reply
    std::vector<std::thread> threads_;
};

} // namespace server
