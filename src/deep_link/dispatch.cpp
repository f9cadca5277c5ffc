/*
 * Turns link texts into work: on_deep_link_urls checks a whole batch and spawns one coroutine per
 * URL, and dispatch_deep_link takes that URL through parse_deep_link_url and perform_deep_link to
 * an event for the page. A sign-in code goes straight out, while a pickup needs a sidecar request,
 * repeated for as long as no sidecar is attached and time remains. Expected failures travel as
 * DeepLinkError values and end in a log line and a refusal event. check_deep_link applies the same
 * link checks without asking the sidecar.
 */
#include "deep_link/dispatch.hpp"

#include "deep_link/state.hpp"
#include "deep_link/url.hpp"
#include "logs/log.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace deep_link {

// The text leaves out `detail`, which travels separately to the page. The switch has no default,
// so a compiler can point out a kind added without a text; the last return only serves values
// outside the enum.
std::string DeepLinkError::text() const {
    switch (kind) {
        case Kind::NotOurScheme: return fmt::format("not a corvane:// URL (got scheme {})", value);
        case Kind::MissingCommand: return "URL missing command segment (corvane://<command>?...)";
        case Kind::UrlParse: return fmt::format("URL parse failed: {}", value);
        case Kind::UnknownCommand: return fmt::format("unknown command: {}", value);
        case Kind::MissingParam: return fmt::format("missing required parameter: {}", value);
        case Kind::UnknownApiType: return fmt::format("unknown API type: {}", value);
        case Kind::Ipc: return fmt::format("IPC call failed: {}", value);
        case Kind::PickupDeserialize: return fmt::format("failed to deserialize pickup response: {}", value);
    }
    return value;
}

// These are the three kinds parse_deep_link_url can return; the others arise once a command is
// known.
bool DeepLinkError::is_parse_failure() const {
    return kind == Kind::NotOurScheme || kind == Kind::MissingCommand || kind == Kind::UrlParse;
}

std::expected<ParsedDeepLink, DeepLinkError> parse_deep_link_url(std::string_view text) {
    using K = DeepLinkError::Kind;
    auto url = parse_url(text);
    if (!url) return std::unexpected(DeepLinkError{K::UrlParse, url.error()});
    // The scheme is tested before the host, so "mailto:x" is reported as a foreign scheme and not
    // as a missing command.
    if (url->scheme != "corvane") return std::unexpected(DeepLinkError{K::NotOurScheme, url->scheme});
    if (!url->host || url->host->empty()) return std::unexpected(DeepLinkError{K::MissingCommand, {}});
    ParsedDeepLink link{*url->host, {}};
    if (url->query)
        for (auto& [name, value] : parse_form(*url->query)) link.params[std::move(name)] = std::move(value);
    return link;
}

// Only names listed in DB_HINT_KEYS pass, and an empty value counts as absent:
// dbHost=h&dbPort=&x=1 gives {dbHost: h}. The result is sorted by key, whatever the order of the
// list.
std::optional<std::map<std::string, std::string>> collect_db_hint(const std::map<std::string, std::string>& params) {
    std::map<std::string, std::string> hints;
    for (std::string_view key : DB_HINT_KEYS) {
        auto it = params.find(std::string(key));
        if (it != params.end() && !it->second.empty()) hints.emplace(it->first, it->second);
    }
    if (hints.empty()) return std::nullopt;
    return hints;
}

namespace {

// The first of `names` that the link carries.
const std::string* first_param(const ParsedDeepLink& link, std::initializer_list<std::string_view> names) {
    // The order of `names` decides, not the order in the link. A parameter that is present but
    // empty still counts as carried. The pointer leads into link.params, so it must not outlive
    // the link.
    for (std::string_view n : names) {
        auto it = link.params.find(std::string(n));
        if (it != link.params.end()) return &it->second;
    }
    return nullptr;
}

}  // namespace

std::expected<Json, DeepLinkError> pickup_params(const ParsedDeepLink& link) {
    const std::string* download_url = first_param(link, {"downloadUrl", "download_url"});
    // The error names the camel-case spelling, whichever of the two the link's sender meant to
    // use.
    if (!download_url) return std::unexpected(DeepLinkError{DeepLinkError::Kind::MissingParam, "downloadUrl"});
    const std::string* generation_id = first_param(link, {"generationId", "generation_id"});
    const std::string* api_type = first_param(link, {"type", "api_type"});
    // The default applies only when neither name is present; it goes through the same membership
    // test as a type given by the link.
    std::string type = api_type ? *api_type : std::string(config::api_style_default);
    if (std::ranges::find(API_TYPES, type) == API_TYPES.end()) {
        // Quoted in the refusal shown to the user: a long value is cut, not repeated whole.
        constexpr std::size_t shown = 40;
        auto head = text::first_code_points(type, shown);
        std::string value = text::utf8_lossy(head);
        // The ellipsis marks a real cut: a type of 50 ASCII letters shows 40 and the mark, one of
        // 12 letters is shown whole.
        if (head.size() < type.size()) value += "…";
        return std::unexpected(DeepLinkError{DeepLinkError::Kind::UnknownApiType, std::move(value)});
    }
    return Json{{"download_url", *download_url},
                {"generation_id", generation_id ? *generation_id : "unknown"},
                {"type", std::move(type)}};
}

// Shares parse_deep_link_url and pickup_params with the real run, but keeps its own list of
// commands: a command added to perform_deep_link must be added here too, or it is refused as
// unknown. An empty result does not promise success, since the sidecar may still refuse.
std::optional<DeepLinkError> check_deep_link(std::string_view url) {
    auto link = parse_deep_link_url(url);
    if (!link) return link.error();
    if (link->command == "auth-callback") {
        if (!first_param(*link, {"code"})) return DeepLinkError{DeepLinkError::Kind::MissingParam, "code"};
        return std::nullopt;
    }
    if (link->command != "run") return DeepLinkError{DeepLinkError::Kind::UnknownCommand, link->command};
    if (auto params = pickup_params(*link); !params) return params.error();
    return std::nullopt;
}

namespace {

// The code is read only for a remote error. Any other failure, or another remote code, ends the
// retries at once.
bool no_sidecar_yet(const ipc::IpcCallError& e) {
    return e.kind() == ipc::IpcCallError::Kind::remote && e.error().code == "sidecar.no_writer";
}

// Suspends the coroutine without blocking its thread. The timer lives in the coroutine frame, so
// it lasts until the wait completes.
asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// `client` and `link` are borrowed across suspension points, so the caller must keep both alive
// until the result arrives.
asio::awaitable<std::expected<DeepLinkOutcome, DeepLinkError>> perform_deep_link(const ipc::IpcClient* client,
                                                                                 const ParsedDeepLink& link,
                                                                                 DeepLinkOptions options) {
    using K = DeepLinkError::Kind;
    if (link.command == "auth-callback") {
        const std::string* code = first_param(link, {"code"});
        if (!code) co_return std::unexpected(DeepLinkError{K::MissingParam, "code"});
        co_return AuthCallback{*code};
    }
    if (link.command != "run") co_return std::unexpected(DeepLinkError{K::UnknownCommand, link.command});

    auto params = pickup_params(link);
    if (!params) co_return std::unexpected(params.error());
    auto hints = collect_db_hint(link.params);
    if (!client) co_return std::unexpected(DeepLinkError{K::Ipc, "sidecar client not registered"});
    auto reply = co_await client->request("gen.pickup", *params);
    std::chrono::milliseconds waited{0}, pause = options.retry_first;
    // With the defaults the pauses are 250, 500, 1000 and then 2000 ms each. The sum is tested
    // before sleeping: after 29750 ms another 2000 would pass 30000, so the last reply stands.
    // Time spent inside the requests is not counted. A first pause of zero turns retrying off, and
    // without that test the loop would never use up its allowance.
    while (!reply && no_sidecar_yet(reply.error()) && pause.count() > 0 && waited + pause <= options.attach_wait) {
        co_await pause_for(pause);
        waited += pause;
        pause = std::min(pause * 2, options.retry_max);
        reply = co_await client->request("gen.pickup", *params);
    }
    if (!reply) {
        DeepLinkError e{K::Ipc, reply.error().text()};
        if (reply.error().kind() == ipc::IpcCallError::Kind::remote) {
            const Json& details = reply.error().error().details;
            // The type and presence tests come first because indexing a const Json needs an object
            // that has the key.
            if (details.is_object() && details.contains("reason") && details["reason"].is_string())
                e.detail = details["reason"].get<std::string>();
        }
        co_return std::unexpected(std::move(e));
    }
    auto payload = read_pickup_payload(*reply);
    if (!payload) co_return std::unexpected(DeepLinkError{K::PickupDeserialize, payload.error()});
    // The link's own hints always win; the sidecar's are dropped.
    payload->db_hint = std::move(hints);
    co_return *payload;
}

asio::awaitable<void> dispatch_deep_link(shell::AppHandle& app, std::string url, DeepLinkOptions options) {
    auto& log = logs::app();
    // Setup registers the client before any link arrives; only a pickup needs it.
    const auto client = app.states().get<ipc::IpcClient>();
    // The query may carry a one-time code or a signed download address: the page sees the rest.
    auto refused = [&](const DeepLinkError& e) {
        Json shown{{"url", url.substr(0, url.find('?'))}, {"reason", e.text()}};
        if (!e.detail.empty()) shown["detail"] = e.detail;
        // Kept before it is sent: a page that hears of it finds it kept, one that was not yet
        // listening finds it when it asks.
        if (auto kept = app.states().get<RefusedLinks>()) shown = kept->add(std::move(shown));
        app.emit("deep-link-refused", shown);
    };
    auto link = parse_deep_link_url(url);
    if (!link) {
        log.warn("deep_link parse failed ({}): {}", url, link.error().text());
        refused(link.error());
        co_return;
    }
    auto outcome = co_await perform_deep_link(client.get(), *link, options);
    if (!outcome) {
        log.warn("deep_link dispatch failed ({}): {}", url, outcome.error().text());
        refused(outcome.error());
        co_return;
    }
    if (auto* cb = std::get_if<AuthCallback>(&*outcome)) {
        // The code is a one-time secret: the log line stops before the query.
        log.info("deep_link dispatched (auth-callback): {}", url.substr(0, url.find('?')));
        app.emit("deep-link-auth-callback", Json{{"code", cb->code}});
        co_return;
    }
    const auto& pickup = std::get<PickupPayload>(*outcome);
    log.info("deep_link dispatched: {} → {}", url, debug_text(pickup));
    // Filled before the event goes out, the same order as for refusals. Without a registered
    // buffer the event is still sent.
    if (auto buffer = app.states().get<DeepLinkBuffer>()) {
        buffer->set(pickup);
    } else {
        log.warn("deep_link buffer state not registered");
    }
    app.emit_text("deep-link-pickup", write_pickup_payload(pickup));
}

void on_deep_link_urls(shell::AppHandle& app, const Json& urls, DeepLinkOptions options) {
    if (!urls.is_array()) return;
    std::vector<std::string> texts;
    for (const auto& u : urls) {
        if (!u.is_string()) return;
        auto parsed = parse_url(u.get<std::string>());
        if (!parsed) return;  // one unusable element drops the whole event
        texts.push_back(parsed->href());
    }
    for (auto& text : texts) {
        // The text is moved into the coroutine's own parameter, so it outlives this loop; `app` is
        // held by reference and must outlive the task. The handler logs an exception that escapes,
        // so one failed link does not disturb the others.
        asio::co_spawn(app.command_executor(), dispatch_deep_link(app, std::move(text), options),
                       [](std::exception_ptr ep) {
                           if (!ep) return;
                           try {
                               std::rethrow_exception(ep);
                           } catch (const std::exception& e) {
                               logs::app().warn("deep_link task failed: {}", e.what());
                           } catch (...) {
                               logs::app().warn("deep_link task failed");
                           }
                       });
    }
}

void on_deep_link_urls(shell::AppHandle& app, std::string_view payload_text, DeepLinkOptions options) {
    // Parsing with exceptions turned off yields a discarded value for malformed text, which is
    // dropped silently.
    Json urls = Json::parse(payload_text, nullptr, false);
    if (urls.is_discarded()) return;
    on_deep_link_urls(app, urls, options);
}

}  // namespace deep_link
