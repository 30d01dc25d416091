/*
 * Pure rules behind the main window, computed from plain inputs with no shared state beyond
 * constant tables: which command is enabled for a snapshot of focus and rights, the command list
 * and its shortcuts, the monitoring bars, and how a refresh mask becomes a fetch plan. Refresh
 * masks carry one bit per bar twice, the low 16 bits asking to fetch and the high 16 bits asking
 * to show. It also turns a server error line or an active-user record into three table columns,
 * and decides when a relogin may be offered.
 */
#include "client/MainFrameRules.h"

#include "Sys/SysTime.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace frame_rules {

Focus command_focus(FocusPlace place, Focus last_view)
{
    switch (place) {
    case FocusPlace::TREE: return Focus::TREE;
    case FocusPlace::LIST: return Focus::LIST;
    // The commands area keeps the focus of the last view, so a toolbar or menu command acts on the
    // tree or list the user last used.
    case FocusPlace::COMMANDS: return last_view;
    case FocusPlace::OTHER: break;
    }
    return Focus::NONE;
}

bool command_enabled(int id, const CommandState& s)
{
    const bool in_tree = s.focus == Focus::TREE;
    const bool in_list = s.focus == Focus::LIST;
    const bool list_pack = in_list && s.pack_open;
    // Delete, rename, cut: a writable non-root directory in the tree, a writable open pack in the list.
    const bool can_change = (in_tree && !s.dir_is_root && s.dir_writable) || (list_pack && s.pack_writable);
    // Rights, properties: a non-root directory in the tree, an open pack in the list.
    const bool can_inspect = (in_tree && !s.dir_is_root) || list_pack;
    switch (id) {
    case 20202: case 20203: case 20204: case 20206:
        return s.dir_writable;
    case 20205: case 20201: case 20210:
        return list_pack;
    case 20207: case 20208: case 20209:
        return can_change;
    case 20215: case 20216:
        return can_inspect;
    case 20211: case 20218:
        return s.paste_available;
    case 20223: case 20221: case 27828:
        return s.admin;
    case 20219:
        return s.admin && !s.logins_enabled;
    case 20220:
        return s.admin && s.logins_enabled;
    case 20224: case 20225: case 20226: case 20227: case 20228: case 20231:
        return s.admin;
    case 27680: case 27681: case 27682: case 27683:
        // The four toolbar ids index toolbar_exists from 0, so 27682 reads entry 2.
        return s.toolbar_exists[std::size_t(id - 27680)];
    default:
        return true;
    }
}

const std::vector<int>& all_commands()
{
    static const std::vector<int> ids = {
        20206, 20202, 20203, 20204, 20201, 20205, 20215, 20216, 20232, 57665, 20209, 20210, 20211,
        20207, 20208, 20212, 20213, 27011, 20217, 20214, 20223, 20219, 20220, 20221, 20224, 20225,
        20226, 20227, 20228, 20231, 27680, 27681, 27682, 27683, 27018, 27013, 27014, 27015, 27016,
        20218, 27017, 57664, 57667, 57666, 27019, 27821, 27824, 27827, 27828, 27830, 27833, 27835};
    return ids;
}

const char* command_shortcut(int id)
{
    struct Acc {
        int id;
        const char* keys;
    };
    static const Acc table[] = {
        {20206, "Ctrl+D"}, {20202, "Ctrl+N"}, {20203, "Ctrl+I"}, {20204, "Ctrl+W"}, {20201, "Ctrl+G"},
        {20205, "Ctrl+O"}, {20215, "Ctrl+J"}, {20209, "Ctrl+X"}, {20210, "Ctrl+C"}, {20211, "Ctrl+V"},
        {20207, "Del"},    {20208, "Ctrl+E"}, {20212, "Ctrl+R"}, {20213, "Ctrl+F"}, {27011, "Ctrl+K"},
        {20217, "Ctrl+L"}, {20214, "Ctrl+H"}, {20223, "Ctrl+S"}, {20219, "Ctrl+A"}, {20220, "Ctrl+B"},
        {20221, "Ctrl+T"}, {20216, "Ctrl+P"},
    };
    for (const Acc& a : table)
        if (a.id == id)
            return a.keys;
    // An id missing from the table has no shortcut and gets an empty key text.
    return "";
}

const std::array<MonitoringBar, 6>& monitoring_bars()
{
    static const std::array<MonitoringBar, 6> bars = {{
        {20225, 0x01, 27824},
        {20226, 0x04, 27827},
        {20227, 0x08, 27830},
        {20224, 0x02, 27821},
        {20228, 0x20, 27833},
        {20231, 0x10, 27835},
    }};
    return bars;
}

unsigned show_mask_of_bar(int id)
{
    for (const MonitoringBar& b : monitoring_bars())
        if (b.id == id)
            return b.bit << 16;
    return 0;
}

unsigned tick_refresh_mask(unsigned tick, bool admin)
{
    // Work happens only on every 60th tick: tick 30 gives 0, tick 60 gives 0x00600060 for an
    // admin, and tick 120 gives 0x007F007F. A non-admin only ever gets bit 0x40 in both halves.
    if (tick % 60 != 0)
        return 0;
    if (!admin)
        return 0x00400040;
    return tick % 120 == 0 ? 0x007F007F : 0x00600060;
}

RefreshPlan plan_refresh(unsigned mask, unsigned visible, bool stat_cached, bool users_cached)
{
    RefreshPlan p;
    unsigned fetch = mask & 0xFFFF;
    unsigned show = mask >> 16;
    // A cache whose bars are all hidden is dropped, so showing a bar again finds it uncached and
    // fetches it.
    if ((visible & 0x1F) == 0 && stat_cached) {
        p.drop_stat = true;
        stat_cached = false;
    }
    if (!(visible & 0x20) && users_cached) {
        p.drop_users = true;
        users_cached = false;
    }
    // Uncached data is fetched for any bar asked to show, e.g. mask 0x00010000 with visible 0x01
    // and no cache sets fetch_stat.
    if (!stat_cached)
        fetch |= show & 0x1F;
    if (!users_cached)
        fetch |= show & 0x20;
    p.fetch_stat = (fetch & visible & 0x1F) != 0;
    p.fetch_users = (fetch & visible & 0x20) != 0;
    // Bit 0x40 is fetched whatever is visible.
    p.fetch_status = (fetch & 0x40) != 0;
    return p;
}

std::array<std::u16string, 3> format_error_line(const std::string& line)
{
    std::array<std::u16string, 3> out;
    // The time value at the start of the line.
    SysTime t;
    std::size_t tab = line.find('\t');
    // The time is read from at most 20 characters, up to the first tab when there is one.
    std::string head = line.substr(0, std::min<std::size_t>(tab == std::string::npos ? 20 : tab, 20));
    if (!head.empty() && time_parse(head.c_str(), &t) && t.is_set()) {
        time_to_local(&t);
        char text[64] = "";
        time_format(&t, text, "date time");
        out[0] = utf8_to_u16(text);
    }
    // The message starts after the tab, else after the first space, else at the line's start.
    std::size_t start = tab;
    if (start == std::string::npos)
        start = line.find(' ');
    start = start == std::string::npos ? 0 : start + 1;
    // Byte 0x01 splits the command text from a number; without it the rest of the line becomes the
    // third column unchanged.
    std::size_t mark = line.find('\x01', start);
    if (mark == std::string::npos) {
        out[2] = utf8_to_u16(line.substr(start));
        return out;
    }
    // The command by the name History shows it by, then with whom it served.
    std::string command = line.substr(start, mark - start);
    const std::size_t name_end = std::min(command.find(' '), command.size());
    // Only the command's first word is looked up; when known it is replaced by its text and the
    // rest is appended.
    if (uint32_t name = DataMan::command_text_id(std::string_view(command).substr(0, name_end)))
        out[1] = rc_text(name) + utf8_to_u16(command.substr(name_end));
    else
        out[1] = utf8_to_u16(command);
    unsigned long id = std::strtoul(line.c_str() + mark + 1, nullptr, 10);
    // Zero or a value beyond 32 bits leaves the third column empty.
    if (id > 0 && id <= 0xFFFFFFFFul)
        out[2] = rc_text(uint32_t(id));
    return out;
}

namespace {

std::u16string text_cut(xml& doc, xml::handle_t h, const char* path, std::size_t chars)
{
    // One extra zeroed slot keeps room for the terminator after chars characters; any nonzero
    // result gives an empty string.
    std::vector<char16_t> buf(chars + 1, 0);
    if (doc.get_wide_text(h, path, buf.data(), buf.size()) != 0)
        return {};
    return buf.data();
}

} // namespace

std::array<std::u16string, 3> format_active_user(xml& doc, unsigned short h)
{
    std::array<std::u16string, 3> cols;
    SysTime t;
    if (doc.get_date(h, "session/login_time", &t) == 0 && t.is_set()) {
        time_to_local(&t);
        char text[64] = "";
        time_format(&t, text, "date shorttime");
        cols[0] = utf8_to_u16(text);
    }
    cols[1] = text_cut(doc, h, "session/user_login_name", 16) + u" (" + text_cut(doc, h, "session/user_name", 40) + u")";
    cols[2] = text_cut(doc, h, "session/ledrin_login_name", 16) + u" (" + text_cut(doc, h, "session/client_name", 64) + u")";
    return cols;
}

bool offer_relogin_now(const UserPresence& p)
{
    // A relogin is never offered while held, while the window is inactive, or without keyboard
    // focus.
    if (p.held || !p.window_active || !p.has_keyboard)
        return false;
    if (p.inactive_at_ms && p.now_ms - *p.inactive_at_ms < RELOGIN_AFTER_INACTIVE_MS)
        return false;
    // With no key press, the last key counts as earliest possible, so a click or the activation
    // time decides instead.
    const std::int64_t last_key = p.last_key_ms.value_or(INT64_MIN);
    // A click since activation that is newer than the last key starts the shorter click delay;
    // otherwise the quiet time runs from the later of the last key and activation.
    if (p.last_click_ms && *p.last_click_ms >= p.active_since_ms && *p.last_click_ms > last_key)
        return p.now_ms - *p.last_click_ms >= RELOGIN_AFTER_CLICK_MS;
    const std::int64_t quiet_since = std::max(last_key, p.active_since_ms);
    return p.now_ms - quiet_since >= RELOGIN_QUIET_MS;
}

} // namespace frame_rules
