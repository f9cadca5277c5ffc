/*
 * Turns the `args` argument of an account command into a typed record and declares the HTTP calls
 * that take such records. Each record lists its JSON keys in `fields`; `read_args` hands them to
 * `read_record` and moves the returned strings into the members by position. A failed check gives
 * an error text and no record.
 */
#pragma once
// The cloud account's argument records and the client of the cloud's authentication API.
#include "commands/command.hpp"

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// The order of `fields` must match the order of the data members, because `read_args` pairs them
// by position. A swap would still compile and put one string in the other's place. The same holds
// for the records below.
struct AuthRefreshArgs {
    std::string velloc_url, current_jwt;
    static constexpr std::string_view record = "AuthRefreshArgs";
    static constexpr std::array<std::string_view, 2> fields{"velloc_url", "current_jwt"};
};
struct AuthRevokeArgs {
    std::string velloc_url, current_jwt, jti;
    static constexpr std::string_view record = "AuthRevokeArgs";
    static constexpr std::array<std::string_view, 3> fields{"velloc_url", "current_jwt", "jti"};
};
struct AuthExchangeArgs {
    std::string velloc_url, cognito_access_token, cognito_refresh_token;
    static constexpr std::string_view record = "AuthExchangeArgs";
    static constexpr std::array<std::string_view, 3> fields{"velloc_url", "cognito_access_token",
                                                            "cognito_refresh_token"};
};
struct AuthDeviceStartArgs {
    std::string velloc_url, device_fingerprint;
    static constexpr std::string_view record = "AuthDeviceStartArgs";
    static constexpr std::array<std::string_view, 2> fields{"velloc_url", "device_fingerprint"};
};
struct AuthDevicePollArgs {
    std::string velloc_url, device_code;
    static constexpr std::string_view record = "AuthDevicePollArgs";
    static constexpr std::array<std::string_view, 2> fields{"velloc_url", "device_code"};
};
struct AuthCompleteDesktopExchangeArgs {
    std::string code, verifier;
    static constexpr std::string_view record = "AuthCompleteDesktopExchangeArgs";
    static constexpr std::array<std::string_view, 2> fields{"code", "verifier"};
};

// The strings of the argument `args`, in field order, from its object or array form.
ArgResult<std::vector<std::string>> read_record(const CommandCall& call, std::string_view record,
                                                std::span<const std::string_view> fields);

// Works for records of two or three strings. Another count needs its own branch, since a
// structured binding must name each data member; `record` and `fields` are static and do not
// count.
template <class R>
ArgResult<R> read_args(const CommandCall& call) {
    // From here on `v` holds exactly `fields.size()` strings, so the indexes below stay in range.
    TRY(v, read_record(call, R::record, R::fields));
    R r;
    if constexpr (R::fields.size() == 2) {
        auto& [a, b] = r;
        a = std::move(v[0]), b = std::move(v[1]);
    } else {
        auto& [a, b, c] = r;
        a = std::move(v[0]), b = std::move(v[1]), c = std::move(v[2]);
    }
    return r;
}

// Settings of the cloud client; tests shorten the whole-request limit.
struct CloudAuthOptions {
    std::chrono::milliseconds time_limit{15000};
};

// One blocking POST each; the answer, or the failure text ("network: …", "HTTP …").
CommandResult cloud_refresh(const AuthRefreshArgs& a, const CloudAuthOptions& o = {});
CommandResult cloud_revoke(const AuthRevokeArgs& a, const CloudAuthOptions& o = {});
CommandResult cloud_exchange(const AuthExchangeArgs& a, const CloudAuthOptions& o = {});
CommandResult cloud_device_start(const AuthDeviceStartArgs& a, const CloudAuthOptions& o = {});
CommandResult cloud_device_poll(const AuthDevicePollArgs& a, const CloudAuthOptions& o = {});

}  // namespace commands
