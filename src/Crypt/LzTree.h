// The sliding window and binary match-search tree shared by the LZSS and LZARI coders: a ring of
// N = 4096 bytes followed by a copy of its first F - 1 bytes (so that comparing F bytes never
// wraps), and per position a left child, right child and parent, with one tree per first byte.
// nil is N. Internal to the coders; every coder call owns its own instance.
#pragma once

#include <cstdint>
#include <cstring>

template <int F, bool NearestOfEqual, int Threshold>
struct LzTree {
    static constexpr int N = 4096;
    static constexpr int NIL = N;

    uint8_t text[N + F - 1];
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
            int i = 1;
            for (; i < F; ++i)
                if ((cmp = int(key[i]) - int(text[p + i])) != 0)
                    break;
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
