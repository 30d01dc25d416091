// The PPMd model, its sub-allocator and the range coder. Private to the PPMd coder.
//
// The model lives in one memory block that the caller provides. Everything inside the block is
// addressed by 32-bit offsets from the block start (0 is "none"), so a unit stays 12 bytes on
// every platform and the points where memory runs out (and the model restarts) are the same
// everywhere. Fields are read and written through byte copies, so the block needs no alignment.
#pragma once

#include "Crypt/CoderIO.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ppmd_saved {

constexpr int MAX_ORDER = 16;
constexpr int MIN_ORDER = 2;
constexpr int MAX_MB = 256;
constexpr int MIN_MB = 1;

constexpr uint32_t UNIT_SIZE = 12;
constexpr uint32_t STATE_SIZE = 6;
constexpr int N_INDEXES = 38;
constexpr int INT_BITS = 8;
constexpr int PERIOD_BITS = 7;
constexpr int TOT_BITS = INT_BITS + PERIOD_BITS;
constexpr uint32_t BIN_SCALE = 1u << TOT_BITS;
constexpr uint32_t INTERVAL = 1u << INT_BITS;
constexpr unsigned MAX_FREQ = 124;
constexpr uint32_t GLUE_WAIT = 8192;

// Bytes of a block for mb MiB of model memory: the heap plus a leading reserve (offset 0 means
// "none") and a trailing unit of slack.
constexpr std::size_t block_bytes(int mb)
{
    return std::size_t(mb) * 1048576u + 2 * UNIT_SIZE;
}

namespace detail {

constexpr uint32_t RC_TOP = 1u << 24;
constexpr uint32_t RC_BOT = 1u << 15;

// Narrows [low, low + range) to the sub-interval of start/size in units of r, kept inside the
// current interval and never empty.
inline void narrow_interval(uint32_t& low, uint32_t& range, uint32_t r, uint32_t start, uint32_t size)
{
    uint64_t lo = uint64_t(start) * r;
    uint64_t sz = uint64_t(size) * r;
    if (lo >= range)
        lo = range - 1;
    if (sz == 0)
        sz = 1;
    if (sz > range - lo)
        sz = range - lo;
    low += uint32_t(lo);
    range = uint32_t(sz);
}

// Shifts out the settled top bytes of low (shift(byte) per byte) until the interval is wide
// again. At most three shifts are ever needed; the bound keeps the loop finite whatever happens.
template <class Shift>
inline void normalize(uint32_t& low, uint32_t& range, Shift shift)
{
    for (int n = 0; n < 4; ++n) {
        if ((low ^ (low + range)) >= RC_TOP) {
            if (range >= RC_BOT)
                break;
            range = (0u - low) & (RC_BOT - 1);
        }
        shift(uint8_t(low >> 24));
        low <<= 8;
        range <<= 8;
    }
}

// The unit of the interval for a total. A sound model keeps every total far below the smallest
// range (2^15); should one ever exceed it, both sides fall back to the same clamped interval.
inline uint32_t step(uint32_t range, uint32_t total)
{
    uint32_t r = range / (total ? total : 1u);
    return r ? r : 1u;
}

inline uint32_t bin_step(uint32_t range)
{
    uint32_t r = range >> TOT_BITS;
    return r ? r : 1u;
}

} // namespace detail

// Subbotin's carry-less range coder, encoding side.
class RangeEncoder {
public:
    explicit RangeEncoder(CoderOutput& out) : out_(out) {}
    void encode(uint32_t start, uint32_t size, uint32_t total) { narrow(detail::step(range_, total), start, size); }
    void encode_binary(uint32_t start, uint32_t size) { narrow(detail::bin_step(range_), start, size); }
    void flush()
    {
        for (int i = 0; i < 4; ++i, low_ <<= 8)
            out_.put_byte(uint8_t(low_ >> 24));
    }

private:
    void narrow(uint32_t r, uint32_t start, uint32_t size)
    {
        detail::narrow_interval(low_, range_, r, start, size);
        detail::normalize(low_, range_, [this](uint8_t b) { out_.put_byte(b); });
    }

    CoderOutput& out_;
    uint32_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
};

// Decoding side: the same interval arithmetic, reading the bytes the encoder wrote.
class RangeDecoder {
public:
    explicit RangeDecoder(CoderInput& in) : in_(in)
    {
        for (int i = 0; i < 4; ++i)
            code_ = (code_ << 8) | next_byte();
    }
    // The count that selects the next symbol, always below total; the following decode() must
    // use the same total.
    uint32_t threshold(uint32_t total)
    {
        if (total == 0)
            total = 1;
        r_ = detail::step(range_, total);
        uint32_t count = (code_ - low_) / r_;
        return count < total ? count : total - 1;
    }
    // One binary decision whose first outcome has size0 of BIN_SCALE; true for that outcome.
    // The outcome is the first when the count, min((code - low) / r, BIN_SCALE - 1), is below
    // size0: exactly when size0 exceeds the clamp or (code - low) is below size0 units, which
    // needs no division.
    bool decode_binary(uint32_t size0)
    {
        r_ = detail::bin_step(range_);
        if (size0 >= BIN_SCALE || code_ - low_ < uint64_t(size0) * r_) {
            decode(0, size0);
            return true;
        }
        decode(size0, BIN_SCALE - size0);
        return false;
    }
    void decode(uint32_t start, uint32_t size)
    {
        detail::narrow_interval(low_, range_, r_, start, size);
        detail::normalize(low_, range_, [this](uint8_t) { code_ = (code_ << 8) | next_byte(); });
    }

private:
    uint32_t next_byte()
    {
        int b = in_.get_byte();
        return b < 0 ? 0u : uint32_t(b);
    }

    CoderInput& in_;
    uint32_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint32_t code_ = 0;
    uint32_t r_ = 1;
};

struct See {
    uint16_t summ;
    uint8_t shift;
    uint8_t count;
};

class Model {
public:
    // block: block_bytes(mb) bytes that stay valid while the model lives. For tests, heap_bytes
    // (a multiple of 96, at least 24 KiB) replaces the mb MiB, so the memory runs out early.
    Model(uint8_t* block, int mb, int max_order, uint32_t heap_bytes = 0);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    void encode_byte(RangeEncoder& rc, int symbol);
    int decode_byte(RangeDecoder& rc);

    uint64_t restarts() const { return restarts_; }

private:
    using Ref = uint32_t;

    // ---- raw access -------------------------------------------------------------------------
    uint8_t b8(Ref o) const { return m_[o]; }
    void s8(Ref o, uint8_t v) { m_[o] = v; }
    uint16_t b16(Ref o) const
    {
        uint16_t v;
        std::memcpy(&v, m_ + o, 2);
        return v;
    }
    void s16(Ref o, uint16_t v) { std::memcpy(m_ + o, &v, 2); }
    uint32_t b32(Ref o) const
    {
        uint32_t v;
        std::memcpy(&v, m_ + o, 4);
        return v;
    }
    void s32(Ref o, uint32_t v) { std::memcpy(m_ + o, &v, 4); }
    // Starts loading the cache line of o (an offset inside the block); a hint only, nothing is
    // read.
    void prefetch(Ref o) const
    {
#if defined(__GNUC__)
        __builtin_prefetch(m_ + o);
#else
        (void)o;
#endif
    }

    // Context (one unit): number of symbols - 1, flags, frequency sum, symbol array, suffix.
    // A context with one symbol keeps that symbol's state in place of the sum and the array.
    unsigned ns(Ref c) const { return b8(c); }
    void set_ns(Ref c, unsigned v) { s8(c, uint8_t(v)); }
    unsigned flags(Ref c) const { return b8(c + 1); }
    void set_flags(Ref c, unsigned v) { s8(c + 1, uint8_t(v)); }
    uint32_t summ(Ref c) const { return b16(c + 2); }
    void set_summ(Ref c, uint32_t v) { s16(c + 2, uint16_t(v)); }
    Ref stats(Ref c) const { return b32(c + 4); }
    void set_stats(Ref c, Ref v) { s32(c + 4, v); }
    Ref suffix(Ref c) const { return b32(c + 8); }
    void set_suffix(Ref c, Ref v) { s32(c + 8, v); }
    static Ref one_state(Ref c) { return c + 2; }

    // State (6 bytes): symbol, frequency, successor (a context, a position in the text area, or
    // none).
    unsigned sym(Ref s) const { return b8(s); }
    unsigned freq(Ref s) const { return b8(s + 1); }
    void set_freq(Ref s, unsigned v) { s8(s + 1, uint8_t(v)); }
    Ref succ(Ref s) const { return b32(s + 2); }
    void set_succ(Ref s, Ref v) { s32(s + 2, v); }
    struct StateValue {
        uint8_t symbol;
        uint8_t freq;
        uint32_t successor;
    };
    StateValue load_state(Ref s) const { return {b8(s), b8(s + 1), b32(s + 2)}; }
    void store_state(Ref s, const StateValue& v)
    {
        s8(s, v.symbol);
        s8(s + 1, v.freq);
        s32(s + 2, v.successor);
    }
    void swap_states(Ref a, Ref b)
    {
        StateValue t = load_state(a);
        store_state(a, load_state(b));
        store_state(b, t);
    }
    // Symbol array of a context (its own state when it has only one symbol).
    Ref states_of(Ref c) const { return ns(c) ? stats(c) : one_state(c); }
    // The state of symbol in c; the first state if the symbol is missing (which a sound model
    // never asks for).
    Ref find_state(Ref c, unsigned symbol) const;
    // A successor is a context, a position in the text area (tagged with the top bit, which no
    // offset uses) or none. The tag keeps the two kinds apart even where units have been taken
    // from the top of the text area.
    static constexpr Ref RAW = 0x80000000u;
    static bool is_raw(Ref r) { return (r & RAW) != 0; }
    bool is_context(Ref r) const { return !is_raw(r) && r >= units_start_ && r <= heap_end_ - UNIT_SIZE; }

    // ---- sub-allocator ----------------------------------------------------------------------
    unsigned u2i(unsigned nu) const;
    void insert_node(Ref n, unsigned indx);
    Ref remove_node(unsigned indx);
    void split_block(Ref p, unsigned old_indx, unsigned new_indx);
    void glue_free_blocks();
    Ref alloc_units_rare(unsigned indx);
    Ref alloc_units(unsigned indx);
    Ref alloc_context();
    Ref shrink_units(Ref p, unsigned old_nu, unsigned new_nu);
    void copy_units(Ref to, Ref from, unsigned nu) { std::memmove(m_ + to, m_ + from, std::size_t(nu) * UNIT_SIZE); }

    // ---- model ------------------------------------------------------------------------------
    void restart_model();
    void restore_model();
    void unmask_all();
    See* make_esc_freq(unsigned num_masked, uint32_t* esc_freq);
    void see_update(See* see);
    uint16_t& bin_summ();
    void update1_0(Ref s);
    void update1(Ref s);
    void update2(Ref s);
    void rescale();
    void next_context();
    void update_model();
    Ref create_successors(bool skip, Ref s1, Ref c);
    Ref reduce_order(Ref s1, Ref c);
    void add_run(int v);
    void binary_hit(uint16_t& bs, Ref s);
    void binary_escape(uint16_t& bs, Ref s);
    void mask_all_symbols();
    bool escape_to_suffix();
    void prefetch_successor(Ref s) const;
    void encode_masked(RangeEncoder& rc, unsigned c);
    void decode_masked(RangeDecoder& rc);

    uint8_t* m_;
    uint32_t size_;
    int max_order_;
    Ref heap_start_, heap_end_;
    Ref text_ = 0, units_start_ = 0, lo_unit_ = 0, hi_unit_ = 0;
    uint32_t glue_count_ = 0;
    Ref free_list_[N_INDEXES] = {};

    Ref min_ = 0, max_ = 0, found_ = 0;
    int order_fall_ = 0;
    int run_length_ = 0, init_rl_ = 0;
    unsigned prev_success_ = 0, init_esc_ = 0, num_masked_ = 0;
    // During the escapes of one symbol: 0 for a symbol of a context already tried, else 0xFF.
    uint8_t char_mask_[256] = {};
    uint16_t bin_summ_[25][64] = {};
    See see_[24][32] = {};
    See dummy_see_ = {};
    uint64_t restarts_ = 0;
};

} // namespace ppmd_saved
