/*
 * Sets up icon-theme lookup once per process and fetches icons by their theme names. theme_icon
 * runs the setup on first use, so the first icon lookup triggers it.
 */
#include "client/common/ThemeIcons.h"

#include <QStandardPaths>
#include <QStringList>

void use_desktop_icon_theme()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Platforms without a desktop theme (offscreen, minimal) search no system folder: the icon
    // folders of the data directories ($XDG_DATA_DIRS/icons) are added.
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& dir :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory))
        if (!paths.contains(dir))
            paths << dir;
    QIcon::setThemeSearchPaths(paths);
    const QString fallback = QString::fromLatin1(FALLBACK_ICON_THEME);
    QString theme = QIcon::themeName();
    // hicolor counts as no theme: an empty or hicolor theme is replaced by the fallback. Otherwise
    // only an empty or hicolor fallback theme is replaced, keeping the desktop's own.
    if (theme.isEmpty() || theme == QLatin1String("hicolor"))
        QIcon::setThemeName(fallback);
    else if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QLatin1String("hicolor"))
        QIcon::setFallbackThemeName(fallback);
}

QIcon theme_icon(const char* name)
{
    // A null or empty name returns a null icon without running the setup.
    if (!name || !*name)
        return QIcon();
    use_desktop_icon_theme();
    return QIcon::fromTheme(QString::fromLatin1(name));
}

QIcon app_icon()
{
    return theme_icon(APP_ICON_NAME);
}

