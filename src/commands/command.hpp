#pragma once
// What a command is: a name, how it runs (synchronously on the UI thread or as a task on the
// shell's runtime) and its handler. Handlers return a value or one rejection text.
#include "args/args.hpp"
#include "json/json.hpp"
#include "shell/shell.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// The families read their arguments with the shared readers, under the names they always used.
using args::arg_error;
using args::arg_member;
using args::ArgResult;
using args::missing_key_error;
using args::optional_bool;
using args::optional_bytes;
using args::optional_json;
using args::optional_string;
using args::optional_string_list;
using args::optional_string_map;
using args::optional_uint;
using args::required_bool;
using args::required_json;
using args::required_string;
using args::required_uint;
using args::state_missing_error;
using args::string_pairs;
using args::type_error_reason;
using args::value_error_reason;

using CommandResult = std::expected<Json, std::string>;

// One call as a handler sees it. Owns its arguments so that a task may keep it across awaits.
struct CommandCall {
    std::string name;
    Json args;
    shell::AppHandle* app = nullptr;  // lives as long as the application

    operator args::View() const { return {name, args}; }
};

// A state the application manages, or the rejection that names the missing field.
template <class T>
args::ArgResult<std::shared_ptr<T>> state(const CommandCall& call, std::string_view field) {
    std::shared_ptr<T> s = call.app ? call.app->states().template get<T>() : nullptr;
    if (!s) return std::unexpected(args::state_missing_error(field, call.name));
    return s;
}

using SyncHandler = std::function<CommandResult(const CommandCall&)>;
using TaskHandler = std::function<asio::awaitable<CommandResult>(CommandCall)>;
// A synchronous command whose value is already written as JSON text (a record that keeps its
// field order instead of sorting its members).
using SyncTextHandler = std::function<std::expected<std::string, std::string>(const CommandCall&)>;

struct ForwardingCommand;

struct CommandEntry {
    bool synchronous = false;
    // The row of a table-driven forwarding command (its method and argument keys), so the command
    // contract can be read from the table itself; null for commands with logic of their own.
    std::shared_ptr<const ForwardingCommand> forwarding;
    SyncHandler sync;
    SyncTextHandler sync_text;  // set instead of `sync` for text-valued commands
    TaskHandler task;
};

class CommandTable {
public:
    void add_sync(std::string name, SyncHandler h);
    void add_sync_text(std::string name, SyncTextHandler h);
    void add_task(std::string name, TaskHandler h, std::shared_ptr<const ForwardingCommand> forwarding = nullptr);
    // Exact, byte-for-byte match.
    const CommandEntry* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, CommandEntry, std::less<>> entries_;
};

}  // namespace commands
