// The decisions of the progress window without the window: which phase a code belongs to, the
// bar value over the whole job, the row texts, the caption, the time estimate and the overwrite
// answer of a job. CProgressDlg only shows what ProgressState holds, so the rules are tested as
// tables of code sequences. Times come from a clock the caller passes (milliseconds), never read
// here, so the estimate is the same for the same sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace progress_rules {

// One phase of a job: its four codes begin at begin_code (begin, position, done, fail).
struct Phase {
    int number;        // 1..6
    unsigned begin_code;
    int bar_start;
    int bar_span;
    int bar_end;
    uint32_t title_id; // row title text
    uint32_t done_id;  // the row's status line when the phase finished
    int row;           // 0..2
};

// The phase of any of its four codes (3..26); null for other codes.
const Phase* phase_of(unsigned code);
// min(100, done * 100 / total), truncated; 0 for a total of 0 or less.
int percent(int64_t done, int64_t total);
// value * percent / 100, truncated.
int scale(int value, int percent);
// "  ( 1.50 KB )" below 1 MiB, else "  ( 3.50 MB )": whole units and the remainder in hundredths.
std::u16string size_suffix(int64_t bytes);

// Overwrite answers of the replace question.
enum Answer : int { NOT_ASKED = 0, YES = 1, YES_TO_ALL = 2, NO = 3, CANCEL = 4 };

// The overwrite answer of one job: after "Yes to all" (and after Cancel) nobody is asked again.
class OverwriteAnswer {
public:
    using Ask = std::function<int(const std::u16string& path)>;
    // True when the file may be overwritten. cancelled is set for the answer Cancel.
    bool Confirm(const char16_t* path, const Ask& ask, bool* cancelled);
    int stored() const { return stored_; }

private:
    int stored_ = NOT_ASKED;
};

// The keep-alive tick of the progress window: every 10 s of reported work the server time is
// shown; after more than 240 ticks' worth (about 250 s) the server session is pinged, unless the
// ping is off because a pack is on the wire.
class Tick {
public:
    struct Due {
        bool show_time = false;
        bool ping = false;
    };
    Due Advance(int64_t now_ms, bool ping_enabled);

private:
    int64_t next_ms_ = 0;
    int counter_ = 0;
};

} // namespace progress_rules

// What the progress window shows, driven by the codes of one job.
class ProgressState {
public:
    using Clock = std::function<int64_t()>;

    ProgressState(int kind, std::u16string title, Clock clock);

    // The window's handling of one code; the answer (false once cancelled). ask answers the
    // overwrite question (code 31).
    bool OnProgress(unsigned code, const char16_t* text, int64_t value,
                    const progress_rules::OverwriteAnswer::Ask& ask);
    // The Cancel button: every later answer is false.
    void Cancel() { continue_ = false; }

    int kind() const { return kind_; }
    int bar() const { return bar_; }
    int phase() const { return phase_; }
    bool continues() const { return continue_; }
    bool ping_enabled() const { return ping_; }
    const std::u16string& caption() const { return caption_; }
    const std::u16string& row_title(int row) const { return row_title_[row]; }
    bool row_enabled(int row) const { return row_enabled_[row]; }
    const std::u16string& status(int row) const { return status_[row]; }
    int64_t paused_ms() const { return paused_ms_; }
    const progress_rules::OverwriteAnswer& overwrite() const { return overwrite_; }

private:
    void SetBar(int value);
    void Estimate(int p);

    int kind_;
    std::u16string title_;
    Clock clock_;
    std::u16string caption_;
    std::u16string row_title_[3];
    bool row_enabled_[3] = {false, false, false};
    std::u16string status_[3];
    int bar_ = 0;
    bool bar_set_ = false;
    int64_t phase_total_ = 0;
    int64_t phase_done_ = 0;
    int64_t item_total_ = 0;
    int last_percent_ = 0;
    bool ping_ = true;
    int phase_ = 0;
    int64_t phase_start_ms_ = 0;
    int64_t paused_ms_ = 0;
    bool continue_ = true;
    int slots_[4] = {-1, -1, -1, -1};
    progress_rules::OverwriteAnswer overwrite_;
};
