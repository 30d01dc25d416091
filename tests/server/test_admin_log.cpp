// The event log without a server: the day files of the server's log (escaping, one line per
// entry, date ranges) and the client's conversion of a "logfile" document into the viewer's
// four-column text file.
#include "RecordingUiHooks.h"
#include "Sys/SysError.h"
#include "Sys/SysTime.h"
#include "TestSupport.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "server/EventLog.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

// Parses the ISO time text into a SysTime. The return value of time_parse is not checked, so every
// literal passed here must be well formed.
SysTime at(const char* text)
{
    SysTime t;
    time_parse(text, &t);
    return t;
}

// Reads the whole file in binary mode, so the line breaks are counted exactly as they were
// written. A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Each field is checked twice. First its escaped form must hold no tab, line feed or carriage
// return and must unescape to the same bytes. Then it goes through a whole line as both the text
// and the login name. The literal backslash-t, the trailing backslash and the empty field make
// sure a backslash that is data is kept apart from the escape sequences.
TEST(EventLogFile, FieldsWithTabsAndLineBreaksStayOneLineAndReadBack)
{
    const char* fields[] = {"plain", "tab\there", "line\nbreak", "cr\rhere", "back\\slash", "\\t literal", "", "end\\"};
    for (const char* f : fields) {
        SCOPED_TRACE(f);
        std::string e = server::escape_log_field(f);
        EXPECT_EQ(e.find('\t'), std::string::npos);
        EXPECT_EQ(e.find('\n'), std::string::npos);
        EXPECT_EQ(e.find('\r'), std::string::npos);
        EXPECT_EQ(server::unescape_log_field(e), f);

        server::LogEvent ev;
        ev.time = at("2026-03-04T05:06:07Z");
        ev.ledrin_id = "Osmundel";
        ev.user_id = "u1";
        ev.command = "new_pack";
        ev.text = f;
        ev.user_login_name = f;
        // A nonzero error value checks that the number survives the round trip, not just a
        // default.
        ev.error = 11441;
        std::string line = server::format_log_line(ev);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        server::LogEvent back;
        ASSERT_TRUE(server::parse_log_line(line, &back));
        EXPECT_EQ(back.text, f);
        EXPECT_EQ(back.user_login_name, f);
        EXPECT_EQ(back.command, "new_pack");
        EXPECT_EQ(back.error, 11441);
        // The times are compared with time_compare, not member by member, so both must parse to
        // the same instant.
        EXPECT_EQ(time_compare(&back.time, &ev.time), 0);
    }
    server::LogEvent ignored;
    // These lines must be refused: an empty line, a line with no tabs, a valid time with too few
    // fields, and enough tabs behind a time that does not parse.
    for (const char* bad : {"", "not a line", "2026-03-04T05:06:07Z\ta\tb", "garbage\t\t\t\t\t\t\t\t\t"})
        EXPECT_FALSE(server::parse_log_line(bad, &ignored)) << bad;
}

// Four entries lie on either side of two midnights. Entry a is one second before 2 January, b is
// exactly at its start, and d is one second into 3 January. So the day each entry is filed under
// comes from its own UTC date.
TEST(EventLogFile, EntriesAreKeptPerDayAndReadByDateRange)
{
    TempDir dir;
    server::EventLog log;
    ASSERT_EQ(log.open((dir.path() / "events").string(), 100000), 0);
    struct Entry {
        const char* when;
        const char* user;
    } entries[] = {
        {"2026-01-01T23:59:59Z", "a"}, {"2026-01-02T00:00:00Z", "b"}, {"2026-01-02T12:00:00Z", "c"},
        {"2026-01-03T00:00:01Z", "d"},
    };
    for (const Entry& e : entries) {
        server::LogEvent ev;
        ev.time = at(e.when);
        ev.user_id = e.user;
        ev.command = "ping";
        // The line break in the text must be escaped. Otherwise the day file below would count
        // more lines than entries.
        ev.text = "two\nlines";
        ASSERT_EQ(log.record(ev), 0) << get_error_code();
    }
    // One file per day, one line per entry.
    std::string day2 = read_all(dir.path() / "events/events-2026-01-02.log");
    // Only b and c fall on 2 January, so its file ends with exactly two line breaks.
    EXPECT_EQ(std::count(day2.begin(), day2.end(), '\n'), 2);

    // The bounds are compared by day, not by instant. From 2 January 00:00 to the same instant
    // still returns c at 12:00. A reversed range, or a range before every day file, returns
    // nothing. The users string also fixes the order, earliest first.
    struct Range {
        const char *from, *to, *users;
    } ranges[] = {
        {"2026-01-02T00:00:00Z", "2026-01-02T00:00:00Z", "bc"},
        {"2026-01-01T00:00:00Z", "2026-01-03T00:00:00Z", "abcd"},
        {"2026-01-03T00:00:00Z", "2026-01-01T00:00:00Z", ""},
        {"2025-12-01T00:00:00Z", "2025-12-31T00:00:00Z", ""},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(std::string(r.from) + " .. " + r.to);
        std::vector<server::LogEvent> got;
        // There is no filter, and the cap of 100 is above the four entries, so every entry in
        // range comes back.
        ASSERT_EQ(log.query(at(r.from), at(r.to), nullptr, 100, &got), 0);
        std::string users;
        for (const auto& e : got) {
            users += e.user_id;
            EXPECT_EQ(e.text, "two\nlines");
        }
        EXPECT_EQ(users, r.users);
    }
    // The filter and the cap.
    std::vector<server::LogEvent> got;
    // The filter drops b and the cap of 2 stops after a and c, so d is never returned even though
    // it is in range.
    ASSERT_EQ(log.query(at("2026-01-01T00:00:00Z"), at("2026-01-03T00:00:00Z"),
                        [](const server::LogEvent& e) { return e.user_id != "b"; }, 2, &got),
              0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].user_id, "a");
    EXPECT_EQ(got[1].user_id, "c");

    // A line cut short (a crash while it was written) is skipped; the others still read.
    std::ofstream(dir.path() / "events/events-2026-01-03.log", std::ios::app) << "2026-01-03T01:00:00Z\tcut";
    // The appended tail has no line break and only two fields, so parse_log_line refuses it and d
    // is the only entry left. The result has one element although got held two before, so query
    // replaces its output rather than appending to it.
    ASSERT_EQ(log.query(at("2026-01-03T00:00:00Z"), at("2026-01-03T00:00:00Z"), nullptr, 100, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].user_id, "d");
}

// Opening with a limit of 30 removes a day file from the year 2000. A file not named like a day
// file stays, even in the same directory.
TEST(EventLogFile, OldDayFilesAreDeletedWhenTheLogOpens)
{
    TempDir dir;
    fs::create_directories(dir.path() / "events");
    std::ofstream(dir.path() / "events/events-2000-01-01.log") << "x\n";
    std::ofstream(dir.path() / "events/other.txt") << "x\n";
    server::EventLog log;
    ASSERT_EQ(log.open((dir.path() / "events").string(), 30), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "events/events-2000-01-01.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "events/other.txt"));
}

// ---- The client's text file ---------------------------------------------------------------------

class LogTextTest : public ::testing::Test {
protected:
    // The installed resource table is saved first, so TearDown can put it back for the tests that
    // follow. Language 0 fixes which texts rc_text_utf8 returns for the expected columns.
    void SetUp() override
    {
        saved_ = rc_installed_table();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        doc_.create_h0("logfile");
        // u1 has a full name and u2 has an empty one. This sets the two user-column forms, login
        // (name) and the login alone.
        add_user("u1", "alice", "Alice Example");
        add_user("u2", "bob", "");
    }
    void TearDown() override { rc_install_table(saved_.rows, saved_.count); }

    // The set_text_h0 calls use the same path as the append, so they fill the user element just
    // appended.
    void add_user(const char* id, const char* login, const char* name)
    {
        doc_.append_h0("logfile/users/user");
        doc_.set_text_h0("logfile/users/user/user_id", id);
        doc_.set_text_h0("logfile/users/user/user_login_name", login);
        doc_.set_text_h0("logfile/users/user/user_name", name);
    }

    // Each member is written to the log child element of the same name. tc and e are always
    // written; dl is written only when it is nonempty.
    struct Event {
        const char *u, *m, *ul, *dl;
        std::string t;
        unsigned tc;
        int e;
    };
    void add(const Event& ev)
    {
        doc_.append_h0("logfile/log");
        // Every event carries the same time, so the first column is the same d_text on every line.
        doc_.set_text_h0("logfile/log/d", "2026-05-06T07:08:09Z");
        doc_.set_text_h0("logfile/log/u", ev.u);
        doc_.set_text_h0("logfile/log/m", ev.m);
        doc_.set_text_h0("logfile/log/ul", ev.ul);
        // An empty dl leaves the element out entirely, which is different from writing it empty.
        if (*ev.dl)
            doc_.set_text_h0("logfile/log/dl", ev.dl);
        doc_.set_text_h0("logfile/log/t", ev.t.c_str());
        doc_.set_uint_h0("logfile/log/tc", ev.tc);
        doc_.set_int_h0("logfile/log/e", ev.e);
    }

    static std::string t(uint32_t id) { return rc_text_utf8(id); }

    TempDir dir_;
    xml doc_;
    RcTableView saved_{};
};

TEST_F(LogTextTest, EachEventIsOneLineOfFourColumns)
{
    // The dl value is formatted without conversion to local time, as the action column shows it.
    // The event time d is converted to local time first, as the first column shows it.
    SysTime dl = at("2026-05-06T09:10:00Z");
    char dl_text[64];
    time_format(&dl, dl_text, "date shorttime");
    SysTime d = at("2026-05-06T07:08:09Z");
    time_to_local(&d);
    char d_text[64];
    time_format(&d, d_text, "date time");

    // The user column shows the login name for a known id, and the id itself for an unknown one,
    // even when a login name is given. When the user id is empty, the login name is shown instead.
    // The status column is the resource text of e; a ban instead shows "User banned".
    struct Case {
        const char* what;
        Event ev;
        // For the action column, text that matches a ban or a folded count is shown as the server
        // wrote it, with the ban capitalised. Text that only resembles one follows the command
        // after ": ". Tab, line break and backslash come out escaped, and the killed-session text
        // leaves the column empty.
        std::string user, action, status;
    } cases[] = {
        {"known user with login name and local time",
         {"u1", "new_pack", "alice", "2026-05-06T09:10:00Z", "", 0, 0},
         "alice (Alice Example)",
         t(26697) + " (" + t(26712) + "=\"alice\", " + t(26713) + "=\"" + dl_text + "\")",
         t(0)},
        {"local time only", {"u2", "login", "", "2026-05-06T09:10:00Z", "", 0, 11120}, "bob",
         t(26683) + " (" + t(26713) + "=\"" + dl_text + "\")", t(11120)},
        {"login name only", {"u2", "logout", "bob", "", "", 0, 0}, "bob", t(26684) + " (" + t(26712) + "=\"bob\")", t(0)},
        {"a ping", {"u2", "ping", "", "", "", 0, 0}, "bob", t(26707), t(0)},
        {"unknown user id and unlisted command", {"x9", "no_such_command", "zed", "", "", 0, 11001}, "x9",
         t(26711) + " \"no_such_command\"", t(11001)},
        {"free text", {"u1", "", "", "", "Backup finished", 0, 0}, "alice (Alice Example)", "Backup finished", t(0)},
        {"text id when the text is empty", {"u1", "", "", "", "", 26709, 0}, "alice (Alice Example)", t(26709), t(0)},
        {"a killed session is not written", {"u1", "", "", "", "The session was killed", 0, 0}, "alice (Alice Example)",
         "", t(0)},
        {"tab and line break in the text are escaped", {"u1", "", "", "", "a\tb\nc\\d", 0, 11101},
         "alice (Alice Example)", "a\\tb\\nc\\\\d", t(11101)},
        // Refused logins carry no user id: the login name they tried names them.
        {"a refused login by the name it tried", {"", "login", "bob", "2026-05-06T09:10:00Z", "", 0, 11120}, "bob",
         t(26683) + " (" + t(26712) + "=\"bob\", " + t(26713) + "=\"" + dl_text + "\")", t(11120)},
        {"a refused login of a name nobody has", {"", "login", "nobody", "", "", 0, 11120}, "nobody",
         t(26683) + " (" + t(26712) + "=\"nobody\")", t(11120)},
        // The server's texts of a ban and of folded counts, as it writes them.
        {"a ban", {"", "login", "bob", "", "banned after 3 wrong passwords in a row, the last from 127.0.0.1", 0, 11120},
         "bob", "Banned after 3 wrong passwords in a row, the last from 127.0.0.1", "User banned"},
        {"refused logins folded into a count", {"", "login", "", "", "2 more refused logins from 127.0.0.1 in 31 s", 0, 11120},
         "", "2 more refused logins from 127.0.0.1 in 31 s", t(11120)},
        {"refused requests folded into a count", {"", "", "", "", "15 more refused requests from ::1 in 60 s", 0, 11202},
         "", "15 more refused requests from ::1 in 60 s", t(11202)},
        // Texts that only look like them stay as they came, after the command.
        {"a ban without its address", {"", "login", "bob", "", "banned after 3 wrong passwords in a row, the last from ", 0, 11120},
         "bob", t(26683) + " (" + t(26712) + "=\"bob\"): banned after 3 wrong passwords in a row, the last from ", t(11120)},
        {"a count that is no number", {"", "login", "", "", "x more refused logins from 127.0.0.1 in 31 s", 0, 11120},
         "", t(26683) + ": x more refused logins from 127.0.0.1 in 31 s", t(11120)},
        {"a count with more after it", {"", "login", "", "", "2 more refused logins from 127.0.0.1 in 31 s\tor 3", 0, 11120},
         "", t(26683) + ": 2 more refused logins from 127.0.0.1 in 31 s\\tor 3", t(11120)},
        {"an address too long to be one", {"", "", "", "", "2 more refused requests from " + std::string(300, 'a') + " in 1 s", 0, 11202},
         "", "2 more refused requests from " + std::string(300, 'a') + " in 1 s", t(11202)},
    };
    // The events are appended in case order. Line i of the file is compared with case i, so the
    // writer must keep that order.
    for (const Case& c : cases)
        add(c.ev);
    // The "sub" directory does not exist yet, so the writer has to create it.
    fs::path out = dir_.path() / "sub/log.txt";
    ASSERT_EQ(DataMan::write_log_text(doc_, utf8_to_u16(out.string()).c_str()), 0) << get_error_code();
    std::string all = read_all(out);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // Every line, the last one included, must end with a line break. A tail without one fails the
    // assertion here.
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "every line ends with a line break";
        lines.push_back(all.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lines[i], std::string(d_text) + "\t" + c.user + "\t" + c.action + "\t" + c.status);
    }
}

// A path below a regular file cannot be created, so the call returns 1 and sets err::CREATE. An
// existing file is overwritten, not appended to. A logfile with no log elements gives a file of
// zero bytes, with no header line.
TEST_F(LogTextTest, AFileThatCannotBeCreatedFailsAndAnExistingOneIsReplaced)
{
    add({"u1", "login", "", "", "", 0, 0});
    fs::path blocked = dir_.path() / "a-file";
    std::ofstream(blocked) << "x";
    EXPECT_EQ(DataMan::write_log_text(doc_, utf8_to_u16((blocked / "log.txt").string()).c_str()), 1);
    EXPECT_EQ(get_error_code(), err::CREATE);
    // An existing result is replaced.
    fs::path out = dir_.path() / "log.txt";
    std::ofstream(out) << "old content\n";
    ASSERT_EQ(DataMan::write_log_text(doc_, utf8_to_u16(out.string()).c_str()), 0);
    EXPECT_EQ(read_all(out).find("old content"), std::string::npos);
    // No events: an empty file.
    xml empty;
    empty.create_h0("logfile");
    ASSERT_EQ(DataMan::write_log_text(empty, utf8_to_u16(out.string()).c_str()), 0);
    EXPECT_EQ(fs::file_size(out), 0u);
}

} // namespace
