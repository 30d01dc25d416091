// Provisional: the current time and the pattern form of time_format. The full calendar follows.
#include "Sys/SysTime.h"

#include "Sys/SysMem.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
constexpr uint64_t EPOCH_DIFF_100NS = 116444736000000000ULL; // 1601-01-01 to 1970-01-01
}

SysTime* time_now(SysTime* out)
{
    if (!out)
        out = static_cast<SysTime*>(temp_alloc(sizeof(SysTime)));
    auto since = std::chrono::system_clock::now().time_since_epoch();
    uint64_t ticks = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
    *out = SysTime::from_filetime(ticks + EPOCH_DIFF_100NS);
    return out;
}

char* time_format(const SysTime* t, char* out, const char* format)
{
    if (!out)
        out = static_cast<char*>(temp_alloc(64));
    out[0] = 0;
    if (!t || !t->is_set())
        return out;
    if (!format)
        format = "yyyy-mm-ddThh:ii:ssZ";
    uint64_t ft = t->to_filetime();
    int64_t unix_ms = int64_t((ft - EPOCH_DIFF_100NS) / 10000);
    std::time_t secs = std::time_t(unix_ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(unix_ms % 1000));
    struct Field { char letter; int start; int len; };
    static const Field fields[] = {{'y', 0, 4}, {'m', 4, 2}, {'d', 6, 2}, {'h', 8, 2}, {'i', 10, 2}, {'s', 12, 2}, {'c', 14, 3}};
    int left[7];
    for (int i = 0; i < 7; ++i)
        left[i] = fields[i].len;
    std::size_t n = std::strlen(format);
    if (n > 63)
        n = 63;
    std::memcpy(out, format, n);
    out[n] = 0;
    for (std::size_t k = n; k-- > 0;) {
        for (int i = 0; i < 7; ++i) {
            if (out[k] != fields[i].letter)
                continue;
            if (left[i] > 0) {
                --left[i];
                out[k] = digits[fields[i].start + left[i]];
            } else {
                out[k] = fields[i].letter == 'y' ? ' ' : '0';
            }
            break;
        }
    }
    return out;
}
