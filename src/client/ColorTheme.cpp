#include "client/ColorTheme.h"

#include <QPalette>
#include <QWidget>
#include <algorithm>

namespace {

// The colour in hue, lightness and saturation, each fraction applied to its component.
QColor adjust_hls(QColor c, double lightness, double saturation)
{
    float h = 0, s = 0, l = 0, a = 0;
    c.getHslF(&h, &s, &l, &a);
    l = float(std::clamp(l + l * lightness, 0.0, 1.0));
    s = float(std::clamp(s + s * saturation, 0.0, 1.0));
    return QColor::fromHslF(h, s, l, a);
}

} // namespace

std::pair<QColor, QColor> color_theme_colors(int index)
{
    switch (index) {
    case 1:
        return {adjust_hls(QColor(188, 189, 207), -0.07, -0.1), QColor(255, 200, 91)};
    case 2:
        return {adjust_hls(QColor(225, 225, 210), -0.05, -0.05), QColor(49, 106, 197)};
    default:
        return {adjust_hls(QColor(151, 190, 244), -0.07, -0.1), QColor(255, 200, 91)};
    }
}

void apply_color_theme(QWidget* window, int index)
{
    auto [theme, highlight] = color_theme_colors(index);
    QPalette pal = window->palette();
    pal.setColor(QPalette::Window, theme);
    pal.setColor(QPalette::Button, theme.lighter(110));
    pal.setColor(QPalette::Highlight, highlight);
    window->setPalette(pal);
    window->update();
}
