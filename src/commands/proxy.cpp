/*
 * Tells the page the proxy's port, or a full loopback address built from it, using the port read
 * from the shared proxy state.
 */
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "commands/local_http.hpp"
#include "ipc/client.hpp"

#include <fmt/format.h>

namespace commands {

namespace {

constexpr std::string_view no_handshake = "sidecar handshake not received yet";

asio::awaitable<CommandResult> proxy_port(CommandCall call) {
    CO_TRY(proxy, state<ipc::ProxyState>(call, "proxy"));
    auto port = co_await ipc::read_proxy_port(*proxy);
    // An empty port is answered as an error, so the page never receives a null port.
    if (!port) co_return std::unexpected(std::string(no_handshake));
    co_return Json(*port);
}

// Only composes the address; the proxy is never called.
asio::awaitable<CommandResult> proxy_url(CommandCall call) {
    CO_TRY(proxy, state<ipc::ProxyState>(call, "proxy"));
    CO_TRY(path, required_string(call, "path"));
    auto port = co_await ipc::read_proxy_port(*proxy);
    if (!port) co_return std::unexpected(std::string(no_handshake));
    co_return Json(fmt::format("http://127.0.0.1:{}{}", *port, with_leading_slash(path)));
}

}  // namespace

void register_proxy(CommandTable& t) {
    t.add_task("proxy_port", proxy_port);
    t.add_task("proxy_url", proxy_url);
}

}  // namespace commands
