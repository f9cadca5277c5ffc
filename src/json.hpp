#pragma once
// The program's one JSON value type. nlohmann's default object is a std::map, so members are
// always written in ascending byte order of their names and a repeated name keeps its last value;
// integers that fit 64 bits stay exact and other numbers are doubles written in shortest form.
#include <nlohmann/json.hpp>

#include <string>

using Json = nlohmann::json;

// Compact text of a value (no whitespace). Invalid UTF-8 inside strings is replaced rather than
// thrown, so writing never fails.
std::string json_text(const Json& value);

// How a value is described in argument errors: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);
