// Helpers of the tests that look into documents.
#pragma once

#include "Sys/SysError.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace xml_test {

// The document (or the subtree at handle h) as compact text.
inline std::string compact(xml& d, xml::handle_t h = 0)
{
    std::string s;
    EXPECT_EQ(d.to_std_string(h, nullptr, &s, xml::MODE_COMPACT), 0);
    return s;
}

// The text at path, or "<error N>" with the error code when it cannot be read.
inline std::string text(xml& d, xml::handle_t h, const char* path)
{
    char buf[256];
    if (d.get_text(h, path, buf, sizeof buf))
        return "<error " + std::to_string(get_error_code()) + ">";
    return buf;
}

// The text at path below handle 0, or "" when there is none; the error code is left as it was.
inline std::string text_of(xml& d, const char* path)
{
    int keep = get_error_code();
    const char* t = nullptr;
    std::string out;
    if (d.is_valid_h0() && d.exists_h0(path) && d.get_text_ptr_h0(path, &t) == 0 && t)
        out = t;
    set_error_code(keep);
    return out;
}

} // namespace xml_test
