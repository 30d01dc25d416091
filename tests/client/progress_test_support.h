// Cancel in the progress window pressed as soon as one is shown: from the event loop that the
// window's own reports run (a user stopping a job while it runs), or with a real click through
// the window system while a modal dialog runs the job; what the window showed as it was painted.
#pragma once

#include "client/Progress.h"
#include "client/dialogs/ProgressDlg.h"
#include "Sys/SysFile.h"
#include "xml/StrUtil.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <filesystem>
#include <functional>
#include <vector>
#include <gtest/gtest.h>

class CancelWhenShown {
public:
    CancelWhenShown()
    {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [] {
            if (CProgressDlg* w = progress_session::window())
                w->cancel_button()->click();
        });
        timer_.start();
    }

private:
    QTimer timer_;
};

// Clicks a button with a real mouse event through its window, as the window system delivers it:
// a window that a modal dialog blocks never gets the click.
inline void click_through_window(QAbstractButton* button)
{
    QWidget* top = button->window();
    QWindow* handle = top->windowHandle();
    ASSERT_NE(handle, nullptr);
    QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier, button->mapTo(top, button->rect().center()));
}

// The user's part while a dialog runs modally: its job is started from the dialog's event loop,
// Cancel in the progress window is clicked through the window system as soon as the window is
// shown, and the dialog is closed once the job has ended and left it usable.
struct CancelledJob {
    bool clicked = false, closed = false;
    QWidget* parent_seen = nullptr;
};
inline CancelledJob cancel_while_modal(QDialog& dlg, const std::function<void()>& start)
{
    CancelledJob run;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        CProgressDlg* progress = progress_session::window();
        if (progress && progress->isVisible() && !run.clicked) {
            run.clicked = true;
            run.parent_seen = progress->parentWidget();
            click_through_window(progress->cancel_button());
        } else if (!progress && QApplication::activeModalWidget() == &dlg && dlg.isEnabled() && run.clicked &&
                   !run.closed) {
            run.closed = true;
            dlg.reject();
        }
    });
    watch.start();
    QTimer::singleShot(0, &dlg, start);
    dlg.exec();
    return run;
}

// What the job's progress window showed each time it was painted: the bar, the percentage of
// its caption (-1 without one), which phase rows were lit and their status lines.
class PaintedProgress : public QObject {
public:
    struct Shown {
        int bar = 0;
        int caption = -1;
        bool lit[3] = {};
        QString status[3];
        int threads = 0; // the program's threads as it was painted
    };

    PaintedProgress() { qApp->installEventFilter(this); }
    ~PaintedProgress() override { qApp->removeEventFilter(this); }
    PaintedProgress(const PaintedProgress&) = delete;
    PaintedProgress& operator=(const PaintedProgress&) = delete;

    std::vector<Shown> shown;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        auto* widget = event->type() == QEvent::Paint ? qobject_cast<QWidget*>(object) : nullptr;
        CProgressDlg* window = progress_session::window();
        if (!widget || !window || widget->window() != window)
            return false;
        Shown now;
        now.bar = window->bar()->value();
        QString title = window->windowTitle();
        int sign = title.indexOf(u'%');
        bool number = false;
        int p = sign > 0 ? title.left(sign).toInt(&number) : -1;
        now.caption = number ? p : -1;
        for (int row = 0; row < 3; ++row) {
            now.lit[row] = window->row_title(row)->isEnabled();
            now.status[row] = window->row_status(row)->text();
        }
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != decltype(it)(); it.increment(ec))
            ++now.threads;
        shown.push_back(now);
        return false;
    }
};

// The files and folders a job made in the work folder ("*.~~~") that are there now.
inline int work_temp_files()
{
    char16_t dir[PATH_BUF_UNITS] = {};
    get_work_dir(dir, PATH_BUF_UNITS);
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(u16_to_utf8(dir), ec))
        n += e.path().extension() == ".~~~";
    return n;
}
