/*
 * Runs the commands that are nothing but a table row. add_forwarding registers a task for each
 * row; when called, the task finds the managed client, build_params turns the caller's arguments
 * into the request's parameters, and forward awaits the reply. The first argument that fails to
 * read ends the call with its rejection text, before anything is sent.
 */
#include "commands/forwarding.hpp"

#include <fmt/format.h>

#include <memory>

namespace commands {

namespace {

ArgResult<Json> read_one(const CommandCall& call, const ArgSpec& a) {
    auto or_fallback = [&](Json v) { return v.is_null() ? a.fallback : v; };
    switch (a.kind) {
        case Kind::required_string: {
            TRY(v, required_string(call, a.arg));
            return Json(v);
        }
        // Both kinds read alike; they differ in build_params, which leaves the key out for
        // string_if_given when the result is null.
        case Kind::optional_string:
        case Kind::string_if_given: {
            TRY(v, optional_string(call, a.arg));
            return v ? Json(*v) : a.fallback;
        }
        case Kind::required_bool: {
            TRY(v, required_bool(call, a.arg));
            return Json(v);
        }
        case Kind::optional_bool: {
            TRY(v, optional_bool(call, a.arg));
            return v ? Json(*v) : a.fallback;
        }
        case Kind::required_u16: {
            TRY(v, required_uint(call, a.arg, 65535, "u16"));
            return Json(v);
        }
        case Kind::optional_u32: {
            TRY(v, optional_uint(call, a.arg, 4294967295ULL, "u32"));
            return v ? Json(*v) : a.fallback;
        }
        case Kind::required_u64: {
            TRY(v, required_uint(call, a.arg, UINT64_MAX, "u64"));
            return Json(v);
        }
        case Kind::optional_u64: {
            TRY(v, optional_uint(call, a.arg, UINT64_MAX, "u64"));
            return v ? Json(*v) : a.fallback;
        }
        case Kind::required_json:
        case Kind::payload:
        case Kind::spread_object: {
            TRY(v, required_json(call, a.arg));
            return v;
        }
        case Kind::optional_json: return or_fallback(optional_json(call, a.arg));
        case Kind::payload_or_empty: {
            Json v = optional_json(call, a.arg);
            return v.is_null() ? Json::object() : v;
        }
        case Kind::optional_string_list: {
            TRY(v, optional_string_list(call, a.arg));
            return v ? Json(*v) : a.fallback;
        }
        // Sent as an array of two-element arrays, such as [["a","1"],["b","2"]], because an object
        // would sort its members and could not hold a repeated key.
        case Kind::string_pairs: {
            TRY(v, string_pairs(call, a.arg));
            Json out = Json::array();
            for (auto& [k, val] : v) out.push_back(Json::array({k, val}));
            return out;
        }
        case Kind::optional_string_map: {
            TRY(v, optional_string_map(call, a.arg));
            return v ? Json(*v) : a.fallback;
        }
        case Kind::optional_bytes: {
            TRY(v, optional_bytes(call, a.arg));
            return v ? Json(*v) : a.fallback;
        }
        // Elements may be null here, so the array is checked by hand and passed on unchanged:
        // ["a", null] is accepted, ["a", 1] is rejected for its second element.
        case Kind::optional_nullable_string_list: {
            const Json* v = arg_member(call, a.arg);
            if (!v || v->is_null()) return a.fallback;
            if (!v->is_array()) return std::unexpected(arg_error(call, a.arg, type_error_reason(*v, "a sequence")));
            for (const auto& e : *v) {
                if (!e.is_string() && !e.is_null())
                    return std::unexpected(arg_error(call, a.arg, type_error_reason(e, "a string")));
            }
            return *v;
        }
    }
    // Reached only by a kind that has no case above.
    return a.fallback;
}

}  // namespace

// Arguments are handled in row order, and later ones win: an ordinary argument overwrites an equal
// key, and a payload replaces everything gathered so far, so it belongs first or alone in its row.
ArgResult<Json> build_params(const CommandCall& call, std::span<const ArgSpec> args) {
    Json params = Json::object();
    for (const auto& a : args) {
        TRY(v, read_one(call, a));
        if (a.kind == Kind::string_if_given && v.is_null()) continue;
        const bool whole = a.kind == Kind::payload || a.kind == Kind::payload_or_empty || a.kind == Kind::spread_object;
        // An ordinary value sits under a key of params and so is one level deeper in the result
        // than a payload or the members of a spread object. With a limit of 10 it may have 9
        // levels of its own.
        const int room = whole ? max_param_depth : max_param_depth - 1;
        if (json_deeper_than(v, room))
            return std::unexpected(arg_error(call, a.arg, fmt::format("nested deeper than {} levels", room)));
        if (a.kind == Kind::payload || a.kind == Kind::payload_or_empty) {
            params = std::move(v);
        } else if (a.kind == Kind::spread_object) {
            // Only the top level is spread; a repeated key takes the later value.
            if (v.is_object())
                for (auto it = v.begin(); it != v.end(); ++it) params[it.key()] = it.value();
        } else {
            params[std::string(a.key)] = std::move(v);
        }
    }
    // The sidecar reads no longer line; sent anyway, it would end the sidecar's run.
    if (json_text(params).size() > ipc::max_frame_line - 1024)
        return std::unexpected(fmt::format("the arguments of command {} are larger than a frame can carry ({} bytes)",
                                           call.name, ipc::max_frame_line));
    return params;
}

// The client is held by reference across the await, so the caller must keep it alive until the
// reply arrives; params is taken by value and lives in the coroutine's frame.
asio::awaitable<CommandResult> forward(const ipc::IpcClient& client, std::string_view method, Json params,
                                       FailureForm form) {
    auto r = co_await client.request(std::string(method), std::move(params));
    if (r) co_return std::move(*r);
    co_return std::unexpected(form == FailureForm::json ? ipc::ipc_error_to_command_error(r.error())
                                                        : r.error().text());
}

// The client is looked up before the arguments are read, so a missing client is reported even when
// the arguments are wrong too. The shared pointer stays in this frame and keeps the client alive
// while forward waits.
asio::awaitable<CommandResult> run_forwarding(const ForwardingCommand& cmd, CommandCall call) {
    CO_TRY(client, state<ipc::IpcClient>(call, "client"));
    CO_TRY(params, build_params(call, cmd.args));
    co_return co_await forward(*client, cmd.method, std::move(params), cmd.form);
}

void add_forwarding(CommandTable& table, std::span<const ForwardingCommand> rows) {
    for (const auto& row : rows) {
        // The handler and the entry's forwarding field share this one copy, so the row read from
        // the table is the row that runs.
        auto shared = std::make_shared<const ForwardingCommand>(row);
        table.add_task(
            std::string(row.name),
            [shared](CommandCall call) -> asio::awaitable<CommandResult> {
                // The coroutine keeps only a reference to the row, which the table entry owns, so
                // the table must outlive the calls still running.
                return run_forwarding(*shared, std::move(call));
            },
            shared);
    }
}

}  // namespace commands
