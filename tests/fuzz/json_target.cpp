// The bridge's reader: any text, nesting bounded before a value is built; what reads is no
// deeper than the bound and writes back to the same value.
#include "fuzz/fuzz.hpp"
#include "json/json.hpp"

std::vector<std::string> fuzz_dictionary() {
    return {"[",
            "]",
            "{",
            "}",
            "{\"a\":",
            "\"",
            ",",
            ":",
            "null",
            "true",
            "1.5e308",
            "-0",
            "\\ud83d\\ude00",
            "\\ud800",
            "\\udc00",
            "\\\"",
            "\\u0000",
            "123456789012345678901234567890"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr int limit = 48;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = parse_json_bounded(text, limit);
    if (!value) return 0;
    FUZZ_CHECK(!json_deeper_than(*value, limit));
    auto again = parse_json_bounded(json_text(*value), limit);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    return 0;
}
