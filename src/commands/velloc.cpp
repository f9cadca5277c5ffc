/*
 * Registers the commands that pass page requests on to the sidecar's velloc methods. Most are
 * plain table rows handed to add_forwarding, which need no code of their own; vl_get_url is a
 * coroutine because it picks one member out of a larger reply.
 */
#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

namespace {

// A row holds the command name, the sidecar method and the parameters, each with its kind, a
// second name and sometimes a default. The second names do not follow one spelling:
// vl_publish_artifact has "workspace_id" beside "projectId", and vl_deploy has "workspaceId".
// Check each row by itself before changing a name.
const ForwardingCommand velloc_commands[] = {
    {"vl_health", "velloc.health", {}},
    {"vl_list_workspaces", "velloc.list_workspaces", {}},
    {"vl_list_projects", "velloc.list_projects", {{"workspaceId", Kind::required_string, "workspace_id"}}},
    {"vl_draft_artifacts_available", "velloc.draft_artifacts_available", {}},
    {"vl_read_artifact_files",
     "velloc.read_artifact_files",
     {{"artifactPath", Kind::required_string, "artifact_path"}}},
    {"vl_save_draft",
     "velloc.save_draft_artifact",
     {{"workspaceId", Kind::required_string, "workspace_id"},
      {"files", Kind::required_json, "files"},
      {"name", Kind::required_string, "name"},
      {"version", Kind::optional_string, "version", Json("v1.0.0")},
      {"description", Kind::optional_string, "description", Json("")},
      {"metadata", Kind::optional_json, "metadata"},
      {"draftId", Kind::required_string, "draftId"},
      {"wizardState", Kind::required_json, "wizardState"}}},
    {"vl_publish_artifact",
     "velloc.publish_artifact",
     {{"workspaceId", Kind::required_string, "workspace_id"},
      {"artifactPath", Kind::optional_string, "artifact_path"},
      {"artifactZip", Kind::optional_bytes, "artifact_zip"},
      {"name", Kind::required_string, "name"},
      {"version", Kind::optional_string, "version"},
      {"description", Kind::optional_string, "description", Json("")},
      {"metadata", Kind::optional_json, "metadata"},
      {"projectId", Kind::optional_string, "projectId"}}},
    {"vl_deploy",
     "velloc.deploy",
     {{"workspaceId", Kind::required_string, "workspaceId"},
      {"projectId", Kind::required_string, "projectId"},
      {"artifactId", Kind::required_string, "artifactId"},
      {"targetType", Kind::required_string, "targetType"},
      {"envOverrides", Kind::optional_json, "envOverrides", Json::object()}}},
};

// The console's address is one member of the status snapshot; any other shape answers null.
asio::awaitable<CommandResult> vl_get_url(CommandCall call) {
    CO_TRY(client, state<ipc::IpcClient>(call, "client"));
    auto r = co_await forward(*client, "status.snapshot", Json::object());
    // A failed call is passed on unchanged, so null means that the snapshot arrived without the
    // member, not that the request failed.
    if (!r) co_return r;
    // The member is returned as it stands, whatever its JSON type.
    if (r->is_object() && r->contains("velloc_url")) co_return (*r)["velloc_url"];
    co_return Json(nullptr);
}

}  // namespace

void register_velloc(CommandTable& t) {
    add_forwarding(t, velloc_commands);
    t.add_task("vl_get_url", vl_get_url);
}

}  // namespace commands
