// Lock files held with flock().
#include "Win/WinLock.h"

#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysFilePriv.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int LOCK_ATTEMPTS = 12;
constexpr int LOCK_PAUSE_MS = 100;

struct LockRecord {
    std::u16string path; // as given, without the suffix
    std::string lock_file;
    int fd = -1;
    unsigned uses = 0;
};

// The locks of the process, newest first, guarded by one mutex that is also held across fork()
// so a child never sees the list half-changed.
std::mutex g_mutex;
std::list<LockRecord> g_locks;
std::atomic<winlock_detail::AfterOpenHook> g_after_open_hook{nullptr};

void before_fork() { g_mutex.lock(); }
void after_fork_parent() { g_mutex.unlock(); }
// A forked child shares its parent's open file descriptions; closing its copies makes the lock
// end when the parent releases it, and the child holds none of its own.
void after_fork_child()
{
    for (LockRecord& r : g_locks)
        close(r.fd);
    g_locks.clear();
    g_mutex.unlock();
}

void install_fork_handlers()
{
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
}

std::list<LockRecord>::iterator find_lock(const std::u16string& path)
{
    // File names are case-sensitive here, so are the lock paths.
    for (auto it = g_locks.begin(); it != g_locks.end(); ++it)
        if (it->path == path)
            return it;
    return g_locks.end();
}

// One attempt: the descriptor of the locked file, or -1. The lock counts only when the locked
// file is still the one the name leads to: a holder that deleted the file on release may have
// left us a lock on a file nobody else can find any more.
int try_lock(const std::string& lock_file)
{
    int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0)
        return -1;
    if (auto hook = g_after_open_hook.load())
        hook(lock_file.c_str());
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    struct stat held {}, named {};
    if (fstat(fd, &held) != 0 || stat(lock_file.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

void winlock_detail::set_after_open_hook(AfterOpenHook hook)
{
    g_after_open_hook.store(hook);
}

int file_lock(const char16_t* path)
{
    install_fork_handlers();
    if (!path || !path[0])
        return set_error_code(err::BAD_PARAMETER), 1;
    std::u16string key = path;
    std::u16string lock_path = key + u".(lock)";
    std::string lock_file;
    if (!sysfile::to_native(lock_path.c_str(), lock_file))
        return set_error_code(err::BAD_PARAMETER), 1;

    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = find_lock(key);
        if (it != g_locks.end()) {
            if (it->uses >= LOCK_MAX_USES)
                return set_error_code(err::LOCK), 1;
            ++it->uses;
            return 0;
        }
    }
    set_error_code(err::LOCK);
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        int fd = try_lock(lock_file);
        if (fd >= 0) {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto it = find_lock(key);
            if (it != g_locks.end()) {
                // Another thread of this process took it meanwhile: share its record.
                close(fd);
                if (it->uses >= LOCK_MAX_USES)
                    return set_error_code(err::LOCK), 1;
                ++it->uses;
                return 0;
            }
            g_locks.push_front(LockRecord{key, lock_file, fd, 1});
            return 0;
        }
        sysfile::pause_ms(LOCK_PAUSE_MS);
    }
    return set_error_code(err::LOCK), 1;
}

int file_unlock(const char16_t* path)
{
    if (!path)
        return set_error_code(err::UNLOCK), 1;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = find_lock(path);
    if (it == g_locks.end())
        return set_error_code(err::UNLOCK), 1;
    if (--it->uses > 0)
        return 0;
    // The name goes while the lock is still held, so whoever opened the old file meanwhile sees
    // that it no longer carries the name and tries again.
    unlink(it->lock_file.c_str());
    close(it->fd);
    g_locks.erase(it);
    return 0;
}
