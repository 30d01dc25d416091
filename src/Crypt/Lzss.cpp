// LZSS coder: see Lzss.h for the stream layout.
#include "Crypt/Lzss.h"

#include "Crypt/LzTree.h"
#include "Sys/SysError.h"

#include <algorithm>
#include <memory>

namespace {

constexpr int LZSS_N = 4096;
constexpr int LZSS_F = 33;                 // look-ahead
constexpr uint64_t LZSS_REPORT_STEP = 1u << 20;
constexpr uint64_t LZSS_REPORT_MIN = 1u << 20;

using LzssFinder = LzMatchFinder<LZSS_F, 3>; // shorter matches are coded as literals

// Packs 9-bit codes most-significant bit first.
class BitWriter {
public:
    explicit BitWriter(CoderOutput& out) : out_(out) {}
    void put(unsigned code)
    {
        acc_ = (acc_ << 9) | (code & 0x1FF);
        bits_ += 9;
        while (bits_ >= 8) {
            bits_ -= 8;
            out_.put_byte(uint8_t(acc_ >> bits_));
        }
        acc_ &= (1u << bits_) - 1;
    }
    // The bits of a final code 0 that complete the last byte.
    void finish()
    {
        if (bits_ > 0)
            out_.put_byte(uint8_t(acc_ << (8 - bits_)));
        bits_ = 0;
        acc_ = 0;
    }

private:
    CoderOutput& out_;
    uint32_t acc_ = 0;
    int bits_ = 0;
};

class BitReader {
public:
    explicit BitReader(CoderInput& in) : in_(in) {}
    // The next 9-bit code, or -1 when the input ends before the code is complete. Reads one
    // or two bytes as the code needs, never more; bits above the unread ones are left in the
    // accumulator and masked off.
    int get()
    {
        if (bits_ < 9) {
            int c = in_.get_byte();
            if (c < 0)
                return -1;
            acc_ = (acc_ << 8) | unsigned(c);
            bits_ += 8;
            if (bits_ < 9) {
                c = in_.get_byte();
                if (c < 0)
                    return -1;
                acc_ = (acc_ << 8) | unsigned(c);
                bits_ += 8;
            }
        }
        bits_ -= 9;
        return int((acc_ >> bits_) & 0x1FF);
    }

private:
    CoderInput& in_;
    uint32_t acc_ = 0;
    int bits_ = 0;
};

} // namespace

bool lzss_encode(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress)
{
    auto tree = std::make_unique<LzssFinder>();
    BitWriter bits(out);
    const bool report = progress && size >= LZSS_REPORT_MIN;
    bool done = lz_encode_window(*tree, in, size, progress, report, LZSS_REPORT_STEP, [&](int r, int length) {
        if (length < 3) {
            bits.put(tree->text[r]);
            return 1;
        }
        int d = tree->match_distance - 1;
        bits.put(0x100u | unsigned((length - 2) << 3) | unsigned(d >> 9));
        bits.put(unsigned(d) & 0x1FF);
        return length;
    });
    if (!done)
        return false;
    bits.finish();
    return true;
}

bool lzss_decode(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress)
{
    LzWindow<LZSS_N> window(out);
    BitReader bits(in);
    ProgressMarks marks(LZSS_REPORT_STEP);
    const bool report = progress && size >= LZSS_REPORT_MIN;
    uint64_t done = 0;
    while (done < size) {
        int code = bits.get();
        if (code < 0) {
            set_error_code(err::BAD_DATA);
            return false;
        }
        if (code < 0x100) {
            window.literal(uint8_t(code));
            ++done;
        } else {
            int second = bits.get();
            if (second < 0) {
                set_error_code(err::BAD_DATA);
                return false;
            }
            uint64_t length = std::min(uint64_t(((code >> 3) & 31) + 2), size - done);
            window.copy((((code & 7) << 9) | second) + 1, length);
            done += length;
        }
        if (report && marks.due(done)) {
            window.flush();
            if (!progress(PROGRESS_ITEM_POS, nullptr, int64_t(done)))
                return lz_cancelled();
        }
    }
    return true;
}
