// rcgen: turns a text-table file into a C++ source that defines the table's rows.
//
//   rcgen <table.tsv> <output.cpp> <table name>
//
// For the table name "client" the output defines `const RcStringRow client_rc_rows[]` and
// `const std::size_t client_rc_row_count`, as declared in VelmoraCommon/RcStrings/RcTables.h.
//
// Input: UTF-8 lines "id TAB English TAB Hungarian"; lines starting with '#' and empty lines are
// skipped. Inside a text, \t, \n and \\ stand for a tab, a line break and a backslash; no other
// escape is allowed. Every row is checked before anything is written:
//   - the id is a decimal number that fits in 32 bits;
//   - there are exactly three columns and the texts are valid UTF-8 without control characters;
//   - the printf conversions (%s %d %u %.1f %%) are the same, in the same order, in both texts,
//     and no other use of '%' occurs (texts are later used as formats);
//   - both texts have the same number of tabs and line breaks (the parts of a command text);
//   - an id that occurs twice carries the same texts both times (the first row wins at lookup).
// On any error the messages go to stderr as "file:line: message", nothing is written and the
// exit status is 1. The output is written to a temporary file and renamed into place.
//
// The generated strings use only printable ASCII: quotes and backslashes are escaped, line
// breaks and tabs become \n and \t, and every other byte (UTF-8 sequences included) becomes a
// three-digit octal escape, so the bytes survive any source or execution character set.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Row {
    uint32_t id;
    std::string english;
    std::string hungarian;
    std::size_t line;
};

struct Diagnostics {
    std::string file;
    int errors = 0;

    void error(std::size_t line, const std::string& message)
    {
        std::cerr << file << ':' << line << ": " << message << '\n';
        ++errors;
    }
};

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = text.find(separator, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::optional<uint32_t> parse_id(std::string_view text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Checks that the bytes form well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF) and contain no control characters; tabs and line breaks come only from escapes.
bool check_text_bytes(std::string_view text, std::string* problem)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) {
                *problem = "control character in text";
                return false;
            }
            ++i;
            continue;
        }
        std::size_t length;
        uint32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            cp = b & 0x07;
        } else {
            *problem = "invalid UTF-8";
            return false;
        }
        if (i + length > text.size()) {
            *problem = "truncated UTF-8 sequence";
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                *problem = "invalid UTF-8";
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF)) {
            *problem = "invalid UTF-8";
            return false;
        }
        i += length;
    }
    return true;
}

std::optional<std::string> unescape(std::string_view text, std::string* problem)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 == text.size()) {
            *problem = "backslash at the end of a text";
            return std::nullopt;
        }
        char next = text[++i];
        switch (next) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case '\\': out += '\\'; break;
        default:
            *problem = std::string("unknown escape \\") + next;
            return std::nullopt;
        }
    }
    return out;
}

// The printf conversions of a text, in order: "%%", or '%', an optional precision ('.' and
// digits) and one of s, d, u, f. Returns nullopt (and says why) for any other use of '%'.
std::optional<std::vector<std::string>> placeholders(const std::string& text, std::string* problem)
{
    std::vector<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        std::size_t j = i + 1;
        if (j < text.size() && text[j] == '%') {
            found.emplace_back("%%");
            i = j;
            continue;
        }
        if (j < text.size() && text[j] == '.') {
            ++j;
            std::size_t digits = j;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9')
                ++j;
            if (j == digits) {
                *problem = "precision without digits after '%'";
                return std::nullopt;
            }
        }
        if (j >= text.size() || (text[j] != 's' && text[j] != 'd' && text[j] != 'u' && text[j] != 'f')) {
            *problem = "'%' that is not one of %s %d %u %.Nf %%";
            return std::nullopt;
        }
        found.push_back(text.substr(i, j - i + 1));
        i = j;
    }
    return found;
}

std::string join(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += ' ';
        out += item;
    }
    return out.empty() ? "(none)" : out;
}

std::size_t count_char(const std::string& text, char c)
{
    std::size_t n = 0;
    for (char x : text)
        n += (x == c);
    return n;
}

std::vector<Row> parse(const std::string& content, Diagnostics& diag)
{
    std::vector<Row> rows;
    std::map<uint32_t, std::size_t> first_index;
    std::size_t line_number = 0;
    for (std::string_view line : split(content, '\n')) {
        ++line_number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        auto columns = split(line, '\t');
        if (columns.size() != 3) {
            diag.error(line_number, "expected 3 tab-separated columns, found " + std::to_string(columns.size()));
            continue;
        }
        auto id = parse_id(columns[0]);
        if (!id) {
            diag.error(line_number, "id is not a 32-bit decimal number: '" + std::string(columns[0]) + "'");
            continue;
        }
        Row row{*id, {}, {}, line_number};
        bool ok = true;
        std::string* targets[2] = {&row.english, &row.hungarian};
        const char* names[2] = {"English", "Hungarian"};
        for (int k = 0; k < 2; ++k) {
            std::string problem;
            if (!check_text_bytes(columns[k + 1], &problem)) {
                diag.error(line_number, std::string(names[k]) + " text: " + problem);
                ok = false;
                continue;
            }
            auto text = unescape(columns[k + 1], &problem);
            if (!text) {
                diag.error(line_number, std::string(names[k]) + " text: " + problem);
                ok = false;
                continue;
            }
            *targets[k] = std::move(*text);
        }
        if (!ok)
            continue;

        std::string problem;
        auto en = placeholders(row.english, &problem);
        if (!en)
            diag.error(line_number, "English text: " + problem);
        auto hu = placeholders(row.hungarian, &problem);
        if (!hu)
            diag.error(line_number, "Hungarian text: " + problem);
        if (!en || !hu)
            continue;
        if (*en != *hu) {
            diag.error(line_number, "placeholders differ: English " + join(*en) + ", Hungarian " + join(*hu));
            continue;
        }
        if (count_char(row.english, '\t') != count_char(row.hungarian, '\t')
            || count_char(row.english, '\n') != count_char(row.hungarian, '\n')) {
            diag.error(line_number, "the texts have different numbers of tabs or line breaks");
            continue;
        }
        auto [it, inserted] = first_index.emplace(row.id, rows.size());
        if (!inserted) {
            const Row& first = rows[it->second];
            if (first.english != row.english || first.hungarian != row.hungarian) {
                diag.error(line_number, "id " + std::to_string(row.id) + " repeats line "
                        + std::to_string(first.line) + " with different texts");
                continue;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string cpp_literal(const std::string& text)
{
    std::string out = "\"";
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += ch;
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b >= 0x20 && b < 0x7F) {
            out += ch;
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", b);
            out += buf;
        }
    }
    out += '"';
    return out;
}

bool is_identifier(std::string_view name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string file_name_of(const std::string& path)
{
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: rcgen <table.tsv> <output.cpp> <table name>\n";
        return 2;
    }
    const std::string input = argv[1];
    const std::string output = argv[2];
    const std::string name = argv[3];
    if (!is_identifier(name)) {
        std::cerr << "rcgen: '" << name << "' is not a C++ identifier\n";
        return 2;
    }

    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::cerr << "rcgen: cannot open " << input << '\n';
        return 1;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::cerr << "rcgen: cannot read " << input << '\n';
        return 1;
    }

    Diagnostics diag{input};
    std::vector<Row> rows = parse(content, diag);
    if (diag.errors == 0 && rows.empty())
        diag.error(1, "the table has no rows");
    if (diag.errors != 0) {
        std::cerr << "rcgen: " << diag.errors << " error(s), nothing written\n";
        return 1;
    }

    std::ostringstream out;
    out << "// Generated by rcgen from " << file_name_of(input) << "; do not edit.\n"
        << "#include \"VelmoraCommon/RcStrings/RcTables.h\"\n\n"
        << "extern const RcStringRow " << name << "_rc_rows[] = {\n";
    for (const Row& row : rows)
        out << "    {" << row.id << "u, " << cpp_literal(row.english) << ", " << cpp_literal(row.hungarian) << "},\n";
    out << "};\n\n"
        << "extern const std::size_t " << name << "_rc_row_count = " << rows.size() << ";\n";

    const std::string temporary = output + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        file.flush();
        if (!file) {
            std::cerr << "rcgen: cannot write " << temporary << '\n';
            std::remove(temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::cerr << "rcgen: cannot rename " << temporary << " to " << output << '\n';
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
