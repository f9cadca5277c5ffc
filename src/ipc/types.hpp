#pragma once
// What the client, the router, the frame reader and the supervisor share: frames, failures and
// results of calls, and the sidecar's proxy port.
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace ipc {

// A failure carried by a frame or made by the program ("sidecar.no_writer", ...).
struct IpcError {
    std::string code;
    Json details;  // null means absent
    const std::string& text() const { return code; }
    bool operator==(const IpcError&) const = default;
};

// One message of the sidecar protocol.
struct Frame {
    std::string id;
    std::string kind;
    std::optional<std::string> cmd;
    std::optional<Json> payload;  // a set null is written as null
    std::optional<IpcError> error;
    bool end = false;
};

// The failure of a client call.
class IpcCallError {
public:
    enum class Kind { shut_down, remote, closed };
    static IpcCallError shut_down() { return IpcCallError(Kind::shut_down, {}); }
    static IpcCallError closed() { return IpcCallError(Kind::closed, {}); }
    static IpcCallError remote(IpcError e) { return IpcCallError(Kind::remote, std::move(e)); }

    Kind kind() const { return kind_; }
    // Only meaningful for Kind::remote.
    const IpcError& error() const { return error_; }
    // "sidecar shut down before response arrived", "sidecar returned error: {code}",
    // "ipc channel closed".
    std::string text() const;

private:
    IpcCallError(Kind k, IpcError e) : kind_(k), error_(std::move(e)) {}
    Kind kind_;
    IpcError error_;
};

// The rejection text of forwarding commands: compact {"code","details"} for a remote error,
// the text form otherwise.
std::string ipc_error_to_command_error(const IpcCallError& e);

using CallResult = std::expected<Json, IpcCallError>;
using StreamItem = std::variant<Json, IpcError>;

// The sidecar's local proxy port, set by each handshake.
class ProxyState {
public:
    std::optional<std::uint16_t> get() const;
    void set(std::uint16_t port);

private:
    mutable std::mutex mutex_;
    std::optional<std::uint16_t> port_;
};

}  // namespace ipc
