#include "server/LoginLane.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

namespace server {

LoginLane::~LoginLane()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        hurry_ = true;
        work_cv_.notify_all();
    }
    for (std::thread& t : threads_)
        t.join();
}

namespace {

// The threads start() makes for its argument.
int lane_threads_for(int threads)
{
    return threads > 0 ? threads : int(std::max(2u, std::thread::hardware_concurrency()));
}

// How many logins may wait for start()'s arguments, its threads resolved (0: any number).
std::size_t lane_most_waiting_for(int threads, int most_waiting)
{
    return most_waiting < 0 ? std::size_t(std::max(8, 2 * threads)) : std::size_t(most_waiting);
}

} // namespace

std::size_t LoginLane::capacity_for(int threads, int most_waiting)
{
    threads = lane_threads_for(threads);
    const std::size_t waiting = lane_most_waiting_for(threads, most_waiting);
    return waiting > 0 ? waiting + std::size_t(threads) : 0;
}

void LoginLane::start(int threads, int most_waiting)
{
    threads = lane_threads_for(threads);
    std::lock_guard<std::mutex> lock(mutex_);
    most_waiting_ = lane_most_waiting_for(threads, most_waiting);
    for (int i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { worker(); });
        } catch (const std::system_error&) {
            break; // fewer threads (none: logins run where they arrive)
        }
    }
}

std::size_t LoginLane::capacity()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return most_waiting_ > 0 ? most_waiting_ + threads_.size() : 0;
}

bool LoginLane::run(const std::string& peer, const std::function<void()>& login, const std::atomic<bool>* withdrawn,
                    const std::function<bool()>& peer_gone)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (threads_.empty()) {
        lock.unlock();
        login();
        return true;
    }
    if (closed_)
        return false;
    if (most_waiting_ > 0 && waiting_ >= most_waiting_ && !make_room(peer, Clock::now()))
        return false;
    Waiting w{&login};
    Address& a = addresses_[peer];
    if (a.queue.empty())
        turn_.push_back(peer);
    a.queue.push_back(&w);
    ++waiting_;
    work_cv_.notify_one();
    auto ended = [&] { return w.done || w.dropped || closed_ || (withdrawn && withdrawn->load()); };
    bool hung_up = false;
    if (peer_gone) {
        while (!ended() && !hung_up)
            if (!done_cv_.wait_for(lock, std::chrono::milliseconds(GONE_CHECK_MS), ended))
                hung_up = peer_gone();
    } else {
        done_cv_.wait(lock, ended);
    }
    if (w.done)
        return true;
    if (w.dropped)
        return false;
    // Withdrawn or dropped: out of the queue unless a login thread has taken it already.
    Address& still = addresses_[peer];
    auto it = std::find(still.queue.begin(), still.queue.end(), &w);
    if (it == still.queue.end()) {
        done_cv_.wait(lock, [&] { return w.done; });
        return true;
    }
    still.queue.erase(it);
    --waiting_;
    // A login whose peer hung up counts as a failed one: a stranger that queues logins and
    // closes at once gains nothing by it.
    if (hung_up)
        add_failure(still, Clock::now());
    if (still.queue.empty())
        std::erase(turn_, peer);
    return false;
}

LoginLane::Standing LoginLane::standing(Address& a, Clock::time_point now)
{
    fade(a, now);
    return Standing{whole_failures(a.failures), a.queue.size()};
}

bool LoginLane::make_room(const std::string& peer, Clock::time_point now)
{
    // The address that stands furthest back (among equals, the latest in the turn order).
    std::size_t last = turn_.size();
    Standing worst{};
    for (std::size_t i = 0; i < turn_.size(); ++i) {
        Standing s = standing(addresses_[turn_[i]], now);
        if (last == turn_.size() || s >= worst) {
            worst = s;
            last = i;
        }
    }
    // Its newest login gives way when its address stands behind the newcomer's as it is now: a
    // login from an address that has failed none and has none waiting always finds room while
    // another address has one waiting, and the newcomer is turned away only when its own address
    // already stands furthest back (it would take the place of one of its own).
    // (An address not yet known stands first; nothing is kept of a newcomer turned away.)
    auto newcomer = addresses_.find(peer);
    Standing its = newcomer == addresses_.end() ? Standing{} : standing(newcomer->second, now);
    if (last == turn_.size() || !(its < worst))
        return false;
    std::string from = turn_[last];
    Address& a = addresses_[from];
    a.queue.back()->dropped = true;
    a.queue.pop_back();
    --waiting_;
    // A login that gave way counts as a failed one: else its address, one login fewer waiting,
    // would stand before the others again and take a place back at once, and logins from
    // addresses that reconnect at once would push each other out, the newcomer's login among them.
    add_failure(a, now);
    if (a.queue.empty())
        turn_.erase(turn_.begin() + std::ptrdiff_t(last));
    done_cv_.notify_all();
    return true;
}

void LoginLane::wake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    done_cv_.notify_all();
}

std::size_t LoginLane::waiting(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = addresses_.find(peer);
    return it == addresses_.end() ? 0 : it->second.queue.size();
}

void LoginLane::fade(Address& a, Clock::time_point now)
{
    if (a.failures > 0) {
        double seconds = std::chrono::duration<double>(now - a.updated).count();
        a.failures = std::max(0.0, a.failures - seconds / FAILURE_FADE_SECONDS);
    }
    a.updated = now;
}

namespace {

// The pause before the next login of an address with that many (faded) failures.
std::chrono::milliseconds delay_for(double failures)
{
    // The count fades continuously: a failure just noted counts whole.
    double over = LoginLane::whole_failures(failures) - LoginLane::FREE_FAILURES;
    if (over <= 0)
        return std::chrono::milliseconds(0);
    double ms = LoginLane::DELAY_FIRST_MS * std::pow(2.0, std::min(over - 1, 30.0));
    return std::chrono::milliseconds(int64_t(std::min<double>(ms, LoginLane::DELAY_MAX_MS)));
}

} // namespace

void LoginLane::note_failure(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    add_failure(addresses_[peer], now);
    if (++notes_ % 256 == 0 || addresses_.size() > 4096)
        tidy(now);
}

void LoginLane::add_failure(Address& a, Clock::time_point now)
{
    fade(a, now);
    a.failures += 1;
    a.not_before = std::max(a.not_before, now + delay_for(a.failures));
}

void LoginLane::hurry()
{
    std::lock_guard<std::mutex> lock(mutex_);
    hurry_ = true;
    work_cv_.notify_all();
}

void LoginLane::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    work_cv_.notify_all();
    done_cv_.notify_all();
}

std::chrono::milliseconds LoginLane::delay_of(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = addresses_.find(peer);
    auto now = Clock::now();
    if (it == addresses_.end() || it->second.not_before <= now)
        return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(it->second.not_before - now);
}

void LoginLane::tidy(Clock::time_point now)
{
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        Address& a = it->second;
        fade(a, now);
        bool idle = a.queue.empty() && a.running == 0 && a.failures <= 0 && a.not_before <= now;
        it = idle ? addresses_.erase(it) : std::next(it);
    }
}

void LoginLane::worker()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The address whose turn it is: of those whose delay has passed, the one with the fewest
        // failures (whole ones: a failure counts until it has faded away), then the fewest logins
        // running, the earliest in the turn order among equals. Failures are what a stranger
        // without a password cannot help sending, so an address that has sent none goes before
        // every address that floods the lane with wrong logins, even with a login of its own
        // running. Once the lane is closed nothing more is taken.
        auto now = Clock::now();
        auto earliest = Clock::time_point::max();
        std::size_t pick = turn_.size();
        std::pair<int, int> fewest{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
        for (std::size_t i = 0; !closed_ && i < turn_.size(); ++i) {
            Address& a = addresses_[turn_[i]];
            if (!hurry_ && a.not_before > now) {
                earliest = std::min(earliest, a.not_before);
                continue;
            }
            fade(a, now);
            std::pair<int, int> rank{whole_failures(a.failures), a.running};
            if (rank < fewest) {
                fewest = rank;
                pick = i;
            }
        }
        if (pick == turn_.size()) {
            if (stopping_ && (turn_.empty() || closed_))
                return;
            if (earliest == Clock::time_point::max())
                work_cv_.wait(lock);
            else
                work_cv_.wait_until(lock, earliest);
            continue;
        }
        std::string peer = turn_[pick];
        turn_.erase(turn_.begin() + std::ptrdiff_t(pick));
        Address& a = addresses_[peer];
        Waiting* w = a.queue.front();
        a.queue.pop_front();
        --waiting_;
        if (!a.queue.empty())
            turn_.push_back(peer);
        // A throttled address's logins start one delay apart, however many threads are free.
        fade(a, now);
        a.not_before = std::max(a.not_before, now + delay_for(a.failures));
        ++a.running;
        lock.unlock();
        (*w->login)();
        lock.lock();
        --addresses_[peer].running;
        w->done = true;
        done_cv_.notify_all();
        work_cv_.notify_one();
    }
}

} // namespace server
