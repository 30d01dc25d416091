// The bilingual text table: every text the user sees, by id, in English and Hungarian, chosen
// by one process-wide language index (0 English, 1 Hungarian). Error codes are ids of this table.
// Each program installs its own rows at start-up with rc_install_table().
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct RcStringRow {
    uint32_t id;
    const char* english; // UTF-8
    const char* hungarian; // UTF-8
};

// Makes rows the table of this program (searched from the first row; the first match wins).
// The rows must outlive every lookup.
void rc_install_table(const RcStringRow* rows, std::size_t count);
// The rows installed now (null and 0 when none), so that a test can put them back.
struct RcTableView {
    const RcStringRow* rows;
    std::size_t count;
};
RcTableView rc_installed_table();

// The row's text in the current language, in the temporary ring; never null ("" when missing).
char16_t* rc_text(uint32_t id);
// The row's UTF-8 text in the current language; never null.
const char* rc_text_utf8(uint32_t id);
char16_t* rc_format(uint32_t id, const char16_t* s1, const char16_t* s2 = nullptr);
char16_t* rc_format_int(uint32_t id, int n1, int n2 = 0);
char16_t* rc_label(uint32_t id);
unsigned rc_get_language();
void rc_set_language(unsigned index);
bool rc_user_language_is_hungarian();
// The pair of language names of row 26000 (English, then Hungarian: "English", "Magyar"); null
// when the table has no such row.
const char* const* rc_language_names();

// ---- Formatting without printf ------------------------------------------------------------------
//
// Table texts are formatted by a small formatter of their own, never by printf, so a text whose
// placeholders do not fit the arguments is always safe. It knows only the conversions the table
// uses: "%s", "%d", "%u", "%.1f" and "%%"; any other '%' sequence (widths, other precisions, other
// letters, "%n", "%*d", a lone '%') is copied as it stands and takes no argument. Each conversion
// takes the next argument by its real kind:
//   "%s"   a string as it is; a number in decimal ("%.1f"-style with one decimal for a real number)
//   "%d"   an integer in decimal; a real number cut toward zero; a string by its value when it is
//          a decimal integer (blanks around it allowed), else 0
//   "%u"   as "%d", then taken as an unsigned 32-bit value (-1 gives 4294967295)
//   "%.1f" a number with one decimal; a string by its value when it is a decimal number, else 0.0
// A missing argument counts as "" for "%s", 0 for "%d" and "%u" and 0.0 for "%.1f"; arguments left
// over are ignored.
struct RcArg {
    enum Kind { STRING, INT, REAL } kind;
    std::u16string_view text;
    long long integer = 0;
    double real = 0;

    RcArg(const char16_t* s) : kind(STRING), text(s ? std::u16string_view(s) : std::u16string_view()) {}
    RcArg(std::u16string_view s) : kind(STRING), text(s) {}
    RcArg(const std::u16string& s) : kind(STRING), text(s) {}
    RcArg(int n) : kind(INT), integer(n) {}
    RcArg(unsigned n) : kind(INT), integer(n) {}
    RcArg(long n) : kind(INT), integer(n) {}
    RcArg(long long n) : kind(INT), integer(n) {}
    RcArg(unsigned long n) : kind(INT), integer((long long)n) {}
    RcArg(double d) : kind(REAL), real(d) {}
};

// Formats a UTF-8 format text with the arguments (above); the result is UTF-16.
std::u16string rc_format_text(std::string_view format, std::initializer_list<RcArg> args);
// rc_text(id) formatted with the arguments, in the temporary ring; never null.
char16_t* rc_format_args(uint32_t id, std::initializer_list<RcArg> args);
// Lines one under another: the first `most` of lines, then, when total (how many there are in
// all) is more than were shown, the text more_id ("... and %d more") with how many were left out.
std::u16string rc_lines_with_more(const std::vector<std::u16string>& lines, std::size_t most, std::size_t total,
                                  uint32_t more_id);

// ---- Command texts and menu captions (toolkit-neutral) ------------------------------------------
//
// A command text has the form "menu text\tshortcut\nstatus tip\ntooltip", each part optional.
// Parts that are absent or empty are left unset, so the caller keeps what the control had.
struct RcCommandTexts {
    std::optional<std::u16string> menu_text; // the first line up to its first tab
    std::optional<std::u16string> shortcut;  // the first line after that tab
    std::optional<std::u16string> status_tip; // the second line
    std::optional<std::u16string> tooltip;    // the third line
};
RcCommandTexts rc_split_command_text(std::u16string_view text);
// The parts of rc_text(cmd_id) in the current language.
RcCommandTexts rc_command_texts(uint32_t cmd_id);

// The text id that a popup caption placeholder of the menu resources stands for: "?Colors" 27009,
// "?Toolbars" 27010, "?Charts" 16104, "?AdminUsers" 27011; 0 for any other caption.
uint32_t rc_menu_caption_id(std::u16string_view caption);
// The caption of a popup with the text id: for 27011 its text cut at the first newline and the
// first tab (the menu part of a command text); for any other id the whole text.
std::u16string rc_menu_caption(uint32_t id);

struct RcMenuItem {
    bool opens_popup = false;
    uint32_t data = 0; // the text id stored with the item (0: none yet)
    std::u16string caption;
};
// Gives every popup item its caption in the current language: the id is the item's data, or, when
// that is 0, the id of its placeholder caption (items with neither stay as they are); the caption
// is rc_menu_caption(id) and the id is stored as the item's data, so a later call after a change
// of language finds it there. Returns the number of items.
int rc_translate_menu(std::vector<RcMenuItem>& items);
