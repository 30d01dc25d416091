// The sliding window and binary match-search tree shared by the LZSS and LZARI coders: a ring of
// N = 4096 bytes followed by a copy of its first F - 1 bytes (so that comparing F bytes never
// wraps), and per position a left child, right child and parent, with one tree per first byte.
// nil is N. Internal to the coders; every coder call owns its own instance. The window is
// followed by eight spare zero bytes so that keys compare eight bytes at a time without reading
// past it; bytes at or beyond the look-ahead never count.
#pragma once

#include "Crypt/CoderIO.h"
#include "Sys/Progress.h"
#include "Sys/SysError.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

template <int F, bool NearestOfEqual, int Threshold>
struct LzTree {
    static constexpr int N = 4096;
    static constexpr int NIL = N;
    static constexpr int LOOKAHEAD = F;

    static constexpr int SPARE = 8;

    uint8_t text[N + F - 1 + SPARE];
    int16_t lson[N + 1];
    int16_t rson[N + 257];
    int16_t dad[N + 1];
    int match_length = 0;
    int match_distance = 0; // (current - node) modulo N, 1 to N - 1

    LzTree()
    {
        std::memset(text, 0, sizeof text);
        for (int i = N + 1; i <= N + 256; ++i)
            rson[i] = NIL;
        for (int i = 0; i < N; ++i)
            dad[i] = NIL;
        lson[N] = rson[N] = dad[N] = NIL;
    }

    // Stores a byte at a window position, with its mirror after the end.
    void store(int pos, uint8_t c)
    {
        text[pos] = c;
        if (pos < F - 1)
            text[pos + N] = c;
    }

    // The first index in 1 to F - 1 where the F-byte strings at a and b differ, or F. Eight
    // bytes at a time: the lowest set byte of the difference is the first that differs.
    static int mismatch(const uint8_t* a, const uint8_t* b)
    {
        for (int i = 1; i < F; i += 8) {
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

    // Inserts position r and leaves the longest match of the text at r among the tree's
    // positions in match_length and match_distance (lengths of Threshold or less do not count).
    // Of equal lengths the first one found is kept, or the nearest when NearestOfEqual. A match
    // of all F bytes takes the place of the node it matched.
    void insert(int r)
    {
        int cmp = 1;
        const uint8_t* key = &text[r];
        int p = N + 1 + key[0];
        rson[r] = lson[r] = NIL;
        match_length = 0;
        for (;;) {
            if (cmp >= 0) {
                if (rson[p] != NIL) {
                    p = rson[p];
                } else {
                    rson[p] = int16_t(r);
                    dad[r] = int16_t(p);
                    return;
                }
            } else {
                if (lson[p] != NIL) {
                    p = lson[p];
                } else {
                    lson[p] = int16_t(r);
                    dad[r] = int16_t(p);
                    return;
                }
            }
            int i = mismatch(key, &text[p]);
            cmp = i < F ? int(key[i]) - int(text[p + i]) : 0;
            if (i > Threshold) {
                int distance = (r - p) & (N - 1);
                if (i > match_length) {
                    match_distance = distance;
                    if ((match_length = i) >= F)
                        break;
                } else if (NearestOfEqual && i == match_length && distance < match_distance) {
                    match_distance = distance;
                }
            }
        }
        // Full match: r replaces p in the tree.
        dad[r] = dad[p];
        lson[r] = lson[p];
        rson[r] = rson[p];
        dad[lson[p]] = int16_t(r);
        dad[rson[p]] = int16_t(r);
        if (rson[dad[p]] == p)
            rson[dad[p]] = int16_t(r);
        else
            lson[dad[p]] = int16_t(r);
        dad[p] = NIL;
    }

    // Removes position p from its tree (nothing when it is not in one).
    void remove(int p)
    {
        if (dad[p] == NIL)
            return;
        int q;
        if (rson[p] == NIL) {
            q = lson[p];
        } else if (lson[p] == NIL) {
            q = rson[p];
        } else {
            q = lson[p];
            if (rson[q] != NIL) {
                do {
                    q = rson[q];
                } while (rson[q] != NIL);
                rson[dad[q]] = lson[q];
                dad[lson[q]] = dad[q];
                lson[q] = lson[p];
                dad[lson[p]] = int16_t(q);
            }
            rson[q] = rson[p];
            dad[rson[p]] = int16_t(q);
        }
        dad[q] = dad[p];
        if (rson[dad[p]] == p)
            rson[dad[p]] = int16_t(q);
        else
            lson[dad[p]] = int16_t(q);
        dad[p] = NIL;
    }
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
template <class Tree, class CodeFn>
bool lz_encode_window(Tree& tree, CoderInput& in, uint64_t size, const ProgressFn& progress, bool report,
                      uint64_t report_step, CodeFn code)
{
    constexpr int N = Tree::N;
    constexpr int F = Tree::LOOKAHEAD;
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
            tree.remove(s);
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
