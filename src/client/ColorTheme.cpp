/*
 * Works out the palette colours of the three themes and puts them on a window: each theme has a
 * base colour, toned down in HSL by fractions of its own lightness and saturation, and a highlight
 * colour whose text colour is picked by contrast.
 */
#include "client/ColorTheme.h"

#include <QPalette>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace {

// The colour in hue, lightness and saturation, each fraction applied to its component.
QColor adjust_hls(QColor c, double lightness, double saturation)
{
    float h = 0, s = 0, l = 0, a = 0;
    c.getHslF(&h, &s, &l, &a);
    // A relative change: -0.07 on a lightness of 0.8 gives 0.8 - 0.056 = 0.744, kept within 0 to
    // 1.
    l = float(std::clamp(l + l * lightness, 0.0, 1.0));
    s = float(std::clamp(s + s * saturation, 0.0, 1.0));
    return QColor::fromHslF(h, s, l, a);
}

} // namespace

QColor readable_on(const QColor& background)
{
    // Of black and white the one with the higher contrast ratio (relative luminance, sRGB).
    auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const QColor rgb = background.toRgb();
    const double l = 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
    // Compares the contrast with black, (l+0.05)/0.05, against that with white, 1.05/(l+0.05); for
    // the highlight 255,200,91, l is about 0.63, giving about 13.7 against 1.5, so black.
    return (l + 0.05) / 0.05 >= 1.05 / (l + 0.05) ? QColor(Qt::black) : QColor(Qt::white);
}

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
    // Buttons use the theme colour made 10% lighter.
    pal.setColor(QPalette::Button, theme.lighter(110));
    pal.setColor(QPalette::Highlight, highlight);
    pal.setColor(QPalette::HighlightedText, readable_on(highlight));
    window->setPalette(pal);
    window->update();
}
