// Time values and the system's own calendar.
//
// Conversions between a time and its parts use the proleptic Gregorian calendar (as the
// platform's conversions do). The calendar arithmetic (time_add_days, the day limits of
// time_from_parts and time_parse) uses the system's calendar, in which February has 29 days in
// every year divisible by 4. A 29 February that the Gregorian calendar does not have (1900,
// 2100, 2200, ...) becomes the following 1 March wherever a time is built from parts.
#include "Sys/SysTime.h"

#include "Sys/SysLocale.h"
#include "Sys/SysMem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr uint64_t TICKS_PER_MS = 10000;
constexpr uint64_t TICKS_PER_SECOND = 10000000;
constexpr uint64_t TICKS_PER_DAY = 86400 * TICKS_PER_SECOND;
constexpr int64_t DAYS_1601_TO_1970 = 134774;
static_assert(EPOCH_DIFF_100NS == uint64_t(DAYS_1601_TO_1970) * TICKS_PER_DAY);
// The platform's conversions accept years up to 30827.
constexpr int MAX_YEAR = 30827;

const int MONTH_LENGTH[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Month length in the system's calendar (no century rule).
int month_length(int64_t year, int month)
{
    return month == 2 && year % 4 == 0 ? 29 : MONTH_LENGTH[month];
}

bool gregorian_leap(int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = unsigned(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
}

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

template <class T>
T* ring_or(T* out)
{
    return out ? out : static_cast<T*>(temp_alloc(sizeof(T)));
}

uint64_t ticks(const SysTime* t)
{
    return t ? t->to_filetime() : 0;
}

// Adds days in the system's calendar to parts whose month and day are valid there.
void add_days_to_parts(SysTimeParts& parts, int64_t days)
{
    int64_t year = parts.year;
    int month = std::clamp<int>(parts.month, 1, 12);
    int day = std::clamp<int>(parts.day, 1, month_length(year, month));
    // The system's calendar repeats every four years (1461 days), so whole cycles move the year only.
    int64_t cycles = days / 1461;
    year += 4 * cycles;
    days -= cycles * 1461;
    while (days > 0) {
        int length = month_length(year, month);
        int64_t step = std::min<int64_t>(days, length - day + 1);
        day += int(step);
        if (day > length) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
        days -= step;
    }
    while (days < 0) {
        int64_t step = std::min<int64_t>(-days, day);
        day -= int(step);
        if (day == 0) {
            if (--month < 1) {
                month = 12;
                --year;
            }
            day = month_length(year, month);
        }
        days += step;
    }
    parts.year = uint16_t(std::clamp<int64_t>(year, 0, 65535));
    parts.month = uint8_t(month);
    parts.day = uint8_t(day);
}

} // namespace

SysTime* time_now(SysTime* out)
{
    out = ring_or(out);
    auto since = std::chrono::system_clock::now().time_since_epoch();
    uint64_t t = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
    *out = SysTime::from_filetime(t + EPOCH_DIFF_100NS);
    return out;
}

SysTime* time_today()
{
    return time_date_only(time_now(nullptr));
}

int time_compare(const SysTime* a, const SysTime* b)
{
    uint64_t x = ticks(a), y = ticks(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int64_t time_diff_seconds(const SysTime* a, const SysTime* b)
{
    return int64_t(ticks(a) - ticks(b)) / int64_t(TICKS_PER_SECOND);
}

int64_t time_diff_ms(const SysTime* a, const SysTime* b)
{
    return int64_t(ticks(a) - ticks(b)) / int64_t(TICKS_PER_MS);
}

SysTimeParts* time_to_parts(const SysTime* t, SysTimeParts* out)
{
    uint64_t ft = ticks(t); // read before a ring block may cover t
    out = ring_or(out);
    uint64_t days = ft / TICKS_PER_DAY;
    uint64_t rest = ft % TICKS_PER_DAY;
    int64_t y;
    unsigned m, d;
    civil_from_days(int64_t(days) - DAYS_1601_TO_1970, y, m, d);
    SysTimeParts p;
    p.year = uint16_t(y);
    p.month = uint8_t(m);
    p.day = uint8_t(d);
    p.day_of_week = uint8_t((days + 1) % 7); // 1601-01-01 was a Monday
    p.hour = uint8_t(rest / (3600 * TICKS_PER_SECOND));
    p.minute = uint8_t(rest / (60 * TICKS_PER_SECOND) % 60);
    p.second = uint8_t(rest / TICKS_PER_SECOND % 60);
    p.milliseconds = uint16_t(rest / TICKS_PER_MS % 1000);
    *out = p;
    return out;
}

SysTime* time_from_parts(const SysTimeParts* parts, SysTime* out)
{
    SysTimeParts p = parts ? *parts : SysTimeParts{}; // read before a ring block may cover parts
    out = ring_or(out);
    int year = std::clamp<int>(p.year, 1900, MAX_YEAR);
    int month = std::clamp<int>(p.month, 1, 12);
    int day = std::clamp<int>(p.day, 1, month_length(year, month));
    int hour = std::min<int>(p.hour, 24);
    int minute = 0, second = 0, ms = 0;
    int extra_days = 0;
    if (hour == 24) {
        hour = 0;
        extra_days = 1; // the midnight that ends the day
    } else {
        minute = std::min<int>(p.minute, 59);
        second = std::min<int>(p.second, 59);
        ms = std::min<int>(p.milliseconds, 999);
    }
    if (month == 2 && day == 29 && !gregorian_leap(year)) {
        month = 3;
        day = 1;
    }
    int64_t days = days_from_civil(year, unsigned(month), unsigned(day)) + DAYS_1601_TO_1970 + extra_days;
    uint64_t ft = uint64_t(days) * TICKS_PER_DAY + uint64_t(hour * 3600 + minute * 60 + second) * TICKS_PER_SECOND
                  + uint64_t(ms) * TICKS_PER_MS;
    *out = SysTime::from_filetime(ft);
    return out;
}

SysTime* time_add_days(SysTime* t, int days)
{
    if (!t)
        return t;
    SysTimeParts p;
    time_to_parts(t, &p);
    add_days_to_parts(p, days);
    return time_from_parts(&p, t);
}

SysTime* time_add_seconds(SysTime* t, int64_t seconds)
{
    if (!t)
        return t;
    SysTimeParts p;
    time_to_parts(t, &p);
    int64_t days = floor_div(seconds, 86400);
    int64_t rest = seconds % 86400;
    if (rest < 0)
        rest += 86400;
    int64_t total = int64_t(p.hour) * 3600 + p.minute * 60 + p.second + rest;
    days += floor_div(total, 86400);
    total -= floor_div(total, 86400) * 86400;
    p.hour = uint8_t(total / 3600);
    p.minute = uint8_t(total / 60 % 60);
    p.second = uint8_t(total % 60);
    add_days_to_parts(p, days);
    return time_from_parts(&p, t);
}

SysTime* time_date_only(SysTime* t)
{
    if (!t)
        return t;
    uint64_t ft = t->to_filetime();
    *t = SysTime::from_filetime(ft - ft % TICKS_PER_DAY);
    return t;
}

SysTime* time_to_local(SysTime* t)
{
    // An unset time stays unset, so that it still shows as "".
    if (!t || !t->is_set())
        return t;
    uint64_t ft = t->to_filetime();
    std::time_t secs = std::time_t(int64_t(ft / TICKS_PER_SECOND) - DAYS_1601_TO_1970 * 86400);
    std::tm local{};
    if (!localtime_r(&secs, &local))
        return t;
    int64_t offset = int64_t(local.tm_gmtoff) * int64_t(TICKS_PER_SECOND);
    if (offset < 0 && ft < uint64_t(-offset))
        return t; // before the start of the count: left as it is
    if (offset > 0 && ft > UINT64_MAX - uint64_t(offset))
        return t;
    *t = SysTime::from_filetime(ft + uint64_t(offset));
    return t;
}

char* time_format(const SysTime* t, char* out, const char* format)
{
    // The time and the format may live in the ring where a new block starts: copy them first.
    SysTime value = t ? *t : SysTime{};
    char format_copy[64];
    std::snprintf(format_copy, sizeof format_copy, "%s", format ? format : "yyyy-mm-ddThh:ii:ssZ");
    format = format_copy;
    if (!out)
        out = static_cast<char*>(temp_alloc(64));
    out[0] = 0;
    if (!value.is_set())
        return out;
    SysTimeParts parts;
    time_to_parts(&value, &parts);

    // Keyword forms: the user's date and time forms (at most 31 characters each).
    bool has_date = std::strstr(format, "date") != nullptr;
    bool has_short_time = std::strstr(format, "shorttime") != nullptr;
    bool has_time = has_short_time || std::strstr(format, "time") != nullptr;
    if (has_date || has_time) {
        char date[32] = "", time[32] = "";
        if (has_date) {
            locale_format_date(parts, date, sizeof date);
            std::size_t n = std::strlen(date);
            if (n && date[n - 1] == '.')
                date[n - 1] = 0;
        }
        if (has_time)
            locale_format_time(parts, has_short_time, time, sizeof time);
        std::snprintf(out, 64, "%s%s%s", date, *date && *time ? " " : "", time);
        if (*out)
            return out;
    }

    // Pattern form: each letter takes the next digit of its field from the right.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d%03d", parts.year % 10000, parts.month,
                  parts.day, parts.hour, parts.minute, parts.second, parts.milliseconds);
    struct Field {
        char letter;
        int start;
        int len;
    };
    static const Field fields[] = {{'y', 0, 4}, {'m', 4, 2}, {'d', 6, 2}, {'h', 8, 2},
                                   {'i', 10, 2}, {'s', 12, 2}, {'c', 14, 3}};
    int left[7];
    for (int i = 0; i < 7; ++i)
        left[i] = fields[i].len;
    std::size_t n = std::min<std::size_t>(std::strlen(format), 63);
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

namespace {

// The 17 digits yyyymmddhhiissccc of a text (non-digits skipped, padded with '0'); returns how
// many digits the text had (at most 17).
int collect_digits(const char* text, char digits[18])
{
    int n = 0;
    for (const char* p = text; p && *p && n < 17; ++p)
        if (*p >= '0' && *p <= '9')
            digits[n++] = *p;
    int found = n;
    while (n < 17)
        digits[n++] = '0';
    digits[17] = 0;
    return found;
}

int digits_value(const char* digits, int start, int len)
{
    int v = 0;
    for (int i = 0; i < len; ++i)
        v = v * 10 + (digits[start + i] - '0');
    return v;
}

} // namespace

SysTime* time_parse(const char* text, SysTime* out)
{
    char d[18];
    collect_digits(text, d);
    SysTimeParts p;
    p.milliseconds = uint16_t(std::min(999, digits_value(d, 14, 3)));
    p.second = uint8_t(std::min(59, digits_value(d, 12, 2)));
    p.minute = uint8_t(std::min(59, digits_value(d, 10, 2)));
    p.hour = uint8_t(std::min(24, digits_value(d, 8, 2)));
    if (p.hour == 24)
        p.minute = p.second = 0, p.milliseconds = 0;
    int day = std::max(1, digits_value(d, 6, 2));
    int month = std::clamp(digits_value(d, 4, 2), 1, 12);
    int year = std::max(1900, int(uint16_t(digits_value(d, 0, 4))));
    p.year = uint16_t(year);
    p.month = uint8_t(month);
    p.day = uint8_t(std::min(day, month_length(year, month)));
    return time_from_parts(&p, out);
}

bool time_string_valid(const char* text)
{
    if (!text)
        return false;
    char d[18];
    if (collect_digits(text, d) < 8)
        return false;
    int year = digits_value(d, 0, 4), month = digits_value(d, 4, 2), day = digits_value(d, 6, 2);
    int hour = digits_value(d, 8, 2), minute = digits_value(d, 10, 2), second = digits_value(d, 12, 2);
    int ms = digits_value(d, 14, 3);
    if (year < 1900 || year > 3000 || month < 1 || month > 12 || day < 1 || day > month_length(year, month))
        return false;
    if (hour > 24 || (hour == 24 && (minute || second || ms)))
        return false;
    return minute < 60 && second < 60;
}
