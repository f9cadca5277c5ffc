#pragma once
// The one table-driven shape of a forwarding command: take `client`, read the arguments in order,
// build the parameter object, request the method and answer with the reply unchanged.
#include "commands/command.hpp"
#include "ipc/client.hpp"
#include "ipc/frame.hpp"

#include <span>

namespace commands {

enum class Kind {
    required_string,
    optional_string,
    string_if_given,  // optional string whose key is left out when absent or null
    required_bool,
    optional_bool,
    required_u16,
    optional_u32,
    required_u64,
    optional_u64,
    required_json,
    optional_json,
    optional_string_list,
    string_pairs,  // required list of [key, value] string pairs
    optional_string_map,
    optional_bytes,                 // list of u8, sent as an array of numbers
    payload,                        // required JSON sent as the params themselves (null included)
    payload_or_empty,               // optional JSON sent as the params; absent or null sends {}
    spread_object,                  // required JSON; an object's top-level members become parameter keys
    optional_nullable_string_list,  // array of strings or nulls; null items are kept
};

// How a failed call is worded: the JSON form of ipc_error_to_command_error, or the text form.
enum class FailureForm { json, text };

struct ArgSpec {
    std::string_view arg;  // camelCase argument name
    Kind kind;
    std::string_view key;     // parameter key (unused for payload kinds)
    Json fallback = nullptr;  // sent when the argument is absent or null
};

struct ForwardingCommand {
    std::string_view name;
    std::string_view method;
    std::vector<ArgSpec> args;
    FailureForm form = FailureForm::json;
};

// Parameters nested deeper than this are refused before sending: a reply wraps what it gives back
// in a few levels of its own (a draft list: frame, payload, list, record), and a reply deeper than
// the frame reader's limit could never be read, so what was stored could never be read back.
inline constexpr int max_param_depth = ipc::max_frame_depth - 16;

// Reads the arguments in order and builds the parameters ({} when there are none).
ArgResult<Json> build_params(const CommandCall& call, std::span<const ArgSpec> args);

// Requests `method` with `params` on the managed client and words a failure by `form`.
asio::awaitable<CommandResult> forward(const ipc::IpcClient& client, std::string_view method, Json params,
                                       FailureForm form = FailureForm::json);

// Runs one table row for a call: state `client`, arguments, request, answer.
asio::awaitable<CommandResult> run_forwarding(const ForwardingCommand& cmd, CommandCall call);

// Adds every row as a task command.
void add_forwarding(CommandTable& table, std::span<const ForwardingCommand> rows);

}  // namespace commands
