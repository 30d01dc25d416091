// A field of a tab-separated log line, as the server's event log files and the client's event
// log text file write it: a backslash, tab, line break or carriage return inside the field is
// written as "\\", "\t", "\n" or "\r", so that an entry is always exactly one line.
#pragma once

#include <string>
#include <string_view>

inline std::string escape_log_field(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// The field back; a backslash before any other character stands for that character.
inline std::string unescape_log_field(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}
