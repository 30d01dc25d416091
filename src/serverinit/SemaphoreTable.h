// The process-wide table of named semaphores through which the shared tables lock their data.
//
// A semaphore is addressed by its name: a name beginning with "/" is used as it is (without that
// "/"), any other text is the id of a shared table in the server configuration and stands for
// its "shared[id=...]/semaphore/name". Names are cut to 128 bytes at a character boundary. Each
// name is opened once and counted; the semaphore is a binary one (count 1), locked re-entrantly
// by one thread at a time (the table counts the nesting), and closed with its last user.
// Semaphores live in this process only: the same name reaches the same semaphore in every
// thread. Up to 512 names at a time.
//
// On top of the plain locks a readers-writer lock per resource R uses the three names "/a-R",
// "/r-R" and "/w-R": readers share R, a writer excludes readers and other writers, and a waiting
// writer keeps new readers out. While readers hold R, the "/w-R" semaphore belongs to the
// readers as a group, not to the thread that happened to take it.
//
// Failures set the error code: 10102 empty name, 10305 table full (or not created), 10401 lock
// failed or name not open, 10402 name not open (close, unlock) or not locked by the caller.
// Closing a name's last use, or destroying the table, while threads wait for a semaphore makes
// their lock fail with 10401.
#pragma once

#include <cstddef>
#include <cstdint>

class SemaphoreTable {
public:
    static constexpr int MAX_ENTRIES = 512;
    static constexpr std::size_t MAX_NAME_BYTES = 128;
    static constexpr std::size_t MAX_RW_NAME = 124; // resource names of the readers-writer lock
    static constexpr const char* SYNC_NAME = "OsmundelServer_Sync.sem";

    // Builds the table (again, when it existed: the old one is destroyed first). 0.
    static int create();
    // Releases every entry; waiters on a semaphore of the table fail. Nothing when none exists.
    static void destroy();
    static bool exists();

    static int open(const char* name);
    static int close(const char* name);
    static int lock(const char* name);
    static int unlock(const char* name);
    static bool is_locked_by_other(const char* name);
    static bool is_locked_by_me(const char* name);
    // Writes the table to the trace log under "semaphore table".
    static void trace();

    static int open_rw(const char16_t* resource);
    static int close_rw(const char16_t* resource);
    static int read_lock(const char16_t* resource);
    static int read_unlock(const char16_t* resource);
    static int write_lock(const char16_t* resource);
    static int write_unlock(const char16_t* resource);

    // For tests and diagnostics: one more than the highest entry index in use, and an entry's
    // stored name ("" when free), use count and lock count.
    static int count();
    static const char* entry_name(int index, char* buf, std::size_t size);
    static int use_count(const char* name);
    static int lock_count(const char* name);
    // Threads waiting for the name's semaphore at this moment.
    static int waiting(const char* name);
};
