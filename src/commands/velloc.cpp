#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

void register_velloc(CommandTable&) {}

}  // namespace commands
