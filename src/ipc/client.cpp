/*
 * Carries commands to the sidecar as frames: a request waits for one reply in its own slot, a
 * subscription reads a stream of items from its own channel. Both make a fresh id and hand the
 * router a register message holding the frame together with the place for the answers. A
 * Subscription and its StreamHandle share that id and the router queue, so client frames name the
 * same stream. The client is made by create() and works only through the queue built there.
 */
#include "ipc/client.hpp"

#include "ipc/router.hpp"
#include "logs/log.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <unordered_map>

namespace ipc {

namespace {

// Gives the error code and the item as a tuple, so a closed channel is a value to test in next()
// and not an exception.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

Frame request_frame(const std::string& id, std::string method, Json params) {
    return Frame{id, "request", std::move(method), std::move(params), std::nullopt, false};
}

}  // namespace

std::string make_call_id(std::string_view prefix) {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        // The call may return fewer bytes than asked or be interrupted by a signal, so it is
        // repeated until all 16 are filled.
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) throw std::system_error(errno, std::system_category(), "getrandom");
    }
    // These two bytes carry the version 4 and variant bits of a random UUID; the other 122 bits
    // stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(prefix);
    out.reserve(prefix.size() + 36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, the 36 characters
        // reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

asio::awaitable<std::expected<void, IpcCallError>> StreamHandle::send_client_frame(Json payload) const {
    MsgClientFrame msg{id_, std::move(payload)};
    if (!router_ || !co_await router_->send(std::move(msg))) co_return std::unexpected(IpcCallError::closed());
    co_return std::expected<void, IpcCallError>{};
}

asio::awaitable<std::expected<void, IpcCallError>> StreamHandle::send_client_end() const {
    MsgClientEnd msg{id_};
    if (!router_ || !co_await router_->send(std::move(msg))) co_return std::unexpected(IpcCallError::closed());
    co_return std::expected<void, IpcCallError>{};
}

asio::awaitable<std::expected<void, IpcCallError>> StreamHandle::send_client_cancel() const {
    MsgClientCancel msg{id_};
    if (!router_ || !co_await router_->send(std::move(msg))) co_return std::unexpected(IpcCallError::closed());
    co_return std::expected<void, IpcCallError>{};
}

Subscription::Subscription(std::string id, std::shared_ptr<RouterQueue> router, std::shared_ptr<ItemChannel> items)
    : id_(std::move(id)), router_(std::move(router)), items_(std::move(items)) {}

Subscription::~Subscription() { close(); }

// Moving empties the other object's items_, so the close() in its destructor does not touch the
// channel now held here.
Subscription::Subscription(Subscription&& o) noexcept
    : id_(std::move(o.id_)), router_(std::move(o.router_)), items_(std::move(o.items_)) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        // The stream held until now is closed first; merely overwriting items_ would not set
        // receiver_gone, and a router waiting for room would not be woken.
        close();
        id_ = std::move(o.id_);
        router_ = std::move(o.router_);
        items_ = std::move(o.items_);
    }
    return *this;
}

asio::awaitable<std::optional<StreamItem>> Subscription::next() {
    if (!items_ || items_->ended) co_return std::nullopt;
    auto res_ec = co_await items_->ch.async_receive(use_tuple);
    auto ec = std::move(std::get<0>(res_ec));
    auto item = std::move(std::get<1>(res_ec));
    if (ec || !item) {
        items_->ended = true;
        co_return std::nullopt;
    }
    items_->taken();
    co_return std::move(item);
}

std::optional<StreamItem> Subscription::try_next() {
    if (!items_ || items_->ended) return std::nullopt;
    std::optional<StreamItem> out;
    bool end = false;
    // The callback runs only when something is ready. If neither end nor out is set afterwards,
    // the stream is merely idle and is not marked as ended.
    items_->ch.try_receive([&](asio::error_code ec, std::optional<StreamItem> item) {
        if (ec || !item) {
            end = true;
        } else {
            out = std::move(item);
        }
    });
    if (end) {
        items_->ended = true;
    } else if (out) {
        items_->taken();
    }
    return out;
}

void Subscription::close() {
    if (items_) {
        // Set before the signal below, so the router finds it already true when it wakes.
        items_->receiver_gone.store(true);
        items_->room.try_send(asio::error_code{}, true);  // a router waiting for room gives up now
    }
    items_.reset();
}

asio::awaitable<std::optional<std::uint16_t>> read_proxy_port(const ProxyState& state) { co_return state.get(); }

IpcClient::Parts IpcClient::create(asio::any_io_executor runtime) {
    // The router, and the supervisor's reader and writer with it, take turns on one strand:
    // handing a frame on costs a queued handler, not a wake-up of another thread.
    // Its hand-offs are continuations: queued on the thread that makes them, which runs them as soon
    // as its turn ends, instead of waking another worker for each.
    auto strand = asio::make_strand(asio::prefer(runtime, asio::execution::relationship.continuation));
    auto channel = std::make_shared<RouterChannel>(strand, 100);
    auto proxy = std::make_shared<ProxyState>();
    auto router = make_router(channel, proxy);
    auto queue = std::make_shared<RouterQueue>(channel, strand, router);
    spawn_router(strand, router);
    return Parts{IpcClient(queue), queue, proxy};
}

asio::awaitable<CallResult> IpcClient::request(std::string method, Json params) const {
    std::string id = make_call_id("req-");
    auto slot = std::make_shared<ReplySlot>();
    // Copies the id, so the frame has to be built before the message moves the id away.
    Frame frame = request_frame(id, std::move(method), std::move(params));
    MsgRegister msg{slot, std::move(id), std::move(frame)};
    std::optional<ReplyValue> taken;
    // Tries to register directly from the caller first; the reply may then already be in the slot,
    // and there is nothing to wait for. The message is passed unmoved because the queued route
    // below still needs it whole after a refusal.
    if (router_->register_from_caller(msg)) {
        router_->lead_for(*slot);
        taken = slot->try_take();
    } else if (!co_await router_->send_register(std::move(msg))) {
        // Back off the router's strand before the caller's own code runs on.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return std::unexpected(IpcCallError::closed());
    }
    if (!taken) taken = co_await slot->wait();
    ReplyValue& value = *taken;
    if (auto* v = std::get_if<Json>(&value)) co_return std::move(*v);
    if (auto* e = std::get_if<IpcError>(&value)) co_return std::unexpected(IpcCallError::remote(std::move(*e)));
    co_return std::unexpected(IpcCallError::shut_down());
}

asio::awaitable<std::expected<Subscription, IpcCallError>> IpcClient::subscribe(std::string method, Json params) const {
    std::string id = make_call_id("sub-");
    auto items = std::make_shared<ItemChannel>(router_->executor);
    Frame frame = request_frame(id, std::move(method), std::move(params));
    // The id is copied here, since the Subscription needs it too. The message and the Subscription
    // share the one item channel.
    MsgRegister msg{items, id, std::move(frame)};
    if (!co_await router_->send(std::move(msg))) co_return std::unexpected(IpcCallError::closed());
    co_return Subscription(std::move(id), router_, std::move(items));
}

}  // namespace ipc
