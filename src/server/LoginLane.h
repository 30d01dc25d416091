// Where logins run: apart from the other commands, so that logged-in users never wait behind the
// slow password hashes of strangers.
//
// Logins run on threads of their own, as many as the machine has processors (each login costs
// one slow hash, more threads would only share the processors). Waiting logins are queued per
// peer address and the threads take them from the addresses in turn: every address gets an
// equal share of the hashing, however many logins one of them sends, and of the addresses whose
// turn could come, one with fewer failed logins goes first (a user who has not mistyped never
// waits behind strangers who guess, however many addresses they guess from).
//
// Failed logins slow their address down: each one adds to the address's count (which fades by
// one every FAILURE_FADE_SECONDS); past FREE_FAILURES the address's next login starts only a
// delay after its last failure, a delay that doubles with each further failure up to
// DELAY_MAX_MS. A dictionary run across many users from one address is then slow, while a user
// who mistypes a few times never notices.
//
// Each waiting login holds the thread that called run(). With a bound on waiting logins, a login
// that finds the queue full takes the place of the newest login of the address that stands
// furthest back (the most failures, then the most logins queued), when that address stands behind
// the newcomer's as it is; else it is turned away at once. A stranger's flood of logins then holds
// a bounded number of threads, and a login from an address that has failed none and has none
// waiting always finds a place: it is turned away only when its own address already holds the
// most. A login that gave way counts as a failed login of its address, so that address does not
// take a place back from the newcomer at once.
#pragma once

#include <atomic>
#include <cmath>
#include <compare>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace server {

class LoginLane {
public:
    static constexpr int FREE_FAILURES = 10;
    static constexpr int DELAY_FIRST_MS = 100;
    static constexpr int DELAY_MAX_MS = 10000;
    static constexpr int FAILURE_FADE_SECONDS = 30;
    static constexpr int GONE_CHECK_MS = 200;

    LoginLane() = default;
    // Runs what is queued, then ends the threads.
    ~LoginLane();
    LoginLane(const LoginLane&) = delete;
    LoginLane& operator=(const LoginLane&) = delete;

    // The server's lane: one thread per processor (at least 2), twice as many logins waiting.
    static constexpr int SERVER_THREADS = 0;
    static constexpr int SERVER_MOST_WAITING = -1;

    // Starts the threads (0: one per processor, at least 2). most_waiting: how many logins may wait
    // at once (0: any number; -1: twice the threads, at least 8).
    void start(int threads = 0, int most_waiting = 0);
    // What capacity() is after start(threads, most_waiting) once every thread was made.
    static std::size_t capacity_for(int threads, int most_waiting);
    // Runs login on a login thread in its address's turn and returns when it is done (true).
    // Before start() (or when no thread could be made) it runs on the calling thread. When
    // *withdrawn turns true (then wake()) before its turn came, it is taken out of the queue and
    // never runs (false); so when it was turned away, or a login that stands before it took its
    // place in a full queue. While it waits, peer_gone (when given) is asked every
    // GONE_CHECK_MS: a login whose peer has hung up leaves the queue, never runs (false) and
    // counts as a failed login of its address.
    bool run(const std::string& peer, const std::function<void()>& login,
             const std::atomic<bool>* withdrawn = nullptr, const std::function<bool()>& peer_gone = {});
    // How many run()s may be waiting or running at once (0: any number).
    std::size_t capacity();
    // Lets the waiting run()s see their withdrawn flags.
    void wake();
    // A login from peer was refused for its credentials.
    void note_failure(const std::string& peer);
    // From now on no login waits for its address's delay.
    void hurry();
    // The server is stopping: the logins queued and not yet started are dropped (their run()
    // returns false at once), and so is every login queued from now on. However many logins
    // strangers have queued, the server stops once the running ones are done.
    void close();
    // How long the next login from peer would wait for its delay now (0: none).
    std::chrono::milliseconds delay_of(const std::string& peer);
    // A faded failure count as whole failures: one just noted counts whole until it has faded.
    static int whole_failures(double failures) { return int(std::ceil(failures - 1e-3)); }
    // How many logins from peer are queued and not yet started.
    std::size_t waiting(const std::string& peer);

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        const std::function<void()>* login;
        bool done = false;
        bool dropped = false; // gave its place in the queue to a login that stands before it
    };
    struct Address {
        std::deque<Waiting*> queue;
        int running = 0;
        double failures = 0;           // faded to `updated`
        Clock::time_point updated{};
        Clock::time_point not_before{}; // the next login's earliest start
    };
    // Where an address stands when the queue is full: the more failed logins, then the more
    // logins waiting, the further back. Its newest login gives way to a newcomer's from an
    // address that stands before it.
    struct Standing {
        int failures = 0;        // whole ones: a failure counts until it has faded away
        std::size_t waiting = 0; // its logins queued
        auto operator<=>(const Standing&) const = default;
    };
    void worker();
    // The address's standing now (mutex_ held).
    Standing standing(Address& a, Clock::time_point now);
    // The address's failure count faded to now (mutex_ held).
    static void fade(Address& a, Clock::time_point now);
    // One more failed login of the address: its count, and its next login's earliest start
    // (mutex_ held).
    void add_failure(Address& a, Clock::time_point now);
    // Forgets addresses with nothing queued and nothing left to remember (mutex_ held).
    void tidy(Clock::time_point now);
    // With the queue full: makes room for a login of peer by dropping the newest waiting login of
    // the address that stands furthest back, if that address stands behind peer's; false when
    // none does (mutex_ held).
    bool make_room(const std::string& peer, Clock::time_point now);

    std::mutex mutex_;
    std::condition_variable work_cv_; // something queued, a delay may have passed, or stopping
    std::condition_variable done_cv_; // a login finished
    std::unordered_map<std::string, Address> addresses_;
    std::deque<std::string> turn_;    // addresses with queued logins, in the order of their turns
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    bool hurry_ = false;
    bool closed_ = false;
    uint64_t notes_ = 0;
    std::size_t most_waiting_ = 0; // 0: no bound
    std::size_t waiting_ = 0;      // logins queued, all addresses
};

} // namespace server
