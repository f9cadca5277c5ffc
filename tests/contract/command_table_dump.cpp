// Prints the program's side of the command contract as JSON: every command of the table, whether
// it runs synchronously, and for table-driven forwarding commands the sidecar method and the
// argument keys with the parameter key each becomes. tests/command_contract_test.py compares it
// with the page's client and the sidecar's method registry.
#include "app/lib.hpp"
#include "commands/forwarding.hpp"

#include <cstdio>

namespace {

const char* kind_name(commands::Kind k) {
    using commands::Kind;
    switch (k) {
        case Kind::required_string: return "required_string";
        case Kind::optional_string: return "optional_string";
        case Kind::string_if_given: return "string_if_given";
        case Kind::required_bool: return "required_bool";
        case Kind::optional_bool: return "optional_bool";
        case Kind::required_u16: return "required_u16";
        case Kind::optional_u32: return "optional_u32";
        case Kind::required_u64: return "required_u64";
        case Kind::optional_u64: return "optional_u64";
        case Kind::required_json: return "required_json";
        case Kind::optional_json: return "optional_json";
        case Kind::optional_string_list: return "optional_string_list";
        case Kind::string_pairs: return "string_pairs";
        case Kind::optional_string_map: return "optional_string_map";
        case Kind::optional_bytes: return "optional_bytes";
        case Kind::payload: return "payload";
        case Kind::payload_or_empty: return "payload_or_empty";
        case Kind::spread_object: return "spread_object";
        case Kind::optional_nullable_string_list: return "optional_nullable_string_list";
    }
    return "unknown";
}

}  // namespace

int main() {
    const auto& table = app::command_table();
    Json out = Json::object();
    for (const auto& name : table.names()) {
        const commands::CommandEntry* e = table.find(name);
        Json entry = Json::object();
        entry["synchronous"] = e->synchronous;
        if (e->forwarding) {
            Json args = Json::array();
            for (const auto& a : e->forwarding->args) {
                args.push_back(
                    Json{{"arg", std::string(a.arg)}, {"key", std::string(a.key)}, {"kind", kind_name(a.kind)}});
            }
            entry["method"] = std::string(e->forwarding->method);
            entry["args"] = std::move(args);
        }
        out[name] = std::move(entry);
    }
    std::puts(json_text(out).c_str());
    return 0;
}
