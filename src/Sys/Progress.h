// The progress callback through which long library work (compression, encryption, packs, the
// wire) reports, and through which the user can stop it. A null (empty) callback means: report
// nothing, never stop. A sender that tests the answer and gets false stops and fails with 10108.
#pragma once

#include <cstdint>
#include <functional>

// (code, text or null, value) -> true to continue, false to stop.
using ProgressFn = std::function<bool(unsigned code, const char16_t* text, int64_t value)>;

enum ProgressCode : unsigned {
    PROGRESS_COMPRESS_BEGIN = 3,
    PROGRESS_COMPRESS_POS = 4,
    PROGRESS_COMPRESS_DONE = 5,
    PROGRESS_COMPRESS_FAIL = 6,
    PROGRESS_ENCRYPT_BEGIN = 7,
    PROGRESS_ENCRYPT_POS = 8,
    PROGRESS_ENCRYPT_DONE = 9,
    PROGRESS_ENCRYPT_FAIL = 10,
    PROGRESS_UPLOAD_BEGIN = 11,
    PROGRESS_UPLOAD_POS = 12,
    PROGRESS_UPLOAD_DONE = 13,
    PROGRESS_UPLOAD_FAIL = 14,
    PROGRESS_DOWNLOAD_BEGIN = 15,
    PROGRESS_DOWNLOAD_POS = 16,
    PROGRESS_DOWNLOAD_DONE = 17,
    PROGRESS_DOWNLOAD_FAIL = 18,
    PROGRESS_DECRYPT_BEGIN = 19,
    PROGRESS_DECRYPT_POS = 20,
    PROGRESS_DECRYPT_DONE = 21,
    PROGRESS_DECRYPT_FAIL = 22,
    PROGRESS_DECOMPRESS_BEGIN = 23,
    PROGRESS_DECOMPRESS_POS = 24,
    PROGRESS_DECOMPRESS_DONE = 25,
    PROGRESS_DECOMPRESS_FAIL = 26,
    PROGRESS_ITEM_RANGE = 27,
    PROGRESS_ITEM_POS = 28,
    PROGRESS_ITEM_END = 30,
    PROGRESS_CONFIRM_OVERWRITE = 31,
    PROGRESS_PING_ENABLE = 32,
    PROGRESS_POLL = 33,
    PROGRESS_PUMP = 34,
};

// Within a phase a receiver places the job at the last phase position (PROGRESS_*_POS) plus the
// last item position (PROGRESS_ITEM_POS) since, as one item after the other reports them.

// Those two positions for a phase whose items run on several threads at once: the bytes of all
// threads together, told so that the place they make never goes down. bytes may go down (a
// finished item counted by its listed size, a running one by what it has read): the highest told
// stays.
class SharedPosition {
public:
    // The item position to tell while the threads together are at bytes.
    int64_t item(int64_t bytes)
    {
        top_ = bytes > top_ ? bytes : top_;
        return top_ - phase_;
    }
    // The phase position to tell (an item finished) while the threads together are at bytes.
    int64_t phase(int64_t bytes)
    {
        top_ = bytes > top_ ? bytes : top_;
        phase_ = top_;
        return phase_;
    }

private:
    int64_t top_ = 0, phase_ = 0;
};

// Calls the callback when there is one; true (continue) when there is none.
inline bool progress_report(const ProgressFn& progress, unsigned code, const char16_t* text, int64_t value)
{
    return !progress || progress(code, text, value);
}
