// Lock files: a lock on a path is held by keeping its companion file "<path>.(lock)" open with an
// exclusive flock(). A lock file left behind by a process that died does not block anyone, since
// the lock ends with the open descriptor. Locks nest within a process (at most 255 uses of one
// path); the locks a process holds are never handed to its child processes.
#pragma once

constexpr unsigned LOCK_MAX_USES = 255;

// Takes or re-enters the lock of path. Another process holding it: 10401 after 12 attempts 100 ms
// apart; a 256th nested use also gives 10401; a path that is not usable 10102.
int file_lock(const char16_t* path);
// Releases one use of the lock of path; the last use closes and deletes the lock file. A path not
// locked gives 10402.
int file_unlock(const char16_t* path);

namespace winlock_detail {
// Called with the lock file's name between opening it and locking it (tests use it to replay a
// concurrent release); null removes it.
using AfterOpenHook = void (*)(const char* lock_file);
void set_after_open_hook(AfterOpenHook hook);
} // namespace winlock_detail
