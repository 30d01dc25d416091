// String helpers and UTF-8/UTF-16 conversion.
//
// Narrow strings hold UTF-8; wide strings are UTF-16 (char16_t). Buffer sizes count elements of
// the buffer's own type, terminator included, and copies into caller buffers are always
// terminated. Helpers without a caller's buffer return text in the temporary ring (SysMem.h).
// Character classes look at ASCII only: values of 128 and above are never spaces, digits or letters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline bool char_is_ascii(unsigned c) { return c < 128; }
inline bool char_is_space(unsigned c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool char_is_digit(unsigned c) { return c >= '0' && c <= '9'; }
inline bool char_is_alpha(unsigned c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool char_is_alnum(unsigned c) { return char_is_alpha(c) || char_is_digit(c); }
inline unsigned char_to_upper(unsigned c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
inline unsigned char_to_lower(unsigned c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// The narrow forms take a char and look at it as an unsigned byte.
inline bool char_is_space(char c) { return char_is_space(unsigned((unsigned char)c)); }
inline bool char_is_digit(char c) { return char_is_digit(unsigned((unsigned char)c)); }
inline bool char_is_alpha(char c) { return char_is_alpha(unsigned((unsigned char)c)); }
inline bool char_is_alnum(char c) { return char_is_alnum(unsigned((unsigned char)c)); }

std::size_t str_len(const char* s);
std::size_t wstr_len(const char16_t* s);
char* str_copy(char* dst, const char* src);
char* str_ncpy(char* dst, const char* src, std::size_t n);
char16_t* wstr_copy(char16_t* dst, const char16_t* src);
char16_t* wstr_ncpy(char16_t* dst, const char16_t* src, std::size_t n);
char16_t* wstr_cat(char16_t* dst, const char16_t* src);
const char* str_str(const char* s, const char* sub);
const char16_t* wstr_rchr(const char16_t* s, char16_t c);
int str_ncmp(const char* a, const char* b, std::size_t n);
int str_icmp(const char* a, const char* b);
int str_nicmp(const char* a, const char* b, std::size_t n);
int wstr_cmp(const char16_t* a, const char16_t* b);
int wstr_nicmp(const char16_t* a, const char16_t* b, std::size_t n);
int str_to_int(const char* s);
inline int min_int(int a, int b) { return a < b ? a : b; }
inline unsigned min_uint(unsigned a, unsigned b) { return a < b ? a : b; }

char* str_safe_copy(char* buf, std::size_t size, const char* text);
char16_t* wstr_safe_copy(char16_t* wbuf, std::size_t size, const char16_t* wtext);
char* str_safe_cat(char* buf, std::size_t size, const char* text);
char16_t* wstr_safe_cat(char16_t* wbuf, std::size_t size, const char16_t* wtext);
char* str_trim_right(char* text);
char16_t* wstr_trim_right(char16_t* wtext);
const char* str_find_nocase(const char* text, const char* sub);
const char16_t* wstr_find_nocase(const char16_t* wtext, const char16_t* wsub);
char* str_replace_all(const char* text, const char* what, const char* with, char* out, std::size_t size);
char* str_concat(const char* s1, const char* s2 = nullptr, const char* s3 = nullptr,
                 const char* s4 = nullptr, const char* s5 = nullptr, const char* s6 = nullptr);
char16_t* wstr_concat(const char16_t* w1, const char16_t* w2 = nullptr, const char16_t* w3 = nullptr,
                      const char16_t* w4 = nullptr, const char16_t* w5 = nullptr,
                      const char16_t* w6 = nullptr);

// Conversions into the ring. Invalid input never fails: each maximal ill-formed subsequence
// becomes U+FFFD. Null input gives an empty string. Texts too long for the ring are served from
// the ring's overflow block (SysMem.h).
char16_t* utf8_to_wide(const char* text);
char* wide_to_utf8(const char16_t* wtext);
// The same conversions into owned strings.
std::u16string utf8_to_u16(std::string_view text);
std::string u16_to_utf8(std::u16string_view wtext);

// A number in the user's locale form.
char* format_number(const char* text, char* out, std::size_t size);
char* format_int(long long value, char* out, std::size_t size);
char* format_int64(long long value, char* out, std::size_t size);

// Wildcard matching: '*' matches any run, ':' any run of non-blank characters.
enum : unsigned { WILDCARD_NOCASE = 2, WILDCARD_TRAILING_SPACE = 4 };
bool str_wildcard_match(const char* text, const char* pattern, unsigned flags);
bool wstr_wildcard_match(const char16_t* wtext, const char16_t* wpattern, unsigned flags);
