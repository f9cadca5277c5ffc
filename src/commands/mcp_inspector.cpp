#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

void register_mcp_inspector(CommandTable&) {}

}  // namespace commands
