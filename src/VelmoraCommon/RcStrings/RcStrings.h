// The bilingual text table: every text the user sees, by id, in English and Hungarian, chosen
// by one process-wide language index (0 English, 1 Hungarian). Error codes are ids of this table.
// Each program installs its own rows at start-up with rc_install_table().
#pragma once

#include <cstddef>
#include <cstdint>

struct RcStringRow {
    uint32_t id;
    const char* english; // UTF-8
    const char* hungarian; // UTF-8
};

// Makes rows the table of this program (searched from the first row; the first match wins).
// The rows must outlive every lookup.
void rc_install_table(const RcStringRow* rows, std::size_t count);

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
const char* const* rc_language_names();
