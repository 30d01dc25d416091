/*
 * Wraps malloc and free and duplicates narrow and UTF-16 strings. It also gives each thread a
 * fixed ring of temporary blocks. Ring blocks are handed out one after another; when the next
 * block does not fit, handing out restarts at the front and overwrites the oldest blocks. Larger
 * requests use a single per-thread overflow block instead.
 */
#include "Sys/SysMem.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct TempRing {
    // Each block size is rounded to a multiple of 8, so with this alignment every block is 8-byte
    // aligned.
    alignas(16) unsigned char area[TEMP_RING_SIZE];
    std::size_t offset = 0;
    std::unique_ptr<unsigned char[]> overflow;
};

thread_local TempRing t_ring;

} // namespace

void* mem_alloc(std::size_t size)
{
    // A zero size asks for one byte so that malloc returns a distinct pointer.
    return std::malloc(size == 0 ? 1 : size);
}

void mem_free(void* p, const char*, int)
{
    std::free(p);
}

char* str_dup(const char* text)
{
    // A null text is duplicated as "".
    if (!text)
        text = "";
    std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(mem_alloc(n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

char16_t* wstr_dup(const char16_t* wtext)
{
    static const char16_t empty[1] = {0};
    if (!wtext)
        wtext = empty;
    std::size_t n = 0;
    while (wtext[n])
        ++n;
    auto* copy = static_cast<char16_t*>(mem_alloc((n + 1) * sizeof(char16_t)));
    if (copy)
        std::memcpy(copy, wtext, (n + 1) * sizeof(char16_t));
    return copy;
}

void* temp_alloc(std::size_t size)
{
    TempRing& ring = t_ring;
    // 13 rounds to 16, and 0 becomes 8.
    std::size_t rounded = (size + 7) & ~std::size_t(7);
    if (rounded == 0)
        rounded = 8;
    if (rounded > TEMP_RING_SIZE) {
        // The previous overflow block is freed here.
        ring.overflow.reset(new unsigned char[rounded]);
        return ring.overflow.get();
    }
    if (ring.offset + rounded > TEMP_RING_SIZE) {
        // For example, at offset 65528 a 16-byte request returns the front of the area and sets
        // the offset to 16.
        ring.offset = rounded;
        return ring.area;
    }
    void* block = ring.area + ring.offset;
    ring.offset += rounded;
    return block;
}

std::size_t temp_ring_offset()
{
    return t_ring.offset;
}

bool temp_ring_contains(const void* p)
{
    auto* b = static_cast<const unsigned char*>(p);
    // Only the ring area counts here, not the overflow block.
    return b >= t_ring.area && b < t_ring.area + TEMP_RING_SIZE;
}
