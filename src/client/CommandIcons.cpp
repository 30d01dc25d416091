/*
 * Maps command ids to icon names of the desktop theme through one constant table;
 * command_icon_table hands out the whole table and command_icon_name looks up a single id. Several
 * ids share one name, while each id appears only once.
 */
#include "client/CommandIcons.h"

namespace {

// The lookup does not depend on the order of entries, since each id is listed once; a new entry
// needs an id not yet in the table.
const CommandIconEntry kIcons[] = {
    // File
    {20206, "folder-new"},
    {20202, "document-new"},
    {20203, "document-import"},
    {20204, "dialog-password"},
    {20201, "document-export"},
    {20205, "document-open"},
    {20215, "object-locked"},
    {20216, "document-properties"},
    {20232, "system-log-out"},
    {57665, "application-exit"},
    // Edit
    {20209, "edit-cut"},
    {20210, "edit-copy"},
    {20211, "edit-paste"},
    {20207, "edit-delete"},
    {20208, "edit-rename"},
    {20212, "view-refresh"},
    {20213, "edit-find"},
    // Ledrin and server
    {27011, "system-users"},
    {20217, "user-identity"},
    {20214, "view-history"},
    {20223, "process-stop"},
    {20219, "network-connect"},
    {20220, "network-disconnect"},
    {20221, "drive-harddisk"},
    // Monitoring bars
    {20224, "dialog-error"},
    {20225, "office-chart-line"},
    {20226, "office-chart-pie"},
    {20227, "office-chart-bar"},
    {20228, "user-available"},
    {20231, "utilities-system-monitor"},
    // Tool bars and view
    {27680, "configure-toolbars"},
    {27681, "configure-toolbars"},
    {27682, "configure-toolbars"},
    {27683, "configure-toolbars"},
    {27018, "configure"},
    {27013, "preferences-desktop-theme"},
    {27014, "preferences-desktop-theme"},
    {27015, "preferences-desktop-theme"},
    {27016, "preferences-desktop-locale"},
    {20218, "edit-paste-style"},
    {27017, "preferences-system"},
    // Help
    {57664, "help-about"},
    {57667, "help-contents"},
    {57666, "view-list-text"},
    {27019, "system-search"},
    // The monitoring bars' context menus
    {27821, "window-close"},
    {27824, "window-close"},
    {27827, "window-close"},
    {27828, "document-properties"},
    {27830, "window-close"},
    {27833, "window-close"},
    {27835, "window-close"},
};

} // namespace

std::span<const CommandIconEntry> command_icon_table()
{
    // The span takes its size from the array itself, so it always covers every entry.
    return kIcons;
}

const char* command_icon_name(int cmd_id)
{
    // Linear scan over the short table; the first entry with a matching id gives the name.
    for (const CommandIconEntry& e : kIcons)
        if (e.cmd_id == cmd_id)
            return e.icon_name;
    // The empty name rather than null, so command_icon can pass the result on without a check.
    return "";
}
