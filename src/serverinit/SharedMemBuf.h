// An arena that several threads share: the MemBuf arena with a name, a named semaphore of the
// semaphore table that serialises changes of its free lists and block chain, and two root slots
// through which the shared tree publishes its root and its lock records. The blocks are ordinary
// heap memory of this process.
//
// free() takes the arena's semaphore itself; alloc(), alloc_string(), copy_wide_string() and
// intern() rely on their caller holding it (lock()/unlock(), re-entrant for the holder).
#pragma once

#include "xml/MemBuf.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class SharedMemBuf {
public:
    static constexpr uint32_t BLOCK_SIZE = 16384;
    static constexpr uint32_t LATE_BLOCK_SIZE = 8192; // first block made by a late set_name
    static constexpr std::size_t MAX_NAME_BYTES = 128;
    static constexpr const char* SEMAPHORE_SUFFIX = "_MemBuf.sem";

    // id: a name beginning with "/", or the id of a shared table of the configuration; null
    // leaves the arena without a name (and without a semaphore).
    explicit SharedMemBuf(const char* id = nullptr);
    ~SharedMemBuf();
    SharedMemBuf(const SharedMemBuf&) = delete;
    SharedMemBuf& operator=(const SharedMemBuf&) = delete;

    // Only while the arena has no name: takes the configured name, derives the semaphore name
    // (the part before the last "." - the whole name when it has none - followed by
    // "_MemBuf.sem", at most 128 bytes, cut at a character boundary) and opens it.
    void set_name(const char* id);
    const char* name() const { return name_; }

    // Root slots 0 and 1; other indexes, or an arena without blocks, store nothing and read 0.
    void set_root(int index, uintptr_t value);
    uintptr_t get_root(int index) const;

    void reset();
    // Block size := the larger of the two, without MemBuf's cap.
    void raise_block_size(uint32_t size);

    void* alloc(const void* data, uint32_t n) { return arena_->alloc(data, n); }
    char* alloc_string(const char* text) { return arena_->copy_string(text); }
    char16_t* copy_wide_string(const char16_t* text) { return arena_->copy_wide_string(text); }
    const char* intern(const char* name) { return arena_->intern(name); }
    const char* intern(const char* name, std::size_t length) { return arena_->intern(name, length); }
    bool is_interned(const char* name) const { return arena_->is_interned(name); }
    template <class T>
    T* ptr(T* ref) const { return ref; }
    // Returns a block to its free list under the arena's semaphore (when the arena has a name).
    void free(void* p, uint32_t n);

    // The arena's semaphore (nothing when the arena has no name): 0/1 as the semaphore table.
    int lock();
    int unlock();

    uint32_t block_size() const { return arena_->block_size(); }
    uint32_t block_count() const { return arena_->block_count(); }
    uint32_t first_block_size() const { return arena_->first_block_size(); }
    MemBuf& membuf() { return *arena_; }

private:
    char name_[MAX_NAME_BYTES + 1] = {};
    std::unique_ptr<MemBuf> arena_;
    uintptr_t roots_[2] = {};
    bool has_blocks_ = false; // the arena got its first block (read without the arena's lock)
};
