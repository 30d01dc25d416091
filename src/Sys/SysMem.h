// Heap helpers and the temporary string ring.
//
// The ring hands out short-lived blocks for text-returning helpers: a block stays valid only
// until later requests have wrapped the ring round, so callers copy what they keep at once.
// Each thread has its own ring (the vault server runs the libraries on many threads).
#pragma once

#include <cstddef>

constexpr std::size_t TEMP_RING_SIZE = 65536;

void* mem_alloc(std::size_t size);
void mem_free(void* p, const char* source_file = nullptr, int line = 0);
char* str_dup(const char* text);
char16_t* wstr_dup(const char16_t* wtext);

// A block of the calling thread's ring, rounded up to a multiple of 8. A request larger than
// the whole ring is served from a per-thread overflow block instead, which stays valid until the
// next such request; it never writes outside either area and never returns null.
void* temp_alloc(std::size_t size);

// Offset of the ring's next free byte (for tests and diagnostics).
std::size_t temp_ring_offset();
// True when p points into the calling thread's ring.
bool temp_ring_contains(const void* p);
