#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

void register_schema_cache(CommandTable&) {}

}  // namespace commands
