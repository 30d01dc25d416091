// The working copy of a document that an edit dialog changes: every value is written with change
// marking against the reference document (the caller's, as it came from the server), so the
// dialog can tell what changed and send only that; after the server took the changes the marks
// are stripped and the copy goes back over the reference.
#pragma once

#include "xml/xml.h"

#include <string>

// The text at path (at most max_units UTF-16 units, a longer one cut), empty when missing; the
// error code is left as it was.
std::u16string xml_text_or_empty(xml& doc, const char* path, std::size_t max_units = 1024);
// The short date of the time at path, as stored (no conversion to local time); empty when the
// value is missing or not set. The error code is left as it was.
std::string xml_date_text(xml& doc, const char* path);

class WorkingDocument {
public:
    // Copies the reference's root element (named root) into a fresh working document.
    WorkingDocument(xml* reference, const char* root);

    xml& work() { return work_; }
    xml* reference() const { return reference_; }

    // A text (UTF-16) at path, marked when it differs from the reference.
    int set_text(const char* path, std::u16string_view text);
    int set_text_utf8(const char* path, const char* text);
    // The text at path of the working copy, empty when missing; at most max_units characters.
    std::u16string text(const char* path, std::size_t max_units = 1024);
    bool changed(const char* path);
    bool has_changes();
    // Strips the marks, then copies the working root over the reference's.
    void commit();
    void clear();

private:
    xml* reference_;
    std::string root_;
    xml work_;
};
