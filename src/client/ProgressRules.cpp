/*
 * Turns the numbered progress codes of one job into what the progress window shows. phase_of maps
 * a code to one of six phases, and percent and scale place a phase's own progress inside that
 * phase's share of the bar. ProgressState::OnProgress is the entry point: a phase's begin code
 * resets the per-phase counters and clock, its position codes move the bar and feed Estimate, and
 * code 31 asks the overwrite question through OverwriteAnswer, whose stored answer lasts for the
 * whole job. Tick is separate state that the caller advances with the clock.
 */
#include "client/ProgressRules.h"

#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <cstdio>

namespace progress_rules {

namespace {

const Phase PHASES[6] = {
    {1, 3, 0, 25, 25, 27930, 27938, 0},   {2, 7, 25, 5, 30, 27931, 27939, 1},
    {3, 11, 30, 70, 100, 27932, 27940, 2}, {4, 15, 0, 65, 65, 27933, 27941, 0},
    {5, 19, 65, 10, 75, 27934, 27942, 1},  {6, 23, 75, 25, 100, 27935, 27943, 2},
};

} // namespace

const Phase* phase_of(unsigned code)
{
    // Each phase owns four consecutive codes, so (code - 3) / 4 picks the entry: code 14 gives 11
    // / 4 = 2, which is phase 3, whose begin code is 11.
    if (code < 3 || code > 26)
        return nullptr;
    return &PHASES[(code - 3) / 4];
}

int percent(int64_t done, int64_t total)
{
    // A zero or negative total gives 0, so nothing divides by zero; the clamp makes a done beyond
    // the total show 100.
    if (total <= 0)
        return 0;
    double p = double(done) * 100.0 / double(total);
    return int(std::min(100.0, std::max(0.0, p)));
}

int scale(int value, int percent) { return int(double(value) * double(percent) / 100.0); }

std::u16string size_suffix(int64_t bytes)
{
    if (bytes < 0)
        bytes = 0;
    char buf[64];
    // Hundredths are truncated, not rounded: 1536 bytes gives 1 and 512 * 100 / 1024 = 50, so
    // "1.50 KB"; negative sizes print as 0.00 KB.
    if (bytes < 1048576)
        std::snprintf(buf, sizeof buf, "  ( %lld.%02lld KB )", (long long)(bytes / 1024),
                      (long long)((bytes % 1024) * 100 / 1024));
    else
        std::snprintf(buf, sizeof buf, "  ( %lld.%02lld MB )", (long long)(bytes / 1048576),
                      (long long)((bytes % 1048576) * 100 / 1048576));
    return utf8_to_u16(buf);
}

bool OverwriteAnswer::Confirm(const char16_t* path, const Ask& ask, bool* cancelled)
{
    // Once Yes to all or Cancel is stored, nobody is asked again; after Yes or No the question
    // comes back for each file. A missing ask, or an answer outside 1..4, counts as Cancel.
    if (stored_ != YES_TO_ALL && stored_ != CANCEL) {
        int answer = ask ? ask(path ? std::u16string(path) : std::u16string()) : CANCEL;
        stored_ = (answer >= YES && answer <= CANCEL) ? answer : CANCEL;
    }
    if (stored_ == CANCEL && cancelled)
        *cancelled = true;
    return stored_ == YES || stored_ == YES_TO_ALL;
}

Tick::Due Tick::Advance(int64_t now_ms, bool ping_enabled)
{
    Due due;
    // Nothing is due until the clock passes the next tick time. Because next_ms_ starts at 0, the
    // first call with a positive time is due at once.
    if (now_ms <= next_ms_)
        return due;
    due.show_time = true;
    next_ms_ = now_ms + 10000;
    // The counter grows by 10 on each tick, so it first passes 240 on the 25th tick (250) and then
    // restarts at 0; a ping that is off at that moment is skipped, not postponed.
    counter_ += 10;
    if (counter_ > 240) {
        counter_ = 0;
        due.ping = ping_enabled;
    }
    return due;
}

} // namespace progress_rules

using namespace progress_rules;

ProgressState::ProgressState(int kind, std::u16string title, Clock clock)
    : kind_(kind), title_(std::move(title)), clock_(std::move(clock))
{
    caption_ = title_;
    // Rows start with the plain titles for the job's kind; a phase's begin code later replaces its
    // row's title with the title plus the size.
    for (int row = 0; row < 3; ++row)
        row_title_[row] = rc_text(uint32_t((kind_ == 2 ? 27933 : 27930) + row));
}

void ProgressState::SetBar(int value)
{
    bar_ = std::clamp(value, 0, 100);
    bar_set_ = true;
}

void ProgressState::Estimate(int p)
{
    // Only a rising percent below 100 inside a running phase updates the estimate. Since
    // last_percent_ is at least 0, p is at least 1 here, so the division below is never by zero.
    if (p >= 100 || p <= last_percent_ || phase_ == 0)
        return;
    // This is the seconds spent in the phase minus the time spent in the overwrite question. The
    // estimate is the total time the phase would take at this rate: 20 s at 25% gives 80.
    int64_t elapsed = (clock_() - phase_start_ms_ - paused_ms_) / 1000;
    if (elapsed < 0)
        elapsed = 0;
    int estimate = int(elapsed * 100 / p);
    // The last four estimates are kept newest first, and the average runs only over filled slots
    // (-1 marks an empty one).
    for (int i = 3; i > 0; --i)
        slots_[i] = slots_[i - 1];
    slots_[0] = estimate;
    int64_t sum = 0;
    int count = 0;
    for (int slot : slots_) {
        if (slot < 0)
            break;
        sum += slot;
        ++count;
    }
    // The seconds left are the averaged total times the share still to do. Estimates 80 and 100 at
    // 60% give 40 * 180 / 200 = 36 s, which shows in seconds; 125 s would show as 2 minutes and 5
    // seconds.
    int left = int((100 - p) * sum / (int64_t(count) * 100));
    int row = PHASES[phase_ - 1].row;
    status_[row] = left <= 59 ? rc_format_args(27936, {left}) : rc_format_args(27937, {left / 60, left % 60});
    last_percent_ = p;
}

bool ProgressState::OnProgress(unsigned code, const char16_t* text, int64_t value, const OverwriteAnswer::Ask& ask)
{
    // bar_set_ records whether this code moved the bar, so the caption is rebuilt only then. p
    // stays -1 unless a position, item or done code yields a percent.
    bar_set_ = false;
    int p = -1;
    bool answer = continue_;
    const Phase* ph = phase_of(code);
    if (ph && code == ph->begin_code) {
        phase_total_ = value;
        phase_done_ = 0;
        paused_ms_ = 0;
        last_percent_ = 0;
        phase_start_ms_ = clock_();
        ping_ = true;
        std::fill(std::begin(slots_), std::end(slots_), -1);
        phase_ = ph->number;
        row_enabled_[ph->row] = true;
        row_title_[ph->row] = std::u16string(rc_text(ph->title_id)) + size_suffix(value);
    } else if (ph && code == ph->begin_code + 1) {
        // A position reported for a phase that never began, or after another phase began, is
        // ignored. In phase 1 with 500 of 1000 bytes done, the bar goes to 0 + 50 * 25 / 100 = 12.
        if (phase_total_ != 0 && phase_ == ph->number) {
            phase_done_ = value;
            p = percent(phase_done_, phase_total_);
            SetBar(ph->bar_start + scale(p, ph->bar_span));
        }
    } else if (ph && code == ph->begin_code + 2) {
        p = 100;
        status_[ph->row] = rc_text(ph->done_id);
        SetBar(ph->bar_end);
    } else if (ph && code == ph->begin_code + 3) {
        // A failed phase empties the bar and clears row 0's status, whichever row the phase uses.
        SetBar(0);
        status_[0].clear();
    } else {
        switch (code) {
        case 27:
            item_total_ = value;
            break;
        case 28:
            // An item position is added to the bytes already done in the current phase, so it
            // needs an item total (code 27) and a running phase.
            if (item_total_ != 0 && phase_ != 0) {
                const Phase& cur = PHASES[phase_ - 1];
                p = percent(phase_done_ + value, phase_total_);
                SetBar(cur.bar_start + scale(p, cur.bar_span));
            }
            break;
        case 31: {
            int64_t asked_at = clock_();
            bool cancelled = false;
            // The time the question stays open is added to paused_ms_, so waiting for the user
            // does not slow the estimate; Cancel in the question stops the job the same way the
            // Cancel button does.
            answer = overwrite_.Confirm(text, ask, &cancelled) && continue_;
            if (cancelled)
                continue_ = false;
            paused_ms_ += clock_() - asked_at;
            break;
        }
        case 32:
            // Code 32 only switches the ping and returns early, leaving the caption and the
            // estimate untouched.
            ping_ = value != 0;
            return answer;
        default: // 29, 30, 33, 34 and unknown codes change nothing
            break;
        }
    }
    // The caption gets the bar as a prefix, such as "42% " before the title, and only when a title
    // was given.
    if (!title_.empty() && bar_set_)
        caption_ = utf8_to_u16(std::to_string(bar_) + "% ") + title_;
    if (p >= 0)
        Estimate(p);
    return answer;
}
