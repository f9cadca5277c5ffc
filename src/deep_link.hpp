#pragma once
// corvane:// links: parsing and dispatch. The shell's deep-link service calls on_deep_link_urls
// with every URL it receives (at launch, or handed over by a second process), after setup.
#include "ipc.hpp"
#include "json.hpp"
#include "shell/shell.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace deep_link {

// A pickup from a "run" link: what the sidecar fetched, plus the link's own database hints.
struct PickupPayload {
    std::string generation_id;
    std::string api_type;
    std::string table_name;
    std::string artifact_path;
    std::string pickup_dir;
    std::optional<std::map<std::string, std::string>> db_hint;

    bool operator==(const PickupPayload&) const = default;
};

// Compact JSON in field order, db_hint last and only when present.
std::string write_pickup_payload(const PickupPayload& p);
// Reads the sidecar's reply; the error text names what was expected.
std::expected<PickupPayload, std::string> read_pickup_payload(const Json& value);
// For log lines: PickupPayload { generation_id: "..", ..., db_hint: None }.
std::string debug_text(const PickupPayload& p);

// The hints a pickup link may carry for the page's database form, in this order.
inline constexpr std::array<std::string_view, 11> DB_HINT_KEYS = {
    "dbKind", "dbHost", "dbPort", "dbDatabase", "dbUser", "dbUseSsl",
    "dbAccount", "dbWarehouse", "dbSchema", "dbRole", "dbRegion",
};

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

struct ParsedDeepLink {
    std::string command;
    std::map<std::string, std::string> params;
};

struct DeepLinkError {
    enum class Kind { NotOurScheme, MissingCommand, UrlParse, UnknownCommand, MissingParam, Ipc, PickupDeserialize };
    Kind kind;
    std::string value;
    std::string text() const;
    // Parse failures and command failures are logged differently.
    bool is_parse_failure() const;
};

std::expected<ParsedDeepLink, DeepLinkError> parse_deep_link_url(std::string_view url);

// The non-empty hint parameters; nullopt rather than an empty map.
std::optional<std::map<std::string, std::string>> collect_db_hint(const std::map<std::string, std::string>& params);

// The params of the sidecar's "gen.pickup" for a "run" link: {download_url, generation_id, type}.
std::expected<Json, DeepLinkError> pickup_params(const ParsedDeepLink& link);

struct AuthCallback {
    std::string code;
};
using DeepLinkOutcome = std::variant<AuthCallback, PickupPayload>;

struct DeepLinkOptions {
    // A link given at launch arrives before the sidecar's first start: a pickup that finds no
    // sidecar attached asks again after these pauses (doubling) for at most `attach_wait` in all.
    std::chrono::milliseconds retry_first{250};
    std::chrono::milliseconds retry_max{2000};
    std::chrono::milliseconds attach_wait{30000};
};

// Performs a parsed link's command: a sign-in callback, or a pickup asked of the sidecar
// (`client` null: the pickup fails as an IPC failure).
asio::awaitable<std::expected<DeepLinkOutcome, DeepLinkError>> perform_deep_link(const ipc::IpcClient* client,
                                                                                 const ParsedDeepLink& link,
                                                                                 DeepLinkOptions options = {});

// The task of one URL: parse, perform, report (events and the pending buffer); failures are logged.
asio::awaitable<void> dispatch_deep_link(shell::AppHandle& app, std::string url, DeepLinkOptions options = {});

// `urls`: a JSON array of URL texts. Each URL is handled by its own task on the shell's runtime;
// an array holding anything but absolute URLs is dropped whole.
void on_deep_link_urls(shell::AppHandle& app, const Json& urls, DeepLinkOptions options = {});
// The same, for the event's payload text.
void on_deep_link_urls(shell::AppHandle& app, std::string_view payload_text, DeepLinkOptions options = {});

}  // namespace deep_link
