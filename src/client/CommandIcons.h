// The icons of the client's commands, tool bars, monitoring bars and windows: one plain table from
// command id to an icon name of the desktop icon theme (freedesktop naming, resolved at run time
// through the theme, with breeze as the fallback theme). Nothing here needs Qt or a display; an id
// without an icon gives the empty name.
#pragma once

#include <span>

struct CommandIconEntry {
    int cmd_id;
    const char* icon_name;
};

// The program's own icon (main window and every dialog).
constexpr const char* APP_ICON_NAME = "folder-encrypted";
// The theme looked in for names the desktop's own theme lacks.
constexpr const char* FALLBACK_ICON_THEME = "breeze";

std::span<const CommandIconEntry> command_icon_table();
// The icon name of a command (tool bars 27680 to 27683 and monitoring bars included); "" for none.
const char* command_icon_name(int cmd_id);
