// The progress session and window as tables of code sequences (phases, bar values, captions,
// estimates, the learned thresholds, the ping), the overwrite question in jobs with and without
// the window, Cancel stopping a real pack build with 10108, and the file-replace dialog's buttons.
#include "RecordingUiHooks.h"
#include "progress_test_support.h"
#include "fit_test_support.h"
#include "TestSupport.h"
#include "client/Progress.h"
#include "client/ProgressRules.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/ProgressDlg.h"
#include "client/dialogs/ReplaceDlg.h"
#include "Crypt/Pack.h"
#include "Sys/SysError.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace progress_rules;

// Fixture for the session tests: it replaces the clock, the overwrite question and the ping with
// hooks the tests drive, and points the settings and temporary folders into a private directory so
// stored thresholds start empty for each test.
class ProgressEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept so TearDown can put back whatever string table was installed before, leaving later
        // tests unaffected.
        saved_ = rc_installed_table();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        // Settings written by reg_save_string land under this config folder; removing it, as
        // EndLearnsTheThresholdFromTheJob does, leaves no stored thresholds.
        fs::create_directories(dir_.path() / "config");
        fs::create_directories(dir_.path() / "tmp");
        env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
        env_.set("TMPDIR", (dir_.path() / "tmp").string());
        // Thresholds learned by earlier jobs of the process are dropped, so each test starts from
        // the default of 32 KiB.
        progress_session::reset_thresholds();
        // The session reads time only through this hook, so a test moves time by assigning now_.
        progress_session::set_clock([this] { return now_; });
        // Answers come from answers_ front to back, and every asked path is recorded in asked_;
        // once the queue is empty every further question answers CANCEL.
        progress_session::set_replace_question([this](QWidget*, const std::u16string& path) {
            asked_.push_back(path);
            if (answers_.empty())
                return int(CANCEL);
            int a = answers_.front();
            answers_.erase(answers_.begin());
            return a;
        });
        progress_session::set_ping([this] { ++pings_; });
    }
    void TearDown() override
    {
        // Ends any job still open first, so its window closes while the hooks it may call are
        // still installed.
        EndProgress();
        progress_session::set_clock({});
        progress_session::set_replace_question({});
        progress_session::set_ping({});
        progress_session::reset_thresholds();
        rc_install_table(saved_.rows, saved_.count);
    }

    // Returns "" both when nothing is stored and when reading fails, so a case expecting "" cannot
    // tell the two apart.
    std::string stored_thresholds()
    {
        char16_t buf[64] = {};
        if (reg_load_string(u"progress", buf, 64) != 0)
            return "";
        return u16_to_utf8(buf);
    }

    TempDir dir_;
    ScopedEnv env_;
    RcTableView saved_{};
    ScopedRecordingHooks hooks_;
    int64_t now_ = 1000;
    std::vector<int> answers_;
    std::vector<std::u16string> asked_;
    int pings_ = 0;
    // Parent of every window the session opens; its enabled state is checked after each job ends.
    QWidget owner_;
};

// ---- Plain rules ----------------------------------------------------------------------------------

TEST(ProgressRules, SizeSuffixPercentAndScale)
{
    // Each case pairs a byte count with the suffix shown beside a row title.
    struct Case {
        const char* name;
        int64_t bytes;
        const char16_t* text;
    } cases[] = {
        {"1536 bytes", 1536, u"  ( 1.50 KB )"},
        {"3.5 MiB", 3670016, u"  ( 3.50 MB )"},
        {"nothing", 0, u"  ( 0.00 KB )"},
        {"just below 1 MiB", 1048575, u"  ( 1023.99 KB )"},
        {"6 GiB counts in 64 bits", 6442450944LL, u"  ( 6144.00 MB )"},
    };
    // 1536 / 1024 gives 1.50 KB, and 1048575 / 1024 is 1023.999…, shown as 1023.99, so the value
    // is cut, not rounded; 6 GiB only comes out right when counted in 64 bits.
    for (const Case& c : cases)
        EXPECT_EQ(size_suffix(c.bytes), c.text) << c.name;
    // percent(300, 200) is capped at 100, a zero total gives 0 instead of dividing by zero, and
    // the last call needs 64-bit arithmetic; scale(33, 70) takes 33 of 70 parts, 23.1, cut to 23.
    EXPECT_EQ(percent(50, 200), 25);
    EXPECT_EQ(percent(300, 200), 100);
    EXPECT_EQ(percent(5, 0), 0);
    EXPECT_EQ(percent(5000000000LL, 10000000000LL), 50);
    EXPECT_EQ(scale(33, 70), 23);
}

// One report to the state: a code, its value, and optionally the clock to set before it is
// delivered.
struct Step {
    unsigned code;
    int64_t value;
    int64_t at_ms = -1; // the clock when the code arrives (-1: unchanged)
};

// Feeds each sequence to a fresh ProgressState and checks the bar, the caption and one status row;
// the bar is the position in the whole job, so half of one phase shows 12 or 32, not 50.
TEST_F(ProgressEnv, WindowStateFollowsCodeSequences)
{
    struct Case {
        const char* name;
        int kind;
        std::vector<Step> steps;
        int bar;
        const char16_t* caption;
        int status_row;
        const char16_t* status;
    } cases[] = {
        {"half of compressing", 1, {{3, 1000}, {4, 500}}, 12, u"12% Packing", 0, u"Estimated time left 0 sec."},
        {"encrypting finished", 1, {{3, 1000}, {5, -1}, {7, 100}, {9, -1}}, 30, u"30% Packing", 1,
         u"Encrypting has finished."},
        {"upload finished sets 100", 1, {{3, 10}, {5, -1}, {7, 10}, {9, -1}, {11, 300}, {13, -1}}, 100,
         u"100% Packing", 2, u"Uploading has finished."},
        {"download half", 2, {{15, 1000}, {16, 500}}, 32, u"32% Unpacking", 0, u"Estimated time left 0 sec."},
        {"decompress done sets 100", 2, {{15, 10}, {17, -1}, {19, 10}, {21, -1}, {23, 10}, {25, -1}}, 100,
         u"100% Unpacking", 2, u"Decompressing has finished."},
        {"item position inside the phase", 1, {{3, 1000}, {4, 0}, {27, 400}, {28, 200}}, 5, u"5% Packing", 0,
         u"Estimated time left 0 sec."},
        {"item position without an item range", 1, {{3, 1000}, {28, 200}}, 0, u"Packing", 0, u""},
        {"a failed phase empties the bar", 1, {{3, 1000}, {4, 500}, {6, -1}}, 0, u"0% Packing", 0, u""},
        {"estimate in seconds", 1, {{3, 1000, 0}, {4, 500, 10000}}, 12, u"12% Packing", 0,
         u"Estimated time left 10 sec."},
        {"estimate in minutes", 1, {{3, 1000, 0}, {4, 100, 30000}}, 2, u"2% Packing", 0,
         u"Estimated time left 4 min 30 sec."},
        {"estimates are averaged", 1, {{3, 1000, 0}, {4, 100, 10000}, {4, 500, 20000}}, 12, u"12% Packing", 0,
         u"Estimated time left 35 sec."},
        {"the ping switch changes nothing shown", 1, {{3, 1000}, {4, 500}, {32, 0}}, 12, u"12% Packing", 0,
         u"Estimated time left 0 sec."},
    };
    for (const Case& c : cases) {
        // Reset per case so estimates only measure the time given in that case's steps.
        now_ = 0;
        // Kind 1 is a packing job and kind 2 an unpacking job; the caption text comes from the
        // string table for the kind.
        ProgressState state(c.kind, rc_text(c.kind == 1 ? 27921 : 27922), [this] { return now_; });
        for (const Step& s : c.steps) {
            if (s.at_ms >= 0)
                now_ = s.at_ms;
            // Every code here must let the job go on; only a refused overwrite or a cancel answers
            // false.
            EXPECT_TRUE(state.OnProgress(s.code, nullptr, s.value, {})) << c.name;
        }
        // Worked estimates: 500 of 1000 after 10 s leaves 10 s; 100 of 1000 after 30 s leaves 900
        // at 100 per 30 s, 270 s, shown as 4 min 30 sec.
        EXPECT_EQ(state.bar(), c.bar) << c.name;
        EXPECT_EQ(state.caption(), c.caption) << c.name;
        EXPECT_EQ(state.status(c.status_row), c.status) << c.name;
    }
}

// Before its phase begins a row stays disabled; the begin code enables that row only and adds the
// size, here 3670016 bytes shown as 3.50 MB.
TEST_F(ProgressEnv, PhaseBeginEnablesItsRowWithTheSize)
{
    ProgressState state(2, u"Unpacking", [this] { return now_; });
    EXPECT_FALSE(state.row_enabled(0));
    state.OnProgress(15, nullptr, 3670016, {});
    EXPECT_TRUE(state.row_enabled(0));
    EXPECT_FALSE(state.row_enabled(1));
    EXPECT_EQ(state.row_title(0), u"1. Downloading from ledrin  ( 3.50 MB )");
    EXPECT_EQ(state.row_title(1), u"2. Decrypting");
}

// Code 31 asks before a file is overwritten; each case answers three such reports for the same
// path and counts how often the question was actually put.
TEST_F(ProgressEnv, OverwriteAnswersAsTables)
{
    struct Case {
        const char* name;
        std::vector<int> answers;   // the user's answers, in order
        std::vector<bool> results;  // the result of each code 31 (three files)
        int questions;
        bool continues;
    } cases[] = {
        {"yes asks every time", {YES, YES, YES}, {true, true, true}, 3, true},
        {"yes to all asks once", {YES_TO_ALL}, {true, true, true}, 1, true},
        {"no refuses one file and asks again", {NO, YES, NO}, {false, true, false}, 3, true},
        {"cancel refuses and stops the job", {CANCEL}, {false, false, false}, 1, false},
    };
    for (const Case& c : cases) {
        ProgressState state(2, u"Unpacking", [this] { return now_; });
        std::vector<int> answers = c.answers;
        int questions = 0;
        // The question gets the path from the report; an exhausted answer list means CANCEL, just
        // as in the fixture's hook.
        auto ask = [&](const std::u16string& path) {
            ++questions;
            EXPECT_EQ(path, u"dir/a.txt");
            int a = answers.empty() ? CANCEL : answers.front();
            if (!answers.empty())
                answers.erase(answers.begin());
            return a;
        };
        for (bool expected : c.results)
            EXPECT_EQ(state.OnProgress(31, u"dir/a.txt", -1, ask), expected) << c.name;
        EXPECT_EQ(questions, c.questions) << c.name;
        EXPECT_EQ(state.continues(), c.continues) << c.name;
        // After a cancel every later report also answers false, so the caller stops the whole job,
        // not just the one file.
        EXPECT_EQ(state.OnProgress(24, nullptr, 1, ask), c.continues) << c.name;
    }
}

// The minute spent in the question is kept apart: 70 s elapsed less 60 s paused leaves 10 s for
// 500 of 1000, so 10 s remain.
TEST_F(ProgressEnv, TimeInTheQuestionDoesNotCountForTheEstimate)
{
    ProgressState state(2, u"Unpacking", [this] { return now_; });
    now_ = 0;
    state.OnProgress(23, nullptr, 1000, {});
    state.OnProgress(31, u"a", -1, [this](const std::u16string&) {
        now_ += 60000; // the user thinks for a minute
        return int(YES);
    });
    now_ = 70000;
    state.OnProgress(24, nullptr, 500, {});
    EXPECT_EQ(state.paused_ms(), 60000);
    EXPECT_EQ(state.status(2), u"Estimated time left 10 sec.");
}

// ---- The session ----------------------------------------------------------------------------------

TEST_F(ProgressEnv, TheWindowOpensOnlyAboveTheThreshold)
{
    // A window opens only when a phase-begin report of the job's own kind names more bytes than
    // the threshold in KiB.
    struct Case {
        const char* name;
        int kind;
        unsigned code;
        int64_t value;
        bool window;
    } cases[] = {
        {"40000 bytes pass 32 KiB", 1, 3, 40000, true},
        {"32768 bytes stay below", 1, 3, 32768, false},
        {"a download of 40000 bytes", 2, 15, 40000, true},
        {"an upload begin does not open a packing window", 1, 11, 400000, false},
        {"compressing does not open an unpacking window", 2, 3, 400000, false},
    };
    for (const Case& c : cases) {
        BeginProgress(&owner_, c.kind);
        // Reset by the fixture, so the default of 32 KiB holds for every case.
        EXPECT_EQ(progress_session::threshold(1), 32) << c.name;
        EXPECT_TRUE(ProgressCallback(c.code, nullptr, c.value)) << c.name;
        // 40000 bytes exceed 32 × 1024 = 32768, while exactly 32768 does not, so the test is
        // strictly greater.
        EXPECT_EQ(progress_session::window() != nullptr, c.window) << c.name;
        if (c.window) {
            EXPECT_EQ(progress_session::job_bytes(), c.value) << c.name;
            EXPECT_TRUE(progress_session::window()->isVisible()) << c.name;
        }
        // Ending the job must also drop the window, whether or not one was shown.
        EndProgress();
        EXPECT_EQ(progress_session::window(), nullptr) << c.name;
    }
}

// The caption with its percentage, in both languages' longest words, shows whole in the title
// bar as the job goes on.
TEST_F(ProgressEnv, TheCaptionShowsWholeAsThePercentageGrows)
{
    // Display name setup for the title-fit checks below, in force for the whole loop over both
    // kinds.
    fit_test::ScopedDisplayName name;
    for (int kind : {1, 2}) {
        BeginProgress(&owner_, kind);
        // 1 GiB is far above any threshold, so the window opens for both kinds.
        const int64_t total = int64_t(1) << 30; // more than the window's threshold
        ASSERT_TRUE(ProgressCallback(kind == 1 ? 3 : 15, nullptr, total));
        CProgressDlg* window = progress_session::window();
        ASSERT_TRUE(window);
        // About 5%, 25% and one byte short of the total, so the caption's percentage grows from
        // one to three digits.
        for (int64_t done : {total / 20, total / 4, total - 1}) {
            ASSERT_TRUE(ProgressCallback(kind == 1 ? 4 : 16, nullptr, done));
            // Lets the window apply the new title before its width is measured.
            QApplication::processEvents();
            fit_test::expect_title_fits(window, window->windowTitle().toStdString());
        }
        EndProgress();
    }
}

TEST_F(ProgressEnv, EndClosesTheWindowAndKeepsTheOwnersEnabledState)
{
    // Runs with the owner enabled and then disabled, to show that ending a job puts back the state
    // it found instead of always enabling.
    for (bool disabled : {false, true}) {
        owner_.setEnabled(!disabled);
        BeginProgress(&owner_, 2);
        ASSERT_TRUE(ProgressCallback(15, nullptr, 1 << 20));
        // A QPointer turns null once the window is deleted, which proves EndProgress destroyed it
        // rather than hiding it.
        QPointer<CProgressDlg> window = progress_session::window();
        ASSERT_FALSE(window.isNull());
        EndProgress();
        EXPECT_TRUE(window.isNull()) << "the window is gone";
        EXPECT_EQ(owner_.isEnabled(), !disabled);
        EXPECT_FALSE(ProgressCallback(16, nullptr, 1)) << "no job after the end";
    }
    owner_.setEnabled(true);
}

TEST_F(ProgressEnv, NoJobAnswersFalseAndTheReplyOfAPackJobChangesNothing)
{
    // With no job begun, every report answers false.
    EXPECT_FALSE(ProgressCallback(4, nullptr, 1));
    BeginProgress(&owner_, 1);
    ASSERT_TRUE(ProgressCallback(3, nullptr, 1 << 20));
    ASSERT_NE(progress_session::window(), nullptr);
    ProgressCallback(4, nullptr, 1 << 19);
    ProgressCallback(11, nullptr, 1 << 20);
    ProgressCallback(27, nullptr, 1 << 20);
    ProgressCallback(28, nullptr, 1 << 19);
    ProgressCallback(13, nullptr, -1);
    // The reply of the upload: its phase and its items.
    int bar = progress_session::window()->bar()->value();
    EXPECT_TRUE(ProgressCallback(15, nullptr, 100));
    EXPECT_TRUE(ProgressCallback(27, nullptr, 100));
    EXPECT_TRUE(ProgressCallback(16, nullptr, 50));
    EXPECT_TRUE(ProgressCallback(28, nullptr, 10));
    EXPECT_TRUE(ProgressCallback(30, nullptr, -1));
    EXPECT_TRUE(ProgressCallback(17, nullptr, -1));
    EXPECT_EQ(progress_session::window()->bar()->value(), bar);
    EXPECT_EQ(progress_session::window()->windowTitle(), QStringLiteral("100% Packing"));
    // The reply's codes leave the job in the phase it reached with the upload.
    EXPECT_EQ(progress_session::window()->state().phase(), 3);
}

// Even while a job is too small for a window, the overwrite question still runs through the
// fixture's hook.
TEST_F(ProgressEnv, AJobWithoutTheWindowStillAsksBeforeOverwriting)
{
    BeginProgress(&owner_, 2);
    ASSERT_TRUE(ProgressCallback(15, nullptr, 100));
    ASSERT_EQ(progress_session::window(), nullptr);
    answers_ = {NO, YES_TO_ALL};
    // NO refuses a.txt only; YES_TO_ALL for b.txt then covers c.txt without asking, so exactly two
    // paths were asked.
    EXPECT_FALSE(ProgressCallback(31, u"a.txt", -1));
    EXPECT_TRUE(ProgressCallback(31, u"b.txt", -1));
    EXPECT_TRUE(ProgressCallback(31, u"c.txt", -1));
    EXPECT_EQ(asked_, (std::vector<std::u16string>{u"a.txt", u"b.txt"}));
    // Cancel in a later job stops it: every later report answers false.
    BeginProgress(&owner_, 2);
    // A new job starts with no yes-to-all from the previous one, so d.txt is asked again.
    answers_ = {CANCEL};
    EXPECT_FALSE(ProgressCallback(31, u"d.txt", -1));
    EXPECT_FALSE(ProgressCallback(24, nullptr, 10));
}

// EndProgress derives a new threshold from the job's bytes and duration and stores both kinds as
// "kind1,kind2".
TEST_F(ProgressEnv, EndLearnsTheThresholdFromTheJob)
{
    struct Case {
        const char* name;
        int kind;
        int64_t bytes;
        int64_t seconds;
        const char* stored; // "" when nothing is written
        int threshold;
    } cases[] = {
        // (3 * 32 + 4096 * 3 / 2) / 4 = 1560
        {"4 MiB in 2 s", 1, 4 << 20, 2, "1560,32", 1560},
        {"a job of 0 seconds changes nothing", 1, 4 << 20, 0, "", 32},
        {"a window-less job lowers it by a quarter", 2, 0, 3, "32,24", 24},
    };
    for (const Case& c : cases) {
        // Clears the stored thresholds before each case, so an earlier case's value cannot be read
        // back.
        fs::remove_all(dir_.path() / "config");
        fs::create_directories(dir_.path() / "config");
        progress_session::reset_thresholds();
        // The first and the last code of each kind's job; the clock is moved between them to set
        // the job's length.
        int first = c.kind == 1 ? 3 : 15, last = c.kind == 1 ? 13 : 25;
        BeginProgress(&owner_, c.kind);
        now_ = 5000;
        ProgressCallback(first, nullptr, c.bytes);
        now_ = 5000 + c.seconds * 1000;
        ProgressCallback(last, nullptr, -1);
        EndProgress();
        EXPECT_EQ(stored_thresholds(), c.stored) << c.name;
        EXPECT_EQ(progress_session::threshold(c.kind), c.threshold) << c.name;
    }
}

// Stored thresholds are read at BeginProgress after reset_thresholds; a missing, unreadable or too
// small part falls back to 32.
TEST_F(ProgressEnv, StoredThresholdsAreReadAndBadPartsFallBack)
{
    struct Case {
        const char* name;
        const char16_t* stored;
        int kind1, kind2;
    } cases[] = {
        {"both read", u"100,200", 100, 200},
        {"a part below 8 becomes 32", u"5,200", 32, 200},
        {"unreadable", u"junk", 32, 32},
        {"one part only", u"90", 90, 32},
    };
    for (const Case& c : cases) {
        reg_save_string(u"progress", c.stored);
        progress_session::reset_thresholds();
        BeginProgress(&owner_, 1);
        EXPECT_EQ(progress_session::threshold(1), c.kind1) << c.name;
        EXPECT_EQ(progress_session::threshold(2), c.kind2) << c.name;
        EndProgress();
    }
}

// 30 steps of 10001 ms make about 300 s, so exactly one ping passes the 250 s mark; a second would
// need 500 s.
TEST_F(ProgressEnv, PingEveryTwoHundredFiftySecondsButNotWhileOnTheWire)
{
    BeginProgress(&owner_, 1);
    ProgressCallback(3, nullptr, 1 << 20);
    for (int i = 0; i < 30; ++i) {
        now_ += 10001;
        ProgressCallback(4, nullptr, i);
    }
    EXPECT_EQ(pings_, 1);
    // The upload is on the wire: no ping until it is done.
    ProgressCallback(5, nullptr, -1);
    // From the upload's begin until its end no ping is sent, even across about 600 s of reports.
    ProgressCallback(11, nullptr, 1 << 20);
    EXPECT_FALSE(progress_session::window()->state().ping_enabled());
    for (int i = 0; i < 60; ++i) {
        now_ += 10001;
        ProgressCallback(33, nullptr, -1);
    }
    EXPECT_EQ(pings_, 1);
    // The upload's end switches pinging back on.
    ProgressCallback(13, nullptr, -1);
    EXPECT_TRUE(progress_session::window()->state().ping_enabled());
}

// A real pack build of 3 MiB, large enough to open the window, which the clicker cancels as soon
// as it is shown.
TEST_F(ProgressEnv, CancelInTheWindowStopsARealPackWith10108AndLeavesNoFile)
{
    fs::path src = dir_.path() / "big.bin";
    {
        std::string data(3 << 20, '\0');
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = char((i * 7919) >> 5);
        write_file_text(src, data);
    }
    fs::path pack_path = dir_.path() / "out.pack";
    auto clicker = std::make_unique<CancelWhenShown>();
    xml list;
    list.create_h0("filelist");
    list.set_text_h0("filelist/title", "big");
    list.append_h0("filelist/file");
    list.set_wide_text_h0("filelist/file/fullfilename", utf8_to_u16(src.string()).c_str());
    BeginProgress(&owner_, 1);
    Pack pack;
    // The session's callback is passed as the pack's progress function, so the cancel answer
    // reaches the build.
    int rc = pack.create_from_file_list(&list, utf8_to_u16(pack_path.string()).c_str(),
                                        "0123456789ABCDEFGHJKLMNPQRSTUVWX", ProgressFunction());
    // Read right after the build, before EndProgress can set another error code.
    int code = get_error_code();
    ASSERT_NE(progress_session::window(), nullptr);
    EXPECT_FALSE(progress_session::window()->state().continues());
    EndProgress();
    // The clicker is removed only after the job has ended.
    clicker.reset();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(code, 10108);
    EXPECT_FALSE(fs::exists(pack_path));
    // No work file with the ".~~~" extension may be left anywhere in the test directory.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
        EXPECT_NE(e.path().extension(), ".~~~") << e.path();
}

// ---- The file-replace dialog ----------------------------------------------------------------------

TEST_F(ProgressEnv, ReplaceDialogButtonsSetTheAnswer)
{
    // Answers run 1 to 4 for yes, yes to all, no and cancel; closing the window counts as cancel.
    struct Case {
        const char* name;
        int button; // 0 yes, 1 yes to all, 2 no, 3 cancel, 4 the close box
        int answer;
        int result;
    } cases[] = {
        {"yes", 0, 1, CReplaceDlg::IDOK},
        {"yes to all", 1, 2, CReplaceDlg::IDOK},
        {"no", 2, 3, CReplaceDlg::IDOK},
        {"cancel", 3, 4, CReplaceDlg::IDCANCEL},
        {"closing the window", 4, 4, CReplaceDlg::IDCANCEL},
    };
    for (const Case& c : cases) {
        int answer = 0;
        CReplaceDlg dlg(nullptr, u"/home/user/a.txt", &answer);
        // Queued with a delay of zero so it runs inside the modal loop that DoModal starts, after
        // the dialog is shown.
        QTimer::singleShot(0, &dlg, [&dlg, &c] {
            QPushButton* buttons[] = {dlg.yes_button(), dlg.yes_all_button(), dlg.no_button(), dlg.cancel_button()};
            if (c.button < 4)
                buttons[c.button]->click();
            else
                dlg.close();
        });
        // DoModal returns only after the queued click or close.
        EXPECT_EQ(dlg.DoModal(), c.result) << c.name;
        EXPECT_EQ(answer, c.answer) << c.name;
    }
}

// The shown question uses a shortened path as plain text, so the markup in the file name appears
// literally; the tooltip holds the whole path, escaped.
TEST_F(ProgressEnv, ReplaceDialogShortensTheShownPathAndKeepsItWholeInTheTooltip)
{
    int answer = 0;
    std::u16string path = u"/home/user/documents/a very long folder name/another folder/<b>report</b>.txt";
    CReplaceDlg dlg(nullptr, path.c_str(), &answer);
    QString shown = dlg.question()->text();
    EXPECT_TRUE(shown.contains(QStringLiteral("..."))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("<b>report</b>.txt"))) << shown.toStdString();
    EXPECT_EQ(dlg.question()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(dlg.question()->toolTip().contains(to_qstring(path).toHtmlEscaped()));
    // A null path still gives a question, with empty quotes where the path would be.
    CReplaceDlg empty(nullptr, nullptr, &answer);
    EXPECT_TRUE(empty.question()->text().contains(QStringLiteral("\"\"")));
}

} // namespace
