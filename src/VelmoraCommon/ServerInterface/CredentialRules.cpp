/*
 * Filters login names and passwords by character: each predicate judges one UTF-16 unit, and each
 * filter keeps only what its predicate allows. The login filter first lowers A–Z, so "Ab-C!"
 * becomes "ab-c".
 */
#include "VelmoraCommon/ServerInterface/CredentialRules.h"

bool password_char_allowed(char16_t c)
{
    // Refuses C0 (below 0x20), DEL and C1 (0x80–0x9F); surrogate units pass one by one.
    return c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0);
}

std::u16string password_text_filtered(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text)
        if (password_char_allowed(c))
            out += c;
    return out;
}

bool login_name_char_allowed(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
}

std::u16string login_name_filtered(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
        if (login_name_char_allowed(c))
            out += c;
    }
    return out;
}
