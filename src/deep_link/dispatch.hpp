#pragma once
// corvane:// links: reading a link and dispatching it. The shell's deep-link service calls
// on_deep_link_urls with every URL it receives (at launch, or handed over by a second process),
// after setup. The URL reader is deep_link/url.hpp, the pickup record deep_link/pickup.hpp.
#include "config/api_styles.hpp"
#include "deep_link/pickup.hpp"
#include "ipc/client.hpp"
#include "json/json.hpp"
#include "shell/shell.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace deep_link {

// The hints a pickup link may carry for the page's database form, in this order.
inline constexpr std::array<std::string_view, 11> DB_HINT_KEYS = {
    "dbKind",    "dbHost",      "dbPort",   "dbDatabase", "dbUser",   "dbUseSsl",
    "dbAccount", "dbWarehouse", "dbSchema", "dbRole",     "dbRegion",
};

struct ParsedDeepLink {
    std::string command;
    std::map<std::string, std::string> params;
};

struct DeepLinkError {
    enum class Kind {
        NotOurScheme,
        MissingCommand,
        UrlParse,
        UnknownCommand,
        MissingParam,
        UnknownApiType,
        Ipc,
        PickupDeserialize
    };
    Kind kind;
    std::string value;
    // What the sidecar said of a refused request (its details' "reason"), for the user; not in text().
    std::string detail = {};
    std::string text() const;
    // Parse failures and command failures are logged differently.
    bool is_parse_failure() const;
};

std::expected<ParsedDeepLink, DeepLinkError> parse_deep_link_url(std::string_view url);

// The non-empty hint parameters; nullopt rather than an empty map.
std::optional<std::map<std::string, std::string>> collect_db_hint(const std::map<std::string, std::string>& params);

// The API types a pickup link may name (the default style when it names none): the styles of
// config/api_styles.json.
inline constexpr const auto& API_TYPES = config::api_style_ids;

// The params of the sidecar's "gen.pickup" for a "run" link: {download_url, generation_id, type};
// a type outside API_TYPES is refused, never passed on.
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

// What can be told of a link without performing it: its parse or command failure, if any. A second
// process is answered with it, so the user who opened the link learns why it was refused.
std::optional<DeepLinkError> check_deep_link(std::string_view url);

// The task of one URL: parse, perform, report (events and the pending buffer); a failure is logged
// and shown to the page as "deep-link-refused" {url (without its query), reason}.
asio::awaitable<void> dispatch_deep_link(shell::AppHandle& app, std::string url, DeepLinkOptions options = {});

// `urls`: a JSON array of URL texts. Each URL is handled by its own task on the shell's runtime;
// an array holding anything but absolute URLs is dropped whole.
void on_deep_link_urls(shell::AppHandle& app, const Json& urls, DeepLinkOptions options = {});
// The same, for the event's payload text.
void on_deep_link_urls(shell::AppHandle& app, std::string_view payload_text, DeepLinkOptions options = {});

}  // namespace deep_link
