/*
 * Runs the server commands: some are plain table rows, the others need work around the request.
 * The ExposureRegistry is the state they share, keyed by server id. Starting a server or changing
 * its exposure writes an entry, listing merges the entries into the sidecar's reply, and proxying
 * a request takes its port from one. The registry is written only after the sidecar has agreed, so
 * a refused request leaves it as it was. Log tailing stands apart: it holds a subscription open
 * and passes its items on as events.
 */
#include "commands/exposure_registry.hpp"
#include "commands/families.hpp"
#include "commands/forwarding.hpp"
#include "commands/local_http.hpp"

#include <fmt/format.h>

namespace commands {

namespace {

// Kept apart from the table below because servers_start must see the reply before answering,
// though its arguments are still read by build_params.
const ArgSpec start_args[] = {
    {"tableName", Kind::required_string, "table_name"},     {"apiType", Kind::required_string, "api_type"},
    {"dbConfig", Kind::optional_json, "db_config"},         {"generationId", Kind::optional_string, "generation_id"},
    {"displayName", Kind::optional_string, "display_name"},
};

const ForwardingCommand plain_server_commands[] = {
    {"servers_restart", "servers.restart", {{"generationId", Kind::required_string, "generation_id"}}},
    {"servers_rename",
     "servers.rename",
     {{"generationId", Kind::required_string, "generation_id"},
      {"displayName", Kind::required_string, "display_name"}}},
    {"servers_active", "servers.active", {}},
    {"servers_find_conflict", "servers.find_conflict", {{"inputs", Kind::required_json, "inputs"}}},
    // The sidecar signs with the preview secret; only the token comes back.
    {"servers_preview_token",
     "servers.preview_token",
     {{"claims", Kind::optional_json, "claims"}, {"ttlSeconds", Kind::optional_u32, "ttl_seconds"}}},
};

// A started server is recorded as local under the reply's own generation id. A port beyond
// 16 bits names no port at all, so it is not recorded rather than wrapped onto another port.
void record_started(ExposureRegistry& registry, const Json& reply) {
    if (!reply.is_object()) return;
    auto id = reply.find("generation_id");
    auto port = reply.find("port");
    // A reply without a string id and an unsigned port is skipped silently; the start itself still
    // counts as successful, and the page gets the reply unchanged.
    if (id == reply.end() || port == reply.end() || !id->is_string() || !port->is_number_unsigned()) return;
    auto value = port->get<std::uint64_t>();
    // Narrowing 70000 to 16 bits would give 4464, the port of some other server.
    if (value > 65535) return;
    registry.set(id->get<std::string>(), static_cast<std::uint16_t>(value), ExposureMode::local);
}

asio::awaitable<CommandResult> servers_start(CommandCall call) {
    CO_TRY(client, state<ipc::IpcClient>(call, "client"));
    CO_TRY(registry, state<ExposureRegistry>(call, "registry"));
    CO_TRY(params, build_params(call, start_args));
    auto reply = co_await forward(*client, "servers.start", std::move(params));
    // A failed start records nothing, and its error is returned as it came.
    if (reply) record_started(*registry, *reply);
    co_return reply;
}

// Leaves out the keys that were not given, and refuses a call that names no server.
asio::awaitable<CommandResult> servers_stop(CommandCall call) {
    CO_TRY(client, state<ipc::IpcClient>(call, "client"));
    CO_TRY(generation_id, optional_string(call, "generationId"));
    CO_TRY(server_key, optional_string(call, "serverKey"));
    // Checked before anything is sent. When both are given, both keys travel and the choice is the
    // sidecar's.
    if (!generation_id && !server_key)
        co_return std::unexpected(std::string("servers_stop requires either `generationId` or `serverKey`"));
    Json params = Json::object();
    if (generation_id) params["generation_id"] = *generation_id;
    if (server_key) params["server_key"] = *server_key;
    co_return co_await forward(*client, "servers.stop", std::move(params));
}

// The mode's key is a parameter because a list record calls it "exposure_mode" and the answer to
// servers_set_exposure calls it "mode". lan_ip is written even when unknown, as null, so the page
// finds the same keys each time.
void write_exposure(Json& target, const ExposureEntry& entry, std::string_view mode_key) {
    target[std::string(mode_key)] = exposure_mode_text(entry.mode);
    target["public_port"] = entry.public_port;
    target["lan_ip"] = entry.lan_ip ? Json(*entry.lan_ip) : Json(nullptr);
}

// Edits the reply in place. A reply of another shape, or a server without an entry, is left as the
// sidecar sent it.
void merge_exposure(const ExposureRegistry& registry, Json& reply) {
    if (!reply.is_object()) return;
    auto servers = reply.find("servers");
    if (servers == reply.end() || !servers->is_array()) return;
    // The page sets exposure under a server's generation id; other callers use its server key.
    for (auto& server : *servers) {
        if (!server.is_object()) continue;
        // The server key is tried first, and the break makes the first match win, so an entry
        // under the generation id counts only when the server key has none.
        for (const char* name : {"server_key", "generation_id"}) {
            auto key = server.find(name);
            if (key == server.end() || !key->is_string()) continue;
            if (auto entry = registry.get(key->get<std::string>())) {
                write_exposure(server, *entry, "exposure_mode");
                break;
            }
        }
    }
}

asio::awaitable<CommandResult> servers_list(CommandCall call) {
    CO_TRY(client, state<ipc::IpcClient>(call, "client"));
    CO_TRY(registry, state<ExposureRegistry>(call, "registry"));
    auto reply = co_await forward(*client, "servers.list", Json::object());
    if (reply) merge_exposure(*registry, *reply);
    co_return reply;
}

ArgResult<ExposureMode> mode_arg(const CommandCall& call) {
    TRY(value, required_json(call, "mode"));
    auto mode = exposure_mode_from_json(value);
    // Wraps the parser's message with the command's and argument's context, as for the other
    // argument errors.
    if (!mode) return std::unexpected(arg_error(call, "mode", mode.error()));
    return *mode;
}

// The sidecar rebinds the server first: a mode it refused is never recorded, so the page never
// shows an address that nothing listens on.
asio::awaitable<CommandResult> servers_set_exposure(CommandCall call) {
    CO_TRY(registry, state<ExposureRegistry>(call, "registry"));
    CO_TRY(client, state<ipc::IpcClient>(call, "client"));
    CO_TRY(key, required_string(call, "generationId"));
    // The limit of 65535 is what makes the later cast to 16 bits lossless.
    CO_TRY(port, required_uint(call, "upstreamPort", 65535, "u16"));
    CO_TRY(mode, mode_arg(call));
    Json params = Json::object();
    params["generation_id"] = key;
    params["mode"] = std::string(exposure_mode_text(mode));
    auto rebound = co_await forward(*client, "servers.set_exposure", std::move(params));
    // Returns the sidecar's failure before the registry is touched.
    if (!rebound) co_return rebound;
    registry->set(key, static_cast<std::uint16_t>(port), mode);
    Json answer = Json::object();
    // Read back rather than built from the arguments, because public_port and lan_ip come from the
    // entry and were not passed in.
    if (auto entry = registry->get(key)) write_exposure(answer, *entry, "mode");
    co_return answer;
}

// The page names a server, not a port: the port comes from the registry entry, so a server must
// have been recorded by a start or an exposure change first. Any HTTP status, 404 or 500 included,
// is a successful answer; only a transfer that fails becomes an error.
asio::awaitable<CommandResult> servers_proxy_request(CommandCall call) {
    CO_TRY(registry, state<ExposureRegistry>(call, "registry"));
    CO_TRY(key, required_string(call, "generationId"));
    CO_TRY(method, required_string(call, "method"));
    CO_TRY(path, required_string(call, "path"));
    CO_TRY(headers, optional_string_map(call, "headers"));
    CO_TRY(body, optional_string(call, "body"));
    auto entry = registry->get(key);
    if (!entry) co_return std::unexpected(fmt::format("no registry entry for {}", key));
    LocalRequest request{std::move(method), entry->upstream_port, std::move(path), {}, std::move(body)};
    if (headers) request.headers.assign(headers->begin(), headers->end());
    auto response = co_await send_local_request(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return Json{
        {"body", std::move(response->body)}, {"headers", std::move(response->headers)}, {"status", response->status}};
}

// Answers null only once the tail has ended, or right after its first error line.
asio::awaitable<CommandResult> servers_log_tail(CommandCall call) {
    CO_TRY(client, state<ipc::IpcClient>(call, "client"));
    CO_TRY(generation_id, required_string(call, "generationId"));
    CO_TRY(tail_lines, optional_uint(call, "tailLines", 4294967295ULL, "u32"));
    // The id is part of the event name, so tails of different servers reach different listeners.
    const std::string event = fmt::format("log-tail-{}", generation_id);
    // Only an absent count becomes 200; an explicit 0 is sent as 0.
    Json params{{"generation_id", generation_id}, {"tail_lines", tail_lines.value_or(200)}};
    auto subscription = co_await client->subscribe("servers.log_tail", std::move(params));
    if (!subscription) co_return std::unexpected(ipc::ipc_error_to_command_error(subscription.error()));
    // Ends when next() gives an empty item, which marks the end of the subscription.
    while (auto item = co_await subscription->next()) {
        if (auto* payload = std::get_if<Json>(&*item)) {
            call.app->emit(event, *payload);
            continue;
        }
        const auto& error = std::get<ipc::IpcError>(*item);
        // An error during the tail is shown as one more log line, in the "lines" shape, and the
        // command still answers null. Only a failure to subscribe fails the command.
        call.app->emit(event, Json{{"lines", Json::array({fmt::format("[error: {}]", error.code)})}});
        break;
    }
    co_return Json(nullptr);
}

}  // namespace

void register_servers(CommandTable& t) {
    // The remaining commands have their own handlers, so a command belongs either in the table or
    // in this list, not in both.
    add_forwarding(t, plain_server_commands);
    t.add_task("servers_start", servers_start);
    t.add_task("servers_stop", servers_stop);
    t.add_task("servers_list", servers_list);
    t.add_task("servers_set_exposure", servers_set_exposure);
    t.add_task("servers_proxy_request", servers_proxy_request);
    t.add_task("servers_log_tail", servers_log_tail);
}

}  // namespace commands
