// The working copy of an edit dialog: see WorkingDocument.h.
#include "client/WorkingDocument.h"

#include "Sys/SysError.h"
#include "Sys/SysLocale.h"
#include "Sys/SysTime.h"
#include "xml/StrUtil.h"

#include <vector>

// The working root is always created, even when the reference is null or lacks that element; only
// then is the reference's subtree copied in.
WorkingDocument::WorkingDocument(xml* reference, const char* root) : reference_(reference), root_(root)
{
    work_.create_h0(root);
    if (reference_ && reference_->exists_h0(root))
        work_.copy_subtree_h0(root, reference_, root);
}

int WorkingDocument::set_text(const char* path, std::u16string_view text)
{
    // The view is copied into a string because set_wide_text_diff_h0 takes a zero-terminated
    // pointer, and a u16string_view need not end in a zero.
    std::u16string copy(text);
    return work_.set_wide_text_diff_h0(reference_, path, copy.c_str());
}

int WorkingDocument::set_text_utf8(const char* path, const char* text)
{
    return work_.set_text_diff_h0(reference_, path, text);
}

std::u16string xml_text_or_empty(xml& doc, const char* path, std::size_t max_units)
{
    // One extra unit of zeros keeps room for the terminator: max_units 1024 gives 1025 units.
    std::vector<char16_t> buf(max_units + 1, 0);
    int saved = get_error_code();
    // Any failure other than BUFFER_LENGTH empties the result; on BUFFER_LENGTH, whatever the
    // buffer holds is returned.
    if (doc.get_wide_text_h0(path, buf.data(), buf.size()) != 0 && get_error_code() != err::BUFFER_LENGTH)
        buf[0] = 0;
    // The caller's error code comes back, so reading a text never disturbs an error reported
    // earlier.
    set_error_code(saved);
    return buf.data();
}

std::string xml_date_text(xml& doc, const char* path)
{
    int saved = get_error_code();
    SysTime t;
    std::string out;
    // The exists check comes first, so a missing path never reaches get_date_h0, and the is_set
    // check drops a stored time that is not set.
    if (doc.exists_h0(path) && doc.get_date_h0(path, &t) == 0 && t.is_set()) {
        SysTimeParts parts;
        time_to_parts(&t, &parts);
        char buf[64] = "";
        locale_format_date(parts, buf, sizeof buf);
        out = buf;
    }
    set_error_code(saved);
    return out;
}

std::u16string WorkingDocument::text(const char* path, std::size_t max_units)
{
    return xml_text_or_empty(work_, path, max_units);
}

bool WorkingDocument::changed(const char* path)
{
    return work_.is_different_h0(path);
}

bool WorkingDocument::has_changes()
{
    return work_.has_diff_h0();
}

void WorkingDocument::commit()
{
    // The marks are stripped first, so the reference receives plain values; a null reference
    // receives nothing.
    work_.remove_diff_h0();
    if (reference_)
        reference_->copy_subtree_h0(root_.c_str(), &work_, root_.c_str());
}

void WorkingDocument::clear()
{
    work_.clear();
}
