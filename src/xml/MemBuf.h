// The arena allocator of the base library. Every xml document owns one and keeps its nodes,
// texts and names in it; stand-alone arenas hold short-lived lists of strings. Blocks are cut
// from large chunks, freed blocks are kept on free lists by size class for reuse (the caller
// states a block's size when it frees it), each distinct name is kept once (interning), and
// everything is released at once by reset() or destruction. Running out of memory is fatal.
//
// Size classes of freed blocks: 8 .. 87 bytes have one exact list each (lists 0 .. 79), 88 .. 263
// bytes share list 80 and larger blocks list 81. Nothing is aligned: a block starts wherever the
// previous one ended. The arena's bookkeeping (name table position, free-list heads) lives beside
// the blocks, so a fresh first block has nothing used.
#pragma once

#include <cstddef>
#include <cstdint>

class MemBuf {
public:
    static constexpr uint32_t MIN_BLOCK_SIZE = 2048;
    static constexpr uint32_t MAX_BLOCK_SIZE = 64u << 20;     // above this ...
    static constexpr uint32_t CAPPED_BLOCK_SIZE = 16u << 20;  // ... the size becomes this
    static constexpr int FREE_LISTS = 82;

    explicit MemBuf(uint32_t block_size);
    ~MemBuf();
    MemBuf(const MemBuf&) = delete;
    MemBuf& operator=(const MemBuf&) = delete;

    void reset();
    void raise_block_size(uint32_t size);
    // As raise_block_size, without the cap for sizes above MAX_BLOCK_SIZE.
    void raise_block_size_uncapped(uint32_t size);
    // A block of n bytes (0 counts as 1), with data copied in when given. Null with error 10201
    // only when the arena has no blocks (or the fatal path returned).
    void* alloc(const void* data, uint32_t n);
    // A copy of the text with its terminator; null gives the shared empty string. Null with
    // error 10201 when the allocation failed.
    char* copy_string(const char* text);
    char16_t* copy_wide_string(const char16_t* text);
    // The shared copy of a name. With a length: the first length bytes of name (fewer when a
    // terminator comes first; nothing behind them is read); without: the whole terminated
    // string, for the program's own names only (text from outside always comes with its length).
    // Names of any length are honoured. Null name: the shared empty string. Null with 10201 when
    // memory failed. Each new name costs its copy and amortised constant table space: the table
    // doubles and returns its old block to the free lists.
    const char* intern(const char* name);
    const char* intern(const char* name, std::size_t length);
    bool is_interned(const char* name) const;
    // The shared copy of the first n bytes of name when that name is interned, else null.
    const char* find_interned(const char* name, std::size_t n) const;
    // Returns a block of n >= 8 bytes to its free list; null or n < 8 does nothing.
    void free(void* p, uint32_t n);
    template <class T>
    T* ptr(T* ref) const { return ref; }
    // The shared empty string (never null).
    const char* empty_string() const;

    uint32_t block_size() const;
    // Size of the first block's data area and bytes used in it (for tests and statistics).
    uint32_t first_block_size() const;
    uint32_t first_block_used() const;
    uint32_t block_count() const;
    // Data bytes of all blocks together (for tests and statistics).
    uint64_t total_size() const;
    uint32_t name_capacity() const;
    uint32_t name_count() const;
    // The index-th name in byte-wise (strcmp) order.
    const char* name_at(uint32_t index) const;
    // Size of the last block's data area (for tests).
    uint32_t last_block_size() const;

private:
    struct Impl;
    Impl* impl_;
};

inline uint32_t max_uint(uint32_t a, uint32_t b) { return a > b ? a : b; }

// The heap request of the arena, the string buffer and the xml serialiser: null when the heap
// (or the test hook below) refuses it. Release with mem_free.
void* heap_request(std::size_t size);
// Test support: on the calling thread, heap_request succeeds `count` more times and then
// refuses every request; a negative count switches refusing off.
void heap_fail_after(long count);
