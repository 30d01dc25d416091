// The borderless picture shown while the client starts: the program's picture with the version
// line "Osmundel  Version 1.0.8", centred on the screen's work area, kept for a minimum time
// counted from its creation.
#pragma once

#include <QElapsedTimer>
#include <QPixmap>
#include <memory>

class QSplashScreen;
class QWidget;

class CSplashWnd {
public:
    static constexpr int BITMAP_ID = 26280;

    CSplashWnd();
    ~CSplashWnd();
    CSplashWnd(const CSplashWnd&) = delete;
    CSplashWnd& operator=(const CSplashWnd&) = delete;

    // False when the picture cannot be had (an unknown bitmap id) or the window not made.
    bool Create(QWidget* parent, int bitmap_id);
    // Waits (repainting) until ms have passed since Create; returns at once when they have, or
    // when there is no window.
    void WaitMinDisplayTime(int ms);
    // True when there is no window; otherwise hides and destroys it.
    bool DestroyWindow();

    bool IsShown() const { return window_ != nullptr; }
    // Milliseconds since Create (monotonic clock); -1 before it.
    qint64 ElapsedMs() const;
    QSplashScreen* window() const { return window_.get(); }
    static QString VersionLine();

private:
    std::unique_ptr<QSplashScreen> window_;
    QElapsedTimer created_;
};
