// The user's locale forms for numbers, dates and times.
//
// Two sets of forms are built in:
//   English:   numbers "1,234,567.00" (',' grouping by 3, '.' decimal, 2 decimals),
//              short date "M/d/yyyy", time "h:mm:ss tt", short time "h:mm tt" (12-hour, AM/PM).
//   Hungarian: numbers "1 234 567,00" (' ' grouping by 3, ',' decimal, 2 decimals),
//              short date "yyyy.MM.dd.", time "H:mm:ss", short time "H:mm" (24-hour).
// At start the forms follow the environment: numbers follow LC_ALL, else LC_NUMERIC, else LANG;
// dates and times follow LC_ALL, else LC_TIME, else LANG (empty variables count as unset). A
// name whose language is "hu" ("hu", "hu_HU.UTF-8", "hu@...") selects the Hungarian forms,
// anything else (including none) the English ones. Programs and tests may set the forms
// explicitly; the setting is process-wide and locked.
//
// Pictures use the letters of the classic locale pictures: d dd (day), M MM (month), y yy yyyy
// (year), h hh (12-hour), H HH (24-hour), m mm (minute), s ss (second), t tt (AM/PM designator,
// first letter or whole); text in single quotes is copied literally ('' is one quote). Day and
// month names are not supported: longer runs of d or M print as two digits.
#pragma once

#include "Sys/SysTime.h"

#include <cstddef>

struct LocaleForms {
    char decimal_sep[8] = ".";
    char group_sep[8] = ",";
    int group_size = 3; // digits per group left of the separator; 0 = no grouping
    int decimals = 2;   // 0..9
    char short_date[32] = "M/d/yyyy";
    char time_form[32] = "h:mm:ss tt";
    char short_time[32] = "h:mm tt";
    char am[8] = "AM";
    char pm[8] = "PM";
};

LocaleForms locale_forms_english();
LocaleForms locale_forms_hungarian();
// The built-in forms for a locale name such as "hu_HU.UTF-8" (null or empty: English).
LocaleForms locale_forms_for_name(const char* name);

// The current forms (a copy).
LocaleForms locale_forms();
// Sets the forms for numbers, dates and times.
void locale_set_forms(const LocaleForms& forms);
// Sets the built-in forms of one locale name for everything.
void locale_set_name(const char* name);
// Derives the forms from the environment again, as at start.
void locale_reset_from_environment();

// A number given as [-]digits[.digits] in the current forms, rounded half away from zero to the
// forms' number of decimals (the classic number formatting). Writes at most size-1 characters
// and always terminates; returns false (and writes "") when the text is not of that form or
// does not fit.
bool locale_format_number(const char* number, char* out, std::size_t size);
// The short date, the time (no_seconds: without seconds and the separator before them) of the
// given parts in the current forms; always terminated, cut at size-1.
void locale_format_date(const SysTimeParts& parts, char* out, std::size_t size);
void locale_format_time(const SysTimeParts& parts, bool no_seconds, char* out, std::size_t size);
// The same with an explicit picture (used by the two above; exposed for tests).
void locale_format_picture(const SysTimeParts& parts, const char* picture, bool no_seconds,
                           const char* am, const char* pm, char* out, std::size_t size);
