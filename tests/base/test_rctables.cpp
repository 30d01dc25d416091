// The programs' text tables as data: every id a program uses is present, both languages carry the
// same placeholders and command-text parts, and the generator refuses malformed tables.
#include "VelmoraCommon/RcStrings/RcTables.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

// An inclusive span of ids: both ends are wanted, so {11101, 11101} names one id. The presence
// test walks it with id <= last.
struct IdRange {
    uint32_t first;
    uint32_t last;
};

// Every id of the client's table.
constexpr IdRange kClientIds[] = {
    {0, 2}, {10100, 10108}, {10201, 10205}, {10301, 10327}, {10330, 10350}, {10401, 10403}, {10501, 10513},
    {10601, 10612}, {10701, 10702}, {10801, 10803}, {11001, 11004}, {11101, 11101}, {11111, 11116},
    {11120, 11122}, {11201, 11203}, {11441, 11445}, {11460, 11463}, {11500, 11500}, {16101, 16112},
    {16116, 16119}, {16197, 16198},
    {20201, 20221}, {20223, 20228}, {20231, 20232}, {26000, 26000}, {26200, 26200}, {26220, 26220},
    {26222, 26222}, {26231, 26238}, {26244, 26244}, {26256, 26263}, {26271, 26271}, {26273, 26273},
    {26275, 26277}, {26290, 26290}, {26293, 26294}, {26301, 26304}, {26307, 26309}, {26311, 26311},
    {26313, 26317}, {26319, 26320}, {26322, 26324}, {26326, 26326}, {26328, 26329}, {26331, 26331},
    {26333, 26333}, {26335, 26335}, {26337, 26338}, {26347, 26347}, {26349, 26350}, {26352, 26352},
    {26355, 26355}, {26358, 26358}, {26362, 26364}, {26366, 26371}, {26385, 26387}, {26389, 26389},
    {26510, 26512}, {26515, 26520}, {26525, 26538}, {26620, 26621}, {26630, 26631}, {26640, 26649},
    {26660, 26718}, {26801, 26801}, {26803, 26807}, {26809, 26810}, {26812, 26812},
    {26814, 26814}, {26816, 26816}, {26818, 26823}, {26825, 26825}, {26832, 26832}, {26834, 26835},
    {26850, 26862}, {26865, 26868}, {26870, 26870}, {26900, 26902}, {26906, 26916}, {27000, 27019},
    {27041, 27042}, {27241, 27241}, {27245, 27253}, {27260, 27262}, {27264, 27268}, {27270, 27270},
    {27273, 27281}, {27288, 27293}, {27298, 27298}, {27302, 27305}, {27310, 27311}, {27401, 27403},
    {27405, 27405}, {27411, 27411}, {27413, 27413}, {27415, 27417}, {27423, 27425}, {27430, 27431},
    {27433, 27433}, {27435, 27435}, {27437, 27437}, {27439, 27439}, {27441, 27441}, {27443, 27443},
    {27445, 27446}, {27460, 27461}, {27463, 27465}, {27467, 27472}, {27501, 27502}, {27510, 27510},
    {27601, 27604}, {27651, 27651}, {27653, 27653}, {27657, 27659}, {27662, 27665}, {27667, 27667},
    {27670, 27671}, {27680, 27683}, {27701, 27702}, {27704, 27708}, {27710, 27710}, {27750, 27750}, {27752, 27752},
    {27800, 27800}, {27821, 27821}, {27824, 27824}, {27827, 27828}, {27830, 27830}, {27833, 27833},
    {27835, 27835}, {27900, 27904}, {27921, 27922}, {27930, 27943}, {27945, 27945}, {27960, 27962}, {27970, 27974}, {27977, 27984}, {27986, 27986}, {57664, 57667},
    {59393, 59393},
};

// Every id of the wizard's table: its own page texts and messages, the status and error rows,
// and the rows it shares with the client.
constexpr IdRange kWizardIds[] = {
    // own texts
    {6000, 6001}, {6010, 6010}, {6014, 6016}, {6019, 6022}, {6025, 6025}, {6027, 6033},
    {6040, 6040}, {6050, 6050}, {6055, 6061}, {6063, 6064}, {6065, 6069},
    {6071, 6074}, {6076, 6078},
    // status and error rows
    {0, 2}, {10100, 10108}, {10201, 10205}, {10301, 10320}, {10401, 10403}, {10501, 10513},
    {10601, 10612}, {10701, 10702}, {10801, 10803}, {11001, 11004}, {11101, 11101}, {11111, 11116},
    {11120, 11122}, {11201, 11203}, {11441, 11445}, {11460, 11462}, {11500, 11500},
    // shared with the client
    {26000, 26000}, {27000, 27003}, {27005, 27019}, {27041, 27042}, {27601, 27604}, {27900, 27904},
    {27921, 27922}, {27930, 27943}, {27945, 27945}, {57664, 57667}, {59393, 59393},
};

// Pairs a generated table's rows with the ranges of ids expected in it. The name only labels
// failure messages. Both spans are views over the generated arrays and the constant range lists.
struct Table {
    const char* name;
    std::span<const RcStringRow> rows;
    std::span<const IdRange> ids;
};

// Builds the two tables that every data test loops over. The wizard's generated rows are checked
// against kWizardIds, and the client's rows against kClientIds.
std::vector<Table> tables()
{
    return {
        {"client", {client_rc_rows, client_rc_row_count}, kClientIds},
        {"serverinit", {serverinit_rc_rows, serverinit_rc_row_count}, kWizardIds},
    };
}

// A linear search that returns the first row with the id, or nullptr when there is none. For an id
// that repeats, such as 27000 in the client table, only the first copy is returned.
const RcStringRow* find(std::span<const RcStringRow> rows, uint32_t id)
{
    for (const auto& row : rows)
        if (row.id == id)
            return &row;
    return nullptr;
}

// The printf conversions of a text in order ("%%" included); "?" marks a '%' that starts none
// of the allowed forms.
std::vector<std::string> conversions(const std::string& text)
{
    std::vector<std::string> out;
    // Each '%' yields exactly one entry, either the conversion or "?". So two texts with equal
    // lists use the same placeholders in the same order.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        // j starts just past the '%'. An optional precision is skipped as '.' plus digits: for
        // "%.2f", j goes to i+2 ('2') and stops at i+3 ('f').
        std::size_t j = i + 1;
        if (j < text.size() && text[j] == '.')
            while (++j < text.size() && text[j] >= '0' && text[j] <= '9') {
            }
        // Accepts s, d, u and f, or a second '%' only when it directly follows the first. A width
        // such as "%5s" stops at '5' and yields "?", and so does "%.1%".
        if (j < text.size() && std::strchr("sduf%", text[j]) && !(text[j] == '%' && j != i + 1)) {
            // Stores the whole conversion, e.g. "%.2f", and moves i to its last byte, so the
            // loop's ++i resumes after it. For "%%", this keeps the second '%' from starting a new
            // conversion.
            out.push_back(text.substr(i, j - i + 1));
            i = j;
        } else {
            // For an unknown form, i is left on the '%' and the scan resumes at the next byte.
            out.emplace_back("?");
        }
    }
    return out;
}

// Keeps empty fields: "a\t" gives {"a", ""} and "" gives {""}. So the result always has at least
// one element, and index 0 can be read without a size check.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0, pos;
    while ((pos = text.find(separator, start)) != std::string::npos) {
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

bool valid_utf8(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2,
        // 1110xxxx gives 3 and 11110xxx gives 4. A continuation byte, or any byte 0xF8 and above,
        // gives 0. For example, 0xC3 >> 5 is 6, so the length is 2.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // Also fails when the sequence would run past the end, as with a lone lead byte as the
        // last byte.
        if (n == 0 || i + n > s.size())
            return false;
        // Each following byte must have the form 10xxxxxx.
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

} // namespace

// Compares the sets in both directions, so both a missing id and an id that no range lists fail. A
// new text therefore needs a matching entry in kClientIds or kWizardIds. Duplicate rows collapse
// in the set, so repeats are checked in the OK/Cancel test instead.
TEST(RcTables, EveryIdThatAProgramUsesIsPresent)
{
    for (const auto& table : tables()) {
        std::set<uint32_t> present;
        for (const auto& row : table.rows)
            present.insert(row.id);
        std::set<uint32_t> wanted;
        for (const auto& range : table.ids)
            for (uint32_t id = range.first; id <= range.last; ++id)
                wanted.insert(id);
        for (uint32_t id : wanted)
            EXPECT_TRUE(present.count(id)) << table.name << " lacks id " << id;
        for (uint32_t id : present)
            EXPECT_TRUE(wanted.count(id)) << table.name << " has an id no one uses: " << id;
    }
}

// Row 0 must be the language-name row 26000. The ordering loop starts at i = 2, so it never
// compares row 0 with row 1. Row 1 may therefore hold an id below 26000, and from row 1 on, ids
// must not decrease.
TEST(RcTables, LanguageNamesComeFirstAndTheRestIsInIdOrder)
{
    for (const auto& table : tables()) {
        // Ensures rows[0] can be read and the ordering loop has at least one pair to compare.
        ASSERT_GE(table.rows.size(), 2u);
        EXPECT_EQ(table.rows[0].id, 26000u) << table.name;
        EXPECT_STREQ(table.rows[0].english, "English");
        EXPECT_STREQ(table.rows[0].hungarian, "Magyar");
        for (std::size_t i = 2; i < table.rows.size(); ++i)
            EXPECT_LE(table.rows[i - 1].id, table.rows[i].id) << table.name << " row " << i;
    }
}

// Counts ids in the client table only: 27000 and 27001 must occur exactly twice and every other id
// once. The text check that follows runs over both tables, so every copy of these two rows must
// read the same.
TEST(RcTables, OnlyOkAndCancelRepeatAndAlwaysWithTheSameTexts)
{
    std::map<uint32_t, int> seen;
    for (const auto& row : std::span<const RcStringRow>(client_rc_rows, client_rc_row_count))
        ++seen[row.id];
    for (const auto& [id, count] : seen) {
        EXPECT_EQ(count, id == 27000 || id == 27001 ? 2 : 1) << id;
    }
    for (const auto& table : tables())
        for (const auto& row : table.rows) {
            if (row.id == 27000) {
                EXPECT_STREQ(row.english, "OK");
                EXPECT_STREQ(row.hungarian, "Rendben");
            }
            if (row.id == 27001) {
                EXPECT_STREQ(row.english, "Cancel");
                EXPECT_STREQ(row.hungarian, "Mégse");
            }
        }
}

// The conversion lists are compared whole, order included, so "%s in %d" against "%d: %s" fails.
TEST(RcTables, BothLanguagesCarryTheSamePlaceholdersInOrder)
{
    for (const auto& table : tables())
        for (const auto& row : table.rows) {
            auto en = conversions(row.english);
            EXPECT_EQ(en, conversions(row.hungarian)) << table.name << " id " << row.id;
            // Checking the English list for "?" is enough, because the line above already requires
            // the Hungarian list to be equal.
            EXPECT_EQ(std::count(en.begin(), en.end(), "?"), 0) << table.name << " id " << row.id;
        }
}

TEST(RcTables, BothLanguagesHaveTheSameTextParts)
{
    for (const auto& table : tables())
        for (const auto& row : table.rows) {
            const std::string en = row.english, hu = row.hungarian;
            auto en_lines = split(en, '\n'), hu_lines = split(hu, '\n');
            // ASSERT ends the test at the first mismatch, because the indexing below assumes equal
            // line counts.
            ASSERT_EQ(en_lines.size(), hu_lines.size()) << table.name << " id " << row.id;
            // Only the first line of a command text may hold the shortcut, after one tab, and
            // the shortcut is the same key in both languages.
            auto en_menu = split(en_lines[0], '\t'), hu_menu = split(hu_lines[0], '\t');
            ASSERT_EQ(en_menu.size(), hu_menu.size()) << table.name << " id " << row.id;
            // A second tab on the first line would make a third part, which the menu-text form
            // does not allow.
            ASSERT_LE(en_menu.size(), 2u) << table.name << " id " << row.id;
            if (en_menu.size() == 2) {
                // The shortcut after the tab must be byte-identical in both languages, e.g.
                // "Ctrl+O".
                EXPECT_EQ(en_menu[1], hu_menu[1]) << table.name << " id " << row.id;
            }
            // Lines after the first are plain text and may hold no tab in either language.
            for (std::size_t i = 1; i < en_lines.size(); ++i) {
                EXPECT_EQ(en_lines[i].find('\t'), std::string::npos) << table.name << " id " << row.id;
                EXPECT_EQ(hu_lines[i].find('\t'), std::string::npos) << table.name << " id " << row.id;
            }
            // An accelerator marker in the menu part of one language has one in the other.
            EXPECT_EQ(en_menu[0].find('&') != std::string::npos, hu_menu[0].find('&') != std::string::npos)
                    << table.name << " id " << row.id;
        }
}

TEST(RcTables, TextsAreNonEmptyUtf8)
{
    for (const auto& table : tables())
        for (const auto& row : table.rows) {
            // ASSERT stops the test on a null pointer before the string checks below would read
            // through it.
            ASSERT_NE(row.english, nullptr);
            ASSERT_NE(row.hungarian, nullptr);
            EXPECT_STRNE(row.english, "") << table.name << " id " << row.id;
            EXPECT_STRNE(row.hungarian, "") << table.name << " id " << row.id;
            EXPECT_TRUE(valid_utf8(row.english)) << table.name << " id " << row.id;
            EXPECT_TRUE(valid_utf8(row.hungarian)) << table.name << " id " << row.id;
        }
}

// Every wizard row outside its own 6000–6078 block must exist in the client table, with identical
// texts in both languages. find returns the client's first copy, so for repeated ids only that
// copy is compared.
TEST(RcTables, SharedRowsOfTheWizardEqualTheClientRows)
{
    std::span<const RcStringRow> client(client_rc_rows, client_rc_row_count);
    for (const auto& row : std::span<const RcStringRow>(serverinit_rc_rows, serverinit_rc_row_count)) {
        if (row.id >= 6000 && row.id <= 6078)
            continue;
        const RcStringRow* other = find(client, row.id);
        ASSERT_NE(other, nullptr) << row.id;
        EXPECT_STREQ(row.english, other->english) << row.id;
        EXPECT_STREQ(row.hungarian, other->hungarian) << row.id;
    }
}

// The wizard's texts describe this platform: its service manager, settings and firewall, never
// another system's service database, registry or control panel.
TEST(RcTables, WizardTextsSpeakOfThisPlatform)
{
    // Matching uses strstr, which is case-sensitive and finds plain substrings. An entry is caught
    // inside longer words too, but a differently capitalized spelling is not.
    const char* foreign[] = {"Windows", "registry", "Control Panel", "ServicesActive", "HKEY_",
                             "rendszerleíró", "Vezérlőpult"};
    for (const auto& row : std::span<const RcStringRow>(serverinit_rc_rows, serverinit_rc_row_count))
        for (const char* word : foreign) {
            EXPECT_EQ(std::strstr(row.english, word), nullptr) << row.id << " (English) holds " << word;
            EXPECT_EQ(std::strstr(row.hungarian, word), nullptr) << row.id << " (Hungarian) holds " << word;
        }
}

// Misspellings found in the tables once stay out of every text of both programs, in either
// language (a whole word, so that longer words that hold the letters are not caught).
TEST(RcTables, TextsHoldNoKnownMisspelling)
{
    struct Case {
        const char* wrong;
        const char* right;
    };
    const Case cases[] = {
        {"sytem", "system"},
    };
    // Tries each occurrence, moving one byte past a rejected hit. It accepts a hit whose
    // neighbours are text edges or non-letters: "the sytem." is caught, but "sytems" is not,
    // because 's' follows.
    auto holds_word = [](const std::string& text, const std::string& word) {
        // The cast to unsigned char is needed because std::isalpha on a negative char value is
        // undefined.
        auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
        for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            if ((at == 0 || !letter(text[at - 1])) &&
                (at + word.size() == text.size() || !letter(text[at + word.size()])))
                return true;
        return false;
    };
    for (const auto& table : tables())
        for (const auto& row : table.rows)
            for (const Case& c : cases) {
                EXPECT_FALSE(holds_word(row.english, c.wrong))
                    << table.name << " id " << row.id << " (English) writes \"" << c.wrong << "\" for \"" << c.right << "\"";
                EXPECT_FALSE(holds_word(row.hungarian, c.wrong))
                    << table.name << " id " << row.id << " (Hungarian) writes \"" << c.wrong << "\" for \"" << c.right << "\"";
            }
}

// Texts with quotes, backslashes, line breaks, tabs and non-ASCII letters come through the
// generator byte for byte.
TEST(RcTables, TextsSurviveGenerationExactly)
{
    struct Case {
        std::span<const RcStringRow> rows;
        uint32_t id;
        const char* english;
        const char* hungarian; // null: not checked
    };
    std::span<const RcStringRow> client(client_rc_rows, client_rc_row_count);
    std::span<const RcStringRow> wizard(serverinit_rc_rows, serverinit_rc_row_count);
    // The cases cover an embedded quoted placeholder with line breaks (27901), a long text ending
    // in a space (27292), a text that is a single space (26852), and single and double quotes
    // together (6071).
    const Case cases[] = {
        {client, 10101, "Operation failed", nullptr},
        {client, 26232, "Login error.", nullptr},
        {client, 27901, "The file\n\"%s\"\nalready exist. Overwrite?", "A fájl\n\"%s\"\nmár létezik. Felülírja?"},
        {client, 27292,
         "With write-right users can rename, delete or move the pack. With read-right they can only download "
         "the pack to their PC. Otherwise they will see no sign of the pack's existence. ",
         nullptr},
        {client, 26852, " ", " "},
        {wizard, 6071,
         "The settings folder '%s' already contains data that may indicate earlier initialization of the "
         "OsmundelServer application. If you want to continue the steps of the OsmundelServerInit application, "
         "you need to remove the values \"Port\" and \"PrimaryContainer\" from that folder.",
         nullptr},
        {wizard, 6063, "Your password has to be at least %d characters long.", nullptr},
        {wizard, 6056, "< Back", "< Vissza"},
    };
    for (const auto& c : cases) {
        // ASSERT ends the test here, because the comparisons below dereference row.
        const RcStringRow* row = find(c.rows, c.id);
        ASSERT_NE(row, nullptr) << c.id;
        EXPECT_STREQ(row->english, c.english) << c.id;
        if (c.hungarian) {
            EXPECT_STREQ(row->hungarian, c.hungarian) << c.id;
        }
    }
    const RcStringRow* new_dir = find(client, 20206);
    ASSERT_NE(new_dir, nullptr);
    // rfind with start 0 can only match at position 0, so this checks that the text begins with
    // the menu line, its tab-separated shortcut and a line break.
    EXPECT_EQ(std::string(new_dir->english).rfind("New &directory\tCtrl+D\n", 0), 0u);
}

// The generator itself, run on small tables.
class RcGen : public ::testing::Test {
protected:
    // A member of the fixture, so each TEST_F gets its own TempDir object to hold t.tsv and t.cpp.
    TempDir dir;

    // Writes the table and runs the generator with the input path, the output path and the prefix
    // demo, returning its exit status. 2>&1 merges the error messages into output so the tests can
    // search them. The prefix becomes the demo_rc_rows and demo_rc_row_count names checked below.
    int run(const std::string& table, std::string* output)
    {
        write_file_text(dir / "t.tsv", table);
        return run_command("'" OSM_RCGEN_PATH "' '" + (dir / "t.tsv").string() + "' '" + (dir / "t.cpp").string()
                        + "' demo 2>&1",
                output);
    }
};

// Each malformed table must make the generator exit with 1 and print the problem with the input
// file named ("t.tsv:"). It must also leave neither t.cpp nor the t.cpp.tmp working file behind.
TEST_F(RcGen, RefusesMalformedTablesAndWritesNothing)
{
    struct Case {
        const char* table;
        const char* message;
    };
    // The cases cover: column counts, ids with letters, a sign, 4294967296 (2^32, one past the
    // 32-bit range) or nothing, and an unknown or trailing escape. They also cover placeholders
    // differing in kind, order, precision and count, and unsupported '%' forms. The rest are
    // mismatched line or tab layouts, a repeated id with other texts, bad UTF-8, a raw carriage
    // return, and a file with no rows.
    const Case cases[] = {
        {"1\tOne\n", "3 tab-separated columns"},
        {"1\tOne\tEgy\tExtra\n", "3 tab-separated columns"},
        {"1a\tOne\tEgy\n", "id is not"},
        {"-1\tOne\tEgy\n", "id is not"},
        {"4294967296\tOne\tEgy\n", "id is not"},
        {"\tOne\tEgy\n", "id is not"},
        {"1\tOne\\r\tEgy\\r\n", "unknown escape"},
        {"1\tOne\\\tEgy\n", "backslash at the end"},
        {"1\tFile %s\tFájl %d\n", "placeholders differ"},
        {"1\t%s in %d\t%d: %s\n", "placeholders differ"},
        {"1\t%.1f MB\t%.2f MB\n", "placeholders differ"},
        {"1\tName %s\tNév\n", "placeholders differ"},
        {"1\t100%\t100%\n", "'%'"},
        {"1\t%5s\t%5s\n", "'%'"},
        {"1\t&Open\\tCtrl+O\\nOpen\t&Megnyitás\\tCtrl+O\n", "line breaks"},
        {"1\t&Open\\tCtrl+O\t&Megnyitás Ctrl+O\n", "line breaks"},
        {"1\tOne\tEgy\n1\tOne\tEgyes\n", "different texts"},
        {"1\tOne\t\xC3\n", "UTF-8"},
        {"1\tOne\t\xC0\xAF\n", "UTF-8"},
        {"1\tOne\t\xED\xA0\x80\n", "UTF-8"},
        {"1\tOne\rTwo\tEgy\n", "control character"},
        {"# only a comment\n\n", "no rows"},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(run(c.table, &output), 1) << c.table;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.table << " gave: " << output;
        EXPECT_NE(output.find("t.tsv:"), std::string::npos) << output;
        EXPECT_FALSE(std::filesystem::exists(dir / "t.cpp")) << c.table;
        EXPECT_FALSE(std::filesystem::exists(dir / "t.cpp.tmp")) << c.table;
    }
}

// The table uses CRLF endings plus a comment and a blank line, neither of which yields a row. The
// two 27000 rows with equal texts are accepted and both kept, so the count is 5: 26000, 7, 8 and
// 27000 twice.
TEST_F(RcGen, WritesEscapedLiteralsAndTheRowCount)
{
    std::string output;
    ASSERT_EQ(run("# comment\r\n"
                  "\r\n"
                  "26000\tEnglish\tMagyar\r\n"
                  "7\tSay \"hi\" \\\\ %s%%\\n\tMondd: \"szia\" \\\\ %s%%\\n\n"
                  "8\t&Open\\tCtrl+O\\nOpen a file\\nOpen\t&Megnyitás\\tCtrl+O\\nFájl megnyitása\\nMegnyitás\n"
                  "27000\tOK\tRendben\n"
                  "27000\tOK\tRendben\n",
                      &output),
            0)
            << output;
    const std::string cpp = read_file_text(dir / "t.cpp");
    EXPECT_NE(cpp.find("extern const RcStringRow demo_rc_rows[] = {"), std::string::npos) << cpp;
    EXPECT_NE(cpp.find("extern const std::size_t demo_rc_row_count = 5;"), std::string::npos) << cpp;
    EXPECT_NE(cpp.find(R"({26000u, "English", "Magyar"},)"), std::string::npos) << cpp;
    // Each table escape is read and written back as the matching C escape: the escaped backslash
    // pair stays one escaped backslash, quotes get a backslash, and %% passes unchanged.
    EXPECT_NE(cpp.find(R"({7u, "Say \"hi\" \\ %s%%\n", "Mondd: \"szia\" \\ %s%%\n"},)"), std::string::npos) << cpp;
    // Non-ASCII bytes are written as three-digit octal escapes: "á" is C3 A1.
    EXPECT_NE(cpp.find(R"("&Megnyit\303\241s\tCtrl+O\nF\303\241jl megnyit\303\241sa\nMegnyit\303\241s")"),
            std::string::npos)
            << cpp;
    EXPECT_LT(cpp.find("26000u"), cpp.find("7u")); // rows keep the file's order
}
