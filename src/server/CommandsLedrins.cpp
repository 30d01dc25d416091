// The vault and user administration commands.
#include "server/CommandSupport.h"

namespace server {

std::span<const CommandEntry> ledrin_commands()
{
    return {};
}

} // namespace server
