/*
 * Reads typed arguments out of a call's JSON object and words the errors for missing or unsuitable
 * ones. A reader fetches the member through arg_member, or through present where null should count
 * as absent, then checks the JSON type and copies the value out. The required readers report a
 * missing key as an error, while the optional ones return an empty value for it. Nothing is
 * converted between JSON types, and no state is kept between calls.
 */
#include "args/args.hpp"

#include "text/value_text.hpp"

#include <fmt/format.h>
#include <limits>

namespace args {

// For argument url of command qr_svg the text starts with "invalid args `url` for command
// `qr_svg`: " and ends with the reason.
std::string arg_error(const View& call, std::string_view arg, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", arg, call.name, reason);
}

// The reason names the command and key again, so both appear twice in the full message.
std::string missing_key_error(const View& call, std::string_view arg) {
    return arg_error(call, arg, fmt::format("command {} missing required key {}", call.name, arg));
}

// For a value of the wrong JSON type; value_error_reason is for a number of the right type that is
// out of range.
std::string type_error_reason(const Json& given, std::string_view expected) {
    return text::invalid_type(given, expected);
}

std::string value_error_reason(const Json& given, std::string_view expected) {
    return text::invalid_value(given, expected);
}

std::string state_missing_error(std::string_view field, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
        command);
}

// Arguments that are not an object count as having no members, so required readers report a
// missing key. The pointer leads into call.args and is valid only while that stays unchanged. An
// explicit null is returned as a member, not as nullptr.
const Json* arg_member(const View& call, std::string_view arg) {
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(arg);
    return it == call.args.end() ? nullptr : &*it;
}

namespace {

// nullptr for absent or null.
const Json* present(const View& call, std::string_view arg) {
    const Json* v = arg_member(call, arg);
    return (v && !v->is_null()) ? v : nullptr;
}

// With max 255, the number 255 is returned, 256 and -1 give a value error, and 1.0 or "1" give a
// type error, since a float is not accepted even when whole. kind only words the message, so it
// must be chosen to match max.
ArgResult<std::uint64_t> read_uint(const View& call, std::string_view arg, const Json& v, std::uint64_t max,
                                   std::string_view kind) {
    // A non-negative integer held as signed (built in code rather than parsed) is the same number.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return std::unexpected(arg_error(call, arg, value_error_reason(v, kind)));
        return n;
    }
    if (v.is_number_integer()) {  // negative
        return std::unexpected(arg_error(call, arg, value_error_reason(v, kind)));
    }
    return std::unexpected(arg_error(call, arg, type_error_reason(v, kind)));
}

}  // namespace

// An explicit null is present but not a string, so it gives a type error, not the missing key
// error.
ArgResult<std::string> required_string(const View& call, std::string_view arg) {
    const Json* v = arg_member(call, arg);
    if (!v) return std::unexpected(missing_key_error(call, arg));
    if (!v->is_string()) return std::unexpected(arg_error(call, arg, type_error_reason(*v, "a string")));
    return v->get<std::string>();
}

// The result has two layers: the outer one holds an error for a wrong type, the inner one is empty
// for absent or null. An empty string is a value and stays distinct from both.
ArgResult<std::optional<std::string>> optional_string(const View& call, std::string_view arg) {
    const Json* v = present(call, arg);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(arg_error(call, arg, type_error_reason(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
}

// Only true and false pass; 0, 1 and "true" are type errors.
ArgResult<bool> required_bool(const View& call, std::string_view arg) {
    const Json* v = arg_member(call, arg);
    if (!v) return std::unexpected(missing_key_error(call, arg));
    if (!v->is_boolean()) return std::unexpected(arg_error(call, arg, type_error_reason(*v, "a boolean")));
    return v->get<bool>();
}

ArgResult<std::optional<bool>> optional_bool(const View& call, std::string_view arg) {
    const Json* v = present(call, arg);
    if (!v) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(arg_error(call, arg, type_error_reason(*v, "a boolean")));
    return std::optional<bool>(v->get<bool>());
}

ArgResult<std::uint64_t> required_uint(const View& call, std::string_view arg, std::uint64_t max,
                                       std::string_view kind) {
    const Json* v = arg_member(call, arg);
    if (!v) return std::unexpected(missing_key_error(call, arg));
    return read_uint(call, arg, *v, max, kind);
}

// Zero comes back as a value, so callers can tell it from an absent argument when they apply a
// default.
ArgResult<std::optional<std::uint64_t>> optional_uint(const View& call, std::string_view arg, std::uint64_t max,
                                                      std::string_view kind) {
    const Json* v = present(call, arg);
    if (!v) return std::optional<std::uint64_t>{};
    auto r = read_uint(call, arg, *v, max, kind);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<std::uint64_t>(*r);
}

// Accepts JSON of every type, null included; only an absent key fails.
ArgResult<Json> required_json(const View& call, std::string_view arg) {
    const Json* v = arg_member(call, arg);
    if (!v) return std::unexpected(missing_key_error(call, arg));
    return *v;
}

// Absent and explicit null give the same result, so a caller that must tell them apart needs
// arg_member.
Json optional_json(const View& call, std::string_view arg) {
    const Json* v = arg_member(call, arg);
    return v ? *v : Json(nullptr);
}

// An empty array gives a present but empty list, unlike an absent argument. One element that is
// not a string fails the whole call.
ArgResult<std::optional<std::vector<std::string>>> optional_string_list(const View& call, std::string_view arg) {
    const Json* v = present(call, arg);
    if (!v) return std::optional<std::vector<std::string>>{};
    if (!v->is_array()) return std::unexpected(arg_error(call, arg, type_error_reason(*v, "a sequence")));
    std::vector<std::string> out;
    for (const auto& e : *v) {
        if (!e.is_string()) return std::unexpected(arg_error(call, arg, type_error_reason(e, "a string")));
        out.push_back(e.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

// Keeps the order and repeated names, which a map would lose: [["a","1"],["a","2"]] gives two
// pairs. The argument is required, but the array may be empty.
ArgResult<std::vector<std::pair<std::string, std::string>>> string_pairs(const View& call, std::string_view arg) {
    const Json* v = arg_member(call, arg);
    if (!v) return std::unexpected(missing_key_error(call, arg));
    if (!v->is_array()) return std::unexpected(arg_error(call, arg, type_error_reason(*v, "a sequence")));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : *v) {
        if (!e.is_array()) return std::unexpected(arg_error(call, arg, type_error_reason(e, "a tuple of size 2")));
        // The length is checked before e[0] and e[1] are read, because indexing a const array past
        // its end is undefined. ["a"] reports "invalid length 1, expected a tuple of size 2".
        if (e.size() != 2)
            return std::unexpected(
                arg_error(call, arg, fmt::format("invalid length {}, expected a tuple of size 2", e.size())));
        for (const auto& s : e)
            if (!s.is_string()) return std::unexpected(arg_error(call, arg, type_error_reason(s, "a string")));
        out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
    return out;
}

// An empty object gives a present but empty map. Entries come out sorted by key, whatever order
// the page sent.
ArgResult<std::optional<std::map<std::string, std::string>>> optional_string_map(const View& call,
                                                                                 std::string_view arg) {
    const Json* v = present(call, arg);
    if (!v) return std::optional<std::map<std::string, std::string>>{};
    if (!v->is_object()) return std::unexpected(arg_error(call, arg, type_error_reason(*v, "a map")));
    std::map<std::string, std::string> out;
    for (const auto& [k, val] : v->items()) {
        if (!val.is_string()) return std::unexpected(arg_error(call, arg, type_error_reason(val, "a string")));
        out[k] = val.get<std::string>();
    }
    return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// Bytes arrive as an array of numbers: [0, 255] gives two bytes, while 256 fails with a value
// error and "1" with a type error.
ArgResult<std::optional<std::vector<std::uint8_t>>> optional_bytes(const View& call, std::string_view arg) {
    const Json* v = present(call, arg);
    if (!v) return std::optional<std::vector<std::uint8_t>>{};
    if (!v->is_array()) return std::unexpected(arg_error(call, arg, type_error_reason(*v, "a sequence")));
    std::vector<std::uint8_t> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        auto r = read_uint(call, arg, e, 255, "u8");
        if (!r) return std::unexpected(std::move(r.error()));
        // read_uint has already limited the number to 255, so the cast loses nothing.
        out.push_back(static_cast<std::uint8_t>(*r));
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

}  // namespace args
