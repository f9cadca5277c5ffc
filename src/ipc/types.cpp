/*
 * Turns a failed call into the text its caller sees, and keeps the proxy port behind a mutex so
 * that setting and reading it may happen on different threads.
 */
#include "ipc/types.hpp"

#include <fmt/format.h>

namespace ipc {

std::string IpcCallError::text() const {
    switch (kind_) {
        case Kind::shut_down: return "sidecar shut down before response arrived";
        case Kind::remote: return fmt::format("sidecar returned error: {}", error_.text());
        case Kind::closed: return "ipc channel closed";
    }
    return {};
}

std::string ipc_error_to_command_error(const IpcCallError& e) {
    if (e.kind() != IpcCallError::Kind::remote) return e.text();
    Json out = Json::object();
    out["code"] = e.error().code;
    // Null details leave the key out, so code "x" alone gives {"code":"x"}.
    if (!e.error().details.is_null()) out["details"] = e.error().details;
    return json_text(out);
}

std::optional<std::uint16_t> ProxyState::get() const {
    std::lock_guard lock(mutex_);
    return port_;
}

void ProxyState::set(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    port_ = port;
}

}  // namespace ipc
