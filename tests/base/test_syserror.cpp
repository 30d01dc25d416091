/*
 * Tests the per-thread error code and the trace log built on it. Each trace test opens a fresh
 * file through TraceFile, writes entries with trace, trace_error or fatal_error, then reads the
 * whole file back. It splits the text with entries and checks each line's time stamp with stamped.
 * Opening a trace file writes a rule of dashes, and every entry begins with a newline, a stamp and
 * the bracketed name; error entries also carry the thread's current code. Several tests reset the
 * code at the end, since it stays set on the main thread for later tests.
 */
#include "Sys/SysError.h"
#include "Sys/SysTime.h"
#include "TestSupport.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The header that trace_open writes is a newline followed by 79 dashes, 80 characters in all;
// entries() expects the text to start with exactly this.
const std::string RULE = "\n" + std::string(79, '-');

// Opens a fresh trace file in a temporary folder for one test.
class TraceFile {
public:
    // Members are built in declaration order, so dir_ exists before path_ is made from it, and the
    // file is opened only once both are ready.
    TraceFile() : path_(dir_ / "Trace.log") { trace_open(path_.c_str(), "w"); }
    // The destructor body runs before dir_ is destroyed, so tracing is handed back before its
    // folder is removed.
    ~TraceFile() { restore_test_trace(); }
    std::string text() const { return read_file_text(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

// The entries after the rule, split at the newlines that begin them.
std::vector<std::string> entries(const std::string& text)
{
    // EXPECT rather than ASSERT lets the split go on after a bad header, so one run can report
    // several mismatches.
    EXPECT_EQ(text.substr(0, RULE.size()), RULE);
    std::vector<std::string> out;
    std::string rest = text.substr(RULE.size());
    std::size_t pos = 0;
    // Each entry runs from a newline to the next one. For example, rest "\nA\nB" gives pos 0, next
    // 2 and entry "A", then pos 2, next npos and entry "B"; a trailing newline would yield an
    // empty last entry.
    while (pos < rest.size()) {
        EXPECT_EQ(rest[pos], '\n');
        std::size_t next = rest.find('\n', pos + 1);
        out.push_back(rest.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        pos = next == std::string::npos ? rest.size() : next;
    }
    return out;
}

// True when line is a time stamp "hh:ii:ss.ccc" followed by rest.
bool stamped(const std::string& line, const std::string& rest)
{
    // Each '0' in form accepts any digit and every other character must match exactly, so
    // "13:05:09.123" passes and "13-05-09.123" fails; the text after the first 12 characters must
    // equal rest.
    const char* form = "00:00:00.000";
    if (line.size() < 12)
        return false;
    for (int i = 0; i < 12; ++i)
        if (form[i] == '0' ? !char_is_digit(line[i]) : line[i] != form[i])
            return false;
    return line.substr(12) == rest;
}

} // namespace

// Copying, parsing, formatting and tracing all succeed here, and none of them may reset a code set
// earlier, so a caller can still read it after further work.
TEST(ErrorCode, SuccessDoesNotClearTheCode)
{
    TraceFile file;
    EXPECT_EQ(set_error_code(err::NOT_EXIST), err::NOT_EXIST);
    char buf[16];
    str_safe_copy(buf, sizeof buf, "ok");
    SysTime t;
    time_parse("2024-01-15", &t);
    format_int(5, buf, sizeof buf);
    trace_error("ErrorCode", "traced"); // tracing never changes the code either
    EXPECT_EQ(get_error_code(), err::NOT_EXIST);
    // Resets this thread's code so later tests on the main thread start from OK.
    set_error_code(err::OK);
}

TEST(ErrorCode, IsKeptPerThread)
{
    // The code is per thread: a new thread starts at 0, its change stays on that thread, and the
    // main thread keeps BAD_PARAMETER afterwards.
    set_error_code(err::BAD_PARAMETER);
    int seen_at_start = -1, seen_after = -1;
    std::thread other([&] {
        seen_at_start = get_error_code();
        set_error_code(err::OPEN);
        seen_after = get_error_code();
    });
    other.join();
    EXPECT_EQ(seen_at_start, 0);
    EXPECT_EQ(seen_after, err::OPEN);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST(TraceLog, EntryFormat)
{
    TraceFile file;
    set_error_code(err::OPEN);
    SysTime before;
    time_now(&before);
    // The code set above is appended as last_error to error entries only, here 10304 for
    // err::OPEN; plain trace entries carry no code, and a null name prints as one space between
    // the brackets.
    trace_error("CommMan::message", "send failed after %d bytes to %s", 42, "host");
    trace("Info", "plain %s", "entry");
    trace_error(nullptr, "no name");
    std::string text = file.text();
    EXPECT_NE(text.back(), '\n'); // the newline that ends an entry waits for the next one
    std::vector<std::string> lines = entries(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(stamped(lines[0], " [CommMan::message] :ERROR: send failed after 42 bytes to host (last_error=10304)"))
        << lines[0];
    EXPECT_TRUE(stamped(lines[1], " [Info] plain entry")) << lines[1];
    EXPECT_TRUE(stamped(lines[2], " [ ] :ERROR: no name (last_error=10304)")) << lines[2];

    // The stamp is the UTC time of day (no conversion to local time).
    SysTimeParts now;
    time_to_parts(&before, &now);
    // Seconds of the day come from the hh, ii and ss fields. Adding 86400 before the modulo keeps
    // diff non-negative across midnight: traced 2 and expected 86398 give diff 4.
    int traced = std::stoi(lines[0].substr(0, 2)) * 3600 + std::stoi(lines[0].substr(3, 2)) * 60 + std::stoi(lines[0].substr(6, 2));
    int expected = now.hour * 3600 + now.minute * 60 + now.second;
    int diff = (traced - expected + 86400) % 86400;
    EXPECT_LE(diff, 5);
    set_error_code(0);
}

TEST(TraceLog, FormatEndingInNewlineStartsTheNextEntryWithoutBlankLine)
{
    TraceFile file;
    trace("A", "first\n");
    trace("B", "second");
    trace_error("C", "third\n");
    trace("D", "fourth");
    std::string text = file.text();
    // A message that ends in a newline adds no second newline before the next entry. For
    // trace_error the code then lands on a line of its own, so four calls give five entries.
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
    std::vector<std::string> lines = entries(text);
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_NE(lines[0].find("[A] first"), std::string::npos);
    EXPECT_NE(lines[1].find("[B] second"), std::string::npos);
    EXPECT_NE(lines[2].find("[C] :ERROR: third"), std::string::npos);
    EXPECT_EQ(lines[3].rfind(" (last_error=", 0), 0u); // the code follows the message's newline
    EXPECT_NE(lines[4].find("[D] fourth"), std::string::npos);
}

TEST(TraceLog, ReopenWithModeWEmptiesTheFile)
{
    TraceFile file;
    trace("A", "old entry");
    // Reopening with "w" truncates the file and writes only the rule, so earlier entries are gone.
    trace_open(file.path().c_str(), "w");
    EXPECT_EQ(file.text(), RULE);
    trace("B", "new");
    std::vector<std::string> lines = entries(file.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[B] new"), std::string::npos);

    trace_open(file.path().c_str(), "a"); // appending adds a second rule
    // The file ends with the rule because no entry follows the reopen.
    EXPECT_EQ(file.text().substr(file.text().size() - RULE.size()), RULE);
}

TEST(TraceLog, WithoutAnOpenFileWritesTraceLogInTheCurrentFolder)
{
    TempDir dir;
    char old_dir[4096];
    ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    // A null path leaves no trace file open, so the next entry creates trace.log in the current
    // folder; the test first moves into a temporary folder for that reason. The second null open
    // closes that file so its text can be read whole.
    trace_open(nullptr);
    set_error_code(err::CREATE);
    trace_error("Lonely", "entry");
    trace_open(nullptr);
    std::string text = read_file_text(dir / "trace.log");
    ASSERT_EQ(chdir(old_dir), 0);
    ASSERT_FALSE(text.empty());
    // A file made on demand gets no rule and starts directly with the entry's own newline.
    EXPECT_EQ(text[0], '\n');
    EXPECT_TRUE(stamped(text.substr(1), " [Lonely] :ERROR: entry (last_error=10305)")) << text;

    // A file that cannot be opened drops entries silently and leaves the code alone.
    set_error_code(err::SEEK);
    // Opening a path under missing folders fails. Even with a writable current folder, the
    // following entry is dropped and SEEK stays set.
    trace_open((dir / "missing" / "folder" / "x.log").c_str(), "w");
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    trace_error("Dropped", "nowhere");
    ASSERT_EQ(chdir(old_dir), 0);
    EXPECT_EQ(get_error_code(), err::SEEK);
    restore_test_trace();
    set_error_code(0);
}

TEST(TraceLog, AFullFileIsMovedAsideAndOnlyAFewOldOnesAreKept)
{
    TraceFile file;
    // The limit is 4096 bytes with three old files kept. 400 entries of more than 100 bytes each,
    // over 40000 bytes in all, force many moves, so the oldest files must be dropped rather than
    // numbered .4 and up.
    trace_rotate(4096, 3);
    const std::string filler(80, 'x');
    for (int i = 0; i < 400; ++i)
        trace("Rotate", "entry %03d %s", i, filler.c_str());
    // Resets the rotation settings so they do not carry over into later tests.
    trace_rotate(0, 0);
    auto old = [&](int n) { return std::filesystem::path(file.path().string() + "." + std::to_string(n)); };
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(std::filesystem::exists(old(n))) << n;
    EXPECT_FALSE(std::filesystem::exists(old(4))) << "at most three old files";
    for (const auto& p : {file.path(), old(1), old(2), old(3)})
        EXPECT_LE(std::filesystem::file_size(p), 4096u + 200u) << p;
    // The newest entries are in the open file, the ones before them in .1, older ones in .2.
    EXPECT_NE(file.text().find("entry 399"), std::string::npos);
    // Reads the number after the first "entry " in a file, which is that file's oldest entry.
    auto first_entry = [](const std::string& text) { return std::atoi(text.c_str() + text.find("entry ") + 6); };
    int newest_old = first_entry(read_file_text(old(1))), older = first_entry(read_file_text(old(2)));
    EXPECT_LT(older, newest_old);
    EXPECT_LT(newest_old, 399);
}

TEST(TraceLog, ConcurrentEntriesStayWhole)
{
    TraceFile file;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                trace_error("Worker", "thread %d entry %d", t, i);
        });
    for (auto& th : threads)
        th.join();
    std::vector<std::string> lines = entries(file.text());
    // Four threads of 100 error entries each must give exactly 400 whole entries; an interleaved
    // write would split or merge lines and fail the count or the stamp check.
    ASSERT_EQ(lines.size(), 400u);
    std::vector<std::string> got, want;
    for (const std::string& l : lines) {
        // Passing the line's own tail makes stamped check only the stamp, and min keeps substr in
        // range for a line shorter than 12.
        ASSERT_TRUE(stamped(l, l.substr(std::min<std::size_t>(12, l.size())))) << l;
        got.push_back(l.substr(12));
    }
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 100; ++i)
            want.push_back(" [Worker] :ERROR: thread " + std::to_string(t) + " entry " + std::to_string(i) + " (last_error=0)");
    // The order between threads is not fixed, so both lists are sorted before they are compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST(FatalError, MessageIsFormattedOnceAndTheHandlerMayReturn)
{
    TraceFile file;
    FatalRecorder fatal;
    set_error_code(err::MEMORY);
    // The argument holds % directives, and the expected trace text shows them copied verbatim, so
    // the message is formatted once and not passed through the format again for the trace.
    fatal_error("MemBuf", "Not enough memory: %s", "100%s %d %n done\n");
    fatal_error("Config", "Invalid config %d%%", 7);
    fatal.restore();

    // The recorder's handler returns, so both calls come back here; it keeps the count and the
    // last call's name and message.
    EXPECT_EQ(fatal.calls, 2);
    EXPECT_EQ(fatal.name, "Config");
    EXPECT_EQ(fatal.message, "Invalid config 7%");
    std::string text = file.text();
    EXPECT_NE(text.find("[MemBuf] :ERROR: Not enough memory: 100%s %d %n done\n (last_error=10201)"), std::string::npos) << text;
    // An error entry ends with its code, so the next entry still starts on a line of its own.
    EXPECT_NE(text.find("(last_error=10201)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Config] :ERROR: Invalid config 7% (last_error=10201)"), std::string::npos) << text;
    set_error_code(0);
}

TEST(FatalError, LongMessagesAreCutTo2047Bytes)
{
    TraceFile file;
    FatalRecorder fatal;
    std::string long_text(5000, 'L');
    fatal_error("xml", "%s", long_text.c_str());
    fatal.restore();
    // A 5000-byte message keeps its first 2047 bytes, both in the handler's copy and in the trace
    // entry.
    EXPECT_EQ(fatal.message, std::string(2047, 'L'));
    EXPECT_NE(file.text().find(" :ERROR: " + std::string(2047, 'L') + " (last_error="), std::string::npos);
}

TEST(FatalErrorDeathTest, DefaultHandlerEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "fast"); // no re-run of main, so no second trace file
    // The empty pattern accepts any output; only the ending of the process is checked.
    EXPECT_DEATH(fatal_error("StrBuf", "Not enough memory"), "");
}
