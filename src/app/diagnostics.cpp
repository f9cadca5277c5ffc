// ping and stream_test: exercise the road to the sidecar by hand.
#include "app/lib.hpp"
#include "args/args.hpp"
#include "ipc/client.hpp"

namespace app {

namespace {

using commands::CommandCall;
using commands::CommandResult;

// An absent or null message is sent to "echo" as an empty string, so the request has its "message"
// key either way.
asio::awaitable<CommandResult> ping(CommandCall call) {
    CO_TRY(client, commands::state<ipc::IpcClient>(call, "client"));
    CO_TRY(message, commands::optional_string(call, "message"));
    Json params = Json::object();
    params["message"] = message.value_or("");
    auto reply = co_await client->request("echo", std::move(params));
    if (!reply) co_return std::unexpected(reply.error().text());
    co_return Json(json_text(*reply));
}

asio::awaitable<CommandResult> stream_test(CommandCall call) {
    CO_TRY(client, commands::state<ipc::IpcClient>(call, "client"));
    // The limit is the largest 32-bit unsigned number: 4294967295 passes, while 4294967296 is
    // refused before anything is subscribed. Absent or null becomes 5 below.
    CO_TRY(count, commands::optional_uint(call, "count", 4294967295ULL, "u32"));
    Json params = Json::object();
    params["count"] = count.value_or(5);
    auto sub = co_await client->subscribe("stream_test", std::move(params));
    if (!sub) co_return std::unexpected(sub.error().text());
    Json items = Json::array();
    // An empty result from next() ends the stream. Each item holds either a Json value or an
    // IpcError.
    while (auto item = co_await sub->next()) {
        if (auto* err = std::get_if<ipc::IpcError>(&*item)) {
            // An error item closes the subscription and drops the items gathered so far; the page
            // gets only the error's code.
            sub->close();
            co_return std::unexpected(err->code);
        }
        items.push_back(std::move(std::get<Json>(*item)));
    }
    co_return items;
}

}  // namespace

void register_diagnostics(commands::CommandTable& t) {
    t.add_task("ping", ping);
    t.add_task("stream_test", stream_test);
}

}  // namespace app
