#pragma once
// The one road from every command to the sidecar: IpcClient (request, subscribe), the router task
// that owns the pending calls and the current input writer, subscriptions and their client frames.
#include "ipc/types.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace ipc {

struct RouterQueue;  // defined by the router implementation

// Sends the client's own frames on an open subscription through the router queue.
class StreamHandle {
public:
    StreamHandle() = default;
    StreamHandle(std::string id, std::shared_ptr<RouterQueue> router)
        : id_(std::move(id)), router_(std::move(router)) {}
    const std::string& id() const { return id_; }
    // Each fails only with IpcCallError::closed() when the router queue is closed.
    asio::awaitable<std::expected<void, IpcCallError>> send_client_frame(Json payload) const;
    asio::awaitable<std::expected<void, IpcCallError>> send_client_end() const;
    asio::awaitable<std::expected<void, IpcCallError>> send_client_cancel() const;

private:
    std::string id_;
    std::shared_ptr<RouterQueue> router_;
};

struct ItemChannel;  // defined by the router implementation

// The result of subscribe: the "sub-" id, a sender for client frames and the item receiver.
class Subscription {
public:
    Subscription(std::string id, std::shared_ptr<RouterQueue> router, std::shared_ptr<ItemChannel> items);
    ~Subscription();
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;

    const std::string& id() const { return id_; }
    StreamHandle handle() const { return StreamHandle(id_, router_); }
    // The next item in order of arrival; nullopt once the stream has ended and every queued item
    // has been read.
    asio::awaitable<std::optional<StreamItem>> next();
    // An item that is already queued, without waiting; nullopt when none is (or the stream ended,
    // after which next() returns nullopt at once).
    std::optional<StreamItem> try_next();
    // Drops the receiving side: further items are refused (and logged as back-pressure).
    void close();

private:
    std::string id_;
    std::shared_ptr<RouterQueue> router_;
    std::shared_ptr<ItemChannel> items_;
};

asio::awaitable<std::optional<std::uint16_t>> read_proxy_port(const ProxyState& state);

class IpcClient {
public:
    struct Parts;
    // Creates the router queue (100 messages) and an empty ProxyState and spawns the router task
    // on `executor`.
    static Parts create(asio::any_io_executor executor);

    asio::awaitable<CallResult> request(std::string method, Json params) const;
    asio::awaitable<std::expected<Subscription, IpcCallError>> subscribe(std::string method, Json params) const;

    const std::shared_ptr<RouterQueue>& router() const { return router_; }

private:
    explicit IpcClient(std::shared_ptr<RouterQueue> router) : router_(std::move(router)) {}
    std::shared_ptr<RouterQueue> router_;
};

struct IpcClient::Parts {
    IpcClient client;
    std::shared_ptr<RouterQueue> supervisor_sender;  // for AttachWriter, Incoming and FailAll
    std::shared_ptr<ProxyState> proxy;
};

}  // namespace ipc
