#include "xml/StrUtil.h"

#include "Sys/SysLocale.h"
#include "Sys/SysMem.h"

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

std::size_t str_len(const char* s) { return s ? std::strlen(s) : 0; }

std::size_t wstr_len(const char16_t* s)
{
    std::size_t n = 0;
    if (s)
        while (s[n])
            ++n;
    return n;
}

char* str_copy(char* dst, const char* src) { return std::strcpy(dst, src); }
char* str_ncpy(char* dst, const char* src, std::size_t n) { return std::strncpy(dst, src, n); }

char16_t* wstr_copy(char16_t* dst, const char16_t* src)
{
    std::size_t i = 0;
    do
        dst[i] = src[i];
    while (src[i++]);
    return dst;
}

char16_t* wstr_ncpy(char16_t* dst, const char16_t* src, std::size_t n)
{
    std::size_t i = 0;
    for (; i < n && src[i]; ++i)
        dst[i] = src[i];
    for (; i < n; ++i)
        dst[i] = 0;
    return dst;
}

char16_t* wstr_cat(char16_t* dst, const char16_t* src)
{
    wstr_copy(dst + wstr_len(dst), src);
    return dst;
}

const char* str_str(const char* s, const char* sub) { return std::strstr(s, sub); }

const char16_t* wstr_rchr(const char16_t* s, char16_t c)
{
    const char16_t* found = nullptr;
    for (;; ++s) {
        if (*s == c)
            found = s;
        if (!*s)
            return found;
    }
}

int str_ncmp(const char* a, const char* b, std::size_t n) { return std::strncmp(a, b, n); }

int str_nicmp(const char* a, const char* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        unsigned ca = char_to_lower((unsigned char)a[i]);
        unsigned cb = char_to_lower((unsigned char)b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
    return 0;
}

int str_icmp(const char* a, const char* b) { return str_nicmp(a, b, std::size_t(-1)); }

int wstr_cmp(const char16_t* a, const char16_t* b)
{
    for (;; ++a, ++b) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (!*a)
            return 0;
    }
}

int wstr_nicmp(const char16_t* a, const char16_t* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        unsigned ca = char_to_lower(a[i]);
        unsigned cb = char_to_lower(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
    return 0;
}

int str_to_int(const char* s)
{
    if (!s)
        return 0;
    while (char_is_space(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    unsigned long long value = 0;
    for (; char_is_digit(*s); ++s) {
        value = value * 10 + unsigned(*s - '0');
        if (value > 0x80000000ULL)
            value = 0x80000000ULL; // saturate instead of overflowing
    }
    if (negative)
        return int(-(long long)value);
    return value > 0x7FFFFFFFULL ? 0x7FFFFFFF : int(value);
}

template <class C>
static C* safe_copy(C* buf, std::size_t size, const C* text)
{
    if (!buf || size == 0)
        return buf;
    std::size_t i = 0;
    if (text)
        for (; i + 1 < size && text[i]; ++i)
            buf[i] = text[i];
    for (; i < size; ++i)
        buf[i] = 0;
    return buf;
}

template <class C>
static C* safe_cat(C* buf, std::size_t size, const C* text)
{
    if (!buf || size == 0)
        return buf;
    std::size_t n = 0;
    while (n + 1 < size && buf[n])
        ++n;
    if (text)
        for (; n + 1 < size && *text; ++n, ++text)
            buf[n] = *text;
    buf[n] = 0;
    return buf;
}

template <class C>
static C* trim_right(C* text)
{
    if (!text)
        return text;
    std::size_t n = 0;
    while (text[n])
        ++n;
    while (n > 0 && char_is_space(unsigned(text[n - 1])))
        text[--n] = 0;
    return text;
}

template <class C>
static const C* find_nocase(const C* text, const C* sub)
{
    if (!text || !sub || !*sub)
        return nullptr;
    for (; *text; ++text) {
        std::size_t i = 0;
        while (sub[i] && text[i] && char_to_lower(unsigned(text[i])) == char_to_lower(unsigned(sub[i])))
            ++i;
        if (!sub[i])
            return text;
    }
    return nullptr;
}

char* str_safe_copy(char* buf, std::size_t size, const char* text) { return safe_copy(buf, size, text); }
char16_t* wstr_safe_copy(char16_t* wbuf, std::size_t size, const char16_t* wtext) { return safe_copy(wbuf, size, wtext); }
char* str_safe_cat(char* buf, std::size_t size, const char* text) { return safe_cat(buf, size, text); }
char16_t* wstr_safe_cat(char16_t* wbuf, std::size_t size, const char16_t* wtext) { return safe_cat(wbuf, size, wtext); }
char* str_trim_right(char* text) { return trim_right(text); }
char16_t* wstr_trim_right(char16_t* wtext) { return trim_right(wtext); }
const char* str_find_nocase(const char* text, const char* sub) { return find_nocase(text, sub); }
const char16_t* wstr_find_nocase(const char16_t* wtext, const char16_t* wsub) { return find_nocase(wtext, wsub); }

char* str_replace_all(const char* text, const char* what, const char* with, char* out, std::size_t size)
{
    if (!out)
        return nullptr;
    if (size == 0)
        return out;
    if (!text)
        text = "";
    std::size_t what_len = str_len(what), with_len = str_len(with), n = 0;
    auto put = [&](const char* s, std::size_t len) {
        for (std::size_t i = 0; i < len && n + 1 < size; ++i)
            out[n++] = s[i];
    };
    while (*text) {
        if (what_len && std::strncmp(text, what, what_len) == 0) {
            put(with, with_len);
            text += what_len;
        } else {
            put(text++, 1);
        }
    }
    out[n] = 0;
    return out;
}

// Joins up to six strings into one ring block. The parts are measured first and copied after
// the block is taken; a part that itself lives in the ring may be overwritten by the new block,
// so the parts are staged in a per-thread scratch buffer before the block is handed out.
template <class C>
static C* concat(const C* const* parts, std::size_t count)
{
    thread_local std::basic_string<C> scratch;
    scratch.clear();
    for (std::size_t i = 0; i < count; ++i)
        if (parts[i])
            for (const C* p = parts[i]; *p; ++p)
                scratch.push_back(*p);
    auto* block = static_cast<C*>(temp_alloc((scratch.size() + 1) * sizeof(C)));
    std::memcpy(block, scratch.data(), scratch.size() * sizeof(C));
    block[scratch.size()] = 0;
    return block;
}

char* str_concat(const char* s1, const char* s2, const char* s3, const char* s4, const char* s5, const char* s6)
{
    const char* parts[] = {s1, s2, s3, s4, s5, s6};
    return concat(parts, 6);
}

char16_t* wstr_concat(const char16_t* w1, const char16_t* w2, const char16_t* w3, const char16_t* w4,
                      const char16_t* w5, const char16_t* w6)
{
    const char16_t* parts[] = {w1, w2, w3, w4, w5, w6};
    return concat(parts, 6);
}

// ---- UTF-8 / UTF-16 ----------------------------------------------------------------------

namespace {

// Decodes one code point; on ill-formed input consumes one maximal subpart and yields U+FFFD.
char32_t decode_utf8(const unsigned char*& p, const unsigned char* end)
{
    unsigned char b0 = *p++;
    if (b0 < 0x80)
        return b0;
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0xFFFD;
    }
    for (int i = 0; i < need; ++i) {
        if (p == end || *p < lo || *p > hi)
            return 0xFFFD; // the bytes taken so far form the maximal subpart
        cp = (cp << 6) | (*p++ & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return cp;
}

template <class Out>
void append_utf8(Out& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

void utf8_into(std::u16string& out, std::string_view text)
{
    out.clear();
    out.reserve(text.size());
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();
    while (p < end) {
        char32_t cp = decode_utf8(p, end);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 | (cp >> 10)));
            out.push_back(char16_t(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
}

void u16_into(std::string& out, std::u16string_view text)
{
    out.clear();
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
}

} // namespace

std::u16string utf8_to_u16(std::string_view text)
{
    std::u16string out;
    utf8_into(out, text);
    return out;
}

std::string u16_to_utf8(std::u16string_view wtext)
{
    std::string out;
    u16_into(out, wtext);
    return out;
}

char16_t* utf8_to_wide(const char* text)
{
    thread_local std::u16string scratch;
    utf8_into(scratch, text ? std::string_view(text) : std::string_view());
    auto* block = static_cast<char16_t*>(temp_alloc((scratch.size() + 1) * sizeof(char16_t)));
    std::memcpy(block, scratch.data(), scratch.size() * sizeof(char16_t));
    block[scratch.size()] = 0;
    return block;
}

char* wide_to_utf8(const char16_t* wtext)
{
    thread_local std::string scratch;
    u16_into(scratch, wtext ? std::u16string_view(wtext) : std::u16string_view());
    auto* block = static_cast<char*>(temp_alloc(scratch.size() + 1));
    std::memcpy(block, scratch.data(), scratch.size());
    block[scratch.size()] = 0;
    return block;
}

// ---- numbers in the user's locale form ------------------------------------------------------

char* format_number(const char* text, char* out, std::size_t size)
{
    if (!out)
        return nullptr;
    if (size == 0)
        return out;
    out[0] = 0;
    if (!text)
        return out;

    // Collect [-]digits[.digits]: at most 128 characters in all, separators and blanks skipped.
    constexpr std::size_t MAX_COLLECT = 128;
    char number[MAX_COLLECT + 2];
    std::size_t n = 0;
    const char* p = text;
    while (*p && *p != '+' && *p != '-' && *p != '.' && !char_is_digit(*p))
        ++p;
    if (*p == '-')
        number[n++] = *p++;
    else if (*p == '+')
        ++p;
    std::size_t int_start = n;
    for (; *p && *p != '.'; ++p)
        if (char_is_digit(*p) && n < MAX_COLLECT)
            number[n++] = *p;
    if (n == int_start)
        number[n++] = '0'; // no integer digit
    bool has_fraction = false;
    if (*p == '.' && n < MAX_COLLECT) {
        number[n++] = *p++;
        std::size_t point = n;
        for (; *p; ++p)
            if (char_is_digit(*p)) {
                has_fraction = true;
                if (n < MAX_COLLECT)
                    number[n++] = *p;
            }
        if (n == point)
            --n; // a point without fraction digits
    } else if (*p == '.') {
        for (++p; *p && !has_fraction; ++p)
            has_fraction = char_is_digit(*p);
    }
    number[n] = 0;

    char formatted[1024];
    if (!locale_format_number(number, formatted, sizeof formatted))
        return out;
    if (!has_fraction) {
        // Remove the fraction that the locale added: trailing zeros back to the decimal separator.
        LocaleForms forms = locale_forms();
        std::size_t len = std::strlen(formatted), sep_len = std::strlen(forms.decimal_sep), k = len;
        while (k > 0 && formatted[k - 1] == '0')
            --k;
        if (sep_len && k >= sep_len && std::memcmp(formatted + k - sep_len, forms.decimal_sep, sep_len) == 0)
            formatted[k - sep_len] = 0;
    }
    return str_safe_copy(out, size, formatted);
}

char* format_int(long long value, char* out, std::size_t size)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld", value);
    return format_number(text, out, size);
}

char* format_int64(long long value, char* out, std::size_t size)
{
    return format_int(value, out, size);
}

// ---- wildcard matching ----------------------------------------------------------------------
//
// '*' matches any run of characters, ':' any run of non-blank characters; flag 2 ignores the
// case of ASCII letters, flag 4 ignores white space at the end of the text.
//
// The matching walks text and pattern together: equal characters are taken (a '*' or ':' in
// the text also equals the same character in the pattern), a ':' of the pattern skips the text
// up to its next white space, and a '*' of the pattern (a run of them counts as one) tries every
// later text position holding the character that follows the '*'. Everything except the choice
// at a '*' is determined by where the walk starts. The positions tried after a star are all the
// suitable positions from the arrival on, so arriving earlier at a star offers every choice of a
// later arrival: only the earliest arrival at each star matters. The stars are therefore visited
// once each, in pattern order, from their earliest arrival, which gives the result of trying
// every combination in time proportional to (number of stars) x (text length) x (segment length).

namespace {

template <class C>
struct WildcardMatcher {
    const C* text;
    std::size_t text_len;
    const C* pat;
    unsigned flags;
    // Cache of the last white-space search: no white space in [ws_from, ws_at), text[ws_at] is
    // white space or the end.
    std::size_t ws_from = 0, ws_at = 0;
    bool ws_valid = false;

    static unsigned value(C c) { return unsigned(std::make_unsigned_t<C>(c)); }

    bool equal(C a, C b) const
    {
        if (a == b)
            return true;
        return (flags & WILDCARD_NOCASE) && char_to_lower(value(a)) == char_to_lower(value(b));
    }

    bool space(C c) const { return char_is_space(value(c)); }

    std::size_t next_space(std::size_t i)
    {
        if (ws_valid && i >= ws_from && i <= ws_at)
            return ws_at;
        std::size_t k = i;
        while (k < text_len && !space(text[k])) {
            if (ws_valid && k == ws_from) {
                ws_from = i;
                return ws_at;
            }
            ++k;
        }
        ws_from = i;
        ws_at = k;
        ws_valid = true;
        return k;
    }

    enum class Outcome { fail, match, star };

    // The deterministic walk from (i, j) up to the end of the pattern or the next star that the
    // text does not take literally; at a star, *star is the last star of its run and *at the
    // text position.
    Outcome walk(std::size_t i, std::size_t j, std::size_t* star, std::size_t* at)
    {
        for (;;) {
            while (i < text_len && pat[j] && equal(text[i], pat[j]))
                ++i, ++j;
            if (pat[j] == ':') {
                i = next_space(i);
                ++j;
                continue;
            }
            if (pat[j] == '*') {
                while (pat[j + 1] == '*')
                    ++j;
                if (!pat[j + 1])
                    return Outcome::match; // a final star takes the rest of the text
                *star = j;
                *at = i;
                return Outcome::star;
            }
            if (!pat[j]) {
                if (flags & WILDCARD_TRAILING_SPACE)
                    while (i < text_len && space(text[i]))
                        ++i;
                return i == text_len ? Outcome::match : Outcome::fail;
            }
            return Outcome::fail;
        }
    }

    bool run()
    {
        std::size_t pat_len = 0;
        while (pat[pat_len])
            ++pat_len;
        // earliest[j]: earliest text position at which the walk arrived at the star at j.
        constexpr std::size_t NONE = std::size_t(-1);
        thread_local std::vector<std::size_t> earliest;
        earliest.assign(pat_len, NONE);
        std::size_t star = 0, at = 0;
        Outcome first = walk(0, 0, &star, &at);
        if (first != Outcome::star)
            return first == Outcome::match;
        earliest[star] = at;
        for (std::size_t s = star; s < pat_len; ++s) {
            if (earliest[s] == NONE)
                continue;
            C next = pat[s + 1];
            for (std::size_t k = earliest[s]; k < text_len; ++k) {
                if (!equal(text[k], next))
                    continue;
                Outcome o = walk(k, s + 1, &star, &at);
                if (o == Outcome::match)
                    return true;
                if (o == Outcome::star && at < earliest[star])
                    earliest[star] = at;
            }
        }
        return false;
    }
};

template <class C>
bool wildcard_match(const C* text, const C* pattern, unsigned flags)
{
    if (!text || !*text) {
        if (!pattern)
            return true;
        while (*pattern == '*')
            ++pattern;
        return !*pattern;
    }
    if (!pattern || !*pattern)
        return false;
    std::size_t len = 0;
    while (text[len])
        ++len;
    WildcardMatcher<C> m{text, len, pattern, flags};
    return m.run();
}

} // namespace

bool str_wildcard_match(const char* text, const char* pattern, unsigned flags)
{
    return wildcard_match(text, pattern, flags);
}

bool wstr_wildcard_match(const char16_t* wtext, const char16_t* wpattern, unsigned flags)
{
    return wildcard_match(wtext, wpattern, flags);
}
