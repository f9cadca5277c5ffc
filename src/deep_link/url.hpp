#pragma once
// The URL reader of corvane:// links: absolute URLs as the URL standard reads them, and the
// name/value pairs of their queries.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deep_link {

// An absolute URL as the URL standard reads it (no base). Components are kept percent-encoded.
struct Url {
    std::string scheme;  // lower case
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;  // serialized path
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    // The normalised text of the URL.
    std::string href() const;
};

std::expected<Url, std::string> parse_url(std::string_view input);

// Name/value pairs of an application/x-www-form-urlencoded text, in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

}  // namespace deep_link
