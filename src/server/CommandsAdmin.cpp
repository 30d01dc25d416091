// The server administration commands: statistics, logins, stores and containers, the event log.
#include "server/CommandSupport.h"

namespace server {

std::span<const CommandEntry> admin_commands()
{
    return {};
}

} // namespace server
