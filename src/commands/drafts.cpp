/*
 * Forwards the draft commands to the sidecar through a table of rows, with the arguments that name
 * a single draft shared between get, delete and restore.
 */
#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

namespace {

// The drafts of this machine when the caller names no owner.
const Json local_only = "local-only";

// Must stay below local_only and above the table: these globals are initialised in order of
// definition, and each copies the one before.
const std::vector<ArgSpec> draft_key = {{"draftId", Kind::required_string, "draft_id"},
                                        {"ownerSub", Kind::optional_string, "owner_sub", local_only}};

const ForwardingCommand drafts_commands[] = {
    {"drafts_get", "drafts.get", draft_key},
    {"drafts_list",
     "drafts.list",
     {{"ownerSub", Kind::optional_string, "owner_sub", local_only},
      {"includeDeleted", Kind::optional_bool, "include_deleted", Json(false)}}},
    {"drafts_save", "drafts.save", {{"payload", Kind::payload, ""}}},
    {"drafts_delete", "drafts.delete", draft_key},
    {"drafts_restore", "drafts.restore", draft_key},
};

}  // namespace

void register_drafts(CommandTable& t) { add_forwarding(t, drafts_commands); }

}  // namespace commands
