/*
 * Words error messages about a JSON value that did not fit: the value is described by its kind
 * and, for scalars, its content, and both message builders put that description before the
 * expected text. Arrays and objects are named by kind alone, so their contents stay out of the
 * message.
 */
#include "text/value_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace text {

namespace {

// Whole floats keep a decimal point ("5.0"), as readers of these texts expect.
std::string float_text(double d) {
    // 1e15 prints as 1000000000000000.0, while 1e16 and fractions go to the JSON writer, which
    // turns NaN and infinity into null.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
    return nlohmann::json(d).dump();
}

}  // namespace

std::string describe_value(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null: return "null";
        case T::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case T::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        // Read as unsigned because values above the signed 64-bit maximum, such as
        // 18446744073709551615, would not survive a signed read.
        case T::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case T::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        // Ill-formed UTF-8 inside the string is replaced, so describing never throws.
        case T::string: return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case T::array: return "sequence";
        case T::object: return "map";
        default: return "a value";
    }
}

std::string invalid_type(const nlohmann::json& given, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(given), expected);
}

std::string invalid_value(const nlohmann::json& given, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_value(given), expected);
}

}  // namespace text
