/*
 * Reads machine and process figures from /proc and turns two readings into percentages; Statistics
 * keeps today's per-minute counters, the error list and the last usage samples, all under one
 * mutex. The lists for today are cleared by minute_now the first time any caller reaches it on a
 * new day. start runs a sampler thread that calls sample and note_logged_users every interval
 * until stop. The two document builders copy the lists under the lock and build the xml after
 * releasing it.
 */
#include "server/Statistics.h"

#include "Sys/SysTime.h"
#include "xml/xml.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace server {

namespace {

// NaN and negatives give 0, anything above 100 gives 100, the rest rounds half up: 42.5 becomes
// 43.
int clamp_percent(double v)
{
    if (!(v > 0))
        return 0;
    return v > 100 ? 100 : int(v + 0.5);
}

template <typename List>
std::string join(const List& values)
{
    std::string s;
    for (int v : values) {
        if (!s.empty())
            s += ',';
        s += std::to_string(v);
    }
    return s;
}

} // namespace

ProcReading read_proc()
{
    ProcReading r;
    {
        std::ifstream f("/proc/stat");
        std::string cpu;
        uint64_t v[8] = {};
        // Only the first, aggregate "cpu" line is read; counters missing at its end stay 0, and
        // counters after the eighth are ignored.
        if (f >> cpu && cpu == "cpu") {
            for (uint64_t& x : v)
                if (!(f >> x))
                    break;
            for (uint64_t x : v)
                r.cpu_total += x;
            r.cpu_idle = v[3] + v[4]; // idle and waiting for input/output
        }
    }
    {
        // Fields 14 and 15 (user and system ticks) follow the command name in parentheses.
        std::ifstream f("/proc/self/stat");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The last ')' is searched because the command name may itself hold ')' or spaces; the
        // first field after it is numbered 3.
        std::size_t close = all.rfind(')');
        if (close != std::string::npos) {
            std::istringstream in(all.substr(close + 1));
            std::string field;
            uint64_t utime = 0, stime = 0;
            // A short file ends the loop early and leaves the missing ticks at 0.
            for (int i = 3; i <= 15 && in >> field; ++i) {
                if (i == 14)
                    utime = std::strtoull(field.c_str(), nullptr, 10);
                if (i == 15)
                    stime = std::strtoull(field.c_str(), nullptr, 10);
            }
            r.process_ticks = utime + stime;
        }
    }
    {
        std::ifstream f("/proc/meminfo");
        std::string key, unit;
        uint64_t value = 0, available = 0;
        // Each line is "Key: value kB"; getline drops the unit. Without MemAvailable, available
        // stays 0 and all memory counts as used.
        while (f >> key >> value) {
            std::getline(f, unit);
            if (key == "MemTotal:")
                r.mem_total_kb = value;
            else if (key == "MemAvailable:")
                available = value;
        }
        // Guards the subtraction against wrapping when available exceeds the total.
        if (r.mem_total_kb >= available)
            r.mem_used_kb = r.mem_total_kb - available;
    }
    {
        std::ifstream f("/proc/self/status");
        std::string line;
        while (std::getline(f, line))
            if (line.compare(0, 6, "VmRSS:") == 0)
                r.process_rss_kb = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    // Without both totals the reading is unusable: cpu_percent and sample then report 0.
    r.ok = r.cpu_total > 0 && r.mem_total_kb > 0;
    return r;
}

void cpu_percent(const ProcReading& a, const ProcReading& b, int* machine, int* process)
{
    *machine = *process = 0;
    // No elapsed ticks would divide by zero; counters that went backwards also give 0.
    if (!a.ok || !b.ok || b.cpu_total <= a.cpu_total)
        return;
    double all = double(b.cpu_total - a.cpu_total);
    // Example: 400 ticks in all, 300 idle and 50 own give machine 25 and process 12.5, rounded to
    // 13.
    double idle = b.cpu_idle >= a.cpu_idle ? double(b.cpu_idle - a.cpu_idle) : 0;
    *machine = clamp_percent((all - idle) * 100 / all);
    // /proc/stat counts the ticks of every processor, like the process's own counters.
    double own = b.process_ticks >= a.process_ticks ? double(b.process_ticks - a.process_ticks) : 0;
    *process = clamp_percent(own * 100 / all);
}

// The first reading is the baseline the first sample is measured against.
Statistics::Statistics() { last_ = read_proc(); }

Statistics::~Statistics() { stop(); }

void Statistics::start(int interval_ms, std::function<int()> logged_users)
{
    // Joins any earlier sampler before thread_ is reused, then clears the stop flag that stop left
    // set.
    stop();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this, interval_ms, logged_users] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            // True only when the predicate holds, meaning stop was asked; a timeout returns false
            // and a sample follows.
            if (cv_.wait_for(lock, std::chrono::milliseconds(interval_ms), [this] { return stopping_; }))
                break;
            // sample and note_logged_users lock mutex_ themselves, which is not recursive, so it
            // must be released here; logged_users also runs unlocked.
            lock.unlock();
            sample();
            if (logged_users)
                note_logged_users(logged_users());
            lock.lock();
        }
    });
}

// Safe to call again: a second call finds nothing joinable.
void Statistics::stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

int Statistics::minute_now()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // One number per year and day of year, so any change of day clears all minute lists and the
    // error list.
    int day = local.tm_year * 1000 + local.tm_yday;
    if (day != day_) {
        day_ = day;
        comm_.fill(0);
        mess_.fill(0);
        logged_.fill(0);
        errors_.clear();
    }
    int m = local.tm_hour * 60 + local.tm_min;
    // Keeps the index inside the 1440 slots.
    return m < 0 ? 0 : (m >= MINUTES ? MINUTES - 1 : m);
}

void Statistics::note_request(const std::string& command, const std::string& who, int code)
{
    // Successes are not recorded.
    if (code == 0)
        return;
    SysTime now;
    time_now(&now);
    char when[64];
    time_format(&now, when, nullptr);
    std::string what = command + (who.empty() ? std::string() : " (" + who + ")");
    // These characters separate the fields of an error line, so they must not appear inside its
    // text.
    for (char& c : what)
        if (c == '\t' || c == '\n' || c == '\r' || c == '\x01')
            c = ' ';
    std::lock_guard<std::mutex> guard(mutex_);
    int m = minute_now();
    // Only these malformed-request codes count as message errors; every failure goes into the
    // error list.
    if (code == 11001 || code == 11002 || code == 11004)
        ++mess_[std::size_t(m)];
    errors_.push_back(std::string(when) + "\t" + what + "\x01" + std::to_string(code));
    while (errors_.size() > ERROR_LINES)
        errors_.pop_front();
}

void Statistics::note_exchange_error(const std::string& peer, int code)
{
    // Codes from 11001 to 11500 are treated as request failures; any other code counts as a
    // communication error of the minute.
    bool message = code >= 11001 && code <= 11500;
    if (message) {
        note_request("(request)", peer, code);
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    ++comm_[std::size_t(minute_now())];
}

void Statistics::note_logged_users(int n)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Keeps the highest count seen during the minute.
    int& slot = logged_[std::size_t(minute_now())];
    if (n > slot)
        slot = n;
}

void Statistics::sample()
{
    // /proc is read before taking the lock, so readers do not wait for the file reads.
    ProcReading now = read_proc();
    std::lock_guard<std::mutex> guard(mutex_);
    int machine = 0, process = 0;
    cpu_percent(last_, now, &machine, &process);
    int mem = 0, own_mem = 0;
    if (now.ok) {
        mem = clamp_percent(double(now.mem_used_kb) * 100 / double(now.mem_total_kb));
        own_mem = clamp_percent(double(now.process_rss_kb) * 100 / double(now.mem_total_kb));
    }
    // A failed reading still becomes the baseline, so the next processor percent is 0.
    last_ = now;
    samples_.push_back({machine, mem, process, own_mem});
    while (samples_.size() > std::size_t(SAMPLES))
        samples_.pop_front();
}

int Statistics::stat_document(xml* out)
{
    std::string comm, mess, logged;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Clears the lists first if the day changed since the last call, so yesterday's counts are
        // never reported.
        minute_now();
        comm = join(comm_);
        mess = join(mess_);
        logged = join(logged_);
        lines.assign(errors_.begin(), errors_.end());
    }
    out->clear();
    // Any failing call returns 1 and leaves the document partly built.
    if (out->create_h0("Stat") || out->set_text_h0("Stat/no_of_comm_errors", comm.c_str()) ||
        out->set_text_h0("Stat/no_of_mess_errors", mess.c_str()) ||
        out->set_text_h0("Stat/no_of_logged_users", logged.c_str()))
        return 1;
    // The first line also makes its list.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if ((i > 0 && out->append_h0("Stat/error_list/line")) ||
            out->set_text_h0("Stat/error_list/line", lines[i].c_str()))
            return 1;
    return 0;
}

int Statistics::usage_document(xml* out)
{
    std::array<std::vector<int>, 4> lists;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Pads the front with zeros so that each list always has SAMPLES entries, oldest first:
        // three samples give 177 zeros, then the three.
        for (auto& l : lists)
            l.assign(std::size_t(SAMPLES) - samples_.size(), 0);
        for (const auto& s : samples_)
            for (int i = 0; i < 4; ++i)
                lists[std::size_t(i)].push_back(s[std::size_t(i)]);
    }
    out->clear();
    // Returns 1 at the first call that fails, else 0.
    return out->create_h0("Usage") || out->set_text_h0("Usage/cpu_usage", join(lists[0]).c_str()) ||
           out->set_text_h0("Usage/memory_usage", join(lists[1]).c_str()) ||
           out->set_text_h0("Usage/process_cpu_usage", join(lists[2]).c_str()) ||
           out->set_text_h0("Usage/process_memory_usage", join(lists[3]).c_str());
}

} // namespace server
