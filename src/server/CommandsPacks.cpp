// The pack commands and the right commands of packs and directories.
#include "server/CommandSupport.h"

namespace server {

std::span<const CommandEntry> pack_commands()
{
    return {};
}

} // namespace server
