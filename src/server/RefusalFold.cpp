/*
 * Folds repeated refusals per peer address into time windows. note opens a window on a peer's
 * first refusal and only counts later ones until the window length has passed. take hands back the
 * counts of windows ended by note plus those whose time ran out. It walks order_ oldest first, and
 * note and take share the maps under one mutex.
 */
#include "server/RefusalFold.h"

namespace server {

RefusalFold::Count RefusalFold::close(const std::string& peer, const Window& w, Clock::time_point now) const
{
    return Count{peer, w.more, int(std::chrono::duration_cast<std::chrono::seconds>(now - w.start).count()), w.code};
}

bool RefusalFold::note(const std::string& peer, int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    auto it = open_.find(peer);
    // Still inside the open window: only counted, and the last code kept.
    if (it != open_.end() && now - it->second.start < window_) {
        ++it->second.more;
        it->second.code = code;
        return false;
    }
    if (it != open_.end()) {
        // A window with no counted refusals yields no count line.
        if (it->second.more > 0)
            ended_.push_back(close(peer, it->second, now));
        open_.erase(it);
    }
    open_.emplace(peer, Window{now, 0, code});
    order_.emplace_back(now, peer);
    return true;
}

std::vector<RefusalFold::Count> RefusalFold::take(bool all)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    std::vector<Count> out;
    out.swap(ended_);
    while (!order_.empty() && (all || now - order_.front().first >= window_)) {
        auto [start, peer] = order_.front();
        order_.pop_front();
        auto it = open_.find(peer);
        // A deque entry whose start differs from the open window's is stale: note already replaced
        // that window.
        if (it == open_.end() || it->second.start != start)
            continue; // that window was ended by a later one
        if (it->second.more > 0)
            out.push_back(close(peer, it->second, now));
        open_.erase(it);
    }
    return out;
}

} // namespace server
