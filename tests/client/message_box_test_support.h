// Real message boxes answered as a user answers them: while started, every 20 ms the modal
// message box shown at that moment goes to the test's answer, which reads it and clicks a button
// or presses a key.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>

class AnswerShownBoxes {
public:
    explicit AnswerShownBoxes(std::function<void(QMessageBox*)> answer)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this, answer = std::move(answer)] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box && box->isVisible())
                answer(box);
        });
    }
    void start() { timer_.start(20); }
    void stop() { timer_.stop(); }

private:
    QTimer timer_;
};
