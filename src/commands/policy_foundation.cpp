#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

namespace {

// The page's camelCase key goes to the sidecar as it is.
const ForwardingCommand policy_foundation_commands[] = {
    {"policy_foundation_get", "policy_foundation.get", {}},
    {"policy_foundation_put", "policy_foundation.put", {{"attributeSchema", Kind::optional_json, "attributeSchema"}}},
};

}  // namespace

void register_policy_foundation(CommandTable& t) { add_forwarding(t, policy_foundation_commands); }

}  // namespace commands
