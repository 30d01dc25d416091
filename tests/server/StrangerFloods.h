// Floods of strangers' connections for the tests and benchmarks of the server's gate: TCP and TLS
// connections from many loopback addresses (127.x.y.z) that send a first flight or a request and
// connect again when the server closes or answers them.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace floods {

// Binds fd to the loopback address source and connects it to 127.0.0.1:port: what connect
// returns (0, or -1 with errno; a bind that fails is -1 with its errno).
inline int bind_and_connect(int fd, const char* source, int port)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return -1;
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// A TCP connection to 127.0.0.1:port from the loopback address source (with a receive buffer of
// that many bytes when not 0); -1 when it fails.
inline int connect_from(const char* source, int port, int receive_buffer = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (fd < 0 || bind_and_connect(fd, source, port) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// The three bytes of a TLS record's start: a first flight that never becomes a handshake.
inline const std::string RECORD_START = "\x16\x03\x01";

// The first `bytes` of a ClientHello that announces the longest length a server takes (about 128
// KiB) and never comes whole, in records of 16 KiB: a handshake the server must hold and that
// costs it no cryptography.
inline std::string endless_client_hello(std::size_t bytes)
{
    const std::size_t announced = 131396;
    std::string hello = {'\x01', char(announced >> 16), char((announced >> 8) & 0xFF), char(announced & 0xFF),
                         '\x03', '\x03'};
    hello.resize(bytes, 'h');
    std::string out;
    for (std::size_t at = 0; at < hello.size(); at += 16384) {
        std::size_t n = std::min<std::size_t>(16384, hello.size() - at);
        out += {'\x16', '\x03', '\x01', char(n >> 8), char(n & 0xFF)};
        out += hello.substr(at, n);
    }
    return out;
}

// Connections from many addresses, `each` per address, that send a first flight (the three bytes
// of a TLS record's start unless told) and connect again when the server closes them: at once,
// or at most per_second a second; at most `most` connections in all, until stopped.
class ReconnectingFlood {
public:
    ReconnectingFlood(int port, const std::vector<std::string>& sources, int each, long most,
                      std::string first = RECORD_START, int per_second = 0)
        : port_(port), most_(most), first_(std::move(first)), per_second_(per_second)
    {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (const std::string& source : sources)
            for (int i = 0; i < each; ++i)
                open(source);
        thread_ = std::thread([this] { run(); });
    }
    ~ReconnectingFlood()
    {
        stop_.store(true);
        thread_.join();
        for (auto& [fd, c] : conns_)
            ::close(fd);
        ::close(epoll_);
    }
    long opened() const { return opened_.load(); }

private:
    struct Conn {
        std::string source;
        std::size_t sent = 0; // of the first flight
    };
    void open(const std::string& source)
    {
        if (opened_.load() >= most_)
            return;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        if (fd < 0 || (bind_and_connect(fd, source.c_str(), port_) != 0 && errno != EINPROGRESS) ||
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        conns_[fd] = Conn{source};
        opened_.fetch_add(1);
    }
    void run()
    {
        epoll_event events[256];
        std::deque<std::string> closed; // addresses waiting to connect again
        double allowed = 0;             // connections that may open now (per_second_)
        auto last = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            int n = ::epoll_wait(epoll_, events, 256, closed.empty() ? 50 : 1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                Conn& c = conns_[fd];
                char buf[256];
                if ((events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) ||
                    ((events[i].events & EPOLLIN) && ::recv(fd, buf, sizeof buf, 0) <= 0)) {
                    closed.push_back(c.source);
                    conns_.erase(fd);
                    ::close(fd);
                } else if ((events[i].events & EPOLLOUT) && c.sent <= first_.size()) {
                    ssize_t r = c.sent < first_.size()
                                    ? ::send(fd, first_.data() + c.sent, first_.size() - c.sent, MSG_NOSIGNAL)
                                    : 0;
                    if (r > 0)
                        c.sent += std::size_t(r);
                    if (c.sent == first_.size()) {
                        epoll_event ev{};
                        ev.events = EPOLLIN | EPOLLRDHUP;
                        ev.data.fd = fd;
                        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
                    }
                }
            }
            auto now = std::chrono::steady_clock::now();
            if (per_second_ > 0)
                allowed = std::min(allowed + std::chrono::duration<double>(now - last).count() * per_second_,
                                   std::max(1.0, per_second_ / 100.0));
            last = now;
            while (!closed.empty() && (per_second_ == 0 || allowed >= 1)) {
                open(closed.front());
                closed.pop_front();
                allowed -= 1;
            }
        }
    }

    int port_;
    long most_;
    std::string first_;
    int per_second_;
    int epoll_ = -1;
    std::map<int, Conn> conns_;
    std::atomic<long> opened_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a HandshakenFlood's connection does once its request is out.
struct AfterRequest {
    int per_second = 0;     // connections opened again a second (0: at once)
    bool hold = false;      // never reads the reply; once the server has ended its side, sends a raw
                            // byte every 100 ms until the server closes (else: reconnects as soon
                            // as the server answers or closes)
    int receive_buffer = 0; // of its socket (0: the system's)
};

// Connections from many addresses, `each` per address, that finish the TLS handshake and then
// send `request` (nothing: they stay silent; with trickle_ms, one byte of it every trickle_ms),
// and connect again when the server closes them or answers (as `after` says); at most `most`
// connections in all and every handshake within 2 s, until stopped.
class HandshakenFlood {
public:
    HandshakenFlood(int port, const std::vector<std::string>& sources, int each, long most, std::string request,
                    int trickle_ms = 0, AfterRequest after = {})
        : port_(port), most_(most), request_(std::move(request)), trickle_ms_(trickle_ms), after_(after)
    {
        for (const std::string& s : sources)
            for (int i = 0; i < each; ++i)
                slots_.push_back(Slot{s});
        ctx_ = SSL_CTX_new(TLS_client_method());
        thread_ = std::thread([this] { run(); });
    }
    ~HandshakenFlood()
    {
        stop_.store(true);
        thread_.join();
        for (Slot& s : slots_)
            drop(s);
        SSL_CTX_free(ctx_);
    }
    long opened() const { return opened_.load(); }

private:
    struct Slot {
        std::string source;
        int fd = -1;
        SSL* ssl = nullptr;
        std::size_t sent = 0;
        std::chrono::steady_clock::time_point next{};
        bool opened_once = false;
    };
    static void drop(Slot& s)
    {
        if (s.ssl)
            SSL_free(s.ssl);
        if (s.fd >= 0)
            ::close(s.fd);
        s.ssl = nullptr;
        s.fd = -1;
        s.sent = 0;
        s.next = {};
    }
    void open(Slot& s)
    {
        if (opened_.load() >= most_)
            return;
        s.fd = connect_from(s.source.c_str(), port_, after_.receive_buffer);
        if (s.fd < 0)
            return;
        opened_.fetch_add(1);
        timeval tv{2, 0};
        ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        s.ssl = SSL_new(ctx_);
        if (SSL_set_fd(s.ssl, s.fd) != 1 || SSL_connect(s.ssl) != 1) {
            drop(s);
            return;
        }
        ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    }
    void run()
    {
        double allowed = 0; // reconnections that may happen now (after_.per_second)
        auto last = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            auto now = std::chrono::steady_clock::now();
            if (after_.per_second > 0)
                allowed = std::min(allowed + std::chrono::duration<double>(now - last).count() * after_.per_second,
                                   std::max(1.0, after_.per_second / 100.0));
            last = now;
            for (Slot& s : slots_) {
                if (stop_.load())
                    break;
                if (s.fd >= 0) {
                    pollfd p{s.fd, short(after_.hold ? POLLRDHUP : POLLIN | POLLRDHUP), 0};
                    if (::poll(&p, 1, 0) > 0) {
                        if (!after_.hold || (p.revents & (POLLHUP | POLLERR))) {
                            drop(s); // answered or closed: connect again
                        } else if (now >= s.next) {
                            // The server ended its side: bytes for it to drain until it closes.
                            if (::send(s.fd, "x", 1, MSG_NOSIGNAL) < 0)
                                drop(s);
                            s.next = now + std::chrono::milliseconds(100);
                        }
                    }
                }
                if (s.fd < 0 && (!s.opened_once || after_.per_second == 0 || allowed >= 1)) {
                    if (s.opened_once)
                        allowed -= 1;
                    s.opened_once = true;
                    open(s);
                }
                if (s.fd >= 0 && s.sent < request_.size() && now >= s.next) {
                    std::size_t n = trickle_ms_ > 0 ? 1 : request_.size() - s.sent;
                    int r = SSL_write(s.ssl, request_.data() + s.sent, int(n));
                    if (r > 0)
                        s.sent += std::size_t(r);
                    s.next = now + std::chrono::milliseconds(trickle_ms_);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int port_;
    long most_;
    std::string request_;
    int trickle_ms_;
    AfterRequest after_;
    SSL_CTX* ctx_ = nullptr;
    std::vector<Slot> slots_;
    std::atomic<long> opened_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace floods
