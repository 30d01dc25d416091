/*
 * Keeps one process-wide set of locale forms behind a mutex and formats numbers, dates and times
 * with them. The set is built on first use from the environment: date, time and AM/PM texts follow
 * the time variable, and the number fields follow the numeric one. Readers take a copy under the
 * lock, so each format call works on a snapshot even while another thread replaces the forms.
 * Every public setter goes through locale_set_forms, which re-terminates the texts and clamps the
 * counts. The formatters write through a bounded Writer.
 */
#include "Sys/SysLocale.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

void copy_field(char* dst, std::size_t size, const char* src)
{
    // snprintf cuts src to size-1 characters and always terminates; a null src gives "".
    std::snprintf(dst, size, "%s", src ? src : "");
}

bool is_hungarian(const char* name)
{
    // The checks short-circuit, so name[2] is read only when the first two characters matched. A
    // one-letter name fails at name[1] == 0. "hu_HU.UTF-8" matches, but "hun" does not.
    if (!name || (name[0] != 'h' && name[0] != 'H') || (name[1] != 'u' && name[1] != 'U'))
        return false;
    char c = name[2];
    return c == 0 || c == '_' || c == '.' || c == '@' || c == '-';
}

const char* env_name(const char* category)
{
    // The first non-empty variable wins: LC_ALL, then the given category, then LANG.
    for (const char* var : {"LC_ALL", category, "LANG"}) {
        const char* value = std::getenv(var);
        if (value && *value)
            return value;
    }
    return nullptr;
}

struct LocaleState {
    std::mutex lock;
    LocaleForms forms;
    // Runs once, on the first call to state(). Initialisation of a function-local static is
    // thread-safe.
    LocaleState() { forms = environment_forms(); }

    static LocaleForms environment_forms()
    {
        LocaleForms numbers = locale_forms_for_name(env_name("LC_NUMERIC"));
        LocaleForms dates = locale_forms_for_name(env_name("LC_TIME"));
        // For example, LC_TIME=hu_HU with LC_NUMERIC=en_US gives "yyyy.MM.dd." dates with
        // "1,234.00" numbers.
        LocaleForms f = dates;
        copy_field(f.decimal_sep, sizeof f.decimal_sep, numbers.decimal_sep);
        copy_field(f.group_sep, sizeof f.group_sep, numbers.group_sep);
        f.group_size = numbers.group_size;
        f.decimals = numbers.decimals;
        return f;
    }
};

LocaleState& state()
{
    static LocaleState s;
    return s;
}

// Appends to a fixed buffer, never past size-1; remembers whether anything was cut.
struct Writer {
    char* out;
    std::size_t size;
    std::size_t n = 0;
    bool cut = false;
    void put(char c)
    {
        // One byte is always left for the terminator, so at most size-1 characters are stored.
        if (n + 1 < size)
            out[n++] = c;
        else
            cut = true;
    }
    void put(const char* s)
    {
        while (*s)
            put(*s++);
    }
    void number(unsigned value, int min_digits)
    {
        char digits[16];
        // The value is zero-padded to min_digits but never cut: 7 with 2 gives "07", and 2024 with
        // 1 gives "2024".
        std::snprintf(digits, sizeof digits, "%0*u", min_digits, value);
        put(digits);
    }
    void finish()
    {
        // Writes nothing when size is 0.
        if (size)
            out[n < size ? n : size - 1] = 0;
    }
};

} // namespace

LocaleForms locale_forms_english()
{
    return LocaleForms{};
}

LocaleForms locale_forms_hungarian()
{
    LocaleForms f;
    copy_field(f.decimal_sep, sizeof f.decimal_sep, ",");
    copy_field(f.group_sep, sizeof f.group_sep, " ");
    f.group_size = 3;
    f.decimals = 2;
    copy_field(f.short_date, sizeof f.short_date, "yyyy.MM.dd.");
    copy_field(f.time_form, sizeof f.time_form, "H:mm:ss");
    copy_field(f.short_time, sizeof f.short_time, "H:mm");
    copy_field(f.am, sizeof f.am, "de.");
    copy_field(f.pm, sizeof f.pm, "du.");
    return f;
}

LocaleForms locale_forms_for_name(const char* name)
{
    return is_hungarian(name) ? locale_forms_hungarian() : locale_forms_english();
}

LocaleForms locale_forms()
{
    LocaleState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.forms;
}

void locale_set_forms(const LocaleForms& forms)
{
    LocaleState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.forms = forms;
    // Keep every text terminated and the counts in range whatever the caller filled in.
    s.forms.decimal_sep[sizeof s.forms.decimal_sep - 1] = 0;
    s.forms.group_sep[sizeof s.forms.group_sep - 1] = 0;
    s.forms.short_date[sizeof s.forms.short_date - 1] = 0;
    s.forms.time_form[sizeof s.forms.time_form - 1] = 0;
    s.forms.short_time[sizeof s.forms.short_time - 1] = 0;
    s.forms.am[sizeof s.forms.am - 1] = 0;
    s.forms.pm[sizeof s.forms.pm - 1] = 0;
    if (s.forms.decimals < 0)
        s.forms.decimals = 0;
    if (s.forms.decimals > 9)
        s.forms.decimals = 9;
    if (s.forms.group_size < 0)
        s.forms.group_size = 0;
}

void locale_set_name(const char* name)
{
    locale_set_forms(locale_forms_for_name(name));
}

void locale_reset_from_environment()
{
    locale_set_forms(LocaleState::environment_forms());
}

bool locale_format_number(const char* number, char* out, std::size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = 0;
    if (!number)
        return false;
    LocaleForms f = locale_forms();

    // Split [-]int[.frac] and check the form.
    const char* p = number;
    bool negative = *p == '-';
    if (negative)
        ++p;
    const char* int_begin = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    std::size_t int_len = std::size_t(p - int_begin);
    const char* frac_begin = p;
    std::size_t frac_len = 0;
    if (*p == '.') {
        frac_begin = ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        frac_len = std::size_t(p - frac_begin);
    }
    // This rejects trailing characters and a lone "-" or ".". "-.5" passes with an empty integer
    // part.
    if (*p || (int_len == 0 && frac_len == 0))
        return false;

    // Digits as one string (a leading '0' leaves room for a carry), rounded to the decimals.
    constexpr std::size_t MAX_DIGITS = 256;
    // One carry digit, at most 240 integer digits and at most 9 decimals give at most 250 digits,
    // which fits the array.
    if (int_len > MAX_DIGITS - 16)
        return false;
    char digits[MAX_DIGITS];
    std::size_t nd = 0;
    // The extra '0' takes a carry. For "99.995" with 2 decimals, "09999" rounds to "10000", and
    // with point 3 this gives "100.00".
    digits[nd++] = '0';
    for (std::size_t i = 0; i < int_len; ++i)
        digits[nd++] = int_begin[i];
    std::size_t point = nd; // digits before the decimal point
    for (int i = 0; i < f.decimals; ++i)
        digits[nd++] = std::size_t(i) < frac_len ? frac_begin[i] : '0';
    // Only the first dropped digit decides the rounding. The sign is applied separately, so halves
    // round away from zero.
    if (frac_len > std::size_t(f.decimals) && frac_begin[f.decimals] >= '5') {
        std::size_t k = nd;
        while (k-- > 0) {
            if (digits[k] == '9') {
                digits[k] = '0';
            } else {
                ++digits[k];
                break;
            }
        }
    }
    std::size_t first = 0;
    // Leading zeros are skipped but one integer digit is kept: ".5" gives "0.50".
    while (first + 1 < point && digits[first] == '0')
        ++first;
    bool all_zero = true;
    for (std::size_t i = first; i < nd; ++i)
        all_zero = all_zero && digits[i] == '0';

    char text[1024];
    Writer w{text, sizeof text};
    // A negative value that rounds to zero loses its sign: "-0.001" gives "0.00".
    if (negative && !all_zero)
        w.put('-');
    for (std::size_t i = first; i < point; ++i) {
        w.put(digits[i]);
        // left counts the integer digits still to come. A separator follows each digit after which
        // a multiple of group_size remains, so "1234567" gives "1,234,567".
        std::size_t left = point - 1 - i;
        if (f.group_size > 0 && left > 0 && left % std::size_t(f.group_size) == 0)
            w.put(f.group_sep);
    }
    if (f.decimals > 0) {
        w.put(f.decimal_sep);
        for (std::size_t i = point; i < nd; ++i)
            w.put(digits[i]);
    }
    w.finish();
    // The result is built in text first, so on failure out keeps the "" written above. The size
    // check includes room for the terminator.
    if (w.cut || w.n + 1 > size)
        return false;
    std::memcpy(out, text, w.n + 1);
    return true;
}

void locale_format_picture(const SysTimeParts& parts, const char* picture, bool no_seconds,
                           const char* am, const char* pm, char* out, std::size_t size)
{
    if (!out || size == 0)
        return;
    Writer w{out, size};
    // Literal text written after this point can be discarded by the seconds element.
    std::size_t element_end = 0; // output length after the last date or time element
    for (const char* p = picture ? picture : ""; *p;) {
        char c = *p;
        if (c == '\'' && p[1] == '\'') { // two quotes are one literal quote
            w.put(c);
            p += 2;
            continue;
        }
        if (c == '\'') {
            // Inside quotes, a doubled quote writes one quote. An unclosed quote runs to the end
            // of the picture.
            for (++p; *p; ++p) {
                if (*p == '\'') {
                    if (p[1] != '\'')
                        break;
                    ++p;
                }
                w.put(*p);
            }
            if (*p)
                ++p;
            continue;
        }
        // A whole run of one letter is consumed as a single element.
        std::size_t run = 1;
        while (p[run] == c)
            ++run;
        bool element = true;
        switch (c) {
        case 'd':
            w.number(parts.day, run >= 2 ? 2 : 1);
            break;
        case 'M':
            w.number(parts.month, run >= 2 ? 2 : 1);
            break;
        case 'y':
            // "y" and "yy" print the year modulo 100, and any longer run prints four digits: 2005
            // gives "5", "05" or "2005".
            if (run <= 2)
                w.number(parts.year % 100, run == 2 ? 2 : 1);
            else
                w.number(parts.year, 4);
            break;
        case 'h':
            // Hours 0 and 12 both show as 12.
            w.number(parts.hour % 12 == 0 ? 12 : parts.hour % 12, run >= 2 ? 2 : 1);
            break;
        case 'H':
            w.number(parts.hour, run >= 2 ? 2 : 1);
            break;
        case 'm':
            w.number(parts.minute, run >= 2 ? 2 : 1);
            break;
        case 's':
            if (no_seconds) {
                // Drop the seconds together with the separator written before them.
                w.n = element_end;
                // Dropping text frees room, so an earlier cut no longer applies. "h:mm:ss tt"
                // becomes "3:07 PM".
                w.cut = false;
            } else {
                w.number(parts.second, run >= 2 ? 2 : 1);
            }
            break;
        case 't': {
            const char* designator = parts.hour < 12 ? (am ? am : "") : (pm ? pm : "");
            // A single "t" writes only the first letter of the designator.
            if (run == 1) {
                if (*designator)
                    w.put(*designator);
            } else {
                w.put(designator);
            }
            break;
        }
        default:
            // Other characters are copied as they stand and do not advance element_end.
            element = false;
            for (std::size_t i = 0; i < run; ++i)
                w.put(c);
            break;
        }
        if (element)
            element_end = w.n;
        p += run;
    }
    w.finish();
}

void locale_format_date(const SysTimeParts& parts, char* out, std::size_t size)
{
    LocaleForms f = locale_forms();
    locale_format_picture(parts, f.short_date, false, f.am, f.pm, out, size);
}

void locale_format_time(const SysTimeParts& parts, bool no_seconds, char* out, std::size_t size)
{
    LocaleForms f = locale_forms();
    // no_seconds is also passed to the picture, so seconds in a custom short_time are dropped too.
    locale_format_picture(parts, no_seconds ? f.short_time : f.time_form, no_seconds, f.am, f.pm, out, size);
}
