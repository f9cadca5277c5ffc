#pragma once
// Reading a command's arguments and states, with the shell's rejection texts:
//   "invalid args `{arg}` for command `{cmd}`: {reason}"
//   reason "command {cmd} missing required key {arg}", "invalid type: {given}, expected {kind}",
//   "invalid value: {given}, expected {kind}"
//   "state not managed for field `{field}` on command `{cmd}`. You must call `.manage()` ..."
// Absent and null are the same for every optional kind.
#include "commands/command.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace commands {

template <class T>
using ArgResult = std::expected<T, std::string>;

std::string arg_error(const CommandCall& call, std::string_view arg, std::string_view reason);
std::string missing_key_error(const CommandCall& call, std::string_view arg);
std::string type_error_reason(const Json& given, std::string_view expected);
std::string value_error_reason(const Json& given, std::string_view expected);
std::string state_missing_error(std::string_view field, std::string_view command);

// The member, or nullptr when absent (also when the arguments are not an object).
const Json* arg_member(const CommandCall& call, std::string_view arg);

ArgResult<std::string> required_string(const CommandCall& call, std::string_view arg);
ArgResult<std::optional<std::string>> optional_string(const CommandCall& call, std::string_view arg);
ArgResult<bool> required_bool(const CommandCall& call, std::string_view arg);
ArgResult<std::optional<bool>> optional_bool(const CommandCall& call, std::string_view arg);
// Unsigned integers up to `max`, named `kind` in errors ("u8", "u16", "u32", "u64").
ArgResult<std::uint64_t> required_uint(const CommandCall& call, std::string_view arg, std::uint64_t max,
                                       std::string_view kind);
ArgResult<std::optional<std::uint64_t>> optional_uint(const CommandCall& call, std::string_view arg,
                                                      std::uint64_t max, std::string_view kind);
// Any value, null included; only absence is rejected.
ArgResult<Json> required_json(const CommandCall& call, std::string_view arg);
// Any value; absent gives null.
Json optional_json(const CommandCall& call, std::string_view arg);
ArgResult<std::optional<std::vector<std::string>>> optional_string_list(const CommandCall& call,
                                                                        std::string_view arg);
// A list of [key, value] string pairs (required).
ArgResult<std::vector<std::pair<std::string, std::string>>> string_pairs(const CommandCall& call,
                                                                          std::string_view arg);
ArgResult<std::optional<std::map<std::string, std::string>>> optional_string_map(const CommandCall& call,
                                                                                 std::string_view arg);
// A list of byte values 0..255.
ArgResult<std::optional<std::vector<std::uint8_t>>> optional_bytes(const CommandCall& call, std::string_view arg);

template <class T>
ArgResult<std::shared_ptr<T>> state(const CommandCall& call, std::string_view field) {
    std::shared_ptr<T> s = call.app ? call.app->states().template get<T>() : nullptr;
    if (!s) return std::unexpected(state_missing_error(field, call.name));
    return s;
}

}  // namespace commands

// Early return of a rejection inside a coroutine or a plain function.
#define CORVANE_CONCAT_(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_(a, b)
#define CO_TRY(var, expr)                                                            \
    auto CORVANE_CONCAT(var, _result) = (expr);                                      \
    if (!CORVANE_CONCAT(var, _result))                                               \
        co_return std::unexpected(std::move(CORVANE_CONCAT(var, _result).error()));  \
    auto var = std::move(*CORVANE_CONCAT(var, _result))
#define TRY(var, expr)                                                            \
    auto CORVANE_CONCAT(var, _result) = (expr);                                   \
    if (!CORVANE_CONCAT(var, _result))                                            \
        return std::unexpected(std::move(CORVANE_CONCAT(var, _result).error()));  \
    auto var = std::move(*CORVANE_CONCAT(var, _result))
