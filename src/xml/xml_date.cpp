// Dates in documents: "yyyy-mm-ddThh:ii:ssZ".
#include "xml/xml.h"

#include "Sys/SysError.h"
#include "Sys/SysTime.h"
#include "xml/xml_node.h"

using namespace xmlimpl;

namespace {
// An empty value fails with BAD_DATA; any other text is handed to time_parse, and the call reports
// success.
int parse_date(const char* text, SysTime* out)
{
    if (!*text)
        return fail(err::BAD_DATA);
    time_parse(text, out);
    return 0;
}
} // namespace

// Reads the element text at path through parse_date; get_attr_date below differs only in asking
// for an attribute.
int xml::get_date(handle_t h, const char* path, SysTime* out)
{
    return read_typed<32>(h, path, Want::LEAF, out, parse_date);
}

int xml::get_attr_date(handle_t h, const char* path, SysTime* out)
{
    return read_typed<32>(h, path, Want::ATTR, out, parse_date);
}

int xml::set_date(handle_t h, const char* path, const SysTime* value)
{
    // A null value fails before anything is formatted or written.
    if (!value)
        return fail(err::BAD_PARAMETER);
    char buf[64];
    return set_text(h, path, time_format(value, buf));
}

int xml::set_attr_date(handle_t h, const char* path, const SysTime* value)
{
    if (!value)
        return fail(err::BAD_PARAMETER);
    char buf[64];
    return set_attr(h, path, time_format(value, buf));
}
