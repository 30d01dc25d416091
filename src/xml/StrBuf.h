// A string buffer: collects many short NUL-terminated strings in large heap chunks and hands
// them back in append order. The xml serialiser appends every piece of a document's text to one
// and then walks the pieces to size and join them or to write them to a file. Strings are never
// removed one by one. A refused chunk is fatal ("StrBuf", "Not enough memory"); when the fatal
// path returns, the append fails with 10201.
#pragma once

#include <cstddef>
#include <cstdint>

class StrBuf {
public:
    static constexpr uint32_t MIN_CHUNK_SIZE = 2048;
    static constexpr uint32_t MAX_CHUNK_SIZE = 1u << 20;

    explicit StrBuf(uint32_t chunk_size);
    ~StrBuf();
    StrBuf(const StrBuf&) = delete;
    StrBuf& operator=(const StrBuf&) = delete;

    // Frees every chunk but the first, empties the first and restarts the walk at it.
    void reset();
    // Chunk size := the larger of the current one and size, at most 1 MiB.
    void set_chunk_size(uint32_t size);
    // Stores a copy of text with its terminator and returns it. Null text: nothing is stored,
    // the error code becomes 0 and the result is null. Null with 10201 when no chunk is there.
    const char* append(const char* text);
    // The same for the first n bytes of text (which need not be terminated).
    const char* append(const char* text, std::size_t n);
    // The walk: first() starts at the first string, next() returns the following one; after
    // the last string both return null with error code 0. next() before first(): 10302.
    const char* first();
    const char* next();

    uint32_t chunk_size() const { return chunk_size_; }
    // Number of chunks and the data size of the first one (for tests).
    uint32_t chunk_count() const;
    uint32_t first_chunk_capacity() const;
    uint32_t last_chunk_capacity() const;

private:
    struct Chunk;
    Chunk* new_chunk(std::size_t capacity);

    Chunk* first_ = nullptr;
    Chunk* current_ = nullptr;
    uint32_t chunk_size_ = 0;
    Chunk* walk_ = nullptr;
    uint32_t walk_offset_ = 0;
};
