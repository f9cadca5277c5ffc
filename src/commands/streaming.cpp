/*
 * Opens, feeds and closes subscriptions on the sidecar for the page. Opening subscribes through
 * the client, stores a handle in the shared registry under the subscription id and spawns a
 * detached forwarder, which emits items to the page until the subscription runs dry. The page gets
 * the id back and passes it as `subId` with later frames, ends and cancels, which look the handle
 * up in the same registry. An entry leaves by a cancel or by the forwarder's last step, whichever
 * comes first.
 */
#include "commands/streaming.hpp"

#include "commands/command.hpp"
#include "commands/families.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fmt/format.h>

namespace commands {

void StreamRegistry::insert(ipc::StreamHandle handle) {
    // The id is copied out first, because the handle is moved into the map in the same call that
    // takes the key. An entry with an equal id is replaced.
    std::string id = handle.id();
    std::lock_guard lock(mutex_);
    streams_.insert_or_assign(std::move(id), std::move(handle));
}

std::optional<ipc::StreamHandle> StreamRegistry::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::nullopt;
    // Returns a copy, so the caller can await a send on it after the lock is released, even if the
    // entry is removed meanwhile.
    return it->second;
}

std::optional<ipc::StreamHandle> StreamRegistry::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::nullopt;
    auto handle = std::move(it->second);
    streams_.erase(it);
    return handle;
}

std::size_t StreamRegistry::size() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

namespace {

// Emits every item as "sub:{id}", then "sub:{id}:end", then forgets the stream.
asio::awaitable<void> stream_forwarder(shell::AppHandle* app, std::string item_event, std::string end_event,
                                       std::string id, ipc::Subscription subscription,
                                       std::shared_ptr<StreamRegistry> registry) {
    for (;;) {
        // Queued items are taken without a round trip through the executor.
        auto item = subscription.try_next();
        if (!item) item = co_await subscription.next();
        if (!item) break;
        if (auto* value = std::get_if<Json>(&*item)) {
            app->emit(item_event, *value);
        } else {
            // An error travels on the item event as {"error": {...}} and does not end the loop;
            // only an empty result from next() does.
            const auto& error = std::get<ipc::IpcError>(*item);
            Json payload;
            payload["error"] = Json{{"code", error.code}, {"details", error.details}};
            app->emit(item_event, payload);
        }
    }
    app->emit(end_event, nullptr);
    // After a cancel the entry is already gone; remove then returns nullopt, which is ignored
    // here.
    registry->remove(id);
}

asio::awaitable<CommandResult> stream_open(CommandCall call) {
    CO_TRY(client, state<ipc::IpcClient>(call, "client"));
    CO_TRY(registry, state<StreamRegistry>(call, "registry"));
    CO_TRY(cmd, required_string(call, "cmd"));
    CO_TRY(payload, required_json(call, "payload"));
    auto subscription = co_await client->subscribe(cmd, std::move(payload));
    if (!subscription) co_return std::unexpected(subscription.error().text());
    std::string id = subscription->id();
    std::string item_event = fmt::format("sub:{}", id);
    // Must be built before `item_event` is moved into the forwarder below.
    std::string end_event = fmt::format("{}:end", item_event);
    registry->insert(subscription->handle());
    // Started only after the insertion, so its removal never precedes the entry.
    asio::co_spawn(
        call.app->command_executor(),
        stream_forwarder(call.app, std::move(item_event), std::move(end_event), id, std::move(*subscription), registry),
        asio::detached);
    co_return Json(id);
}

enum class ClientSend { frame, end, cancel };

asio::awaitable<CommandResult> stream_send(CommandCall call, ClientSend what) {
    CO_TRY(registry, state<StreamRegistry>(call, "registry"));
    CO_TRY(sub_id, required_string(call, "subId"));
    Json payload;
    if (what == ClientSend::frame) {
        // Only a frame needs a payload, so end and cancel work without that argument.
        CO_TRY(p, required_json(call, "payload"));
        payload = std::move(p);
    }
    // Cancel forgets the stream before it tells the router.
    auto handle = what == ClientSend::cancel ? registry->remove(sub_id) : registry->find(sub_id);
    if (!handle) co_return std::unexpected(fmt::format("no such subscription: {}", sub_id));
    std::expected<void, ipc::IpcCallError> sent;
    switch (what) {
        case ClientSend::frame: sent = co_await handle->send_client_frame(std::move(payload)); break;
        case ClientSend::end: sent = co_await handle->send_client_end(); break;
        case ClientSend::cancel: sent = co_await handle->send_client_cancel(); break;
    }
    if (!sent) co_return std::unexpected(sent.error().text());
    co_return Json(nullptr);
}

}  // namespace

void register_streaming(CommandTable& t) {
    t.add_task("stream_open", stream_open);
    // These lambdas are not coroutines themselves: the call moves into stream_send's own
    // parameter, so nothing refers back to the lambda.
    t.add_task("stream_send_frame", [](CommandCall c) { return stream_send(std::move(c), ClientSend::frame); });
    t.add_task("stream_end", [](CommandCall c) { return stream_send(std::move(c), ClientSend::end); });
    t.add_task("stream_cancel", [](CommandCall c) { return stream_send(std::move(c), ClientSend::cancel); });
}

}  // namespace commands
