// Stand-in for the wide wildcard match of the string helpers, used only while the base library
// is linked without their implementation: it is a weak definition, so the string helpers' own
// definition replaces it whenever both are present. Delete this file once StrUtil.cpp defines
// wstr_wildcard_match.
#include "xml/StrUtil.h"

namespace {

bool is_blank(char16_t c)
{
    return c < 128 && char_is_space(unsigned(c));
}

bool match_from(const char16_t* t, const char16_t* p, unsigned flags)
{
    auto same = [flags](char16_t a, char16_t b) {
        if (flags & WILDCARD_NOCASE)
            return char_to_upper(a) == char_to_upper(b);
        return a == b;
    };
    for (;;) {
        while (*t && *p && *p != u':' && *p != u'*' && same(*t, *p)) {
            ++t;
            ++p;
        }
        if (*p == u':') {
            while (*t && !is_blank(*t))
                ++t;
            ++p;
            continue;
        }
        break;
    }
    while (p[0] == u'*' && p[1] == u'*')
        ++p;
    if (!*p) {
        if (flags & WILDCARD_TRAILING_SPACE)
            while (is_blank(*t))
                ++t;
        return !*t;
    }
    if (*p != u'*')
        return false;
    if (!p[1])
        return true;
    for (; *t; ++t)
        if (same(*t, p[1]) && match_from(t, p + 1, flags))
            return true;
    return false;
}

} // namespace

__attribute__((weak)) bool wstr_wildcard_match(const char16_t* wtext, const char16_t* wpattern, unsigned flags)
{
    if (!wtext || !*wtext) {
        if (!wpattern)
            return true;
        while (*wpattern == u'*')
            ++wpattern;
        return !*wpattern;
    }
    if (!wpattern || !*wpattern)
        return false;
    return match_from(wtext, wpattern, flags);
}
