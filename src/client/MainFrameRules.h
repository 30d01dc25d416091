// The main window's decisions, kept apart from its widgets: which commands are enabled, what the
// status timer asks for, what a statistics refresh fetches and drops, and how the monitoring
// lists show the server's lines, and when a re-login left pending opens on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class xml;

namespace frame_rules {

// ---- Commands ----------------------------------------------------------------------------------

enum class Focus { NONE, TREE, LIST };

// What the enabling rules look at.
struct CommandState {
    Focus focus = Focus::NONE;
    bool dir_writable = false;       // DataMan::can_write_dir on the current directory
    bool dir_is_root = true;         // the current directory is the vault root
    bool pack_open = false;          // a current pack is open
    bool pack_writable = false;      // DataMan::can_write_cur_pack
    bool paste_available = false;    // the clipboard holds something the vault can take
    bool admin = false;              // the session administers the server (DataMan::is_server_admin)
    bool logins_enabled = false;     // last known server_status/login_enabled
    std::array<bool, 4> toolbar_exists{};
};

bool command_enabled(int id, const CommandState& s);

// Where the keyboard focus is when the rules run: in the tree, in the list, on what carries the
// commands (the menu bar, which takes the focus when Alt opens a menu, an open menu, a tool bar)
// or nowhere (a disabled window gave it up during a job), or in some other widget.
enum class FocusPlace { TREE, LIST, COMMANDS, OTHER };
// The focus the rules look at: the commands and "nowhere" act on the view that had the focus last.
Focus command_focus(FocusPlace place, Focus last_view);

// Every command of the main window, in the order of the command-text list.
const std::vector<int>& all_commands();
// The accelerator of a command ("" when none), in QKeySequence's portable form.
const char* command_shortcut(int id);

// Monitoring bars: command id, mask bit and index in the bar order of creation.
struct MonitoringBar {
    int id;
    unsigned bit;
    int hide_command; // the "Hide Window" command of its context menu
};
const std::array<MonitoringBar, 6>& monitoring_bars(); // 20225, 20226, 20227, 20224, 20228, 20231
// The high-word mask that shows one bar after it was toggled (0 for an unknown id).
unsigned show_mask_of_bar(int id);

// ---- Status timer and statistics --------------------------------------------------------------

constexpr unsigned TICK_WRAP = 86400; // the counter runs 0..86399

// The refresh mask a tick posts (0: none): every 60 ticks; server administrators everything every 120.
unsigned tick_refresh_mask(unsigned tick, bool admin);
inline unsigned next_tick(unsigned tick) { return tick + 1 >= TICK_WRAP ? 0 : tick + 1; }

struct RefreshPlan {
    bool drop_stat = false;
    bool drop_users = false;
    bool fetch_stat = false;
    bool fetch_users = false;
    bool fetch_status = false;
};
// mask: low word what to fetch, high word what to show; visible: the bits of the visible bars.
RefreshPlan plan_refresh(unsigned mask, unsigned visible, bool stat_cached, bool users_cached);

// The three columns of one "Stat/error_list/line": its time in the local "date time" form; the
// command (with whom it served) between the first tab (else the first blank; else the line's
// start) and a byte 0x01, a known command by its display name as History shows it
// (DataMan::command_text_id); and the text-table text whose id follows the 0x01. A line without 0x01
// has no command column: all of its text is the error's.
std::array<std::u16string, 3> format_error_line(const std::string& line);

// The three columns of one "ActiveUsers/session" (h: a handle whose root is that "session").
std::array<std::u16string, 3> format_active_user(xml& doc, unsigned short h);

// ---- The re-login that the program's own request left pending ----------------------------------

// How long no key may have been typed into the program's windows (and how long one of them must
// have been the active window, when it became active without a click) before a pending re-login
// opens on its own: a key typed after that could be meant for where the user types, never for
// a password field that opened under it.
constexpr std::int64_t RELOGIN_QUIET_MS = 2000;
// After a click in the program (the way a user also comes back from another program), how long
// no key may follow it before the re-login opens: shorter than RELOGIN_QUIET_MS, yet long enough
// that keys typed on right after the click (a type-ahead in the view clicked) come first.
constexpr std::int64_t RELOGIN_AFTER_CLICK_MS = 1000;
// How long after the program was last reported inactive it does not open on its own: the report
// of another program taking the keyboard may come late, and the program's windows may lose and
// regain the keyboard as another program's window comes and goes.
constexpr std::int64_t RELOGIN_AFTER_INACTIVE_MS = 500;

// What the user is doing, as the main window sees it; times in ms of one monotonic clock.
struct UserPresence {
    bool held = false;          // a modal window, a menu, a job, a drag, a held mouse button or a text field has the user
    bool window_active = false; // the toolkit reports a window of the program as the active window
    bool has_keyboard = false;  // the display, asked now, gives the keyboard to a window of the program
                                // (where it cannot be asked: the same as window_active)
    std::int64_t now_ms = 0;
    std::int64_t active_since_ms = 0;            // when a window of the program last became the active window
    std::optional<std::int64_t> inactive_at_ms;  // when the program was last reported inactive
    std::optional<std::int64_t> last_key_ms;     // the last key typed into any window of the program
    std::optional<std::int64_t> last_click_ms;   // the last click (a mouse button released) in any of them
};

// Whether the pending re-login may open now: never while the user is held, another program has
// the keyboard (as the display says now, or as the toolkit reported), or within
// RELOGIN_AFTER_INACTIVE_MS of the program being reported inactive; after a click in the program
// (since it became active and since the last key) once no key has followed it for
// RELOGIN_AFTER_CLICK_MS; else once the keyboard has been quiet and the program active for
// RELOGIN_QUIET_MS.
bool offer_relogin_now(const UserPresence& p);

} // namespace frame_rules
