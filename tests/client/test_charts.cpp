// The monitoring charts: the lists read from the statistics, the geometry of each chart as
// tables, and the charts drawn into images.
#include "VelmoraCommon/CPUMemoryChart/ChartDialogs.h"
#include "VelmoraCommon/CPUMemoryChart/ChartGeometry.h"
#include "xml/xml.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

using namespace chart;

namespace {

// Keeps the shapes of one kind and colour in drawing order; the tests index the result, so grid[0]
// is the first line drawn and the bars come in minute order.
std::vector<Shape> of_kind(const Drawing& d, Shape::Kind kind, Color color)
{
    std::vector<Shape> out;
    for (const Shape& s : d)
        if (s.kind == kind && s.color == color)
            out.push_back(s);
    return out;
}

// Builds the text of a comma-separated list of count values, all zero except the given index/value
// pairs. For example, {{730, 20}} with DAY_MINUTES gives 730 zeros, then 20, then zeros. Each
// index is written straight into the vector, so it must lie below count.
std::string list_text(const std::vector<std::pair<int, int>>& entries, std::size_t count)
{
    std::vector<int> v(count, 0);
    for (auto [k, value] : entries)
        v[std::size_t(k)] = value;
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? "," : "") + std::to_string(v[i]);
    return out;
}

// Paints the widget's own Draw() result onto a white image of the widget's size. Anything the
// drawing leaves out stays white, which later checks rely on. The widget must really be a
// CChartDlg for the cast to hold.
QImage render(QWidget& w)
{
    QImage image(w.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    chart::paint(p, static_cast<CChartDlg&>(w).Draw());
    return image;
}

// Converts a chart Color to the QRgb that QImage::pixel returns, so the two can be compared
// directly.
QRgb rgb(Color c) { return qRgb(c.r, c.g, c.b); }

} // namespace

// The cases cover several parse rules. Fields that do not start with a number read as 0 ("x"),
// while leading digits still count ("7z" gives 7). Signs are accepted. Extra fields beyond count
// are dropped. Values outside int clamp to its limits.
TEST(ChartLists, EntriesAreReadAsDecimalsAndMissingOnesAreZero)
{
    struct Case {
        const char* text;
        std::size_t buffer, count;
        std::vector<int> want;
    } cases[] = {
        {"1,2,3", 100, 5, {1, 2, 3, 0, 0}},
        {" -4, +5,x,7z,", 100, 5, {-4, 5, 0, 7, 0}},
        {"", 100, 3, {0, 0, 0}},
        {"9,8,7,6", 100, 2, {9, 8}},
        // The text is cut to the buffer less its terminator: "11,22" of "11,22,33".
        {"11,22,33", 6, 3, {11, 22, 0}},
        {"11,22,33", 5, 3, {11, 2, 0}},
        {"99999999999,-99999999999", 100, 2, {2147483647, -2147483647 - 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_list(c.text, c.buffer, c.count), c.want) << c.text;
    // A null text gives count zeros rather than failing.
    EXPECT_EQ(parse_list(nullptr, 10, 2), (std::vector<int>{0, 0}));

    // read_list takes the element's text through the same rules, and a missing element reads as
    // all zeros.
    xml doc;
    doc.create_h0("Stat");
    doc.set_text_h0("Stat/no_of_logged_users", "3,4");
    EXPECT_EQ(read_list(doc, "Stat/no_of_logged_users", DAY_LIST_BUFFER, 3), (std::vector<int>{3, 4, 0}));
    EXPECT_EQ(read_list(doc, "Stat/missing", DAY_LIST_BUFFER, 2), (std::vector<int>{0, 0}));
}

TEST(CommErrorChart, PlotGridAndBars)
{
    // 1500 x 100: plot 32..1472 x 8..92 (W 1441, H 85).
    std::vector<int> comm(DAY_MINUTES, 0), mess(DAY_MINUTES, 0);
    // The two counts are added per minute: 3 + 4 gives 7 errors at minute 5. A negative count
    // draws no bar.
    comm[5] = 3;
    mess[5] = 4;      // 7 errors
    comm[600] = 50;   // more than 20: full height
    mess[700] = 1;    // one error
    comm[800] = -5;   // nothing
    Drawing d = comm_error_chart(comm, mess, 1500, 100);
    // There is exactly one black fill, the plot background, spanning the plot rectangle inclusive.
    auto fills = of_kind(d, Shape::FILL, BLACK);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].a, (Point{32, 8}));
    EXPECT_EQ(fills[0].b, (Point{1472, 92}));
    // There are 24 dark red lines. The first 23 are hour lines at x = 32 + h * 1441 / 24 for h =
    // 1..23, drawn bottom to top. The last is the horizontal midline at 92 - 85 / 2 = 50.
    auto grid = of_kind(d, Shape::LINE, DARK_RED);
    ASSERT_EQ(grid.size(), 24u);
    EXPECT_EQ(grid[0].a, (Point{32 + 1441 / 24, 92}));
    EXPECT_EQ(grid[0].b, (Point{32 + 1441 / 24, 8}));
    EXPECT_EQ(grid[22].a.x, 32 + 23 * 1441 / 24);
    EXPECT_EQ(grid[23].a, (Point{32, 92 - 85 / 2}));
    EXPECT_EQ(grid[23].b, (Point{1472, 92 - 85 / 2}));

    struct Bar {
        int minute, height;
    } want[] = {{5, 7 * 85 / 20}, {600, 85}, {700, 85 / 20}};
    auto bars = of_kind(d, Shape::LINE, RED);
    ASSERT_EQ(bars.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Minutes map to x = 32 + minute * 1441 / 1440. Minute 600 gives 864600 / 1440 = 600, so x
        // = 632. Each bar runs from 91, one above the plot bottom, up to 92 - height - 1.
        int x = 32 + want[i].minute * 1441 / 1440;
        EXPECT_EQ(bars[i].a, (Point{x, 91})) << want[i].minute;
        EXPECT_EQ(bars[i].b, (Point{x, 92 - want[i].height - 1})) << want[i].minute;
    }
}

TEST(CommErrorChart, SmallPlotsShowOneErrorAndShareColumns)
{
    struct Case {
        int width, height;
        bool drawn;
    } sizes[] = {{62, 26, true}, {61, 26, false}, {62, 25, false}};
    // The smallest chart drawn is 62 x 26; one pixel less in either direction gives an empty
    // drawing.
    for (const Case& c : sizes)
        EXPECT_EQ(comm_error_chart({}, {}, c.width, c.height).empty(), !c.drawn) << c.width << "x" << c.height;

    // Height 34: H = 19, where 1 x 19 / 20 gives 0; the bar is still 1 pixel. Width 400: W 359,
    // so minutes 0 and 1 share column 32 and the later one is drawn after the earlier.
    std::vector<int> comm(DAY_MINUTES, 0);
    comm[0] = 20;
    comm[1] = 1;
    Drawing d = comm_error_chart(comm, {}, 400, 34);
    auto bars = of_kind(d, Shape::LINE, RED);
    ASSERT_EQ(bars.size(), 2u);
    // 1 * 359 / 1440 = 0, so minute 1 lands on the same column as minute 0.
    EXPECT_EQ(bars[0].a.x, 32);
    EXPECT_EQ(bars[1].a.x, 32);
    // Twenty errors fill H = 19, while one error still gets a 1-pixel bar.
    EXPECT_EQ(bars[0].a.y - bars[0].b.y, 19);
    EXPECT_EQ(bars[1].a.y - bars[1].b.y, 1);
}

TEST(LoginsChart, HourAndScaleLabelsDependOnTheSpace)
{
    // W = width - 41 below 1481; H = height - 21.
    struct Case {
        int width, height;
        std::size_t hour_labels, scale_labels;
    } cases[] = {
        {520, 115, 23, 0},  // hours 19 pixels wide: every hour; H / 5 = 18: no scale
        {497, 116, 23, 4},  // W 456: 19 pixels; H 95: scale 20..80
        {496, 200, 11, 4},  // 18 pixels: every second hour
        {257, 200, 11, 4},  // 9 pixels
        {256, 200, 0, 4},   // 8 pixels: none
    };
    // Hour labels need at least 9 pixels per hour and appear every hour from 19 pixels. The scale
    // labels appear once H / 5 exceeds 18 (H 95 gives 19).
    for (const Case& c : cases) {
        Drawing d = logins_chart({}, c.width, c.height);
        std::vector<std::u16string> texts;
        for (const Shape& s : d)
            if (s.kind == Shape::TEXT)
                texts.push_back(s.text);
        // Hour labels are one or two characters and scale labels are padded to five ("   80"), so
        // length below 3 separates them.
        std::size_t hours = std::count_if(texts.begin(), texts.end(), [](auto& t) { return t.size() < 3; });
        EXPECT_EQ(hours, c.hour_labels) << c.width;
        EXPECT_EQ(texts.size() - hours, c.scale_labels) << c.width << "x" << c.height;
        if (c.hour_labels == 11) {
            // With every second hour, the labels start at hour 2.
            EXPECT_EQ(texts.front(), u"2");
        }
        if (c.scale_labels) {
            EXPECT_EQ(texts.back(), u"   80");
        }
    }
    // At width 62 the chart needs height 42 before anything is drawn.
    EXPECT_TRUE(logins_chart({}, 62, 41).empty());
    EXPECT_FALSE(logins_chart({}, 62, 42).empty());

    // Users: the full height is 100 or more; the plot ends 14 above the client bottom.
    std::vector<int> users(DAY_MINUTES, 0);
    users[60] = 50;
    users[61] = 250;
    // Height 121 gives H 100 with the plot bottom at 107. Bars start one above it, at 106.
    Drawing d = logins_chart(users, 1500, 121); // H = 100
    auto bars = of_kind(d, Shape::LINE, GREEN);
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].a, (Point{32 + 60 * 1441 / 1440, 106}));
    EXPECT_EQ(bars[0].b.y, 107 - 50 - 1);
    // The value 250 is capped at the full height of 100, so its bar ends at 107 - 100 - 1 = 6.
    EXPECT_EQ(bars[1].b.y, 107 - 100 - 1);
    auto hour_label = std::find_if(d.begin(), d.end(), [](const Shape& s) { return s.kind == Shape::TEXT && s.text == u"1"; });
    ASSERT_NE(hour_label, d.end());
    int x = 32 + 1441 / 24;
    // The label for hour 1 sits in a box from x - 6 to x + 5, in rows 108..119 below the plot.
    EXPECT_EQ(hour_label->a, (Point{x - 6, 108}));
    EXPECT_EQ(hour_label->b, (Point{x + 5, 119}));
}

TEST(UsageChart, PanelsSideBySideOrStackedAndTheSeries)
{
    struct Case {
        int width, height;
        Point p1a, p1b, p2a, p2b;
    } cases[] = {
        {400, 200, {10, 10}, {189, 189}, {210, 10}, {389, 189}},
        {200, 400, {10, 10}, {189, 189}, {10, 210}, {189, 389}},
    };
    // Each panel plot is 180 pixels square (10..189): side by side at width 400, stacked at height
    // 400.
    for (const Case& c : cases) {
        std::vector<int> cpu(100, 0); // fewer than 180 samples: the rest are 0
        cpu[0] = 50;
        cpu[1] = 150;
        Drawing d = usage_chart(cpu, {}, c.width, c.height);
        auto fills = of_kind(d, Shape::FILL, BLACK);
        ASSERT_EQ(fills.size(), 2u);
        EXPECT_EQ(fills[0].a, c.p1a);
        EXPECT_EQ(fills[0].b, c.p1b);
        EXPECT_EQ(fills[1].a, c.p2a);
        EXPECT_EQ(fills[1].b, c.p2b);
        // Each panel has nine grid lines: dark green for the processor, olive for memory.
        EXPECT_EQ(of_kind(d, Shape::LINE, DARK_GREEN).size(), 9u);
        EXPECT_EQ(of_kind(d, Shape::LINE, OLIVE).size(), 9u);
        auto cpu_line = of_kind(d, Shape::POLYLINE, GREEN);
        auto mem_line = of_kind(d, Shape::POLYLINE, YELLOW);
        ASSERT_EQ(cpu_line.size(), 1u);
        ASSERT_EQ(mem_line.size(), 1u);
        const auto& pts = cpu_line[0].points;
        ASSERT_EQ(pts.size(), USAGE_SAMPLES);
        int pw = c.p1b.x - c.p1a.x + 1, ph = c.p1b.y - c.p1a.y + 1, bottom = c.p1b.y + 1;
        // 50% of 180 gives 90 pixels, so y = 190 - 90 - 1 = 99. The value 150 is clamped to the
        // top at 190 - 180 - 1 = 9. Sample 120 is one of the missing samples and sits at 0.
        EXPECT_EQ(pts[0], (Point{c.p1a.x, bottom - ph * 50 / 100 - 1}));
        EXPECT_EQ(pts[1], (Point{c.p1a.x + pw / 180, bottom - ph - 1}));
        EXPECT_EQ(pts[120], (Point{c.p1a.x + 120 * pw / 180, bottom - 1}));
        EXPECT_EQ(pts[179], (Point{c.p1a.x + pw, bottom - 1})) << "the last sample sits at the full width";
        // Memory with no samples lies along the second panel's bottom row, p2b.y = bottom - 1.
        EXPECT_EQ(mem_line[0].points[0], (Point{c.p2a.x, c.p2b.y}));
    }
    // The smallest usage chart is 70 x 85.
    EXPECT_TRUE(usage_chart({}, {}, 69, 200).empty());
    EXPECT_TRUE(usage_chart({}, {}, 200, 84).empty());
    EXPECT_FALSE(usage_chart({}, {}, 70, 85).empty());
}

TEST(StoreSpaceChart, CellsAndHitTest)
{
    // Four stores in a pane 200 wide: three per row, the fourth in the second row.
    EXPECT_EQ(store_columns(4, 200), 3);
    // Store 3 starts the second row at (10, 83).
    EXPECT_EQ(store_cell(3, 4, 200), (Point{10, 83}));
    EXPECT_EQ(store_columns(2, 1000), 2);
    // A pane too narrow for one cell still gets one column.
    EXPECT_EQ(store_columns(5, 50), 1);

    struct Case {
        int x, y, want;
        const char* what;
    } cases[] = {
        {10, 8, 0, "top-left of the first pie"},
        {60, 73, 0, "label area, 65 below the cell top"},
        {60, 74, -1, "below the label"},
        {61, 20, -1, "gap between pies"},
        {75, 20, 1, "second pie"},
        {130, 20, 2, "third pie"},
        {195, 20, -1, "right of the last column is not the next row"},
        {20, 90, 3, "second row"},
        {80, 90, -1, "no fifth store"},
        {5, 20, -1, "left margin"},
        {20, 3, -1, "top margin"},
    };
    // In a cell, pies span x 10..60 and y from 8 to 73, 65 rows including the label. The next pie
    // starts at x 75. A point past the last column never wraps into the next row.
    for (const Case& c : cases)
        EXPECT_EQ(store_hit_test(4, 200, 200, c.x, c.y), c.want) << c.what;
    // A pane narrower than 70 or lower than 66, or no stores at all, gives no hit.
    EXPECT_EQ(store_hit_test(4, 69, 200, 20, 20), -1);
    EXPECT_EQ(store_hit_test(4, 200, 65, 20, 20), -1);
    EXPECT_EQ(store_hit_test(0, 200, 200, 20, 20), -1);
}

TEST(StoreSpaceChart, PieAngles)
{
    struct Case {
        double total, free, rest;
        double want_turns;
        bool has_free;
        Point end;
    } cases[] = {
        {100, 75, 0, 0.25, true, {75, 50}},    // used 25%: end at 3 o'clock
        {100, 0, 0, 1.0, false, {50, 25}},     // full: back at 12 o'clock
        {10, 30, 0, 0.25, true, {75, 50}},     // size below free: total 40, free 30
        {100, 50, 1048576.0 * 25, 0.75, true, {25, 50}}, // 25 MB not yet counted
        {0, 0, 0, 0.0, false, {50, 25}},       // no size: nothing used
    };
    // Turns are used / total, measured clockwise from 12 o'clock. When the size is below the free
    // space, the total becomes size plus free: 10 + 30 = 40, so 0.25. The rest is taken as bytes
    // and added to used, so 25 MB on 50 used gives 75 / 100 = 0.75. End points lie on radius 25
    // around (50, 50).
    for (const Case& c : cases) {
        PieAngle a = pie_angle({u"x", c.total, c.free, c.rest}, {50, 50});
        EXPECT_NEAR(a.radians / (2 * M_PI), c.want_turns, 1e-4) << c.total << "/" << c.free;
        EXPECT_EQ(a.has_free, c.has_free);
        EXPECT_EQ(a.end, c.end) << c.total << "/" << c.free;
    }
    // A full store: one blue pie of the whole circle, no magenta part.
    Drawing d = store_space_chart({{u"00", 100, 0, 0}}, 200, 200);
    // A full store gives one blue pie of 360 degrees and no magenta slice.
    auto blue = of_kind(d, Shape::PIE, BLUE);
    ASSERT_EQ(blue.size(), 1u);
    EXPECT_NEAR(blue[0].span_deg, 360, 1e-9);
    EXPECT_TRUE(of_kind(d, Shape::PIE, MAGENTA).empty());
    // Store ids are cut to 7 characters when read.
    xml stat;
    stat.create_h0("Stat");
    stat.set_text_h0("Stat/store_catalog/store/store_id", "ABCDEFGHIJ");
    // Ids longer than seven characters are cut when read.
    EXPECT_EQ(read_stores(stat).at(0).id, u"ABCDEFG");
}

TEST(ChartWidgets, DrawTheirStatisticsIntoImages)
{
    xml stat;
    stat.create_h0("Stat");
    // The statistics hold 20 comm errors at minute 730 (full height), 100 users at minute 730
    // (full height), processor at 100 and memory at 0.
    stat.set_text_h0("Stat/no_of_comm_errors", list_text({{730, 20}}, DAY_MINUTES).c_str());
    stat.set_text_h0("Stat/no_of_mess_errors", "");
    stat.set_text_h0("Stat/no_of_logged_users", list_text({{730, 100}}, DAY_MINUTES).c_str());
    stat.set_text_h0("Stat/Usage/cpu_usage", "100,100");
    stat.set_text_h0("Stat/Usage/memory_usage", "0");

    CCommErrorChartDlg errors;
    errors.resize(1500, 100);
    errors.SetStatistics(&stat);
    QImage e = render(errors);
    int x = 32 + 730 * 1441 / 1440; // not on an hour line
    EXPECT_EQ(e.pixel(x, 60), rgb(RED));
    EXPECT_EQ(e.pixel(x, 92), rgb(BLACK)) << "the bar starts one above the bottom";
    EXPECT_EQ(e.pixel(x + 2, 60), rgb(BLACK));
    EXPECT_EQ(e.pixel(32 + 1441 / 24, 20), rgb(DARK_RED));
    EXPECT_EQ(e.pixel(10, 50), qRgb(255, 255, 255)) << "nothing left of the plot";

    CLoginsChartDlg logins;
    logins.resize(1500, 121);
    logins.SetStatistics(&stat);
    QImage l = render(logins);
    EXPECT_EQ(l.pixel(x, 60), rgb(GREEN));
    EXPECT_EQ(l.pixel(x + 3, 60), rgb(BLACK));

    CCPUMemoryChartDlg usage;
    usage.resize(400, 200);
    usage.SetStatistics(&stat);
    QImage u = render(usage);
    // A processor value of 100 gives y = 190 - 180 - 1 = 9.
    EXPECT_EQ(u.pixel(10, 9), rgb(GREEN)) << "processor at 100% starts at the top";
    EXPECT_EQ(u.pixel(250, 189), rgb(YELLOW)) << "memory at 0 along the bottom";
    // Columns 190..209 lie between the two panels and stay white.
    EXPECT_EQ(u.pixel(200, 100), qRgb(255, 255, 255)) << "the gap between the panels";

    // Statistics without the chart's elements: an empty black plot.
    xml empty;
    empty.create_h0("Stat");
    // Reading statistics that lack the elements does not add them to the widget's document.
    errors.SetStatistics(&empty);
    QImage b = render(errors);
    EXPECT_EQ(b.pixel(x, 60), rgb(BLACK));
    EXPECT_FALSE(errors.document().exists_h0("Stat/no_of_comm_errors"));
}

TEST(ChartWidgets, StoreSpacePiesAndWhichOpen)
{
    xml stat;
    stat.create_h0("Stat");
    // Each entry is id:size:free. Store 00 is 25% used; store 01 is full.
    for (const char* s : {"00:100:75", "01:100:0"}) {
        std::string t(s);
        stat.append_h0("Stat/store_catalog/store");
        stat.set_text_h0("Stat/store_catalog/store/store_id", t.substr(0, 2).c_str());
        stat.set_text_h0("Stat/store_catalog/store/store_size", t.substr(3, 3).c_str());
        stat.set_text_h0("Stat/store_catalog/store/free_space", t.substr(7).c_str());
    }
    CStoreSpaceChartDlg chart;
    chart.resize(200, 200);
    std::vector<std::string> opened;
    // The opener receives the store's element, and the test records its id.
    chart.setStoreOpener([&](xml& store) {
        char id[16] = "";
        store.get_text_h0("store/store_id", id, sizeof id);
        opened.push_back(id);
    });

    // Without a temporary store every pie is a real store and opens.
    chart.SetStatistics(&stat);
    QImage img = render(chart);
    // Pie 0 (centre 35, 33) is 25% used: the upper right quadrant blue, the lower left magenta.
    EXPECT_EQ(img.pixel(45, 25), rgb(BLUE));
    EXPECT_EQ(img.pixel(25, 41), rgb(MAGENTA));
    // Pie 1 (centre 95, 33) is full.
    EXPECT_EQ(img.pixel(85, 41), rgb(BLUE));
    // A point over a real store's pie reports that its properties can be opened.
    EXPECT_TRUE(chart.OnUpdateStoreProperties(20, 20));
    chart.OpenStoreAt(20, 20);
    chart.OpenStoreAt(65, 20); // the gap
    EXPECT_EQ(opened, (std::vector<std::string>{"00"}));

    // With the server's temporary store, it becomes pie 0 and never opens.
    stat.set_text_h0("Stat/tmp/store/store_id", "tmp");
    stat.set_text_h0("Stat/tmp/store/store_size", "50");
    stat.set_text_h0("Stat/tmp/store/free_space", "50");
    chart.SetStatistics(&stat);
    EXPECT_EQ(read_stores(chart.document()).size(), 3u);
    EXPECT_EQ(read_stores(chart.document()).at(0).id, u"tmp");
    EXPECT_FALSE(chart.OnUpdateStoreProperties(20, 20));
    EXPECT_TRUE(chart.OnUpdateStoreProperties(80, 20));
    opened.clear();
    chart.OpenStoreAt(20, 20);
    chart.OpenStoreAt(80, 20);
    chart.OpenStoreAt(140, 20);
    EXPECT_EQ(opened, (std::vector<std::string>{"00", "01"}));

    // A temporary store of size 0 is left out.
    stat.set_text_h0("Stat/tmp/store/store_size", "0");
    chart.SetStatistics(&stat);
    EXPECT_EQ(read_stores(chart.document()).size(), 2u);
    // No stores: nothing is drawn and nothing opens.
    xml none;
    none.create_h0("Stat");
    chart.SetStatistics(&none);
    // Statistics without stores draw nothing, and every point misses.
    EXPECT_TRUE(chart.Draw().empty());
    EXPECT_EQ(chart.HitTest(20, 20), -1);
}
