#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

namespace {

const ForwardingCommand kessop_commands[] = {
    {"kessop_read_pickup_manifest",
     "kessop.read_pickup_manifest",
     {{"generationId", Kind::required_string, "generation_id"}}},
    {"kessop_soap_wsdl", "kessop.soap_wsdl", {{"tableName", Kind::required_string, "table_name"}}},
    // An empty apiType is a given value; only absent or null falls back to "rest".
    {"kessop_swagger_spec",
     "kessop.swagger_spec",
     {{"tableName", Kind::required_string, "table_name"},
      {"apiType", Kind::optional_string, "api_type", Json("rest")},
      {"columnsInfo", Kind::optional_json, "columns_info"},
      {"serverBaseUrl", Kind::optional_string, "server_base_url"}}},
};

}  // namespace

void register_kessop(CommandTable& t) { add_forwarding(t, kessop_commands); }

}  // namespace commands
