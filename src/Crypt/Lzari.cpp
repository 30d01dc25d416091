// LZARI coder: see Lzari.h.
#include "Crypt/Lzari.h"

#include "Crypt/LzTree.h"
#include "Sys/SysError.h"

#include <algorithm>
#include <bit>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr int N = 4096;
constexpr int F = 16;
constexpr int THRESHOLD = 3;
constexpr int N_CHAR = 256 - THRESHOLD + F; // 269
constexpr uint64_t REPORT_STEP = 65536;
constexpr uint64_t REPORT_MIN = 1u << 20;

constexpr uint32_t M = 15;
constexpr uint32_t Q1 = 1u << M;
constexpr uint32_t Q2 = 2 * Q1;
constexpr uint32_t Q3 = 3 * Q1;
constexpr uint32_t Q4 = 4 * Q1;
constexpr uint32_t MAX_CUM = Q1 - 1;

// Bits the decoder may take beyond the end of the coded data: its 17-bit look-ahead, rounded
// up. Beyond that the data has ended early.
constexpr uint32_t MAX_BITS_PAST_END = 32;

// The fixed distance model: distance d (1 to N) counts 10000 / (d + 200).
constexpr uint32_t position_count(int d) { return uint32_t(10000 / (d + 200)); }
constexpr uint32_t position_total()
{
    uint32_t t = 0;
    for (int d = 1; d <= N; ++d)
        t += position_count(d);
    return t;
}
constexpr uint32_t POSITION_TOTAL = position_total();

using Finder = LzMatchFinder<F, THRESHOLD + 1>; // shorter matches are coded as literals

// Totals stay below 2^15 (the symbol model halves at MAX_CUM, the distance table sums to 28,568)
// and ranges at most 2^17, so a range times a cumulative count fits 32 bits.
static_assert(uint64_t(Q4) * MAX_CUM < (uint64_t(1) << 32));
static_assert(POSITION_TOTAL <= MAX_CUM);

// Adds 1 to a[0] .. a[n - 1], four at a time where the processor allows.
inline void increment_all(uint32_t* a, int n)
{
    int k = 0;
#ifdef __SSE2__
    const __m128i one = _mm_set1_epi32(1);
    for (; k + 4 <= n; k += 4) {
        __m128i* p = reinterpret_cast<__m128i*>(a + k);
        _mm_storeu_si128(p, _mm_add_epi32(_mm_loadu_si128(p), one));
    }
#endif
    for (; k < n; ++k)
        ++a[k];
}

// The first index i in 1 to last with a[i] <= x, for a table that does not rise from index 1 on
// and has a[last] <= x (so there always is one). Halves the span without a branch on the
// comparison, which the decoder's data makes unpredictable.
inline int first_at_most(const uint32_t* a, int last, uint32_t x)
{
    const uint32_t* b = a + 1;
    for (int n = last; n > 1;) {
        int half = n / 2;
        b = b[half] > x ? b + half : b;
        n -= half;
    }
    return int(b - a) + (*b > x);
}

// The adaptive model of the literal-or-length symbols (symbols numbered 1 to N_CHAR, most
// frequent first) and the fixed model of the distances.
struct Model {
    int char_to_sym[N_CHAR];
    int sym_to_char[N_CHAR + 1];
    uint32_t sym_freq[N_CHAR + 1];
    uint32_t sym_cum[N_CHAR + 1];
    uint32_t position_cum[N + 1];
    // Per bucket of POSITION_BUCKET cumulative values: the first index i with position_cum[i] at
    // most the bucket's last value.
    static constexpr uint32_t POSITION_BUCKET = 8;
    uint16_t position_start[POSITION_TOTAL / POSITION_BUCKET + 1];

    Model()
    {
        sym_cum[N_CHAR] = 0;
        for (int sym = N_CHAR; sym >= 1; --sym) {
            int ch = sym - 1;
            char_to_sym[ch] = sym;
            sym_to_char[sym] = ch;
            sym_freq[sym] = 1;
            sym_cum[sym - 1] = sym_cum[sym] + sym_freq[sym];
        }
        sym_freq[0] = 0;
        sym_to_char[0] = 0;
        position_cum[N] = 0;
        for (int i = N; i >= 1; --i)
            position_cum[i - 1] = position_cum[i] + position_count(i);
        for (uint32_t b = 0; b <= POSITION_TOTAL / POSITION_BUCKET; ++b)
            position_start[b] = uint16_t(first_at_most(position_cum, N, b * POSITION_BUCKET + POSITION_BUCKET - 1));
    }

    void update(int sym)
    {
        if (sym_cum[0] >= MAX_CUM) {
            uint32_t c = 0;
            for (int i = N_CHAR; i > 0; --i) {
                sym_cum[i] = c;
                c += (sym_freq[i] = (sym_freq[i] + 1) >> 1);
            }
            sym_cum[0] = c;
        }
        // The first symbol of the run of equal counts that sym ends (the counts never rise
        // from symbol 1 on, and sym's own count ends the search); mostly sym itself.
        int i = sym;
        if (sym_freq[sym - 1] == sym_freq[sym])
            i = first_at_most(sym_freq, sym, sym_freq[sym]);
        if (i < sym) {
            int ch_i = sym_to_char[i];
            int ch_sym = sym_to_char[sym];
            sym_to_char[i] = ch_sym;
            sym_to_char[sym] = ch_i;
            char_to_sym[ch_i] = sym;
            char_to_sym[ch_sym] = i;
        }
        ++sym_freq[i];
        increment_all(sym_cum, i);
    }

    // The symbol whose interval holds x: sym_cum[sym] <= x < sym_cum[sym - 1], clamped to 1 to
    // N_CHAR.
    // Most decodes land on the first, most frequent symbols: those eight are compared at once.
    int find_sym(uint32_t x) const
    {
#ifdef __SSE2__
        const __m128i vx = _mm_set1_epi32(int(x)); // counts stay below 2^15; a huge x goes to the search
        const __m128i a = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sym_cum + 1)), vx);
        const __m128i b = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sym_cum + 5)), vx);
        unsigned above = unsigned(_mm_movemask_ps(_mm_castsi128_ps(a))) |
                         unsigned(_mm_movemask_ps(_mm_castsi128_ps(b))) << 4;
        if (above != 0xFF)
            return 1 + std::popcount(above);
#endif
        return first_at_most(sym_cum, N_CHAR, x);
    }

    // The distance - 1 whose interval holds x, 0 to N - 1.
    // The search starts where the bucket of eight values holding x starts.
    int find_position(uint32_t x) const
    {
        x = std::min(x, POSITION_TOTAL - 1);
        int i = position_start[x / POSITION_BUCKET];
        while (position_cum[i] > x)
            ++i;
        return i - 1;
    }
};

class Encoder {
public:
    explicit Encoder(CoderOutput& out) : out_(out) {}

    void encode_char(Model& model, int ch)
    {
        int sym = model.char_to_sym[ch];
        narrow(model.sym_cum[sym - 1], model.sym_cum[sym], model.sym_cum[0]);
        model.update(sym);
    }
    void encode_position(const Model& model, int position)
    {
        narrow(model.position_cum[position], model.position_cum[position + 1], POSITION_TOTAL);
    }
    void finish()
    {
        ++shifts_;
        output(low_ < Q1 ? 0 : 1);
        if (mask_ != 128)
            out_.put_byte(buffer_);
    }

private:
    void put_bit(int bit)
    {
        if (bit)
            buffer_ |= mask_;
        if ((mask_ >>= 1) == 0) {
            out_.put_byte(buffer_);
            buffer_ = 0;
            mask_ = 128;
        }
    }
    void output(int bit)
    {
        put_bit(bit);
        for (; shifts_ > 0; --shifts_)
            put_bit(!bit);
    }
    void narrow(uint32_t cum_high, uint32_t cum_low, uint32_t total)
    {
        uint32_t range = high_ - low_;
        high_ = low_ + range * cum_high / total;
        low_ += range * cum_low / total;
        for (;;) {
            if (high_ <= Q2) {
                output(0);
            } else if (low_ >= Q2) {
                output(1);
                low_ -= Q2;
                high_ -= Q2;
            } else if (low_ >= Q1 && high_ <= Q3) {
                ++shifts_;
                low_ -= Q1;
                high_ -= Q1;
            } else {
                break;
            }
            low_ += low_;
            high_ += high_;
        }
    }

    CoderOutput& out_;
    uint32_t low_ = 0, high_ = Q4;
    uint64_t shifts_ = 0;
    uint8_t buffer_ = 0;
    uint8_t mask_ = 128;
};

class Decoder {
public:
    explicit Decoder(CoderInput& in) : in_(in) { value_ = take(M + 2); }

    int decode_char(Model& model)
    {
        uint32_t range = high_ - low_;
        uint32_t total = model.sym_cum[0];
        int sym = model.find_sym(target(range, total));
        narrow(range, model.sym_cum[sym - 1], model.sym_cum[sym], total);
        int ch = model.sym_to_char[sym];
        model.update(sym);
        return ch;
    }
    int decode_position(const Model& model)
    {
        uint32_t range = high_ - low_;
        int position = model.find_position(target(range, POSITION_TOTAL));
        narrow(range, model.position_cum[position], model.position_cum[position + 1], POSITION_TOTAL);
        return position;
    }
    // True when the decoder has taken more bits past the end of its input than any complete
    // coded stream makes it take.
    bool overrun() const { return bits_past_end_ > MAX_BITS_PAST_END; }

private:
    // The cumulative count the value points at. A value inside the interval keeps the product
    // within 32 bits; corrupt data may put it outside, where the 64-bit form keeps it defined.
    uint32_t target(uint32_t range, uint32_t total) const
    {
        uint32_t v = value_ - low_;
        if (v < range)
            return ((v + 1) * total - 1) / range;
        return uint32_t(((uint64_t(v) + 1) * total - 1) / range);
    }
    // The next n (1 to 17) bits of the input, first bit highest; past its end zero bits, counted.
    uint32_t take(int n)
    {
        if (avail_ < n)
            refill();
        uint32_t bits = uint32_t(acc_ >> (64 - n));
        acc_ <<= n;
        avail_ -= n;
        if (real_ < n) {
            bits_past_end_ += uint32_t(n - real_);
            real_ = 0;
        } else {
            real_ -= n;
        }
        return bits;
    }
    void refill()
    {
        while (avail_ <= 56) {
            int c = ended_ ? -1 : in_.get_byte();
            if (c < 0) {
                ended_ = true;
                c = 0;
            } else {
                real_ += 8;
            }
            acc_ |= uint64_t(unsigned(c)) << (56 - avail_);
            avail_ += 8;
        }
    }
    // Narrows the interval to the symbol's and widens it again, taking a bit of the input for
    // each bit it shifts out, as many at a time as the interval allows: first the leading bits
    // low and high - 1 agree on, then, while low is 01... and high - 1 is 10..., the second bit
    // (the top bit stays). Each shift is the one a bit-by-bit loop would make, in an order that
    // leaves the same interval and value for every complete stream.
    void narrow(uint32_t range, uint32_t cum_high, uint32_t cum_low, uint32_t total)
    {
        constexpr uint32_t ALL = Q4 - 1;
        high_ = low_ + uint32_t(range * cum_high / total);
        low_ += uint32_t(range * cum_low / total);
        uint32_t last = high_ - 1;
        int k = std::countl_zero(((low_ ^ last) << 15) | (1u << 14));
        if (k > 0) {
            low_ = (low_ << k) & ALL;
            last = ((last << k) | ((1u << k) - 1)) & ALL;
            value_ = ((value_ << k) | take(k)) & ALL;
        }
        int m = std::min(std::countl_one(low_ << 16), std::countl_zero(last << 16));
        if (m > 0) {
            low_ = (low_ << m) & (Q2 - 1);
            last = Q2 | ((last << m) & (Q2 - 1)) | ((1u << m) - 1);
            value_ = (value_ & Q2) | ((value_ << m) & (Q2 - 1)) | take(m);
        }
        high_ = last + 1;
    }

    CoderInput& in_;
    // Corrupt input may put value_ outside [low_, high_): the shifts keep every field within 17
    // bits, and the searches clamp whatever they are given to a valid symbol.
    uint32_t low_ = 0, high_ = Q4, value_ = 0;
    uint64_t acc_ = 0; // bits not yet taken, first bit highest
    int avail_ = 0;    // how many
    int real_ = 0;     // how many of them came from the input (the rest are zeros past its end)
    bool ended_ = false;
    uint32_t bits_past_end_ = 0;
};

} // namespace

bool lzari_encode(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress)
{
    auto tree = std::make_unique<Finder>();
    auto model = std::make_unique<Model>();
    Encoder coder(out);
    const bool report = progress && size >= REPORT_MIN;
    bool done = lz_encode_window(*tree, in, size, progress, report, REPORT_STEP, [&](int r, int length) {
        if (length <= THRESHOLD) {
            coder.encode_char(*model, tree->text[r]);
            return 1;
        }
        coder.encode_char(*model, 255 - THRESHOLD + length);
        coder.encode_position(*model, tree->match_distance - 1);
        return length;
    });
    if (!done)
        return false;
    coder.finish();
    return true;
}

bool lzari_decode(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress)
{
    LzWindow<N> window(out);
    auto model = std::make_unique<Model>();
    ProgressMarks marks(REPORT_STEP);
    const bool report = progress && size >= REPORT_MIN;
    if (size == 0)
        return true;
    Decoder coder(in);
    uint64_t done = 0;
    while (done < size) {
        int c = coder.decode_char(*model);
        if (c < 256) {
            window.literal(uint8_t(c));
            ++done;
        } else {
            int distance = coder.decode_position(*model) + 1;
            uint64_t length = std::min(uint64_t(c - 255 + THRESHOLD), size - done);
            window.copy(distance, length);
            done += length;
        }
        if (coder.overrun()) {
            set_error_code(err::BAD_DATA);
            return false;
        }
        if (report && marks.due(done)) {
            window.flush();
            if (!progress(PROGRESS_ITEM_POS, nullptr, int64_t(done)))
                return lz_cancelled();
        }
    }
    return true;
}
