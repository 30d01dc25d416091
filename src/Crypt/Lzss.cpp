// LZSS coder: see Lzss.h for the stream layout.
#include "Crypt/Lzss.h"

#include "Crypt/LzTree.h"
#include "Sys/SysError.h"

#include <memory>

namespace {

constexpr int N = 4096;
constexpr int F = 33;                 // look-ahead
constexpr int START = N - F;          // first window position filled
constexpr uint64_t REPORT_STEP = 1u << 20;
constexpr uint64_t REPORT_MIN = 1u << 20;

using Tree = LzTree<F, false, 0>;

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
    // The next 9-bit code, or -1 when the input ends before the code is complete.
    int get()
    {
        while (bits_ < 9) {
            int c = in_.get_byte();
            if (c < 0)
                return -1;
            acc_ = (acc_ << 8) | unsigned(c);
            bits_ += 8;
        }
        bits_ -= 9;
        int code = int((acc_ >> bits_) & 0x1FF);
        acc_ &= (1u << bits_) - 1;
        return code;
    }

private:
    CoderInput& in_;
    uint32_t acc_ = 0;
    int bits_ = 0;
};

bool cancelled()
{
    set_error_code(err::CANCELLED);
    return false;
}

} // namespace

bool lzss_encode(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress)
{
    auto tree = std::make_unique<Tree>();
    BitWriter bits(out);
    uint64_t read = 0;
    const bool report = progress && size >= REPORT_MIN;

    // The look-ahead starts full: missing input bytes stay zero and are coded with the rest.
    int c;
    for (int i = 0; i < F && read < size && (c = in.get_byte()) >= 0; ++i, ++read)
        tree->text[START + i] = uint8_t(c);
    bool input_left = read < size;
    int len = F;
    int s = 0, r = START;
    tree->insert(r);

    int64_t mark = int64_t((size - read) / REPORT_STEP * REPORT_STEP);
    while (len > 0) {
        if (report) {
            int64_t remaining = int64_t(size - read);
            if (mark >= 0 && remaining <= mark) {
                if (!progress(PROGRESS_ITEM_POS, nullptr, int64_t(read)))
                    return cancelled();
                mark = remaining == 0 ? -1 : (remaining - 1) / int64_t(REPORT_STEP) * int64_t(REPORT_STEP);
            }
        }
        int length = tree->match_length;
        if (length > len)
            length = len;
        if (length >= 3) {
            int d = tree->match_distance - 1;
            bits.put(0x100u | unsigned((length - 2) << 3) | unsigned(d >> 9));
            bits.put(unsigned(d) & 0x1FF);
        } else {
            bits.put(tree->text[r]);
            length = 1;
        }
        int i = 0;
        for (; i < length && input_left; ++i) {
            c = in.get_byte();
            if (c < 0) {
                input_left = false;
                break;
            }
            ++read;
            input_left = read < size;
            tree->remove(s);
            tree->store(s, uint8_t(c));
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            tree->insert(r);
        }
        for (; i < length; ++i) {
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            if (--len > 0)
                tree->insert(r);
        }
    }
    bits.finish();
    return true;
}

bool lzss_decode(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress)
{
    auto window = std::make_unique<uint8_t[]>(N);
    std::fill_n(window.get(), N, uint8_t(0));
    BitReader bits(in);
    ProgressMarks marks(REPORT_STEP);
    const bool report = progress && size >= REPORT_MIN;
    int r = START;
    uint64_t done = 0;
    while (done < size) {
        int code = bits.get();
        if (code < 0) {
            set_error_code(err::BAD_DATA);
            return false;
        }
        if (code < 0x100) {
            out.put_byte(uint8_t(code));
            window[r] = uint8_t(code);
            r = (r + 1) & (N - 1);
            ++done;
        } else {
            int second = bits.get();
            if (second < 0) {
                set_error_code(err::BAD_DATA);
                return false;
            }
            uint64_t length = uint64_t(((code >> 3) & 31) + 2);
            int distance = (((code & 7) << 9) | second) + 1;
            if (length > size - done)
                length = size - done;
            int from = (r - distance) & (N - 1);
            for (uint64_t k = 0; k < length; ++k) {
                uint8_t b = window[from];
                from = (from + 1) & (N - 1);
                out.put_byte(b);
                window[r] = b;
                r = (r + 1) & (N - 1);
            }
            done += length;
        }
        if (report && marks.due(done) && !progress(PROGRESS_ITEM_POS, nullptr, int64_t(done)))
            return cancelled();
    }
    return true;
}
