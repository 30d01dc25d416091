// The icons of the client's commands, tool bars, monitoring bars and windows: one plain table from
// command id to an icon name of the desktop icon theme (freedesktop naming, resolved at run time
// through client/common/ThemeIcons.h). Nothing here needs Qt or a display; an id
// without an icon gives the empty name.
#pragma once

#include <span>

struct CommandIconEntry {
    int cmd_id;
    const char* icon_name;
};

std::span<const CommandIconEntry> command_icon_table();
// The icon name of a command (tool bars 27680 to 27683 and monitoring bars included); "" for none.
const char* command_icon_name(int cmd_id);
