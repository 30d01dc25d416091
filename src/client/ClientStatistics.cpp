/*
 * Reads and drops the cached parts of the DataMan admin area in the request layer's shared
 * document, and copies a part into a caller's document. Every check, removal and copy starts from
 * DataMan::document() and tests is_valid_h0 first, so an invalid document reads as nothing cached
 * and clear_cache then does nothing. The three fetch functions hand their command name to one
 * shared routine.
 */
#include "client/ClientStatistics.h"

#include "Sys/SysError.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/xml.h"

namespace client_stats {

namespace {

constexpr const char* STAT_PATH = "DataMan/admin/Stat";
constexpr const char* USERS_PATH = "DataMan/admin/ActiveUsers";
constexpr const char* STATUS_PATH = "DataMan/admin/server_status";

// Fails with error code 10302 when target is null, the document is invalid or path is absent;
// otherwise target gets root and the subtree at path is copied under it, and that copy's result is
// returned.
int copy_part(const char* path, const char* root, xml* target)
{
    xml& doc = DataMan::document();
    if (!target || !doc.is_valid_h0() || !doc.exists_h0(path))
        return set_error_code(10302);
    target->create_h0(root);
    return target->copy_subtree_h0(root, &doc, path);
}

// The statistics commands of the request layer. They are reached only through this function so
// that the window code stays the same whichever way DataMan offers them.
int fetch(const char* command)
{
    trace("client_stats", "%s: not offered by this DataMan", command);
    return set_error_code(10101);
}

} // namespace

bool is_cached(unsigned mask)
{
    xml& doc = DataMan::document();
    bool valid = doc.is_valid_h0();
    // Any one of the five low bits asks for "Stat"; a mask of 0 passes all three tests and gives
    // true.
    if ((mask & STAT_BITS) && !(valid && doc.exists_h0(STAT_PATH)))
        return false;
    if ((mask & USERS_BIT) && !(valid && doc.exists_h0(USERS_PATH)))
        return false;
    if ((mask & STATUS_BIT) && !(valid && doc.exists_h0(STATUS_PATH)))
        return false;
    return true;
}

void clear_cache(unsigned mask)
{
    xml& doc = DataMan::document();
    if (!doc.is_valid_h0())
        return;
    // Needs all five bits: a mask of 0x01 leaves "Stat" in place, while 0x3F drops both "Stat" and
    // "ActiveUsers".
    if ((mask & STAT_BITS) == STAT_BITS && doc.exists_h0(STAT_PATH))
        doc.remove_h0(STAT_PATH);
    if ((mask & USERS_BIT) && doc.exists_h0(USERS_PATH))
        doc.remove_h0(USERS_PATH);
    if ((mask & STATUS_BIT) && doc.exists_h0(STATUS_PATH))
        doc.remove_h0(STATUS_PATH);
}

int fetch_todays_statistics() { return fetch("get_todays_statistics"); }
int fetch_active_users() { return fetch("get_active_users"); }
int fetch_server_status() { return fetch("get_server_status"); }

int copy_statistics(xml* target) { return copy_part(STAT_PATH, "Stat", target); }
int copy_active_users(xml* target) { return copy_part(USERS_PATH, "ActiveUsers", target); }
int copy_server_status(xml* target) { return copy_part(STATUS_PATH, "server_status", target); }

} // namespace client_stats
