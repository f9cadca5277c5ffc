// The argument readers and the forwarding helper's parameters: any JSON arguments against a row
// of every kind; whatever is built is never deeper than a reply could carry back.
#include "commands/forwarding.hpp"
#include "fuzz/fuzz.hpp"

std::vector<std::string> fuzz_dictionary() {
    return {"{\"a\":",
            "\"s\"",
            "[",
            "]",
            "{",
            "}",
            ",",
            ":",
            "null",
            "true",
            "-1",
            "65536",
            "4294967296",
            "18446744073709551616",
            "1.5",
            "[\"k\",\"v\"]",
            "\"p\":",
            "\"m\":",
            "\"b\":[255,256]"};
}

namespace {

using commands::Kind;

const std::vector<commands::ArgSpec> every_kind = {
    {"a", Kind::required_string, "a"},
    {"b", Kind::optional_string, "b", Json("d")},
    {"c", Kind::required_bool, "c"},
    {"d", Kind::optional_bool, "d"},
    {"e", Kind::required_u16, "e"},
    {"f", Kind::optional_u32, "f", Json(5)},
    {"g", Kind::required_u64, "g"},
    {"h", Kind::optional_u64, "h"},
    {"i", Kind::required_json, "i"},
    {"j", Kind::optional_json, "j"},
    {"k", Kind::optional_string_list, "k"},
    {"l", Kind::string_pairs, "l"},
    {"m", Kind::optional_string_map, "m"},
    {"n", Kind::optional_bytes, "n"},
    {"o", Kind::optional_nullable_string_list, "o"},
    {"p", Kind::spread_object, ""},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto args = parse_json_bounded(std::string_view(reinterpret_cast<const char*>(data), size), 512);
    if (!args) return 0;
    const commands::CommandCall call{"fuzz_command", *args, nullptr};
    // Each kind alone, so a failure of one does not hide the others.
    for (const auto& spec : every_kind) {
        auto params = commands::build_params(call, std::span(&spec, 1));
        if (!params) {
            FUZZ_CHECK(!params.error().empty());
            continue;
        }
        FUZZ_CHECK(params->is_object());
        FUZZ_CHECK(!json_deeper_than(*params, commands::max_param_depth));
    }
    const std::vector<commands::ArgSpec> payload = {{"p", Kind::payload, ""}};
    if (auto params = commands::build_params(call, payload))
        FUZZ_CHECK(!json_deeper_than(*params, commands::max_param_depth));
    return 0;
}
