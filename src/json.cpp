/*
 * Writes JSON values as compact text and describes them for argument errors. The description goes
 * by the value's stored type and uses json_text for strings, so quotes and escapes come out as in
 * JSON.
 */
#include "json.hpp"

#include <cmath>
#include <fmt/format.h>

std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Floats are described with a decimal point even when whole ("5.0"), as readers of these
// texts expect from the argument checks.
std::string float_text(double d) {
    // 5.0 gives "5.0"; 2.5 falls through to the library's shortest form, as does 1e16, which fixed
    // notation would spell out in full.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
        return fmt::format("{:.1f}", d);
    }
    return Json(d).dump();
}

}  // namespace

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        // Read as unsigned, since a value above the signed 64-bit maximum would not fit the signed
        // type.
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string: return fmt::format("string {}", json_text(value));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "a value";
    }
}
