/*
 * Turns the database commands into sidecar calls by table alone. A row gives the command name, the
 * sidecar method and the arguments, each with the caller's name, how it is read, the key it is
 * sent under and an optional fallback; add_forwarding makes a task command of it.
 */
#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

namespace {

// Argument order matters where an object is spread: for db_validate, databaseType "x" with
// connectionParams {"host":"a"} is sent as {"database_type":"x","host":"a"}, whereas db_connect
// nests the same object under connection_params.
const ForwardingCommand database_commands[] = {
    {"db_list_supported", "db.list_supported", {}},
    {"db_validate",
     "db.validate",
     {{"databaseType", Kind::required_string, "database_type"}, {"connectionParams", Kind::spread_object, ""}}},
    {"db_connect",
     "db.connect",
     {{"databaseType", Kind::required_string, "database_type"},
      {"connectionParams", Kind::required_json, "connection_params"}}},
    {"db_schemas", "db.schemas", {}},
    {"db_tables", "db.tables", {{"schemas", Kind::optional_json, "schemas"}}},
    {"db_columns",
     "db.columns",
     {{"tableName", Kind::required_string, "table_name"}, {"schema", Kind::optional_string, "schema"}}},
    {"db_row_counts",
     "db.row_counts",
     {{"pairs", Kind::required_json, "pairs"}, {"noCache", Kind::optional_bool, "no_cache", Json(false)}}},
    {"db_column_counts",
     "db.column_counts",
     {{"pairs", Kind::required_json, "pairs"}, {"noCache", Kind::optional_bool, "no_cache", Json(false)}}},
    {"db_preview_query",
     "db.preview_query",
     {{"query", Kind::required_string, "query"}, {"limit", Kind::optional_u32, "limit", Json(5)}}},
    {"db_validate_query", "db.validate_query", {{"query", Kind::required_string, "query"}}},
};

}  // namespace

void register_database(CommandTable& t) { add_forwarding(t, database_commands); }

}  // namespace commands
