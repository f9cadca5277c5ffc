#pragma once
// The application core: the command table, the dispatcher and the diagnostic commands.
#include "commands/command.hpp"
#include "shell/shell.hpp"

namespace app {

// The full table: synchronous commands, diagnostics and every command family.
const commands::CommandTable& command_table();

// Routes one page call. Returns false when no handler takes the name; the shell then rejects the
// call with "Command {} not found". Synchronous commands answer before this returns; every other
// command runs as its own task on the shell's runtime.
bool dispatch_command(shell::AppHandle& app, shell::Invoke invoke);
bool dispatch_command(const commands::CommandTable& table, shell::AppHandle& app, shell::Invoke invoke);

// ping and stream_test.
void register_diagnostics(commands::CommandTable& t);
// open_external_url, app_quit, qr_svg, deep_link_consume_pending, deep_link_consume_refused.
void register_sync_commands(commands::CommandTable& t);

}  // namespace app
