#pragma once
// The program's one JSON value type. nlohmann's default object is a std::map, so members are
// always written in ascending byte order of their names and a repeated name keeps its last value;
// integers that fit 64 bits stay exact and other numbers are doubles written in shortest form.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

using Json = nlohmann::json;

// Compact text of a value (no whitespace). Invalid UTF-8 inside strings is replaced rather than
// thrown, so writing never fails.
std::string json_text(const Json& value);

// True when `value` nests arrays and objects more than `limit` levels deep (a scalar is 0 deep,
// [] and {} are 1). Looks no deeper than limit + 1 levels, so it is cheap on any value.
bool json_deeper_than(const Json& value, int limit);

// Parses one JSON text, refusing nesting deeper than `max_depth` before any of it is built, so a
// hostile text can neither exhaust the stack nor make a value that later code cannot copy.
std::expected<Json, std::string> parse_json_bounded(std::string_view text, int max_depth);
