/*
 * Finds the handler for a page call by its name and answers the call, either directly or from a
 * coroutine on the app's command executor. The two-argument dispatch_command passes the shared
 * table to the three-argument one, which does the work and accepts other tables too. Handlers
 * return a value or an error text, which become a resolved or a rejected reply. An unknown name
 * returns false and leaves the reply unused.
 */
#include "app/lib.hpp"

#include "commands/families.hpp"
#include "commands/inline_executor.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>

namespace app {

namespace {

void answer(shell::Reply& reply, commands::CommandResult r) {
    if (r) reply.resolve(std::move(*r));
    else reply.reject(std::move(r.error()));
}

commands::CommandTable build_table() {
    commands::CommandTable t;
    register_sync_commands(t);
    register_diagnostics(t);
    commands::register_database(t);
    commands::register_schema_cache(t);
    commands::register_policy_foundation(t);
    commands::register_fs(t);
    commands::register_generation(t);
    commands::register_history(t);
    commands::register_drafts(t);
    commands::register_servers(t);
    commands::register_proxy(t);
    commands::register_grpc(t);
    commands::register_streaming(t);
    commands::register_kessop(t);
    commands::register_mcp_inspector(t);
    commands::register_auth(t);
    commands::register_auth_token(t);
    commands::register_velloc(t);
    return t;
}

}  // namespace

const commands::CommandTable& command_table() {
    static const commands::CommandTable table = build_table();
    return table;
}

bool dispatch_command(shell::AppHandle& app, shell::Invoke invoke) {
    return dispatch_command(command_table(), app, std::move(invoke));
}

bool dispatch_command(const commands::CommandTable& table, shell::AppHandle& app, shell::Invoke invoke) {
    const commands::CommandEntry* entry = table.find(invoke.cmd);
    if (!entry) return false;
    // This moves the name out of invoke, so the table lookup has to come first.
    commands::CommandCall call{std::move(invoke.cmd), std::move(invoke.args), &app};
    auto reply = std::move(invoke.reply);
    if (entry->synchronous) {
        try {
            // A text handler's string goes to resolve_text as it is; the other handlers' results
            // pass through answer as Json.
            if (entry->sync_text) {
                auto r = entry->sync_text(call);
                if (r) reply->resolve_text(std::move(*r));
                else reply->reject(std::move(r.error()));
            } else {
                answer(*reply, entry->sync(call));
            }
        } catch (const std::exception& e) {
            reply->reject(e.what());
        }
        // True means that a handler took the name, even when the reply was a rejection.
        return true;
    }
    // co_spawn keeps the closure until the coroutine ends, so the captured call and reply stay
    // alive while the task is suspended. A reference to a local of this function would dangle.
    asio::co_spawn(
        app.command_executor(),
        // The task keeps its own copy of the handler: it may outlive a caller's table.
        // Exceptions never cross the task: a command that throws still answers.
        [task = entry->task, call = std::move(call), reply]() mutable -> asio::awaitable<void> {
            try {
                answer(*reply, co_await task(std::move(call)));
            } catch (const std::exception& e) {
                reply->reject(e.what());
            } catch (...) {
                // Something thrown that is not a std::exception carries no readable text, so a
                // fixed one is sent.
                reply->reject("internal error");
            }
        },
        // The call is answered by then: ending the task needs no turn of its own on the pool.
        asio::bind_executor(commands::InlineExecutor{}, asio::detached));
    return true;
}

}  // namespace app
