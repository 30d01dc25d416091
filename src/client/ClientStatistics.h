// The main window's way to the server statistics of the DataMan admin area: what is cached, how
// to drop it, how to ask the server again, and a copy of each cached part. Every call of the
// statistics commands goes through here, so the main window does not depend on how DataMan
// provides them.
//
// Mask bits: 0x01..0x10 (any of 0x1F) the day's statistics "DataMan/admin/Stat", 0x20 the
// logged-in users "DataMan/admin/ActiveUsers", 0x40 the server status "DataMan/admin/server_status".
#pragma once

class xml;

namespace client_stats {

constexpr unsigned STAT_BITS = 0x1F;
constexpr unsigned USERS_BIT = 0x20;
constexpr unsigned STATUS_BIT = 0x40;

// True when every cached part that the mask names exists (no part named: true).
bool is_cached(unsigned mask);
// Drops "Stat" only when all of 0x1F are set, "ActiveUsers" for 0x20, "server_status" for 0x40.
void clear_cache(unsigned mask);

// Refresh the cache from the server; 0, or 1 with the error code (the command shows its own
// failure; a busy request layer stays silent).
int fetch_todays_statistics();
int fetch_active_users();
int fetch_server_status();

// A copy of the cached part: root "Stat", "ActiveUsers" or "server_status". 1 when it is not
// cached.
int copy_statistics(xml* target);
int copy_active_users(xml* target);
int copy_server_status(xml* target);

} // namespace client_stats
