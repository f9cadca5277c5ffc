#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

void register_kessop(CommandTable&) {}

}  // namespace commands
