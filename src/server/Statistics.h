// The server's live statistics for the administrators' monitoring views.
//
// Per minute of the current day (server local time; the lists start empty at midnight): the
// communication errors (exchanges whose stream failed), the message errors (requests refused as
// malformed: 11001, 11002, 11004) and the number of logged-in users (the highest count seen in
// that minute). The day's error list keeps the latest ERROR_LINES failed requests, each as
// "<time>\t<what>\x01<code>". Usage samples, taken by a sampler thread every interval: processor
// and memory use in percent of the machine and of the server process (from /proc), the last
// SAMPLES of each.
//
// Documents: stat_document gives root "Stat" with "no_of_comm_errors", "no_of_mess_errors",
// "no_of_logged_users" (1440 comma-separated counts each) and "error_list/line"; usage_document
// gives root "Usage" with "cpu_usage" and "memory_usage" (the machine) and "process_cpu_usage"
// and "process_memory_usage" (SAMPLES comma-separated percents each, oldest first, 0 before the
// first samples).
//
// Locked: any thread may note and read.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class xml;

namespace server {

// One reading of /proc: cumulative processor ticks of the machine (all and idle) and of this
// process, and the memory in use (machine and process) with the machine's total, in KiB.
struct ProcReading {
    uint64_t cpu_total = 0, cpu_idle = 0, process_ticks = 0;
    uint64_t mem_total_kb = 0, mem_used_kb = 0, process_rss_kb = 0;
    bool ok = false;
};
ProcReading read_proc();
// Percent (0..100) of the machine's processor time busy, and the process's share of all
// processors, between two readings.
void cpu_percent(const ProcReading& a, const ProcReading& b, int* machine, int* process);

class Statistics {
public:
    static constexpr int MINUTES = 1440;
    static constexpr int SAMPLES = 180;
    static constexpr std::size_t ERROR_LINES = 200;

    Statistics();
    ~Statistics();
    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    // The sampler thread: a usage sample and the logged-in count every interval_ms.
    // logged_users is asked for the current number of sessions.
    void start(int interval_ms, std::function<int()> logged_users);
    void stop();

    // A request that was answered with code (0: success).
    void note_request(const std::string& command, const std::string& who, int code);
    // An exchange whose stream failed, or whose request was refused before it was read whole.
    void note_exchange_error(const std::string& peer, int code);
    void note_logged_users(int n);
    // Takes one usage sample now.
    void sample();

    int stat_document(xml* out);
    int usage_document(xml* out);

private:
    // The lists of today: cleared when the day has changed. Called with the lock held.
    int minute_now();

    std::mutex mutex_;
    int day_ = -1;
    std::array<int, MINUTES> comm_{}, mess_{}, logged_{};
    std::deque<std::string> errors_;
    std::deque<std::array<int, 4>> samples_; // machine cpu, machine memory, process cpu, process memory
    ProcReading last_;

    std::thread thread_;
    std::condition_variable cv_;
    bool stopping_ = false;
};

} // namespace server
