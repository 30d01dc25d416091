/*
 * Builds the monitoring bars' dock widgets with their context menus, the status bar's login-state
 * indicator and its progress control. A bar's menu reuses the frame's own actions for the ids its
 * bar maps to. For the store-space chart's Properties it builds a separate action bound to the
 * point where the menu opened.
 */
#include "client/MonitoringBars.h"

#include "client/MainFrame.h"
#include "VelmoraCommon/CPUMemoryChart/ChartDialogs.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPixmap>

CContextControlBar::CContextControlBar(int id, CMainFrame* frame) : QDockWidget(frame), id_(id), frame_(frame)
{
    setObjectName(QStringLiteral("bar%1").arg(id));
    setAllowedAreas(Qt::AllDockWidgetAreas);
}

// Unknown ids get an empty list, and contextMenuEvent then falls back to the dock widget's default
// menu.
std::vector<int> CContextControlBar::context_commands() const
{
    switch (id_) {
    case 20224: return {27821};
    case 20225: return {27824};
    case 20226: return {27827, 27828};
    case 20227: return {27830};
    case 20228: return {27833};
    case 20231: return {27835};
    default: return {};
    }
}

void CContextControlBar::contextMenuEvent(QContextMenuEvent* event)
{
    // Stored before any other check, so context_point() reports this opening even when the default
    // menu runs.
    context_point_ = event->pos();
    auto ids = context_commands();
    if (ids.empty() || !frame_)
        return QDockWidget::contextMenuEvent(event);
    QMenu menu(this);
    auto* chart = qobject_cast<CStoreSpaceChartDlg*>(widget());
    // The point is converted from bar coordinates into the chart's own coordinates, which the
    // chart's hit tests expect.
    QPoint at = chart ? chart->mapFrom(this, context_point_) : QPoint();
    for (int id : ids) {
        QAction* a = frame_->action(id);
        if (!a)
            continue;
        // A separate action, so its enabled state and its target come from the store under this
        // point, not from the shared frame action.
        if (id == 27828 && chart) {
            // The store under the point where the menu opened.
            QAction* open = menu.addAction(a->icon(), a->text());
            open->setEnabled(chart->OnUpdateStoreProperties(at.x(), at.y()));
            connect(open, &QAction::triggered, chart, [chart, at] { chart->OpenStoreAt(at.x(), at.y()); });
            continue;
        }
        menu.addAction(a);
    }
    menu.exec(event->globalPos());
    event->accept();
}

namespace {

QPixmap state_pixmap(int bitmap)
{
    QPixmap pm(11, 11);
    // 16114 is green, 16115 is red, and any other value, such as 16113, is gray.
    pm.fill(bitmap == 16114 ? QColor(40, 170, 60) : bitmap == 16115 ? QColor(200, 40, 40) : QColor(150, 150, 150));
    return pm;
}

} // namespace

CLoginStateIndicator::CLoginStateIndicator(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("loginState"));
    setFixedWidth(15);
    SetState(16115);
}

void CLoginStateIndicator::SetState(int bitmap)
{
    state_ = bitmap;
    setPixmap(state_pixmap(bitmap));
    setProperty("state", bitmap);
}

CStatusProgressCtrl::CStatusProgressCtrl(QWidget* parent) : QProgressBar(parent)
{
    setObjectName(QStringLiteral("statusProgress"));
    setRange(0, 100);
    setValue(0);
    setTextVisible(false);
    setFixedWidth(100);
}
