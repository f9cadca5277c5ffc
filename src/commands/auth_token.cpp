#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

void register_auth_token(CommandTable&) {}

}  // namespace commands
