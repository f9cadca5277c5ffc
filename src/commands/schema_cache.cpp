/*
 * Forwards the schema cache commands, each sending its required payload argument as the whole
 * parameters, so a null payload is sent as null rather than as {}.
 */
#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

namespace {

const ForwardingCommand schema_cache_commands[] = {
    {"schema_cache_get", "schema_cache.get", {{"payload", Kind::payload, ""}}},
    {"schema_cache_put", "schema_cache.put", {{"payload", Kind::payload, ""}}},
    {"schema_cache_invalidate", "schema_cache.invalidate", {{"payload", Kind::payload, ""}}},
};

}  // namespace

void register_schema_cache(CommandTable& t) { add_forwarding(t, schema_cache_commands); }

}  // namespace commands
