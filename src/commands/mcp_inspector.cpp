/*
 * Maps the MCP client configuration and preview commands onto sidecar methods as table rows served
 * by the shared forwarding path.
 */
#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

namespace {

// The database password travels only inside the request frame; nothing here logs or keeps it.
const ForwardingCommand mcp_commands[] = {
    {"mcp_client_config",
     "mcp.client_config",
     {{"bundleDir", Kind::required_string, "bundle_dir"},
      {"bundleName", Kind::required_string, "bundle_name"},
      {"dbConfig", Kind::optional_json, "db_config"}}},
    {"mcp_preview_start",
     "mcp.preview_start",
     {{"bundleDir", Kind::required_string, "bundle_dir"},
      {"bundleName", Kind::required_string, "bundle_name"},
      {"dbPassword", Kind::required_string, "db_password"},
      {"role", Kind::optional_string, "role"}}},
    {"mcp_preview_send",
     "mcp.preview_send",
     {{"previewId", Kind::required_string, "preview_id"}, {"message", Kind::required_json, "message"}}},
    {"mcp_preview_stop", "mcp.preview_stop", {{"previewId", Kind::required_string, "preview_id"}}},
};

}  // namespace

// Sending to and stopping a preview both name it by previewId, while starting one takes the bundle
// and a required password. An absent role or dbConfig is sent as null, so its key is always
// present in the parameters.
void register_mcp_inspector(CommandTable& t) { add_forwarding(t, mcp_commands); }

}  // namespace commands
