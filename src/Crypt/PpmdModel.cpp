// The PPMd model (variant I rules: inheritance of statistics when contexts are created, secondary
// escape estimation, binary contexts with their own probability table), its sub-allocator and
// the carry-less range coder.
//
// Robustness: the decoder feeds the model with whatever symbols the coded bytes select, which is
// just another byte sequence for the model; the range decoder keeps every count inside its
// interval. Lookups that rely on model invariants (a symbol is present in a suffix, a successor
// is a context) are bounded all the same, so no input can make the coder read or write outside
// its block or loop without end.
#include "Crypt/PpmdModel.h"

#include <algorithm>
#include <climits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PPMD_HAVE_AVX2_PATH 1
#endif

// The per-symbol helpers are small and called from both coding loops; inlining them keeps the
// hot state in registers.
#if defined(__GNUC__)
#define PPMD_INLINE __attribute__((always_inline)) inline
#else
#define PPMD_INLINE inline
#endif

namespace ppmd {

namespace {

constexpr uint32_t EMPTY_NODE = 0xFFFFFFFFu;

struct Tables {
    uint8_t indx2units[N_INDEXES];
    uint8_t units2indx[128];
    uint8_t ns2bsindx[256];
    uint8_t qtable[260];
};

constexpr Tables make_tables()
{
    Tables t{};
    // Block sizes: 1-4 units one by one, then steps of 2, 3 and 4 units up to 128.
    unsigned i = 0, k = 1;
    for (; i < 4; ++i, k += 1)
        t.indx2units[i] = uint8_t(k);
    for (++k; i < 8; ++i, k += 2)
        t.indx2units[i] = uint8_t(k);
    for (++k; i < 12; ++i, k += 3)
        t.indx2units[i] = uint8_t(k);
    for (++k; i < N_INDEXES; ++i, k += 4)
        t.indx2units[i] = uint8_t(k);
    for (k = 0, i = 0; k < 128; ++k) {
        i += (t.indx2units[i] < k + 1);
        t.units2indx[k] = uint8_t(i);
    }
    t.ns2bsindx[0] = 0;
    t.ns2bsindx[1] = 2;
    for (k = 2; k < 11; ++k)
        t.ns2bsindx[k] = 4;
    for (; k < 256; ++k)
        t.ns2bsindx[k] = 6;
    for (i = 0; i < 5; ++i)
        t.qtable[i] = uint8_t(i);
    unsigned m = 5, run = 1, left = 1;
    for (; i < 260; ++i) {
        t.qtable[i] = uint8_t(m);
        if (--left == 0) {
            ++m;
            left = ++run;
        }
    }
    return t;
}

// Built at compile time, so reading them costs no initialisation check.
constexpr Tables kTables = make_tables();

inline const Tables& tables()
{
    return kTables;
}

const uint16_t kInitBinEsc[8] = {15581, 7999, 22975, 18675, 25761, 23228, 26162, 24657};
const uint8_t kExpEscape[16] = {50, 28, 18, 14, 10, 10, 8, 8, 8, 6, 6, 6, 4, 4, 4, 4};

// The first state in [p, end) (an array of states) with symbol c, or end. With SSE2, eight
// states (48 bytes) a step: every byte is compared with c and only the hits at symbol places
// (every sixth bit of the 48-bit result) count; the lowest one is the state's byte offset.
// Otherwise four states a step, counted down, so that the loop costs little more than the
// comparisons.
inline const uint8_t* find_symbol(const uint8_t* p, const uint8_t* end, unsigned c)
{
#if defined(__SSE2__)
    const __m128i cv = _mm_set1_epi8(char(c));
    constexpr uint64_t SYMBOL_PLACES = 0x041041041041ull; // bits 0, 6, ..., 42
    for (; end - p >= 8 * STATE_SIZE; p += 8 * STATE_SIZE) {
        const auto hits = [&](int at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cv))));
        };
        const uint64_t bits = (hits(0) | hits(16) << 16 | hits(32) << 32) & SYMBOL_PLACES;
        if (bits)
            return p + __builtin_ctzll(bits);
    }
#endif
    for (std::size_t quads = std::size_t(end - p) / (4 * STATE_SIZE); quads; --quads, p += 4 * STATE_SIZE) {
        if (p[0] == c)
            return p;
        if (p[STATE_SIZE] == c)
            return p + STATE_SIZE;
        if (p[2 * STATE_SIZE] == c)
            return p + 2 * STATE_SIZE;
        if (p[3 * STATE_SIZE] == c)
            return p + 3 * STATE_SIZE;
    }
    for (; p != end; p += STATE_SIZE)
        if (p[0] == c)
            break;
    return p;
}

// The frequencies of the states in [p, end) ANDed with mask[symbol] and summed; four states a
// step into separate sums, counted down. The mask holds 0 for a masked symbol and 0xFF for the
// others, so the AND with a frequency (a byte) drops the masked ones without a branch on the
// mask, which follows no pattern.
inline uint32_t masked_sum(const uint8_t* p, const uint8_t* end, const uint8_t* mask)
{
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t quads = std::size_t(end - p) / (4 * STATE_SIZE); quads; --quads, p += 4 * STATE_SIZE) {
        s0 += p[1] & mask[p[0]];
        s1 += p[STATE_SIZE + 1] & mask[p[STATE_SIZE]];
        s2 += p[2 * STATE_SIZE + 1] & mask[p[2 * STATE_SIZE]];
        s3 += p[3 * STATE_SIZE + 1] & mask[p[3 * STATE_SIZE]];
    }
    for (; p != end; p += STATE_SIZE)
        s0 += p[1] & mask[p[0]];
    return s0 + s1 + s2 + s3;
}

// The first state in [p, end) with symbol c, or end, like find_symbol(); *sum gets the
// masked_sum() of the states before it. Four states a step, two sums.
inline const uint8_t* find_symbol_summing(const uint8_t* p, const uint8_t* end, unsigned c, const uint8_t* mask,
                                          uint32_t* sum)
{
    uint32_t s0 = 0, s1 = 0;
    for (std::size_t quads = std::size_t(end - p) / (4 * STATE_SIZE); quads; --quads, p += 4 * STATE_SIZE) {
        // On a match p moves to the state and the loop below stops there at once.
        if (p[0] == c)
            break;
        s0 += p[1] & mask[p[0]];
        if (p[STATE_SIZE] == c) {
            p += STATE_SIZE;
            break;
        }
        s1 += p[STATE_SIZE + 1] & mask[p[STATE_SIZE]];
        if (p[2 * STATE_SIZE] == c) {
            p += 2 * STATE_SIZE;
            break;
        }
        s0 += p[2 * STATE_SIZE + 1] & mask[p[2 * STATE_SIZE]];
        if (p[3 * STATE_SIZE] == c) {
            p += 3 * STATE_SIZE;
            break;
        }
        s1 += p[3 * STATE_SIZE + 1] & mask[p[3 * STATE_SIZE]];
    }
    for (; p != end && p[0] != c; p += STATE_SIZE)
        s0 += p[1] & mask[p[0]];
    *sum = s0 + s1;
    return p;
}

#if defined(PPMD_HAVE_AVX2_PATH)
#define PPMD_AVX2 __attribute__((target("avx2")))

// The constants of the AVX2 escape pass.
struct Avx2Scan {
    __m256i rows0, rows1, bits, take_a, take_b, take_c, nibble, flip, order, zero;
};

// The 16 bytes at q in the low lane, those at q + 48 in the high one.
PPMD_AVX2 __attribute__((always_inline)) inline __m256i chunk_pair(const uint8_t* q)
{
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(q + 48), reinterpret_cast<const __m128i*>(q));
}

// Sixteen 6-byte states from q, as three pairs of 16-byte chunks (0 and 3, 1 and 4, 2 and 5)
// shuffled together: each lane holds eight states, their symbols in bytes 0-7 and their
// frequencies in bytes 8-15.
PPMD_AVX2 __attribute__((always_inline)) inline __m256i load_states(const Avx2Scan& k, const uint8_t* q)
{
    const __m256i a = _mm256_shuffle_epi8(chunk_pair(q), k.take_a);
    const __m256i b = _mm256_shuffle_epi8(chunk_pair(q + 16), k.take_b);
    return _mm256_or_si256(_mm256_or_si256(a, b), _mm256_shuffle_epi8(chunk_pair(q + 32), k.take_c));
}

// The frequencies of 32 symbols (bytes), zero where the symbol is masked. Whether a symbol is
// masked is looked up in two 16-byte tables indexed by its low four bits, whose bit h&7 tells
// it for the symbols with high four bits h (h < 8 in rows0, h >= 8 in rows1): a byte shuffle
// gives zero where the index has its top bit set, so rows0 answers only below 0x80 and rows1,
// with the top bit flipped, only from 0x80 up.
PPMD_AVX2 __attribute__((always_inline)) inline __m256i kept_frequencies(const Avx2Scan& k, __m256i symbols,
                                                                          __m256i freqs)
{
    const __m256i row = _mm256_or_si256(_mm256_shuffle_epi8(k.rows0, symbols),
                                        _mm256_shuffle_epi8(k.rows1, _mm256_xor_si256(symbols, k.flip)));
    const __m256i bit = _mm256_shuffle_epi8(k.bits, _mm256_and_si256(_mm256_srli_epi16(symbols, 4), k.nibble));
    return _mm256_and_si256(freqs, _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), k.zero));
}

PPMD_AVX2 __attribute__((always_inline)) inline uint32_t add_lanes(__m256i sums)
{
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return uint32_t(_mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1));
}

// The frequencies of the two groups of sixteen states g0 and g1, zero for a masked symbol when
// Masked.
template <bool Masked>
PPMD_AVX2 __attribute__((always_inline)) inline __m256i group_frequencies(const Avx2Scan& k, __m256i g0, __m256i g1)
{
    const __m256i freqs = _mm256_unpackhi_epi64(g0, g1);
    return Masked ? kept_frequencies(k, _mm256_unpacklo_epi64(g0, g1), freqs) : freqs;
}

// One group of 32 states (of 16 when g1 is empty), the first at index i: its frequencies into
// sums; true, with hit and prefix set, when symbol is among its states (valid: the compare
// bits of the states it holds).
template <bool Masked>
PPMD_AVX2 __attribute__((always_inline)) inline bool scan_group(const Avx2Scan& k, __m256i g0, __m256i g1,
                                                                uint32_t valid, __m256i symbol, unsigned i,
                                                                __m256i& sums, uint32_t& prefix, unsigned& hit)
{
    const __m256i f = group_frequencies<Masked>(k, g0, g1);
    const uint32_t eq =
        uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_unpacklo_epi64(g0, g1), symbol))) & valid;
    if (eq) {
        // Into state order (positions 8-15 and 16-23 swap), then the first state.
        const int at = __builtin_ctz((eq & 0xFF0000FFu) | (eq >> 8 & 0x0000FF00u) | (eq << 8 & 0x00FF0000u));
        const __m256i head = _mm256_and_si256(f, _mm256_cmpgt_epi8(_mm256_set1_epi8(char(at)), k.order));
        prefix = add_lanes(sums) + add_lanes(_mm256_sad_epu8(head, k.zero));
        hit = i + unsigned(at);
    }
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(f, k.zero));
    return eq != 0;
}

// The escape path's sums with AVX2, 32 states a step, in one pass: the first state in the n
// states at p with symbol c (its index, or n), the masked_sum() of the states before it and
// that of all of them. It gives exactly what find_symbol_summing() and masked_sum() give. With
// Masked false, the mask is not read and every state counts, and the total is only set when
// the symbol is not there.
//
// Two groups of sixteen states give the symbols of 32 states in one register and their
// frequencies in another, the byte at position b holding state b, except that positions 8-15
// hold states 16-23 and positions 16-23 states 8-15. A last group of sixteen leaves the second
// half empty: symbol 0 and frequency 0, its positions left out of the compare.
template <bool Masked>
PPMD_AVX2 unsigned scan_states_avx2(const uint8_t* p, unsigned n, unsigned c, const uint8_t* mask, uint32_t* before,
                                    uint32_t* total)
{
    Avx2Scan k;
    k.zero = _mm256_setzero_si256();
    if (Masked) {
        // Rows h and h + 1 of the mask side by side, one in each lane.
        __m256i low = k.zero, high = k.zero;
        for (int h = 0; h < 8; h += 2) {
            const __m256i bit = _mm256_setr_m128i(_mm_set1_epi8(char(1 << h)), _mm_set1_epi8(char(2 << h)));
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + 16 * h));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + 16 * (h + 8)));
            low = _mm256_or_si256(low, _mm256_and_si256(_mm256_cmpeq_epi8(a, k.zero), bit));
            high = _mm256_or_si256(high, _mm256_and_si256(_mm256_cmpeq_epi8(b, k.zero), bit));
        }
        k.rows0 = _mm256_broadcastsi128_si256(
            _mm_or_si128(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1)));
        k.rows1 = _mm256_broadcastsi128_si256(
            _mm_or_si128(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1)));
        k.bits = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64,
                                  -128, 1, 2, 4, 8, 16, 32, 64, -128);
        k.nibble = _mm256_set1_epi8(0x0F);
        k.flip = _mm256_set1_epi8(char(0x80));
    }
    // The symbol and frequency of each state of a 16-byte chunk into their bytes.
    k.take_a = _mm256_setr_epi8(0, 6, 12, -1, -1, -1, -1, -1, 1, 7, 13, -1, -1, -1, -1, -1, 0, 6, 12, -1, -1, -1, -1,
                                -1, 1, 7, 13, -1, -1, -1, -1, -1);
    k.take_b = _mm256_setr_epi8(-1, -1, -1, 2, 8, 14, -1, -1, -1, -1, -1, 3, 9, 15, -1, -1, -1, -1, -1, 2, 8, 14, -1,
                                -1, -1, -1, -1, 3, 9, 15, -1, -1);
    k.take_c = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, 4, 10, -1, -1, -1, -1, -1, -1, 5, 11, -1, -1, -1, -1, -1, -1,
                                4, 10, -1, -1, -1, -1, -1, -1, 5, 11);
    // The state at each byte position.
    k.order = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23, 8, 9, 10, 11, 12, 13, 14, 15,
                               24, 25, 26, 27, 28, 29, 30, 31);
    const __m256i symbol = _mm256_set1_epi8(char(c));
    __m256i sums = k.zero;
    unsigned i = 0, hit = n;
    uint32_t prefix = 0;
    bool found = false;
    for (; n - i >= 32 && !found; i += 32, p += 32 * STATE_SIZE)
        found = scan_group<Masked>(k, load_states(k, p), load_states(k, p + 16 * STATE_SIZE), 0xFFFFFFFFu, symbol, i,
                                   sums, prefix, hit);
    if (!found && n - i >= 16) {
        found = scan_group<Masked>(k, load_states(k, p), k.zero, 0x00FF00FFu, symbol, i, sums, prefix, hit);
        i += 16;
        p += 16 * STATE_SIZE;
    }
    if (!Masked && found) {
        *before = prefix;
        return hit;
    }
    const auto count = [mask](const uint8_t* s) { return Masked ? s[1] & mask[s[0]] : s[1]; };
    if (!found) {
        // Not among the groups: the rest one by one.
        prefix = add_lanes(sums);
        for (; i < n; ++i, p += STATE_SIZE) {
            if (p[0] == c) {
                hit = i;
                break;
            }
            prefix += count(p);
        }
        uint32_t sum = prefix;
        for (; i < n; ++i, p += STATE_SIZE)
            sum += count(p);
        *before = prefix;
        *total = sum;
        return hit;
    }
    for (; n - i >= 32; i += 32, p += 32 * STATE_SIZE)
        sums = _mm256_add_epi64(
            sums, _mm256_sad_epu8(
                      group_frequencies<Masked>(k, load_states(k, p), load_states(k, p + 16 * STATE_SIZE)), k.zero));
    if (n - i >= 16) {
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(group_frequencies<Masked>(k, load_states(k, p), k.zero), k.zero));
        i += 16;
        p += 16 * STATE_SIZE;
    }
    uint32_t sum = add_lanes(sums);
    for (; i < n; ++i, p += STATE_SIZE)
        sum += count(p);
    *before = prefix;
    *total = sum;
    return hit;
}

// A bit for each of the 32 bytes at q that equals its byte of cv.
PPMD_AVX2 __attribute__((always_inline)) inline uint64_t byte_hits(const uint8_t* q, __m256i cv)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    return uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cv)));
}

// find_symbol() sixteen states (96 bytes) a step: every byte of three 32-byte loads is compared
// with c, and only the hits at symbol places count (every sixth bit: bits 0-60 of the first
// 64, bits 2-26 of the last 32); the lowest one is the state's byte offset. The rest is left to
// find_symbol().
PPMD_AVX2 const uint8_t* find_symbol_avx2(const uint8_t* p, const uint8_t* end, unsigned c)
{
    const __m256i cv = _mm256_set1_epi8(char(c));
    for (; end - p >= 16 * STATE_SIZE; p += 16 * STATE_SIZE) {
        const uint64_t low = (byte_hits(p, cv) | byte_hits(p + 32, cv) << 32) & 0x1041041041041041ull;
        const uint64_t high = byte_hits(p + 64, cv) & 0x04104104ull;
        if (low)
            return p + __builtin_ctzll(low);
        if (high)
            return p + 64 + __builtin_ctzll(high);
    }
    return find_symbol(p, end, c);
}

// Whether the processor runs the AVX2 path.
const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif

// The running totals of the n states from p by groups of four: cum4[j] is the masked_sum() of
// states 0..4j+3, for every full group; returns the total of all n states.
inline uint32_t group_totals(const uint8_t* p, unsigned n, const uint8_t* mask, uint32_t* cum4)
{
    uint32_t sum = 0;
    for (unsigned j = 0, quads = n / 4; j < quads; ++j, p += 4 * STATE_SIZE) {
        sum += (p[1] & mask[p[0]]) + (p[STATE_SIZE + 1] & mask[p[STATE_SIZE]]) +
               (p[2 * STATE_SIZE + 1] & mask[p[2 * STATE_SIZE]]) + (p[3 * STATE_SIZE + 1] & mask[p[3 * STATE_SIZE]]);
        cum4[j] = sum;
    }
    for (unsigned rest = n % 4; rest; --rest, p += STATE_SIZE)
        sum += p[1] & mask[p[0]];
    return sum;
}

inline unsigned bin_mean(unsigned p)
{
    return (p + (1u << (PERIOD_BITS - 2))) >> PERIOD_BITS;
}

} // namespace

// ============================================================================================
// Sub-allocator
// ============================================================================================
//
// The heap runs from heap_start_ to heap_end_. Text (the symbols seen, which become the raw
// successors of new states) grows upwards from heap_start_; units are handed out from
// [units_start_, heap_end_): block runs from lo_unit_ upwards, contexts from hi_unit_
// downwards, freed blocks through 38 free lists by size. When lists and gap are empty, blocks
// are taken from the top of the text area. A free block's first unit holds a node: stamp
// (all ones), next free block, size in units.

unsigned Model::u2i(unsigned nu) const
{
    if (nu == 0)
        nu = 1;
    if (nu > 128)
        nu = 128;
    return tables().units2indx[nu - 1];
}

void Model::insert_node(Ref n, unsigned indx)
{
    s32(n, EMPTY_NODE);
    s32(n + 4, free_list_[indx]);
    s32(n + 8, tables().indx2units[indx]);
    free_list_[indx] = n;
}

Model::Ref Model::remove_node(unsigned indx)
{
    Ref n = free_list_[indx];
    Ref next = b32(n + 4);
    free_list_[indx] = next;
    prefetch(next); // the next block of this size is read when it is handed out
    return n;
}

void Model::split_block(Ref p, unsigned old_indx, unsigned new_indx)
{
    const Tables& t = tables();
    unsigned nu = t.indx2units[old_indx] - t.indx2units[new_indx];
    p += t.indx2units[new_indx] * UNIT_SIZE;
    unsigned i = u2i(nu);
    if (t.indx2units[i] != nu) {
        unsigned k = t.indx2units[--i];
        insert_node(p + k * UNIT_SIZE, nu - k - 1);
    }
    insert_node(p, i);
}

void Model::glue_free_blocks()
{
    const Tables& t = tables();
    glue_count_ = GLUE_WAIT;
    // A zero stamp at the start of the gap stops merging there; the top unit is the order-0
    // context, which is never free, so merging never runs past the heap's end.
    if (lo_unit_ != hi_unit_)
        s32(lo_unit_, 0);

    // One chain of every free block.
    Ref head = 0, tail = 0;
    for (unsigned i = 0; i < N_INDEXES; ++i) {
        Ref n = free_list_[i];
        free_list_[i] = 0;
        while (n) {
            Ref next = b32(n + 4);
            if (tail)
                s32(tail + 4, n);
            else
                head = n;
            tail = n;
            n = next;
        }
    }
    if (tail)
        s32(tail + 4, 0);

    // Merge each block with the free blocks that follow it directly. Only sizes change, so the
    // chain stays intact; absorbed blocks get size 0.
    for (Ref n = head; n; n = b32(n + 4)) {
        uint32_t nu = b32(n + 8);
        if (nu == 0)
            continue;
        for (;;) {
            uint64_t after = uint64_t(n) + uint64_t(nu) * UNIT_SIZE;
            if (after + UNIT_SIZE > heap_end_)
                break;
            Ref n2 = Ref(after);
            uint32_t nu2 = b32(n2 + 8);
            if (b32(n2) != EMPTY_NODE || nu2 == 0)
                break;
            nu += nu2;
            s32(n2 + 8, 0);
        }
        s32(n + 8, nu);
    }

    // Keep only the surviving blocks in the chain, so that cutting one up below cannot touch a
    // node the walk has yet to visit.
    Ref kept = 0, last = 0;
    for (Ref n = head; n;) {
        Ref next = b32(n + 4);
        if (b32(n + 8) != 0) {
            if (last)
                s32(last + 4, n);
            else
                kept = n;
            last = n;
        }
        n = next;
    }
    if (last)
        s32(last + 4, 0);

    // Hand the merged blocks back to the lists.
    for (Ref n = kept; n;) {
        Ref next = b32(n + 4);
        uint32_t nu = b32(n + 8);
        for (; nu > 128; nu -= 128, n += 128 * UNIT_SIZE)
            insert_node(n, N_INDEXES - 1);
        unsigned i = u2i(nu);
        if (t.indx2units[i] != nu) {
            unsigned k = t.indx2units[--i];
            insert_node(n + k * UNIT_SIZE, nu - k - 1);
        }
        insert_node(n, i);
        n = next;
    }
}

Model::Ref Model::alloc_units_rare(unsigned indx)
{
    if (glue_count_ == 0) {
        glue_free_blocks();
        if (free_list_[indx])
            return remove_node(indx);
    }
    unsigned i = indx;
    do {
        if (++i == N_INDEXES) {
            uint32_t bytes = tables().indx2units[indx] * UNIT_SIZE;
            --glue_count_;
            if (units_start_ - text_ > bytes) {
                units_start_ -= bytes;
                return units_start_;
            }
            return 0;
        }
    } while (!free_list_[i]);
    Ref p = remove_node(i);
    split_block(p, i, indx);
    return p;
}

Model::Ref Model::alloc_units(unsigned indx)
{
    if (free_list_[indx])
        return remove_node(indx);
    uint32_t bytes = tables().indx2units[indx] * UNIT_SIZE;
    if (hi_unit_ - lo_unit_ >= bytes) {
        Ref p = lo_unit_;
        lo_unit_ += bytes;
        return p;
    }
    return alloc_units_rare(indx);
}

Model::Ref Model::alloc_context()
{
    if (hi_unit_ != lo_unit_)
        return hi_unit_ -= UNIT_SIZE;
    if (free_list_[0])
        return remove_node(0);
    return alloc_units_rare(0);
}

Model::Ref Model::shrink_units(Ref p, unsigned old_nu, unsigned new_nu)
{
    unsigned i0 = u2i(old_nu), i1 = u2i(new_nu);
    if (i0 == i1)
        return p;
    if (free_list_[i1]) {
        Ref q = remove_node(i1);
        copy_units(q, p, new_nu);
        insert_node(p, i0);
        return q;
    }
    split_block(p, i0, i1);
    return p;
}

// ============================================================================================
// Model
// ============================================================================================

Model::Model(uint8_t* block, int mb, int max_order, uint32_t heap_bytes)
    : m_(block), size_(heap_bytes ? heap_bytes : uint32_t(mb) * 1048576u), max_order_(max_order), heap_start_(UNIT_SIZE),
      heap_end_(UNIT_SIZE + size_)
{
    restart_model();
}

// The first escape of a symbol: no symbol is masked yet.
PPMD_INLINE void Model::unmask_all()
{
    std::memset(char_mask_, 0xFF, sizeof char_mask_);
}

void Model::restart_model()
{
    const Tables& t = tables();
    std::memset(free_list_, 0, sizeof free_list_);
    text_ = heap_start_;
    hi_unit_ = heap_end_;
    lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / UNIT_SIZE * 7 * UNIT_SIZE;
    glue_count_ = 0;

    order_fall_ = max_order_;
    run_length_ = init_rl_ = -std::min(max_order_, 12) - 1;
    prev_success_ = 0;
    init_esc_ = 25;
    num_masked_ = 0;

    // The order-0 context: the top unit, with all 256 symbols at frequency 1.
    min_ = max_ = (hi_unit_ -= UNIT_SIZE);
    set_suffix(min_, 0);
    set_ns(min_, 255);
    set_flags(min_, 0);
    set_summ(min_, 256 + 1);
    Ref st = lo_unit_;
    lo_unit_ += 128 * UNIT_SIZE;
    set_stats(min_, st);
    for (unsigned i = 0; i < 256; ++i)
        store_state(st + i * STATE_SIZE, {uint8_t(i), 1, 0});
    found_ = st;

    // Binary contexts: row m starts from the first frequency whose quantised value exceeds m.
    for (unsigned m = 0, i = 0; m < 25; ++m) {
        while (i < 259 && t.qtable[i] == m)
            ++i;
        for (unsigned k = 0; k < 8; ++k) {
            uint16_t v = uint16_t(BIN_SCALE - kInitBinEsc[k] / (i + 1));
            for (unsigned c = k; c < 64; c += 8)
                bin_summ_[m][c] = v;
        }
    }
    for (unsigned i = 0; i < 24; ++i)
        for (unsigned k = 0; k < 32; ++k)
            see_[i][k] = {uint16_t((2 * i + 5) << 3), 3, 7};
    dummy_see_ = {0xAF8F, 0xAC, 0x84};
}

// Model memory is exhausted: start afresh.
void Model::restore_model()
{
    ++restarts_;
    restart_model();
}

inline Model::Ref Model::find_state(Ref c, unsigned symbol) const
{
    const Ref first = states_of(c);
    const uint8_t* const end = m_ + first + (ns(c) + 1) * STATE_SIZE;
#if defined(PPMD_HAVE_AVX2_PATH)
    const uint8_t* p =
        kAvx2 && ns(c) >= 31 ? find_symbol_avx2(m_ + first, end, symbol) : find_symbol(m_ + first, end, symbol);
#else
    const uint8_t* p = find_symbol(m_ + first, end, symbol);
#endif
    return p != end ? Ref(p - m_) : first;
}

PPMD_INLINE void Model::add_run(int v)
{
    if (run_length_ < INT_MAX - 1)
        run_length_ += v;
}

PPMD_INLINE uint16_t& Model::bin_summ()
{
    const Tables& t = tables();
    Ref s = one_state(min_);
    unsigned f = freq(s);
    unsigned row = t.qtable[(f ? f : 1) - 1];
    if (row > 24)
        row = 24;
    Ref sfx = suffix(min_);
    unsigned col = (sfx ? t.ns2bsindx[ns(sfx)] : 0) + prev_success_ + flags(min_) + (run_length_ < 0 ? 32 : 0);
    return bin_summ_[row][col & 63];
}

PPMD_INLINE See* Model::make_esc_freq(unsigned num_masked, uint32_t* esc_freq)
{
    unsigned n = ns(min_);
    if (n == 255) {
        *esc_freq = 1;
        return &dummy_see_;
    }
    unsigned q = tables().qtable[n + 2];
    unsigned row = q >= 3 ? q - 3 : 0;
    Ref sfx = suffix(min_);
    unsigned col = (summ(min_) > 11 * (n + 1)) + 2 * (2 * n < (sfx ? ns(sfx) : 0) + num_masked) + flags(min_);
    See* see = &see_[std::min(row, 23u)][col & 31];
    unsigned r = see->summ >> see->shift;
    see->summ = uint16_t(see->summ - r);
    *esc_freq = r + (r == 0);
    return see;
}

PPMD_INLINE void Model::see_update(See* see)
{
    if (see->shift < PERIOD_BITS && --see->count == 0) {
        see->summ = uint16_t(see->summ * 2);
        see->count = uint8_t(3 << see->shift++);
    }
}

// The first symbol of a multi-symbol context was coded.
PPMD_INLINE void Model::update1_0(Ref s)
{
    prev_success_ = (2 * freq(s) >= summ(min_));
    add_run(int(prev_success_));
    set_summ(min_, summ(min_) + 4);
    set_freq(s, freq(s) + 4);
    found_ = s;
    if (freq(s) > MAX_FREQ)
        rescale();
}

// Another symbol of the first context was coded; it moves up past a less frequent neighbour.
PPMD_INLINE void Model::update1(Ref s)
{
    set_freq(s, freq(s) + 4);
    set_summ(min_, summ(min_) + 4);
    Ref first = stats(min_);
    if (s != first && freq(s) > freq(s - STATE_SIZE)) {
        swap_states(s, s - STATE_SIZE);
        s -= STATE_SIZE;
    }
    found_ = s;
    if (freq(s) > MAX_FREQ)
        rescale();
}

// A symbol was coded in a context reached by escapes.
PPMD_INLINE void Model::update2(Ref s)
{
    set_freq(s, freq(s) + 4);
    set_summ(min_, summ(min_) + 4);
    found_ = s;
    if (freq(s) > MAX_FREQ)
        rescale();
    run_length_ = init_rl_;
}

// Halves the frequencies of min_ (the found symbol first), drops symbols that fall to zero and
// keeps the array sorted by frequency.
void Model::rescale()
{
    Ref c = min_;
    unsigned n_old = ns(c);
    if (n_old == 0)
        return;
    Ref st = stats(c);
    Ref s = found_;
    if (s != st) {
        StateValue tmp = load_state(s);
        std::memmove(m_ + st + STATE_SIZE, m_ + st, s - st);
        store_state(st, tmp);
    }
    int esc_freq = int(summ(c)) - int(freq(st));
    // The order-0 context never loses a symbol: every byte must stay codable there.
    unsigned adder = (order_fall_ != 0 || suffix(c) == 0);
    unsigned sum = (freq(st) + 4 + adder) >> 1;
    set_freq(st, sum);
    s = st;
    for (unsigned i = 0; i < n_old; ++i) {
        s += STATE_SIZE;
        unsigned f = freq(s);
        esc_freq -= int(f);
        f = (f + adder) >> 1;
        sum += f;
        set_freq(s, f);
        if (f > freq(s - STATE_SIZE)) {
            // Insertion into the states before it, which are sorted: find the place first (after
            // the last state whose frequency is at least f), then move the states in between in
            // one go. The place is in [at, at + len); a binary search without branches.
            uint8_t tmp[STATE_SIZE];
            std::memcpy(tmp, m_ + s, STATE_SIZE);
            const uint8_t* at = m_ + st;
            for (unsigned len = (s - st) / STATE_SIZE; len > 1;) {
                const unsigned half = len / 2;
                at += (half * STATE_SIZE) & (0u - unsigned(at[(half - 1) * STATE_SIZE + 1] >= f));
                len -= half;
            }
            const Ref s1 = Ref(at - m_);
            std::memmove(m_ + s1 + STATE_SIZE, m_ + s1, s - s1);
            std::memcpy(m_ + s1, tmp, STATE_SIZE);
        }
    }
    if (esc_freq < 0)
        esc_freq = 0;
    if (freq(s) == 0) {
        unsigned zeros = 0;
        do {
            ++zeros;
            s -= STATE_SIZE;
        } while (s != st && freq(s) == 0);
        esc_freq += int(zeros);
        unsigned n_new = n_old - zeros;
        set_ns(c, n_new);
        if (n_new == 0) {
            StateValue tmp = load_state(st);
            unsigned f = (2 * tmp.freq + unsigned(esc_freq) - 1) / unsigned(esc_freq);
            tmp.freq = uint8_t(std::min(f, MAX_FREQ / 3));
            insert_node(st, u2i((n_old + 2) >> 1));
            set_flags(c, (flags(c) & 0x10) + 0x08 * (tmp.symbol >= 0x40));
            found_ = one_state(c);
            store_state(found_, tmp);
            return;
        }
        unsigned n0 = (n_old + 2) >> 1, n1 = (n_new + 2) >> 1;
        if (n0 != n1)
            set_stats(c, st = shrink_units(st, n0, n1));
        unsigned fl = flags(c) & ~0x08u;
        for (unsigned i = 0; i <= n_new; ++i)
            fl |= 0x08 * (sym(st + i * STATE_SIZE) >= 0x40);
        set_flags(c, fl);
    }
    set_summ(c, sum + unsigned(esc_freq) - unsigned(esc_freq >> 1));
    set_flags(c, flags(c) | 0x04);
    found_ = st;
}

// After a symbol: go straight to its successor context when it exists at full order, else
// update the model.
PPMD_INLINE void Model::next_context()
{
    Ref c = succ(found_);
    if (order_fall_ == 0 && is_context(c))
        min_ = max_ = c;
    else
        update_model();
}

// Creates the chain of one-symbol contexts that the found symbol's raw successor (a position in
// the text area) stands for, from c upwards. s1: the found symbol's state in c's suffix, if known.
Model::Ref Model::create_successors(bool skip, Ref s1, Ref c)
{
    Ref up_branch = succ(found_);
    prefetch(up_branch & ~RAW); // the symbol read from the text after the walk below
    Ref ps[MAX_ORDER + 2];
    unsigned n = 0;
    if (!skip)
        ps[n++] = found_;
    unsigned fsym = sym(found_);
    while (suffix(c)) {
        c = suffix(c);
        Ref s;
        if (s1) {
            s = s1;
            s1 = 0;
        } else if (ns(c)) {
            s = find_state(c, fsym);
            if (freq(s) < MAX_FREQ - 9) {
                set_freq(s, freq(s) + 1);
                set_summ(c, summ(c) + 1);
            }
        } else {
            s = one_state(c);
            Ref sfx = suffix(c);
            set_freq(s, freq(s) + (sfx && !ns(sfx) && freq(s) < 24));
        }
        Ref successor = succ(s);
        if (successor != up_branch) {
            if (!is_context(successor))
                return 0;
            c = successor;
            if (n == 0)
                return c;
            break;
        }
        if (n >= MAX_ORDER + 2)
            return 0;
        ps[n++] = s;
    }
    Ref text_pos = up_branch & ~RAW;
    if (n == 0 || !is_raw(up_branch) || text_pos < heap_start_ || text_pos + 1 >= heap_end_)
        return 0;

    StateValue up{};
    up.symbol = b8(text_pos);
    up.successor = (text_pos + 1) | RAW;
    unsigned new_flags = 0x10 * (fsym >= 0x40) + 0x08 * (up.symbol >= 0x40);
    if (ns(c) == 0) {
        up.freq = uint8_t(freq(one_state(c)));
    } else {
        Ref s = find_state(c, up.symbol);
        int cf = int(freq(s)) - 1;
        int s0 = int(summ(c)) - int(ns(c)) - cf;
        if (s0 < 1)
            s0 = 1;
        up.freq = uint8_t(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((cf + 2 * s0 - 3) / s0)));
    }
    do {
        Ref c1 = alloc_context();
        if (!c1)
            return 0;
        set_ns(c1, 0);
        set_flags(c1, new_flags);
        store_state(one_state(c1), up);
        set_suffix(c1, c);
        set_succ(ps[--n], c1);
        c = c1;
    } while (n);
    return c;
}

// The found symbol has no successor yet: point the states on the way down at the text and find
// (or create) the longest context that exists.
Model::Ref Model::reduce_order(Ref s1, Ref c)
{
    Ref s = 0;
    Ref c1 = c;
    Ref up_branch = text_ | RAW;
    unsigned fsym = sym(found_);
    set_succ(found_, up_branch);
    ++order_fall_;
    for (;;) {
        if (s1) {
            c = suffix(c);
            s = s1;
            s1 = 0;
        } else {
            if (!suffix(c))
                return c;
            c = suffix(c);
            if (ns(c)) {
                s = find_state(c, fsym);
                if (freq(s) < MAX_FREQ - 9) {
                    set_freq(s, freq(s) + 2);
                    set_summ(c, summ(c) + 2);
                }
            } else {
                s = one_state(c);
                set_freq(s, freq(s) + (freq(s) < 32));
            }
        }
        if (succ(s))
            break;
        set_succ(s, up_branch);
        ++order_fall_;
    }
    if (is_raw(succ(s))) {
        Ref saved = found_;
        found_ = s;
        Ref cs = create_successors(false, 0, c);
        set_succ(s, cs);
        found_ = saved;
    }
    Ref successor = succ(s);
    if (order_fall_ == 1 && c1 == max_) {
        set_succ(found_, successor);
        if (text_ > heap_start_)
            --text_;
    }
    return is_context(successor) ? successor : 0;
}

void Model::update_model()
{
    const StateValue fs = load_state(found_);
    Ref fsucc = fs.successor;
    prefetch(fsucc & ~RAW); // the next context, or the text that makes it
    Ref s = 0;

    // The symbol also gains a little in the next shorter context.
    if (fs.freq < MAX_FREQ / 4 && suffix(min_)) {
        Ref c = suffix(min_);
        if (ns(c) == 0) {
            s = one_state(c);
            if (freq(s) < 32)
                set_freq(s, freq(s) + 1);
        } else {
            s = stats(c);
            if (sym(s) != fs.symbol) {
                s = find_state(c, fs.symbol);
                if (s != stats(c) && freq(s) >= freq(s - STATE_SIZE)) {
                    swap_states(s, s - STATE_SIZE);
                    s -= STATE_SIZE;
                }
            }
            if (freq(s) < MAX_FREQ - 9) {
                set_freq(s, freq(s) + 2);
                set_summ(c, summ(c) + 2);
            }
        }
    }

    Ref c = max_;
    if (order_fall_ == 0 && fsucc) {
        Ref cs = create_successors(true, s, min_);
        if (!cs) {
            set_succ(found_, 0);
            restore_model();
            return;
        }
        set_succ(found_, cs);
        min_ = max_ = cs;
        return;
    }

    if (text_ >= units_start_) {
        restore_model();
        return;
    }
    s8(text_++, fs.symbol);
    Ref successor = text_ | RAW;
    if (text_ >= units_start_) {
        restore_model();
        return;
    }

    if (!fsucc) {
        Ref cs = reduce_order(s, min_);
        if (!cs) {
            restore_model();
            return;
        }
        fsucc = cs;
    } else if (is_raw(fsucc)) {
        Ref cs = create_successors(false, s, min_);
        if (!cs) {
            restore_model();
            return;
        }
        fsucc = cs;
    } else if (!is_context(fsucc)) {
        restore_model();
        return;
    }

    // The next context is known; its states are read by the next symbol.
    if (ns(fsucc))
        prefetch(stats(fsucc));

    if (--order_fall_ <= 0) {
        order_fall_ = 0;
        successor = fsucc;
        if (max_ != min_ && text_ > heap_start_)
            --text_;
    }

    // Add the symbol to every context from max_ down to (not including) min_.
    int s0 = int(summ(min_)) - int(ns(min_)) - int(fs.freq);
    unsigned ns_min = ns(min_);
    unsigned flag = 0x08 * (fs.symbol >= 0x40);
    for (unsigned guard = 0; c && c != min_ && guard <= MAX_ORDER + 1; c = suffix(c), ++guard) {
        unsigned ns1 = ns(c);
        if (ns1 == 255)
            continue;
        if (ns1 != 0) {
            if (ns1 & 1) {
                // The array is full: grow it by one unit.
                unsigned old_nu = (ns1 + 1) >> 1;
                unsigned i0 = u2i(old_nu);
                if (i0 != u2i(old_nu + 1)) {
                    Ref p = alloc_units(i0 + 1);
                    if (!p) {
                        restore_model();
                        return;
                    }
                    copy_units(p, stats(c), old_nu);
                    insert_node(stats(c), i0);
                    set_stats(c, p);
                }
            }
            set_summ(c, summ(c) + (3 * ns1 + 1 < ns_min));
        } else {
            Ref p = alloc_units(0);
            if (!p) {
                restore_model();
                return;
            }
            StateValue one = load_state(one_state(c));
            one.freq = one.freq < MAX_FREQ / 4 - 1 ? uint8_t(one.freq * 2) : uint8_t(MAX_FREQ - 4);
            store_state(p, one);
            set_stats(c, p);
            set_summ(c, one.freq + init_esc_ + (ns_min > 2));
        }
        uint32_t sc = summ(c);
        uint32_t cf = 2 * uint32_t(fs.freq) * (sc + 6);
        uint32_t sf = uint32_t(s0 > 0 ? s0 : 0) + sc;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            set_summ(c, sc + 4);
        } else {
            cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
            set_summ(c, sc + cf);
        }
        store_state(stats(c) + (ns1 + 1) * STATE_SIZE, {fs.symbol, uint8_t(cf), successor});
        set_flags(c, flags(c) | flag);
        set_ns(c, ns1 + 1);
    }
    min_ = max_ = fsucc;
}

// ============================================================================================
// Coding one byte
// ============================================================================================

// The symbol of the binary context was coded: it gains probability and becomes the found one.
PPMD_INLINE void Model::binary_hit(uint16_t& bs, Ref s)
{
    bs = uint16_t(bs + INTERVAL - bin_mean(bs));
    found_ = s;
    set_freq(s, freq(s) + (freq(s) < 128));
    prev_success_ = 1;
    add_run(1);
}

// An escape from the binary context: its symbol loses probability and is masked.
PPMD_INLINE void Model::binary_escape(uint16_t& bs, Ref s)
{
    bs = uint16_t(bs - bin_mean(bs));
    init_esc_ = kExpEscape[std::min(bs >> 10, 15)];
    unmask_all();
    char_mask_[sym(s)] = 0;
    num_masked_ = 0;
    prev_success_ = 0;
    found_ = 0;
}

// An escape from the current context: every symbol of it is masked.
PPMD_INLINE void Model::mask_all_symbols()
{
    unmask_all();
    const uint8_t* p = m_ + stats(min_);
    const uint8_t* const end = p + (ns(min_) + 1) * STATE_SIZE;
    for (; end - p >= 4 * STATE_SIZE; p += 4 * STATE_SIZE) {
        char_mask_[p[0]] = 0;
        char_mask_[p[STATE_SIZE]] = 0;
        char_mask_[p[2 * STATE_SIZE]] = 0;
        char_mask_[p[3 * STATE_SIZE]] = 0;
    }
    for (; p != end; p += STATE_SIZE)
        char_mask_[p[0]] = 0;
    num_masked_ = ns(min_);
}

// Moves to the next shorter context that has a symbol not yet masked. When the chain ends
// instead, the model starts afresh and the answer is false.
PPMD_INLINE bool Model::escape_to_suffix()
{
    do {
        ++order_fall_;
        min_ = suffix(min_);
        if (!min_) {
            restore_model();
            return false;
        }
    } while (ns(min_) == num_masked_);
    prefetch(suffix(min_)); // where a further escape goes
    return true;
}

// The successor of a symbol is the next context, or the place in the text area that the model
// update reads: start loading it as soon as the symbol is known, or, for the most probable
// symbol (the first of a context, or its only one), before. Prefetching is a hint, so a wrong
// guess costs nothing but the load.
PPMD_INLINE void Model::prefetch_successor(Ref s) const
{
    prefetch(succ(s) & ~RAW);
}

// Codes c in min_, a context reached by escapes, among the symbols not masked yet; on an escape
// every symbol of min_ ends up masked. The symbol itself is never masked: a context that had it
// would have coded it.
void Model::encode_masked(RangeEncoder& rc, unsigned c)
{
    uint32_t esc;
    See* see = make_esc_freq(num_masked_, &esc);
    const unsigned n = ns(min_) ? ns(min_) + 1 : 0; // a lone symbol here is always masked
    const uint8_t* p = m_ + states_of(min_);
    const uint8_t* const end = p + n * STATE_SIZE;
    // The symbol's place and the total before it; after it, the sums need no test for the
    // symbol.
    uint32_t lo, all = 0;
    const uint8_t* hit;
#if defined(PPMD_HAVE_AVX2_PATH)
    // Long contexts (most escapes of incompressible data end in one) take the vector pass.
    const bool vectors = kAvx2 && n >= 32;
    if (vectors)
        hit = p + scan_states_avx2<true>(p, n, c, char_mask_, &lo, &all) * STATE_SIZE;
    else
#endif
        hit = find_symbol_summing(p, end, c, char_mask_, &lo);
    if (hit == end) {
        const uint32_t sum = lo;
        for (; p != end; p += STATE_SIZE)
            char_mask_[p[0]] = 0;
        rc.encode(sum, esc, sum + esc);
        see->summ = uint16_t(see->summ + sum + esc);
        num_masked_ = ns(min_);
        return;
    }
    // The symbol's own frequency included: it is not masked.
#if defined(PPMD_HAVE_AVX2_PATH)
    const uint32_t sum = vectors ? all : lo + masked_sum(hit, end, char_mask_);
#else
    const uint32_t sum = lo + masked_sum(hit, end, char_mask_);
#endif
    prefetch_successor(Ref(hit - m_));
    rc.encode(lo, hit[1], sum + esc);
    see_update(see);
    update2(Ref(hit - m_));
}

void Model::encode_byte(RangeEncoder& rc, int symbol)
{
    const unsigned c = unsigned(symbol) & 0xFF;
    prefetch(suffix(min_)); // for an escape, and for the model update of most symbols
    if (ns(min_)) {
        const Ref st = stats(min_);
        const uint8_t* p = m_ + st;
        const uint32_t scale = summ(min_);
        prefetch_successor(st);
        if (p[0] == c) {
            rc.encode(0, p[1], scale);
            update1_0(st);
            next_context();
            return;
        }
        prev_success_ = 0;
        found_ = 0;
        const unsigned n = ns(min_) + 1;
        uint32_t lo = p[1];
        const uint8_t* hit = p + n * STATE_SIZE;
#if defined(PPMD_HAVE_AVX2_PATH)
        if (kAvx2 && n >= 16) {
            // Without a hit, the sum before it is that of all the states.
            uint32_t all = 0;
            hit = p + scan_states_avx2<false>(p, n, c, nullptr, &lo, &all) * STATE_SIZE;
        } else
#endif
        {
            for (const uint8_t* const end = hit, *q = p + STATE_SIZE; q != end; q += STATE_SIZE) {
                if (q[0] == c) {
                    hit = q;
                    break;
                }
                lo += q[1];
            }
        }
        if (hit != p + n * STATE_SIZE) {
            prefetch_successor(Ref(hit - m_));
            rc.encode(lo, hit[1], scale);
            update1(Ref(hit - m_));
            next_context();
            return;
        }
        rc.encode(lo, scale - lo, scale);
        mask_all_symbols();
    } else {
        Ref s = one_state(min_);
        prefetch_successor(s);
        uint16_t& bs = bin_summ();
        if (sym(s) == c) {
            rc.encode_binary(0, bs);
            binary_hit(bs, s);
            next_context();
            return;
        }
        rc.encode_binary(bs, BIN_SCALE - bs);
        binary_escape(bs, s);
    }

    do {
        // Every byte is in the order-0 context, so the encoder never runs out of suffixes.
        if (!escape_to_suffix())
            return;
        encode_masked(rc, c);
    } while (!found_);
    next_context();
}

// Decodes a symbol of min_, a context reached by escapes, among the symbols not masked yet; on
// an escape every symbol of min_ ends up masked.
void Model::decode_masked(RangeDecoder& rc)
{
    uint32_t esc;
    See* see = make_esc_freq(num_masked_, &esc);
    const unsigned n = ns(min_) ? ns(min_) + 1 : 0; // a lone symbol here is always masked
    const uint8_t* const start = m_ + states_of(min_);
    const uint8_t* const end = start + n * STATE_SIZE;
    // The running totals of the symbols not masked, by groups of four states; the last entry,
    // after the full groups, is the whole total.
    uint32_t cum4[256 / 4 + 1];
    const uint32_t sum = group_totals(start, n, char_mask_, cum4);
    const uint32_t count = rc.threshold(sum + esc);
    if (count >= sum) {
        rc.decode(sum, esc);
        see->summ = uint16_t(see->summ + sum + esc);
        for (const uint8_t* p = start; p != end; p += STATE_SIZE)
            char_mask_[p[0]] = 0;
        num_masked_ = ns(min_);
        return;
    }
    // The symbol's group is the first whose running total exceeds count (one does, as count <
    // sum): a binary search without branches, the group staying in [at, at + len).
    cum4[n / 4] = sum;
    const uint32_t* at = cum4;
    for (unsigned len = n / 4 + 1; len > 1;) {
        const unsigned half = len / 2;
        at += half & (0u - unsigned(at[half - 1] <= count));
        len -= half;
    }
    // Then the symbol within the group: the first state whose running total exceeds count. Its
    // frequency is not 0, so it is not masked.
    uint32_t lo = at == cum4 ? 0 : at[-1];
    const uint8_t* p = start + (at - cum4) * 4 * STATE_SIZE;
    for (;; p += STATE_SIZE) {
        const uint32_t f = p[1] & char_mask_[p[0]];
        if (count < lo + f)
            break;
        lo += f;
    }
    prefetch_successor(Ref(p - m_));
    rc.decode(lo, p[1]);
    see_update(see);
    update2(Ref(p - m_));
}

int Model::decode_byte(RangeDecoder& rc)
{
    prefetch(suffix(min_)); // for an escape, and for the model update of most symbols
    if (ns(min_)) {
        const Ref st = stats(min_);
        const uint8_t* p = m_ + st;
        const uint32_t scale = summ(min_);
        prefetch_successor(st);
        const uint32_t count = rc.threshold(scale);
        uint32_t hi = p[1];
        if (count < hi) {
            const unsigned c = p[0];
            rc.decode(0, hi);
            update1_0(st);
            next_context();
            return int(c);
        }
        prev_success_ = 0;
        found_ = 0;
        const uint8_t* const end = p + (ns(min_) + 1) * STATE_SIZE;
        for (p += STATE_SIZE; p != end; p += STATE_SIZE) {
            const uint32_t lo = hi;
            hi += p[1];
            if (count < hi) {
                prefetch_successor(Ref(p - m_));
                rc.decode(lo, p[1]);
                update1(Ref(p - m_));
                const unsigned c = sym(found_);
                next_context();
                return int(c);
            }
        }
        rc.decode(hi, scale - hi);
        mask_all_symbols();
    } else {
        Ref s = one_state(min_);
        prefetch_successor(s);
        uint16_t& bs = bin_summ();
        if (rc.decode_binary(bs)) {
            binary_hit(bs, s);
            const unsigned c = sym(s);
            next_context();
            return int(c);
        }
        binary_escape(bs, s);
    }

    do {
        // Only corrupt data escapes from the order-0 context: yield a zero byte and carry on
        // with the fresh model.
        if (!escape_to_suffix())
            return 0;
        decode_masked(rc);
    } while (!found_);
    const unsigned c = sym(found_);
    next_context();
    return int(c);
}

} // namespace ppmd
