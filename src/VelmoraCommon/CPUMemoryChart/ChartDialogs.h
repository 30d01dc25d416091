// The chart windows of the administrators' monitoring bars: communication errors and logged-in
// users per minute of the day, processor and memory usage of the server, and the space of its
// stores. Each keeps its own small copy of the statistics it shows and draws it after every
// paint from the geometry of ChartGeometry.h.
#pragma once

#include "VelmoraCommon/CPUMemoryChart/ChartGeometry.h"
#include "xml/xml.h"

#include <QWidget>

#include <functional>

class QPainter;

namespace chart {
// Draws the shapes in order with solid pens of width 1 (text: the widget's font, black, on a
// transparent background).
void paint(QPainter& painter, const Drawing& drawing);
} // namespace chart

// Base of the four charts: owns the document and paints the drawing that the chart computes
// for the present size.
class CChartDlg : public QWidget {
    Q_OBJECT
public:
    explicit CChartDlg(const char* root, QWidget* parent = nullptr);
    // The drawing for the present client size.
    virtual chart::Drawing Draw() = 0;
    // Takes its part of the day's statistics (root "Stat") and redraws.
    virtual void SetStatistics(xml* stat) = 0;
    xml& document() { return doc_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // Recreates the document empty with its root.
    void reset_document();

    xml doc_;
    const char* root_;
};

// Errors per minute: "no_of_comm_errors" + "no_of_mess_errors", full height 20 or more.
class CCommErrorChartDlg : public CChartDlg {
    Q_OBJECT
public:
    explicit CCommErrorChartDlg(QWidget* parent = nullptr);
    // Copies "Stat/no_of_comm_errors" and "Stat/no_of_mess_errors" and redraws.
    void SetStatistics(xml* stat) override;
    chart::Drawing Draw() override;
};

// Logged-in users per minute, full height 100 or more.
class CLoginsChartDlg : public CChartDlg {
    Q_OBJECT
public:
    explicit CLoginsChartDlg(QWidget* parent = nullptr);
    // Copies "Stat/no_of_logged_users" and redraws.
    void SetStatistics(xml* stat) override;
    chart::Drawing Draw() override;
};

// Processor and memory usage over the last 180 samples.
class CCPUMemoryChartDlg : public CChartDlg {
    Q_OBJECT
public:
    explicit CCPUMemoryChartDlg(QWidget* parent = nullptr);
    // Copies the whole "Stat/Usage" element as the document "Usage" and redraws.
    void SetStatistics(xml* stat) override;
    chart::Drawing Draw() override;
};

// One pie per store; a double click on a pie opens that store's dialog.
class CStoreSpaceChartDlg : public CChartDlg {
    Q_OBJECT
public:
    explicit CStoreSpaceChartDlg(QWidget* parent = nullptr);
    // Copies "Stat/store_catalog"; a temporary store ("Stat/tmp/store" with a store_size above
    // 0) becomes pie 0. Redraws.
    void SetStatistics(xml* stat) override;
    chart::Drawing Draw() override;
    int HitTest(int x, int y);
    // Whether the pie at (x, y) opens: the server's temporary store never does, any real store
    // does.
    bool OnUpdateStoreProperties(int x, int y);
    // Runs the store opener on a document with root "store" holding a copy of that store (when
    // the point allows it).
    void OpenStoreAt(int x, int y);
    // The store dialog (modal), given the copy of the store; set by the main window.
    void setStoreOpener(std::function<void(xml& store)> opener) { opener_ = std::move(opener); }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    std::function<void(xml& store)> opener_;
    bool has_temporary_store_ = false;
};
