// The catalogue, cache, file, generation, history and drafts commands: the exact request frame
// each one writes to a real recording sidecar, and the texts with which bad arguments are refused.
#include "support/frame_cases.hpp"
#include "support/test_sidecar.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using testing_support::FrameCase;
using testing_support::HeadlessShell;
using testing_support::RejectCase;
using testing_support::TestSidecar;

// The members are in no sorted order, with username first, while the expected frames list them
// from database to username. A frame therefore matches only if its keys were sorted on the way
// out. The port is the string "5432" and has to arrive as a string, not as a number.
constexpr const char* kPgParams =
    R"({"username":"u","host":"h","port":"5432","database":"d","password":"p","sslmode":"disable"})";

// Serves both db_validate and db_connect, so that the two differ only in what they make of the
// same arguments. The case table takes c_str() of this string while it is being initialised.
// Objects at namespace scope are initialised in the order of their definition within one source
// file, so this one has to stay above the table, and it must not be changed afterwards, or the
// pointers would no longer be valid.
const std::string kPgArgs = std::string(R"({"databaseType":"postgres","connectionParams":)") + kPgParams + "}";

// The payload of gen_generate when nothing but the API type is given. Each optional argument still
// appears, as null, with one exception: selected_columns becomes an empty list. Two cases share
// this text, one that leaves the optional arguments out and one that passes null for each, which
// shows that the two mean the same. The second also passes language, which must not appear here.
// An argument added to the command needs its key here, in sorted position, and in the two longer
// gen_generate payloads.
constexpr const char* kAllGenNull =
    R"({"abac_policy":null,"api_type":"rest","bundle_name":null,"columns_by_table":null,"custom_query":null,)"
    R"("db_role":null,"enable_audit":null,"enable_rollback":null,"endpoint_name":null,)"
    R"("field_mapping_by_table":null,"indexes_by_table":null,"masked_columns_by_table":null,)"
    R"("mutation_policy_by_table":null,"omitted_columns_by_table":null,"schema":null,"schemas":null,)"
    R"("selected_columns":[],"selected_columns_by_table":null,"table_name":null,"table_names":null,)"
    R"("tool_role_grants":null})";

// Each row gives the command, its arguments as JSON, the sidecar method and the expected payload.
// Object keys in the payload are written in sorted order at every depth, while lists keep the
// order they were given in, as with table_names "b","a","b". Arguments that a command does not
// know are dropped: db_schemas called with schemas still sends an empty object. Unknown keys
// inside a forwarded payload are kept, as zz in history_list shows.
const FrameCase kFrameCases[] = {
    // connection
    {"db_list_supported", R"({"x":1})", "db.list_supported", "{}"},
    {"db_validate", kPgArgs.c_str(), "db.validate",
     R"({"database":"d","database_type":"postgres","host":"h","password":"p","port":"5432","sslmode":"disable","username":"u"})"},
    {"db_validate", R"({"databaseType":"postgres","connectionParams":null})", "db.validate",
     R"({"database_type":"postgres"})"},
    {"db_validate", R"({"databaseType":"postgres","connectionParams":[1,2]})", "db.validate",
     R"({"database_type":"postgres"})"},
    {"db_validate", R"({"databaseType":"postgres","connectionParams":"host=h"})", "db.validate",
     R"({"database_type":"postgres"})"},
    {"db_validate", R"({"databaseType":"postgres","connectionParams":7})", "db.validate",
     R"({"database_type":"postgres"})"},
    {"db_validate", R"({"databaseType":"postgres","connectionParams":true})", "db.validate",
     R"({"database_type":"postgres"})"},
    {"db_validate", R"({"databaseType":"postgres","connectionParams":{}})", "db.validate",
     R"({"database_type":"postgres"})"},
    {"db_validate", R"({"databaseType":"postgres","connectionParams":{"database_type":"mysql"}})", "db.validate",
     R"({"database_type":"mysql"})"},
    {"db_validate", R"({"databaseType":"postgres","connectionParams":{"ssl":{"z":1,"a":[2]}}})", "db.validate",
     R"({"database_type":"postgres","ssl":{"a":[2],"z":1}})"},
    {"db_validate", R"({"databaseType":"","connectionParams":{}})", "db.validate", R"({"database_type":""})"},
    {"db_connect", kPgArgs.c_str(), "db.connect",
     R"({"connection_params":{"database":"d","host":"h","password":"p","port":"5432","sslmode":"disable","username":"u"},"database_type":"postgres"})"},
    {"db_connect", R"({"databaseType":"postgres","connectionParams":null})", "db.connect",
     R"({"connection_params":null,"database_type":"postgres"})"},
    {"db_connect", R"({"databaseType":"postgres","connectionParams":{"database_type":"mysql"}})", "db.connect",
     R"({"connection_params":{"database_type":"mysql"},"database_type":"postgres"})"},
    {"db_connect", R"({"databaseType":"postgres","connectionParams":["a"]})", "db.connect",
     R"({"connection_params":["a"],"database_type":"postgres"})"},
    {"db_connect", R"({"databaseType":"postgres","connectionParams":{}})", "db.connect",
     R"({"connection_params":{},"database_type":"postgres"})"},
    // catalogue and queries
    {"db_schemas", R"({"schemas":["x"]})", "db.schemas", "{}"},
    {"db_tables", "{}", "db.tables", R"({"schemas":null})"},
    {"db_tables", R"({"schemas":null})", "db.tables", R"({"schemas":null})"},
    {"db_tables", R"({"schemas":[]})", "db.tables", R"({"schemas":[]})"},
    {"db_tables", R"({"schemas":["shop","public"]})", "db.tables", R"({"schemas":["shop","public"]})"},
    {"db_columns", R"({"tableName":"orders"})", "db.columns", R"({"schema":null,"table_name":"orders"})"},
    {"db_columns", R"({"tableName":"orders","schema":""})", "db.columns", R"({"schema":"","table_name":"orders"})"},
    {"db_columns", R"({"tableName":"orders","schema":"shop"})", "db.columns",
     R"({"schema":"shop","table_name":"orders"})"},
    {"db_row_counts", R"({"pairs":[{"table":"t","schema":"s"}]})", "db.row_counts",
     R"({"no_cache":false,"pairs":[{"schema":"s","table":"t"}]})"},
    {"db_row_counts", R"({"pairs":[],"noCache":null})", "db.row_counts", R"({"no_cache":false,"pairs":[]})"},
    {"db_row_counts", R"({"pairs":null,"noCache":true})", "db.row_counts", R"({"no_cache":true,"pairs":null})"},
    {"db_column_counts", R"({"pairs":[{"table":"t","schema":"s"}],"noCache":false})", "db.column_counts",
     R"({"no_cache":false,"pairs":[{"schema":"s","table":"t"}]})"},
    {"db_column_counts", R"({"pairs":"x","noCache":true})", "db.column_counts", R"({"no_cache":true,"pairs":"x"})"},
    {"db_preview_query", R"({"query":"select 1"})", "db.preview_query", R"({"limit":5,"query":"select 1"})"},
    {"db_preview_query", R"({"query":"q","limit":null})", "db.preview_query", R"({"limit":5,"query":"q"})"},
    {"db_preview_query", R"({"query":"q","limit":0})", "db.preview_query", R"({"limit":0,"query":"q"})"},
    {"db_preview_query", R"({"query":"q","limit":1})", "db.preview_query", R"({"limit":1,"query":"q"})"},
    {"db_preview_query", R"({"query":"q","limit":4294967295})", "db.preview_query",
     R"({"limit":4294967295,"query":"q"})"},
    {"db_validate_query", R"({"query":"select \"a\"\n"})", "db.validate_query", R"({"query":"select \"a\"\n"})"},
    // schema cache and policy foundation
    {"schema_cache_get", R"({"payload":null})", "schema_cache.get", "null"},
    {"schema_cache_get", R"({"payload":{}})", "schema_cache.get", "{}"},
    {"schema_cache_get", R"({"payload":[3,"a"]})", "schema_cache.get", R"([3,"a"])"},
    {"schema_cache_get", R"({"payload":{"username":"u","port":"1","host":"h","database":"d"}})", "schema_cache.get",
     R"({"database":"d","host":"h","port":"1","username":"u"})"},
    {"schema_cache_put",
     R"({"payload":{"username":"u","host":"h","port":"1","database":"d","data":{"tables":[{"schema":"s","name":"t"}],"schemas":["s"]}}})",
     "schema_cache.put",
     R"({"data":{"schemas":["s"],"tables":[{"name":"t","schema":"s"}]},"database":"d","host":"h","port":"1","username":"u"})"},
    {"schema_cache_invalidate", R"({"payload":"k"})", "schema_cache.invalidate", R"("k")"},
    {"schema_cache_invalidate", R"({"payload":false})", "schema_cache.invalidate", "false"},
    {"policy_foundation_get", R"({"attributeSchema":[1]})", "policy_foundation.get", "{}"},
    {"policy_foundation_put", "{}", "policy_foundation.put", R"({"attributeSchema":null})"},
    {"policy_foundation_put", R"({"attributeSchema":null})", "policy_foundation.put", R"({"attributeSchema":null})"},
    {"policy_foundation_put", R"({"attributeSchema":[]})", "policy_foundation.put", R"({"attributeSchema":[]})"},
    {"policy_foundation_put", R"({"attributeSchema":"s"})", "policy_foundation.put", R"({"attributeSchema":"s"})"},
    {"policy_foundation_put", R"({"attributeSchema":[{"name":"dept","claim":"department"}]})", "policy_foundation.put",
     R"({"attributeSchema":[{"claim":"department","name":"dept"}]})"},
    // files
    {"fs_list_dir", R"({"path":""})", "fs.list_dir", R"({"path":""})"},
    {"fs_list_dir", R"({"path":"../bundles"})", "fs.list_dir", R"({"path":"../bundles"})"},
    {"fs_read_text_file", R"({"path":"C:/Users/x/openapi.json"})", "fs.read_text_file",
     R"({"path":"C:/Users/x/openapi.json"})"},
    {"fs_read_text_file", R"({"path":"C:\\b\\a.proto"})", "fs.read_text_file", R"({"path":"C:\\b\\a.proto"})"},
    // generation
    {"gen_generate", R"({"apiType":"rest"})", "gen.generate", kAllGenNull},
    {"gen_generate",
     R"({"apiType":"rest","tableName":null,"tableNames":null,"bundleName":null,"selectedColumns":null,"selectedColumnsByTable":null,"customQuery":null,"endpointName":null,"schema":null,"schemas":null,"columnsByTable":null,"indexesByTable":null,"fieldMappingByTable":null,"mutationPolicyByTable":null,"maskedColumnsByTable":null,"omittedColumnsByTable":null,"toolRoleGrants":null,"enableAudit":null,"enableRollback":null,"dbRole":null,"abacPolicy":null,"language":"go"})",
     "gen.generate", kAllGenNull},
    {"gen_generate",
     R"({"apiType":"mcp","tableName":"t","tableNames":["b","a","b"],"bundleName":"n","selectedColumns":["c2","c1"],"selectedColumnsByTable":{"t":["c"]},"customQuery":"q","endpointName":"e","schema":"s","schemas":[null,"public"],"columnsByTable":{"t":[]},"indexesByTable":1,"fieldMappingByTable":{"t":{"z":1,"a":2}},"mutationPolicyByTable":{"t":"read_write"},"maskedColumnsByTable":{"t":["m"]},"omittedColumnsByTable":{"t":["o"]},"toolRoleGrants":"g","enableAudit":false,"enableRollback":true,"dbRole":" r ","abacPolicy":[1]})",
     "gen.generate",
     R"({"abac_policy":[1],"api_type":"mcp","bundle_name":"n","columns_by_table":{"t":[]},"custom_query":"q","db_role":" r ","enable_audit":false,"enable_rollback":true,"endpoint_name":"e","field_mapping_by_table":{"t":{"a":2,"z":1}},"indexes_by_table":1,"masked_columns_by_table":{"t":["m"]},"mutation_policy_by_table":{"t":"read_write"},"omitted_columns_by_table":{"t":["o"]},"schema":"s","schemas":[null,"public"],"selected_columns":["c2","c1"],"selected_columns_by_table":{"t":["c"]},"table_name":"t","table_names":["b","a","b"],"tool_role_grants":"g"})"},
    {"gen_generate", R"({"apiType":"","selectedColumns":[]})", "gen.generate", R"({"abac_policy":null,"api_type":"","bundle_name":null,"columns_by_table":null,"custom_query":null,"db_role":null,"enable_audit":null,"enable_rollback":null,"endpoint_name":null,"field_mapping_by_table":null,"indexes_by_table":null,"masked_columns_by_table":null,"mutation_policy_by_table":null,"omitted_columns_by_table":null,"schema":null,"schemas":null,"selected_columns":[],"selected_columns_by_table":null,"table_name":null,"table_names":null,"tool_role_grants":null})"},
    {"gen_save_artifact", R"({"artifactPath":"","destination":""})", "gen.save_artifact",
     R"({"artifact_path":"","destination":""})"},
    {"gen_read_artifact_zip", R"({"artifactPath":"/tmp/a.zip"})", "gen.read_artifact_zip",
     R"({"artifact_path":"/tmp/a.zip"})"},
    {"gen_publish", R"({"generationId":"g","bundleName":"b","apiType":"rest"})", "gen.publish",
     R"({"api_type":"rest","bundle_name":"b","generation_id":"g","user_sub":null})"},
    {"gen_publish", R"({"generationId":"g","bundleName":"b","apiType":"rest","userSub":null})", "gen.publish",
     R"({"api_type":"rest","bundle_name":"b","generation_id":"g","user_sub":null})"},
    {"gen_publish", R"({"generationId":"","bundleName":"","apiType":"","userSub":"sub-1"})", "gen.publish",
     R"({"api_type":"","bundle_name":"","generation_id":"","user_sub":"sub-1"})"},
    {"gen_pickup", R"({"downloadUrl":"https://x/y.zip","generationId":"g","apiType":"grpc"})", "gen.pickup",
     R"({"download_url":"https://x/y.zip","generation_id":"g","type":"grpc"})"},
    // history, status and settings
    {"history_list", "{}", "history.list", "{}"},
    {"history_list", R"({"payload":null})", "history.list", "{}"},
    {"history_list", R"({"payload":{}})", "history.list", "{}"},
    {"history_list", R"({"payload":{"page":1,"limit":100,"q":"x","statuses":["error"],"zz":true}})", "history.list",
     R"({"limit":100,"page":1,"q":"x","statuses":["error"],"zz":true})"},
    {"history_list", R"({"payload":[1]})", "history.list", "[1]"},
    {"history_list", R"({"payload":"t"})", "history.list", R"("t")"},
    {"history_get", R"({"genId":""})", "history.get", R"({"gen_id":""})"},
    {"history_get", R"({"genId":"g-1"})", "history.get", R"({"gen_id":"g-1"})"},
    {"history_delete", R"({"genId":"g-1"})", "history.delete", R"({"gen_id":"g-1"})"},
    {"history_find_by_cloud_gen_id", R"({"generationId":"c-1"})", "history.find_by_cloud_gen_id",
     R"({"generation_id":"c-1"})"},
    {"history_sync", R"({"force":true})", "history.sync", "{}"},
    {"history_regenerate", R"({"generationId":""})", "history.regenerate", R"({"generation_id":""})"},
    {"history_diff_generated", R"({"generationId":"g"})", "history.diff_generated", R"({"generation_id":"g"})"},
    {"status_snapshot", R"({"a":1})", "status.snapshot", "{}"},
    {"settings_get_retention", "{}", "settings.get_retention", "{}"},
    {"settings_set_retention", R"({"retention":""})", "settings.set_retention", R"({"retention":""})"},
    {"settings_set_retention", R"({"retention":"30d"})", "settings.set_retention", R"({"retention":"30d"})"},
    {"settings_clear_history", R"({"all":true})", "settings.clear_history", "{}"},
    // drafts
    {"drafts_get", R"({"draftId":"d"})", "drafts.get", R"({"draft_id":"d","owner_sub":"local-only"})"},
    {"drafts_get", R"({"draftId":"d","ownerSub":null})", "drafts.get", R"({"draft_id":"d","owner_sub":"local-only"})"},
    {"drafts_get", R"({"draftId":"","ownerSub":""})", "drafts.get", R"({"draft_id":"","owner_sub":""})"},
    {"drafts_list", "{}", "drafts.list", R"({"include_deleted":false,"owner_sub":"local-only"})"},
    {"drafts_list", R"({"includeDeleted":null})", "drafts.list",
     R"({"include_deleted":false,"owner_sub":"local-only"})"},
    {"drafts_list", R"({"includeDeleted":true,"ownerSub":"u1"})", "drafts.list",
     R"({"include_deleted":true,"owner_sub":"u1"})"},
    {"drafts_save", R"({"payload":{"draft_id":"d"}})", "drafts.save", R"({"draft_id":"d"})"},
    {"drafts_save", R"({"payload":{"state":{"step":2,"engine":"postgres"},"revision":2,"draft_id":"d"}})",
     "drafts.save", R"({"draft_id":"d","revision":2,"state":{"engine":"postgres","step":2}})"},
    {"drafts_save", R"({"payload":null})", "drafts.save", "null"},
    {"drafts_save", R"({"payload":[1]})", "drafts.save", "[1]"},
    {"drafts_save", R"({"payload":3})", "drafts.save", "3"},
    {"drafts_delete", R"({"draftId":"d"})", "drafts.delete", R"({"draft_id":"d","owner_sub":"local-only"})"},
    {"drafts_restore", R"({"draftId":"d","ownerSub":"u"})", "drafts.restore", R"({"draft_id":"d","owner_sub":"u"})"},
};

// Each row gives the command, its arguments and the complete refusal text. The text names the
// argument as the page spells it, tableName and not table_name. Only the first bad argument is
// reported, in the command's own order: drafts_list with a wrong ownerSub and a wrong
// includeDeleted complains about ownerSub, and gen_generate without apiType says so even when
// tableNames is wrong too. A required string that is null is a type error, not a missing key,
// whereas null for an optional argument is accepted.
const RejectCase kRejectCases[] = {
    {"db_validate", R"({"connectionParams":{}})",
     "invalid args `databaseType` for command `db_validate`: command db_validate missing required key databaseType"},
    {"db_validate", "{}",
     "invalid args `databaseType` for command `db_validate`: command db_validate missing required key databaseType"},
    {"db_validate", R"({"databaseType":"postgres"})",
     "invalid args `connectionParams` for command `db_validate`: command db_validate missing required key "
     "connectionParams"},
    {"db_connect", R"({"databaseType":5,"connectionParams":{}})",
     "invalid args `databaseType` for command `db_connect`: invalid type: integer `5`, expected a string"},
    {"db_connect", R"({"databaseType":null,"connectionParams":{}})",
     "invalid args `databaseType` for command `db_connect`: invalid type: null, expected a string"},
    {"db_columns", R"({"schema":"s"})",
     "invalid args `tableName` for command `db_columns`: command db_columns missing required key tableName"},
    {"db_columns", R"({"tableName":"t","schema":1})",
     "invalid args `schema` for command `db_columns`: invalid type: integer `1`, expected a string"},
    {"db_row_counts", R"({"noCache":true})",
     "invalid args `pairs` for command `db_row_counts`: command db_row_counts missing required key pairs"},
    {"db_column_counts", R"({"pairs":[],"noCache":"true"})",
     "invalid args `noCache` for command `db_column_counts`: invalid type: string \"true\", expected a boolean"},
    {"db_preview_query", R"({"query":"q","limit":-1})",
     "invalid args `limit` for command `db_preview_query`: invalid value: integer `-1`, expected u32"},
    {"db_preview_query", R"({"query":"q","limit":4294967296})",
     "invalid args `limit` for command `db_preview_query`: invalid value: integer `4294967296`, expected u32"},
    {"db_preview_query", R"({"query":"q","limit":2.5})",
     "invalid args `limit` for command `db_preview_query`: invalid type: floating point `2.5`, expected u32"},
    {"db_preview_query", R"({"limit":1})",
     "invalid args `query` for command `db_preview_query`: command db_preview_query missing required key query"},
    {"db_validate_query", R"({"query":["x"]})",
     "invalid args `query` for command `db_validate_query`: invalid type: sequence, expected a string"},
    {"schema_cache_get", "{}",
     "invalid args `payload` for command `schema_cache_get`: command schema_cache_get missing required key payload"},
    {"schema_cache_put", R"({"data":{}})",
     "invalid args `payload` for command `schema_cache_put`: command schema_cache_put missing required key payload"},
    {"schema_cache_invalidate", "{}",
     "invalid args `payload` for command `schema_cache_invalidate`: command schema_cache_invalidate missing required "
     "key payload"},
    {"fs_list_dir", R"({"path":5})",
     "invalid args `path` for command `fs_list_dir`: invalid type: integer `5`, expected a string"},
    {"fs_list_dir", R"({"path":null})",
     "invalid args `path` for command `fs_list_dir`: invalid type: null, expected a string"},
    {"fs_read_text_file", "{}",
     "invalid args `path` for command `fs_read_text_file`: command fs_read_text_file missing required key path"},
    {"gen_generate", R"({"tableNames":5})",
     "invalid args `apiType` for command `gen_generate`: command gen_generate missing required key apiType"},
    {"gen_generate", R"({"apiType":null})",
     "invalid args `apiType` for command `gen_generate`: invalid type: null, expected a string"},
    {"gen_generate", R"({"apiType":"rest","schemas":[1]})",
     "invalid args `schemas` for command `gen_generate`: invalid type: integer `1`, expected a string"},
    {"gen_generate", R"({"apiType":"rest","schemas":"public"})",
     "invalid args `schemas` for command `gen_generate`: invalid type: string \"public\", expected a sequence"},
    {"gen_generate", R"({"apiType":"rest","tableNames":[null]})",
     "invalid args `tableNames` for command `gen_generate`: invalid type: null, expected a string"},
    {"gen_generate", R"({"apiType":"rest","selectedColumns":["a",null]})",
     "invalid args `selectedColumns` for command `gen_generate`: invalid type: null, expected a string"},
    {"gen_generate", R"({"apiType":"rest","tableName":1,"tableNames":5})",
     "invalid args `tableName` for command `gen_generate`: invalid type: integer `1`, expected a string"},
    {"gen_generate", R"({"apiType":"rest","enableAudit":"true"})",
     "invalid args `enableAudit` for command `gen_generate`: invalid type: string \"true\", expected a boolean"},
    {"gen_generate", R"({"apiType":"rest","dbRole":{}})",
     "invalid args `dbRole` for command `gen_generate`: invalid type: map, expected a string"},
    {"gen_save_artifact", R"({"artifactPath":"a"})",
     "invalid args `destination` for command `gen_save_artifact`: command gen_save_artifact missing required key "
     "destination"},
    {"gen_read_artifact_zip", R"({"artifactPath":null})",
     "invalid args `artifactPath` for command `gen_read_artifact_zip`: invalid type: null, expected a string"},
    {"gen_publish", R"({"generationId":"g","apiType":"rest"})",
     "invalid args `bundleName` for command `gen_publish`: command gen_publish missing required key bundleName"},
    {"gen_publish", R"({"generationId":"g","bundleName":"b","apiType":"rest","userSub":5})",
     "invalid args `userSub` for command `gen_publish`: invalid type: integer `5`, expected a string"},
    {"gen_pickup", R"({"downloadUrl":"u","generationId":"g","type":"grpc"})",
     "invalid args `apiType` for command `gen_pickup`: command gen_pickup missing required key apiType"},
    {"history_get", R"({"genId":null})",
     "invalid args `genId` for command `history_get`: invalid type: null, expected a string"},
    {"history_delete", "{}",
     "invalid args `genId` for command `history_delete`: command history_delete missing required key genId"},
    {"history_find_by_cloud_gen_id", R"({"genId":"g"})",
     "invalid args `generationId` for command `history_find_by_cloud_gen_id`: command history_find_by_cloud_gen_id "
     "missing required key generationId"},
    {"history_regenerate", R"({"generationId":7})",
     "invalid args `generationId` for command `history_regenerate`: invalid type: integer `7`, expected a string"},
    {"history_diff_generated", "{}",
     "invalid args `generationId` for command `history_diff_generated`: command history_diff_generated missing "
     "required key generationId"},
    {"settings_set_retention", R"({"retention":30})",
     "invalid args `retention` for command `settings_set_retention`: invalid type: integer `30`, expected a string"},
    {"settings_set_retention", R"({"retention":null})",
     "invalid args `retention` for command `settings_set_retention`: invalid type: null, expected a string"},
    {"settings_set_retention", "{}",
     "invalid args `retention` for command `settings_set_retention`: command settings_set_retention missing required "
     "key retention"},
    {"drafts_get", R"({"draftId":"d","ownerSub":5})",
     "invalid args `ownerSub` for command `drafts_get`: invalid type: integer `5`, expected a string"},
    {"drafts_get", R"({"ownerSub":"u"})",
     "invalid args `draftId` for command `drafts_get`: command drafts_get missing required key draftId"},
    {"drafts_list", R"({"ownerSub":1,"includeDeleted":"x"})",
     "invalid args `ownerSub` for command `drafts_list`: invalid type: integer `1`, expected a string"},
    {"drafts_list", R"({"includeDeleted":"x"})",
     "invalid args `includeDeleted` for command `drafts_list`: invalid type: string \"x\", expected a boolean"},
    {"drafts_save", R"({"draft_id":"d"})",
     "invalid args `payload` for command `drafts_save`: command drafts_save missing required key payload"},
    {"drafts_delete", R"({"draftId":false})",
     "invalid args `draftId` for command `drafts_delete`: invalid type: boolean `false`, expected a string"},
    {"drafts_restore", "{}",
     "invalid args `draftId` for command `drafts_restore`: command drafts_restore missing required key draftId"},
};

// The tests of this suite share one shell and one sidecar process, since starting a process for
// each test would be slow. They can share it because each check looks only at the answer to its
// own call. The class passes itself to the base template, so the base's static members belong to
// this suite alone.
class DataCommandFrames : public testing_support::SuiteWithSidecar<DataCommandFrames> {
protected:
    // gtest calls this once, before the first test of the suite and before any fixture object
    // exists, which is why it is static and why what it starts has to be static as well.
    static void SetUpTestSuite() {
        sidecar::SidecarOptions options;
        // Cuts the first back-off to ten milliseconds, so that a repeated attempt would cost the
        // suite hardly any time. It has to be set before start(), which receives the options.
        options.timings.initial_backoff = std::chrono::milliseconds(10);
        // The recording sidecar answers a request with the line it received, so the tests can
        // compare what was really written to the process and not what the program meant to write.
        start("recording_sidecar.py", options);
        // Waits for the sidecar here, so that the first frame case does not race against its
        // launch.
        ASSERT_TRUE(ready());
    }
};

// The rows also fix how absent values are filled in. A missing limit and a null limit both become
// 5, noCache becomes false and ownerSub becomes "local-only". A value that is given is kept even
// when it looks empty: limit 0 stays 0 and an ownerSub of "" stays "". For db_tables, null and an
// empty list are both passed on as they are, so the sidecar can tell them apart.
TEST_F(DataCommandFrames, EachCommandWritesItsExactRequestFrame) {
    // Similar commands differ on purpose in these rows. db_validate spreads connectionParams into
    // the payload, so a database_type of "mysql" inside them replaces the argument "postgres", and
    // params that are no object add nothing. db_connect nests them under connection_params, so
    // both values survive and even a list is passed on. In the same way apiType becomes api_type
    // for gen_publish but type for gen_pickup. A change to one command must not be copied to its
    // neighbour without looking at its rows.
    testing_support::expect_request_frames(*shell_, kFrameCases);
}

// The number rows mark the edges of limit, which is an unsigned 32-bit value. 4294967295 is the
// largest accepted and appears among the frame cases; 4294967296 and -1 are refused as invalid
// values, and 2.5 as an invalid type, because it is no integer at all. No value is cut down or
// wrapped to fit, and the string "true" is not taken for a boolean.
TEST_F(DataCommandFrames, BadArgumentsAreRefusedWithTheShellTexts) {
    // Lists are checked element by element, and the refusal then names the list's argument with
    // the type of the bad element but not its position. Null elements depend on the argument:
    // gen_generate accepts schemas as [null,"public"] but refuses [null] for tableNames. For
    // payload and pairs only a missing key is refused; null, a string or a number goes to the
    // sidecar unchanged, which leaves checking the content to it.
    testing_support::expect_rejections(*shell_, kRejectCases);
}

// The tables above are parsed from text, so they never produce a positive number that is stored as
// signed. Code that builds arguments directly does, and a check that accepted only the unsigned
// kind would refuse a valid limit. This test covers that second way in.
TEST_F(DataCommandFrames, SignedIntegersBuiltInCodeReadAsTheSameNumbers) {
    // nlohmann keeps an int as a signed number; a parsed 1 is unsigned. Both are the limit 1.
    auto answer = shell_->call("db_preview_query", Json{{"query", "q"}, {"limit", 1}});
    // Stops here on a missing handler or a refusal, since the next check reads the answer's value.
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->error : "no handler");
    // Looks for the payload inside the recorded line instead of comparing the whole line, so the
    // other members of the frame are not fixed here. In the payload limit comes before query,
    // although the arguments were built the other way round, because the keys are sorted.
    EXPECT_NE(answer->value["line"].get<std::string>().find(R"("payload":{"limit":1,"query":"q"})"), std::string::npos);
    // Accepting signed numbers must not let negative ones through: converted to 32 bits without a
    // check, -3 would become 4294967293 and pass as a very large limit.
    auto negative = shell_->call("db_preview_query", Json{{"query", "q"}, {"limit", -3}});
    ASSERT_TRUE(negative.has_value());
    // The refusal has the same form as for the parsed -1 in the reject table, so how the number
    // was built makes no difference to the caller.
    EXPECT_EQ(negative->error,
              "invalid args `limit` for command `db_preview_query`: invalid value: integer `-3`, expected u32");
}

// Uses a suite name of its own and no fixture, so the shared shell with its sidecar plays no part
// here.
TEST(DataCommandState, WithoutTheClientStateTheMissingStateTextWins) {
    HeadlessShell shell;  // no sidecar registered
    // A selection from the command families, with and without required arguments. db_schemas needs
    // none, but db_validate, gen_generate, fs_list_dir and others would be refused for a missing
    // key if their arguments were read first. All have to give the same text, which fixes the
    // order: the client state is looked up before any argument is checked.
    const char* commands[] = {"db_schemas",       "db_validate",           "gen_generate",
                              "history_list",     "drafts_save",           "fs_list_dir",
                              "schema_cache_get", "policy_foundation_put", "status_snapshot"};
    for (const char* cmd : commands) {
        // The empty object is what makes the order visible: for fs_list_dir both the state and the
        // path are missing, and only the missing state may be reported.
        auto answer = shell.call(cmd, Json::object());
        // The command must still be found in the table. Without a sidecar it is refused by its
        // handler, not treated as unknown.
        ASSERT_TRUE(answer.has_value()) << cmd;
        EXPECT_FALSE(answer->ok);
        // The text is the same for each command except for the name between the backquotes, so it
        // is put together from the loop variable and compared in full.
        EXPECT_EQ(answer->error, std::string("state not managed for field `client` on command `") + cmd +
                                     "`. You must call `.manage()` before using this command");
    }
}

}  // namespace
