/*
 * Keeps the strings back to back, each with its terminator, in a singly linked list of heap
 * chunks: first_ heads the list, current_ is the tail that takes every append, and walk_ with
 * walk_offset_ is the read cursor that first() and next() move. A string never spans two chunks,
 * and reset() keeps only the first chunk.
 */
#include "xml/StrBuf.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "xml/MemBuf.h"

#include <cstring>

// The data area of capacity bytes starts right after this header, in the same heap block.
struct StrBuf::Chunk {
    Chunk* next;
    uint32_t used;
    uint32_t capacity;
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

StrBuf::StrBuf(uint32_t chunk_size)
{
    if (chunk_size < MIN_CHUNK_SIZE)
        chunk_size = MIN_CHUNK_SIZE;
    if (chunk_size > MAX_CHUNK_SIZE)
        chunk_size = MAX_CHUNK_SIZE;
    chunk_size_ = chunk_size;
    // If the fatal path returns, both stay null and every later append fails with the memory
    // error.
    first_ = current_ = new_chunk(chunk_size);
}

StrBuf::~StrBuf()
{
    for (Chunk* c = first_; c;) {
        Chunk* next = c->next;
        mem_free(c);
        c = next;
    }
}

StrBuf::Chunk* StrBuf::new_chunk(std::size_t capacity)
{
    Chunk* c = nullptr;
    // Capacities beyond 32 bits are treated like a refused request, so the capacity field never
    // truncates.
    if (capacity <= 0xFFFFFFFFu)
        c = static_cast<Chunk*>(heap_request(sizeof(Chunk) + capacity));
    if (!c) {
        fatal_error("StrBuf", "Not enough memory");
        return nullptr;
    }
    c->next = nullptr;
    c->used = 0;
    c->capacity = uint32_t(capacity);
    return c;
}

void StrBuf::reset()
{
    if (!first_)
        return;
    for (Chunk* c = first_->next; c;) {
        Chunk* next = c->next;
        mem_free(c);
        c = next;
    }
    first_->next = nullptr;
    first_->used = 0;
    current_ = first_;
    walk_ = first_;
    walk_offset_ = 0;
}

void StrBuf::set_chunk_size(uint32_t size)
{
    if (size > chunk_size_)
        chunk_size_ = size > MAX_CHUNK_SIZE ? MAX_CHUNK_SIZE : size;
}

const char* StrBuf::append(const char* text)
{
    if (!text) {
        set_error_code(0);
        return nullptr;
    }
    return append(text, std::strlen(text));
}

const char* StrBuf::append(const char* text, std::size_t n)
{
    if (!text) {
        set_error_code(0);
        return nullptr;
    }
    if (!current_) {
        set_error_code(err::MEMORY);
        return nullptr;
    }
    // The terminator needs one byte too. Example: chunk size 2048 with 2040 used; 10 bytes need 11
    // but only 8 are left, so a new 2048-byte chunk is linked and the 8 bytes stay unused. A
    // string longer than the chunk size gets a chunk of exactly n + 1.
    if (std::size_t(current_->capacity - current_->used) < n + 1) {
        Chunk* c = new_chunk(n + 1 > chunk_size_ ? n + 1 : chunk_size_);
        if (!c) {
            set_error_code(err::MEMORY);
            return nullptr;
        }
        current_->next = c;
        current_ = c;
    }
    char* at = current_->data() + current_->used;
    std::memcpy(at, text, n);
    at[n] = 0;
    current_->used += uint32_t(n + 1);
    return at;
}

const char* StrBuf::first()
{
    if (!first_) {
        set_error_code(err::MEMORY);
        return nullptr;
    }
    walk_ = first_;
    walk_offset_ = 0;
    return next();
}

const char* StrBuf::next()
{
    if (!first_) {
        set_error_code(err::MEMORY);
        return nullptr;
    }
    // walk_ stays null until first() or reset() sets it.
    if (!walk_) {
        set_error_code(err::NO_DATA);
        return nullptr;
    }
    // Moves past used-up chunks, so a chunk with nothing stored in it is skipped rather than
    // ending the walk early.
    while (walk_offset_ >= walk_->used) {
        if (!walk_->next) {
            set_error_code(0);
            return nullptr;
        }
        walk_ = walk_->next;
        walk_offset_ = 0;
    }
    const char* s = walk_->data() + walk_offset_;
    walk_offset_ += uint32_t(std::strlen(s) + 1);
    return s;
}

uint32_t StrBuf::chunk_count() const
{
    uint32_t n = 0;
    for (Chunk* c = first_; c; c = c->next)
        ++n;
    return n;
}

uint32_t StrBuf::first_chunk_capacity() const { return first_ ? first_->capacity : 0; }
uint32_t StrBuf::last_chunk_capacity() const { return current_ ? current_->capacity : 0; }
