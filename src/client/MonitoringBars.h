// The small widgets around the main window's client area: the monitoring bars (dock widgets with
// their context menu), the login-state indicator and the progress control of the status bar. The
// charts inside the bars are those of VelmoraCommon/CPUMemoryChart.
#pragma once

#include <QDockWidget>
#include <QLabel>
#include <QPoint>
#include <QProgressBar>
#include <QString>

class CMainFrame;

// A monitoring bar: a dock widget whose object name is "bar<id>"; its context menu offers the
// bar's "Hide Window" command (and "Properties" for the store-space bar).
class CContextControlBar : public QDockWidget {
    Q_OBJECT
public:
    CContextControlBar(int id, CMainFrame* frame);
    int id() const { return id_; }
    // Where the context menu was last opened (widget coordinates).
    QPoint context_point() const { return context_point_; }
    // The ids the context menu offers.
    std::vector<int> context_commands() const;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    int id_;
    CMainFrame* frame_;
    QPoint context_point_;
};

// The login-state indicator of the status bar: 16113 not known (logged out), 16114 logins
// enabled, 16115 logins disabled.
class CLoginStateIndicator : public QLabel {
    Q_OBJECT
public:
    explicit CLoginStateIndicator(QWidget* parent = nullptr);
    void SetState(int bitmap);
    int state() const { return state_; }

private:
    int state_ = 0;
};

// The status bar's progress control: range 0..100, moved by the server exchanges.
class CStatusProgressCtrl : public QProgressBar {
    Q_OBJECT
public:
    explicit CStatusProgressCtrl(QWidget* parent = nullptr);
};
