#pragma once
// The texts that say a JSON value has the wrong type or value, shared by every reader of
// commands, frames and stored records: "invalid type: integer `5`, expected a string".
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace text {

// "null", "boolean `true`", "integer `5`", "floating point `2.5`" (a whole number as "5.0"),
// "string \"x\"", "sequence", "map".
std::string describe_value(const nlohmann::json& value);

// "invalid type: {described value}, expected {expected}".
std::string invalid_type(const nlohmann::json& given, std::string_view expected);

// "invalid value: {described value}, expected {expected}".
std::string invalid_value(const nlohmann::json& given, std::string_view expected);

}  // namespace text
