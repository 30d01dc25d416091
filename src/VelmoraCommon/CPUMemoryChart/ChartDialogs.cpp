/*
 * Turns the chart geometry's shape lists into Qt painting and hosts the four chart widgets. Each
 * widget keeps a private xml document. SetStatistics rebuilds it from the server's statistics and
 * calls update, and the next paintEvent asks Draw for shapes sized to the widget and passes them
 * to chart::paint. The store chart also maps a double click to a pie through HitTest and hands a
 * copy of that store to the opener set by the main window.
 */
#include "VelmoraCommon/CPUMemoryChart/ChartDialogs.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include <cmath>
#include <cstdlib>

namespace chart {

namespace {

QColor qcolor(Color c) { return QColor(c.r, c.g, c.b); }

// A line without its end point, as the classic line drawing does.
void draw_line(QPainter& painter, Point a, Point b)
{
    // A zero-length line draws nothing, since its only point is the excluded end.
    if (a == b)
        return;
    int dx = b.x - a.x, dy = b.y - a.y;
    // Horizontal and vertical lines are shortened by one pixel toward the start so the end point
    // is left out; for example, (5,10)-(5,2) is drawn to (5,3). Diagonal lines are drawn whole.
    if (dx == 0 || dy == 0) {
        int sx = dx > 0 ? 1 : dx < 0 ? -1 : 0;
        int sy = dy > 0 ? 1 : dy < 0 ? -1 : 0;
        painter.drawLine(a.x, a.y, b.x - sx, b.y - sy);
    } else {
        painter.drawLine(a.x, a.y, b.x, b.y);
    }
}

} // namespace

void paint(QPainter& painter, const Drawing& drawing)
{
    // save and restore leave the caller's pen, brush and render hints as they were.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBackgroundMode(Qt::TransparentMode);
    for (const Shape& s : drawing) {
        QPen pen(qcolor(s.color));
        pen.setWidth(1);
        // A cosmetic pen stays one pixel wide under any painter transform.
        pen.setCosmetic(true);
        painter.setPen(pen);
        switch (s.kind) {
        case Shape::FILL:
            // A QRect built from two points includes both corners, so FILL covers its right and
            // bottom edges too.
            painter.fillRect(QRect(QPoint(s.a.x, s.a.y), QPoint(s.b.x, s.b.y)), qcolor(s.color));
            break;
        case Shape::LINE:
            draw_line(painter, s.a, s.b);
            break;
        case Shape::POLYLINE: {
            QPolygon poly;
            for (const Point& p : s.points)
                poly << QPoint(p.x, p.y);
            painter.drawPolyline(poly);
            break;
        }
        case Shape::TEXT: {
            QRect box(QPoint(s.a.x, s.a.y), QPoint(s.b.x, s.b.y));
            int flags = Qt::TextSingleLine | Qt::TextDontClip | Qt::AlignVCenter |
                        (s.align == Shape::CENTER ? Qt::AlignHCenter : Qt::AlignLeft);
            // Store names and other texts from the server are drawn as they stand (plain text).
            painter.drawText(box, flags, QString::fromUtf16(s.text.data(), qsizetype(s.text.size())));
            break;
        }
        case Shape::PIE: {
            painter.setBrush(qcolor(s.color));
            QRect box(QPoint(s.a.x, s.a.y), QPoint(s.b.x, s.b.y));
            // Qt counts angles counterclockwise from 3 o'clock in 1/16 degree.
            int start = int(std::lround((90.0 - s.start_deg) * 16));
            int span = -int(std::lround(s.span_deg * 16));
            // A span that rounds to zero sixteenths is not drawn.
            if (span != 0)
                painter.drawPie(box, start, span);
            // Clearing the brush keeps later shapes, such as the store's outline circle, unfilled.
            painter.setBrush(Qt::NoBrush);
            break;
        }
        case Shape::CIRCLE:
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QPoint(s.a.x, s.a.y), s.radius, s.radius);
            break;
        }
    }
    painter.restore();
}

} // namespace chart

// ---- CChartDlg -----------------------------------------------------------------------------------

CChartDlg::CChartDlg(const char* root, QWidget* parent) : QWidget(parent), root_(root)
{
    // Starts with a document holding only its root, the same state reset_document restores.
    doc_.create_h0(root_);
}

void CChartDlg::reset_document()
{
    // Clearing first drops the previous statistics, so values missing from the new ones read as no
    // text, which parses to zeros.
    doc_.clear();
    doc_.create_h0(root_);
}

void CChartDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Draw runs on every paint with the present width and height, so a resize needs no extra step.
    chart::paint(painter, Draw());
}

// ---- CCommErrorChartDlg --------------------------------------------------------------------------

CCommErrorChartDlg::CCommErrorChartDlg(QWidget* parent) : CChartDlg("Stat", parent) {}

void CCommErrorChartDlg::SetStatistics(xml* stat)
{
    reset_document();
    // A null or invalid stat leaves only the root, and the chart shows every minute as zero.
    if (stat && stat->is_valid_h0()) {
        doc_.copy_subtree_h0("Stat/no_of_comm_errors", stat, "Stat/no_of_comm_errors");
        doc_.copy_subtree_h0("Stat/no_of_mess_errors", stat, "Stat/no_of_mess_errors");
    }
    update();
}

chart::Drawing CCommErrorChartDlg::Draw()
{
    using namespace chart;
    // Both lists use the same buffer limit and minute count; the chart adds them minute by minute.
    return comm_error_chart(read_list(doc_, "Stat/no_of_comm_errors", DAY_LIST_BUFFER, DAY_MINUTES),
                            read_list(doc_, "Stat/no_of_mess_errors", DAY_LIST_BUFFER, DAY_MINUTES), width(),
                            height());
}

// ---- CLoginsChartDlg -----------------------------------------------------------------------------

CLoginsChartDlg::CLoginsChartDlg(QWidget* parent) : CChartDlg("Stat", parent) {}

void CLoginsChartDlg::SetStatistics(xml* stat)
{
    reset_document();
    if (stat && stat->is_valid_h0())
        doc_.copy_subtree_h0("Stat/no_of_logged_users", stat, "Stat/no_of_logged_users");
    update();
}

chart::Drawing CLoginsChartDlg::Draw()
{
    using namespace chart;
    return logins_chart(read_list(doc_, "Stat/no_of_logged_users", DAY_LIST_BUFFER, DAY_MINUTES), width(), height());
}

// ---- CCPUMemoryChartDlg --------------------------------------------------------------------------

CCPUMemoryChartDlg::CCPUMemoryChartDlg(QWidget* parent) : CChartDlg("Usage", parent) {}

void CCPUMemoryChartDlg::SetStatistics(xml* stat)
{
    reset_document();
    // Copied only when present, and renamed so its paths start at "Usage", as Draw reads them.
    if (stat && stat->is_valid_h0() && stat->exists_h0("Stat/Usage"))
        doc_.copy_subtree_h0("Usage", stat, "Stat/Usage");
    update();
}

chart::Drawing CCPUMemoryChartDlg::Draw()
{
    using namespace chart;
    return usage_chart(read_list(doc_, "Usage/cpu_usage", USAGE_LIST_BUFFER, USAGE_SAMPLES),
                       read_list(doc_, "Usage/memory_usage", USAGE_LIST_BUFFER, USAGE_SAMPLES), width(), height());
}

// ---- CStoreSpaceChartDlg -------------------------------------------------------------------------

CStoreSpaceChartDlg::CStoreSpaceChartDlg(QWidget* parent) : CChartDlg("Stat", parent) {}

void CStoreSpaceChartDlg::SetStatistics(xml* stat)
{
    reset_document();
    has_temporary_store_ = false;
    if (stat && stat->is_valid_h0()) {
        if (stat->exists_h0("Stat/store_catalog"))
            doc_.copy_subtree_h0("Stat/store_catalog", stat, "Stat/store_catalog");
        char size[64] = "";
        // The temporary store counts only when its store_size reads as a number above 0; a missing
        // or unreadable size keeps it out.
        if (stat->get_text_h0("Stat/tmp/store/store_size", size, sizeof size) == 0 && std::strtod(size, nullptr) > 0) {
            // The server's temporary store goes first.
            bool inserted = doc_.exists_h0("Stat/store_catalog/store") ? doc_.insert_before_h0("Stat/store_catalog/store") == 0
                                                                      : doc_.append_h0("Stat/store_catalog/store") == 0;
            // The flag is set only when both the new element and the copy succeed, so pie indices
            // and the flag stay in step.
            if (inserted && doc_.copy_subtree_h0("Stat/store_catalog/store", stat, "Stat/tmp/store") == 0)
                has_temporary_store_ = true;
        }
    }
    update();
}

chart::Drawing CStoreSpaceChartDlg::Draw()
{
    return chart::store_space_chart(chart::read_stores(doc_), width(), height());
}

int CStoreSpaceChartDlg::HitTest(int x, int y)
{
    int count = 0;
    // A failed count is treated as no stores, which makes every point miss.
    if (doc_.count_h0("Stat/store_catalog/store", &count) != 0)
        count = 0;
    return chart::store_hit_test(count, width(), height(), x, y);
}

bool CStoreSpaceChartDlg::OnUpdateStoreProperties(int x, int y)
{
    int index = HitTest(x, y);
    // HitTest gives -1 off every pie, which fails this test. With a temporary store, index 0 is
    // refused as well.
    return index >= (has_temporary_store_ ? 1 : 0);
}

void CStoreSpaceChartDlg::OpenStoreAt(int x, int y)
{
    if (!OnUpdateStoreProperties(x, y))
        return;
    // The index is recomputed for the same point, so it matches the one just accepted.
    int index = HitTest(x, y);
    xml store;
    store.create_h0("store");
    // go_to_h0 is asked for the store at that index before its subtree is copied into the new
    // document; if either step fails, nothing opens.
    if (doc_.go_to_h0("Stat/store_catalog/store", uint32_t(index)) != 0 ||
        store.copy_subtree_h0("store", &doc_, "Stat/store_catalog/store") != 0)
        return;
    if (opener_)
        opener_(store);
    // The copy is cleared once the opener has returned.
    store.clear();
}

void CStoreSpaceChartDlg::mouseDoubleClickEvent(QMouseEvent* event)
{
    QPoint p = event->position().toPoint();
    OpenStoreAt(p.x(), p.y());
    // The event still reaches QWidget after the store is handled.
    QWidget::mouseDoubleClickEvent(event);
}
