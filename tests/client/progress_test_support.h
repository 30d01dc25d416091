// Presses Cancel in the progress window as soon as one is shown, from the event loop that the
// window's own reports run: a user stopping a job while it runs.
#pragma once

#include "client/Progress.h"
#include "client/dialogs/ProgressDlg.h"

#include <QPushButton>
#include <QTimer>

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
