/*
 * Computes the monitoring charts' shapes from lists of numbers and the widget size, without
 * painting anything. Comma-separated statistic texts are parsed into fixed-length int vectors.
 * Each chart function then lays out a plot area, grid lines, and bars, polylines or pies as a
 * Drawing for chart::paint. store_space_chart and store_hit_test share the cell layout through
 * store_columns, so a click maps to the pie drawn at that spot.
 */
#include "VelmoraCommon/CPUMemoryChart/ChartGeometry.h"

#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace chart {

namespace {

// A decimal integer from the start of [p, end): blanks, an optional sign, digits; 0 without
// digits; clamped to the int range.
int read_entry(const char* p, const char* end)
{
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    long long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Capping at INT_MAX + 1 keeps v from overflowing on long digit runs and lets -2147483648
        // survive negation. The clamp then turns a positive overflow into INT_MAX.
        if (v > INT_MAX)
            v = INT_MAX + 1LL;
    }
    if (negative)
        v = -v;
    return int(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

Shape fill(Color c, int left, int top, int right, int bottom)
{
    Shape s;
    s.kind = Shape::FILL;
    s.color = c;
    s.a = {left, top};
    s.b = {right, bottom};
    return s;
}

Shape line(Color c, int x1, int y1, int x2, int y2)
{
    Shape s;
    s.kind = Shape::LINE;
    s.color = c;
    s.a = {x1, y1};
    s.b = {x2, y2};
    return s;
}

Shape text(std::u16string t, int left, int top, int right, int bottom, Shape::Align align)
{
    Shape s;
    s.kind = Shape::TEXT;
    s.color = BLACK;
    s.text = std::move(t);
    s.a = {left, top};
    s.b = {right, bottom};
    s.align = align;
    return s;
}

// A bar's height: value (at most full) scaled to the plot height; a value of 1 or more always
// shows at least one pixel.
int bar_height(long long value, long long full, int plot_height)
{
    long long v = std::min(value, full);
    // Example: value 3, full 20 and plot height 100 give 15 pixels; values above full are cut to
    // the full height.
    long long h = v * plot_height / full;
    // Value 1 of full 100 on a 50-pixel plot rounds to 0 and is raised to 1.
    if (v >= 1 && h == 0)
        h = 1;
    return int(h);
}

// Entries beyond the list read as 0.
int value_at(const std::vector<int>& list, std::size_t k) { return k < list.size() ? list[k] : 0; }

// The vertical bars of a day chart, one per minute.
void day_bars(Drawing& out, const PlotArea& p, Color c, long long full, const std::vector<long long>& values)
{
    for (std::size_t k = 0; k < DAY_MINUTES; ++k) {
        int h = bar_height(values[k], full, p.height());
        if (h <= 0)
            continue;
        // Minutes are spread evenly over the plot width, so several minutes share one x when the
        // plot is narrower than the minute count.
        int x = p.left + int(k * std::size_t(p.width()) / DAY_MINUTES);
        // draw_line leaves out the top end point, so each bar covers exactly h pixels, from bottom
        // - 1 up to bottom - h.
        out.push_back(line(c, x, p.bottom - 1, x, p.bottom - h - 1));
    }
}

void hour_lines(Drawing& out, const PlotArea& p, Color c)
{
    for (int i = 1; i <= 23; ++i) {
        // Hour i sits at i/24 of the width; hours 0 and 24 fall on the plot's edges and get no
        // line.
        int x = p.left + i * p.width() / 24;
        out.push_back(line(c, x, p.bottom, x, p.top));
    }
}

std::u16string ascii(const char* s) { return utf8_to_u16(s); }

} // namespace

std::vector<int> parse_list(const char* text, std::size_t buffer, std::size_t count)
{
    // The result always has count entries, with zeros where the text gives none.
    std::vector<int> out(count, 0);
    if (!text || buffer == 0)
        return out;
    // Only the first buffer - 1 characters are read, as if the text had been copied into a buffer
    // of that size.
    std::size_t length = std::min(std::strlen(text), buffer - 1);
    const char* p = text;
    const char* end = text + length;
    // Example: "3, -2,x,7" with count 5 gives 3, -2, 0, 7, 0. An entry without digits becomes 0,
    // and entries past count are ignored.
    for (std::size_t k = 0; k < count && p < end; ++k) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', std::size_t(end - p)));
        const char* stop = comma ? comma : end;
        out[k] = read_entry(p, stop);
        if (!comma)
            break;
        p = comma + 1;
    }
    return out;
}

std::vector<int> read_list(xml& doc, const char* path, std::size_t buffer, std::size_t count)
{
    const char* t = nullptr;
    // A missing element reads as no text and so as all zeros.
    if (doc.get_text_ptr_h0(path, &t) != 0)
        t = nullptr;
    return parse_list(t, buffer, count);
}

PlotArea day_plot_area(int width, int height, int bottom_margin)
{
    PlotArea p;
    p.left = 32;
    p.top = 8;
    // The plot is at most one pixel per minute wide and keeps 10 pixels free on its right.
    p.right = std::min(p.left + int(DAY_MINUTES), width - 10);
    p.bottom = height - bottom_margin;
    return p;
}

Drawing comm_error_chart(const std::vector<int>& comm_errors, const std::vector<int>& mess_errors, int width,
                         int height)
{
    Drawing out;
    // A widget below this size gets an empty drawing.
    if (width < 62 || height < 26)
        return out;
    PlotArea p = day_plot_area(width, height, 8);
    out.push_back(fill(BLACK, p.left, p.top, p.right, p.bottom));
    hour_lines(out, p, DARK_RED);
    // The middle line marks half of the full height of 20, that is 10 errors per minute.
    int y = p.bottom - p.height() / 2;
    out.push_back(line(DARK_RED, p.left, y, p.right, y));
    // The sum is held in long long so two large int counts cannot overflow.
    std::vector<long long> sum(DAY_MINUTES);
    for (std::size_t k = 0; k < DAY_MINUTES; ++k)
        sum[k] = (long long)value_at(comm_errors, k) + value_at(mess_errors, k);
    day_bars(out, p, RED, 20, sum);
    return out;
}

Drawing logins_chart(const std::vector<int>& logged_users, int width, int height)
{
    Drawing out;
    if (width < 62 || height < 42)
        return out;
    PlotArea p = day_plot_area(width, height, 14);
    out.push_back(fill(BLACK, p.left, p.top, p.right, p.bottom));
    hour_lines(out, p, DARK_GREEN);
    int hour = p.width() / 24;
    for (int i = 1; i <= 23; ++i) {
        // Every hour gets a label when an hour is wider than 18 pixels, only even hours when it is
        // wider than 8, and none otherwise.
        if (!(hour > 18 || (hour > 8 && i % 2 == 0)))
            continue;
        int x = p.left + i * p.width() / 24;
        out.push_back(text(ascii(std::to_string(i).c_str()), x - 6, p.bottom + 1, x + 5, p.bottom + 12, Shape::CENTER));
    }
    for (int j = 1; j <= 4; ++j) {
        int y = p.bottom - j * p.height() / 5;
        out.push_back(line(DARK_GREEN, p.left - 1, y, p.right, y));
        // The 20, 40, 60 and 80 labels are drawn only when each fifth of the plot is taller than
        // 18 pixels; the lines are always drawn.
        if (p.height() / 5 > 18) {
            char label[16];
            std::snprintf(label, sizeof label, "%5d", j * 20);
            out.push_back(text(ascii(label), p.left - 30, y - 5, p.left - 3, y + 5, Shape::LEFT));
        }
    }
    std::vector<long long> users(DAY_MINUTES);
    for (std::size_t k = 0; k < DAY_MINUTES; ++k)
        users[k] = value_at(logged_users, k);
    day_bars(out, p, GREEN, 100, users);
    return out;
}

Drawing usage_chart(const std::vector<int>& cpu, const std::vector<int>& memory, int width, int height)
{
    Drawing out;
    // The area less 10 on every side; rectangles here keep their right and bottom edges outside.
    int left = 10, top = 10, right = width - 10, bottom = height - 10;
    int w = right - left, h = bottom - top;
    if (w < 50 || h < 65)
        return out;
    struct Panel {
        int left, top, right, bottom;
    } panels[2];
    // A wide area puts the panels side by side and a tall one stacks them, with 20 pixels between.
    // Example: width 420 and height 200 give w 400, h 180, and panels spanning 10..200 and
    // 220..410 across.
    if (w > h) {
        panels[0] = {left, top, left + (w - 20) / 2, bottom};
        panels[1] = {panels[0].right + 20, top, right, bottom};
    } else {
        panels[0] = {left, top, right, top + (h - 20) / 2};
        panels[1] = {left, panels[0].bottom + 20, right, bottom};
    }
    for (const Panel& p : panels)
        out.push_back(fill(BLACK, p.left, p.top, p.right - 1, p.bottom - 1));
    const Color grid[2] = {DARK_GREEN, OLIVE};
    const Color series_color[2] = {GREEN, YELLOW};
    const std::vector<int>* series[2] = {&cpu, &memory};
    for (int n = 0; n < 2; ++n) {
        const Panel& p = panels[n];
        int pw = p.right - p.left, ph = p.bottom - p.top;
        for (int j = 1; j <= 4; ++j) {
            int y = p.bottom - j * ph / 5;
            out.push_back(line(grid[n], p.left - 1, y, p.right, y));
        }
        for (int i = 1; i <= 5; ++i) {
            int x = p.left + i * pw / 6;
            out.push_back(line(grid[n], x, p.bottom, x, p.top));
        }
        Shape poly;
        poly.kind = Shape::POLYLINE;
        poly.color = series_color[n];
        for (std::size_t m = 0; m < USAGE_SAMPLES; ++m) {
            // A negative sample (the list allows a sign) counts as 0 and stays inside the panel.
            int v = std::max(0, value_at(*series[n], m));
            // The last sample is pinned to the right edge so the line spans the whole panel; the
            // others are spread evenly from the left.
            int x = m + 1 == USAGE_SAMPLES ? pw : int(m * std::size_t(pw) / USAGE_SAMPLES);
            // Samples are percentages: 100 or more reaches the top, and any sample of 1 or more is
            // raised to at least one pixel.
            int y = bar_height(v, 100, ph);
            poly.points.push_back({p.left + x, p.bottom - y - 1});
        }
        out.push_back(std::move(poly));
    }
    return out;
}

std::vector<Store> read_stores(xml& stat)
{
    std::vector<Store> out;
    const char* list = "Stat/store_catalog/store";
    auto number = [&](const char* path) {
        char buf[64] = "";
        if (stat.get_text_h0(path, buf, sizeof buf) != 0)
            return 0.0;
        return std::strtod(buf, nullptr);
    };
    // The loop runs while first_h0 and next_h0 return 0, once per store in the list.
    for (int w = stat.first_h0(list); w == 0; w = stat.next_h0(list)) {
        Store s;
        // The id is read into 8 characters; a failed read leaves it empty.
        char16_t id[8] = {};
        if (stat.get_wide_text_h0("Stat/store_catalog/store/store_id", id, 8) != 0)
            id[0] = 0;
        s.id = id;
        s.total_mb = number("Stat/store_catalog/store/store_size");
        s.free_mb = number("Stat/store_catalog/store/free_space");
        // Missing or unreadable numbers count as 0.
        s.rest_bytes = number("Stat/store_catalog/store/undersize");
        out.push_back(std::move(s));
    }
    return out;
}

PieAngle pie_angle(const Store& store, Point centre)
{
    PieAngle out;
    double total = store.total_mb, free = store.free_mb;
    // When free exceeds the total, the total becomes their sum, so the used part equals the given
    // total.
    if (total < free)
        total += free;
    // A store without size has no used part to show.
    double a = total > 0 ? (total - free + store.rest_bytes / 1048576.0) / total * 2 * 3.1416 : 0;
    out.radians = std::clamp(a, 0.0, 2 * M_PI);
    // The end point lies 25 pixels from the centre, clockwise from 12 o'clock, rounded to the
    // nearest pixel.
    out.end = {centre.x + int(std::floor(25 * std::sin(out.radians) + 0.5)),
               centre.y - int(std::floor(25 * std::cos(out.radians) + 0.5))};
    out.has_free = free > 0;
    return out;
}

int store_columns(int store_count, int width)
{
    // At least one column fits, but never more columns than stores; zero stores give zero columns.
    return std::min(store_count, std::max(1, (width - 20) / STORE_CELL_WIDTH));
}

Point store_cell(int index, int store_count, int width)
{
    int columns = std::max(1, store_columns(store_count, width));
    // Example: index 5 with 3 columns lands in column 2, row 1.
    return {10 + index % columns * STORE_CELL_WIDTH, 8 + index / columns * STORE_CELL_HEIGHT};
}

Drawing store_space_chart(const std::vector<Store>& stores, int width, int height)
{
    Drawing out;
    if (width < STORE_MIN_WIDTH || height < STORE_MIN_HEIGHT)
        return out;
    int n = int(stores.size());
    for (int i = 0; i < n; ++i) {
        Point cell = store_cell(i, n, width);
        Point centre{cell.x + 25, cell.y + 25};
        PieAngle pa = pie_angle(stores[i], centre);
        double used_deg = pa.radians * 180 / M_PI;
        Shape pie;
        pie.kind = Shape::PIE;
        pie.a = cell;
        pie.b = {cell.x + 49, cell.y + 49};
        // Blue shows the used part from 12 o'clock clockwise. Magenta shows the rest, drawn only
        // when there is free space and the used part is less than a full turn.
        if (used_deg > 0) {
            pie.color = BLUE;
            pie.start_deg = 0;
            pie.span_deg = used_deg;
            out.push_back(pie);
        }
        if (pa.has_free && used_deg < 360) {
            pie.color = MAGENTA;
            pie.start_deg = used_deg;
            pie.span_deg = 360 - used_deg;
            out.push_back(pie);
        }
        Shape circle;
        circle.kind = Shape::CIRCLE;
        circle.color = BLACK;
        circle.a = {centre.x - 1, centre.y - 1};
        circle.radius = 25;
        out.push_back(circle);
        // The id label sits just below the pie's 50-pixel square.
        out.push_back(text(stores[i].id, cell.x, cell.y + 52, cell.x + 49, cell.y + 63, Shape::CENTER));
    }
    return out;
}

int store_hit_test(int store_count, int width, int height, int x, int y)
{
    // A small widget, or a count of zero or less, hits nothing.
    if (width <= 69 || height <= 65 || store_count <= 0)
        return -1;
    // Points left of or above the drawing area lie beside every pie.
    int dx = x - 10, dy = y - 8;
    if (dx < 0 || dy < 0)
        return -1;
    int column = dx / STORE_CELL_WIDTH, row = dy / STORE_CELL_HEIGHT;
    // Within a cell, only offsets 0..50 across and 0..65 down belong to the pie and its label; the
    // rest of the cell is gap.
    if (dx - column * STORE_CELL_WIDTH > 50 || dy - row * STORE_CELL_HEIGHT > 65)
        return -1;
    // Right of the last column is no pie either (it is not the next row's first).
    int columns = store_columns(store_count, width);
    if (column >= columns)
        return -1;
    // Rows fill left to right as in store_cell, so the index counts whole rows of columns.
    int index = columns * row + column;
    return index < store_count ? index : -1;
}

} // namespace chart
