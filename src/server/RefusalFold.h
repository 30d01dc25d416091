// Refusals from one address (logins refused for their credentials; refused requests of strangers,
// which name no live session) are logged folded: the first refusal of a window in full, those
// after it from the same address only counted, and the count written as one line once the window
// has passed. A stranger trying passwords or sending requests without a session then adds two
// lines a minute to the logs, not one per try. A refusal that names a live session (a replay)
// is that session's, and the logs keep it one by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server {

class RefusalFold {
public:
    explicit RefusalFold(int window_seconds = 60) : window_(std::chrono::seconds(window_seconds)) {}

    // True when this refusal from peer is to be logged in full; false when it is only counted.
    // code: the refusal's code (the count carries the last one).
    bool note(const std::string& peer, int code = 0);
    struct Count {
        std::string peer;
        uint64_t more = 0; // refusals counted after the one logged in full
        int seconds = 0;   // the window's length so far
        int code = 0;      // the code of the last refusal counted
    };
    // The counts of the windows that have passed (with all: of every window), forgotten here.
    std::vector<Count> take(bool all = false);

private:
    using Clock = std::chrono::steady_clock;
    struct Window {
        Clock::time_point start;
        uint64_t more = 0;
        int code = 0;
    };
    Count close(const std::string& peer, const Window& w, Clock::time_point now) const;

    Clock::duration window_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> open_;
    std::deque<std::pair<Clock::time_point, std::string>> order_; // windows by their start
    std::vector<Count> ended_; // windows ended by a new one before take() saw them
};

} // namespace server
