// The client's one progress session: the callback that the pack container, the coders and the
// server exchange report to, one job at a time (kind 1 pack and upload, kind 2 download and
// unpack). A job shows the progress window only when its size is above a threshold learned from
// past jobs (about three seconds' worth, kept in the setting "progress"); every job, with or
// without the window, asks through the replace question before a file is overwritten, and Cancel
// (there or in the window) makes every later report answer false so the working library stops.
#pragma once

#include "Sys/Progress.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <string>

class QWidget;
class CProgressDlg;

// Starts a job (ending a running one first). owner is the window the job belongs to.
void BeginProgress(QWidget* owner, int kind);
// The client's ProgressFn: false without a job and after Cancel.
bool ProgressCallback(unsigned code, const char16_t* text, int64_t value);
// Ends the job, learns the threshold from it and closes the window.
void EndProgress();
// ProgressCallback as a ProgressFn for the libraries.
ProgressFn ProgressFunction();

// Ends the running job on every path out of a scope: BeginProgress at construction.
class ProgressJob {
public:
    ProgressJob(QWidget* owner, int kind) { BeginProgress(owner, kind); }
    ~ProgressJob() { EndProgress(); }
    ProgressJob(const ProgressJob&) = delete;
    ProgressJob& operator=(const ProgressJob&) = delete;
};

// The progress window's kind for a server wait: caption, a running bar and Cancel, no phase rows.
constexpr int PROGRESS_KIND_WAIT = 3;
// How long a server wait runs before its progress window opens (milliseconds).
constexpr int64_t WAIT_WINDOW_MS = 1500;

// The wait of one server exchange that moves no pack (login, re-login, ping): pass function() to
// DataMan. A quick answer shows nothing; once the wait has lasted WAIT_WINDOW_MS the progress
// window opens over the owner with the given caption, and its Cancel makes the exchange stop with
// 10108 (DataMan shows no box for it). Every report pumps the messages, as the library does for a
// wait without a callback. The pack job session is left alone, so a re-login that a running job
// asked for does not end that job. With a progress window as the owner (the keep-alive ping of a
// running job) the wait reports to that window, whose Cancel then stops the ping too.
class ServerWait {
public:
    ServerWait(QWidget* owner, std::u16string title);
    ~ServerWait();
    ServerWait(const ServerWait&) = delete;
    ServerWait& operator=(const ServerWait&) = delete;

    // The callback; valid while this object lives.
    ProgressFn function();
    // The window once open (null before).
    CProgressDlg* window() const;
    // Whether Cancel was pressed.
    bool cancelled() const;

private:
    bool Report();

    QPointer<QWidget> owner_;
    std::u16string title_;
    int64_t start_ms_ = -1;
    QPointer<CProgressDlg> window_;
    QPointer<CProgressDlg> job_window_;
    bool own_cancel_ = false;
    bool opened_ = false;
};

namespace progress_session {

int kind();
QWidget* owner();
CProgressDlg* window();
int64_t job_bytes();
// The two thresholds in KiB (kind 1, kind 2); 0 before the first job loads them.
int threshold(int kind);
// Milliseconds of a monotonic clock; tests replace it (an empty function restores the real one).
using Clock = std::function<int64_t()>;
void set_clock(Clock clock);
int64_t now_ms();
// The overwrite question; the default shows CReplaceDlg. Tests replace it (empty restores).
using ReplaceQuestion = std::function<int(QWidget* parent, const std::u16string& path)>;
void set_replace_question(ReplaceQuestion question);
// Asks the overwrite question (CReplaceDlg unless replaced); the answer 1..4.
int ask_replace(QWidget* parent, const std::u16string& path);
// Sends the keep-alive ping; the default is DataMan::ping. Tests replace it (empty restores).
void set_ping(std::function<void()> ping);
// Forgets the thresholds so the next job reads the setting again (tests).
void reset_thresholds();

} // namespace progress_session
