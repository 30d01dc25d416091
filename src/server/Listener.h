// The TLS side of the server: its key and self-signed certificate, the listening socket, the
// connections and the pool of threads that run commands.
//
// Key and certificate live in the server's home as "server.key" and "server.crt" (mode 0600),
// made on first start (an EC P-256 key, a certificate valid for ten years signed with SHA-256).
// Connections speak TLS 1.2 or later and carry one exchange each.
//
// A few event loops (epoll over non-blocking sockets) accept the connections, drive their TLS
// handshakes and read their requests: a connection that is idle or slow there costs its socket
// and the bytes it sent, no thread. A request goes to a connection thread once it has arrived
// whole (its message in memory, grown as the bytes come), or at its first detached block when
// the address holds a live session (blocks are stored as they arrive and acknowledged on that
// thread); detached blocks of an address without a live session are read and dropped by the
// loop, and the request answered 11203. The connection thread runs the command on a command
// thread (a quick one such as ping itself) and writes the reply. A request the loop refuses is
// answered by the loop; for an address without a live session the connection thread makes the
// reply in memory and a loop writes it without blocking: no thread waits for a stranger's bytes,
// to read them or to write them, and strangers' requests are served by at most a few threads
// more than the login lane holds.
//
// Limits (ListenerOptions, all settable on the command line): connections open at once (the
// places); of one address, those still in handshake or reading. The places are shared between
// addresses: when all are taken, the address that holds the most places gives one up to the
// newcomer, its connection silent the longest (in handshake since its accept, else since its last
// bytes of a request), and only when it holds more places than the newcomer's address; an
// address that holds a live session gives a place up only to an address that holds one too. When
// no other address may give one up, the newcomer takes the place of its own address's connection
// silent the longest (never another's), or is closed when its address has none in a loop. What a connection sent
// earns it no rank: the bytes of a handshake never finished, however many, count for nothing, and
// a stranger can take places only by having addresses. A loop reads what its connections sent
// before it takes newcomers, a few at a time. Deadlines:
// the handshake within the idle timeout of the accept, the request within the request timeout;
// while detached blocks are admitted, at most the block timeout between two and the upload
// timeout for the whole request. A message is at most the pre-session cap unless its envelope,
// within that cap and read first, names a live session opened from the connection's address (a
// longer one is answered 11203 with the rest unread). Detached blocks are admitted only from an address holding a live
// session, within the server-wide temporary budget, the address's own budget, and never into
// the reserve of free space on the temporary folder's disk. Replies: at most so many at once
// per session and per address (beyond: 11201), each with at most the reply timeout between two
// moves and, after that long, a minimum average pace.
#pragma once

#include "server/Commands.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

namespace server {

// Makes key and certificate in dir when either is missing; the SHA-256 fingerprint of the
// certificate ("AB:CD:...") goes to fingerprint. 1 with a message in error.
int ensure_certificate(const std::string& dir, std::string* fingerprint, std::string* error);

struct ListenerOptions {
    std::string address = "0.0.0.0";
    int port = 22200;
    int threads = 16;                  // threads that run commands
    int max_connections = 512;         // connections open at once
    int max_per_peer = 16;             // connections of one address before their reply
    int idle_timeout_ms = 10000;       // the handshake, from the accept
    int request_timeout_ms = 60000;    // the whole request, from the accept
    int block_timeout_ms = 60000;      // longest pause between two admitted detached blocks
    int upload_timeout_ms = 7200000;   // a request with admitted detached blocks, from the accept
    int read_timeout_ms = 60000;       // longest pause while the reply is written
    int reply_pace_kb = 128;           // KiB/s a reply averages at least (beyond one reply timeout)
    int replies_per_session = 8;       // replies being written at once for one session
    int replies_per_peer = 32;         // ... for one address
    int message_before_session_kb = 64; // message of an address without a live session
    int peer_temp_limit_mb = 4096;     // detached bytes held at once for the requests of one address
    int temp_reserve_mb = 0;           // free space the temporary folder's disk keeps (0: 5 % of
                                       // the disk, at most 1 GiB)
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
    // The most connection threads that serve addresses without a live session, for a login lane
    // that holds login_capacity logins (waiting or running; 0: none).
    static int stranger_thread_cap(std::size_t login_capacity);

private:
    friend class PeerGate;
    friend class ConnectionGate;

public:
    struct Conn;

private:
    struct Loop;
    // A connection a loop hands to a connection thread: its whole request has arrived (or the
    // upload of an address with a live session starts). The connection (its fd, TLS state and
    // place) stays listed in its address's holder while the thread serves it: it may give way
    // like any other.
    struct Handoff {
        std::unique_ptr<Conn> conn;
        std::string peer;
        std::string prefix;  // the bytes read so far that belong to the request
        std::string acks;    // acknowledgements of dropped blocks not yet written
        // Its address held no live session: the request is whole in prefix and the reply is
        // made in memory for a loop to send; served by the strangers' connection threads.
        bool in_memory = false;
    };
    // An address's share of the places (mutex_ held for all of it).
    struct Holder {
        int places = 0;          // its connections open: held by a loop or served
        std::vector<Conn*> held; // of those, the ones a loop holds: the ones that may give way
    };
    // WAIT: more bytes are needed; HAND_OFF: a connection thread reads and serves the request
    // without waiting for bytes (or stores the admitted blocks of an address with a live
    // session); REFUSE: the bytes cannot start a request (c.refusal), answered at once.
    enum class Step { WAIT, HAND_OFF, REFUSE };

    void worker();
    // An event loop: accepts, handshakes and reads requests until stop().
    void event_loop(Loop& loop);
    // Accepts a turn's worth of the waiting connections.
    void accept_turn(Loop& loop);
    // Moves the bytes of a loop's connection that are ready (it may be closed or handed off).
    void advance(Loop& loop, Conn& c);
    // Whether the bytes read make a request the reader can take without waiting, or one to refuse.
    Step consume(Conn& c);
    void watch(Loop& loop, Conn& c, uint32_t events);
    // The connection that gives its place up to a newcomer from addr when all are taken (only
    // one of the loop `only` when not null); null when none may. mutex_ held.
    Conn* yielder(const std::string& addr, const Loop* only);
    // The places of addr: one more, one fewer; c may give way from now on, or no longer. mutex_
    // held.
    void place_taken(const std::string& addr);
    void place_left(const std::string& addr);
    void list_conn(Conn& c, bool may_give_way);
    // addr's entry in ranking_ out (before a change of its holder) or in again (after). mutex_ held.
    void rank(const std::string& addr, const Holder& h, bool in);
    // Whether some session opened from peer is alive.
    bool holds_session(const std::string& peer);
    void close_conn(Loop& loop, int fd);
    // The loop's connection goes to a connection thread.
    void hand_off(Loop& loop, int fd);
    // The loop answers a request it refused (c.refusal) without a thread: the reply is made in
    // memory and sent by the loop, then the connection drains.
    void refuse(Loop& loop, Conn& c);
    // c.out is a reply the loop writes without blocking (within the reply's pause limit and
    // minimum pace), then ends TLS and drains (drain_after) or closes.
    void start_sending(Conn& c, bool drain_after);
    void send_reply(Loop& loop, Conn& c, const std::function<bool(int)>& wants);
    // TLS is over: what the peer still sends is read and dropped for a short while.
    void start_draining(Conn& c);
    // The connections that connection threads passed to the loop (to drain) join it.
    void adopt(Loop& loop);
    // A served connection ends: out of its holder, closed, its place given back.
    void finish(std::unique_ptr<Conn> c);
    // A connection thread passes c to a loop: to send the reply made in memory (sending), or,
    // after the reply to a refused request, to read and drop what the peer still sends for a
    // short while (closing at once could reset the connection before the peer read the reply).
    void pass_to_loop(std::unique_ptr<Conn> c);
    // A connection thread: serves handed-off connections one after the other (of addresses
    // without a live session, or of those with one).
    void serve_loop(bool strangers);
    // Serves h: answers it, then closes the connection or passes it to a loop to drain.
    void serve(Handoff& h);
    // Runs a command on a command thread and waits for it.
    void run_command(const std::function<void()>& command);
    // The connection of peer no longer reads its request.
    void reading_done(const std::string& peer);
    void reading_done_locked(const std::string& peer);
    // Whether the envelope names a live session that was opened from peer.
    bool names_live_session(const std::string& peer, xml& envelope);
    // The temporary folder's free space beyond the reserve, in bytes.
    uint64_t temp_space_left();

    ServerContext& ctx_;
    ListenerOptions opt_;
    // TLS contexts, each in a library context of its own (the first in the process's); each
    // event loop uses one.
    struct TlsGroup {
        OSSL_LIB_CTX* lib = nullptr;
        SSL_CTX* tls = nullptr;
    };
    std::vector<TlsGroup> tls_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int bound_port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex accept_lock_;          // taken before mutex_, never while holding it
    std::mutex mutex_;
    std::condition_variable cv_;      // commands queued, or stopping
    std::condition_variable idle_cv_; // a connection or a connection thread ended
    std::condition_variable handoff_cv_; // a connection handed off, or stopping
    std::deque<std::function<void()>> commands_;
    std::deque<Handoff> handoffs_;
    // Handoffs of addresses without a live session, served by at most stranger_cap_ threads:
    // they wait for no peer, only for a command thread or a login's turn (the login lane's
    // capacity), so a few more than the lane holds keep them moving.
    std::deque<Handoff> stranger_handoffs_;
    std::condition_variable stranger_cv_;
    int stranger_threads_ = 0, stranger_waiting_ = 0, stranger_cap_ = 0;
    int connections_ = 0;             // connections accepted and not yet closed
    int serving_threads_ = 0;         // connection threads
    int waiting_threads_ = 0;         // of those, waiting for a connection
    std::unordered_map<std::string, int> reading_; // per address: connections before their reply
    std::unordered_map<std::string, Holder> holders_; // per address: its places
    std::set<std::pair<int, std::string>> ranking_;   // (places, address) of those with held ones
    // Per address and per session: replies being written; per address: detached bytes held.
    std::unordered_map<std::string, int> replying_peer_, replying_session_;
    std::unordered_map<std::string, uint64_t> peer_temp_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<Loop>> loops_;
};

} // namespace server
