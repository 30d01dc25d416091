// The geometry of the monitoring charts, computed from the statistics without any drawing
// toolkit: each chart becomes a list of shapes in client coordinates that a painter then draws
// one by one. The chart windows (ChartDialogs.h) only read their statistics and draw these lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class xml;

namespace chart {

struct Color {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Color&) const = default;
};

constexpr Color BLACK{0, 0, 0};
constexpr Color DARK_RED{128, 0, 0};
constexpr Color RED{255, 0, 0};
constexpr Color DARK_GREEN{0, 128, 0};
constexpr Color GREEN{0, 255, 0};
constexpr Color OLIVE{128, 128, 0};
constexpr Color YELLOW{255, 255, 0};
constexpr Color BLUE{0, 0, 255};
constexpr Color MAGENTA{255, 0, 255};

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// One thing to draw.
//   FILL   the rectangle a..b, both corners inside
//   LINE   a straight line from a towards b; b itself is not drawn (pen of width 1)
//   POLYLINE  the points in order, every point drawn
//   TEXT   text in the box a..b (corners inside), one line, not clipped; align as below
//   PIE    the sector of the circle in the square a..b (corners inside) that starts at
//          start_deg and runs span_deg, both clockwise from 12 o'clock; filled and outlined
//          in color
//   CIRCLE the outline of the circle around a with radius radius
struct Shape {
    enum Kind { FILL, LINE, POLYLINE, TEXT, PIE, CIRCLE } kind = FILL;
    Color color;
    Point a, b;
    std::vector<Point> points;
    std::u16string text;
    enum Align { LEFT, CENTER } align = LEFT;
    double start_deg = 0, span_deg = 0;
    int radius = 0;
};

using Drawing = std::vector<Shape>;

// ---- Reading the statistics ---------------------------------------------------------------------

constexpr std::size_t DAY_MINUTES = 1440;
constexpr std::size_t USAGE_SAMPLES = 180;
constexpr std::size_t DAY_LIST_BUFFER = 17282; // bytes read of a day list, terminator included
constexpr std::size_t USAGE_LIST_BUFFER = 721; // bytes read of a usage list

// A comma-separated list of decimal integers cut to buffer - 1 bytes, as count values: each
// entry read as a decimal integer from its start (leading blanks and a sign allowed, anything
// else reads as 0); entries beyond the list's end are 0.
std::vector<int> parse_list(const char* text, std::size_t buffer, std::size_t count);
// The list at path in doc (a missing element gives all zeros).
std::vector<int> read_list(xml& doc, const char* path, std::size_t buffer, std::size_t count);

// ---- The charts (client area width x height, origin at the top-left corner) ---------------------

// The plot area of a day chart; bottom_margin 8 for the errors, 14 for the logins chart.
struct PlotArea {
    int left = 0, top = 0, right = 0, bottom = 0; // all four inside the plot
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};
PlotArea day_plot_area(int width, int height, int bottom_margin);

// Communication and message errors per minute; empty when the area is below 62 x 26.
Drawing comm_error_chart(const std::vector<int>& comm_errors, const std::vector<int>& mess_errors, int width,
                         int height);
// Logged-in users per minute with hour and scale labels; empty when the area is below 62 x 42.
Drawing logins_chart(const std::vector<int>& logged_users, int width, int height);
// Processor (first panel) and memory usage (second panel) over the last samples; empty when the
// area less 10 on every side is below 50 x 65.
Drawing usage_chart(const std::vector<int>& cpu, const std::vector<int>& memory, int width, int height);

// ---- Store space ---------------------------------------------------------------------------------

struct Store {
    std::u16string id; // as shown (at most 7 characters)
    double total_mb = 0, free_mb = 0, rest_bytes = 0;
};
// "Stat/store_catalog/store" in document order.
std::vector<Store> read_stores(xml& stat);

// The used part of one pie: its angle in radians clockwise from 12 o'clock (0 when the store
// has no size, at most a full turn) and the end point on a circle of radius 25 around centre.
struct PieAngle {
    double radians = 0;
    Point end;
    bool has_free = false;
};
PieAngle pie_angle(const Store& store, Point centre);

constexpr int STORE_MIN_WIDTH = 70, STORE_MIN_HEIGHT = 66;
constexpr int STORE_CELL_WIDTH = 60, STORE_CELL_HEIGHT = 75;
int store_columns(int store_count, int width);
// The top-left corner of pie index's cell.
Point store_cell(int index, int store_count, int width);
Drawing store_space_chart(const std::vector<Store>& stores, int width, int height);
// The pie index at (x, y) or -1.
int store_hit_test(int store_count, int width, int height, int x, int y);

} // namespace chart
