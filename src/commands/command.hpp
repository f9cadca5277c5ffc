#pragma once
// What a command is: a name, how it runs (synchronously on the UI thread or as a task on the
// shell's runtime) and its handler. Handlers return a value or one rejection text.
#include "json.hpp"
#include "shell/shell.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

using CommandResult = std::expected<Json, std::string>;

// One call as a handler sees it. Owns its arguments so that a task may keep it across awaits.
struct CommandCall {
    std::string name;
    Json args;
    shell::AppHandle* app = nullptr;  // lives as long as the application
};

using SyncHandler = std::function<CommandResult(const CommandCall&)>;
using TaskHandler = std::function<asio::awaitable<CommandResult>(CommandCall)>;
// A synchronous command whose value is already written as JSON text (a record that keeps its
// field order instead of sorting its members).
using SyncTextHandler = std::function<std::expected<std::string, std::string>(const CommandCall&)>;

struct CommandEntry {
    bool synchronous = false;
    SyncHandler sync;
    SyncTextHandler sync_text;  // set instead of `sync` for text-valued commands
    TaskHandler task;
};

class CommandTable {
public:
    void add_sync(std::string name, SyncHandler h);
    void add_sync_text(std::string name, SyncTextHandler h);
    void add_task(std::string name, TaskHandler h);
    // Exact, byte-for-byte match.
    const CommandEntry* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, CommandEntry, std::less<>> entries_;
};

}  // namespace commands
