// Icons of the desktop icon theme for both programs: looked up by their freedesktop names, with
// breeze as the fallback theme for names the desktop's theme lacks (and as the theme where no
// desktop theme is set, e.g. on the offscreen platform). Never an icon file of our own.
#pragma once

#include <QIcon>

// The programs' own icon (every window).
constexpr const char* APP_ICON_NAME = "folder-encrypted";
// The theme looked in for names the desktop's own theme lacks.
constexpr const char* FALLBACK_ICON_THEME = "breeze";

// Once per process: the icon folders of the data directories ($XDG_DATA_DIRS/icons) are searched
// and FALLBACK_ICON_THEME backs the desktop's theme (or is the theme when there is none).
void use_desktop_icon_theme();
// The theme's icon of that name; a null icon for an empty name or one no theme holds.
QIcon theme_icon(const char* name);
QIcon app_icon();
