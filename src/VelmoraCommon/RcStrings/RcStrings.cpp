/*
 * Looks up program texts by id in an installed table of rows holding English and Hungarian UTF-8
 * strings, choosing by a process-wide language index that is first set from the environment. On
 * top of that lookup it formats %-directives with typed arguments, cuts results to a limit, splits
 * command texts into menu, shortcut and tip parts, and translates popup menu captions.
 * rc_install_table must run before lookups find anything. The table stores only the caller's row
 * pointer, and a mutex guards the pointer, the count and the language names.
 */
#include "VelmoraCommon/RcStrings/RcStrings.h"

#include "Sys/SysMem.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The row with this id carries the language names rather than a program text.
constexpr uint32_t LANGUAGE_NAMES_ID = 26000;

struct Table {
    // Guards rows, count and the names; lookups copy the pointer and count under it and scan
    // without it.
    std::mutex lock;
    const RcStringRow* rows = nullptr;
    std::size_t count = 0;
    const char* names[2] = {nullptr, nullptr};
    bool has_names = false;
};

Table& table()
{
    static Table t;
    return t;
}

std::atomic<unsigned>& language()
{
    // Index 0 selects the English texts and 1 the Hungarian ones.
    static std::atomic<unsigned> index{rc_user_language_is_hungarian() ? 1u : 0u};
    return index;
}

// Sets the language index from the user's language before the program's own code runs.
const bool g_language_initialised = (language().load(), true);

// Returns the first row with id, or null when there is no match or no table.
const RcStringRow* find_row(uint32_t id)
{
    Table& t = table();
    const RcStringRow* rows;
    std::size_t count;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        rows = t.rows;
        count = t.count;
    }
    for (std::size_t i = 0; i < count; ++i)
        if (rows[i].id == id)
            return &rows[i];
    return nullptr;
}

// Copies the text and a terminator into a block from temp_alloc.
char16_t* to_ring(std::u16string_view text)
{
    auto* block = static_cast<char16_t*>(temp_alloc((text.size() + 1) * sizeof(char16_t)));
    std::memcpy(block, text.data(), text.size() * sizeof(char16_t));
    block[text.size()] = 0;
    return block;
}

// ---- the formatter ----

std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && char_is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && char_is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// A decimal integer with an optional sign and blanks around it; 0 for anything else.
long long string_integer(std::string_view s)
{
    s = trim_blanks(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || v > (unsigned long long)LLONG_MAX)
        return 0;
    return negative ? -(long long)v : (long long)v;
}

// A decimal number (digits with at most one '.', an optional sign, blanks around); 0 otherwise.
double string_real(std::string_view s)
{
    s = trim_blanks(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Rejects exponents, two points and a lone point. For example, "1.2.3", "." and "1e3" all give
    // 0.
    if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos ||
        s.find('.') != s.rfind('.') || s == ".")
        return 0;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != s.data() + s.size())
        return 0;
    return negative ? -v : v;
}

void append_integer(std::string& out, long long v)
{
    // 32 bytes hold any long long in decimal.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

void append_real(std::string& out, double v)
{
    // Fixed notation with one decimal; 400 bytes hold the widest double written this way.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    if (ec == std::errc())
        out.append(buf, end);
    else
        out += "0.0";
}

// A missing argument gives 0. A real is cut toward zero, so 2.7 gives 2 and -2.7 gives -2.
// Magnitudes of 9.2e18 and more give 0 rather than overflowing the cast.
long long integer_of(const RcArg* a, const std::string& text)
{
    if (!a)
        return 0;
    switch (a->kind) {
    case RcArg::INT:
        return a->integer;
    case RcArg::REAL:
        return std::fabs(a->real) < 9.2e18 ? (long long)a->real : 0; // cut toward zero
    case RcArg::STRING:
        return string_integer(text);
    }
    return 0;
}

double real_of(const RcArg* a, const std::string& text)
{
    if (!a)
        return 0;
    switch (a->kind) {
    case RcArg::INT:
        return double(a->integer);
    case RcArg::REAL:
        return a->real;
    case RcArg::STRING:
        return string_real(text);
    }
    return 0;
}

// Each %s, %d, %u or %.1f consumes the next argument in order. Once the arguments run out, %s
// writes nothing and %d, %u and %.1f write their value for 0. "%%" writes one percent sign. Any
// other '%' is copied and the next character is read as ordinary text, so "%x" stays "%x".
std::string format_utf8(std::string_view f, std::initializer_list<RcArg> args)
{
    std::string out;
    out.reserve(f.size() + 64);
    auto next = args.begin();
    auto take = [&](std::string& text) -> const RcArg* {
        if (next == args.end())
            return nullptr;
        const RcArg* a = &*next++;
        // Only string arguments are converted to UTF-8; for others text is left empty.
        text = a->kind == RcArg::STRING ? u16_to_utf8(a->text) : std::string();
        return a;
    };
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out += f[i];
            continue;
        }
        std::string_view rest = f.substr(i + 1);
        std::string text;
        if (rest.substr(0, 1) == "%") {
            out += '%';
            i += 1;
        } else if (rest.substr(0, 1) == "s") {
            const RcArg* a = take(text);
            // %s prints an integer in decimal and a real with one decimal.
            if (a && a->kind == RcArg::STRING)
                out += text;
            else if (a && a->kind == RcArg::INT)
                append_integer(out, a->integer);
            else if (a)
                append_real(out, a->real);
            i += 1;
        } else if (rest.substr(0, 1) == "d") {
            const RcArg* a = take(text);
            append_integer(out, integer_of(a, text));
            i += 1;
        } else if (rest.substr(0, 1) == "u") {
            const RcArg* a = take(text);
            long long v = integer_of(a, text);
            // A negative value is shown as its 32-bit unsigned form, so -1 gives 4294967295.
            append_integer(out, v < 0 ? (long long)(uint32_t)v : v);
            i += 1;
        } else if (rest.substr(0, 3) == ".1f") {
            const RcArg* a = take(text);
            append_real(out, real_of(a, text));
            i += 3;
        } else {
            out += '%'; // any other sequence stands as it is
        }
    }
    return out;
}

// Cuts a UTF-16 text to at most limit units without splitting a surrogate pair.
void cut_to(std::u16string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return;
    // If the last kept unit is a high surrogate it is dropped too. For example, a limit of 5 with
    // a high surrogate at index 4 keeps 4 units.
    if (limit > 0 && text[limit - 1] >= 0xD800 && text[limit - 1] <= 0xDBFF)
        --limit;
    text.resize(limit);
}

// For example, "Open\tCtrl+O\nhint" gives "Open".
std::u16string_view first_line_up_to_tab(std::u16string_view text)
{
    std::size_t nl = text.find(u'\n');
    text = text.substr(0, nl);
    return text.substr(0, text.find(u'\t'));
}

} // namespace

void rc_install_table(const RcStringRow* rows, std::size_t count)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.rows = rows;
    // A null rows pointer installs an empty table whatever count says.
    t.count = rows ? count : 0;
    t.has_names = false;
    for (std::size_t i = 0; i < t.count; ++i)
        if (rows[i].id == LANGUAGE_NAMES_ID) {
            t.names[0] = rows[i].english ? rows[i].english : "";
            // A row without a Hungarian name shows the English one in its place.
            t.names[1] = rows[i].hungarian ? rows[i].hungarian : t.names[0];
            t.has_names = true;
            break;
        }
}

RcTableView rc_installed_table()
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return {t.rows, t.count};
}

const char* rc_text_utf8(uint32_t id)
{
    const RcStringRow* row = find_row(id);
    if (!row)
        return "";
    // An unknown id gives "". The Hungarian text is used when language 1 is selected and the row
    // has one; otherwise the English text is used.
    const char* text = rc_get_language() == 1 && row->hungarian ? row->hungarian : row->english;
    return text ? text : "";
}

char16_t* rc_text(uint32_t id)
{
    return utf8_to_wide(rc_text_utf8(id));
}

std::u16string rc_format_text(std::string_view format, std::initializer_list<RcArg> args)
{
    return utf8_to_u16(format_utf8(format, args));
}

char16_t* rc_format_args(uint32_t id, std::initializer_list<RcArg> args)
{
    const char* format = rc_text_utf8(id);
    std::u16string text = rc_format_text(format, args);
    // The block holds the text, the string arguments and 128 characters more; beyond that the
    // output is cut.
    std::size_t limit = utf8_to_u16(format).size() + 128;
    for (const RcArg& a : args)
        if (a.kind == RcArg::STRING)
            limit += a.text.size();
    cut_to(text, limit);
    return to_ring(text);
}

// Joins up to most lines with newlines. When total exceeds the lines shown, the more_id text
// formatted with the remaining count is appended. For example, 5 lines, most 3 and total 8 give
// three lines and the text for 5.
std::u16string rc_lines_with_more(const std::vector<std::u16string>& lines, std::size_t most, std::size_t total,
                                  uint32_t more_id)
{
    std::u16string text;
    const std::size_t shown = std::min(most, lines.size());
    for (std::size_t i = 0; i < shown; ++i)
        text += (i ? u"\n" : u"") + lines[i];
    if (total > shown)
        text += (shown ? u"\n" : u"") + std::u16string(rc_format_args(more_id, {(unsigned long)(total - shown)}));
    return text;
}

char16_t* rc_format(uint32_t id, const char16_t* s1, const char16_t* s2)
{
    return rc_format_args(id, {RcArg(s1), RcArg(s2)});
}

char16_t* rc_format_int(uint32_t id, int n1, int n2)
{
    return rc_format_args(id, {RcArg(n1), RcArg(n2)});
}

char16_t* rc_label(uint32_t id)
{
    // Keeps the first line up to its first tab and removes only the first '&', so "&Log\tCtrl+L"
    // gives "Log".
    std::u16string text(first_line_up_to_tab(rc_text(id)));
    std::size_t amp = text.find(u'&');
    if (amp != std::u16string::npos)
        text.erase(amp, 1);
    return to_ring(text);
}

unsigned rc_get_language()
{
    return language().load();
}

void rc_set_language(unsigned index)
{
    // Indexes other than 0 and 1 are ignored.
    if (index < 2)
        language().store(index);
}

// Checks LANGUAGE, LC_ALL, LC_MESSAGES and LANG in order, skipping unset or empty ones.
// "hu_HU.UTF-8" selects Hungarian, "hun" does not because its third character is a letter, and
// LANGUAGE "de:hu" does not because only "de" counts.
bool rc_user_language_is_hungarian()
{
    // The first of these that is set decides; LANGUAGE is a list whose first entry counts.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string_view v(value);
        if (std::string_view(name) == "LANGUAGE")
            v = v.substr(0, v.find(':'));
        return v.size() >= 2 && (v[0] == 'h' || v[0] == 'H') && (v[1] == 'u' || v[1] == 'U') &&
               (v.size() == 2 || !char_is_alpha(v[2]));
    }
    return false;
}

const char* const* rc_language_names()
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    // Null until a table containing the LANGUAGE_NAMES_ID row is installed.
    return t.has_names ? t.names : nullptr;
}

// Line one is the menu text and an optional shortcut after its first tab; line two is the status
// tip and line three the tooltip. Text after a third newline is ignored and empty parts stay
// unset. For example, "Log\tCtrl+L\nShows the log" has no tooltip.
RcCommandTexts rc_split_command_text(std::u16string_view text)
{
    RcCommandTexts out;
    auto set = [](std::optional<std::u16string>& field, std::u16string_view part) {
        if (!part.empty())
            field = std::u16string(part);
    };
    std::u16string_view lines[3];
    for (int i = 0; i < 3; ++i) {
        std::size_t nl = text.find(u'\n');
        lines[i] = text.substr(0, nl);
        if (nl == std::u16string_view::npos) {
            text = {};
            for (int j = i + 1; j < 3; ++j)
                lines[j] = {};
            break;
        }
        text.remove_prefix(nl + 1);
    }
    std::size_t tab = lines[0].find(u'\t');
    set(out.menu_text, lines[0].substr(0, tab));
    if (tab != std::u16string_view::npos)
        set(out.shortcut, lines[0].substr(tab + 1));
    set(out.status_tip, lines[1]);
    set(out.tooltip, lines[2]);
    return out;
}

RcCommandTexts rc_command_texts(uint32_t cmd_id)
{
    return rc_split_command_text(rc_text(cmd_id));
}

// Maps the placeholder captions to text ids; any other caption gives 0.
uint32_t rc_menu_caption_id(std::u16string_view caption)
{
    static const struct {
        std::u16string_view caption;
        uint32_t id;
    } placeholders[] = {
        {u"?Colors", 27009}, {u"?Toolbars", 27010}, {u"?Charts", 16104}, {u"?AdminUsers", 27011}};
    for (const auto& p : placeholders)
        if (caption == p.caption)
            return p.id;
    return 0;
}

std::u16string rc_menu_caption(uint32_t id)
{
    std::u16string_view text = rc_text(id);
    // For this id only, the caption is cut to the first line up to a tab.
    if (id == 27011)
        text = first_line_up_to_tab(text);
    return std::u16string(text);
}

// Only items that open a popup are changed. A stored id takes precedence over a placeholder
// caption. The id is written back into data, so a later call finds it even though the caption no
// longer matches a placeholder. Returns the item count, changed or not.
int rc_translate_menu(std::vector<RcMenuItem>& items)
{
    for (RcMenuItem& item : items) {
        if (!item.opens_popup)
            continue;
        uint32_t id = item.data ? item.data : rc_menu_caption_id(item.caption);
        if (id == 0)
            continue; // neither a stored id nor a placeholder: the caption stays
        item.caption = rc_menu_caption(id);
        item.data = id;
    }
    return int(items.size());
}
