/*
 * Builds and shows the start-up picture: splash_picture paints the name and version over a
 * gradient, Create shows it in a stay-on-top splash window centred on the primary screen's work
 * area and starts the timer, WaitMinDisplayTime waits until that timer reaches the asked time, and
 * DestroyWindow hides and frees the window. WaitMinDisplayTime needs Create first, and the
 * destructor calls DestroyWindow so that a window still open is removed.
 */
#include "client/SplashWnd.h"

#include <QApplication>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QSplashScreen>
#include <QThread>

namespace {

// The program's picture, 400 x 300, with the version line drawn into its top right band.
QPixmap splash_picture()
{
    QPixmap pm(400, 300);
    QPainter p(&pm);
    QLinearGradient g(0, 0, 0, 300);
    g.setColorAt(0, QColor(151, 190, 244));
    g.setColorAt(1, QColor(40, 70, 140));
    p.fillRect(pm.rect(), g);
    p.setPen(QColor(255, 255, 255));
    QFont big = QApplication::font();
    big.setPointSize(28);
    big.setBold(true);
    p.setFont(big);
    p.drawText(QRect(0, 100, 400, 80), Qt::AlignCenter, QStringLiteral("Osmundel"));
    p.setPen(QColor(16, 0, 0));
    p.setFont(QApplication::font());
    QRect band(190, 5, 400 - 5 - 190, 20);
    // The band is 205 pixels wide (400 - 5 - 190); a longer version line ends in an ellipsis.
    QString line = p.fontMetrics().elidedText(CSplashWnd::VersionLine(), Qt::ElideRight, band.width());
    p.drawText(band, Qt::AlignCenter | Qt::TextSingleLine, line);
    return pm;
}

} // namespace

CSplashWnd::CSplashWnd() = default;

CSplashWnd::~CSplashWnd()
{
    DestroyWindow();
}

QString CSplashWnd::VersionLine()
{
    return QStringLiteral("Osmundel  Version 1.0.8");
}

bool CSplashWnd::Create(QWidget* parent, int bitmap_id)
{
    // Any other id gives false without making a window.
    if (bitmap_id != BITMAP_ID)
        return false;
    (void)parent;
    window_ = std::make_unique<QSplashScreen>(splash_picture(), Qt::WindowStaysOnTopHint);
    window_->setObjectName(QStringLiteral("VelmoraSplashWnd"));
    window_->setCursor(Qt::WaitCursor);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect work = screen->availableGeometry();
        // A 1920 x 1040 work area at (0, 0) gives (760, 370).
        window_->move(work.x() + (work.width() - 400) / 2, work.y() + (work.height() - 300) / 2);
    }
    window_->show();
    // The repaint and processEvents draw the picture now, before start-up work blocks the event
    // loop.
    window_->repaint();
    QApplication::processEvents();
    created_.start();
    return true;
}

qint64 CSplashWnd::ElapsedMs() const
{
    return created_.isValid() ? created_.elapsed() : -1;
}

void CSplashWnd::WaitMinDisplayTime(int ms)
{
    if (!window_ || !created_.isValid())
        return;
    // Short waits with repaints in between, so the picture stays drawn; user input is not
    // handled meanwhile.
    while (created_.elapsed() < ms) {
        qint64 left = ms - created_.elapsed();
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        // Each sleep lasts at most 20 ms: with 35 ms left, 20 and then about 15.
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(left, 20)));
    }
}

bool CSplashWnd::DestroyWindow()
{
    if (!window_)
        return true;
    window_->hide();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    window_.reset();
    return true;
}
