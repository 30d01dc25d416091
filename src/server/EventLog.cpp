/*
 * Writes log entries as tab-separated lines to one file per UTC day and reads them back by date
 * range. record() trims and formats the entry before taking the lock, switches the open day file
 * when the entry's day differs, appends the line, then joins a group fdatasync shared by all
 * recording threads through written_, synced_ and syncing_ under mutex_. query() copies dir_ under
 * the lock and reads the day files without it. prune() deletes old day files on open() and on each
 * day switch; open() must succeed before record() or query() do anything.
 */
#include "server/EventLog.h"

#include "Sys/SysError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

// Ten million ticks per second (100-ns ticks) times 86400 seconds; dividing a tick count by this
// gives a whole day number.
constexpr uint64_t TICKS_PER_DAY = 86400ull * 10000000ull;
constexpr const char* DAY_FILE_PREFIX = "events-";
constexpr const char* SUFFIX = ".log";
// query() skips any line longer than this.
constexpr std::size_t ENTRY_LINE_MAX = 16 * 1024;

uint64_t day_number(const SysTime& t) { return t.to_filetime() / TICKS_PER_DAY; }

std::string day_text(uint64_t day)
{
    // day * TICKS_PER_DAY is that day's midnight; its 10-character "yyyy-mm-dd" text is also what
    // prune() compares with file names.
    SysTime t = SysTime::from_filetime(day * TICKS_PER_DAY);
    char buf[64];
    time_format(&t, buf, "yyyy-mm-dd");
    return buf;
}

std::string cut(const std::string& s, std::size_t max) { return s.size() > max ? s.substr(0, max) : s; }

} // namespace

std::string format_log_line(const LogEvent& e)
{
    char when[64];
    time_format(&e.time, when, nullptr);
    std::string line = when;
    // The order here must match the fields array in parse_log_line: the time, these seven and the
    // two numbers make ten tab-separated parts.
    for (const std::string* f : {&e.ledrin_id, &e.ledrin_login_name, &e.user_id, &e.command, &e.user_login_name,
                                 &e.local_time, &e.text}) {
        line += '\t';
        line += escape_log_field(*f);
    }
    line += '\t';
    line += std::to_string(e.text_id);
    line += '\t';
    line += std::to_string(e.error);
    return line;
}

bool parse_log_line(std::string_view line, LogEvent* out)
{
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
        std::size_t tab = line.find('\t', pos);
        // Escaped fields hold no raw tab, so a well-formed entry always splits into exactly ten
        // parts.
        parts.push_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
        if (tab == std::string_view::npos)
            break;
        pos = tab + 1;
    }
    if (parts.size() != 10)
        return false;
    std::string when(parts[0]);
    SysTime t;
    if (!time_string_valid(when.c_str()) || !time_parse(when.c_str(), &t) || !t.is_set())
        return false;
    LogEvent e;
    e.time = t;
    std::string* fields[] = {&e.ledrin_id, &e.ledrin_login_name, &e.user_id, &e.command, &e.user_login_name,
                             &e.local_time, &e.text};
    for (int i = 0; i < 7; ++i)
        *fields[i] = unescape_log_field(parts[std::size_t(i) + 1]);
    // strtoul and atoi report no errors: a non-numeric part reads as 0.
    e.text_id = uint32_t(std::strtoul(std::string(parts[8]).c_str(), nullptr, 10));
    e.error = std::atoi(std::string(parts[9]).c_str());
    *out = std::move(e);
    return true;
}

EventLog::~EventLog() { close(); }

int EventLog::open(const std::string& dir, int keep_days)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // EEXIST is accepted so an existing directory is reused; lstat then rejects a path that is a
    // symlink or not a directory.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return set_error_code(err::CREATE), 1;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return set_error_code(err::CREATE), 1;
    dir_ = dir;
    keep_days_ = keep_days < 1 ? 1 : keep_days;
    prune();
    return 0;
}

void EventLog::close()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    day_.clear();
}

std::string EventLog::day_file(const std::string& day) const { return dir_ + "/" + DAY_FILE_PREFIX + day + SUFFIX; }

// Deletes the day files older than the kept days (names that are not day files stay).
void EventLog::prune()
{
    SysTime now;
    time_now(&now);
    uint64_t today = day_number(now);
    // With keep_days_ 400 the kept days are today and the 399 before it; while today < keep_days_,
    // oldest is empty, nothing compares below it, and nothing is deleted.
    std::string oldest = today >= uint64_t(keep_days_) ? day_text(today - uint64_t(keep_days_) + 1) : "";
    DIR* d = ::opendir(dir_.c_str());
    if (!d)
        return;
    std::vector<std::string> old;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        std::size_t pl = std::strlen(DAY_FILE_PREFIX), sl = std::strlen(SUFFIX);
        // Only names of exactly prefix + 10 characters + suffix (7 + 10 + 4 = 21) are considered.
        if (name.size() != pl + 10 + sl || name.compare(0, pl, DAY_FILE_PREFIX) != 0 ||
            name.compare(name.size() - sl, sl, SUFFIX) != 0)
            continue;
        // "yyyy-mm-dd" text sorts in date order, so a plain string comparison finds the older
        // days.
        if (name.substr(pl, 10) < oldest)
            old.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : old)
        ::unlink((dir_ + "/" + name).c_str());
}

int EventLog::record(const LogEvent& in)
{
    // A copy, so the caller's event is untouched; trimming and formatting happen before the lock
    // is taken.
    LogEvent e = in;
    e.command = cut(e.command, 64);
    e.user_login_name = cut(e.user_login_name, 16);
    e.text = cut(e.text, 256);
    e.local_time = cut(e.local_time, 64);
    if (!e.time.is_set())
        time_now(&e.time);
    std::string line = format_log_line(e) + "\n";
    std::string day = day_text(day_number(e.time));

    std::unique_lock<std::mutex> guard(mutex_);
    if (dir_.empty())
        return set_error_code(err::OPEN), 1;
    if (fd_ < 0 || day != day_) {
        // A flush in progress uses the old file, so the switch waits for it; syncing the old file
        // then lets every waiter on it count its entry as on disk.
        flushed_.wait(guard, [&] { return !syncing_; });
        if (fd_ >= 0) {
            if (::fdatasync(fd_) == 0)
                synced_ = written_;
            ::close(fd_);
        }
        fd_ = ::open(day_file(day).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // On failure day_ is cleared, so the next record() tries to open the file again.
        day_ = fd_ >= 0 ? day : std::string();
        if (fd_ < 0)
            return set_error_code(err::CREATE), 1;
        prune();
    }
    std::size_t done = 0;
    while (done < line.size()) {
        // A partial write continues from where it stopped; EINTR retries, and zero bytes counts as
        // a failure.
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return set_error_code(err::WRITE), 1;
        done += std::size_t(n);
    }
    // Group flush: one thread flushes everything written so far while the others wait for it.
    uint64_t mine = ++written_;
    if (e.command == "ping")
        return 0; // the keep-alive waits for no flush
    while (synced_ < mine) {
        if (syncing_) {
            flushed_.wait(guard);
            continue;
        }
        syncing_ = true;
        // Everything counted up to now is already in the file, so one fdatasync covers all of it;
        // entries written after unlock wait for the next round.
        uint64_t upto = written_;
        // A descriptor of its own for the sync outside the lock, unaffected if close() closes fd_
        // meanwhile.
        int fd = ::dup(fd_);
        guard.unlock();
        bool ok = fd >= 0 && ::fdatasync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        guard.lock();
        syncing_ = false;
        // A day switch may already have raised synced_ past upto.
        if (ok && upto > synced_)
            synced_ = upto;
        flushed_.notify_all();
        // synced_ did not move, so the woken waiters start another flush themselves.
        if (!ok)
            return set_error_code(err::WRITE), 1;
    }
    return 0;
}

int EventLog::query(const SysTime& from, const SysTime& to, const std::function<bool(const LogEvent&)>& keep,
                    std::size_t max, std::vector<LogEvent>* out)
{
    out->clear();
    uint64_t first = day_number(from), last = day_number(to);
    if (last < first)
        return 0;
    // At most MAX_DAYS days: with 400, days first through first + 399.
    if (last - first >= uint64_t(MAX_DAYS))
        last = first + uint64_t(MAX_DAYS) - 1;
    std::string dir;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        dir = dir_;
    }
    if (dir.empty())
        return set_error_code(err::OPEN), 1;
    for (uint64_t day = first; day <= last && out->size() < max; ++day) {
        std::string path = dir + "/" + DAY_FILE_PREFIX + day_text(day) + SUFFIX;
        struct stat st;
        // lstat does not follow links, so a day file that is a symlink or directory is a read
        // error.
        if (::lstat(path.c_str(), &st) != 0)
            continue; // no entries that day
        if (!S_ISREG(st.st_mode))
            return set_error_code(err::READ), 1;
        std::ifstream f(path, std::ios::binary);
        if (!f)
            return set_error_code(err::READ), 1;
        std::string line;
        while (out->size() < max && std::getline(f, line)) {
            // A line cut short by a crash while it was written has no end: only complete lines count.
            if (f.eof() || line.size() > ENTRY_LINE_MAX)
                continue;
            LogEvent e;
            if (parse_log_line(line, &e) && (!keep || keep(e)))
                out->push_back(std::move(e));
        }
    }
    return 0;
}

} // namespace server
