/*
 * Maps each generation command of the page onto one sidecar request, purely as data. A row names
 * the command, the method it requests and, for each argument, the kind check and the snake_case
 * key it is sent under. register_generation hands the whole table to add_forwarding, and the
 * shared forwarding path then reads the arguments, builds the parameters and answers with the
 * reply unchanged. No row has code of its own, so a change to a request is a change to its row.
 */
#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

namespace {

// A missing optional argument is still sent, as its fallback, which is null unless the row gives
// another. A gen_generate call with only apiType "x" sends api_type "x", selected_columns [] and
// null under the other keys. Null items inside schemas are kept, unlike the plain string lists,
// which take strings.
const ForwardingCommand generation_commands[] = {
    {"gen_generate",
     "gen.generate",
     {{"apiType", Kind::required_string, "api_type"},
      {"tableName", Kind::optional_string, "table_name"},
      {"tableNames", Kind::optional_string_list, "table_names"},
      {"bundleName", Kind::optional_string, "bundle_name"},
      {"selectedColumns", Kind::optional_string_list, "selected_columns", Json::array()},
      {"selectedColumnsByTable", Kind::optional_json, "selected_columns_by_table"},
      {"customQuery", Kind::optional_string, "custom_query"},
      {"endpointName", Kind::optional_string, "endpoint_name"},
      {"schema", Kind::optional_string, "schema"},
      {"schemas", Kind::optional_nullable_string_list, "schemas"},
      {"columnsByTable", Kind::optional_json, "columns_by_table"},
      {"indexesByTable", Kind::optional_json, "indexes_by_table"},
      {"fieldMappingByTable", Kind::optional_json, "field_mapping_by_table"},
      {"mutationPolicyByTable", Kind::optional_json, "mutation_policy_by_table"},
      {"maskedColumnsByTable", Kind::optional_json, "masked_columns_by_table"},
      {"omittedColumnsByTable", Kind::optional_json, "omitted_columns_by_table"},
      {"toolRoleGrants", Kind::optional_json, "tool_role_grants"},
      {"enableAudit", Kind::optional_bool, "enable_audit"},
      {"enableRollback", Kind::optional_bool, "enable_rollback"},
      {"dbRole", Kind::optional_string, "db_role"},
      {"abacPolicy", Kind::optional_json, "abac_policy"}}},
    {"gen_save_artifact",
     "gen.save_artifact",
     {{"artifactPath", Kind::required_string, "artifact_path"}, {"destination", Kind::required_string, "destination"}}},
    {"gen_read_artifact_zip", "gen.read_artifact_zip", {{"artifactPath", Kind::required_string, "artifact_path"}}},
    {"gen_publish",
     "gen.publish",
     {{"generationId", Kind::required_string, "generation_id"},
      {"bundleName", Kind::required_string, "bundle_name"},
      {"apiType", Kind::required_string, "api_type"},
      {"userSub", Kind::optional_string, "user_sub"}}},
    // A pickup's API type travels as `type`, as the pickup link sends it.
    {"gen_pickup",
     "gen.pickup",
     {{"downloadUrl", Kind::required_string, "download_url"},
      {"generationId", Kind::required_string, "generation_id"},
      {"apiType", Kind::required_string, "type"}}},
};

}  // namespace

void register_generation(CommandTable& t) { add_forwarding(t, generation_commands); }

}  // namespace commands
