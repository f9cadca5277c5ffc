#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

void register_policy_foundation(CommandTable&) {}

}  // namespace commands
