#pragma once
// Reading the arguments of a call from the page, for the commands and the shell's services alike,
// with the shell's rejection texts:
//   "invalid args `{arg}` for command `{cmd}`: {reason}"
//   reason "command {cmd} missing required key {arg}", "invalid type: {given}, expected {kind}",
//   "invalid value: {given}, expected {kind}"
//   "state not managed for field `{field}` on command `{cmd}`. You must call `.manage()` ..."
// Absent and null are the same for every optional kind.
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace args {

template <class T>
using ArgResult = std::expected<T, std::string>;

// What the readers see of a call: the name its errors quote and its arguments.
struct View {
    std::string_view name;
    const Json& args;
};

std::string arg_error(const View& call, std::string_view arg, std::string_view reason);
std::string missing_key_error(const View& call, std::string_view arg);
std::string type_error_reason(const Json& given, std::string_view expected);
std::string value_error_reason(const Json& given, std::string_view expected);
std::string state_missing_error(std::string_view field, std::string_view command);

// The member, or nullptr when absent (also when the arguments are not an object).
const Json* arg_member(const View& call, std::string_view arg);

ArgResult<std::string> required_string(const View& call, std::string_view arg);
ArgResult<std::optional<std::string>> optional_string(const View& call, std::string_view arg);
ArgResult<bool> required_bool(const View& call, std::string_view arg);
ArgResult<std::optional<bool>> optional_bool(const View& call, std::string_view arg);
// Unsigned integers up to `max`, named `kind` in errors ("u8", "u16", "u32", "u64").
ArgResult<std::uint64_t> required_uint(const View& call, std::string_view arg, std::uint64_t max,
                                       std::string_view kind);
ArgResult<std::optional<std::uint64_t>> optional_uint(const View& call, std::string_view arg, std::uint64_t max,
                                                      std::string_view kind);
// Any value, null included; only absence is rejected.
ArgResult<Json> required_json(const View& call, std::string_view arg);
// Any value; absent gives null.
Json optional_json(const View& call, std::string_view arg);
ArgResult<std::optional<std::vector<std::string>>> optional_string_list(const View& call, std::string_view arg);
// A list of [key, value] string pairs (required).
ArgResult<std::vector<std::pair<std::string, std::string>>> string_pairs(const View& call, std::string_view arg);
ArgResult<std::optional<std::map<std::string, std::string>>> optional_string_map(const View& call,
                                                                                 std::string_view arg);
// A list of byte values 0..255.
ArgResult<std::optional<std::vector<std::uint8_t>>> optional_bytes(const View& call, std::string_view arg);

}  // namespace args

// Early return of a rejection inside a coroutine or a plain function.
#define CORVANE_CONCAT_(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_(a, b)
#define CO_TRY(var, expr)                                                                                          \
    auto CORVANE_CONCAT(var, _result) = (expr);                                                                    \
    if (!CORVANE_CONCAT(var, _result)) co_return std::unexpected(std::move(CORVANE_CONCAT(var, _result).error())); \
    auto var = std::move(*CORVANE_CONCAT(var, _result))
#define TRY(var, expr)                                                                                          \
    auto CORVANE_CONCAT(var, _result) = (expr);                                                                 \
    if (!CORVANE_CONCAT(var, _result)) return std::unexpected(std::move(CORVANE_CONCAT(var, _result).error())); \
    auto var = std::move(*CORVANE_CONCAT(var, _result))
