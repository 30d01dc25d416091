/*
 * Keeps one process-wide progress session for a job of kind 1 (compress and upload) or kind 2
 * (download), fed through ProgressCallback between BeginProgress and EndProgress. A progress
 * window opens only when the job's size in KB exceeds a per-kind threshold. That threshold is read
 * from the "progress" setting as "a,b", and each finished job blends its measured throughput into
 * it. ServerWait opens a wait window for one server exchange after WAIT_WINDOW_MS, or polls the
 * job's window when its owner is one. progress_session exposes the state and lets tests swap in
 * the clock, the replace question and the ping.
 */
#include "client/Progress.h"

#include "client/MainFrame.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/ProgressDlg.h"
#include "client/dialogs/ReplaceDlg.h"
#include "Sys/SysTime.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char16_t* VALUE_PROGRESS = u"progress";

struct Session {
    int kind = 0;
    QPointer<QWidget> owner;
    // Kept apart from owner because the QPointer turns null when the owner is destroyed, and the
    // job still counts as begun then.
    bool has_owner = false;
    QPointer<CProgressDlg> window; // gone with its parent window, too
    int64_t job_bytes = 0;
    int thresholds[2] = {0, 0};
    int64_t stamps[12] = {}; // ms + 1 of codes 3,5,..,13 (kind 1) or 15,..,25 (kind 2); 0 unset
    bool cancelled = false;  // Cancel answered without the window
    bool other_phase = false; // a phase of the other direction is open (the reply of an upload)
    progress_rules::OverwriteAnswer overwrite; // answers given without the window
    progress_rules::Tick tick;
    progress_session::Clock clock;
    progress_session::ReplaceQuestion question;
    std::function<void()> ping;
};

Session& session()
{
    // A function-local static, so every caller shares the one session, built on first use.
    static Session s;
    return s;
}

void load_thresholds()
{
    Session& s = session();
    char16_t buf[64] = {};
    int a = 0, b = 0;
    if (reg_load_string(VALUE_PROGRESS, buf, 64) == 0) {
        std::string text = u16_to_utf8(buf);
        if (std::sscanf(text.c_str(), "%d,%d", &a, &b) < 2)
            b = 0;
    }
    // Values under 8, including a missing or unparsable setting, become 32. For example, "5,100"
    // loads as 32 and 100.
    s.thresholds[0] = a < 8 ? 32 : a;
    s.thresholds[1] = b < 8 ? 32 : b;
}

void save_thresholds()
{
    Session& s = session();
    std::string text = std::to_string(s.thresholds[0]) + "," + std::to_string(s.thresholds[1]);
    reg_save_string(VALUE_PROGRESS, utf8_to_u16(text).c_str());
}

// The stamp slot of a code of the job's kind; -1 for codes without a stamp.
int stamp_slot(int kind, unsigned code)
{
    // Kind 1 maps codes 3,5,..,13 to slots 0..5, and kind 2 maps 15,..,25 to slots 0..5. For
    // example, code 9 of kind 1 gives slot 3, and code 4 gives -1.
    unsigned first = kind == 2 ? 15 : 3;
    if (code < first || code > first + 10 || (code - first) % 2 != 0)
        return -1;
    return int((code - first) / 2);
}

// The window a job's progress window belongs to: the modal dialog that runs, if any (it would
// swallow every click on a window outside it), else the owner's window, else the main window.
// As a child of that window it stays above it and can be clicked while the dialog runs modally.
QWidget* progress_parent(QWidget* owner)
{
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    if (owner)
        return owner->window();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<CMainFrame*>(w))
            return w;
    return nullptr;
}

void show_server_time()
{
    Session& s = session();
    QWidget* w = s.owner ? s.owner->window() : nullptr;
    auto* frame = qobject_cast<CMainFrame*>(w);
    if (!frame || !frame->ServerTimeLabel())
        return;
    char16_t text[64] = {};
    if (DataMan::get_server_time_text(text, 64) == 0)
        frame->ServerTimeLabel()->setText(to_qstring(text));
}

// Returns whether the job goes on. Before BeginProgress or after EndProgress every code answers
// false.
bool handle(unsigned code, const char16_t* text, int64_t value)
{
    Session& s = session();
    if (!s.has_owner || s.kind == 0)
        return false;
    // Only the begin code of the job's kind can open the window. For example, with a threshold of
    // 32, value 40000 gives 39 KB and opens it, while 30000 gives 29 KB and opens nothing for the
    // whole job.
    if (!s.window && s.kind != 0 &&
        ((s.kind == 1 && code == PROGRESS_COMPRESS_BEGIN) || (s.kind == 2 && code == PROGRESS_DOWNLOAD_BEGIN)) &&
        int64_t(s.thresholds[s.kind - 1]) < value / 1024) {
        s.job_bytes = value;
        s.window = new CProgressDlg(progress_parent(s.owner), s.kind, rc_text(s.kind == 1 ? 27921 : 27922));
        s.window->setEnabled(true); // a window stays usable although the dialog it belongs to is disabled
        s.window->show();
        s.window->raise();
        s.window->activateWindow();
        s.window->repaint();
    }
    if ((s.kind == 1 && code >= 15 && code <= 26) || (s.kind == 2 && code >= 3 && code <= 14)) {
        // Step 0 opens the other direction's phase, and steps 2 and 3 close it. For example, code
        // 15 gives 12%4=0, so the phase is open. Code 17 gives 2, so it is closed. Code 16 gives 1
        // and leaves it as it was.
        unsigned step = (code - 3) % 4;
        if (step == 0 || step >= 2)
            s.other_phase = step == 0;
        return true;
    }
    // The items of that phase are not this job's either: they move nothing, Cancel still stops them.
    if (s.other_phase && code >= PROGRESS_ITEM_RANGE && code <= PROGRESS_ITEM_END)
        return !s.cancelled && (!s.window || s.window->state().continues());
    int slot = stamp_slot(s.kind, code);
    if (slot >= 0)
        s.stamps[slot] = progress_session::now_ms() + 1;
    if (s.window) {
        // The ping-enable code goes to the window without advancing the keep-alive schedule.
        if (code != PROGRESS_PING_ENABLE) {
            auto due = s.tick.Advance(progress_session::now_ms(), s.window->state().ping_enabled());
            if (due.show_time)
                show_server_time();
            if (due.ping) {
                if (s.ping) {
                    s.ping();
                } else {
                    // The window's Cancel also stops a ping that waits for a silent server.
                    ServerWait wait(s.window, {});
                    DataMan::ping(wait.function());
                }
            }
        }
        // Both are needed: the window's answer, and a Cancel given earlier without the window.
        return s.window->OnProgress(code, text, value) && !s.cancelled;
    }
    if (code == PROGRESS_CONFIRM_OVERWRITE) {
        // A job without the window still asks before a file is overwritten.
        bool cancelled = false;
        bool yes = s.overwrite.Confirm(text, [](const std::u16string& path) {
            return progress_session::ask_replace(session().owner, path);
        }, &cancelled);
        // Made sticky, so every later code of the job answers false.
        if (cancelled)
            s.cancelled = true;
        return yes && !s.cancelled;
    }
    return !s.cancelled;
}

} // namespace

void BeginProgress(QWidget* owner, int kind)
{
    // Ends any job still open first, which closes its window and lets it update its threshold.
    EndProgress();
    Session& s = session();
    s.kind = kind;
    s.owner = owner;
    s.has_owner = true;
    s.job_bytes = 0;
    s.cancelled = false;
    s.other_phase = false;
    s.overwrite = progress_rules::OverwriteAnswer();
    s.tick = progress_rules::Tick(); // each job's window keeps its own keep-alive schedule
    for (int64_t& stamp : s.stamps)
        stamp = 0;
    // Reads the setting only while a threshold is 7 or less, that is, before the first job or
    // after reset_thresholds.
    if (s.thresholds[0] <= 7 || s.thresholds[1] <= 7)
        load_thresholds();
}

bool ProgressCallback(unsigned code, const char16_t* text, int64_t value)
{
    Session& s = session();
    bool on_wire_begin = (s.kind == 1 && code == PROGRESS_UPLOAD_BEGIN) || (s.kind == 2 && code == PROGRESS_DOWNLOAD_BEGIN);
    bool on_wire_done = (s.kind == 1 && code == PROGRESS_UPLOAD_DONE) || (s.kind == 2 && code == PROGRESS_DOWNLOAD_DONE);
    // For the transfer itself, PROGRESS_PING_ENABLE goes with 0 right after its begin code and
    // with 1 right before its done code.
    if (on_wire_done)
        handle(PROGRESS_PING_ENABLE, nullptr, 1);
    bool answer = handle(code, text, value);
    if (on_wire_begin)
        handle(PROGRESS_PING_ENABLE, nullptr, 0);
    return answer;
}

void EndProgress()
{
    Session& s = session();
    if (s.kind == 1 || s.kind == 2) {
        // Slots 0 and 5 hold codes 3 and 13 (kind 1) or 15 and 25 (kind 2). A job shorter than a
        // second leaves the threshold alone.
        int64_t begin = s.stamps[0], end = s.stamps[5];
        if (end != 0 && begin != 0) {
            int64_t seconds = (end - begin) / 1000;
            if (seconds > 0) {
                int& t = s.thresholds[s.kind - 1];
                // The new threshold is three quarters old value, one quarter three times KB/s. For
                // example, t=32 and 6000000 bytes in 10 s give 5859 KB and 5859*3/10=1757, so
                // (96+1757)>>2=463. A job without a window has job_bytes 0, so t=100 becomes 75.
                int64_t learned = (3 * int64_t(t) + (s.job_bytes / 1024) * 3 / seconds) >> 2;
                t = int(std::min<int64_t>(learned, 0x7FFFFFFF));
                save_thresholds();
            }
        }
    }
    s.kind = 0;
    s.stamps[5] = 0;
    if (s.window) {
        QWidget* owner = s.owner;
        // The owner is enabled while the window is hidden and deleted and pending events run.
        // Afterwards its enabled state is back to what it was.
        bool was_disabled = owner && !owner->isEnabled();
        if (owner)
            owner->setEnabled(true);
        CProgressDlg* w = s.window;
        // Cleared before deletion, so nothing that reaches session() during hide or processEvents
        // finds a window being destroyed.
        s.window = nullptr;
        w->hide();
        delete w;
        QCoreApplication::processEvents();
        if (owner && was_disabled)
            owner->setEnabled(false);
    }
    s.owner = nullptr;
    s.has_owner = false;
    s.job_bytes = 0;
}

ProgressFn ProgressFunction()
{
    // Holds no state of its own: every call goes to the one session.
    return [](unsigned code, const char16_t* text, int64_t value) { return ProgressCallback(code, text, value); };
}

ServerWait::ServerWait(QWidget* owner, std::u16string title)
    : owner_(owner), title_(std::move(title)), job_window_(qobject_cast<CProgressDlg*>(owner))
{
}

ServerWait::~ServerWait()
{
    if (!window_)
        return;
    CProgressDlg* w = window_;
    window_ = nullptr;
    w->hide();
    delete w;
    if (owner_)
        owner_->activateWindow();
}

ProgressFn ServerWait::function()
{
    return [this](unsigned, const char16_t*, int64_t) { return Report(); };
}

CProgressDlg* ServerWait::window() const { return window_; }

bool ServerWait::cancelled() const
{
    // Once cancelled, a wait stays cancelled. Otherwise its own window decides, then the job's
    // window.
    if (own_cancel_)
        return true;
    if (window_)
        return !window_->state().continues();
    return job_window_ && !job_window_->state().continues();
}

bool ServerWait::Report()
{
    if (cancelled()) {
        own_cancel_ = true;
        return false;
    }
    if (job_window_)
        return job_window_->OnProgress(PROGRESS_POLL, nullptr, -1);
    int64_t now = progress_session::now_ms();
    // The first report starts the wait, so WAIT_WINDOW_MS counts from there, not from
    // construction.
    if (start_ms_ < 0)
        start_ms_ = now;
    if (opened_ && !window_)
        own_cancel_ = true; // the window went with its owner: nobody waits any more
    if (own_cancel_)
        return false;
    if (!window_ && now - start_ms_ >= WAIT_WINDOW_MS) {
        opened_ = true;
        window_ = new CProgressDlg(owner_, PROGRESS_KIND_WAIT, title_);
        window_->show();
        window_->raise();
        window_->repaint();
    }
    if (window_) {
        bool answer = window_->OnProgress(PROGRESS_POLL, nullptr, -1);
        if (!answer)
            own_cancel_ = true;
        return answer;
    }
    // Without a window, pending application events still run between reports.
    QApplication::processEvents();
    return true;
}

namespace progress_session {

int kind() { return session().kind; }
QWidget* owner() { return session().owner; }
CProgressDlg* window() { return session().window; }
int64_t job_bytes() { return session().job_bytes; }
int threshold(int kind) { return kind == 1 || kind == 2 ? session().thresholds[kind - 1] : 0; }
void set_clock(Clock clock) { session().clock = std::move(clock); }

int64_t now_ms()
{
    if (session().clock)
        return session().clock();
    // Started on first use, so times count from the first reading. The clock is monotonic.
    static QElapsedTimer timer;
    if (!timer.isValid())
        timer.start();
    return timer.elapsed();
}

void set_replace_question(ReplaceQuestion question) { session().question = std::move(question); }

int ask_replace(QWidget* parent, const std::u16string& path)
{
    if (session().question)
        return session().question(parent, path);
    int answer = 0;
    CReplaceDlg dlg(parent, path.c_str(), &answer);
    dlg.exec();
    // A dialog closed without a choice leaves 0, which counts as Cancel.
    return answer == 0 ? progress_rules::CANCEL : answer;
}

void set_ping(std::function<void()> ping) { session().ping = std::move(ping); }

void reset_thresholds()
{
    // Zero is at most 7, so the next BeginProgress reloads both thresholds from the setting.
    session().thresholds[0] = session().thresholds[1] = 0;
}

} // namespace progress_session
