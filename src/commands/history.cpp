/*
 * Maps the history, status and retention commands onto sidecar methods as table rows, which
 * register_history passes to the shared forwarding path.
 */
#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

namespace {

// An empty key marks a payload row, where the argument itself becomes the parameters: history_list
// with {"limit": 5} sends just that object, and without a payload it sends {}. Rows with no
// arguments also send {}. Note that the id argument is genId in some rows and generationId in
// others.
const ForwardingCommand history_commands[] = {
    {"history_list", "history.list", {{"payload", Kind::payload_or_empty, ""}}},
    {"history_get", "history.get", {{"genId", Kind::required_string, "gen_id"}}},
    {"history_delete", "history.delete", {{"genId", Kind::required_string, "gen_id"}}},
    {"history_find_by_cloud_gen_id",
     "history.find_by_cloud_gen_id",
     {{"generationId", Kind::required_string, "generation_id"}}},
    {"history_sync", "history.sync", {}},
    {"history_regenerate", "history.regenerate", {{"generationId", Kind::required_string, "generation_id"}}},
    {"history_diff_generated", "history.diff_generated", {{"generationId", Kind::required_string, "generation_id"}}},
    {"status_snapshot", "status.snapshot", {}},
    {"settings_get_retention", "settings.get_retention", {}},
    {"settings_set_retention", "settings.set_retention", {{"retention", Kind::required_string, "retention"}}},
    {"settings_clear_history", "settings.clear_history", {}},
};

}  // namespace

void register_history(CommandTable& t) { add_forwarding(t, history_commands); }

}  // namespace commands
