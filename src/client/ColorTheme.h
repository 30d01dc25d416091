// The three colour themes of the View menu: 0 Luna Blue, 1 Luna Silver, 2 Visual Studio 2005.
#pragma once

#include <QColor>
#include <utility>

class QWidget;

// The theme colour (after its lightness and saturation adjustment) and the highlight colour.
std::pair<QColor, QColor> color_theme_colors(int index);
// Black or white, whichever reads better on the background (selected rows' text on the highlight).
QColor readable_on(const QColor& background);
// Gives the window and its children the palette of the theme.
void apply_color_theme(QWidget* window, int index);
