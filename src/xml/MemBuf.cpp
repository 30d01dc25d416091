/*
 * An arena allocator that hands out memory by moving an offset forward in the last of a chain of
 * blocks; freed pieces of 8 bytes or more go onto size-class free lists, and later requests reuse
 * them before taking fresh bytes. The arena also interns names: each distinct name is copied into
 * it once, found again through an open-addressing hash index, and listed through a name table that
 * name_at sorts by strcmp only when asked. Every block comes from heap_request, whose per-thread
 * budget, set by heap_fail_after, lets tests make allocations fail. reset keeps only the first
 * block and drops the free lists and names, so any pointer handed out before it no longer counts.
 */
#include "xml/MemBuf.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Counts down once per granted request; at zero heap_request returns null without calling
// mem_alloc.
thread_local long t_heap_budget = -1; // requests still granted; negative: unlimited

// Header placed directly in front of its data bytes. Pieces are handed out at byte offsets, so the
// data is not aligned.
struct Block {
    Block* next;
    uint32_t size; // data bytes behind the header
    uint32_t used; // data bytes handed out from the front
    unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// A request of n bytes with 8 <= n < 88 maps to list n - 8, so a 40-byte piece lives on list 32.
constexpr uint32_t EXACT_LISTS = 80; // lists 0 .. 79 hold blocks of 8 .. 87 bytes
constexpr uint32_t LIST_MEDIUM = 80; // 88 .. 263 bytes
constexpr uint32_t LIST_LARGE = 81;  // 264 bytes and more

// Only called with n >= 8; smaller values would wrap around in n - 8.
uint32_t size_class(uint32_t n)
{
    if (n < 88)
        return n - 8;
    return n < 264 ? LIST_MEDIUM : LIST_LARGE;
}

// Sizes above MAX_BLOCK_SIZE are replaced by CAPPED_BLOCK_SIZE, not by MAX_BLOCK_SIZE.
uint32_t clamp_block_size(uint32_t size)
{
    return size > MemBuf::MAX_BLOCK_SIZE ? MemBuf::CAPPED_BLOCK_SIZE : size;
}

// Free blocks carry their list link in their own bytes. A block of an exact list needs only the
// link (its size is the list's); blocks of the two shared lists (88 bytes or more) keep their
// size in front of the link. Nothing is aligned, so the fields are copied bytewise.
void* read_ptr(const unsigned char* at)
{
    void* p;
    std::memcpy(&p, at, sizeof p);
    return p;
}
void write_ptr(unsigned char* at, void* p) { std::memcpy(at, &p, sizeof p); }
uint32_t read_u32(const unsigned char* at)
{
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
void write_u32(unsigned char* at, uint32_t v) { std::memcpy(at, &v, sizeof v); }

// 32-bit FNV-1a over exactly n bytes; the hash index and its lookups all use it.
uint32_t hash_name(const char* s, std::size_t n)
{
    uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ (unsigned char)s[i]) * 16777619u;
    return h;
}

} // namespace

// With a budget of 2, the first two requests reach mem_alloc and the third returns null.
void* heap_request(std::size_t size)
{
    if (t_heap_budget >= 0) {
        if (t_heap_budget == 0)
            return nullptr;
        --t_heap_budget;
    }
    return mem_alloc(size);
}

// Any negative count restores unlimited requests.
void heap_fail_after(long count)
{
    t_heap_budget = count < 0 ? -1 : count;
}

// first and last bound the block chain; new pieces are only carved from last.
struct MemBuf::Impl {
    Block* first = nullptr;
    Block* last = nullptr;
    uint32_t block_size = 0;
    // Name table: every interned name once, kept in the arena itself, in the order interned until
    // someone asks for the strcmp order (name_at), which sorts it then. Arena blocks are not
    // aligned, so the entries are read and written bytewise. The table doubles when full and its
    // old block goes back to the free lists, so n names cost O(n) table space in all.
    uint32_t name_capacity = 0;
    uint32_t name_count = 0;
    unsigned char* names = nullptr;
    bool names_sorted = true;

    // Safe to reorder: the hash index stores the name pointers themselves, not positions in the
    // table.
    void sort_names()
    {
        if (names_sorted)
            return;
        std::vector<const char*> all(name_count);
        for (uint32_t i = 0; i < name_count; ++i)
            all[i] = name_entry(i);
        std::sort(all.begin(), all.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
        for (uint32_t i = 0; i < name_count; ++i)
            set_name_entry(i, all[i]);
        names_sorted = true;
    }

    const char* name_entry(uint32_t i) const
    {
        const char* p;
        std::memcpy(&p, names + std::size_t(i) * sizeof p, sizeof p);
        return p;
    }
    void set_name_entry(uint32_t i, const char* p) { std::memcpy(names + std::size_t(i) * sizeof p, &p, sizeof p); }
    unsigned char* heads[FREE_LISTS] = {};
    char empty[1] = {0};

    // Lookup index over the name table (the sorted table stays the authority on order).
    struct Slot {
        const char* name;
        uint32_t length;
        uint32_t hash;
    };
    // Its size is zero or a power of two (64, then doubling), so masks replace modulo.
    std::vector<Slot> index;
    uint32_t index_used = 0;

    const char* index_find(const char* key, std::size_t n, uint32_t h) const
    {
        if (index.empty())
            return nullptr;
        std::size_t mask = index.size() - 1;
        // Linear probing; an empty slot ends the search. The loop always ends because index_add
        // keeps at least half the slots empty.
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& s = index[i];
            if (!s.name)
                return nullptr;
            if (s.hash == h && s.length == n && std::memcmp(s.name, key, n) == 0)
                return s.name;
        }
    }

    void index_add(const char* name, uint32_t n, uint32_t h)
    {
        // Grows once the new entry would fill more than half: at 64 slots and 32 used, the 33rd
        // name gives 66 > 64 and doubles the index to 128.
        if ((index_used + 1) * 2 > index.size()) {
            std::vector<Slot> old;
            old.swap(index);
            index.assign(old.empty() ? 64 : old.size() * 2, Slot{nullptr, 0, 0});
            index_used = 0;
            // Every old entry is put back under the new mask; index_put counts them into
            // index_used again.
            for (const Slot& s : old)
                if (s.name)
                    index_put(s);
        }
        index_put(Slot{name, n, h});
    }

    void index_put(const Slot& slot)
    {
        std::size_t mask = index.size() - 1;
        std::size_t i = slot.hash & mask;
        while (index[i].name)
            i = (i + 1) & mask;
        index[i] = slot;
        ++index_used;
    }

    // Needs at least 8 bytes for an exact list (one pointer) and 12 for the shared lists (size
    // plus pointer). The shared lists only take 88 bytes or more.
    void push_free(unsigned char* p, uint32_t n)
    {
        uint32_t c = size_class(n);
        if (c < EXACT_LISTS) {
            write_ptr(p, heads[c]);
        } else {
            write_u32(p, n);
            write_ptr(p + 4, heads[c]);
        }
        heads[c] = p;
    }

    // Best fit from one of the shared lists: an exact size ends the search, otherwise the
    // smallest larger block (the earlier one on ties). Too large blocks are split and their
    // tail handed out; the front goes back on the list of its new size.
    unsigned char* take_best_fit(uint32_t c, uint32_t n)
    {
        unsigned char* prev = nullptr;
        unsigned char* best = nullptr;
        unsigned char* best_prev = nullptr;
        uint32_t best_size = 0;
        for (unsigned char* cur = heads[c]; cur;) {
            uint32_t size = read_u32(cur);
            if (size >= n && (!best || size < best_size)) {
                best = cur;
                best_prev = prev;
                best_size = size;
                if (size == n)
                    break;
            }
            prev = cur;
            cur = static_cast<unsigned char*>(read_ptr(cur + 4));
        }
        if (!best)
            return nullptr;
        void* after = read_ptr(best + 4);
        if (best_prev)
            write_ptr(best_prev + 4, after);
        else
            heads[c] = static_cast<unsigned char*>(after);
        // A block less than 8 bytes larger than n is handed out whole: for n = 100, a 105-byte
        // block returns all 105 bytes.
        if (best_size < n + 8)
            return best;
        // For n = 100 and a 300-byte block, the front 200 bytes go onto the medium list and best +
        // 200 is returned.
        push_free(best, best_size - n);
        return best + (best_size - n);
    }

    Block* new_block(uint64_t data_size)
    {
        // Block sizes are stored in 32 bits. If fatal_error returns, null goes back to the caller.
        if (data_size > 0xFFFFFFFFu) {
            fatal_error("MemBuf", "Not enough memory");
            return nullptr;
        }
        auto* b = static_cast<Block*>(heap_request(sizeof(Block) + std::size_t(data_size)));
        if (!b) {
            fatal_error("MemBuf", "Not enough memory");
            return nullptr;
        }
        b->next = nullptr;
        b->size = uint32_t(data_size);
        b->used = 0;
        return b;
    }

    void clear_bookkeeping()
    {
        name_capacity = 0;
        name_count = 0;
        names = nullptr;
        names_sorted = true;
        std::memset(heads, 0, sizeof heads);
        index.clear();
        index_used = 0;
    }
};

// If the first block cannot be made, first stays null and alloc, free and the raise methods do
// nothing useful.
MemBuf::MemBuf(uint32_t block_size) : impl_(new Impl)
{
    if (block_size < MIN_BLOCK_SIZE)
        block_size = MIN_BLOCK_SIZE;
    block_size = clamp_block_size(block_size);
    impl_->block_size = block_size;
    impl_->first = impl_->last = impl_->new_block(block_size);
}

MemBuf::~MemBuf()
{
    for (Block* b = impl_->first; b;) {
        Block* next = b->next;
        mem_free(b);
        b = next;
    }
    delete impl_;
}

// The first block is kept and emptied. block_size keeps any raised value.
void MemBuf::reset()
{
    Impl& m = *impl_;
    if (!m.first)
        return;
    for (Block* b = m.first->next; b;) {
        Block* next = b->next;
        mem_free(b);
        b = next;
    }
    m.first->next = nullptr;
    m.first->used = 0;
    m.last = m.first;
    // Required: the name table, the index and the free lists all point into blocks just freed or
    // now overwritten.
    m.clear_bookkeeping();
}

// Only grows the size of later blocks, never shrinks it. Blocks already made stay as they are.
void MemBuf::raise_block_size(uint32_t size)
{
    if (!impl_->first)
        return;
    impl_->block_size = clamp_block_size(max_uint(impl_->block_size, size));
}

// Same as raise_block_size but skips the cap, so later blocks may exceed MAX_BLOCK_SIZE.
void MemBuf::raise_block_size_uncapped(uint32_t size)
{
    if (impl_->first)
        impl_->block_size = max_uint(impl_->block_size, size);
}

// With data null, the bytes come back uninitialised.
void* MemBuf::alloc(const void* data, uint32_t n)
{
    Impl& m = *impl_;
    if (!m.first || !m.last) {
        set_error_code(err::MEMORY);
        return nullptr;
    }
    if (n == 0)
        n = 1;
    unsigned char* p = nullptr;
    // Pieces under 8 bytes never touch the free lists and always come from the last block.
    if (n >= 8) {
        uint32_t c = size_class(n);
        if (c < EXACT_LISTS) {
            if (m.heads[c]) {
                p = m.heads[c];
                m.heads[c] = static_cast<unsigned char*>(read_ptr(p));
            } else {
                // An empty exact list borrows from the large list only, never from the medium one.
                p = m.take_best_fit(LIST_LARGE, n);
            }
        } else {
            p = m.take_best_fit(c, n);
            if (!p && c == LIST_MEDIUM)
                p = m.take_best_fit(LIST_LARGE, n);
        }
    }
    if (!p) {
        Block* last = m.last;
        // When the last block lacks room, a new one is chained on. Its size is block_size, or n +
        // block_size for oversized requests: with block_size 4096 and n = 5000 the new block holds
        // 9096 bytes.
        if (last->size - last->used < n) {
            uint64_t size = n <= m.block_size ? m.block_size : uint64_t(n) + m.block_size;
            uint32_t rest = last->size - last->used;
            Block* b = m.new_block(size);
            if (!b) {
                set_error_code(err::MEMORY);
                return nullptr;
            }
            // The old block's tail is saved for reuse only if it is 8 bytes or more; a shorter
            // tail is lost.
            if (rest >= 8)
                m.push_free(last->data() + last->used, rest);
            last->used = last->size;
            last->next = b;
            m.last = last = b;
        }
        p = last->data() + last->used;
        last->used += n;
    }
    if (data)
        std::memcpy(p, data, n);
    return p;
}

// A null text returns the shared empty string without allocating.
char* MemBuf::copy_string(const char* text)
{
    if (!text)
        return impl_->empty;
    return static_cast<char*>(alloc(text, uint32_t(std::strlen(text) + 1)));
}

char16_t* MemBuf::copy_wide_string(const char16_t* text)
{
    // Unlike copy_string, a null text still allocates a fresh two-byte terminator.
    static const char16_t empty[1] = {0};
    if (!text)
        text = empty;
    std::size_t n = 0;
    while (text[n])
        ++n;
    return static_cast<char16_t*>(alloc(text, uint32_t((n + 1) * sizeof(char16_t))));
}

const char* MemBuf::intern(const char* name)
{
    return intern(name, name ? std::strlen(name) : 0);
}

const char* MemBuf::intern(const char* name, std::size_t length)
{
    Impl& m = *impl_;
    if (!name)
        return m.empty;
    // Stops at the first NUL within length, so a name with a NUL in the middle is interned only up
    // to that NUL.
    std::size_t n = strnlen(name, length);
    if (n >= 0xFFFFFFFFu) {
        set_error_code(err::MEMORY);
        return nullptr;
    }
    uint32_t h = hash_name(name, n);
    if (const char* found = m.index_find(name, n, h))
        return found;

    // The table itself lives in the arena. It starts at 64 entries and doubles; the old table is
    // returned to the free lists with its old byte size.
    if (m.name_count >= m.name_capacity) {
        uint64_t capacity = m.name_capacity ? uint64_t(m.name_capacity) * 2 : 64;
        uint64_t bytes = capacity * sizeof(const char*);
        if (bytes > 0xFFFFFFFFu) {
            set_error_code(err::MEMORY);
            return nullptr;
        }
        auto* table = static_cast<unsigned char*>(alloc(nullptr, uint32_t(bytes)));
        if (!table)
            return nullptr;
        if (m.name_count)
            std::memcpy(table, m.names, m.name_count * sizeof(const char*));
        if (m.names)
            free(m.names, uint32_t(m.name_capacity * sizeof(const char*)));
        m.names = table;
        m.name_capacity = uint32_t(capacity);
    }
    auto* copy = static_cast<char*>(alloc(nullptr, uint32_t(n + 1)));
    if (!copy)
        return nullptr;
    std::memcpy(copy, name, n);
    copy[n] = 0;
    m.set_name_entry(m.name_count, copy);
    // Appending in strcmp order keeps the table sorted, so name_at only sorts after an
    // out-of-order name.
    if (m.names_sorted && m.name_count > 0 && std::strcmp(m.name_entry(m.name_count - 1), copy) > 0)
        m.names_sorted = false;
    ++m.name_count;
    m.index_add(copy, uint32_t(n), h);
    return copy;
}

// Reports only whether an equal name exists; name may be any pointer, not necessarily one handed
// out by intern.
bool MemBuf::is_interned(const char* name) const
{
    if (!name)
        return false;
    std::size_t n = std::strlen(name);
    return impl_->index_find(name, n, hash_name(name, n)) != nullptr;
}

// Hashes and compares exactly n bytes, without stopping at a NUL as intern does.
const char* MemBuf::find_interned(const char* name, std::size_t n) const
{
    return impl_->index_find(name, n, hash_name(name, n));
}

// n must be the size the piece was allocated with; it decides the list and is stored as the
// piece's size.
void MemBuf::free(void* p, uint32_t n)
{
    if (!p || n < 8 || !impl_->first)
        return;
    impl_->push_free(static_cast<unsigned char*>(p), n);
}

const char* MemBuf::empty_string() const { return impl_->empty; }
uint32_t MemBuf::block_size() const { return impl_->block_size; }
uint32_t MemBuf::first_block_size() const { return impl_->first ? impl_->first->size : 0; }
uint32_t MemBuf::first_block_used() const { return impl_->first ? impl_->first->used : 0; }
uint32_t MemBuf::last_block_size() const { return impl_->last ? impl_->last->size : 0; }

uint32_t MemBuf::block_count() const
{
    uint32_t n = 0;
    for (Block* b = impl_->first; b; b = b->next)
        ++n;
    return n;
}

uint32_t MemBuf::name_capacity() const { return impl_->name_capacity; }
uint32_t MemBuf::name_count() const { return impl_->name_count; }

// Sorts the table on first use after an out-of-order intern, so index positions can shift after
// any later intern.
const char* MemBuf::name_at(uint32_t index) const
{
    if (index >= impl_->name_count)
        return nullptr;
    impl_->sort_names();
    return impl_->name_entry(index);
}

// Sums data bytes only; block headers are not counted.
uint64_t MemBuf::total_size() const
{
    uint64_t n = 0;
    for (Block* b = impl_->first; b; b = b->next)
        n += b->size;
    return n;
}
