// Time values: a point in time in UTC as a 64-bit count of 100 ns units since 1601-01-01
// (zero means "not set"), written in documents as "yyyy-mm-ddThh:ii:ssZ".
//
// Functions that return a time or parts take an optional output; when it is null the result is
// placed in the temporary ring (SysMem.h) and must be copied at once.
#pragma once

#include <cstdint>

// The 100 ns units from 1601-01-01 to 1970-01-01, the start of the system's clock.
constexpr uint64_t EPOCH_DIFF_100NS = 116444736000000000ULL;

struct SysTime {
    uint32_t low = 0;
    uint32_t high = 0;

    void clear() { low = high = 0; }
    void set(uint32_t l, uint32_t h) { low = l; high = h; }
    bool is_set() const { return low != 0 || high != 0; }
    uint64_t to_filetime() const { return (uint64_t(high) << 32) | low; }
    static SysTime from_filetime(uint64_t ft) { SysTime t; t.set(uint32_t(ft), uint32_t(ft >> 32)); return t; }
};

struct SysTimeParts {
    uint16_t year = 0;
    uint8_t month = 0;       // 1-12
    uint8_t day_of_week = 0; // 0 = Sunday; ignored on input
    uint8_t day = 0;         // 1-31
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint16_t milliseconds = 0;
};

inline bool time_is_set(const SysTime* t) { return t && t->is_set(); }

SysTime* time_now(SysTime* out = nullptr);
SysTime* time_today();
int time_compare(const SysTime* a, const SysTime* b);
int64_t time_diff_seconds(const SysTime* a, const SysTime* b);
int64_t time_diff_ms(const SysTime* a, const SysTime* b);
SysTime* time_add_days(SysTime* t, int days);
SysTime* time_add_seconds(SysTime* t, int64_t seconds);
SysTime* time_date_only(SysTime* t);
SysTimeParts* time_to_parts(const SysTime* t, SysTimeParts* out = nullptr);
SysTime* time_from_parts(const SysTimeParts* parts, SysTime* out = nullptr);
SysTime* time_to_local(SysTime* t);
// A null out uses 64 bytes of the ring; a null format means "yyyy-mm-ddThh:ii:ssZ".
char* time_format(const SysTime* t, char* out = nullptr, const char* format = nullptr);
SysTime* time_parse(const char* text, SysTime* out = nullptr);
bool time_string_valid(const char* text);
