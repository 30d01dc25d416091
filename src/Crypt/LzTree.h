// The sliding window and match finder shared by the LZSS and LZARI encoders: a ring of N = 4096
// bytes followed by a copy of its first F - 1 bytes (so that comparing F bytes never wraps) and
// eight spare bytes (so that keys compare eight bytes at a time), and hash chains over the first
// MinMatch bytes of every position. The finder returns the longest match among the positions
// still in the window (the nearest of equal lengths): exactly the length a full search gives,
// since every match of MinMatch bytes or more shares its position's chain. Internal to the
// coders; every coder call owns its own instance.
#pragma once

#include "Crypt/CoderIO.h"
#include "Sys/Progress.h"
#include "Sys/SysError.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

template <int F, int MinMatch>
struct LzMatchFinder {
    static constexpr int N = 4096;
    static constexpr int LOOKAHEAD = F;
    static constexpr int SPARE = 8;
    static constexpr int HASH_BITS = 15;
    static_assert(MinMatch >= 2 && MinMatch <= 4 && MinMatch <= F);

    uint8_t text[N + F - 1 + SPARE];
    int match_length = 0;   // 0 when no match of MinMatch bytes or more
    int match_distance = 0; // (current - position) modulo N, 1 to N - 1

    LzMatchFinder()
    {
        std::memset(text, 0, sizeof text);
        std::memset(head_, 0, sizeof head_);
        std::memset(prev_, 0, sizeof prev_);
    }

    // Stores a byte at a window position, with its mirror after the end.
    void store(int pos, uint8_t c)
    {
        text[pos] = c;
        if (pos < F - 1)
            text[pos + N] = c;
    }

    // Adds window position r, the one after the last added (the first is N - F), whose first
    // MinMatch bytes are in place and stay until the position leaves.
    void insert(int r)
    {
        uint32_t h = hash(&text[r]);
        prev_[r] = head_[h];
        head_[h] = ++count_;
    }

    // The oldest position leaves the window: the first N - F calls stand for the zero bytes
    // before the first position and drop nothing.
    void remove_oldest() { ++removed_; }

    // Leaves in match_length and match_distance the longest match of the text at r (the
    // position added last) among the earlier positions in the window, searched up to limit
    // bytes (at most F); lengths below MinMatch do not count.
    void find(int r, int limit)
    {
        const uint8_t* key = &text[r];
        const uint32_t floor = removed_ > uint32_t(N - F) ? removed_ - uint32_t(N - F) + 1 : 1;
        int best = MinMatch - 1;
        int distance = 0;
        for (uint32_t c = prev_[r]; c >= floor && best < limit;) {
            const int p = ring(c);
            if (text[p + best] == key[best]) {
                int i = mismatch(key, &text[p]);
                if (i > best) {
                    best = i;
                    distance = (r - p) & (N - 1);
                }
            }
            c = prev_[p];
        }
        match_length = distance != 0 ? best : 0;
        match_distance = distance;
    }

private:
    // The window position of the c-th position added (counting from 1).
    static int ring(uint32_t c) { return int((uint32_t(N - F) + c - 1) & uint32_t(N - 1)); }

    static uint32_t hash(const uint8_t* p)
    {
        uint32_t v;
        std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = __builtin_bswap32(v);
#endif
        if constexpr (MinMatch < 4)
            v &= (1u << (8 * MinMatch)) - 1;
        return (v * 2654435761u) >> (32 - HASH_BITS);
    }

    // The first index where the F-byte strings at a and b differ, or F. Eight bytes at a time:
    // the lowest set byte of the difference is the first that differs.
    static int mismatch(const uint8_t* a, const uint8_t* b)
    {
        for (int i = 0; i < F; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (uint64_t d = x ^ y) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                int k = i + (__builtin_clzll(d) >> 3);
#else
                int k = i + (__builtin_ctzll(d) >> 3);
#endif
                return k < F ? k : F;
            }
        }
        return F;
    }

    uint32_t head_[1u << HASH_BITS];  // per hash: the count of its latest position, 0 for none
    uint32_t prev_[N];                // per window position: the count of the one before it in its chain
    uint32_t count_ = 0;              // positions added
    uint32_t removed_ = 0;            // remove_oldest() calls
};

// Position reports of the coders: a report is due each time a count crosses a multiple of the
// interval (not only when it lands on one exactly).
struct ProgressMarks {
    uint64_t step;
    uint64_t next;
    explicit ProgressMarks(uint64_t interval) : step(interval), next(interval) {}
    // True when count has reached the next mark; the mark then moves past count.
    bool due(uint64_t count)
    {
        if (count < next)
            return false;
        next = (count / step + 1) * step;
        return true;
    }
};

// Records that the progress callback stopped the coder; returns false for the coder to pass on.
inline bool lz_cancelled()
{
    set_error_code(err::CANCELLED);
    return false;
}

// The encoder's walk over its input. The look-ahead starts full (missing input bytes stay zero
// and are coded with the rest), then at every position code(r, length) receives the window
// position and the longest match (clamped to the bytes still to code), writes a literal or a
// match and returns how many bytes that covered; the window then slides over them. With
// report, PROGRESS_ITEM_POS (bytes read) goes out each time the bytes still unread cross a
// multiple of report_step.
template <class Finder, class CodeFn>
bool lz_encode_window(Finder& tree, CoderInput& in, uint64_t size, const ProgressFn& progress, bool report,
                      uint64_t report_step, CodeFn code)
{
    constexpr int N = Finder::N;
    constexpr int F = Finder::LOOKAHEAD;
    uint64_t read = 0;
    int c;
    for (int i = 0; i < F && read < size && (c = in.get_byte()) >= 0; ++i, ++read)
        tree.text[N - F + i] = uint8_t(c);
    bool input_left = read < size;
    int len = F;
    int s = 0, r = N - F;
    tree.insert(r);

    int64_t mark = int64_t((size - read) / report_step * report_step);
    while (len > 0) {
        if (report) {
            int64_t remaining = int64_t(size - read);
            if (mark >= 0 && remaining <= mark) {
                if (!progress(PROGRESS_ITEM_POS, nullptr, int64_t(read)))
                    return lz_cancelled();
                mark = remaining == 0 ? -1 : (remaining - 1) / int64_t(report_step) * int64_t(report_step);
            }
        }
        tree.find(r, len);
        int length = code(r, std::min(tree.match_length, len));
        int i = 0;
        for (; i < length && input_left; ++i) {
            c = in.get_byte();
            if (c < 0) {
                input_left = false;
                break;
            }
            ++read;
            input_left = read < size;
            tree.remove_oldest();
            tree.store(s, uint8_t(c));
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            tree.insert(r);
        }
        for (; i < length; ++i) {
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            if (--len > 0)
                tree.insert(r);
        }
    }
    return true;
}

// The decoder's copy of the window: the output so far in a straight buffer after N zero bytes
// (what the encoder's window holds before its first byte), so a copy from distance 1 to N back
// reads the same bytes as from a ring of N, without wrapping. Bytes go to the output a buffer at
// a time, all of them by flush() and at the latest when the window is destroyed; the last N stay
// as history when the buffer is recycled.
template <int N>
class LzWindow {
public:
    static constexpr std::size_t CHUNK = 64 * 1024;
    static constexpr std::size_t SLACK = 8;

    explicit LzWindow(CoderOutput& out) : out_(out), bytes_(std::make_unique<uint8_t[]>(N + CHUNK + SLACK))
    {
        std::fill_n(bytes_.get(), N, uint8_t(0));
    }
    ~LzWindow() { flush(); }
    LzWindow(const LzWindow&) = delete;
    LzWindow& operator=(const LzWindow&) = delete;

    // Writes a literal byte.
    void literal(uint8_t b)
    {
        if (pos_ == N + CHUNK)
            recycle();
        bytes_[pos_++] = b;
    }
    // Writes length bytes copied from distance (1 to N) bytes back; the copy may overlap what it
    // writes, byte after byte.
    void copy(int distance, uint64_t length)
    {
        while (length > 0) {
            if (pos_ == N + CHUNK)
                recycle();
            std::size_t n = std::size_t(std::min<uint64_t>(length, N + CHUNK - pos_));
            uint8_t* to = bytes_.get() + pos_;
            const uint8_t* from = to - distance;
            if (distance >= 8) {
                // Eight bytes at a time, each step reading only bytes already final; the last
                // step may write up to seven bytes of slack past the copy.
                for (std::size_t k = 0; k < n; k += 8) {
                    uint64_t v;
                    std::memcpy(&v, from + k, 8);
                    std::memcpy(to + k, &v, 8);
                }
            } else {
                for (std::size_t k = 0; k < n; ++k)
                    to[k] = from[k];
            }
            pos_ += n;
            length -= n;
        }
    }
    // Passes every byte written so far to the output.
    void flush()
    {
        out_.put_bytes(bytes_.get() + flushed_, pos_ - flushed_);
        flushed_ = pos_;
    }

private:
    void recycle()
    {
        flush();
        std::memmove(bytes_.get(), bytes_.get() + CHUNK, N);
        pos_ = flushed_ = N;
    }

    CoderOutput& out_;
    std::unique_ptr<uint8_t[]> bytes_;
    std::size_t pos_ = N;
    std::size_t flushed_ = N;
};
