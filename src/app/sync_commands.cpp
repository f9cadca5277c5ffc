// The four commands answered at once on the UI thread.
#include "app/lib.hpp"

#include "app/qr_svg.hpp"
#include "args/args.hpp"
#include "deep_link/state.hpp"
#include "platform/opener.hpp"

#include <fmt/format.h>

namespace app {

namespace {

using commands::CommandCall;
using commands::CommandResult;

CommandResult open_external_url(const CommandCall& call) {
    TRY(url, commands::required_string(call, "url"));
    // Only web pages: anything else could make the system handler run or open something local.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return std::unexpected(fmt::format("refusing to open non-http(s) URL: {}", url));
    if (auto r = platform::open_url(url); !r) return std::unexpected(r.error());
    return nullptr;
}

CommandResult app_quit(const CommandCall& call) {
    // The app pointer is the one dispatch_command stored in the call.
    call.app->exit(0);
    return nullptr;
}

CommandResult qr_svg_command(const CommandCall& call) {
    TRY(url, commands::required_string(call, "url"));
    // A text too long for the largest QR version rejects the call with "data too long".
    TRY(svg, qr_svg(url));
    return svg;
}

// Returns plain text, not a Json value, so it has to be registered with add_sync_text; the
// dispatcher then hands the string to resolve_text.
std::expected<std::string, std::string> consume_pending(const CommandCall& call) {
    TRY(buffer, commands::state<deep_link::DeepLinkBuffer>(call, "buffer"));
    return deep_link::deep_link_consume_pending(*buffer);
}

// run_app manages RefusedLinks and DeepLinkBuffer before the shell runs, so both deep link
// commands have their state.
CommandResult consume_refused(const CommandCall& call) {
    TRY(refused, commands::state<deep_link::RefusedLinks>(call, "refused"));
    return refused->take();
}

}  // namespace

void register_sync_commands(commands::CommandTable& t) {
    t.add_sync("open_external_url", open_external_url);
    t.add_sync("app_quit", app_quit);
    t.add_sync("qr_svg", qr_svg_command);
    t.add_sync_text("deep_link_consume_pending", consume_pending);
    t.add_sync("deep_link_consume_refused", consume_refused);
}

}  // namespace app
